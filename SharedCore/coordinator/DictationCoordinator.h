#pragma once

#include "SharedCore/audio/MicrophonePermission.h"
#include "SharedCore/coordinator/MainTask.h"
#include "SharedCore/coordinator/SoundCues.h"
#include "SharedCore/engines/TimedWord.h"
#include "SharedCore/model/RefinementStyle.h"
#include "platform/workspace/RunningApplication.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvel {

class AudioEngine;
class ChunkWorker;
class DictationPipelineDriving;
class SpeakerBackfillSource;
class TextInjector;
class VostrimaneSettings;
struct SessionHandle;
struct RecoveredSession;
class RecoverySegmentReading;
class RecoverySegmentRefining;
class LongSessionPipelineServices;
class FinalPassRefining;
class RecoverySessionFinalizing;

/// The single owner of a dictation from the trigger to the delivered text: starting and
/// stopping capture, the live preview, the silence auto-stop, processing through the pipeline
/// with auto-recovery, delivery through the text injector, re-styling a result, cancelling, and
/// the long-session hooks. Published state is confined to the main thread; stale work is told
/// apart by flags and counters, never by locks.
class DictationCoordinator : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(std::optional<QString> lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(std::optional<QString> infoMessage READ infoMessage NOTIFY infoMessageChanged)
    Q_PROPERTY(double recordingDuration READ recordingDuration NOTIFY recordingDurationChanged)
    Q_PROPERTY(bool didJustCopy READ didJustCopy WRITE setDidJustCopy NOTIFY didJustCopyChanged)
    Q_PROPERTY(bool didJustComplete READ didJustComplete WRITE setDidJustComplete NOTIFY didJustCompleteChanged)
    Q_PROPERTY(std::optional<QString> restoredStyleBannerText READ restoredStyleBannerText NOTIFY
                   restoredStyleBannerTextChanged)
    Q_PROPERTY(bool permissionDeniedRequiresSettings READ permissionDeniedRequiresSettings NOTIFY
                   permissionDeniedRequiresSettingsChanged)
    Q_PROPERTY(std::optional<QString> restylingToStyleName READ restylingToStyleName NOTIFY restylingToStyleNameChanged)
    Q_PROPERTY(double silenceCountdown READ silenceCountdown NOTIFY silenceCountdownChanged)
    Q_PROPERTY(bool activeLongSession READ activeLongSession NOTIFY activeLongSessionChanged)
    Q_PROPERTY(bool longSessionDidAutoExtend READ longSessionDidAutoExtend NOTIFY longSessionDidAutoExtendChanged)

public:
    struct LongSessionChunkProgress {
        int completed = 0;
        std::optional<int> knownTotal;
        bool operator==(const LongSessionChunkProgress &) const = default;
    };
    enum class LongSessionFinalPassPhase { idle, reviewingCoherence };
    Q_ENUM(LongSessionFinalPassPhase)

    /// The pipeline's setup failed while a take was being processed; shows `underlying`'s text.
    class ModelLoadPhaseError : public std::exception
    {
    public:
        explicit ModelLoadPhaseError(std::exception_ptr underlying);
        std::exception_ptr underlying;
        const char *what() const noexcept override { return m_text.constData(); }

    private:
        QByteArray m_text;
    };

    enum class RecoveryClass { modelStillLoading, recoverable, notRecoverable };

    /// Captured audio handed from the capture thread to the main thread for the live preview.
    class PreviewIngress
    {
    public:
        static constexpr size_t reserve = 24000;
        /// Any thread. True when this call is the one that must schedule a drain.
        bool append(const std::vector<float> &samples);
        /// Any thread. Empties the pending samples (keeping their storage).
        void reset();
        /// Takes everything pending and clears `scheduled`.
        std::vector<float> take();
        size_t pendingCount();

    private:
        std::mutex m_lock;
        std::vector<float> m_pending;
        bool m_scheduled = false;
    };

    /// What the coordinator runs on besides the engine, the pipeline and the injector. The
    /// system's by default; tests replace the clocks, sleeps, permission and sounds.
    struct Environment {
        std::function<MicrophonePermissionStatus()> microphoneStatus;
        std::function<QCoro::Task<MicrophonePermissionStatus>()> requestMicrophone;
        std::function<std::optional<RunningApplication>()> frontmostApplication;
        /// Seconds of a monotonic clock; the silence detector's steps.
        std::function<double()> mediaClock;
        /// Monotonic time for the toggle debounce and the recording clock.
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<QDateTime()> wallClock;
        /// Back-off waits, the re-style delay and the banner timer.
        SleepFunction sleep;
        std::function<void(SoundCue)> playSound;
        std::function<void(const QString &)> announce;
        /// Bytes free on the volume of a folder (none when unknown); unset: the system's answer.
        std::function<std::optional<qint64>(const QString &)> freeBytes;

        static Environment system();
    };

    // Constants.
    static constexpr double toggleDebounceSeconds = 0.4;
    static constexpr size_t previewWindowSamples = 720000;
    static constexpr size_t firstRefreshSamples = 16000;
    static constexpr size_t refreshStepSamples = 12000;
    static constexpr std::chrono::nanoseconds restyleDelay{250'000'000};
    static constexpr std::chrono::nanoseconds idleAudioDiscardDelay{1'800'000'000'000};
    static constexpr std::chrono::nanoseconds bannerDuration{3'000'000'000};
    static constexpr double backfillMinSeconds = 10;
    static constexpr double backfillMaxSeconds = 5400;

    // User-facing texts.
    static const QString microphoneDeniedMessage;
    static const QString refinementBusyMessage;
    static const QString noAudioCapturedMessage;
    static const QString reloadFailedMessage;
    static const QString conversionFailedMessage;
    static const QString restyleFailureMessage;
    static const QString accessibilityDeniedMessage;
    static const QString pasteFailedMessage;
    static const QString clipboardOnlyMessage;
    static const QString nothingToRetryMessage;
    /// Said after a take that a full disk stopped was delivered: the words are in, but not all.
    static const QString diskStoppedTakeMessage;
    static const QString recoveryWaitsForModelMessage;
    static QString lowDiskSpaceMessage(qint64 availableMB);

    /// The shared instance: the shared engine, the pipeline installed by setDefaultPipeline and
    /// the shared text injector. Created on first use; never torn down.
    static DictationCoordinator &shared();
    /// The application decides which pipeline the shared coordinator drives (composition lives
    /// at the top); call before the first use of shared().
    static void setDefaultPipeline(std::function<DictationPipelineDriving &()> provider);

    DictationCoordinator(AudioEngine &audioEngine, DictationPipelineDriving &pipeline, VostrimaneSettings &settings,
                         TextInjector &injector, Environment environment, QObject *parent = nullptr);
    ~DictationCoordinator() override;

    // Published state.
    bool isRecording() const { return m_isRecording; }
    bool isProcessing() const { return m_isProcessing; }
    std::optional<QString> lastError() const { return m_lastError; }
    std::optional<QString> infoMessage() const { return m_infoMessage; }
    double recordingDuration() const { return m_recordingDuration; }
    bool didJustCopy() const { return m_didJustCopy; }
    void setDidJustCopy(bool value);
    bool didJustComplete() const { return m_didJustComplete; }
    void setDidJustComplete(bool value);
    std::optional<QString> restoredStyleBannerText() const { return m_restoredStyleBannerText; }
    bool permissionDeniedRequiresSettings() const { return m_permissionDeniedRequiresSettings; }
    std::optional<QString> restylingToStyleName() const { return m_restylingToStyleName; }
    double silenceCountdown() const { return m_silenceCountdown; }
    bool activeLongSession() const { return m_activeLongSession; }
    bool longSessionDidAutoExtend() const { return m_longSessionDidAutoExtend; }
    LongSessionChunkProgress longSessionChunkProgress() const { return m_longSessionChunkProgress; }
    std::optional<QDateTime> longSessionLastAutosave() const { return m_longSessionLastAutosave; }
    LongSessionFinalPassPhase longSessionFinalPassPhase() const { return m_longSessionFinalPassPhase; }
    /// Folder of the long session being recorded or finished (its journal lives there).
    std::optional<QString> activeSessionDirectory() const;

    bool currentRecordingIsPushToTalk() const { return m_currentRecordingIsPushToTalk; }
    void setCurrentRecordingIsPushToTalk(bool value) { m_currentRecordingIsPushToTalk = value; }
    std::optional<RunningApplication> targetApp() const { return m_targetApp; }
    DictationPipelineDriving &pipeline() const { return m_pipeline; }
    AudioEngine &audioEngine() const { return m_audioEngine; }

    // Starting (toggle, gate) and stopping.
    Q_INVOKABLE void toggleRecording();
    bool start();
    QCoro::Task<void> stopAndProcess();
    /// Launches stopAndProcess as its own main-thread task (the hotkeys' and timers' way).
    void requestStop();

    // Re-styling, retrying, cancelling.
    Q_INVOKABLE void selectStyle(quorvel::RefinementStyle style);
    void cancelRestyle();
    Q_INVOKABLE void retryLastTake();
    /// Cancel commands for menus and views (they run as their own tasks).
    Q_INVOKABLE void cancelProcessing();
    Q_INVOKABLE void cancelRecording();
    /// The same, awaitable: they return when the cancel has run its course.
    QCoro::Task<void> cancelProcessingTask();
    QCoro::Task<void> cancelRecordingTask();
    Q_INVOKABLE void clearLastError();
    /// Push-to-talk found no input device: says so where errors show, the same sentence a start
    /// without a microphone gives, without taking the focus from the user's window.
    void reportMissingMicrophone();
    Q_INVOKABLE void dismissRestoredStyleBanner();

    // Small shared operations.
    void announce(const QString &text);
    static RecoveryClass recoveryClass(const std::exception_ptr &error);
    QCoro::Task<void> awaitPendingAutoExtend();
    bool finishLongSessionAfterCaptureFailure(const QString &message);

    // Silence detector (fed by the engine's level).
    void evaluateSilence(float level);
    void resetSilenceDetector();

    // Live preview (the capture thread appends; the main thread drains).
    void audioEngineDidCapture(const std::vector<float> &samples);
    void drainPreviewIngress();
    void refreshLivePreviewIfDue(bool force);

    // Idle discard and the retained audio.
    void scheduleIdleAudioDiscard();
    void discardIdleAudio();
    bool startSpeakerBackfill();
    void clearRetainedReadInFlight();
    void setRetainedReadInFlight() { m_retainedReadInFlight = true; }
    QCoro::Task<void> awaitRetainedReadClear();

    /// Replaceable after construction: how a finished text is pasted and how it is copied.
    std::function<void(const QString &, const std::optional<RunningApplication> &)> injectText;
    std::function<void(const QString &)> copyTextToClipboard;
    /// The wait of the idle discard; replaceable.
    SleepFunction idleAudioDiscardSleep;
    /// The shared concrete pipeline, adapted for the speaker backfill; none (any other driver)
    /// means no backfill.
    SpeakerBackfillSource *speakerBackfillSource = nullptr;

    // ---- Long sessions. Declared here, implemented in the long-session files of this folder. ----
    /// Start step: prepares a long session when long-session mode is on (may set the worker and
    /// the recovery session).
    QCoro::Task<void> prepareLongSessionIfNeeded();
    /// Start step, once the engine runs: starts the prepared chunk worker.
    QCoro::Task<void> startActiveChunkWorker();
    /// Every tick of the recording clock: turns a long recording into a long session.
    void runAutoExtendCheck();
    /// The long-session branch of processing a stop.
    QCoro::Task<void> finishLongSessionOnStop(std::stop_token stop);
    /// Abandons the prepared or running long session (cancel, failed or aborted start).
    QCoro::Task<void> tearDownLongSession(bool discardSession);
    bool hasActiveChunkWorker() const { return m_activeChunkWorker != nullptr; }
    /// Rebuilds a kept long session's text from its journal and audio and delivers it to the
    /// history and the clipboard; the session is removed unless part of it has to be retried.
    QCoro::Task<void> transcribeRecoveredSession(RecoveredSession session);
    /// A recovery waits for the models' setup (dictation stays available meanwhile).
    bool isRecoveryWaiting() const { return m_recoveryWaiting; }
    /// The application is quitting: a take still recording or not yet delivered is stopped and its
    /// audio moved into a recovery session, which the next launch offers like an unfinished long
    /// session. Answers the session's folder, or none when there was nothing to keep (a long
    /// session's audio and journal are in the store already). Synchronous: the event loop is gone.
    std::optional<QString> keepUnfinishedTakeForRecovery();
    /// The launch sweep's keeper of a take file that an earlier run left in the spool folder:
    /// offered for recovery like a take kept at quit, or set aside with a notice when it is
    /// empty or damaged. True: the sweep leaves the file alone.
    bool keepLeftoverTake(const QString &file);
    /// The desktop session is about to end (a session manager asks the application to save): a
    /// take still recording or not yet delivered goes on, but its file moves into a recovery
    /// session, written and synced up to now, so that a kill after this loses none of it. The take
    /// ending as usual (the logout was cancelled) moves it back and removes the session; quitting
    /// (keepUnfinishedTakeForRecovery) leaves it there. A long session's audio is synced. Answers
    /// the session's folder, or none when there is no take to keep.
    std::optional<QString> secureTakeForSessionEnd();
    /// Replaceable collaborators of the recovery; by default a reader over the session's segment
    /// files, the pipeline and the shared session store.
    std::function<std::shared_ptr<RecoverySegmentReading>(const RecoveredSession &)> recoveryReaderOverride;
    RecoverySegmentRefining *recoveryRefinerOverride = nullptr;
    /// What a long session needs of the pipeline, when the pipeline object does not offer it itself
    /// (the application adapts the concrete pipeline).
    LongSessionPipelineServices *longSessionServicesOverride = nullptr;
    FinalPassRefining *finalPassOverride = nullptr;
    RecoverySessionFinalizing *recoveryFinalizerOverride = nullptr;

    // Test observation of internal state.
    bool isStartInFlight() const { return m_startInFlight; }
    bool isRestyleRunnerActive() const { return m_isRestyleRunnerActive; }
    bool hasIdleAudioDiscardTask() const { return m_idleAudioDiscardTask != nullptr; }
    bool speakerBackfillInFlight() const { return m_speakerBackfillInFlight; }
    const std::vector<float> &previewAudioBuffer() const { return m_previewAudioBuffer; }
    bool hasPreviewTask() const { return m_previewTask != nullptr; }
    MainTaskHandle processingTask() const { return m_processingTask; }
    MainTaskHandle restyleTask() const { return m_restyleTask; }
    struct SilenceState {
        double leadIn = 0, noiseFloorElapsed = 0;
        float threshold = 0.1f, releaseThreshold = 0.08f, noiseFloor = 0;
        bool armed = false, didFire = false, didAnnounceStopping = false;
        double speech = 0, silence = 0;
    };
    SilenceState silenceState() const;

Q_SIGNALS:
    void isRecordingChanged(bool value);
    void isProcessingChanged(bool value);
    void lastErrorChanged();
    void infoMessageChanged();
    void recordingDurationChanged();
    void didJustCopyChanged();
    void didJustCompleteChanged();
    void restoredStyleBannerTextChanged();
    void permissionDeniedRequiresSettingsChanged();
    void restylingToStyleNameChanged();
    /// Every send, also of an unchanged value.
    void silenceCountdownChanged(double value);
    void activeLongSessionChanged(bool value);
    void longSessionChunkProgressChanged(const quorvel::DictationCoordinator::LongSessionChunkProgress &value);
    void longSessionLastAutosaveChanged();
    void longSessionDidAutoExtendChanged(bool value);
    void longSessionFinalPassPhaseChanged();
    /// Internal: the retained audio read has ended.
    void retainedReadCleared();

protected:
    // Setters of the published state (every assignment publishes).
    void setRecording(bool value);
    void setProcessing(bool value);
    void setLastError(const std::optional<QString> &value);
    void setInfoMessage(const std::optional<QString> &value);
    void setRecordingDuration(double value);
    void setRestoredStyleBannerText(const std::optional<QString> &value);
    void setPermissionDeniedRequiresSettings(bool value);
    void setRestylingToStyleName(const std::optional<QString> &value);
    void sendSilenceCountdown(double value);
    void sendActiveLongSession(bool value);
    void sendLongSessionChunkProgress(LongSessionChunkProgress value);
    void sendLongSessionLastAutosave(std::optional<QDateTime> value);
    void sendLongSessionDidAutoExtend(bool value);
    void sendLongSessionFinalPassPhase(LongSessionFinalPassPhase value);

private:
    class CaptureDelegate;

    QCoro::Task<void> runStart(MainTaskHandle self);
    void restoreRememberedStyle();
    void startDurationTimer();
    void launchBackgroundWarmLoad();
    QCoro::Task<void> abortStartAfterRelease();
    QCoro::Task<void> awaitIdleForRecovery();
    bool hasUnfinishedTake() const;
    void releaseSessionEndKeep();

    void stopCapture();
    void stopRecordingClock();
    void endLivePreview();
    QCoro::Task<void> runStopProcessing(MainTaskHandle self, MainTaskHandle previewTask);
    QCoro::Task<bool> processTake(QString emptyMessage, bool recordStats, std::stop_token token);
    QCoro::Task<bool> processTakeReportingErrors(QString emptyMessage, bool recordStats, std::stop_token token);
    QCoro::Task<std::optional<QString>> transcribeRetainedAudio(QString emptyMessage, bool recordStats,
                                                                std::stop_token token);
    void deliverResult();
    void finishProcessing(const MainTaskHandle &task);
    void armIdleDiscardAfterDelivery();
    void reportProcessingError(const std::exception_ptr &error);

    void handleMaxDuration(bool value);
    void handlePersistFailure(bool value);
    void handleRouteChange(bool value);
    void launchFailureProcessing(MainTaskHandle previewTask, QString emptyMessage);
    void launchDetached(QCoro::Task<void> (DictationCoordinator::*step)());
    QCoro::Task<void> runFailureProcessing(MainTaskHandle self, MainTaskHandle previewTask, QString emptyMessage);

    QCoro::Task<void> runSpeakerBackfill(MainTaskHandle self, QList<TimedWord> words, QUuid entry);
    void startRestyleRunner();
    QCoro::Task<void> runRestyle(MainTaskHandle self);

    AudioEngine &m_audioEngine;
    DictationPipelineDriving &m_pipeline;
    VostrimaneSettings &m_settings;
    TextInjector &m_injector;
    Environment m_env;
    std::shared_ptr<CaptureDelegate> m_captureDelegate;

    bool m_isRecording = false;
    bool m_isProcessing = false;
    bool m_startInFlight = false;
    bool m_stopRequestedDuringStart = false;
    std::optional<QString> m_lastError;
    std::optional<QString> m_infoMessage;
    double m_recordingDuration = 0;
    bool m_didJustCopy = false;
    bool m_didJustComplete = false;
    std::optional<QString> m_restoredStyleBannerText;
    bool m_permissionDeniedRequiresSettings = false;
    std::optional<QString> m_restylingToStyleName;
    double m_silenceCountdown = 0;
    bool m_currentRecordingIsPushToTalk = false;

    // Long-session state (owned by the long-session files).
    bool m_activeLongSession = false;
    LongSessionChunkProgress m_longSessionChunkProgress;
    std::optional<QDateTime> m_longSessionLastAutosave;
    bool m_longSessionDidAutoExtend = false;
    LongSessionFinalPassPhase m_longSessionFinalPassPhase = LongSessionFinalPassPhase::idle;
    std::shared_ptr<ChunkWorker> m_activeChunkWorker;
    std::shared_ptr<SessionHandle> m_activeSessionHandle;
    MainTaskHandle m_autoExtendTask;
    bool m_didAttemptAutoExtendThisRecording = false;
    bool m_recoveryWaiting = false;
    // The recovery session that holds the take since the desktop session began to end; whether
    // the take's file itself is there (or a copy of its start, across file systems).
    std::shared_ptr<SessionHandle> m_sessionEndKeep;
    bool m_sessionEndKeepHoldsFile = false;

    std::optional<RunningApplication> m_targetApp;
    std::unique_ptr<QTimer> m_durationTimer;
    std::optional<std::chrono::steady_clock::time_point> m_lastToggleAt;
    bool m_lastToggleWasStart = false;
    std::optional<std::chrono::steady_clock::time_point> m_recordingStartedAt;
    MainTaskHandle m_restoredStyleBannerTask;

    // Re-style runner.
    MainTaskHandle m_restyleTask;
    std::optional<RefinementStyle> m_pendingRestyleStyle;
    bool m_isRestyleRunnerActive = false;
    std::optional<RefinementStyle> m_restylePreviousStyle;

    // Live preview.
    MainTaskHandle m_previewTask;
    int m_previewTaskID = 0;
    MainTaskHandle m_processingTask;
    bool m_didDeliverThisRun = false;
    bool m_takeStoppedByDisk = false; ///< the take being processed ended because the disk was full
    int m_livePreviewSessionID = 0;
    std::vector<float> m_previewAudioBuffer;
    size_t m_previewFramesSinceLastRefresh = 0;
    bool m_pendingPreviewRefresh = false;
    std::shared_ptr<PreviewIngress> m_previewIngress;

    // Idle discard, retained audio, backfill.
    MainTaskHandle m_idleAudioDiscardTask;
    bool m_retainedReadInFlight = false;
    MainTaskHandle m_speakerBackfillTask;
    bool m_speakerBackfillInFlight = false;

    // Silence detector.
    double m_vadNoiseFloorElapsed = 0;
    double m_vadLeadInElapsed = 0;
    int m_vadNoiseSampleCount = 0;
    float m_vadNoiseSum = 0;
    float m_vadEstimatedNoiseFloor = 0;
    float m_vadSilenceThreshold = 0.1f;
    float m_vadSilenceReleaseThreshold = 0.08f;
    bool m_vadArmed = false;
    double m_vadSpeechAccumulator = 0;
    double m_vadSilenceAccumulator = 0;
    bool m_vadDidAnnounceStopping = false;
    bool m_vadDidFire = false;
    std::optional<double> m_vadLastSampleTime;
};

} // namespace quorvel
