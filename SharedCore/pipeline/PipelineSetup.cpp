#include "SharedCore/pipeline/PipelineSetup.h"

#include "SharedCore/pipeline/PipelineLogging.h"
#include "SharedCore/pipeline/ResourceCheck.h"
#include "support/Async.h"
#include "support/Errors.h"

namespace quorvel::pipeline {

bool usesWhisper(TranscriptionEngine engine, TranscriptionLanguage language)
{
    return engine == TranscriptionEngine::whisper || int(language) > int(TranscriptionLanguage::russian);
}

QCoro::Task<void> performSetup(PipelineSetupHost &host, std::stop_token stop, bool loadLanguageModel)
{
    host.dispatchLaunchHousekeeping();

    const bool whisper = usesWhisper(host.selectedEngine(), host.selectedLanguage());
    if (!host.isTranscriptionEngineLoaded(whisper)) {
        try {
            auto loading = host.loadTranscriptionEngine(whisper, stop);
            co_await std::move(loading);
        } catch (...) {
            host.resetDownloadProgress();
            throw;
        }
    }
    if (stop.stop_requested()) {
        host.resetDownloadProgress();
        throw CancellationError();
    }
    host.setTranscriptionReady(true);
    const auto engineName = [&host] {
        const std::optional<TranscriptionEngine> engine = host.loadedTranscriptionEngine();
        return !engine ? "?" : *engine == TranscriptionEngine::whisper ? "whisper" : "parakeet";
    };

    if (!loadLanguageModel) {
        host.setProgressMessage(QStringLiteral("Ready"));
        host.setInitializationErrorMessage(std::nullopt);
        host.setReady(true);
        qCInfo(lcDictationPipeline, "Pipeline ready. Engine: %s. Refinement off.", engineName());
        host.startDiarizerPrefetchIfNeeded();
        host.resetDownloadProgress();
        co_return;
    }

    const LLMModel selected = host.selectedLLMModel();
    const ResourceDecision decision = checkLLMResources(selected, host.availableDiskGB(), host.physicalMemoryGB());
    if (decision.message) {
        qCCritical(lcDictationPipeline, "LLM model downgraded: %s", qUtf8Printable(*decision.message));
        host.setGemmaDisabledReason(*decision.message);
    }
    if (!decision.model) {
        host.unloadLanguageModel();
        host.setLoadedLLMModel(std::nullopt);
        host.setLoadedForSelection(selected);
        host.setProgressMessage(QStringLiteral("Ready (Transcription only)"));
        host.setInitializationErrorMessage(decision.message);
        host.setReady(true);
        qCCritical(lcDictationPipeline, "LLM disabled — insufficient resources for any model.");
        host.resetDownloadProgress();
        co_return;
    }

    // Takes transcribe from here on; refinement joins when the model is in.
    if (!host.hasLoadedModel()) {
        host.setProgressMessage(QStringLiteral("Ready (Transcription only)"));
        host.setReady(true);
    }
    if (host.hasLoadedModel() && host.loadedLLMModel() != decision.model)
        host.unloadLanguageModel();
    std::exception_ptr modelFailure;
    try {
        auto loading = host.selectLLMTier(*decision.model, stop);
        co_await std::move(loading);
    } catch (...) {
        modelFailure = std::current_exception();
    }
    if (modelFailure && (isCancellationError(modelFailure) || stop.stop_requested())) {
        host.resetDownloadProgress();
        throw CancellationError();
    }
    if (modelFailure)
        qCCritical(lcDictationPipeline, "Language model unavailable, transcribing only: %s",
                   qUtf8Printable(describeError(modelFailure)));

    const bool loaded = host.hasLoadedModel();
    host.setProgressMessage(loaded ? QStringLiteral("Ready") : QStringLiteral("Ready (Transcription only)"));
    host.setInitializationErrorMessage(std::nullopt);
    host.setReady(true);
    qCInfo(lcDictationPipeline, "Pipeline ready. Engine: %s. Gemma loaded: %d", engineName(), int(loaded));
    host.startDiarizerPrefetchIfNeeded();
    host.resetDownloadProgress();
}

} // namespace quorvel::pipeline
