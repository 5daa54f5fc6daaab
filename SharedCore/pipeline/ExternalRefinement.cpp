#include "SharedCore/pipeline/ExternalRefinement.h"

#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/SpeakerAttribution.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/history/TranscriptRewrite.h"
#include "SharedCore/pipeline/DictationPipeline.h"
#include "SharedCore/pipeline/ModelRuntimeLimits.h"
#include "SharedCore/pipeline/PipelineLogging.h"
#include "SharedCore/pipeline/PipelineText.h"
#include "SharedCore/pipeline/RefinementGuard.h"
#include "SharedCore/pipeline/SpeakerAttributedRefinement.h"
#include "SharedCore/pipeline/VocabularyApplication.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/llm/ChatSession.h"
#include "support/Async.h"
#include "support/Unicode.h"

#include <QTimer>

namespace quorvel::pipeline {

namespace {

const QString kRefining = QStringLiteral("Refining…");
const QString kDone = QStringLiteral("Done");
const QString kUnlabeled = QStringLiteral("Refined without speaker labels — speaker separation was unavailable.");
const QString kTimedOut = QStringLiteral("AI refinement timed out — used the raw transcript instead.");
constexpr double kLabeledShare = 0.70;

} // namespace

ExternalTierParameters externalTierParameters(std::optional<LLMModel> tier)
{
    // The same tier table as the pipeline's own refinements.
    const GenerationRow row = DictationPipeline::generationRow(tier);
    return {row.parameters, row.timeoutSeconds, row.echoStop, row.stripThinkWhileStreaming};
}

RestyleSource restyleSource(RefinementStyle style, const std::optional<QString> &labeledText, const QString &rawText)
{
    if (style != RefinementStyle::meetingNotes || !labeledText || unicode::trimmed(*labeledText).isEmpty())
        return {rawText, false};
    const qsizetype rawWords = countWords(rawText);
    const qsizetype labeledWords = countWords(*labeledText);
    if (rawWords == 0 || double(labeledWords) >= kLabeledShare * double(rawWords))
        return {*labeledText, true};
    qCCritical(lcDictationPipeline,
               "restyleSource: labeled source below %ld%% of raw word count (%ld vs %ld); refusing labels and "
               "re-styling the full raw.",
               long(70), long(labeledWords), long(rawWords));
    return {rawText, false};
}

QString refinementBackstop(const QString &output, bool leakStopped, const QString &rawTranscript,
                           const StylePrompts::PromptComponents &prompt, std::optional<LLMModel> tier)
{
    if (leakStopped) {
        qCInfo(lcDictationPipeline, "Refinement backstop: leak aborted mid-stream — showing the dictation, unrefined.");
        return RefinementGuard::finishSentence(rawTranscript);
    }
    const std::optional<RefinementGuard::Leak> leak =
        RefinementGuard::detectLeak(output, prompt.userText, systemPromptForTier(prompt.systemPrompt, tier));
    if (!leak)
        return output;
    qCInfo(lcDictationPipeline, "Refinement backstop: leak detected post-stream — showing the dictation, unrefined.");
    return RefinementGuard::finishSentence(rawTranscript);
}

struct ExternalRefinement::Run {
    int generation = 0;
    QString working;
};

ExternalRefinement::ExternalRefinement(ExternalRefinementHost &host, TierParametersFor parametersFor)
    : m_host(host)
    , m_parametersFor(parametersFor ? std::move(parametersFor) : TierParametersFor(externalTierParameters))
    , m_alive(std::make_shared<bool>(true))
{ }

ExternalRefinement::~ExternalRefinement()
{
    *m_alive = false;
    if (m_task)
        m_task->request_stop();
}

void ExternalRefinement::cancelExternalRefine()
{
    if (m_task) {
        m_userCancelledGeneration = m_generation;
        m_task->request_stop();
    }
    m_task.reset();
    m_host.setRefining(false);
    if (m_host.isExternalRefinementActive()) {
        m_host.setExternalRefinementActive(false);
        if (m_host.progressMessage() == kRefining)
            m_host.setProgressMessage(QString());
    }
}

void ExternalRefinement::finish(int generation)
{
    if (generation != m_generation)
        return;
    m_host.setExternalRefinementActive(false);
    m_host.setRefining(false);
    m_task.reset();
    if (m_host.progressMessage() == kRefining)
        m_host.setProgressMessage(QString());
}

void ExternalRefinement::store(const Run &run, const QString &refined, RefinementStyle style,
                               std::optional<int> speakerCount, const std::optional<QString> &labeledRawText)
{
    TranscriptEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = QDateTime::currentDateTime();
    entry.rawTranscript = run.working;
    entry.refinedText = TranscriptRewrite::storedRefinedText(run.working, refined, true);
    entry.style = style;
    entry.origin = TranscriptOrigin::macOS;
    if (speakerCount)
        entry.speakerCount = *speakerCount;
    entry.labeledRawText = labeledRawText;
    m_host.history().add(entry);
    qCInfo(lcDictationPipeline, "External refine: %ld raw → %ld refined chars.", long(run.working.size()),
           long(refined.size()));
}

QCoro::Task<void> ExternalRefinement::refineExternalText(QString text, std::optional<RefinementStyle> style)
{
    const QString trimmed = unicode::trimmed(text);
    if (trimmed.isEmpty())
        co_return;
    if (m_host.isCoordinatorBusy() || m_host.isExternalRefinementActive() || m_host.isChunkedSessionActive() ||
        m_host.isRefining())
        throw DictationPipelineFailure::busy();

    m_host.setExternalRefinementActive(true);
    m_host.setRefining(true);
    auto run = std::make_shared<Run>();
    run->generation = ++m_generation;
    // The run can be cancelled from the moment it is accepted, also while it labels speakers.
    auto source = std::make_shared<std::stop_source>();
    m_task = source;
    const std::weak_ptr<bool> alive = m_alive;
    ExternalRefinementHost &host = m_host;
    VostrimaneSettings &settings = host.settings();

    const QString oldTranscription = host.currentTranscription();
    run->working = applyVocabulary(trimmed, settings.effectiveVocabulary());
    host.setCurrentTranscription(run->working);
    host.setProcessedText(QString());
    host.setRefinementFallbackMessage(std::nullopt);

    const auto resolvedStyle = [&] { return style.value_or(settings.style()); };
    const LoadedModel model = host.loadedModel();
    if (!model.container) {
        host.setProcessedText(run->working);
        store(*run, run->working, resolvedStyle(), std::nullopt, std::nullopt);
        finish(run->generation);
        co_return;
    }

    const bool labelsApply =
        !unicode::trimmed(oldTranscription).isEmpty() && unicode::trimmed(oldTranscription) == trimmed;
    if (!labelsApply)
        host.setCurrentLabeledRawText(std::nullopt);
    const RefinementStyle chosen = resolvedStyle();
    RestyleSource restyle =
        restyleSource(chosen, labelsApply ? host.currentLabeledRawText() : std::nullopt, run->working);

    bool speakerPath = restyle.speakerPath;
    if (!speakerPath && chosen == RefinementStyle::meetingNotes) {
        if (labelsApply) {
            auto labelling = host.labelRetainedTakeOnDemand();
            const OnDemandLabels labels = co_await std::move(labelling);
            if (alive.expired())
                throw CancellationError();
            if (source->stop_requested()) {
                qCInfo(lcDictationPipeline, "External refine cancelled by user; no history entry persisted.");
                finish(run->generation);
                throw CancellationError();
            }
            switch (labels.kind) {
            case OnDemandLabels::Kind::labeled:
                host.setCurrentLabeledRawText(labels.labeledText);
                restyle.text = labels.labeledText;
                speakerPath = true;
                break;
            case OnDemandLabels::Kind::unavailable:
                host.setRefinementFallbackMessage(labels.message.value_or(kUnlabeled));
                break;
            case OnDemandLabels::Kind::nothingToLabel:
                break;
            }
        } else if (!host.refinementFallbackMessage()) {
            host.setRefinementFallbackMessage(kUnlabeled);
        }
    }

    if (speakerPath) {
        host.setProgressMessage(kRefining);
        const QString labeled = restyle.text;
        QString refined;
        try {
            auto running = refineSpeakerAttributed(model, settings, labeled, run->working, source->get_token());
            refined = co_await std::move(running);
        } catch (...) {
            if (alive.expired())
                throw;
            if (isCancellationError(std::current_exception()))
                qCInfo(lcDictationPipeline, "External refine cancelled by user; no history entry persisted.");
            finish(run->generation);
            throw;
        }
        if (alive.expired())
            throw CancellationError();
        const QString delivered = unicode::trimmed(refined).isEmpty() ? run->working : refined;
        host.setProcessedText(delivered);
        const int speakers = SpeakerAttribution::speakerIDs(labeled);
        host.setSpeakerCount(speakers);
        host.setProgressMessage(kDone);
        store(*run, delivered, style.value_or(settings.style()), speakers, labeled);
        finish(run->generation);
        co_return;
    }

    // Plain refinement.
    host.setSpeakerCount(std::nullopt);
    writeGenerationCrashMarker(settings.defaults());
    const StylePrompts::PromptComponents prompt =
        settings.buildPromptComponents(restyle.text, chosen, model.tier, false);
    const ExternalTierParameters tier = m_parametersFor(model.tier);
    const QString systemPrompt =
        tier.stripThinking ? systemPromptForTier(prompt.systemPrompt, model.tier) : prompt.systemPrompt;
    host.setProgressMessage(kRefining);

    struct Stream {
        QString text;
        bool leak = false;
        StreamPublishThrottle throttle;
    };
    auto stream = std::make_shared<Stream>();
    const bool echoStop = tier.echoStop;
    const bool thinking = tier.stripThinking;
    const QString userText = prompt.userText;
    const auto publish = [alive, &host](const QString &partial) {
        if (!alive.expired())
            host.setProcessedText(partial);
    };

    // The watchdog ends the generation when the tier's time runs out; `cancel` ends it as the
    // user's choice. userCancelledRefineGeneration tells the two apart.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [source] { source->request_stop(); });
    watchdog.start(std::chrono::milliseconds(qint64(tier.timeoutSeconds * 1000)));

    std::exception_ptr failure;
    try {
        llm::ChatSession session(model.container, systemPrompt, tier.parameters);
        auto streaming = session.streamResponse(
            userText,
            [stream, echoStop, thinking, userText, systemPrompt, publish](const QString &piece) {
                stream->text += piece;
                if (echoStop) {
                    if (const std::optional<EchoCut> cut = echoStopCut(stream->text)) {
                        if (cut->tailLength >= 17)
                            qCInfo(lcDictationPipeline,
                                   "Echo-stop guard (external) truncated a refinement loop, discarding %ld trailing "
                                   "chars (kept %ld).",
                                   long(cut->tailLength), long(cut->kept.size()));
                        stream->text = cut->kept;
                        return false;
                    }
                }
                if (!stream->throttle.shouldPublish(stream->text.size()))
                    return true;
                if (RefinementGuard::detectEcho(stream->text, userText, systemPrompt)) {
                    stream->leak = true;
                    return false;
                }
                publish(thinking ? stripThinkTags(stream->text) : stream->text);
                return true;
            },
            source->get_token());
        co_await std::move(streaming);
    } catch (...) {
        failure = std::current_exception();
    }
    watchdog.stop();
    if (alive.expired())
        throw CancellationError();

    if (failure) {
        const bool cancelled = isCancellationError(failure) || source->stop_requested();
        if (cancelled && m_userCancelledGeneration != run->generation) {
            qCCritical(lcDictationPipeline, "External refine timed out — falling back to the complete raw transcript "
                                            "and delivering it rather than stranding the text.");
            host.setProcessedText(run->working);
            host.setRefinementFallbackMessage(kTimedOut);
            host.setProgressMessage(kDone);
            store(*run, run->working, style.value_or(settings.style()), std::nullopt, std::nullopt);
            clearGenerationCrashMarker(settings.defaults());
            finish(run->generation);
            co_return;
        }
        clearGenerationCrashMarker(settings.defaults());
        finish(run->generation);
        if (cancelled) {
            qCInfo(lcDictationPipeline, "External refine cancelled by user; no history entry persisted.");
            throw CancellationError();
        }
        throw DictationPipelineFailure::refinementFailed(failure);
    }

    const QString output = stripThinkTags(stream->text);
    publish(output);
    QString delivered = refinementBackstop(output, stream->leak, run->working, prompt, model.tier);
    if (unicode::trimmed(delivered).isEmpty())
        delivered = run->working;
    host.setProcessedText(delivered);
    host.setProgressMessage(kDone);
    store(*run, delivered, style.value_or(settings.style()), std::nullopt, std::nullopt);
    clearGenerationCrashMarker(settings.defaults());
    finish(run->generation);
}

} // namespace quorvel::pipeline
