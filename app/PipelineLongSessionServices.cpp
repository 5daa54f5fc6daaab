#include "app/PipelineLongSessionServices.h"

#include "SharedCore/pipeline/DictationPipeline.h"

namespace quorvel {

PipelineLongSessionServices::PipelineLongSessionServices(DictationPipeline &pipeline)
    : m_pipeline(pipeline)
{ }

void PipelineLongSessionServices::setChunkedSessionActive(bool active)
{
    m_pipeline.setChunkedSessionActive(active);
}

bool PipelineLongSessionServices::isRefinementAvailable() const
{
    return m_pipeline.isGemmaLoaded();
}

QCoro::Task<std::optional<QString>> PipelineLongSessionServices::transcribeChunk(std::vector<float> samples,
                                                                                 std::stop_token stop)
{
    auto transcribing = m_pipeline.transcribe(std::move(samples), false, stop);
    co_return co_await transcribing;
}

QCoro::Task<std::optional<TimedTranscript>> PipelineLongSessionServices::transcribeChunkTimed(std::vector<float> samples,
                                                                                              std::stop_token stop)
{
    auto transcribing = m_pipeline.transcribeTimed(std::move(samples), stop);
    co_return co_await transcribing;
}

QCoro::Task<QString> PipelineLongSessionServices::refineSegment(QString text, RefinementStyle style, std::stop_token stop)
{
    auto refining = m_pipeline.refineSegment(std::move(text), style, stop);
    co_return co_await refining;
}

QCoro::Task<std::optional<SpeakerSeparationResult>> PipelineLongSessionServices::separateSpeakers(std::vector<float> samples,
                                                                                                  QList<TimedWord> words)
{
    auto separating = m_pipeline.separateSpeakers(std::move(samples), std::move(words));
    const DictationPipeline::SpeakerSeparationOutcome outcome = co_await separating;
    if (outcome.kind != DictationPipeline::SpeakerSeparationOutcome::Kind::labeled)
        co_return std::nullopt;
    co_return SpeakerSeparationResult{outcome.labeledText, outcome.speakerLabels, outcome.speakerCount};
}

QCoro::Task<FinalPassResult> PipelineLongSessionServices::runLongSessionFinalPass(
    QString assembledText, QStringList chunkTexts, QString rawText, qint64 sessionMinutes,
    std::optional<SpeakerSeparationResult> labeled, RefinementRouting routing, std::stop_token stop)
{
    const RefinementStyle style =
        routing.finalPass.kind == FinalPassMode::Kind::structural ? routing.finalPass.target : routing.perChunkStyle;
    auto passing = m_pipeline.runLongSessionFinalPass(
        std::move(assembledText), std::move(chunkTexts), style, routing.finalPass, std::move(rawText),
        int(sessionMinutes), labeled ? std::optional<QString>(labeled->labeledText) : std::nullopt, stop);
    co_return co_await passing;
}

void PipelineLongSessionServices::setSessionSpeakerLabels(std::optional<qint64> speakerCount,
                                                          std::optional<QString> labeledText)
{
    m_pipeline.setSpeakerCount(speakerCount ? std::optional<int>(int(*speakerCount)) : std::nullopt);
    m_pipeline.setCurrentLabeledRawText(labeledText);
}

QCoro::Task<QString> PipelineLongSessionServices::transcribeSegment(std::vector<float> samples)
{
    auto transcribing = m_pipeline.transcribeSegment(std::move(samples));
    co_return co_await transcribing;
}

QCoro::Task<QString> PipelineLongSessionServices::refineSegment(QString text, RefinementStyle style)
{
    auto refining = m_pipeline.refineSegment(std::move(text), style);
    co_return co_await refining;
}

} // namespace quorvel
