#pragma once

#include "SharedCore/longsession/SessionStore.h"
#include "SharedCore/longsession/chunking/ChunkWorker.h"
#include "SharedCore/longsession/chunking/LongSessionDelivery.h"

#include <QString>

#include <stop_token>

namespace quorvel {

class AudioEngine;

/// What a long session needs of the dictation pipeline while it records; the pipeline implements it.
class LongSessionPipelineServices
{
public:
    virtual ~LongSessionPipelineServices() = default;
    /// Marks that a long session runs (live previews stop while it does).
    virtual void setChunkedSessionActive(bool active) = 0;
    /// A language model is loaded.
    virtual bool isRefinementAvailable() const = 0;
    /// The cleaned transcript of a chunk, without publishing progress.
    virtual QCoro::Task<std::optional<QString>> transcribeChunk(std::vector<float> samples, std::stop_token stop) = 0;
    virtual QCoro::Task<std::optional<TimedTranscript>> transcribeChunkTimed(std::vector<float> samples,
                                                                             std::stop_token stop) = 0;
    virtual QCoro::Task<QString> refineSegment(QString text, RefinementStyle style, std::stop_token stop) = 0;
    /// Labels a whole session's audio by speaker; nothing when separation is unavailable or fails.
    virtual QCoro::Task<std::optional<SpeakerSeparationResult>> separateSpeakers(std::vector<float> samples,
                                                                                 QList<TimedWord> words)
    {
        Q_UNUSED(samples);
        Q_UNUSED(words);
        co_return std::nullopt;
    }
    /// The speaker count and labelled transcript of the session just delivered (none clears them).
    virtual void setSessionSpeakerLabels(std::optional<qint64> speakerCount, std::optional<QString> labeledText)
    {
        Q_UNUSED(speakerCount);
        Q_UNUSED(labeledText);
    }
};

/// The chunk worker's environment in the application: the capture engine's spool, the pipeline and
/// the session's folder. Sealing also records where each segment lies, for recovery.
class LiveChunkWorkerEnvironment : public ChunkWorkerEnvironment
{
public:
    static constexpr qint64 diskHeadroomThreshold = 524288000;

    LiveChunkWorkerEnvironment(AudioEngine &engine, LongSessionPipelineServices &pipeline, SessionHandle session);

    QCoro::Task<void> setChunkedSessionActive(bool active) override;
    QCoro::Task<bool> isRefinementAvailable() override;
    QCoro::Task<qint64> totalCapturedFrames() override;
    QCoro::Task<qint64> segmentBaseFrame() override;
    QCoro::Task<void> sealActiveSegment() override;
    QCoro::Task<std::vector<float>> readSealedSamples(FrameRange range) override;
    QCoro::Task<std::optional<QString>> transcribe(std::vector<float> samples, std::stop_token token) override;
    QCoro::Task<std::optional<TimedTranscript>> transcribeTimed(std::vector<float> samples,
                                                                std::stop_token token) override;
    QCoro::Task<QString> refineSegment(QString text, RefinementStyle style, std::stop_token token) override;
    QCoro::Task<void> writeJournal(SessionJournal journal) override;
    QCoro::Task<bool> isDiskHeadroomLow() override;

    /// Records the spool's segments as they are now (after the audio so far was moved in).
    void recordSegments() const;
    const SessionHandle &session() const { return m_session; }

private:
    AudioEngine &m_engine;
    LongSessionPipelineServices &m_pipeline;
    SessionHandle m_session;
};

} // namespace quorvel
