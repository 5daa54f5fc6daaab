#pragma once

#include "SharedCore/engines/TimedWord.h"
#include "SharedCore/history/TranscriptEntry.h"
#include "SharedCore/longsession/FinalPassResult.h"
#include "SharedCore/longsession/RefinementRouting.h"
#include "SharedCore/longsession/SessionJournal.h"
#include "SharedCore/longsession/SessionStore.h"
#include "SharedCore/longsession/chunking/ChunkWorker.h"
#include "SharedCore/longsession/chunking/RecoveryChunkPass.h"
#include "SharedCore/longsession/chunking/RecoverySegmentReader.h"

#include <QCoroTask>
#include <QSet>

#include <functional>
#include <optional>
#include <stop_token>

namespace quorvel {

/// A speaker-labelled transcript of a session.
struct SpeakerSeparationResult {
    QString labeledText;
    QSet<QString> labels;
    qint64 speakerCount = 0;
};

/// The pipeline's final pass over a whole long session (seam smoothing, a structural rewrite or
/// nothing, as the routing says).
class FinalPassRefining
{
public:
    virtual ~FinalPassRefining() = default;
    virtual QCoro::Task<FinalPassResult> runLongSessionFinalPass(QString assembledText, QStringList chunkTexts,
                                                                 QString rawText, qint64 sessionMinutes,
                                                                 std::optional<SpeakerSeparationResult> labeled,
                                                                 RefinementRouting routing, std::stop_token stop) = 0;
};

/// The coordinator's state and services that finishing or recovering a long session changes.
struct LongSessionDeliveryHost {
    std::function<void(const QString &)> setProgressMessage = [](const QString &) {};
    std::function<void(const QString &)> setLastError = [](const QString &) {};
    std::function<void(const QString &)> setInfoMessage = [](const QString &) {};
    std::function<void(bool)> setProcessing = [](bool) {};
    /// true while the final pass runs (`reviewingCoherence`), false after it (`idle`).
    std::function<void(bool)> setReviewingCoherence = [](bool) {};
    /// The pipeline's current transcription and processed text.
    std::function<void(const QString &, const QString &)> publishTexts = [](const QString &, const QString &) {};
    std::function<void(const TranscriptEntry &)> addToHistory = [](const TranscriptEntry &) {};
    std::function<void(const QString &)> copyToClipboard = [](const QString &) {};
    std::function<void(const QString &)> announce = [](const QString &) {};
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    /// Absent when the pipeline has no final pass.
    FinalPassRefining *finalPass = nullptr;
    /// The pipeline's speaker count and labelled transcript; absent when the pipeline keeps none.
    std::function<void(std::optional<qint64>, std::optional<QString>)> setSpeakerLabels;
};

namespace LongSessionNotes {
inline const QString untranscribedNote = QStringLiteral(
    "Some parts couldn't be transcribed just now — your recording was kept, so click Transcribe to retry them.");
inline const QString keptRawNote = QStringLiteral("Some parts weren't AI-refined and were kept as raw text.");
inline const QString noSpeakerLabelsNote =
    QStringLiteral("Refined without speaker labels — speaker separation was unavailable.");
inline const QString keptForRetryMessage =
    QStringLiteral("Couldn't transcribe that session just now — your recording was kept. Click Transcribe to retry.");
inline const QString noSpeechMessage =
    QStringLiteral("That session didn't catch any speech — check your mic and try again.");
inline const QString finalPassFailedMessage =
    QStringLiteral("Couldn't run the final coherence pass — delivering the per-chunk transcript.");

/// Failed chunks without any text.
qint64 untranscribedChunkCount(const SessionJournal &journal);
/// Some chunks were refined and some others kept only their raw text.
bool hasChunksKeptRaw(const SessionJournal &journal);
std::optional<QString> longSessionResultNote(bool hasText, bool someUntranscribed, const SessionJournal &journal);
/// The last chunk's end, rounded to whole seconds; absent without chunks.
std::optional<qint64> duration(const QList<ChunkRecord> &chunks);
/// The journal's style; `polished` when it names none.
RefinementStyle sessionStyle(const SessionJournal &journal);
} // namespace LongSessionNotes

/// Everything a finished recording needs to become delivered text.
struct LongSessionFinishRequest {
    ChunkWorker::Result result;
    SessionHandle handle;
    bool speakerSeparationEnabled = false;
    /// Without a language model a final pass that cannot run is no failure: the per-chunk text is the result.
    bool languageModelLoaded = false;
    /// Labels the session's sealed audio by speaker; absent when the pipeline cannot.
    std::function<QCoro::Task<std::optional<SpeakerSeparationResult>>(QList<TimedWord>)> separateSpeakers;
    /// Cancels the final pass (Cancel Processing).
    std::stop_token stop;
};

struct LongSessionFinishOutcome {
    bool kept = false;
    QString deliveredText;
};

/// Turns a stopped long session's chunk texts into the delivered transcript: final pass, history,
/// clipboard, one line for the user, then removes the session or keeps it for recovery when
/// anything was left undone. Never throws; every failure delivers the per-chunk assembly.
QCoro::Task<LongSessionFinishOutcome> finishLongSession(LongSessionFinishRequest request, LongSessionDeliveryHost host,
                                                        SessionStore &store);

struct SessionRecoveryOutcome {
    bool delivered = false;
    bool removed = false;
    bool audioMissing = false;
    bool retryNeeded = false;
};

/// Rebuilds a kept session's text from its journal and audio: chunks without text are read and
/// transcribed, raw chunks refined; audio on disk past the journal is transcribed too. Delivers like
/// a finished session and removes it unless something has to be retried.
QCoro::Task<SessionRecoveryOutcome> recoverSession(RecoveredSession session, RecoverySegmentReading &reader,
                                                   RecoverySegmentRefining &refiner, bool refinementAvailable,
                                                   LongSessionDeliveryHost host, RecoverySessionFinalizing &finalizer);

} // namespace quorvel
