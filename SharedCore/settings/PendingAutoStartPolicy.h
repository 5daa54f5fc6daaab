#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace quorvel {

/// Age limits, notices and the re-stamp of a dictation that a companion asked the application to
/// start by itself.
namespace PendingAutoStartPolicy {
enum class StaleOutcome { ignore, surfaceExpiredNotice };

inline constexpr double refreshIntervalSeconds = 20.0;
inline constexpr double maxHoldSeconds = 600.0;
inline constexpr double freshnessSeconds = 90.0;
inline const QString expiredNoticeTitle = QStringLiteral("Dictation Request Timed Out");
inline const QString expiredNoticeMessage =
    QStringLiteral("Your dictation request timed out while the model loaded — click the mic to record.");
inline const QString externalRefineBusyDropMessage =
    QStringLiteral("Finishing a shared refinement — click the mic again in a moment.");

bool shouldRefreshFlag(bool overlayArmed, double heldSeconds);
StaleOutcome staleOutcome(bool hasPending, bool awaitingWarmup);
std::optional<QString> dropNotice(bool isRecording, bool isProcessing, bool isExternalRefinementInFlight);
/// Re-stamps a fresh request at `now`; answers whether it was fresh.
bool refreshArmedFlag(const QDateTime &now);
} // namespace PendingAutoStartPolicy

} // namespace quorvel
