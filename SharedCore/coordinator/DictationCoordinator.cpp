#include "SharedCore/coordinator/DictationCoordinator.h"

#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/audio/AudioEngineError.h"
#include "SharedCore/audio/AudioSpoolError.h"
#include "SharedCore/coordinator/CoordinatorLog.h"
#include "SharedCore/coordinator/TextInjector.h"
#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/model/SilenceAutoStop.h"
#include "SharedCore/pipeline/DictationPipelineDriving.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/accessibility/Announcer.h"
#include "platform/workspace/Workspace.h"
#include "support/Async.h"
#include "support/Errors.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

namespace quorvel {

const QString DictationCoordinator::microphoneDeniedMessage =
    QStringLiteral("Quorvel can't hear you yet — turn on Microphone access in your desktop's sound settings.");
const QString DictationCoordinator::refinementBusyMessage =
    QStringLiteral("Finishing refinement — try again in a moment.");
const QString DictationCoordinator::noAudioCapturedMessage =
    QStringLiteral("No audio was captured. Check that the microphone isn't muted and try again.");
const QString DictationCoordinator::reloadFailedMessage =
    QStringLiteral("Couldn't reload that recording — click Try Again and we'll pick up where you left off.");
const QString DictationCoordinator::conversionFailedMessage =
    QStringLiteral("Couldn't process the microphone audio — try again.");
const QString DictationCoordinator::restyleFailureMessage =
    QStringLiteral("Re-styling failed. Your previous result was kept — try again or pick a different style.");
const QString DictationCoordinator::accessibilityDeniedMessage = QStringLiteral(
    "Auto-paste needs the X11 test extension (XTest), which this display does not offer. Your text is on the "
    "clipboard — press Ctrl+V to paste.");
const QString DictationCoordinator::pasteFailedMessage =
    QStringLiteral("Couldn't auto-paste. Your text is on the clipboard — press Ctrl+V to paste.");
const QString DictationCoordinator::clipboardOnlyMessage =
    QStringLiteral("Copied to clipboard — switch to your app and press Ctrl+V to paste.");
const QString DictationCoordinator::nothingToRetryMessage =
    QStringLiteral("Nothing to retry — click the mic to record again.");
const QString DictationCoordinator::diskStoppedTakeMessage =
    QStringLiteral("The disk is full, so the recording stopped early: only what was saved before was transcribed. "
                   "Free up disk space before your next dictation.");
const QString DictationCoordinator::recoveryWaitsForModelMessage =
    QStringLiteral("Your recovered session will be transcribed once the models have loaded — you can keep dictating "
                   "meanwhile.");

QString DictationCoordinator::lowDiskSpaceMessage(qint64 availableMB)
{
    return QStringLiteral("Not enough free disk space to record (%1 MB available).").arg(availableMB);
}

// ---- Nested types ----

DictationCoordinator::ModelLoadPhaseError::ModelLoadPhaseError(std::exception_ptr error)
    : underlying(std::move(error))
    , m_text(describeError(underlying).toUtf8())
{ }

bool DictationCoordinator::PreviewIngress::append(const std::vector<float> &samples)
{
    std::lock_guard guard(m_lock);
    if (m_pending.empty())
        m_pending.reserve(std::max(reserve, samples.size()));
    m_pending.insert(m_pending.end(), samples.begin(), samples.end());
    if (m_scheduled)
        return false;
    m_scheduled = true;
    return true;
}

void DictationCoordinator::PreviewIngress::reset()
{
    std::lock_guard guard(m_lock);
    m_pending.clear();
    m_scheduled = false;
}

std::vector<float> DictationCoordinator::PreviewIngress::take()
{
    std::lock_guard guard(m_lock);
    std::vector<float> out;
    out.swap(m_pending);
    m_pending.reserve(out.capacity());
    m_scheduled = false;
    return out;
}

size_t DictationCoordinator::PreviewIngress::pendingCount()
{
    std::lock_guard guard(m_lock);
    return m_pending.size();
}

/// The engine holds its delegate weakly and calls it on the capture thread; this forwards to
/// the ingress and schedules one drain on the main thread per burst.
class DictationCoordinator::CaptureDelegate : public AudioEngineDelegate
{
public:
    CaptureDelegate(DictationCoordinator *owner, std::shared_ptr<PreviewIngress> ingress)
        : m_owner(owner)
        , m_ingress(std::move(ingress))
    { }
    void audioEngineDidCapture(AudioEngine &, const std::vector<float> &samples) override
    {
        if (!m_ingress->append(samples))
            return;
        QMetaObject::invokeMethod(
            m_owner,
            [owner = m_owner] {
                if (owner)
                    owner->drainPreviewIngress();
            },
            Qt::QueuedConnection);
    }

private:
    QPointer<DictationCoordinator> m_owner;
    std::shared_ptr<PreviewIngress> m_ingress;
};

// ---- Construction ----

DictationCoordinator::Environment DictationCoordinator::Environment::system()
{
    Environment env;
    env.microphoneStatus = [] { return MicrophonePermission::currentStatus(); };
    env.requestMicrophone = [] { return MicrophonePermission::requestIfNeeded(); };
    env.frontmostApplication = [] { return Workspace::shared()->frontmostApplication(); };
    env.mediaClock = [] {
        static QElapsedTimer clock = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        return double(clock.nsecsElapsed()) / 1e9;
    };
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.wallClock = [] { return QDateTime::currentDateTimeUtc(); };
    env.sleep = sleepCancellable;
    env.playSound = [](SoundCue cue) { SoundCues::shared().play(cue); };
    env.announce = [](const QString &text) { Announcer::announce(text); };
    return env;
}

namespace {
std::function<DictationPipelineDriving &()> &defaultPipelineProvider()
{
    static std::function<DictationPipelineDriving &()> provider;
    return provider;
}
} // namespace

void DictationCoordinator::setDefaultPipeline(std::function<DictationPipelineDriving &()> provider)
{
    defaultPipelineProvider() = std::move(provider);
}

DictationCoordinator &DictationCoordinator::shared()
{
    static DictationCoordinator *instance = [] {
        if (!defaultPipelineProvider())
            qFatal("DictationCoordinator::shared() before the application installed its pipeline "
                   "(DictationCoordinator::setDefaultPipeline)");
        AudioEngine &engine = AudioEngine::shared();
        return new DictationCoordinator(engine, defaultPipelineProvider()(), VostrimaneSettings::shared(),
                                        TextInjector::shared(), Environment::system());
    }();
    return *instance;
}

DictationCoordinator::DictationCoordinator(AudioEngine &audioEngine, DictationPipelineDriving &pipeline,
                                           VostrimaneSettings &settings, TextInjector &injector,
                                           Environment environment, QObject *parent)
    : QObject(parent)
    , m_audioEngine(audioEngine)
    , m_pipeline(pipeline)
    , m_settings(settings)
    , m_injector(injector)
    , m_env(std::move(environment))
    , m_previewIngress(std::make_shared<PreviewIngress>())
{
    m_captureDelegate = std::make_shared<CaptureDelegate>(this, m_previewIngress);
    injectText = [this](const QString &text, const std::optional<RunningApplication> &target) {
        m_injector.inject(text, target);
    };
    copyTextToClipboard = [this](const QString &text) { m_injector.deliverViaClipboard(text); };
    idleAudioDiscardSleep = [](std::chrono::nanoseconds duration, std::stop_token token) -> QCoro::Task<bool> {
        auto wait = sleepCancellable(duration, token);
        co_return co_await wait;
    };

    // The engine publishes on the main thread; queued delivery keeps handlers out of its calls.
    connect(&m_audioEngine, &AudioEngine::didReachMaxDurationChanged, this, &DictationCoordinator::handleMaxDuration,
            Qt::QueuedConnection);
    connect(&m_audioEngine, &AudioEngine::inputRouteChangedChanged, this, &DictationCoordinator::handleRouteChange,
            Qt::QueuedConnection);
    connect(&m_audioEngine, &AudioEngine::didFailToPersistAudioChanged, this,
            &DictationCoordinator::handlePersistFailure, Qt::QueuedConnection);
    connect(&m_audioEngine, &AudioEngine::audioLevelChanged, this, &DictationCoordinator::evaluateSilence,
            Qt::QueuedConnection);

    // The paste's outcome arrives after the delivery has returned and processing has ended, so the
    // main window, which clears a stale error when processing ends with a result, keeps it.
    connect(
        &m_injector, &TextInjector::lastInjectionAccessibilityDeniedChanged, this,
        [this](bool value) {
            if (value)
                setLastError(accessibilityDeniedMessage);
        },
        Qt::QueuedConnection);
    connect(
        &m_injector, &TextInjector::lastInjectionFailedChanged, this,
        [this](bool value) {
            if (value && !m_injector.lastInjectionAccessibilityDenied())
                setLastError(pasteFailedMessage);
        },
        Qt::QueuedConnection);
    // The signal fires only on sends after construction, which is "the first value dropped".
    connect(&m_injector, &TextInjector::lastInjectionWasClipboardOnlyChanged, this,
            [this](bool) { setInfoMessage(clipboardOnlyMessage); });
}

DictationCoordinator::~DictationCoordinator()
{
    for (const MainTaskHandle &task : {m_processingTask, m_previewTask, m_restyleTask, m_idleAudioDiscardTask,
                                       m_speakerBackfillTask, m_restoredStyleBannerTask}) {
        if (task)
            task->cancel();
    }
}

// ---- Published state ----

void DictationCoordinator::setRecording(bool value)
{
    m_isRecording = value;
    Q_EMIT isRecordingChanged(value);
}

void DictationCoordinator::setProcessing(bool value)
{
    m_isProcessing = value;
    Q_EMIT isProcessingChanged(value);
}

void DictationCoordinator::setLastError(const std::optional<QString> &value)
{
    m_lastError = value;
    Q_EMIT lastErrorChanged();
}

void DictationCoordinator::setInfoMessage(const std::optional<QString> &value)
{
    m_infoMessage = value;
    Q_EMIT infoMessageChanged();
}

void DictationCoordinator::setRecordingDuration(double value)
{
    m_recordingDuration = value;
    Q_EMIT recordingDurationChanged();
}

void DictationCoordinator::setDidJustCopy(bool value)
{
    m_didJustCopy = value;
    Q_EMIT didJustCopyChanged();
}

void DictationCoordinator::setDidJustComplete(bool value)
{
    m_didJustComplete = value;
    Q_EMIT didJustCompleteChanged();
}

void DictationCoordinator::setRestoredStyleBannerText(const std::optional<QString> &value)
{
    m_restoredStyleBannerText = value;
    Q_EMIT restoredStyleBannerTextChanged();
}

void DictationCoordinator::setPermissionDeniedRequiresSettings(bool value)
{
    m_permissionDeniedRequiresSettings = value;
    Q_EMIT permissionDeniedRequiresSettingsChanged();
}

void DictationCoordinator::setRestylingToStyleName(const std::optional<QString> &value)
{
    m_restylingToStyleName = value;
    Q_EMIT restylingToStyleNameChanged();
}

void DictationCoordinator::sendSilenceCountdown(double value)
{
    m_silenceCountdown = value;
    Q_EMIT silenceCountdownChanged(value);
}

void DictationCoordinator::sendActiveLongSession(bool value)
{
    m_activeLongSession = value;
    Q_EMIT activeLongSessionChanged(value);
}

void DictationCoordinator::sendLongSessionChunkProgress(LongSessionChunkProgress value)
{
    m_longSessionChunkProgress = value;
    Q_EMIT longSessionChunkProgressChanged(value);
}

void DictationCoordinator::sendLongSessionLastAutosave(std::optional<QDateTime> value)
{
    m_longSessionLastAutosave = value;
    Q_EMIT longSessionLastAutosaveChanged();
}

void DictationCoordinator::sendLongSessionDidAutoExtend(bool value)
{
    m_longSessionDidAutoExtend = value;
    Q_EMIT longSessionDidAutoExtendChanged(value);
}

void DictationCoordinator::sendLongSessionFinalPassPhase(LongSessionFinalPassPhase value)
{
    m_longSessionFinalPassPhase = value;
    Q_EMIT longSessionFinalPassPhaseChanged();
}

// ---- Shared small operations ----

void DictationCoordinator::announce(const QString &text)
{
    if (m_env.announce)
        m_env.announce(text);
}

DictationCoordinator::RecoveryClass DictationCoordinator::recoveryClass(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ModelLoadPhaseError &) {
        return RecoveryClass::modelStillLoading;
    } catch (const Error<DictationPipelineError> &e) {
        switch (e.code()) {
        case DictationPipelineError::blankRetryFailed:
        case DictationPipelineError::transcriberUnavailable:
        case DictationPipelineError::notInitialized:
            return RecoveryClass::recoverable;
        default:
            return RecoveryClass::notRecoverable;
        }
    } catch (const Error<AudioSpoolError> &e) {
        return e.code() == AudioSpoolError::readBackFailed ? RecoveryClass::recoverable : RecoveryClass::notRecoverable;
    } catch (...) {
        return RecoveryClass::notRecoverable;
    }
}

QCoro::Task<void> DictationCoordinator::awaitPendingAutoExtend()
{
    if (!m_autoExtendTask)
        co_return;
    MainTaskHandle task = m_autoExtendTask;
    co_await task->completion();
    m_autoExtendTask.reset();
}

bool DictationCoordinator::finishLongSessionAfterCaptureFailure(const QString &message)
{
    if (!m_activeChunkWorker)
        return false;
    setLastError(message);
    m_didDeliverThisRun = false;
    setProcessing(true);
    QPointer<DictationCoordinator> guard(this);
    m_processingTask = MainTask::launch([guard](MainTaskHandle self) -> QCoro::Task<void> {
        if (!guard)
            co_return;
        {
            auto wait = guard->awaitPendingAutoExtend();
            co_await wait;
        }
        if (!guard)
            co_return;
        {
            auto finish = guard->finishLongSessionOnStop(self->token());
            co_await finish;
        }
        if (guard)
            guard->finishProcessing(self);
    });
    return true;
}

// ---- Toggle and start ----

void DictationCoordinator::toggleRecording()
{
    const auto now = m_env.now();
    const bool recording = m_isRecording;
    if (m_lastToggleAt) {
        const double since = std::chrono::duration<double>(now - *m_lastToggleAt).count();
        const bool disagrees = m_lastToggleWasStart ? !recording : recording;
        if (since < toggleDebounceSeconds && disagrees)
            return;
    }
    m_lastToggleAt = now;
    m_lastToggleWasStart = !recording;
    if (recording)
        requestStop();
    else
        start();
}

bool DictationCoordinator::start()
{
    if (m_isRecording || m_isProcessing)
        return false;
    // Two start tasks must never run at once: a start still in flight counts as busy too.
    if (m_startInFlight)
        return false;
    if (m_pipeline.isExternalRefinementActive()) {
        setInfoMessage(refinementBusyMessage);
        return false;
    }
    const MicrophonePermissionStatus status = m_env.microphoneStatus();
    if (status == MicrophonePermissionStatus::denied || status == MicrophonePermissionStatus::restricted) {
        setLastError(microphoneDeniedMessage);
        setPermissionDeniedRequiresSettings(true);
        qCCritical(lcDictationCoordinator) << "start() blocked: microphone permission denied/restricted.";
        return false;
    }
    m_targetApp = m_env.frontmostApplication ? m_env.frontmostApplication() : std::nullopt;
    // Marked before the task's first suspension so that a second gate in the same turn refuses.
    m_startInFlight = true;
    m_stopRequestedDuringStart = false;
    QPointer<DictationCoordinator> guard(this);
    MainTask::launch([guard](MainTaskHandle self) -> QCoro::Task<void> {
        if (!guard)
            co_return;
        auto run = guard->runStart(self);
        co_await run;
    });
    return true;
}

QCoro::Task<void> DictationCoordinator::runStart(MainTaskHandle)
{
    QPointer<DictationCoordinator> guard(this);
    if (m_isRecording || m_isProcessing || m_pipeline.isExternalRefinementActive()) {
        m_startInFlight = false;
        co_return;
    }
    m_startInFlight = true;
    m_stopRequestedDuringStart = false;
    setLastError(std::nullopt);
    setInfoMessage(std::nullopt);
    m_didAttemptAutoExtendThisRecording = false;
    sendLongSessionDidAutoExtend(false);
    cancelRestyle();
    if (m_idleAudioDiscardTask)
        m_idleAudioDiscardTask->cancel();
    m_idleAudioDiscardTask.reset();
    if (m_speakerBackfillTask)
        m_speakerBackfillTask->cancel();
    m_speakerBackfillTask.reset();
    m_pipeline.setCurrentTranscription(QString());
    m_pipeline.setProcessedText(QString());
    m_pipeline.setSuggestedStyle(std::nullopt);
    m_pipeline.setProgressMessage(QStringLiteral("Starting recording…"));
    setDidJustCopy(false);
    setDidJustComplete(false);
    restoreRememberedStyle();

    const MicrophonePermissionStatus status = m_env.microphoneStatus();
    if (status == MicrophonePermissionStatus::denied || status == MicrophonePermissionStatus::restricted) {
        setLastError(microphoneDeniedMessage);
        setPermissionDeniedRequiresSettings(true);
        qCCritical(lcDictationCoordinator) << "start() blocked: microphone permission denied/restricted.";
        m_startInFlight = false;
        co_return;
    }
    if (status == MicrophonePermissionStatus::notDetermined) {
        auto request = m_env.requestMicrophone();
        const MicrophonePermissionStatus answer = co_await request;
        if (!guard)
            co_return;
        if (answer != MicrophonePermissionStatus::granted) {
            setLastError(microphoneDeniedMessage);
            setPermissionDeniedRequiresSettings(true);
            qCCritical(lcDictationCoordinator, "start() blocked: prompt resolved to %s.", qPrintable(caseName(answer)));
            m_startInFlight = false;
            co_return;
        }
    }
    setPermissionDeniedRequiresSettings(false);

    {
        auto prepare = prepareLongSessionIfNeeded();
        co_await prepare;
    }
    if (!guard)
        co_return;
    m_audioEngine.setDelegate(m_captureDelegate);
    {
        auto clear = awaitRetainedReadClear();
        co_await clear;
    }
    if (!guard)
        co_return;

    std::exception_ptr startError;
    try {
        auto engineStart = m_audioEngine.start();
        co_await engineStart;
    } catch (...) {
        startError = std::current_exception();
    }
    if (!guard)
        co_return;
    if (startError) {
        if (isCancellationError(startError)) {
            qCDebug(lcDictationCoordinator) << "Recording start cancelled (superseded) — not surfaced.";
        } else {
            try {
                std::rethrow_exception(startError);
            } catch (const AudioSpoolException &e) {
                setLastError(e.code() == AudioSpoolError::insufficientDiskSpace
                                 ? lowDiskSpaceMessage(e.availableBytes / 1000000)
                                 : e.description());
            } catch (...) {
                setLastError(describeError(startError));
            }
        }
        auto teardown = tearDownLongSession(true);
        co_await teardown;
        if (guard)
            m_startInFlight = false;
        co_return;
    }

    setRecording(true);
    if (m_stopRequestedDuringStart) {
        auto abort = abortStartAfterRelease();
        co_await abort;
        co_return;
    }
    if (m_activeChunkWorker) {
        sendActiveLongSession(true);
        auto startWorker = startActiveChunkWorker();
        co_await startWorker;
        if (!guard)
            co_return;
    }
    m_previewAudioBuffer.clear();
    m_previewAudioBuffer.reserve(previewWindowSamples);
    m_previewFramesSinceLastRefresh = 0;
    m_pendingPreviewRefresh = false;
    m_previewIngress->reset();
    resetSilenceDetector();
    m_livePreviewSessionID = m_pipeline.beginLivePreviewSession();
    m_pipeline.setProgressMessage(QStringLiteral("Listening…"));
    startDurationTimer();
    if (m_settings.soundCuesEnabled() && m_env.playSound)
        m_env.playSound(SoundCue::start);
    if (!m_pipeline.isReady())
        launchBackgroundWarmLoad();
    m_startInFlight = false;
}

QCoro::Task<void> DictationCoordinator::abortStartAfterRelease()
{
    m_stopRequestedDuringStart = false;
    qCInfo(lcDictationCoordinator) << "Start completed after a release during its async tail — aborting the take (M1).";
    setRecording(false);
    m_audioEngine.stop();
    releaseSessionEndKeep();
    m_audioEngine.setDelegate({});
    m_pipeline.setProgressMessage(QString());
    QPointer<DictationCoordinator> guard(this);
    auto teardown = tearDownLongSession(true);
    co_await teardown;
    if (guard)
        m_startInFlight = false;
}

void DictationCoordinator::restoreRememberedStyle()
{
    if (!m_targetApp || !m_targetApp->bundleIdentifier || !m_settings.perAppStyleMemoryEnabled() ||
        m_settings.styleExplicitlyChosenSinceRecording())
        return;
    const QMap<QString, QString> memory = m_settings.perAppStyleMemory();
    const auto it = memory.constFind(*m_targetApp->bundleIdentifier);
    if (it == memory.constEnd())
        return;
    const std::optional<RefinementStyle> remembered = fromRaw<RefinementStyle>(it.value());
    if (!remembered || *remembered == m_settings.style())
        return;
    const bool speakerNotice =
        m_settings.style() == RefinementStyle::meetingNotes && m_settings.speakerSeparationEnabled();
    m_settings.setIsApplyingPerAppStyle(true);
    m_settings.setStyle(*remembered);
    m_settings.setIsApplyingPerAppStyle(false);

    if (m_restoredStyleBannerTask)
        m_restoredStyleBannerTask->cancel();
    QString text = QStringLiteral("Restored ") + displayName(*remembered) + QStringLiteral(" for ") +
                   m_targetApp->localizedName.value_or(QStringLiteral("this app")) + QStringLiteral(".");
    if (speakerNotice)
        text += QStringLiteral(" Speaker separation won't apply.");
    setRestoredStyleBannerText(text);
    QPointer<DictationCoordinator> guard(this);
    SleepFunction sleep = m_env.sleep;
    m_restoredStyleBannerTask = MainTask::launch([guard, sleep](MainTaskHandle self) -> QCoro::Task<void> {
        auto wait = sleep(bannerDuration, self->token());
        co_await wait;
        if (guard && !self->isCancelled())
            guard->setRestoredStyleBannerText(std::nullopt);
    });
}

void DictationCoordinator::dismissRestoredStyleBanner()
{
    if (m_restoredStyleBannerTask)
        m_restoredStyleBannerTask->cancel();
    setRestoredStyleBannerText(std::nullopt);
}

void DictationCoordinator::startDurationTimer()
{
    m_recordingStartedAt = m_env.now();
    setRecordingDuration(0);
    m_durationTimer = std::make_unique<QTimer>();
    m_durationTimer->setTimerType(Qt::PreciseTimer);
    m_durationTimer->setInterval(1000);
    connect(m_durationTimer.get(), &QTimer::timeout, this, [this] {
        if (!m_recordingStartedAt)
            return;
        setRecordingDuration(std::floor(std::chrono::duration<double>(m_env.now() - *m_recordingStartedAt).count()));
        runAutoExtendCheck();
    });
    m_durationTimer->start();
}

void DictationCoordinator::launchBackgroundWarmLoad()
{
    QPointer<DictationCoordinator> guard(this);
    const bool loadGemma = m_settings.gemmaEnabled();
    MainTask::launch([guard, loadGemma](MainTaskHandle) -> QCoro::Task<void> {
        if (!guard)
            co_return;
        try {
            auto init = guard->m_pipeline.initialize(loadGemma);
            co_await init;
        } catch (...) {
            qCCritical(lcDictationCoordinator, "Background warm load during recording failed; stop path will retry: %s",
                       qPrintable(describeError(std::current_exception())));
        }
    });
}

// ---- Live preview ----

void DictationCoordinator::audioEngineDidCapture(const std::vector<float> &samples)
{
    AudioEngine *engine = &m_audioEngine;
    m_captureDelegate->audioEngineDidCapture(*engine, samples);
}

void DictationCoordinator::drainPreviewIngress()
{
    for (;;) {
        std::vector<float> taken = m_previewIngress->take();
        if (taken.empty())
            return;
        if (m_isRecording) {
            m_previewAudioBuffer.insert(m_previewAudioBuffer.end(), taken.begin(), taken.end());
            m_previewFramesSinceLastRefresh += taken.size();
            if (m_previewAudioBuffer.size() > previewWindowSamples)
                m_previewAudioBuffer.erase(m_previewAudioBuffer.begin(),
                                           m_previewAudioBuffer.end() - ptrdiff_t(previewWindowSamples));
            refreshLivePreviewIfDue(false);
        }
        if (m_previewIngress->pendingCount() == 0)
            return;
    }
}

void DictationCoordinator::refreshLivePreviewIfDue(bool force)
{
    if (!m_isRecording)
        return;
    if (m_previewAudioBuffer.size() < firstRefreshSamples)
        return;
    if (m_previewTask) {
        // Due a step after the running one started, it starts when that one ends. Audio short of a
        // step makes none due: back-to-back previews would keep the inference pool busy for the
        // whole take, and the release waits for the one in flight.
        if (m_previewFramesSinceLastRefresh >= refreshStepSamples)
            m_pendingPreviewRefresh = true;
        return;
    }
    if (!force && m_previewFramesSinceLastRefresh < refreshStepSamples)
        return;
    const int sessionID = m_livePreviewSessionID;
    m_previewFramesSinceLastRefresh = 0;
    m_pendingPreviewRefresh = false;
    const int taskID = ++m_previewTaskID;
    QPointer<DictationCoordinator> guard(this);
    std::vector<float> samples = m_previewAudioBuffer;
    m_previewTask = MainTask::launch(
        [guard, samples = std::move(samples), sessionID, taskID](MainTaskHandle) mutable -> QCoro::Task<void> {
            if (!guard)
                co_return;
            auto update = guard->m_pipeline.updateLivePreview(std::move(samples), sessionID);
            co_await update;
            if (!guard || guard->m_previewTaskID != taskID)
                co_return;
            guard->m_previewTask.reset();
            if (guard->m_pendingPreviewRefresh)
                guard->refreshLivePreviewIfDue(true);
        });
}

// ---- Silence auto-stop ----

DictationCoordinator::SilenceState DictationCoordinator::silenceState() const
{
    SilenceState s;
    s.leadIn = m_vadLeadInElapsed;
    s.noiseFloorElapsed = m_vadNoiseFloorElapsed;
    s.threshold = m_vadSilenceThreshold;
    s.releaseThreshold = m_vadSilenceReleaseThreshold;
    s.noiseFloor = m_vadEstimatedNoiseFloor;
    s.armed = m_vadArmed;
    s.didFire = m_vadDidFire;
    s.didAnnounceStopping = m_vadDidAnnounceStopping;
    s.speech = m_vadSpeechAccumulator;
    s.silence = m_vadSilenceAccumulator;
    return s;
}

void DictationCoordinator::resetSilenceDetector()
{
    m_vadLastSampleTime.reset();
    m_vadLeadInElapsed = 0;
    m_vadNoiseFloorElapsed = 0;
    m_vadNoiseSampleCount = 0;
    m_vadNoiseSum = 0;
    m_vadEstimatedNoiseFloor = 0;
    m_vadSilenceThreshold = 0.1f;
    m_vadSilenceReleaseThreshold = 0.08f;
    m_vadArmed = false;
    m_vadSpeechAccumulator = 0;
    m_vadSilenceAccumulator = 0;
    m_vadDidAnnounceStopping = false;
    m_vadDidFire = false;
    if (m_silenceCountdown != 0)
        sendSilenceCountdown(0);
}

void DictationCoordinator::evaluateSilence(float level)
{
    const SilenceAutoStop mode = m_settings.silenceAutoStop();
    const std::optional<double> stopAfter = silenceSeconds(mode);
    if (!stopAfter || !m_isRecording || m_isProcessing || m_currentRecordingIsPushToTalk || m_activeChunkWorker ||
        m_vadDidFire) {
        if (m_silenceCountdown != 0)
            sendSilenceCountdown(0);
        return;
    }
    const double now = m_env.mediaClock();
    double step = 0;
    if (m_vadLastSampleTime)
        step = std::clamp(now - *m_vadLastSampleTime, 0.0, 0.5);
    m_vadLastSampleTime = now;

    if (m_vadLeadInElapsed < 0.3) {
        m_vadLeadInElapsed += step;
        return;
    }
    if (m_vadNoiseFloorElapsed < 1.0) {
        m_vadNoiseFloorElapsed += step;
        m_vadNoiseSampleCount += 1;
        m_vadNoiseSum += level;
        m_vadEstimatedNoiseFloor = std::min(0.2f, m_vadNoiseSum / float(m_vadNoiseSampleCount));
        m_vadSilenceThreshold = std::max(0.1f, std::min(0.25f, 3 * m_vadEstimatedNoiseFloor));
        m_vadSilenceReleaseThreshold = std::max(0.08f, 0.8f * m_vadSilenceThreshold);
        return;
    }
    if (!m_vadArmed) {
        if (level >= m_vadSilenceThreshold) {
            m_vadSpeechAccumulator += step;
            if (m_vadSpeechAccumulator >= 1.0)
                m_vadArmed = true;
        } else if (level < m_vadSilenceReleaseThreshold) {
            m_vadSpeechAccumulator = 0;
        }
        return;
    }
    if (level >= m_vadSilenceThreshold) {
        if (m_vadSilenceAccumulator != 0) {
            m_vadSilenceAccumulator = 0;
            if (m_silenceCountdown != 0)
                sendSilenceCountdown(0);
            if (m_vadDidAnnounceStopping) {
                m_vadDidAnnounceStopping = false;
                announce(QStringLiteral("Recording resumed"));
            }
        }
        return;
    }
    if (level < m_vadSilenceReleaseThreshold) {
        m_vadSilenceAccumulator += step;
        const double ratio = m_vadSilenceAccumulator / *stopAfter;
        sendSilenceCountdown(ratio > 0 ? std::min(1.0, ratio) : 0.0);
        if (!m_vadDidAnnounceStopping) {
            m_vadDidAnnounceStopping = true;
            announce(QStringLiteral("Stopping soon"));
        }
        if (m_vadSilenceAccumulator >= *stopAfter) {
            qCInfo(lcDictationCoordinator, "Silence auto-stop fired after %fs of trailing silence.", *stopAfter);
            m_vadDidFire = true;
            sendSilenceCountdown(0);
            requestStop();
        }
    }
}

// ---- Retained audio ----

void DictationCoordinator::clearRetainedReadInFlight()
{
    m_retainedReadInFlight = false;
    Q_EMIT retainedReadCleared();
}

QCoro::Task<void> DictationCoordinator::awaitRetainedReadClear()
{
    QPointer<DictationCoordinator> guard(this);
    while (guard && m_retainedReadInFlight)
        co_await qCoro(this, &DictationCoordinator::retainedReadCleared);
}

void DictationCoordinator::clearLastError()
{
    setLastError(std::nullopt);
}

void DictationCoordinator::reportMissingMicrophone()
{
    setLastError(errorDescription(AudioEngineError::missingInputNode, QString()));
}

} // namespace quorvel
