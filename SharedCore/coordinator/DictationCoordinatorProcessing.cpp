// Stopping, processing with auto-recovery, delivery, capture failures, retry and cancelling.

#include "SharedCore/coordinator/DictationCoordinator.h"

#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/audio/AudioSpoolError.h"
#include "SharedCore/coordinator/CoordinatorLog.h"
#include "SharedCore/coordinator/SpeakerBackfillSource.h"
#include "SharedCore/pipeline/DictationPipelineDriving.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "support/Async.h"
#include "support/Errors.h"

#include <utility>

namespace quorvel {

namespace {
const QString persistCapturedMessage =
    QStringLiteral("Couldn't save all audio to disk. Transcribing what we captured…");
const QString persistNothingMessage =
    QStringLiteral("Couldn't save audio to disk and nothing was captured. Check free space and try again.");
const QString persistLongSessionMessage =
    QStringLiteral("Couldn't save all audio to disk. Finishing up your long session to keep what you recorded…");
const QString routeGoneMessage =
    QStringLiteral("Recording stopped: audio input device went away. Transcribing what we captured…");
const QString routeGoneLongSessionMessage = QStringLiteral(
    "Recording stopped: audio input device went away. Finishing up your long session to keep what you recorded…");
const QString routeNothingMessage = QStringLiteral(
    "Recording stopped: audio input device went away before any audio was captured. Click the mic to try again.");

bool isSpoolError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Error<AudioSpoolError> &) {
        return true;
    } catch (...) {
        return false;
    }
}
} // namespace

// Runs one of the coordinator's own steps as a task nobody waits for; it ends quietly if the
// coordinator goes away first.
void DictationCoordinator::launchDetached(QCoro::Task<void> (DictationCoordinator::*step)())
{
    QPointer<DictationCoordinator> guard(this);
    MainTask::launch([guard, step](MainTaskHandle) -> QCoro::Task<void> {
        if (!guard)
            co_return;
        auto run = (guard.data()->*step)();
        co_await run;
    });
}

void DictationCoordinator::requestStop()
{
    launchDetached(&DictationCoordinator::stopAndProcess);
}

QCoro::Task<void> DictationCoordinator::stopAndProcess()
{
    if (m_startInFlight && !m_isRecording) {
        m_stopRequestedDuringStart = true;
        qCInfo(lcDictationCoordinator) << "stopAndProcess during an in-flight start — latched to abort the take (M1).";
        co_return;
    }
    if (!m_isRecording)
        co_return;
    QPointer<DictationCoordinator> guard(this);
    {
        auto wait = awaitPendingAutoExtend();
        co_await wait;
    }
    if (!guard)
        co_return;
    if (!m_isRecording || m_isProcessing) {
        qCInfo(lcDictationCoordinator) << "stopAndProcess: another path finalized this recording during the "
                                          "auto-extend await — abandoning the duplicate stop.";
        co_return;
    }
    m_didDeliverThisRun = false;
    setProcessing(true);
    stopCapture();
    if (m_settings.soundCuesEnabled() && m_env.playSound)
        m_env.playSound(SoundCue::stop);
    MainTaskHandle previewTask = m_previewTask;
    endLivePreview();
    MainTaskHandle task = MainTask::launch([guard, previewTask](MainTaskHandle self) -> QCoro::Task<void> {
        if (!guard)
            co_return;
        auto run = guard->runStopProcessing(self, previewTask);
        co_await run;
    });
    m_processingTask = task;
    co_await task->completion();
}

QCoro::Task<void> DictationCoordinator::runStopProcessing(MainTaskHandle self, MainTaskHandle previewTask)
{
    QPointer<DictationCoordinator> guard(this);
    if (previewTask)
        co_await previewTask->completion();
    if (!guard)
        co_return;
    if (self->isCancelled()) {
        finishProcessing(self);
        co_return;
    }
    if (m_activeChunkWorker) {
        auto finish = finishLongSessionOnStop(self->token());
        co_await finish;
        if (guard)
            finishProcessing(self);
        co_return;
    }
    auto take = processTakeReportingErrors(noAudioCapturedMessage, true, self->token());
    if (!co_await take)
        co_return;
    finishProcessing(self);
    armIdleDiscardAfterDelivery();
}

QCoro::Task<bool> DictationCoordinator::processTakeReportingErrors(QString emptyMessage, bool recordStats,
                                                                   std::stop_token token)
{
    // False when the coordinator went away during the take.
    QPointer<DictationCoordinator> guard(this);
    std::exception_ptr error;
    try {
        auto take = processTake(std::move(emptyMessage), recordStats, token);
        co_await take;
    } catch (...) {
        error = std::current_exception();
    }
    if (!guard)
        co_return false;
    if (error)
        reportProcessingError(error);
    co_return true;
}

void DictationCoordinator::armIdleDiscardAfterDelivery()
{
    // Delivery runs while the take is still processing, when the idle discard refuses to arm;
    // armed here instead, so that a delivered take's audio does not stay on disk indefinitely.
    if (m_didDeliverThisRun && !m_speakerBackfillInFlight)
        scheduleIdleAudioDiscard();
}

void DictationCoordinator::reportProcessingError(const std::exception_ptr &error)
{
    // Cancellations show nothing; a spool error's sentence was set by auto-recovery already.
    if (isCancellationError(error) || isSpoolError(error))
        return;
    setLastError(describeError(error));
}

void DictationCoordinator::stopCapture()
{
    m_audioEngine.stop();
    m_audioEngine.setDelegate({});
    setRecording(false);
    stopRecordingClock();
    m_currentRecordingIsPushToTalk = false;
    if (m_silenceCountdown != 0)
        sendSilenceCountdown(0);
}

void DictationCoordinator::stopRecordingClock()
{
    m_durationTimer.reset();
    m_recordingStartedAt.reset();
    setRecordingDuration(0);
    m_didAttemptAutoExtendThisRecording = false;
}

void DictationCoordinator::endLivePreview()
{
    if (m_previewTask)
        m_previewTask->cancel();
    m_previewTask.reset();
    m_previewAudioBuffer.clear();
    m_previewFramesSinceLastRefresh = 0;
    m_pendingPreviewRefresh = false;
    m_previewIngress->reset();
    m_pipeline.endLivePreviewSession();
}

QCoro::Task<bool> DictationCoordinator::processTake(QString emptyMessage, bool recordStats, std::stop_token token)
{
    static constexpr std::chrono::nanoseconds backoff[] = {std::chrono::nanoseconds(400'000'000),
                                                           std::chrono::nanoseconds(800'000'000)};
    QPointer<DictationCoordinator> guard(this);
    m_didDeliverThisRun = false;
    int attempts = 0;
    checkCancellation(token);
    for (;;) {
        std::optional<QString> emptySentence;
        std::exception_ptr error;
        try {
            auto attempt = transcribeRetainedAudio(emptyMessage, recordStats, token);
            emptySentence = co_await attempt;
        } catch (...) {
            error = std::current_exception();
        }
        if (!guard)
            throw CancellationError();
        if (!error) {
            if (emptySentence) {
                m_pipeline.setProgressMessage(QString());
                setLastError(*emptySentence);
                co_return false;
            }
            deliverResult();
            co_return true;
        }
        if (isCancellationError(error))
            throw CancellationError();
        const RecoveryClass kind = recoveryClass(error);
        if (attempts <= 1 && kind == RecoveryClass::modelStillLoading) {
            qCInfo(lcDictationCoordinator,
                   "Model not loaded yet on attempt %d; loading inline and retrying with no backoff.", attempts + 1);
            ++attempts;
            checkCancellation(token);
            continue;
        }
        if (attempts <= 1 && kind == RecoveryClass::recoverable) {
            const auto wait = backoff[attempts];
            m_pipeline.setProgressMessage(QStringLiteral("Recovering your dictation…"));
            qCInfo(lcDictationCoordinator,
                   "Auto-recovery: recoverable failure on attempt %d, retrying after backoff. Error: %s", attempts + 1,
                   qPrintable(describeError(error)));
            ++attempts;
            auto sleep = m_env.sleep(wait, token);
            const bool elapsed = co_await sleep;
            if (!elapsed || !guard)
                throw CancellationError();
            checkCancellation(token);
            continue;
        }
        // A set-up that failed leaves its own line ("click Retry"); the status must not read as if
        // the models were still loading.
        if (m_pipeline.isReady())
            m_pipeline.setProgressMessage(QString());
        std::exception_ptr underlying = error;
        try {
            std::rethrow_exception(error);
        } catch (const ModelLoadPhaseError &e) {
            underlying = e.underlying;
        } catch (...) { }
        if (isSpoolError(underlying)) {
            try {
                std::rethrow_exception(underlying);
            } catch (const Error<AudioSpoolError> &e) {
                setLastError(e.code() == AudioSpoolError::readBackFailed ? reloadFailedMessage : e.description());
            }
            std::rethrow_exception(underlying);
        }
        setLastError(describeError(underlying));
        qCCritical(lcDictationCoordinator, "Auto-recovery exhausted (or fatal) after %d attempt(s): %s", attempts + 1,
                   qPrintable(describeError(underlying)));
        co_return false;
    }
}

QCoro::Task<std::optional<QString>>
DictationCoordinator::transcribeRetainedAudio(QString emptyMessage, bool recordStats, std::stop_token token)
{
    QPointer<DictationCoordinator> guard(this);
    checkCancellation(token);
    const bool reachedDisk = m_audioEngine.spool() && m_audioEngine.framesWrittenToDisk() > 0;
    std::vector<float> samples;
    {
        auto read = m_audioEngine.readAllSamples();
        samples = co_await read;
    }
    if (!guard)
        throw CancellationError();
    if (samples.empty()) {
        if (reachedDisk)
            co_return reloadFailedMessage;
        if (m_audioEngine.lastTakeConvertedNothing())
            co_return conversionFailedMessage;
        co_return emptyMessage;
    }
    if (!m_pipeline.isReady()) {
        m_pipeline.setProgressMessage(QStringLiteral("Loading transcription model…"));
        try {
            auto init = m_pipeline.initialize(m_settings.gemmaEnabled(), token);
            co_await init;
        } catch (const CancellationError &) {
            throw;
        } catch (...) {
            throw ModelLoadPhaseError(std::current_exception());
        }
    }
    checkCancellation(token);
    auto process = m_pipeline.processRecording(std::move(samples), std::nullopt, recordStats, token);
    co_await process;
    co_return std::nullopt;
}

void DictationCoordinator::deliverResult()
{
    m_didDeliverThisRun = true;
    // The words are out: should this run end without quitting, the next launch offers nothing.
    if (const std::shared_ptr<AudioSpoolFile> spool = m_audioEngine.spool())
        spool->markDelivered();
    setLastError(std::nullopt);
    if (const std::optional<QString> fallback = m_pipeline.refinementFallbackMessage())
        setLastError(*fallback);
    // The stop's own sentence is gone with the delivery; that the take was cut short is not.
    if (std::exchange(m_takeStoppedByDisk, false))
        setInfoMessage(diskStoppedTakeMessage);
    const QString text = m_pipeline.processedText();
    const std::optional<QString> bundle = m_targetApp ? m_targetApp->bundleIdentifier : std::nullopt;
    if (!text.isEmpty()) {
        if (m_settings.autoPaste())
            injectText(text, m_targetApp);
        else
            copyTextToClipboard(text);
        announce(QStringLiteral("Transcript ready"));
    }
    if (m_settings.perAppStyleMemoryEnabled() && bundle) {
        QMap<QString, QString> memory = m_settings.perAppStyleMemory();
        memory.insert(*bundle, rawValue(m_settings.style()));
        m_settings.setPerAppStyleMemory(memory);
    }
    m_settings.setStyleExplicitlyChosenSinceRecording(false);
    m_targetApp.reset();
    if (!startSpeakerBackfill())
        scheduleIdleAudioDiscard();
}

void DictationCoordinator::finishProcessing(const MainTaskHandle &task)
{
    m_takeStoppedByDisk = false;
    // The take ended here: a logout that asked to keep it was cancelled.
    releaseSessionEndKeep();
    setProcessing(false);
    // A cancelled task's handle stays for the canceller that waits for it.
    if (m_processingTask && m_processingTask == task && !task->isCancelled())
        m_processingTask.reset();
}

// ---- Capture ceiling and capture failures ----

void DictationCoordinator::handleMaxDuration(bool value)
{
    if (!value || !m_isRecording || m_isProcessing)
        return;
    qCInfo(lcDictationCoordinator) << "Audio buffer hit the capture ceiling — auto-stopping.";
    requestStop();
}

void DictationCoordinator::handlePersistFailure(bool value)
{
    if (!value || !m_isRecording || m_isProcessing)
        return;
    qCCritical(lcDictationCoordinator) << "Audio failed to persist to disk — stopping and transcribing what landed.";
    setRecording(false);
    stopRecordingClock();
    m_audioEngine.stop();
    MainTaskHandle previewTask = m_previewTask;
    endLivePreview();
    if (finishLongSessionAfterCaptureFailure(persistLongSessionMessage))
        return;
    if (m_audioEngine.spool() && m_audioEngine.spoolFrameCount() != 0) {
        setLastError(persistCapturedMessage);
        m_takeStoppedByDisk = true;
        launchFailureProcessing(previewTask, persistNothingMessage);
        return;
    }
    m_pipeline.setProgressMessage(QString());
    setLastError(persistNothingMessage);
}

void DictationCoordinator::handleRouteChange(bool value)
{
    if (!value || !m_isRecording || m_isProcessing)
        return;
    if (m_audioEngine.isRecording()) {
        setInfoMessage(QStringLiteral("Audio input device changed. Continuing with the new route."));
        return;
    }
    qCInfo(lcDictationCoordinator) << "AudioEngine self-stopped on route change — transcribing captured audio.";
    setLastError(routeGoneMessage);
    setRecording(false);
    stopRecordingClock();
    MainTaskHandle previewTask = m_previewTask;
    endLivePreview();
    if (finishLongSessionAfterCaptureFailure(routeGoneLongSessionMessage))
        return;
    if (m_audioEngine.spool() && m_audioEngine.spoolFrameCount() != 0) {
        launchFailureProcessing(previewTask, routeNothingMessage);
        return;
    }
    m_pipeline.setProgressMessage(QString());
    setLastError(routeNothingMessage);
}

void DictationCoordinator::launchFailureProcessing(MainTaskHandle previewTask, QString emptyMessage)
{
    m_didDeliverThisRun = false;
    setProcessing(true);
    QPointer<DictationCoordinator> guard(this);
    m_processingTask = MainTask::launch([guard, previewTask, emptyMessage](MainTaskHandle self) -> QCoro::Task<void> {
        if (!guard)
            co_return;
        auto run = guard->runFailureProcessing(self, previewTask, emptyMessage);
        co_await run;
    });
}

QCoro::Task<void> DictationCoordinator::runFailureProcessing(MainTaskHandle self, MainTaskHandle previewTask,
                                                             QString emptyMessage)
{
    QPointer<DictationCoordinator> guard(this);
    if (previewTask)
        co_await previewTask->completion();
    if (!guard)
        co_return;
    if (self->isCancelled()) {
        finishProcessing(self);
        co_return;
    }
    auto take = processTakeReportingErrors(emptyMessage, true, self->token());
    if (!co_await take)
        co_return;
    finishProcessing(self);
    armIdleDiscardAfterDelivery();
}

// ---- Retry ----

void DictationCoordinator::retryLastTake()
{
    if (m_isRecording || m_isProcessing)
        return;
    setLastError(std::nullopt);
    if (m_idleAudioDiscardTask)
        m_idleAudioDiscardTask->cancel();
    m_idleAudioDiscardTask.reset();
    m_didDeliverThisRun = false;
    setProcessing(true);
    QPointer<DictationCoordinator> guard(this);
    m_processingTask = MainTask::launch([guard](MainTaskHandle self) -> QCoro::Task<void> {
        if (!guard)
            co_return;
        auto finishRetry = [guard, self] {
            if (!guard)
                return;
            guard->finishProcessing(self);
            guard->scheduleIdleAudioDiscard();
        };
        if (self->isCancelled()) {
            finishRetry();
            co_return;
        }
        DictationPipelineDriving &pipeline = guard->m_pipeline;
        pipeline.setCurrentTranscription(QString());
        pipeline.setProcessedText(QString());
        pipeline.setSuggestedStyle(std::nullopt);
        pipeline.setProgressMessage(QStringLiteral("Retrying…"));
        auto take = guard->processTakeReportingErrors(nothingToRetryMessage, false, self->token());
        if (!co_await take)
            co_return;
        finishRetry();
    });
}

// ---- Cancelling ----

void DictationCoordinator::cancelProcessing()
{
    launchDetached(&DictationCoordinator::cancelProcessingTask);
}

void DictationCoordinator::cancelRecording()
{
    launchDetached(&DictationCoordinator::cancelRecordingTask);
}

QCoro::Task<void> DictationCoordinator::cancelProcessingTask()
{
    if (!m_isProcessing || !m_processingTask)
        co_return;
    QPointer<DictationCoordinator> guard(this);
    MainTaskHandle task = m_processingTask;
    task->cancel();
    co_await task->completion();
    if (!guard)
        co_return;
    m_processingTask.reset();
    if (!m_didDeliverThisRun) {
        m_pipeline.cancel();
        setLastError(std::nullopt);
        setInfoMessage(std::nullopt);
    }
}

QCoro::Task<void> DictationCoordinator::cancelRecordingTask()
{
    if (!m_isRecording)
        co_return;
    QPointer<DictationCoordinator> guard(this);
    {
        auto wait = awaitPendingAutoExtend();
        co_await wait;
    }
    if (!guard)
        co_return;
    stopCapture();
    if (m_activeChunkWorker) {
        auto teardown = tearDownLongSession(true);
        co_await teardown;
        if (!guard)
            co_return;
    }
    if (m_speakerBackfillTask)
        m_speakerBackfillTask->cancel();
    m_speakerBackfillTask.reset();
    if (m_idleAudioDiscardTask)
        m_idleAudioDiscardTask->cancel();
    m_idleAudioDiscardTask.reset();
    {
        auto clear = awaitRetainedReadClear();
        co_await clear;
    }
    if (!guard)
        co_return;
    releaseSessionEndKeep();
    m_audioEngine.discardSpool();
    setProcessing(false);
    m_pipeline.cancel();
    if (m_processingTask) {
        m_processingTask->cancel();
        m_processingTask.reset();
    }
    setLastError(std::nullopt);
    setInfoMessage(std::nullopt);
    MainTaskHandle previewTask = m_previewTask;
    endLivePreview();
    if (previewTask)
        co_await previewTask->completion();
    if (guard && m_settings.soundCuesEnabled() && m_env.playSound)
        m_env.playSound(SoundCue::cancel);
}

// ---- Idle discard and speaker backfill ----

void DictationCoordinator::scheduleIdleAudioDiscard()
{
    if (m_isRecording || m_isProcessing || m_speakerBackfillInFlight)
        return;
    m_settings.setLastTranscriptionCompletedAt(m_env.wallClock());
    if (m_idleAudioDiscardTask)
        m_idleAudioDiscardTask->cancel();
    QPointer<DictationCoordinator> guard(this);
    SleepFunction sleep = idleAudioDiscardSleep;
    m_idleAudioDiscardTask = MainTask::launch([guard, sleep](MainTaskHandle self) -> QCoro::Task<void> {
        if (!guard)
            co_return;
        auto wait = sleep(idleAudioDiscardDelay, self->token());
        co_await wait;
        if (guard && !self->isCancelled())
            guard->discardIdleAudio();
    });
}

void DictationCoordinator::discardIdleAudio()
{
    m_idleAudioDiscardTask.reset();
    if (m_isRecording || m_isProcessing || m_speakerBackfillInFlight || m_isRestyleRunnerActive ||
        m_pipeline.isExternalRefinementActive())
        return;
    qCInfo(lcDictationCoordinator) << "Idle-audio-discard: 30 min elapsed since last transcription — discarding "
                                      "retained spool.";
    m_audioEngine.discardSpool();
}

bool DictationCoordinator::startSpeakerBackfill()
{
    SpeakerBackfillSource *source = speakerBackfillSource;
    if (!source)
        return false;
    const std::optional<QList<TimedWord>> words = source->pendingBackfillTimedWords();
    const std::optional<QUuid> entry = source->lastPersistedEntryID();
    if (!words || !entry)
        return false;
    if (!m_settings.speakerSeparationEnabled() || source->diarizeAttemptedThisRun() || words->isEmpty())
        return false;
    m_speakerBackfillInFlight = true;
    if (m_speakerBackfillTask)
        m_speakerBackfillTask->cancel();
    QPointer<DictationCoordinator> guard(this);
    const QList<TimedWord> kept = *words;
    const QUuid id = *entry;
    m_speakerBackfillTask = MainTask::launch([guard, kept, id](MainTaskHandle self) -> QCoro::Task<void> {
        if (!guard)
            co_return;
        auto run = guard->runSpeakerBackfill(self, kept, id);
        co_await run;
    });
    return true;
}

QCoro::Task<void> DictationCoordinator::runSpeakerBackfill(MainTaskHandle self, QList<TimedWord> words, QUuid entry)
{
    QPointer<DictationCoordinator> guard(this);
    SpeakerBackfillSource *source = speakerBackfillSource;
    auto end = [this, self](bool armDiscard) {
        m_speakerBackfillInFlight = false;
        if (m_speakerBackfillTask == self)
            m_speakerBackfillTask.reset();
        if (armDiscard)
            scheduleIdleAudioDiscard();
    };
    setRetainedReadInFlight();
    std::vector<float> samples;
    std::exception_ptr readError;
    try {
        auto read = m_audioEngine.readAllSamples();
        samples = co_await read;
    } catch (...) {
        readError = std::current_exception();
    }
    if (!guard)
        co_return;
    clearRetainedReadInFlight();
    if (readError) {
        qCInfo(lcDictationCoordinator,
               "Speaker backfill: retained-audio read failed — no labels persisted (additive): %s",
               qPrintable(describeError(readError)));
        end(!self->isCancelled());
        co_return;
    }
    const double seconds = double(samples.size()) / 16000.0;
    if (self->isCancelled() || !source || seconds < backfillMinSeconds || seconds > backfillMaxSeconds) {
        end(!self->isCancelled());
        co_return;
    }
    std::optional<SpeakerBackfillSource::Labels> labels;
    {
        auto separate = source->separateSpeakers(std::move(samples), words);
        labels = co_await separate;
    }
    if (!guard)
        co_return;
    if (self->isCancelled()) {
        end(false);
        co_return;
    }
    if (labels) {
        source->storeLabels(entry, *labels); // an entry deleted meanwhile is left alone
        source->setCurrentLabeledRawText(labels->labeledText);
        qCInfo(lcDictationCoordinator,
               "Speaker backfill: persisted %d-speaker labels for a non-Meeting-Notes dictation.",
               labels->speakerCount);
    }
    end(true);
}

} // namespace quorvel
