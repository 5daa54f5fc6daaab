#pragma once

#include "SharedCore/model/LLMModel.h"
#include "SharedCore/model/TranscriptionEngine.h"
#include "SharedCore/model/TranscriptionLanguage.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <stop_token>

namespace quorvel::pipeline {

/// Whisper is used when the setting asks for it or the language is one Parakeet does not cover
/// (Chinese, Japanese, Korean, Arabic, Hindi, Tamil).
bool usesWhisper(TranscriptionEngine engine, TranscriptionLanguage language);

/// The steps of the pipeline that its setup sequence calls. The pipeline implements it; main
/// thread only.
class PipelineSetupHost
{
public:
    virtual ~PipelineSetupHost() = default;

    /// Starts the once-per-process launch housekeeping in the background, without waiting.
    virtual void dispatchLaunchHousekeeping() = 0;
    virtual TranscriptionEngine selectedEngine() const = 0;
    virtual TranscriptionLanguage selectedLanguage() const = 0;
    virtual LLMModel selectedLLMModel() const = 0;
    /// Loads the speech engine; throws a DictationPipelineFailure or CancellationError.
    virtual QCoro::Task<void> loadTranscriptionEngine(bool whisper, std::stop_token stop) = 0;
    /// The engine (and, for Whisper, the chosen model) is loaded already: a setup that only adds
    /// the language model leaves it alone, also while it transcribes.
    virtual bool isTranscriptionEngineLoaded(bool whisper) const = 0;
    virtual void resetDownloadProgress() = 0;
    virtual void setTranscriptionReady(bool ready) = 0;
    /// Physical memory in GiB and free storage in GiB (none when it cannot be read).
    virtual double physicalMemoryGB() const = 0;
    virtual std::optional<double> availableDiskGB() const = 0;
    virtual void setGemmaDisabledReason(const QString &reason) = 0;
    virtual bool hasLoadedModel() const = 0;
    virtual std::optional<LLMModel> loadedLLMModel() const = 0;
    /// Drops the loaded model (the pipeline's setGemmaModel(nil)).
    virtual void unloadLanguageModel() = 0;
    virtual void setLoadedLLMModel(std::optional<LLMModel> tier) = 0;
    virtual void setLoadedForSelection(std::optional<LLMModel> tier) = 0;
    /// Loads a tier (setting its runtime limits first); throws on failure.
    virtual QCoro::Task<void> selectLLMTier(LLMModel tier, std::stop_token stop) = 0;
    virtual void setProgressMessage(const QString &message) = 0;
    virtual void setInitializationErrorMessage(const std::optional<QString> &message) = 0;
    virtual void setReady(bool ready) = 0;
    /// "parakeet", "whisper", or none when no engine is loaded.
    virtual std::optional<TranscriptionEngine> loadedTranscriptionEngine() const = 0;
    virtual void startDiarizerPrefetchIfNeeded() = 0;
};

/// The body of the pipeline's setup task: housekeeping, speech engine, resource check, language
/// model, ready state. The pipeline is ready as soon as the speech engine is: takes deliver the
/// raw transcript while the language model loads, when refinement is off (loadLanguageModel false:
/// no model is loaded) and when the model cannot be loaded (logged; the next setup tries again).
/// The download-progress state is cleared on every exit. Throws the engine's load failure, or
/// CancellationError (checked after the speech engine and after the model).
QCoro::Task<void> performSetup(PipelineSetupHost &host, std::stop_token stop = {}, bool loadLanguageModel = true);

} // namespace quorvel::pipeline
