#pragma once

#include "SharedCore/engines/ParakeetTranscriber.h"
#include "SharedCore/engines/SpeakerDiarizer.h"
#include "SharedCore/engines/TimedTranscript.h"
#include "SharedCore/engines/WhisperTranscriber.h"
#include "SharedCore/history/TranscriptEntry.h"
#include "SharedCore/history/TranscriptOrigin.h"
#include "SharedCore/longsession/FinalPassResult.h"
#include "SharedCore/longsession/RefinementRouting.h"
#include "SharedCore/model/LLMModel.h"
#include "SharedCore/model/RefinementStyle.h"
#include "SharedCore/model/TranscriptionEngine.h"
#include "SharedCore/pipeline/DictationPipelineDriving.h"
#include "SharedCore/pipeline/PipelineTask.h"
#include "SharedCore/pipeline/VocabularyApplication.h"
#include "SharedCore/settings/DictationPipelineHooks.h"
#include "platform/llm/GenerateParameters.h"
#include "platform/llm/LanguageModelRuntime.h"
#include "platform/llm/ModelContainer.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QProcessEnvironment>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace quorvel {

class VostrimaneSettings;
class TranscriptHistory;
namespace pipeline {
class ExternalRefinement;
}

/// How a language-model pass samples, stops and is timed, by tier.
struct GenerationRow {
    llm::GenerateParameters parameters;
    double timeoutSeconds = 90;
    bool echoStop = false;
    bool stripThinkWhileStreaming = false;
};

/// The dictation pipeline: owns the speech engines, the diarizer and the loaded language model;
/// sets them up and switches them; turns a take of samples into a cleaned transcript and, with a
/// language model, into a refined text in the chosen style under caps, time-outs and guards; stores
/// results in the history; serves the live preview, speaker separation, the long-session chunk and
/// final passes and the watch relay. One instance lives on the main thread for the whole process.
class DictationPipeline
    : public DictationPipelineDriving
    , public DictationPipelineHooks
{
    Q_OBJECT
    Q_PROPERTY(bool isTranscriptionReady READ isTranscriptionReady NOTIFY isTranscriptionReadyChanged)
    Q_PROPERTY(std::optional<QString> initializationErrorMessage READ initializationErrorMessage NOTIFY
                   initializationErrorMessageChanged)
    Q_PROPERTY(std::optional<int> speakerCount READ speakerCount NOTIFY speakerCountChanged)
    Q_PROPERTY(
        std::optional<QString> currentLabeledRawText READ currentLabeledRawText NOTIFY currentLabeledRawTextChanged)
    Q_PROPERTY(std::optional<QUuid> lastPersistedEntryID READ lastPersistedEntryID NOTIFY lastPersistedEntryIDChanged)
    Q_PROPERTY(bool modelDownloadInProgress READ modelDownloadInProgress NOTIFY modelDownloadInProgressChanged)
    Q_PROPERTY(std::optional<QDateTime> modelDownloadStartedAt READ modelDownloadStartedAt NOTIFY
                   modelDownloadStartedAtChanged)
    Q_PROPERTY(
        std::optional<quorvel::LLMModel> downloadingLLMModel READ downloadingLLMModel NOTIFY downloadingLLMModelChanged)
    Q_PROPERTY(std::optional<double> parakeetDownloadFraction READ parakeetDownloadFraction NOTIFY
                   parakeetDownloadFractionChanged)
    Q_PROPERTY(std::optional<double> llmDownloadFraction READ llmDownloadFraction NOTIFY llmDownloadFractionChanged)

public:
    /// What the pipeline is built over. The application wires the real parts; tests swap them.
    struct Dependencies {
        VostrimaneSettings *settings = nullptr; ///< none: the shared settings
        TranscriptHistory *history = nullptr; ///< none: the shared history
        std::shared_ptr<speech::SpeechToolkit> speechToolkit;
        std::shared_ptr<speech::WhisperToolkit> whisperToolkit;
        std::shared_ptr<speech::DiarizerToolkit> diarizerToolkit;
        ParakeetTranscriber::PinnedSource parakeetSource;
        SpeakerDiarizer::PinnedSource diarizerSource;
        /// Seconds since 2001-01-01 (the time base of download progress and the stall watchdog).
        std::function<double()> now;
        /// How often the stall watchdog looks at the download progress.
        std::chrono::milliseconds watchdogTick{1000};
        /// Multiplies every generation time-out (1 in the product).
        double timeoutScale = 1.0;
        /// Where "HF_HUB_CACHE"/"HF_HOME" are read from.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        /// The folder that holds Application Support; none: the platform's.
        std::optional<QString> applicationSupportDirectory;
        /// Loads the language model's network (the inference core unless a test swaps it).
        llm::LanguageModelRuntime::BackendLoader backendLoader;
        /// Base address of the model hub for the verified language-model fetch.
        std::optional<QString> hubBaseURL;
        std::optional<PinnedModelDownloader::Session> downloadSession;
        /// Physical memory and free storage of the documents volume, in GiB.
        std::function<double()> physicalMemoryGiB;
        std::function<std::optional<double>()> freeStorageGiB;
        std::function<bool()> lowPowerMode;
        std::function<bool()> thermalThrottled;
        /// Feeds dictated text to the personal n-gram store.
        std::function<void(const QString &)> learnText;
        /// The launch sweep of leftover spool files and of the long-session store.
        std::function<void()> sweepSpoolFiles;
        std::function<void()> reconcileSessions;
        /// Reads the samples of the audio engine's current spool; none when there is no spool.
        std::function<QCoro::Task<std::optional<std::vector<float>>>()> readRetainedAudio;
    };

    struct ParakeetDownloadProgressEvent {
        QString message;
        std::optional<double> fraction;
    };
    struct LLMDownloadProgressEvent {
        LLMModel model;
        QString message;
        std::optional<double> fraction;
    };

    /// Result of separating the speakers of a take.
    struct SpeakerSeparationOutcome {
        enum class Kind { labeled, singleSpeaker, unavailable };
        Kind kind = Kind::unavailable;
        QString labeledText;
        QSet<QString> speakerLabels;
        int speakerCount = 0;
    };
    /// Speaker labels made on demand for a re-style.
    struct RestyleSpeakerLabels {
        enum class Kind { labeled, singleSpeaker, unavailable };
        Kind kind = Kind::unavailable;
        SpeakerSeparationOutcome labels;
        QString message;
    };

    struct StreamResult {
        QString text;
        bool hitTokenCap = false;
        bool leakAborted = false;
        int tokenCount = 0;
        double elapsedSeconds = 0;
    };

    static inline const QString separationUnavailableMessage =
        QStringLiteral("Refined without speaker labels — speaker separation was unavailable.");
    static inline const QString tooBriefMessage = QStringLiteral("Too brief to separate speakers.");

    explicit DictationPipeline(Dependencies dependencies, QObject *parent = nullptr);
    ~DictationPipeline() override;

    /// The process-wide pipeline, created on first use over the dependencies installed with
    /// `setSharedDependencies` (the application does that at start-up).
    static DictationPipeline &shared();
    static void setSharedDependencies(Dependencies dependencies);

    // Published state.
    bool isReady() const override { return m_isReady; }
    bool isTranscriptionReady() const { return m_isTranscriptionReady; }
    QString currentTranscription() const override { return m_currentTranscription; }
    void setCurrentTranscription(const QString &value) override;
    QString processedText() const override { return m_processedText; }
    void setProcessedText(const QString &value) override;
    QString progressMessage() const override { return m_progressMessage; }
    void setProgressMessage(const QString &value) override;
    std::optional<QString> initializationErrorMessage() const { return m_initializationErrorMessage; }
    std::optional<RefinementStyle> suggestedStyle() const override { return m_suggestedStyle; }
    void setSuggestedStyle(std::optional<RefinementStyle> value) override;
    std::optional<QString> refinementFallbackMessage() const override { return m_refinementFallbackMessage; }
    void setRefinementFallbackMessage(const std::optional<QString> &value) override;
    std::optional<int> speakerCount() const { return m_speakerCount; }
    std::optional<QString> currentLabeledRawText() const { return m_currentLabeledRawText; }
    /// Also set from outside a take: by a long session's finish and by the speaker backfill.
    void setSpeakerCount(std::optional<int> value)
    {
        assign(m_speakerCount, value, &DictationPipeline::speakerCountChanged);
    }
    void setCurrentLabeledRawText(const std::optional<QString> &value)
    {
        assign(m_currentLabeledRawText, value, &DictationPipeline::currentLabeledRawTextChanged);
    }
    std::optional<QUuid> lastPersistedEntryID() const { return m_lastPersistedEntryID; }
    void setLastPersistedEntryID(const std::optional<QUuid> &value) override
    {
        assign(m_lastPersistedEntryID, value, &DictationPipeline::lastPersistedEntryIDChanged);
    }
    bool isExternalRefinementActive() const override { return m_isExternalRefinementActive; }
    bool isGemmaLoaded() const override { return bool(m_gemmaModel); }
    bool modelDownloadInProgress() const { return m_modelDownloadInProgress; }
    /// A setup (models downloading or loading) runs now.
    bool isSetupRunning() const;
    std::optional<QDateTime> modelDownloadStartedAt() const { return m_modelDownloadStartedAt; }
    std::optional<LLMModel> downloadingLLMModel() const { return m_downloadingLLMModel; }
    std::optional<double> parakeetDownloadFraction() const { return m_parakeetDownloadFraction; }
    std::optional<double> llmDownloadFraction() const { return m_llmDownloadFraction; }

    // State read by the coordinator and the long-session side.
    std::optional<QList<TimedWord>> pendingBackfillTimedWords() const { return m_pendingBackfillTimedWords; }
    bool diarizeAttemptedThisRun() const { return m_diarizeAttemptedThisRun; }
    bool isChunkedSessionActive() const { return m_isChunkedSessionActive; }
    void setChunkedSessionActive(bool active) { m_isChunkedSessionActive = active; }
    bool isRefining() const { return m_isRefining; }
    std::optional<LLMModel> loadedLLMModel() const { return m_loadedLLMModel; }
    std::optional<LLMModel> loadedForSelection() const { return m_loadedForSelection; }
    std::optional<TranscriptionEngine> loadedTranscriptionEngine() const { return m_loadedTranscriptionEngine; }
    std::shared_ptr<llm::ModelContainer> gemmaModel() const { return m_gemmaModel; }
    bool gemmaWarmedUp() const { return m_gemmaWarmedUp; }
    int livePreviewSessionID() const { return m_livePreviewSessionID; }
    WhisperTranscriber &whisperTranscriber() { return *m_whisperTranscriber; }
    ParakeetTranscriber *parakeetTranscriber() { return m_parakeetTranscriber.get(); }
    SpeakerDiarizer &speakerDiarizer() { return *m_speakerDiarizer; }
    /// Tells the relay operations whether the coordinator records or processes a take.
    void setCoordinatorActivityProbe(std::function<bool()> isRecordingOrProcessing);

    // Setup and engine lifecycle.
    QCoro::Task<void> initialize(bool loadGemma) override { return initialize(loadGemma, std::stop_token()); }
    QCoro::Task<void> initialize(bool loadGemma, std::stop_token stop) override;
    QCoro::Task<void> emptyAsyncHook() override { co_return; }
    bool isTranscriptionEngineReady(TranscriptionEngine engine, WhisperModel whisperModel) const;
    /// Loads the engine (and Whisper size) in effect. When that fails but the one loaded before
    /// is back, the stored choice returns to it and the load counts as done: see
    /// `takeEngineSwitchFailure`.
    QCoro::Task<void> loadTranscriptionEngine(TranscriptionEngine engine, std::stop_token stop = {});
    /// Why the last switch of engine or Whisper size did not happen and which one is still in use;
    /// cleared by reading it.
    std::optional<QString> takeEngineSwitchFailure();
    QCoro::Task<void> unloadWhisperModels();
    void cancel() override;
    void cancelExternalRefine();
    /// Re-styles a given text (an earlier result) and stores it.
    QCoro::Task<void> refineExternalText(QString text, std::optional<RefinementStyle> style) override;
    /// Starts the once-per-process sweep of leftover files on a background thread.
    void runLaunchHousekeeping();
    /// The speech engine in effect for the current settings.
    TranscriptionEngine effectiveTranscriptionEngine() const;
    /// The speech engine a take runs on: the loaded one, which stays until a reload replaces it
    /// (a choice changed while a take records applies after it), else the one in effect.
    TranscriptionEngine transcriptionEngineInUse() const;
    bool isBusyError(const std::exception_ptr &error) const override;

    // Live preview.
    int beginLivePreviewSession() override;
    void endLivePreviewSession() override;
    QCoro::Task<void> updateLivePreview(std::vector<float> samples, int sessionID) override;

    // Download bookkeeping.
    void markDownloadStarted();
    void clearDownloadState();
    void applyParakeetProgress(const ParakeetDownloadProgressEvent &event);
    void applyLLMProgress(const LLMDownloadProgressEvent &event);
    /// Any thread.
    void reportLLMDownloadProgress(std::optional<double> fraction, LLMModel model, qint64 totalBytes);
    static bool isInterruptedDownload(const std::exception_ptr &error);
    /// A download that never reached the hub: no network, no such host, the connection refused.
    static bool isNeverConnected(const std::exception_ptr &error);
    void prefetchDiarizerIfNeeded();
    bool diarizerModelsComplete() const;

    // Language-model files and loading.
    std::optional<QString> llmRootDirectory() const;
    std::optional<QString> flatModelDirectory(LLMModel tier) const;
    static QString hubCacheDirectory(const QProcessEnvironment &environment);
    bool isLLMInstalled(LLMModel tier) const;
    bool isResolvedLLMInstalled() const;
    QSet<QString> revisionsAwaitingDownload() const;
    QCoro::Task<std::optional<QString>> customPrefetch(LLMModel tier, std::stop_token stop = {});
    QCoro::Task<void> selectLLMTier(LLMModel tier, std::stop_token stop = {});
    /// Drops the loaded language model.
    void dropLanguageModel();
    static bool isTimedOutError(const std::exception_ptr &error);

    // Transcription.
    QCoro::Task<void> processRecording(std::vector<float> samples, std::optional<TranscriptOrigin> origin,
                                       bool recordStats, std::stop_token stop = {}) override;
    QCoro::Task<std::optional<QString>> transcribe(std::vector<float> samples, bool publishProgress,
                                                   std::stop_token stop = {});
    speech::DecodingOptions whisperDecodingOptions() const;
    QCoro::Task<std::optional<TimedTranscript>> transcribeTimed(std::vector<float> samples, std::stop_token stop = {});
    QCoro::Task<QString> transcribeSegment(std::vector<float> samples, std::stop_token stop = {});
    QCoro::Task<SpeakerSeparationOutcome> separateSpeakers(std::vector<float> samples, QList<TimedWord> words);
    QCoro::Task<RestyleSpeakerLabels> restyleSpeakerLabels(std::stop_token stop = {});

    // Refinement.
    static GenerationRow generationRow(std::optional<LLMModel> tier);
    static GenerationRow finalPassRow(std::optional<LLMModel> tier);
    QCoro::Task<QString> runGemmaRefinement(QString text, bool isWatchRelay, std::stop_token stop = {});
    QString applyRefinementBackstop(const QString &output, const QString &rawTranscript,
                                    std::optional<RefinementStyle> style, bool leakAborted) const;
    QCoro::Task<QString> refineSegment(QString text, RefinementStyle style, std::stop_token stop = {});
    QCoro::Task<QString> smoothSeams(QStringList chunkTexts, RefinementStyle style, std::stop_token stop = {});
    QCoro::Task<StreamResult> runBoundedGeneration(std::shared_ptr<llm::ModelContainer> container, QString instructions,
                                                   QString userText, llm::GenerateParameters parameters,
                                                   double timeoutSeconds, bool echoStop, std::stop_token stop = {});
    QCoro::Task<FinalPassResult> runLongSessionFinalPass(QString assembledText, QStringList chunkTexts,
                                                         RefinementStyle style, FinalPassMode mode, QString rawText,
                                                         int sessionMinutes, std::optional<QString> labeledText,
                                                         std::stop_token stop = {});
    QCoro::Task<FinalPassResult> runStyledFinalPass(QString text, RefinementStyle style, QString rawText,
                                                    int sessionMinutes, std::stop_token stop = {});
    QCoro::Task<std::pair<QString, bool>> runStructuralPass(QString text, RefinementStyle style, int sessionMinutes,
                                                            std::shared_ptr<llm::ModelContainer> container,
                                                            bool hasSpeakerLabels, std::stop_token stop = {});
    QCoro::Task<QString> polishNoteItems(QStringList items, RefinementStyle style, int sessionMinutes,
                                         std::stop_token stop = {});

    // Watch relay.
    QCoro::Task<std::pair<QString, bool>> refineForWatchRelay(QString text);
    std::pair<std::optional<QUuid>, bool> recordRelayResult(const QString &raw, const std::optional<QString> &refined,
                                                            std::optional<TranscriptOrigin> origin,
                                                            const std::optional<QString> &sourceRequestID);
    void updateRefinedText(const QUuid &id, const QString &refined);
    QCoro::Task<std::pair<QString, bool>>
    transcribeRelayAudioWhenIdle(std::vector<float> samples, std::optional<TranscriptOrigin> origin, bool persist,
                                 std::optional<QString> sourceRequestID, std::stop_token stop = {});
    void cancelWatchRelayStreamsForBackground();
    int watchRelayGenerationsInFlight() const { return int(m_watchRelayGPUCancellations.size()); }

    /// Words between white space (also U+0085, U+2028, U+2029).
    static int wordCount(const QString &text);

Q_SIGNALS:
    void isTranscriptionReadyChanged();
    void initializationErrorMessageChanged();
    void speakerCountChanged();
    void currentLabeledRawTextChanged();
    void lastPersistedEntryIDChanged();
    void modelDownloadInProgressChanged();
    void modelDownloadStartedAtChanged();
    void downloadingLLMModelChanged();
    void parakeetDownloadFractionChanged();
    void llmDownloadFractionChanged();

private:
    /// After a failed load of another Whisper size: loads `previous` again and stores it as the choice.
    QCoro::Task<void> restoreWhisperSize(WhisperModel previous, std::exception_ptr failure);
    /// After a failed engine switch whose previous engine is back: stores that engine as the choice.
    bool keepRestoredEngine(TranscriptionEngine restored, const std::exception_ptr &failure);
    template <typename T, typename Signal> void assign(T &field, const T &value, Signal signal)
    {
        if (field == value)
            return;
        field = value;
        Q_EMIT(this->*signal)();
    }
    void setIsReady(bool value) { assign(m_isReady, value, &DictationPipeline::isReadyChanged); }
    void setIsTranscriptionReady(bool value)
    {
        assign(m_isTranscriptionReady, value, &DictationPipeline::isTranscriptionReadyChanged);
    }
    void setInitializationErrorMessage(const std::optional<QString> &value)
    {
        assign(m_initializationErrorMessage, value, &DictationPipeline::initializationErrorMessageChanged);
    }
    void setIsExternalRefinementActive(bool value)
    {
        assign(m_isExternalRefinementActive, value, &DictationPipeline::isExternalRefinementActiveChanged);
    }
    void setGemmaModel(std::shared_ptr<llm::ModelContainer> container);

    VostrimaneSettings &settings() const { return *m_settings; }
    TranscriptHistory &history() const { return *m_history; }
    double now() const { return m_deps.now(); }

    // Setup.
    QCoro::Task<void> performSetup(std::stop_token stop, bool loadLanguageModel);
    class SetupHost;
    void forgetSetupTask();

    // Language model.
    QCoro::Task<void> loadLLM(LLMModel tier, LLMModel selection, std::stop_token stop);
    QCoro::Task<std::shared_ptr<llm::ModelContainer>> loadModelContainer(llm::ModelConfiguration configuration,
                                                                         LLMModel tier, std::stop_token stop);
    void noteRuntimeDownloadProgress(LLMModel tier);
    void startWarmup(std::shared_ptr<llm::ModelContainer> container, LLMModel tier);
    llm::ModelConfiguration modelConfiguration(LLMModel tier) const;

    // Transcription helpers.
    QCoro::Task<QString> runFirstPass(bool parakeet, std::vector<float> samples,
                                      const speech::DecodingOptions &options);
    QCoro::Task<TimedTranscript> timedTranscriptFromEngine(std::vector<float> samples);
    QCoro::Task<bool> meetingNotesShortPath(const std::vector<float> &samples, TranscriptOrigin origin,
                                            bool recordStats, std::stop_token stop);
    QCoro::Task<bool> backfillShortPath(const std::vector<float> &samples, TranscriptOrigin origin, bool recordStats,
                                        std::stop_token stop);
    QCoro::Task<void> refineAndPersist(QString transcript, RefinementStyle style, TranscriptOrigin origin,
                                       bool recordStats, std::stop_token stop);
    QCoro::Task<void> updateWhisperPreview(std::vector<float> samples, int sessionID);
    QCoro::Task<void> updateParakeetPreview(std::vector<float> samples, int sessionID);
    void publishLivePreview(const QString &text, int sessionID);
    TranscriptEntry newEntry(const QString &raw, const QString &refined, RefinementStyle style,
                             TranscriptOrigin origin) const;
    /// Adds the entry and answers the id of the history row that now holds it.
    QUuid storeEntry(const TranscriptEntry &entry);

    // Refinement helpers.
    struct StreamOptions {
        bool publish = false; ///< interactive run: publish the growing text
        bool echoStop = false;
        bool stripThinkWhileStreaming = false;
        bool logEchoStop = false;
        std::optional<int> tokenCap;
    };
    QCoro::Task<StreamResult> streamGeneration(std::shared_ptr<llm::ModelContainer> container, QString instructions,
                                               llm::GenerateParameters parameters, QString userText,
                                               StreamOptions options, std::stop_token stop);
    std::pair<QString, QString> promptFor(const QString &text, std::optional<RefinementStyle> style) const;
    /// Takes `isRefining` for one generation; only the returned owner can release it.
    qint64 acquireRefining();
    void ensureExternalRefinement();
    void releaseRefining(qint64 owner);
    QCoro::Task<QString> refineSpeakerAttributedNotes(QString labeledText, QString rawText, std::stop_token stop);
    QCoro::Task<FinalPassResult> runSpeakerAttributedFinalPass(QString labeledText, QString rawText,
                                                               std::stop_token stop);
    void recordRefinementThroughput(int tokenCount, bool cleanCompletion, bool timedOut, bool isWarmupGeneration,
                                    double elapsedSeconds);
    QCoro::Task<void> waitUntilIdle(std::stop_token stop);
    /// The refinement run; the flag says whether the text is a refinement (false on every fallback).
    QCoro::Task<std::pair<QString, bool>> runRefinement(QString text, bool isWatchRelay, std::stop_token stop,
                                                        std::optional<RefinementStyle> style = std::nullopt);
    bool desktopBusy() const;

    Dependencies m_deps;
    VostrimaneSettings *m_settings;
    TranscriptHistory *m_history;

    bool m_isReady = false;
    bool m_isTranscriptionReady = false;
    QString m_currentTranscription;
    QString m_processedText;
    QString m_progressMessage;
    std::optional<QString> m_initializationErrorMessage;
    std::optional<RefinementStyle> m_suggestedStyle;
    std::optional<QString> m_refinementFallbackMessage;
    std::optional<int> m_speakerCount;
    std::optional<QString> m_currentLabeledRawText;
    std::optional<QUuid> m_lastPersistedEntryID;
    bool m_isExternalRefinementActive = false;
    bool m_modelDownloadInProgress = false;
    std::optional<QDateTime> m_modelDownloadStartedAt;
    std::optional<LLMModel> m_downloadingLLMModel;
    std::optional<double> m_parakeetDownloadFraction;
    std::optional<double> m_llmDownloadFraction;

    std::unique_ptr<WhisperTranscriber> m_whisperTranscriber;
    std::unique_ptr<ParakeetTranscriber> m_parakeetTranscriber;
    bool m_parakeetIsLoaded = false;
    /// A Parakeet load runs: its progress reports count only until it ends.
    bool m_parakeetLoadRunning = false;
    /// Stops the Whisper preview's decode when its session ends: the take's own decode must not
    /// wait behind it on the one recognition thread.
    std::stop_source m_previewDecodeStop;
    std::optional<TranscriptionEngine> m_loadedTranscriptionEngine;
    std::optional<QString> m_engineSwitchFailure;
    std::unique_ptr<SpeakerDiarizer> m_speakerDiarizer;
    std::shared_ptr<PipelineTask> m_diarizerPrefetchTask;

    std::shared_ptr<llm::ModelContainer> m_gemmaModel;
    std::optional<LLMModel> m_loadedLLMModel;
    std::optional<LLMModel> m_loadedForSelection;
    bool m_hasProducedGenerationSinceModelLoad = false;
    std::shared_ptr<PipelineTask> m_gemmaLoadTask;
    std::optional<LLMModel> m_gemmaLoadInFlightLLM;
    qint64 m_gemmaLoadGeneration = 0;
    bool m_gemmaWarmedUp = false;
    std::shared_ptr<PipelineTask> m_gemmaWarmupTask;

    std::shared_ptr<PipelineTask> m_initializationTask;
    std::optional<bool> m_initializationLoadsGemma;
    std::optional<LLMModel> m_initializationLoadsSelection;
    qint64 m_initializationGeneration = 0;

    /// The re-style of a given text; the pipeline hosts it (`ExternalHost`).
    class ExternalHost;
    std::shared_ptr<ExternalHost> m_externalHost;
    std::unique_ptr<pipeline::ExternalRefinement> m_externalRefinement;
    qint64 m_externalRefiningOwner = 0;
    bool m_isRefining = false;
    /// The generation that holds `m_isRefining`; only its owner clears the flag.
    qint64 m_refiningOwner = 0;
    qint64 m_refiningCounter = 0;
    bool m_isWatchRelayInFlight = false;
    QHash<QUuid, std::function<void()>> m_watchRelayGPUCancellations;

    bool m_diarizeAttemptedThisRun = false;
    std::optional<QList<TimedWord>> m_pendingBackfillTimedWords;
    int m_livePreviewSessionID = 0;
    bool m_isChunkedSessionActive = false;

    /// The Whisper prompt's tokens, kept per model and prompt; cleared when Whisper is unloaded.
    mutable pipeline::WhisperPromptTokenCache m_whisperPromptTokens;
    /// Marks the segment callback a Whisper preview installed, so that only it restores the old one.
    std::shared_ptr<int> m_installedPreviewCallbackToken;
    std::optional<double> m_lastDownloadProgressAt;
    std::function<bool()> m_coordinatorBusy;

    // Throttled progress streams: the first event after a quiet window applies at once, later
    // ones of the window only as the latest when it ends.
    template <typename Event> struct Throttle {
        QTimer window;
        std::optional<Event> pending;
    };
    Throttle<ParakeetDownloadProgressEvent> m_parakeetThrottle;
    Throttle<LLMDownloadProgressEvent> m_llmThrottle;
    void sendParakeetProgress(ParakeetDownloadProgressEvent event);
    void sendLLMProgress(LLMDownloadProgressEvent event);
    template <typename Event>
    void deliverThrottled(Throttle<Event> &throttle, Event event, void (DictationPipeline::*apply)(const Event &));
};

} // namespace quorvel
