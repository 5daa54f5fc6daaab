#pragma once

#include "SharedCore/longsession/chunking/LiveChunkWorkerEnvironment.h"
#include "SharedCore/longsession/chunking/LongSessionDelivery.h"
#include "SharedCore/longsession/chunking/RecoveryChunkPass.h"

namespace quorvel {

class DictationPipeline;

/// What long sessions need of the pipeline — chunk transcription and refinement, speaker labels,
/// the final pass and recovery — answered by the application's `DictationPipeline`.
class PipelineLongSessionServices : public LongSessionPipelineServices,
                                    public FinalPassRefining,
                                    public RecoverySegmentRefining
{
public:
    explicit PipelineLongSessionServices(DictationPipeline &pipeline);

    void setChunkedSessionActive(bool active) override;
    bool isRefinementAvailable() const override;
    QCoro::Task<std::optional<QString>> transcribeChunk(std::vector<float> samples, std::stop_token stop) override;
    QCoro::Task<std::optional<TimedTranscript>> transcribeChunkTimed(std::vector<float> samples,
                                                                     std::stop_token stop) override;
    QCoro::Task<QString> refineSegment(QString text, RefinementStyle style, std::stop_token stop) override;
    QCoro::Task<std::optional<SpeakerSeparationResult>> separateSpeakers(std::vector<float> samples,
                                                                         QList<TimedWord> words) override;

    QCoro::Task<FinalPassResult> runLongSessionFinalPass(QString assembledText, QStringList chunkTexts,
                                                         QString rawText, qint64 sessionMinutes,
                                                         std::optional<SpeakerSeparationResult> labeled,
                                                         RefinementRouting routing, std::stop_token stop) override;
    void setSessionSpeakerLabels(std::optional<qint64> speakerCount, std::optional<QString> labeledText) override;

    QCoro::Task<QString> transcribeSegment(std::vector<float> samples) override;
    QCoro::Task<QString> refineSegment(QString text, RefinementStyle style) override;

private:
    DictationPipeline &m_pipeline;
};

} // namespace quorvel
