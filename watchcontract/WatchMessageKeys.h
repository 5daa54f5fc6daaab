#pragma once

#include <QString>

// Keys and kind values of the messages exchanged with the watch relay.
namespace quorvel {

namespace WatchTranscriptRequestKey {
inline const QString requestID = QStringLiteral("requestID");
inline const QString capturedAt = QStringLiteral("capturedAt");
inline const QString durationSeconds = QStringLiteral("durationSeconds");
inline const QString sampleRateHint = QStringLiteral("sampleRateHint");
inline const QString userStopped = QStringLiteral("userStopped");
inline const QString kind = QStringLiteral("kind");
inline const QString kindDictation = QStringLiteral("watch.dictation.audio");
} // namespace WatchTranscriptRequestKey

namespace WatchWakeNudgeKey {
inline const QString kind = QStringLiteral("kind");
inline const QString kindWakeNudge = QStringLiteral("watch.dictation.wake");
inline const QString requestID = QStringLiteral("requestID");
} // namespace WatchWakeNudgeKey

namespace WatchTranscriptResultKey {
inline const QString payload = QStringLiteral("payload");
inline const QString kind = QStringLiteral("kind");
inline const QString kindDictationResult = QStringLiteral("watch.dictation.result");
} // namespace WatchTranscriptResultKey

namespace WatchSettingsKey {
/// The key under which the capture settings travel to the watch.
inline const QString payload = QStringLiteral("watch.captureSettings.v1");
} // namespace WatchSettingsKey

} // namespace quorvel
