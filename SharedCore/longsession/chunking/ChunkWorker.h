#pragma once

#include "SharedCore/audio/FrameRange.h"
#include "SharedCore/engines/TimedTranscript.h"
#include "SharedCore/engines/TimedWord.h"
#include "SharedCore/longsession/RefinementRouting.h"
#include "SharedCore/longsession/SessionJournal.h"
#include "SharedCore/model/RefinementStyle.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace quorvel {

namespace detail {
class RaceSignal;
}

/// Splits at spaces, tabs and line breaks (U+000A…U+000D, U+0085, U+2028, U+2029), at most
/// `maxSplits` times (negative: no limit). The one word rule of long sessions.
QStringList splitOnWhitespace(const QString &text, qsizetype maxSplits = -1, bool omittingEmpty = true);
/// Number of words by that rule.
qint64 wordCount(const QString &text);

/// The numbers that drive a chunk worker (frames at `sampleRate`).
struct ChunkWorkerConfig {
    qint64 sampleRate = 16000;
    qint64 firstSealFrames = 11520000;
    qint64 sealIntervalFrames = 4800000;
    qint64 chunkTargetFrames = 4800000;
    qint64 lookBackFrames = 1440000;
    qint64 lookForwardFrames = 960000;
    qint64 hopFrames = 1600;
    float silenceThreshold = 0.08f;
    qint64 minGapFrames = 24000;
    qint64 sessionCapFrames = 115200000;
    quint64 pollIntervalNanos = 3000000000ULL;

    bool operator==(const ChunkWorkerConfig &) const = default;
};

/// Progress of a long session's chunks.
struct LongSessionChunkProgress {
    qint64 completed = 0;
    std::optional<qint64> knownTotal;
    bool operator==(const LongSessionChunkProgress &) const = default;
};

/// The chunk worker's only way to capture, the pipeline and the journal file; the coordinator's
/// side implements it. Cancellable operations throw CancellationError once `token` is stopped.
class ChunkWorkerEnvironment
{
public:
    virtual ~ChunkWorkerEnvironment() = default;
    virtual QCoro::Task<void> setChunkedSessionActive(bool active) = 0;
    virtual QCoro::Task<bool> isRefinementAvailable() = 0;
    /// Frames captured so far; 0 without a spool.
    virtual QCoro::Task<qint64> totalCapturedFrames() = 0;
    /// First frame of the segment capture is writing; 0 without a spool.
    virtual QCoro::Task<qint64> segmentBaseFrame() = 0;
    /// Seals the active segment and goes on in a new one; throws when it cannot.
    virtual QCoro::Task<void> sealActiveSegment() = 0;
    /// Samples of a range inside the sealed audio; throws when they cannot be read.
    virtual QCoro::Task<std::vector<float>> readSealedSamples(FrameRange range) = 0;
    virtual QCoro::Task<std::optional<QString>> transcribe(std::vector<float> samples, std::stop_token token) = 0;
    virtual QCoro::Task<std::optional<TimedTranscript>> transcribeTimed(std::vector<float> samples,
                                                                        std::stop_token token) = 0;
    virtual QCoro::Task<QString> refineSegment(QString text, RefinementStyle style, std::stop_token token) = 0;
    /// Writes "journal.json" as SessionJournal::write does; throws on failure.
    virtual QCoro::Task<void> writeJournal(SessionJournal journal) = 0;
    virtual QCoro::Task<bool> isDiskHeadroomLow() = 0;
};

/// What the chunk worker reports, on the main thread.
class ChunkWorkerDelegate
{
public:
    virtual ~ChunkWorkerDelegate() = default;
    virtual void chunkWorkerDidUpdateProgress(const LongSessionChunkProgress &progress) = 0;
    virtual void chunkWorkerDidAutosave(const QDateTime &at) = 0;
    /// `chunkIndex` counts from 0; -1 is the whole session.
    virtual void chunkWorkerDidReportIssue(qint64 chunkIndex, const QString &message) = 0;
    virtual void chunkWorkerDidRequestStop(const QString &message) = 0;
};

/// Turns a long recording into text while it records: seals the spool at fixed points, cuts the
/// sealed audio into chunks of about `chunkTargetFrames` at the pause nearest the target, has each
/// chunk transcribed and refined, and rewrites the journal after every chunk so that a session cut
/// short can be recovered. `finish` drains the rest and journals what it could not cut.
class ChunkWorker : public std::enable_shared_from_this<ChunkWorker>
{
public:
    enum class StopReason { diskHeadroomLow, sessionCap, journalPersistFailed };
    static QString message(StopReason reason);

    struct Result {
        QString assembledText;
        QString rawAssembledText;
        SessionJournal journal;
        qint64 chunkCount = 0;
        bool producedAnySeal = false;
        RefinementRouting routing;
        bool drainComplete = true;
        std::optional<QList<TimedWord>> timedWords;
    };

    /// `delegateObject` guards `delegate`: reports stop once it is destroyed. Without it the
    /// delegate must outlive the worker.
    ChunkWorker(std::shared_ptr<ChunkWorkerEnvironment> env, ChunkWorkerConfig config, RefinementStyle requestedStyle,
                RefinementRouting routing, RefinementStyle perChunkStyle, bool captureTimedWords,
                ChunkWorkerDelegate *delegate, QObject *delegateObject, SessionJournal journal);
    ~ChunkWorker();
    ChunkWorker(const ChunkWorker &) = delete;
    ChunkWorker &operator=(const ChunkWorker &) = delete;

    QCoro::Task<void> start();
    /// `stop` cuts the drain short: the chunk in hand gives its index back and the audio not yet
    /// cut is journaled as failed, so the session stays recoverable.
    QCoro::Task<Result> finish(std::stop_token stop = {});
    QCoro::Task<void> cancel();
    void requestStop(StopReason reason, const QString &message);

    /// Refined text where there is one, else the raw transcript, trimmed, in index order; empty
    /// texts left out.
    static QStringList assembleChunkTexts(const QList<ChunkRecord> &records);
    static QString assembleRawText(const QList<ChunkRecord> &records);
    static std::vector<float> rmsPerHop(const std::vector<float> &samples, qint64 hop);
    static qint64 chooseCutFrame(const std::vector<float> &samples, qint64 windowStart, qint64 target,
                                 const ChunkWorkerConfig &config);

    /// Set by the coordinator for a recording extended into a long session (its audio so far is
    /// already sealed).
    void setDidFirstSeal(bool value) { m_didFirstSeal = value; }
    bool didFirstSeal() const { return m_didFirstSeal; }
    bool isStopped() const { return m_stopped; }
    std::optional<StopReason> stopReason() const { return m_stopReason; }
    const SessionJournal &journal() const { return m_journal; }
    qint64 chunkStartFrame() const { return m_chunkStartFrame; }
    const ChunkWorkerConfig &config() const { return m_config; }

private:
    static QCoro::Task<void> runLoop(std::weak_ptr<ChunkWorker> weak, std::stop_token token,
                                     std::shared_ptr<detail::RaceSignal> ended);
    QCoro::Task<void> livePass(std::stop_token token);
    QCoro::Task<void> finalPass(std::stop_token token);
    QCoro::Task<void> checkpointSeal();
    QCoro::Task<void> cuttingLoop(qint64 sealed, bool finalPass, std::stop_token token);
    QCoro::Task<qint64> cutNear(qint64 start, qint64 target, qint64 sealed);
    QCoro::Task<bool> processChunk(qint64 from, qint64 to, std::stop_token token);
    QCoro::Task<bool> autosave();
    QCoro::Task<void> endLoop();
    void appendRecord(const ChunkRecord &record);
    void collectTimedWords(const std::optional<QList<TimedWord>> &words, qint64 from);
    void reportProgress(std::optional<qint64> knownTotal = std::nullopt);
    void reportIssue(qint64 index, const QString &message);
    ChunkWorkerDelegate *delegate() const;

    std::shared_ptr<ChunkWorkerEnvironment> m_env;
    ChunkWorkerConfig m_config;
    RefinementStyle m_requestedStyle;
    RefinementRouting m_routing;
    RefinementStyle m_perChunkStyle;
    bool m_captureTimedWords;
    ChunkWorkerDelegate *m_delegate;
    QPointer<QObject> m_delegateObject;
    bool m_delegateGuarded;
    SessionJournal m_journal;
    qint64 m_chunkStartFrame = 0;
    qint64 m_chunkIndex = 0;
    bool m_didFirstSeal = false;
    bool m_refinementAvailable = false;
    qint64 m_consecutiveAutosaveFailures = 0;
    bool m_stopped = false;
    std::optional<StopReason> m_stopReason;
    std::optional<QCoro::Task<void>> m_loopTask;
    std::stop_source m_loopStop;
    std::shared_ptr<detail::RaceSignal> m_loopEnded;
    QList<TimedWord> m_timedWords;
    bool m_timedCaptureDegraded = false;
};

} // namespace quorvel
