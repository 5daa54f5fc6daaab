#include "SharedCore/pipeline/DictationPipeline.h"

#include "AppGroupSupport/keyboard/PersonalNgramStore.h"
#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/audio/AudioSpoolFile.h"
#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/PinnedModelDownloader.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/longsession/SessionStore.h"
#include "SharedCore/model/DownloadProgressFormatter.h"
#include "SharedCore/model/ModelPins.h"
#include "SharedCore/pipeline/ExternalRefinement.h"
#include "SharedCore/pipeline/PipelineLogging.h"
#include "SharedCore/pipeline/PipelinePieces.h"
#include "SharedCore/pipeline/PipelineSetup.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/speech/LinuxWhisperToolkit.h"
#include "platform/speech/ParakeetToolkit.h"
#include "platform/system/SystemInfo.h"

#include <QFileInfo>
#include <QNetworkReply>
#include <QThreadPool>

#include <cmath>

namespace quorvel {

namespace {

DictationPipeline::Dependencies &installedDependencies()
{
    static DictationPipeline::Dependencies dependencies;
    return dependencies;
}

double secondsSinceReferenceDate()
{
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return double(reference.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
}

/// The long-session sweep, sparing the session that records now (when the store knows one).
template <typename Store> void reconcileStore(Store &store)
{
    if constexpr (requires { store.reconcile(store.activeSessionID()); })
        store.reconcile(store.activeSessionID());
}

/// Runs `step` at most once per process, whichever thread asks first.
void runOnce(std::mutex &lock, bool &done, const std::function<void()> &step)
{
    {
        std::lock_guard guard(lock);
        if (done)
            return;
        done = true;
    }
    if (step)
        step();
}

/// A folder where downloads stage their sets, the revisions still to come there, and what it holds.
struct StagingRoot {
    QString path;
    QSet<QString> revisions;
    QString holds;
};

/// Removes the abandoned download staging folders under each root.
void reapStaging(const QList<StagingRoot> &roots)
{
    for (const StagingRoot &root : roots) {
        const int removed = PinnedModelDownloader::reapStagingDirectories(root.path, root.revisions,
                                                                          QDateTime::currentDateTimeUtc(), 1'209'600);
        if (removed > 0)
            qCInfo(lcDictationPipeline).noquote()
                << QStringLiteral("Reaped %1 abandoned %2 staging dir(s) from %3.").arg(removed).arg(root.holds, root.path);
    }
}

/// The three launch steps, each at most once per process: the spool sweep, the long-session
/// sweep and the reaper of download staging folders.
void launchHousekeeping(const std::function<void()> &sweep, const std::function<void()> &reconcile,
                        const QList<StagingRoot> &roots)
{
    static std::mutex sweepLock, reconcileLock, reapLock;
    static bool swept = false, reconciled = false, reaped = false;
    runOnce(sweepLock, swept, sweep);
    runOnce(reconcileLock, reconciled, reconcile);
    runOnce(reapLock, reaped, [&] { reapStaging(roots); });
}

} // namespace

// ---- Construction ----

DictationPipeline::DictationPipeline(Dependencies dependencies, QObject *parent)
    : DictationPipelineDriving(parent)
    , m_deps(std::move(dependencies))
{
    m_settings = m_deps.settings ? m_deps.settings : &VostrimaneSettings::shared();
    m_history = m_deps.history ? m_deps.history : &TranscriptHistory::shared();
    if (!m_deps.now)
        m_deps.now = secondsSinceReferenceDate;
    if (!m_deps.physicalMemoryGiB)
        m_deps.physicalMemoryGiB = [] { return double(systeminfo::physicalMemory()) / double(1ull << 30); };
    if (!m_deps.freeStorageGiB)
        m_deps.freeStorageGiB = [] { return VostrimaneSettings::availableDiskSpaceGB(); };
    if (!m_deps.lowPowerMode)
        m_deps.lowPowerMode = [] { return systeminfo::isLowPowerModeEnabled(); };
    if (!m_deps.thermalThrottled)
        m_deps.thermalThrottled = [] { return systeminfo::isThermalStateSeriousOrCritical(); };
    if (!m_deps.learnText)
        m_deps.learnText = [](const QString &text) { PersonalNgramStore::shared().ingest(text); };
    if (!m_deps.sweepSpoolFiles)
        m_deps.sweepSpoolFiles = [] { AudioEngine::sweepOrphanedSpoolFiles(); };
    if (!m_deps.reconcileSessions)
        m_deps.reconcileSessions = [] { reconcileStore(SessionStore::shared()); };
    if (!m_deps.readRetainedAudio)
        m_deps.readRetainedAudio = []() -> QCoro::Task<std::optional<std::vector<float>>> {
            auto spool = AudioEngine::shared().spool();
            if (!spool)
                co_return std::nullopt;
            auto reading = spool->readAllSamples();
            co_return co_await reading;
        };

    m_whisperTranscriber = std::make_unique<WhisperTranscriber>(m_deps.whisperToolkit, *m_settings);
    if (m_deps.diarizerToolkit)
        m_speakerDiarizer = std::make_unique<SpeakerDiarizer>(m_deps.diarizerToolkit, m_deps.diarizerSource);

    for (QTimer *window : {&m_parakeetThrottle.window, &m_llmThrottle.window}) {
        window->setSingleShot(true);
        window->setInterval(100);
    }
    connect(&m_parakeetThrottle.window, &QTimer::timeout, this, [this] {
        if (auto event = std::exchange(m_parakeetThrottle.pending, std::nullopt)) {
            applyParakeetProgress(*event);
            m_parakeetThrottle.window.start();
        }
    });
    connect(&m_llmThrottle.window, &QTimer::timeout, this, [this] {
        if (auto event = std::exchange(m_llmThrottle.pending, std::nullopt)) {
            applyLLMProgress(*event);
            m_llmThrottle.window.start();
        }
    });

    connect(
        m_settings, &VostrimaneSettings::speakerSeparationEnabledDidChange, this,
        [this] {
            if (!settings().speakerSeparationEnabled()) {
                settings().setSpeakerLabelsOffReason(std::nullopt);
                if (m_speakerDiarizer && m_speakerDiarizer->isLoaded())
                    m_speakerDiarizer->unload();
                return;
            }
            prefetchDiarizerIfNeeded();
        },
        Qt::QueuedConnection);
}

DictationPipeline::~DictationPipeline()
{
    m_externalRefinement.reset();
    if (DictationPipelineHooks::shared() == this)
        DictationPipelineHooks::setShared(nullptr);
    for (const auto &task : {m_initializationTask, m_gemmaLoadTask, m_gemmaWarmupTask, m_diarizerPrefetchTask})
        if (task)
            task->cancel();
}

void DictationPipeline::setSharedDependencies(Dependencies dependencies)
{
    installedDependencies() = std::move(dependencies);
}

DictationPipeline &DictationPipeline::shared()
{
    static DictationPipeline *pipeline = [] {
        auto *created = new DictationPipeline(installedDependencies());
        DictationPipelineHooks::setShared(created);
        return created;
    }();
    return *pipeline;
}

void DictationPipeline::setCoordinatorActivityProbe(std::function<bool()> isRecordingOrProcessing)
{
    m_coordinatorBusy = std::move(isRecordingOrProcessing);
}

// ---- Published state ----

void DictationPipeline::setCurrentTranscription(const QString &value)
{
    assign(m_currentTranscription, value, &DictationPipeline::currentTranscriptionChanged);
}

void DictationPipeline::setProcessedText(const QString &value)
{
    assign(m_processedText, value, &DictationPipeline::processedTextChanged);
}

void DictationPipeline::setProgressMessage(const QString &value)
{
    assign(m_progressMessage, value, &DictationPipeline::progressMessageChanged);
}

void DictationPipeline::setSuggestedStyle(std::optional<RefinementStyle> value)
{
    assign(m_suggestedStyle, value, &DictationPipeline::suggestedStyleChanged);
}

void DictationPipeline::setRefinementFallbackMessage(const std::optional<QString> &value)
{
    assign(m_refinementFallbackMessage, value, &DictationPipeline::refinementFallbackMessageChanged);
}

void DictationPipeline::setGemmaModel(std::shared_ptr<llm::ModelContainer> container)
{
    // Every assignment re-arms the warm-up, also of the same container.
    m_gemmaModel = std::move(container);
    m_gemmaWarmedUp = false;
    if (m_gemmaWarmupTask) {
        m_gemmaWarmupTask->cancel();
        m_gemmaWarmupTask.reset();
    }
    Q_EMIT isGemmaLoadedChanged();
}

void DictationPipeline::dropLanguageModel()
{
    setGemmaModel(nullptr);
}

TranscriptionEngine DictationPipeline::effectiveTranscriptionEngine() const
{
    return VostrimaneSettings::effectiveEngine(settings().transcriptionEngine(), settings().transcriptionLanguage());
}

TranscriptionEngine DictationPipeline::transcriptionEngineInUse() const
{
    return m_loadedTranscriptionEngine.value_or(effectiveTranscriptionEngine());
}

bool DictationPipeline::isBusyError(const std::exception_ptr &error) const
{
    return pipeline::runErrorKind(error) == pipeline::RunError::busy;
}

int DictationPipeline::wordCount(const QString &text)
{
    int count = 0;
    bool inWord = false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool space = c.isSpace() || u == 0x85 || u == 0x2028 || u == 0x2029;
        if (space) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

// ---- Throttled progress streams ----

template <typename Event>
void DictationPipeline::deliverThrottled(Throttle<Event> &throttle, Event event,
                                         void (DictationPipeline::*apply)(const Event &))
{
    if (throttle.window.isActive()) {
        throttle.pending = std::move(event);
        return;
    }
    (this->*apply)(event);
    throttle.window.start();
}

void DictationPipeline::sendParakeetProgress(ParakeetDownloadProgressEvent event)
{
    QMetaObject::invokeMethod(
        this,
        [this, event = std::move(event)] {
            // A report still queued when the load ended would restart the finished download's
            // bar and replace the setup's outcome with "Preparing…".
            if (m_parakeetLoadRunning)
                deliverThrottled(m_parakeetThrottle, event, &DictationPipeline::applyParakeetProgress);
        },
        Qt::QueuedConnection);
}

void DictationPipeline::sendLLMProgress(LLMDownloadProgressEvent event)
{
    QMetaObject::invokeMethod(
        this,
        [this, event = std::move(event)] {
            deliverThrottled(m_llmThrottle, event, &DictationPipeline::applyLLMProgress);
        },
        Qt::QueuedConnection);
}

// ---- Download bookkeeping ----

void DictationPipeline::markDownloadStarted()
{
    m_lastDownloadProgressAt = now();
    if (!m_modelDownloadInProgress) {
        assign(m_modelDownloadInProgress, true, &DictationPipeline::modelDownloadInProgressChanged);
        assign(m_modelDownloadStartedAt, std::optional<QDateTime>(QDateTime::currentDateTimeUtc()),
               &DictationPipeline::modelDownloadStartedAtChanged);
    }
}

void DictationPipeline::clearDownloadState()
{
    assign(m_modelDownloadInProgress, false, &DictationPipeline::modelDownloadInProgressChanged);
    assign(m_modelDownloadStartedAt, std::optional<QDateTime>(), &DictationPipeline::modelDownloadStartedAtChanged);
    assign(m_downloadingLLMModel, std::optional<LLMModel>(), &DictationPipeline::downloadingLLMModelChanged);
    assign(m_parakeetDownloadFraction, std::optional<double>(), &DictationPipeline::parakeetDownloadFractionChanged);
    assign(m_llmDownloadFraction, std::optional<double>(), &DictationPipeline::llmDownloadFractionChanged);
    m_lastDownloadProgressAt.reset();
}

void DictationPipeline::applyParakeetProgress(const ParakeetDownloadProgressEvent &event)
{

    if (event.message.contains(QStringLiteral("Downloading"), Qt::CaseInsensitive) ||
        event.message.contains(QStringLiteral("Preparing Parakeet download"), Qt::CaseInsensitive))
        markDownloadStarted();
    setProgressMessage(event.message);
    if (event.fraction)
        assign(m_parakeetDownloadFraction,
               std::optional<double>(std::max(m_parakeetDownloadFraction.value_or(0), *event.fraction)),
               &DictationPipeline::parakeetDownloadFractionChanged);
}

void DictationPipeline::applyLLMProgress(const LLMDownloadProgressEvent &event)
{
    markDownloadStarted();
    assign(m_downloadingLLMModel, std::optional<LLMModel>(event.model), &DictationPipeline::downloadingLLMModelChanged);
    setProgressMessage(event.message);
    if (event.fraction)
        assign(m_llmDownloadFraction,
               std::optional<double>(std::max(m_llmDownloadFraction.value_or(0), *event.fraction)),
               &DictationPipeline::llmDownloadFractionChanged);
}

void DictationPipeline::reportLLMDownloadProgress(std::optional<double> fraction, LLMModel model, qint64 totalBytes)
{
    sendLLMProgress({model, DownloadProgressFormatter::aiModelProgressText(fraction, totalBytes), fraction});
}

bool DictationPipeline::isInterruptedDownload(const std::exception_ptr &error)
{
    return isTransientNetworkError(error);
}

bool DictationPipeline::isNeverConnected(const std::exception_ptr &error)
{
    return quorvel::isNeverConnected(error);
}

bool DictationPipeline::isTimedOutError(const std::exception_ptr &error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const PinnedModelDownloader::NetworkError &network) {
        return network.code() == 4; // QNetworkReply::TimeoutError
    } catch (...) { }
    if (const auto underlying = pipeline::underlyingOf(error))
        return isTimedOutError(underlying);
    return false;
}

bool DictationPipeline::diarizerModelsComplete() const
{
    if (!m_deps.diarizerToolkit)
        return true;
    const QString folder =
        m_deps.diarizerToolkit->modelCacheFolder() + u'/' + m_deps.diarizerToolkit->diarizerRepoFolderName();
    const QStringList names = m_deps.diarizerToolkit->requiredModelNames();
    return std::all_of(names.begin(), names.end(),
                       [&](const QString &name) { return QFileInfo::exists(folder + u'/' + name); });
}

void DictationPipeline::prefetchDiarizerIfNeeded()
{
    if (m_diarizerPrefetchTask || !m_speakerDiarizer)
        return;
    if (!settings().speakerSeparationEnabled() || diarizerModelsComplete())
        return;
    QPointer<DictationPipeline> weak(this);
    auto task = PipelineTask::start([weak](std::stop_token stop) -> QCoro::Task<void> {
        if (!weak)
            co_return;
        std::exception_ptr failure;
        try {
            auto loading = weak->m_speakerDiarizer->ensureLoaded(stop);
            co_await loading;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            qCInfo(lcDictationPipeline) << "Diarizer models prefetched (eager, background).";
        else if (!isCancellationError(failure))
            qCInfo(lcDictationPipeline).noquote()
                << QStringLiteral("Eager diarizer prefetch failed (non-fatal; on-demand will retry): %1")
                       .arg(describeError(failure));
        if (!weak)
            co_return;
        // Said where speaker separation is switched on, not only in the log.
        if (!failure)
            weak->settings().setSpeakerLabelsOffReason(std::nullopt);
        else if (!isCancellationError(failure)) {
            const auto underlying = pipeline::underlyingOf(failure);
            QString cause = describeError(underlying ? underlying : failure);
            while (cause.endsWith(u'.'))
                cause.chop(1);
            weak->settings().setSpeakerLabelsOffReason(
                QStringLiteral("Speaker labels are off for now: the speaker models could not be downloaded (%1). "
                               "Quorvel tries again at the next meeting recording.")
                    .arg(cause));
        }
        weak->m_diarizerPrefetchTask.reset();
    });
    if (!task->isFinished())
        m_diarizerPrefetchTask = task;
}

// ---- Setup ----

bool DictationPipeline::isTranscriptionEngineReady(TranscriptionEngine engine, WhisperModel whisperModel) const
{
    if (!m_loadedTranscriptionEngine || *m_loadedTranscriptionEngine != engine)
        return false;
    if (engine == TranscriptionEngine::whisper)
        return m_whisperTranscriber->recognizer() && m_whisperTranscriber->loadedModel() == whisperModel;
    return m_parakeetTranscriber && m_parakeetIsLoaded;
}

bool DictationPipeline::isSetupRunning() const
{
    return m_initializationTask && !m_initializationTask->isFinished();
}

void DictationPipeline::forgetSetupTask()
{
    m_initializationTask.reset();
    m_initializationLoadsGemma.reset();
}

QCoro::Task<void> DictationPipeline::initialize(bool loadGemma, std::stop_token stop)
{
    const WhisperModel whisperModel = settings().whisperModel();
    const TranscriptionEngine engine = effectiveTranscriptionEngine();
    const bool llmNeedsLoading = loadGemma && (!m_loadedForSelection || *m_loadedForSelection != settings().llmModel());
    const bool engineReady = isTranscriptionEngineReady(engine, whisperModel);

    if (m_isReady && engineReady && !llmNeedsLoading)
        co_return;
    if (m_isReady && !engineReady) {
        setIsReady(false);
        setIsTranscriptionReady(false);
        forgetSetupTask();
    }
    // Only the language model is missing: the pipeline stays ready and transcribes while it loads.
    if (m_isReady && llmNeedsLoading)
        forgetSetupTask();

    if (m_initializationTask) {
        // A setup that already ended is no longer shared: its outcome belonged to its own callers.
        const bool joinable = !m_initializationTask->isFinished() &&
                              (!loadGemma || (m_initializationLoadsGemma.value_or(false) &&
                                              m_initializationLoadsSelection == settings().llmModel()));
        if (joinable) {
            auto joined = m_initializationTask;
            std::exception_ptr failure;
            try {
                auto awaiting466 = awaitTask(joined, stop);
                co_await awaiting466;
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure)
                co_return;
            if (stop.stop_requested())
                throw CancellationError();
            if (!isCancellationError(failure))
                std::rethrow_exception(failure);
            // Someone else cancelled the joined setup: start over.
            if (m_initializationTask == joined) {
                forgetSetupTask();
                m_initializationLoadsSelection.reset();
            }
        } else {
            if (!m_initializationTask->isFinished())
                m_initializationTask->cancel();
            if (m_gemmaLoadTask)
                m_gemmaLoadTask->cancel();
            forgetSetupTask();
            m_initializationLoadsSelection.reset();
        }
    }

    const qint64 generation = ++m_initializationGeneration;
    // The setup runs up to its first wait right away: clear the old error before it starts.
    setInitializationErrorMessage(std::nullopt);
    QPointer<DictationPipeline> weak(this);
    auto task = PipelineTask::start([weak, loadGemma](std::stop_token taskStop) -> QCoro::Task<void> {
        if (!weak)
            co_return;
        auto setup = weak->performSetup(taskStop, loadGemma);
        co_await setup;
    });
    m_initializationTask = task;
    m_initializationLoadsGemma = loadGemma;
    m_initializationLoadsSelection = settings().llmModel();

    std::exception_ptr failure;
    try {
        auto awaiting506 = awaitTask(task, stop);
        co_await awaiting506;
    } catch (...) {
        failure = std::current_exception();
    }
    const bool current = generation == m_initializationGeneration;
    if (!failure) {
        if (current)
            forgetSetupTask();
        co_return;
    }
    if (isCancellationError(failure)) {
        if (stop.stop_requested())
            throw CancellationError();
        // Superseded by a newer setup: its outcome is this call's outcome.
        if (current)
            forgetSetupTask();
        if (m_initializationTask) {
            std::exception_ptr newer;
            try {
                auto awaiting525 = awaitTask(m_initializationTask, stop);
                co_await awaiting525;
            } catch (...) {
                newer = std::current_exception();
            }
            if (newer) {
                if (stop.stop_requested())
                    throw CancellationError();
                if (!isCancellationError(newer))
                    std::rethrow_exception(newer);
            }
        }
        co_return;
    }
    if (current) {
        forgetSetupTask();
        const bool interrupted = isInterruptedDownload(failure);
        if (!(interrupted && settings().gemmaDisabledReason()))
            setInitializationErrorMessage(describeError(failure));
        setProgressMessage(setupStatusLine(failure));
    }
    std::rethrow_exception(failure);
}

/// The pipeline's steps as the shared setup body sees them.
class DictationPipeline::SetupHost final : public pipeline::PipelineSetupHost
{
public:
    explicit SetupHost(DictationPipeline &p)
        : m_p(p)
    { }
    void dispatchLaunchHousekeeping() override { m_p.runLaunchHousekeeping(); }
    TranscriptionEngine selectedEngine() const override { return m_p.settings().transcriptionEngine(); }
    TranscriptionLanguage selectedLanguage() const override { return m_p.settings().transcriptionLanguage(); }
    LLMModel selectedLLMModel() const override { return m_p.settings().llmModel(); }
    bool isTranscriptionEngineLoaded(bool whisper) const override
    {
        return m_p.isTranscriptionEngineReady(whisper ? TranscriptionEngine::whisper : TranscriptionEngine::parakeet,
                                              m_p.settings().whisperModel());
    }
    QCoro::Task<void> loadTranscriptionEngine(bool whisper, std::stop_token stop) override
    {
        return m_p.loadTranscriptionEngine(whisper ? TranscriptionEngine::whisper : TranscriptionEngine::parakeet,
                                           stop);
    }
    void resetDownloadProgress() override { m_p.clearDownloadState(); }
    void setTranscriptionReady(bool ready) override { m_p.setIsTranscriptionReady(ready); }
    double physicalMemoryGB() const override { return m_p.m_deps.physicalMemoryGiB(); }
    std::optional<double> availableDiskGB() const override { return m_p.m_deps.freeStorageGiB(); }
    void setGemmaDisabledReason(const QString &reason) override { m_p.settings().setGemmaDisabledReason(reason); }
    bool hasLoadedModel() const override { return bool(m_p.m_gemmaModel); }
    std::optional<LLMModel> loadedLLMModel() const override { return m_p.m_loadedLLMModel; }
    void unloadLanguageModel() override { m_p.dropLanguageModel(); }
    void setLoadedLLMModel(std::optional<LLMModel> tier) override { m_p.m_loadedLLMModel = tier; }
    void setLoadedForSelection(std::optional<LLMModel> tier) override { m_p.m_loadedForSelection = tier; }
    QCoro::Task<void> selectLLMTier(LLMModel tier, std::stop_token stop) override
    {
        return m_p.selectLLMTier(tier, stop);
    }
    void setProgressMessage(const QString &message) override { m_p.setProgressMessage(message); }
    void setInitializationErrorMessage(const std::optional<QString> &message) override
    {
        m_p.setInitializationErrorMessage(message);
    }
    void setReady(bool ready) override { m_p.setIsReady(ready); }
    std::optional<TranscriptionEngine> loadedTranscriptionEngine() const override
    {
        return m_p.m_loadedTranscriptionEngine;
    }
    void startDiarizerPrefetchIfNeeded() override { m_p.prefetchDiarizerIfNeeded(); }

private:
    DictationPipeline &m_p;
};

QCoro::Task<void> DictationPipeline::performSetup(std::stop_token stop, bool loadLanguageModel)
{
    SetupHost host(*this);
    auto setup = pipeline::performSetup(host, stop, loadLanguageModel);
    co_await setup;
}

QCoro::Task<void> DictationPipeline::loadTranscriptionEngine(TranscriptionEngine engine, std::stop_token stop)
{
    QPointer<DictationPipeline> weak(this);
    m_engineSwitchFailure.reset();
    if (engine == TranscriptionEngine::whisper) {
        if (!m_deps.whisperToolkit)
            throw DictationPipelineFailure::transcriberUnavailable(QStringLiteral("Whisper"));
        m_whisperTranscriber->setProgressReporter([weak](const QString &text) {
            QMetaObject::invokeMethod(
                weak.data(),
                [weak, text] {
                    if (weak)
                        weak->setProgressMessage(text);
                },
                Qt::QueuedConnection);
        });
        m_whisperTranscriber->setOnDownloadWillStart([weak] {
            QMetaObject::invokeMethod(
                weak.data(),
                [weak] {
                    if (weak)
                        weak->markDownloadStarted();
                },
                Qt::QueuedConnection);
        });
        bool parakeetWasLoaded = false;
        if (m_parakeetTranscriber) {
            parakeetWasLoaded = m_parakeetIsLoaded;
            auto awaiting645 = m_parakeetTranscriber->unload();
            co_await awaiting645;
            m_parakeetIsLoaded = false;
        }
        // The size that works now, when this load replaces it with another.
        const std::optional<WhisperModel> previousSize =
            m_whisperTranscriber->recognizer() ? m_whisperTranscriber->loadedModel() : std::nullopt;
        std::exception_ptr failure;
        try {
            auto awaiting650 = m_whisperTranscriber->load(stop);
            co_await awaiting650;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            m_loadedTranscriptionEngine = TranscriptionEngine::whisper;
            co_return;
        }
        if (previousSize && *previousSize != settings().whisperModel() && !isCancellationError(failure)) {
            auto restoring = restoreWhisperSize(*previousSize, failure);
            co_await restoring;
            co_return;
        }
        if (parakeetWasLoaded && m_parakeetTranscriber) {
            bool restored = false;
            try {
                auto awaiting660 = m_parakeetTranscriber->loadModels();
                co_await awaiting660;
                m_parakeetIsLoaded = true;
                restored = true;
            } catch (...) {
                qCCritical(lcDictationPipeline).noquote()
                    << QStringLiteral("Parakeet restore failed after Whisper load error: %1")
                           .arg(describeError(std::current_exception()));
            }
            if (restored && !isCancellationError(failure) && keepRestoredEngine(TranscriptionEngine::parakeet, failure))
                co_return;
        }
        std::rethrow_exception(failure);
    }

    if (!m_deps.speechToolkit)
        throw DictationPipelineFailure::transcriberUnavailable(QStringLiteral("Parakeet"));
    if (!m_parakeetTranscriber)
        m_parakeetTranscriber = std::make_unique<ParakeetTranscriber>(m_deps.speechToolkit, m_deps.parakeetSource);
    assign(m_parakeetDownloadFraction, std::optional<double>(), &DictationPipeline::parakeetDownloadFractionChanged);
    m_parakeetTranscriber->setProgressReporter([weak](const QString &text, std::optional<double> fraction) {
        if (auto *pipeline = weak.data())
            pipeline->sendParakeetProgress({text, fraction});
    });
    const bool whisperWasLoaded = bool(m_whisperTranscriber->recognizer());
    auto awaiting681 = m_whisperTranscriber->unload();
    co_await awaiting681;
    setProgressMessage(QStringLiteral("Downloading Parakeet model (") + DownloadProgressFormatter::speechModelSize() +
                       QStringLiteral(", first launch only)…"));
    std::exception_ptr failure;
    m_parakeetLoadRunning = true;
    try {
        auto awaiting685 = m_parakeetTranscriber->loadModels(stop);
        co_await awaiting685;
    } catch (...) {
        failure = std::current_exception();
    }
    m_parakeetLoadRunning = false;
    m_parakeetThrottle.pending.reset();
    if (!failure) {
        m_parakeetIsLoaded = true;
        m_loadedTranscriptionEngine = TranscriptionEngine::parakeet;
        co_return;
    }
    m_parakeetIsLoaded = false;
    if (whisperWasLoaded) {
        bool restored = false;
        try {
            auto awaiting697 = m_whisperTranscriber->load();
            co_await awaiting697;
            restored = true;
        } catch (...) {
            qCCritical(lcDictationPipeline).noquote()
                << QStringLiteral("Whisper restore failed after Parakeet load error: %1")
                       .arg(describeError(std::current_exception()));
        }
        if (restored && !isCancellationError(failure) && keepRestoredEngine(TranscriptionEngine::whisper, failure))
            co_return;
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> DictationPipeline::restoreWhisperSize(WhisperModel previous, std::exception_ptr failure)
{
    // The stored choice goes back with the recogniser: a relaunch must not come up without one.
    const WhisperModel wanted = settings().whisperModel();
    settings().setWhisperModel(previous);
    std::exception_ptr restoreFailure;
    try {
        auto loading = m_whisperTranscriber->load();
        co_await loading;
    } catch (...) {
        restoreFailure = std::current_exception();
    }
    if (restoreFailure) {
        qCCritical(lcDictationPipeline).noquote()
            << QStringLiteral("Whisper %1 restore failed after the %2 load error: %3")
                   .arg(displayName(previous), displayName(wanted), describeError(restoreFailure));
        settings().setWhisperModel(wanted);
        std::rethrow_exception(failure);
    }
    m_loadedTranscriptionEngine = TranscriptionEngine::whisper;
    m_engineSwitchFailure =
        describeError(failure) + QStringLiteral(" Still using Whisper ") + displayName(previous) + u'.';
    qCCritical(lcDictationPipeline).noquote()
        << QStringLiteral("Whisper %1 failed to load; kept Whisper %2: %3")
               .arg(displayName(wanted), displayName(previous), describeError(failure));
}

bool DictationPipeline::keepRestoredEngine(TranscriptionEngine restored, const std::exception_ptr &failure)
{
    // Only where the language leaves the choice to the user can the stored engine go back.
    if (VostrimaneSettings::effectiveEngine(restored, settings().transcriptionLanguage()) != restored)
        return false;
    const TranscriptionEngine wanted = settings().transcriptionEngine();
    settings().setTranscriptionEngine(restored);
    m_loadedTranscriptionEngine = restored;
    QString inUse = displayName(restored);
    if (restored == TranscriptionEngine::whisper)
        if (const auto size = m_whisperTranscriber->loadedModel())
            inUse += u' ' + displayName(*size);
    m_engineSwitchFailure = describeError(failure) + QStringLiteral(" Still using ") + inUse + u'.';
    qCCritical(lcDictationPipeline).noquote()
        << QStringLiteral("%1 failed to load; kept %2: %3").arg(displayName(wanted), inUse, describeError(failure));
    return true;
}

std::optional<QString> DictationPipeline::takeEngineSwitchFailure()
{
    return std::exchange(m_engineSwitchFailure, std::nullopt);
}

QCoro::Task<void> DictationPipeline::unloadWhisperModels()
{
    auto awaiting708 = m_whisperTranscriber->unload();
    co_await awaiting708;
    if (m_speakerDiarizer && m_speakerDiarizer->isLoaded())
        m_speakerDiarizer->unload();
    if (m_loadedTranscriptionEngine == TranscriptionEngine::whisper)
        m_loadedTranscriptionEngine.reset();
    m_whisperPromptTokens = pipeline::WhisperPromptTokenCache();
    setIsReady(false);
    setIsTranscriptionReady(false);
}

void DictationPipeline::cancel()
{
    cancelExternalRefine();
    setCurrentTranscription({});
    setProcessedText({});
    setSuggestedStyle(std::nullopt);
    setProgressMessage(QStringLiteral("Canceled"));
    ++m_livePreviewSessionID;
}

void DictationPipeline::cancelExternalRefine()
{
    // The re-style releases only the refining flag it took itself, so a dictation, segment or
    // relay generation that holds the model keeps it.
    ensureExternalRefinement();
    m_externalRefinement->cancelExternalRefine();
}

void DictationPipeline::runLaunchHousekeeping()
{
    // The housekeeping touches only files and its own locks: hand it plain copies.
    auto sweep = m_deps.sweepSpoolFiles;
    auto reconcile = m_deps.reconcileSessions;
    QList<StagingRoot> roots;
    if (const auto root = llmRootDirectory())
        roots.append({*root, revisionsAwaitingDownload(), QStringLiteral("LLM")});
    // The speech models stage beside their folders; a staged set of a pin still in use is kept
    // until it has not changed for the same 14 days.
    QSet<QString> speechPins;
    for (const ModelPins::Pin &pin : ModelPins::all())
        speechPins.insert(QString(pin.revision));
    if (const auto parakeet = std::dynamic_pointer_cast<speech::ParakeetToolkit>(m_deps.speechToolkit))
        roots.append({QFileInfo(parakeet->ownModelFolder()).absolutePath(), speechPins, QStringLiteral("speech model")});
    if (const auto whisper = std::dynamic_pointer_cast<speech::LinuxWhisperToolkit>(m_deps.whisperToolkit))
        roots.append({whisper->cacheRoot(), speechPins, QStringLiteral("Whisper model")});
    if (m_deps.diarizerToolkit)
        roots.append({m_deps.diarizerToolkit->modelCacheFolder() + u'/' + m_deps.diarizerToolkit->diarizerRepoFolderName(),
                      speechPins, QStringLiteral("speaker model")});
    QThreadPool::globalInstance()->start([sweep, reconcile, roots] { launchHousekeeping(sweep, reconcile, roots); },
                                         -1);
}

// ---- Live preview ----

int DictationPipeline::beginLivePreviewSession()
{
    ++m_livePreviewSessionID;
    setCurrentTranscription({});
    setProcessedText({});
    setSuggestedStyle(std::nullopt);
    return m_livePreviewSessionID;
}

void DictationPipeline::endLivePreviewSession()
{
    ++m_livePreviewSessionID;
    m_previewDecodeStop.request_stop();
}

QCoro::Task<void> DictationPipeline::updateLivePreview(std::vector<float> samples, int sessionID)
{
    if (m_isChunkedSessionActive || sessionID != m_livePreviewSessionID)
        co_return;
    auto updating = transcriptionEngineInUse() == TranscriptionEngine::whisper
                        ? updateWhisperPreview(std::move(samples), sessionID)
                        : updateParakeetPreview(std::move(samples), sessionID);
    co_await updating;
}

QCoro::Task<void> DictationPipeline::updateWhisperPreview(std::vector<float> samples, int sessionID)
{
    auto recognizer = m_whisperTranscriber->recognizer();
    if (sessionID != m_livePreviewSessionID || !recognizer)
        co_return;
    const speech::DecodingOptions options = whisperDecodingOptions();
    const QList<VocabularyTerm> vocabulary = settings().effectiveVocabulary();
    if (settings().lowVoiceBoostEnabled())
        samples = pipeline::applyGainNormalization(samples, QStringLiteral("Low-voice boost"), 0.5f, 10.0f).samples;
    QPointer<DictationPipeline> weak(this);
    // While it transcribes, the segments decoded so far are shown as they come.
    const speech::SegmentCallback previous = recognizer->segmentCallback();
    auto token = std::make_shared<int>(sessionID);
    m_installedPreviewCallbackToken = token;
    recognizer->setSegmentCallback([weak, vocabulary, sessionID](const QList<speech::WhisperSegment> &segments) {
        QStringList texts;
        for (const auto &segment : segments)
            texts.append(segment.text);
        const QString joined = texts.join(u' ').trimmed();
        if (joined.isEmpty())
            return;
        QMetaObject::invokeMethod(
            weak.data(),
            [weak, joined, vocabulary, sessionID] {
                if (!weak)
                    return;
                QString text = joined;
                if (const auto &special = pipeline::specialTokenPattern())
                    text.remove(*special);
                text = text.trimmed();
                if (!text.isEmpty())
                    weak->publishLivePreview(pipeline::applyVocabulary(text, vocabulary), sessionID);
            },
            Qt::QueuedConnection);
    });
    QList<speech::WhisperResult> results;
    std::exception_ptr failure;
    m_previewDecodeStop = std::stop_source();
    try {
        auto transcribing = recognizer->transcribe(std::move(samples), options, m_previewDecodeStop.get_token());
        results = co_await transcribing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (weak && m_installedPreviewCallbackToken == token) {
        recognizer->setSegmentCallback(previous);
        m_installedPreviewCallbackToken.reset();
    }
    if (failure) {
        qCDebug(lcDictationPipeline).noquote()
            << QStringLiteral("Streaming preview update skipped: %1").arg(describeError(failure));
        co_return;
    }
    if (!weak)
        co_return;
    QString text = results.isEmpty() ? QString() : results.first().text;
    if (const auto &special = pipeline::specialTokenPattern())
        text.remove(*special);
    text = pipeline::applyVocabulary(text.trimmed(), vocabulary);
    if (sessionID == m_livePreviewSessionID && !pipeline::stripBlankAudioMarkers(text).isEmpty())
        setCurrentTranscription(text);
}

void DictationPipeline::publishLivePreview(const QString &text, int sessionID)
{
    if (sessionID != m_livePreviewSessionID || pipeline::stripBlankAudioMarkers(text).isEmpty())
        return;
    setCurrentTranscription(text);
}

QCoro::Task<void> DictationPipeline::updateParakeetPreview(std::vector<float> samples, int sessionID)
{
    if (sessionID != m_livePreviewSessionID || !m_parakeetTranscriber || !m_parakeetIsLoaded)
        co_return;
    const QList<VocabularyTerm> vocabulary = settings().effectiveVocabulary();
    constexpr size_t window = 240'000;
    if (samples.size() > window)
        samples.erase(samples.begin(), samples.end() - window);
    if (settings().lowVoiceBoostEnabled())
        samples = pipeline::applyGainNormalization(samples, QStringLiteral("Low-voice boost"), 0.5f, 10.0f).samples;
    QPointer<DictationPipeline> weak(this);
    QString text;
    // Ended with the session, so that the take's own recognition need not wait for it.
    m_previewDecodeStop = std::stop_source();
    try {
        auto transcribing = m_parakeetTranscriber->transcribe(std::move(samples), m_previewDecodeStop.get_token());
        text = co_await transcribing;
    } catch (...) {
        qCDebug(lcDictationPipeline).noquote() << QStringLiteral("Parakeet streaming preview update skipped: %1")
                                                      .arg(describeError(std::current_exception()));
        co_return;
    }
    if (!weak)
        co_return;
    text = pipeline::applyVocabulary(text, vocabulary);
    if (sessionID == m_livePreviewSessionID && !pipeline::stripBlankAudioMarkers(text).isEmpty())
        setCurrentTranscription(text);
}

} // namespace quorvel
