#include "app/PipelineSpeakerBackfill.h"

#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/pipeline/DictationPipeline.h"

namespace quorvel {

PipelineSpeakerBackfill::PipelineSpeakerBackfill(DictationPipeline &pipeline, TranscriptHistory &history)
    : m_pipeline(pipeline)
    , m_history(history)
{ }

std::optional<QList<TimedWord>> PipelineSpeakerBackfill::pendingBackfillTimedWords() const
{
    return m_pipeline.pendingBackfillTimedWords();
}

std::optional<QUuid> PipelineSpeakerBackfill::lastPersistedEntryID() const
{
    return m_pipeline.lastPersistedEntryID();
}

bool PipelineSpeakerBackfill::diarizeAttemptedThisRun() const
{
    return m_pipeline.diarizeAttemptedThisRun();
}

QCoro::Task<std::optional<SpeakerBackfillSource::Labels>>
PipelineSpeakerBackfill::separateSpeakers(std::vector<float> samples, QList<TimedWord> words)
{
    auto separate = m_pipeline.separateSpeakers(std::move(samples), std::move(words));
    const DictationPipeline::SpeakerSeparationOutcome outcome = co_await separate;
    if (outcome.kind == DictationPipeline::SpeakerSeparationOutcome::Kind::unavailable)
        co_return std::nullopt;
    co_return Labels{outcome.labeledText, outcome.speakerCount};
}

void PipelineSpeakerBackfill::setCurrentLabeledRawText(const QString &text)
{
    m_pipeline.setCurrentLabeledRawText(text);
}

bool PipelineSpeakerBackfill::storeLabels(const QUuid &id, const Labels &labels)
{
    for (TranscriptEntry entry : m_history.entries()) {
        if (entry.id != id)
            continue;
        entry.speakerCount = labels.speakerCount;
        entry.labeledRawText = labels.labeledText;
        m_history.update(entry);
        return true;
    }
    return false;
}

} // namespace quorvel
