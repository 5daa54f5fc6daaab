// The coordinator's long-session steps: preparing a planned session before capture, turning a long
// recording into a session while it records, starting the chunk worker, finishing the session when
// the recording stops and abandoning it on cancel. The work itself is the long-session library's.

#include "SharedCore/coordinator/DictationCoordinator.h"

#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/audio/DiskHeadroom.h"
#include "SharedCore/coordinator/CoordinatorLog.h"
#include "SharedCore/coordinator/TakeRecovery.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/longsession/SessionStore.h"
#include "SharedCore/longsession/chunking/ChunkWorker.h"
#include "SharedCore/longsession/chunking/LiveChunkWorkerEnvironment.h"
#include "SharedCore/longsession/chunking/LongSessionDelivery.h"
#include "SharedCore/pipeline/DictationPipelineDriving.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/audio/AudioFileIO.h"
#include "support/Async.h"

#include <QCoroTimer>
#include <QFileInfo>

#include <limits>

namespace quorvel {

namespace {
// A recovery session for a long take in `style`; none with the reason when the pipeline cannot
// run long sessions or the store cannot make one.
std::pair<std::optional<SessionHandle>, QString> createRecoverySession(LongSessionPipelineServices *services,
                                                                       RefinementStyle style,
                                                                       const QDateTime &startedAt)
{
    // Both callers pass the result of a dynamic_cast, which is null when the pipeline doesn't
    // implement the interface. The check here lets them test the returned handle alone: once a
    // handle exists, `*services` may be dereferenced.
    if (!services)
        return {std::nullopt, QStringLiteral("The pipeline can't transcribe a long session.")};
    try {
        // On success the reason is a null string; callers look at the handle and read the reason
        // just for the log.
        return {SessionStore::shared().createSession(rawValue(style), startedAt), QString()};
    } catch (const std::exception &error) {
        // An exception from the store ends here as text, so a failed session never interrupts the
        // recording that the caller is preparing or already running.
        return {std::nullopt, describeError(error)};
    }
}

// Frames per second, used both to turn minutes into a frame cap and to turn a frame count back
// into a take's length.
constexpr qint64 kSampleRate = 16000;
// Bytes that must be free before a running recording is extended: 500 × 1024 × 1024 = 524,288,000.
constexpr qint64 kAutoExtendHeadroom = 524288000;

// The chunk worker's reports, forwarded by functions made inside the coordinator's own members.
class ForwardingChunkDelegate : public ChunkWorkerDelegate
{
public:
    // The overrides below call these four functions without testing them, and an empty
    // std::function throws when called. All four must therefore be assigned before the delegate is
    // handed to a worker.
    std::function<void(const LongSessionChunkProgress &)> progress;
    std::function<void(const QDateTime &)> autosaved;
    std::function<void(qint64, const QString &)> issue;
    std::function<void(const QString &)> stopRequested;

    void chunkWorkerDidUpdateProgress(const LongSessionChunkProgress &p) override { progress(p); }
    void chunkWorkerDidAutosave(const QDateTime &at) override { autosaved(at); }
    // The chunk's index is passed along, but the coordinator's function ignores it and shows the
    // message alone as the last error.
    void chunkWorkerDidReportIssue(qint64 index, const QString &message) override { issue(index, message); }
    void chunkWorkerDidRequestStop(const QString &message) override { stopRequested(message); }
};

// Holds the delegate in a base class because bases are built before members. ChunkWorker's
// constructor needs the delegate's pointer, so the delegate has to exist before that base is
// built. Listed first among the bases, it is also destroyed after ChunkWorker, which can thus use
// the pointer until its own end.
struct DelegateSlot {
    std::unique_ptr<ForwardingChunkDelegate> delegate;
};

// A chunk worker that owns its delegate and keeps its environment at hand.
class SessionChunkWorker
    : private DelegateSlot
    , public ChunkWorker
{
public:
    // The environment is passed to ChunkWorker as a copy of the shared pointer and moved into the
    // member only afterwards, since bases are initialised before members. Moving it in the base's
    // initialiser would leave `environment` null. The delegate's raw pointer is taken from the
    // slot, not from `forward`, which has been moved from by then.
    SessionChunkWorker(std::unique_ptr<ForwardingChunkDelegate> forward,
                       std::shared_ptr<LiveChunkWorkerEnvironment> env, ChunkWorkerConfig config, RefinementStyle style,
                       bool timedWords, SessionJournal journal)
        : DelegateSlot{std::move(forward)}
        , ChunkWorker(env, config, style, RefinementRouting::forStyle(style),
                      RefinementRouting::forStyle(style).perChunkStyle, timedWords, DelegateSlot::delegate.get(),
                      nullptr, std::move(journal))
        , environment(std::move(env))
    { }
    // Kept with its concrete type so that the auto-extend task can call recordSegments() on it
    // before the worker starts.
    std::shared_ptr<LiveChunkWorkerEnvironment> environment;
};

// Turns a session limit in minutes into frames and holds it at the largest qint64 instead of
// overflowing. For example, 60 minutes give 60 × 960,000 = 57,600,000 frames.
qint64 sessionCapFrames(qint64 minutes)
{
    const qint64 perMinute = 60 * kSampleRate;
    // The limit is divided rather than the product tested, because a signed multiplication that
    // overflows is undefined behaviour and could not be checked afterwards.
    if (minutes > std::numeric_limits<qint64>::max() / perMinute)
        return std::numeric_limits<qint64>::max();
    return minutes * perMinute;
}

// Builds a worker for a session that already exists, without starting it. The engine and the
// services are taken by reference, so both must outlive the environment's use of them. `style` and
// `startedAt` should be the values the session was created with, so that the journal and the store
// describe the same session.
std::shared_ptr<SessionChunkWorker> makeWorker(std::unique_ptr<ForwardingChunkDelegate> forward, AudioEngine &engine,
                                               LongSessionPipelineServices &services, const SessionHandle &handle,
                                               qint64 capFrames, RefinementStyle style, const QDateTime &startedAt,
                                               bool timedWords)
{
    // Only the cap is set here; the other settings keep their defaults.
    ChunkWorkerConfig config;
    config.sessionCapFrames = capFrames;
    // The journal begins with the session's identity alone. The finish later reads the chunks from
    // the journal in the worker's result.
    SessionJournal journal;
    journal.sessionID = handle.id;
    journal.startedAt = startedAt;
    journal.style = rawValue(style);
    auto env = std::make_shared<LiveChunkWorkerEnvironment>(engine, services, handle);
    return std::make_shared<SessionChunkWorker>(std::move(forward), env, config, style, timedWords, journal);
}

// QUuid writes lower-case letters in braces; the log lines use upper case without braces.
QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

// The worker's reports, made here so that they reach the coordinator's published state.
#define QUORVEL_CHUNK_DELEGATE(forward)                                                                                \
    auto forward = std::make_unique<ForwardingChunkDelegate>();                                                        \
    {                                                                                                                  \
        QPointer<DictationCoordinator> guard(this);                                                                    \
        forward->progress = [guard](const quorvel::LongSessionChunkProgress &p) {                                      \
            if (guard)                                                                                                 \
                guard->sendLongSessionChunkProgress(                                                                   \
                    {int(p.completed), p.knownTotal ? std::optional<int>(int(*p.knownTotal)) : std::nullopt});         \
        };                                                                                                             \
        forward->autosaved = [guard](const QDateTime &at) {                                                            \
            if (guard)                                                                                                 \
                guard->sendLongSessionLastAutosave(at);                                                                \
        };                                                                                                             \
        forward->issue = [guard](qint64, const QString &message) {                                                     \
            if (guard)                                                                                                 \
                guard->setLastError(message);                                                                          \
        };                                                                                                             \
        forward->stopRequested = [guard](const QString &message) {                                                     \
            if (!guard)                                                                                                \
                return;                                                                                                \
            guard->setLastError(message);                                                                              \
            if (guard->isRecording() && !guard->isProcessing())                                                        \
                guard->requestStop();                                                                                  \
        };                                                                                                             \
    }

// What the finish and the recovery change of the coordinator, made inside its own members.
#define QUORVEL_DELIVERY_HOST(host, guard)                                                                             \
    LongSessionDeliveryHost host;                                                                                      \
    host.setProgressMessage = [guard](const QString &text) {                                                           \
        if (guard)                                                                                                     \
            guard->m_pipeline.setProgressMessage(text);                                                                \
    };                                                                                                                 \
    host.setLastError = [guard](const QString &text) {                                                                 \
        if (guard)                                                                                                     \
            guard->setLastError(text);                                                                                 \
    };                                                                                                                 \
    host.setInfoMessage = [guard](const QString &text) {                                                               \
        if (guard)                                                                                                     \
            guard->setInfoMessage(text);                                                                               \
    };                                                                                                                 \
    host.setProcessing = [guard](bool on) {                                                                            \
        if (guard)                                                                                                     \
            guard->setProcessing(on);                                                                                  \
    };                                                                                                                 \
    host.setReviewingCoherence = [guard](bool on) {                                                                    \
        if (guard)                                                                                                     \
            guard->sendLongSessionFinalPassPhase(on ? LongSessionFinalPassPhase::reviewingCoherence                    \
                                                    : LongSessionFinalPassPhase::idle);                                \
    };                                                                                                                 \
    host.publishTexts = [guard](const QString &raw, const QString &processed) {                                        \
        if (!guard)                                                                                                    \
            return;                                                                                                    \
        guard->m_pipeline.setCurrentTranscription(raw);                                                                \
        guard->m_pipeline.setProcessedText(processed);                                                                 \
    };                                                                                                                 \
    host.addToHistory = [guard](const TranscriptEntry &entry) {                                                        \
        const QUuid row = TranscriptHistory::shared().add(entry);                                                      \
        if (guard)                                                                                                     \
            guard->m_pipeline.setLastPersistedEntryID(row);                                                            \
    };                                                                                                                 \
    host.copyToClipboard = [guard](const QString &text) {                                                              \
        if (guard && guard->copyTextToClipboard)                                                                       \
            guard->copyTextToClipboard(text);                                                                          \
    };                                                                                                                 \
    host.announce = [guard](const QString &text) {                                                                     \
        if (guard)                                                                                                     \
            guard->announce(text);                                                                                     \
    };                                                                                                                 \
    host.finalPass = finalPassOverride ? finalPassOverride : dynamic_cast<FinalPassRefining *>(&m_pipeline);          \
    if (auto *labelled = longSessionServicesOverride ? longSessionServicesOverride                                     \
                                                     : dynamic_cast<LongSessionPipelineServices *>(&m_pipeline))       \
        host.setSpeakerLabels = [labelled](std::optional<qint64> count, std::optional<QString> text) {                 \
            labelled->setSessionSpeakerLabels(count, std::move(text));                                                  \
        };

// Makes the session folder, points the engine at it and builds the worker, which
// startActiveChunkWorker() starts as a separate step. It has to run before capture, since the
// spool directory is chosen here. There is no co_await in the body, so it runs through without
// suspending. A failure costs only the recovery: the recording goes on as a normal one.
QCoro::Task<void> DictationCoordinator::prepareLongSessionIfNeeded()
{
    // With the mode off nothing is touched, neither the engine's spool directory nor the worker
    // and handle.
    if (!m_settings.longSessionModeEnabled())
        co_return;
    // An override wins over the pipeline. The pointer may be null here; createRecoverySession()
    // turns that into a failure with a reason.
    auto *services = (longSessionServicesOverride ? longSessionServicesOverride : dynamic_cast<LongSessionPipelineServices *>(&m_pipeline));
    const RefinementStyle style = m_settings.style();
    // One reading of the clock serves both the stored session and the worker's journal, so the two
    // start times agree.
    const QDateTime startedAt = m_env.wallClock ? m_env.wallClock() : QDateTime::currentDateTimeUtc();
    auto [handle, failure] = createRecoverySession(services, style, startedAt);
    if (!handle) {
        qCCritical(lcDictationCoordinator).noquote()
            << QStringLiteral("Couldn't set up long-session recovery store; recording normally: %1").arg(failure);
        setInfoMessage(QStringLiteral("Couldn't set up long-session recovery; recording normally."));
        // Puts the engine back on its own spool directory and drops any worker and handle, so that
        // the later steps treat this recording as an ordinary take.
        m_audioEngine.setSpoolDirectoryOverride(std::nullopt);
        m_activeChunkWorker.reset();
        m_activeSessionHandle.reset();
        co_return;
    }
    // The launch sweep and the count cap leave the recording session alone.
    SessionStore::shared().setActiveSessionID(handle->id);
    // Set before capture, so the audio is spooled into the session folder from its first frame. A
    // recording that is extended later has to be redirected instead, as runAutoExtendCheck() does.
    m_audioEngine.setSpoolDirectoryOverride(handle->directoryURL);
    // The mode is read once more: switched off meanwhile, the session keeps an hour's cap.
    const qint64 cap =
        m_settings.longSessionModeEnabled() ? sessionCapFrames(m_settings.maxSessionMinutes()) : sessionCapFrames(60);
    QUORVEL_CHUNK_DELEGATE(forward)
    m_activeSessionHandle = std::make_shared<SessionHandle>(*handle);
    // `services` can't be null here, because a handle is returned only when it was given.
    m_activeChunkWorker = makeWorker(std::move(forward), m_audioEngine, *services, *handle, cap, style, startedAt,
                                     m_settings.speakerSeparationEnabled());
    // Resets what the previous session published: no chunk done, the total not known yet, and no
    // autosave time.
    sendLongSessionChunkProgress({0, std::nullopt});
    sendLongSessionLastAutosave(std::nullopt);
    qCInfo(lcDictationCoordinator).noquote() << QStringLiteral("Long session prepared: %1.").arg(uuidText(handle->id));
}

// Starts the worker that the preparation built and waits for its start() to end. For an ordinary
// recording there is no worker, and the call does nothing.
QCoro::Task<void> DictationCoordinator::startActiveChunkWorker()
{
    if (!m_activeChunkWorker)
        co_return;
    // The local pointer keeps the worker alive while start() is suspended, even if a finish or a
    // cancel resets the member meanwhile.
    std::shared_ptr<ChunkWorker> worker = m_activeChunkWorker;
    auto starting = worker->start();
    co_await starting;
}

// Turns a running normal recording into a long session once it has lasted ten minutes. It makes a
// session, builds a worker, redirects the spool into the session folder and leaves the rest to a
// task: adopting the earlier audio and starting the worker. Until the session exists, every way
// out leaves the recording as it was.
void DictationCoordinator::runAutoExtendCheck()
{
    // The duration is in seconds: at 599.9 the check returns, at 600 it goes on. An existing
    // worker, or the long-session mode itself, means there is nothing to extend.
    if (!m_isRecording || m_isProcessing || m_activeChunkWorker || m_settings.longSessionModeEnabled() ||
        !m_settings.autoExtendLongRecordings() || m_didAttemptAutoExtendThisRecording || m_recordingDuration < 600)
        return;
    // Set before the steps that can fail, so that low disk space or a failed session is met once
    // per recording and not again, with its message, at each later check.
    m_didAttemptAutoExtendThisRecording = true;
    // The space is measured where the normal recording is spooled, through the injected reader if
    // there is one and the system's otherwise.
    if (DiskHeadroom::isLow(AudioEngine::defaultSpoolDirectory(), kAutoExtendHeadroom,
                            m_env.freeBytes ? CapacityReader(m_env.freeBytes) : DiskHeadroom::systemCapacityReader())) {
        qCInfo(lcDictationCoordinator) << "Auto-extend skipped: disk headroom low; continuing as a normal recording.";
        return;
    }
    auto *services = (longSessionServicesOverride ? longSessionServicesOverride : dynamic_cast<LongSessionPipelineServices *>(&m_pipeline));
    // The long session journals the take from here on.
    releaseSessionEndKeep();
    // The release above comes before the new session is made: it may move the take's file back to
    // the default folder and clear the active session's ID, which must not happen once the new
    // session has taken that place.
    const RefinementStyle style = m_settings.style();
    const QDateTime now = m_env.wallClock ? m_env.wallClock() : QDateTime::currentDateTimeUtc();
    // The session is dated from the start of the recording, not from the moment of extending: at
    // 600.5 s, 600,500 ms are taken off the present time.
    const QDateTime startedAt = now.addMSecs(-qint64(m_recordingDuration * 1000));
    auto [handle, failure] = createRecoverySession(services, style, startedAt);
    // The engine still writes to its usual folder at this point, so returning is enough for the
    // recording to carry on.
    if (!handle) {
        qCCritical(lcDictationCoordinator).noquote()
            << QStringLiteral("Auto-extend: couldn't create recovery session; continuing normally: %1").arg(failure);
        setInfoMessage(QStringLiteral("Couldn't start autosaving; continuing your recording."));
        return;
    }
    SessionStore::shared().setActiveSessionID(handle->id);
    QUORVEL_CHUNK_DELEGATE(forward)
    auto worker = makeWorker(std::move(forward), m_audioEngine, *services, *handle,
                             sessionCapFrames(m_settings.maxSessionMinutes()), style, startedAt,
                             m_settings.speakerSeparationEnabled());
    worker->setDidFirstSeal(true); // the redirect below seals the audio recorded so far
    // The handle and the worker are stored before the redirect is tried. If it fails, the stop
    // requested below finds them in finishLongSessionOnStop(), which then ends the session in the
    // usual way.
    m_activeSessionHandle = std::make_shared<SessionHandle>(*handle);
    m_activeChunkWorker = worker;
    sendActiveLongSession(true);
    sendLongSessionChunkProgress({0, std::nullopt});
    sendLongSessionLastAutosave(std::nullopt);

    // A null string means the redirect worked. The test below is isNull(), not isEmpty(), so that
    // an error with an empty description would still count as a failure.
    QString redirectFailure;
    try {
        // Thrown inside the try on purpose, so that a missing spool takes the same way out as a
        // failed redirect.
        if (!m_audioEngine.spool())
            throw std::runtime_error("No active recording to transition.");
        m_audioEngine.transitionSpool(handle->directoryURL);
    } catch (const std::exception &error) {
        redirectFailure = describeError(error);
    }
    if (!redirectFailure.isNull()) {
        qCCritical(lcDictationCoordinator).noquote()
            << QStringLiteral("Auto-extend: couldn't redirect the spool; finishing up to save what was captured: %1")
                   .arg(redirectFailure);
        setLastError(QStringLiteral("Couldn't keep recording to disk; finishing up to save what you have."));
        // A stop is requested only while the recording runs and nothing is being processed;
        // otherwise the stop is under way already.
        if (m_isRecording && !m_isProcessing)
            requestStop();
        return;
    }
    // Set only after the running spool has moved, so that the engine's directory setting and the
    // spool in use agree.
    m_audioEngine.setSpoolDirectoryOverride(handle->directoryURL);
    qCInfo(lcDictationCoordinator).noquote()
        << QStringLiteral("Auto-extended a normal recording to a long session at %1s → %2.")
               .arg(qint64(m_recordingDuration))
               .arg(uuidText(handle->id));
    QPointer<DictationCoordinator> guard(this);
    const QString folder = handle->directoryURL;
    // The order matters here. The segments sealed before the redirect are adopted into the session
    // folder first, then the environment records the segments, and only then does the worker
    // start. The captures are a guarded pointer, a shared pointer and a copy of the path, because
    // the coordinator may go away or drop this worker while the task is suspended.
    m_autoExtendTask = MainTask::launch([guard, worker, folder](MainTaskHandle) -> QCoro::Task<void> {
        if (!guard)
            co_return;
        if (guard->m_audioEngine.spool()) {
            auto adopting = guard->m_audioEngine.adoptSealedSegments(folder);
            co_await adopting;
        }
        // During the adoption the recording may have been stopped or cancelled, which resets the
        // member, or another session may have taken its place. Comparing the pointers catches
        // these cases, so a worker that is no longer current is neither announced nor started.
        if (!guard || guard->m_activeChunkWorker != worker)
            co_return;
        worker->environment->recordSegments();
        // Published and announced only after the adoption, when the earlier part of the recording
        // has been dealt with as well.
        guard->sendLongSessionDidAutoExtend(true);
        guard->announce(QStringLiteral("Long session started. Autosaving to disk for recovery. Pauses no longer stop "
                                       "recording, and your finished transcript will be copied to the clipboard."));
        auto starting = worker->start();
        co_await starting;
    });
}

// Ends a long session in one of two ways. With at least one sealed chunk, the worker's result goes
// to the long-session library for delivery; with none, the audio is processed as an ordinary take.
// After each co_await the guard is tested before any member is touched, since the coordinator may
// have been destroyed meanwhile.
QCoro::Task<void> DictationCoordinator::finishLongSessionOnStop(std::stop_token stop)
{
    QPointer<DictationCoordinator> guard(this);
    // Copies of both shared pointers, so that the worker and the handle last through the awaits
    // below whatever happens to the members.
    std::shared_ptr<ChunkWorker> worker = m_activeChunkWorker;
    std::shared_ptr<SessionHandle> handle = m_activeSessionHandle;
    // Stays at its defaults when there is no worker; the branch below tests `worker` before it
    // trusts `producedAnySeal`.
    ChunkWorker::Result result;
    if (worker) {
        auto finishing = worker->finish(stop);
        result = co_await finishing;
    }
    if (!guard)
        co_return;
    // The worker is dropped only after its finish. Until then its presence keeps an auto-extension
    // or a recovery from beginning. The handle stays longer, to the end of this method, so
    // activeSessionDirectory() still names the folder during delivery.
    m_activeChunkWorker.reset();
    // The next recording should go to the engine's own folder unless another session is prepared
    // for it.
    m_audioEngine.setSpoolDirectoryOverride(std::nullopt);
    sendActiveLongSession(false);
    m_autoExtendTask.reset();
    sendLongSessionDidAutoExtend(false);

    if (worker && handle && result.producedAnySeal) {
        QUORVEL_DELIVERY_HOST(host, guard)
        LongSessionFinishRequest request;
        // The request takes copies of the result and the handle and the present state of the
        // settings and the language model, so a setting changed during delivery doesn't alter this
        // run.
        request.result = result;
        request.handle = *handle;
        request.speakerSeparationEnabled = m_settings.speakerSeparationEnabled();
        request.languageModelLoaded = m_pipeline.isGemmaLoaded();
        request.stop = stop;
        // Without such services `separateSpeakers` is left unset in the request.
        if (auto *services = (longSessionServicesOverride ? longSessionServicesOverride : dynamic_cast<LongSessionPipelineServices *>(&m_pipeline))) {
            // The whole sealed session, read off the main thread, labelled by speaker.
            request.separateSpeakers =
                [guard, services](QList<TimedWord> words) -> QCoro::Task<std::optional<SpeakerSeparationResult>> {
                // The spool is looked up when the separation is asked for, not when the function
                // is made. The local shared pointer then keeps it alive while the samples are
                // being read.
                const std::shared_ptr<AudioSpoolFile> spool = guard ? guard->m_audioEngine.spool() : nullptr;
                // The frame at which the current segment begins is also the number of frames
                // sealed before it. If the current segment begins at frame 960,000, the first 60
                // seconds are read. Zero means that nothing is sealed, and the text goes without
                // labels.
                const qint64 sealed = spool ? spool->segmentBaseFrame() : 0;
                if (!spool || sealed <= 0)
                    co_return std::nullopt;
                std::vector<float> samples;
                QString failure;
                try {
                    auto reading = spool->readSealedFrames(FrameRange{0, sealed});
                    samples = co_await reading;
                } catch (const std::exception &error) {
                    // The failure is carried out of the handler as text. A failed read costs the
                    // speaker labels, not the transcript.
                    failure = describeError(error);
                }
                if (!failure.isNull()) {
                    qCCritical(lcDictationCoordinator).noquote()
                        << QStringLiteral("Speaker separation: sealed-audio read failed — delivering unlabeled: %1")
                               .arg(failure);
                    co_return std::nullopt;
                }
                // Tested again after the read: `services` is a plain pointer, by default to the
                // coordinator's own pipeline, and must not be used once the coordinator is gone.
                if (!guard)
                    co_return std::nullopt;
                auto separating = services->separateSpeakers(std::move(samples), std::move(words));
                auto labelled = co_await separating;
                co_return labelled;
            };
        }
        // The request, the host and the task are locals of this coroutine, so they live in its
        // frame for as long as the delivery is awaited.
        auto finishing = finishLongSession(request, host, SessionStore::shared());
        const LongSessionFinishOutcome outcome = co_await finishing;
        if (!guard)
            co_return;
        if (outcome.kept)
            m_audioEngine.relinquishSpool(); // the segment files stay in the session folder
        // From here hasUnfinishedTake() no longer counts this run as being transcribed, so
        // quitting now doesn't try to keep the take again.
        m_didDeliverThisRun = true;
        // The finished session shows all its chunks as done: with 12 chunks in the journal it
        // publishes 12 of 12.
        sendLongSessionChunkProgress({int(result.journal.chunks.size()), int(result.journal.chunks.size())});
        sendLongSessionLastAutosave(std::nullopt);
    } else if (handle) {
        // Stopped before the first seal: the audio is one ordinary take, written into the session
        // folder, and is processed as a take. The session is removed once its text is delivered (the
        // take's samples are in memory by then); otherwise it keeps the audio, so the take stays
        // retryable here and recoverable after a restart.
        bool delivered = false;
        // An exception from processTake() is held until the guard has been tested, because
        // reporting it uses the coordinator.
        std::exception_ptr error;
        try {
            auto take = processTake(noAudioCapturedMessage, true, stop);
            delivered = co_await take;
        } catch (...) {
            error = std::current_exception();
        }
        if (!guard)
            co_return;
        if (error)
            reportProcessingError(error);
        // `delivered` stays false both when processTake() returns false and when it throws, so in
        // either case the session is kept.
        if (delivered) {
            SessionStore::shared().removeSession(handle->directoryURL, QStringLiteral("finalize"));
        } else {
            // The spool itself is marked here, whereas after a kept delivery the engine gives its
            // spool up.
            if (const auto spool = m_audioEngine.spool())
                spool->relinquish(); // discarding the retained take no longer deletes the session's audio
            // No chunk was sealed on this path, so the figures in the message are fixed.
            qCCritical(lcDictationCoordinator).noquote()
                << QStringLiteral("Long session KEPT for recovery — unrecovered chunks: 0, drain complete: true.");
        }
    }
    // Cleared last, after the delivery or the ordinary take has ended. Until then the store still
    // counts the folder as being in use and leaves it alone.
    SessionStore::shared().setActiveSessionID(std::nullopt);
    m_activeSessionHandle.reset();
}

// Cancels the worker and resets everything a long session has set or published. With
// `discardSession` the session is discarded from the store as well; without it, the session stays
// there. When there is neither a worker nor a handle, only the resets run.
QCoro::Task<void> DictationCoordinator::tearDownLongSession(bool discardSession)
{
    QPointer<DictationCoordinator> guard(this);
    std::shared_ptr<ChunkWorker> worker = m_activeChunkWorker;
    std::shared_ptr<SessionHandle> handle = m_activeSessionHandle;
    if (worker) {
        // Awaited before the session is discarded, so that the folder isn't taken away while the
        // worker is still being cancelled.
        auto cancelling = worker->cancel();
        co_await cancelling;
    }
    if (!guard)
        co_return;
    if (handle && discardSession)
        SessionStore::shared().discardSession(*handle);
    SessionStore::shared().setActiveSessionID(std::nullopt);
    // Without this the next recording would be spooled into the folder of the cancelled session.
    m_audioEngine.setSpoolDirectoryOverride(std::nullopt);
    m_activeChunkWorker.reset();
    m_activeSessionHandle.reset();
    sendActiveLongSession(false);
    sendLongSessionDidAutoExtend(false);
    m_autoExtendTask.reset();
    sendLongSessionLastAutosave(std::nullopt);
    sendLongSessionChunkProgress({});
}

// Transcribes a session that an earlier run left in the store. It first waits, if it must, for the
// models and for a quiet moment, then marks the coordinator as processing and hands the work to
// recoverSession(). The session is taken by value because it has to outlast the suspensions.
QCoro::Task<void> DictationCoordinator::transcribeRecoveredSession(RecoveredSession session)
{
    // `m_recoveryWaiting` is part of the test so that a second recovery isn't queued behind one
    // that is still waiting for the models.
    if (m_isRecording || m_isProcessing || m_activeChunkWorker || m_recoveryWaiting) {
        setInfoMessage(QStringLiteral("Finish the current dictation before recovering a session."));
        co_return;
    }
    QPointer<DictationCoordinator> guard(this);
    setLastError(std::nullopt);
    // The reader is owned by this coroutine and passed on by reference, so it lasts until the
    // recovery has been awaited.
    std::shared_ptr<RecoverySegmentReading> reader =
        recoveryReaderOverride ? recoveryReaderOverride(session)
                               : std::make_shared<RecoverySegmentReader>(session.existingSegmentURLs);
    RecoverySegmentRefining *refiner =
        recoveryRefinerOverride ? recoveryRefinerOverride : dynamic_cast<RecoverySegmentRefining *>(&m_pipeline);
    // The cast gives both arms of the conditional the same pointer type; the store's own type and
    // the interface would need it spelled out when the override's type is not a plain pointer to
    // the interface.
    RecoverySessionFinalizing *finalizer = recoveryFinalizerOverride
                                               ? recoveryFinalizerOverride
                                               : static_cast<RecoverySessionFinalizing *>(&SessionStore::shared());

    // Carries the one outcome of the set-up: null to go on, otherwise the reason to stop. It is
    // filled when no refiner exists or when loading the models throws.
    std::exception_ptr setupError;
    if (!refiner) {
        setupError = std::make_exception_ptr(std::runtime_error("The pipeline can't transcribe a kept session."));
    } else if (!m_pipeline.isReady() || (m_settings.gemmaEnabled() && !m_pipeline.isGemmaLoaded())) {
        // The session's final pass and chunk refinement wait for the models' setup, which may be a
        // download of gigabytes: the coordinator stays free meanwhile, so the user dictates as
        // usual, and the recovery runs once the setup has ended and no take is under way.
        m_recoveryWaiting = true;
        // The loading message is for the transcription model. If just the language model is
        // missing, only the notice below is shown.
        if (!m_pipeline.isReady())
            m_pipeline.setProgressMessage(QStringLiteral("Loading transcription model…"));
        setInfoMessage(recoveryWaitsForModelMessage);
        qCInfo(lcDictationCoordinator) << "Recovery waits for the models' setup; dictation stays available.";
        try {
            auto setup = m_pipeline.initialize(m_settings.gemmaEnabled());
            co_await setup;
        } catch (...) {
            setupError = std::current_exception();
        }
        if (!guard)
            co_return;
        // Waited for even when the set-up failed, since a dictation may have begun during the load
        // and its messages shouldn't be mixed with the recovery's.
        auto idle = awaitIdleForRecovery();
        co_await idle;
        if (!guard)
            co_return;
        // No co_await stands between here and setProcessing(true) below, so the idle state just
        // waited for still holds when the recovery claims the coordinator.
        m_recoveryWaiting = false;
        // The notice is cleared only if it is still the one set above; a newer message from a
        // dictation stays.
        if (m_infoMessage == recoveryWaitsForModelMessage)
            setInfoMessage(std::nullopt);
    }
    // A set-up error is dropped when transcription is possible all the same. For example, if the
    // language model fails to load but the pipeline is ready, the recovery goes on and is told
    // through isGemmaLoaded() that the model isn't there.
    if (setupError && refiner && m_pipeline.isReady()) {
        qCInfo(lcDictationCoordinator).noquote()
            << QStringLiteral("Recovery goes on without the language model: %1").arg(describeError(setupError));
        setupError = nullptr;
    }
    if (setupError) {
        m_pipeline.setProgressMessage(QString());
        // A cancelled load ends quietly, with no error shown. The session has not been touched so
        // far, so it can be tried again.
        if (!isCancellationError(setupError)) {
            qCCritical(lcDictationCoordinator).noquote()
                << QStringLiteral("Recovery model load failed (session kept for retry): %1")
                       .arg(describeError(setupError));
            setLastError(QStringLiteral("Couldn't load the transcription model just now — your recording is safe. Click "
                                        "Transcribe to try again."));
        }
        co_return;
    }

    setProcessing(true);
    QUORVEL_DELIVERY_HOST(host, guard)
    host.setProcessing = [](bool) {}; // processing lasts the whole recovery
    // isGemmaLoaded() is read here, after the wait, so it reflects how the set-up ended.
    auto recovering = recoverSession(session, *reader, *refiner, m_pipeline.isGemmaLoaded(), host, *finalizer);
    co_await recovering;
    // Since the host's own hook does nothing in a recovery, the processing state is ended here.
    if (guard)
        setProcessing(false);
}

// Returns once no take is recording, processing or starting and no worker is left, or once the
// coordinator is gone. The caller has to test its own guard afterwards, because the return doesn't
// tell the two apart.
QCoro::Task<void> DictationCoordinator::awaitIdleForRecovery()
{
    QPointer<DictationCoordinator> guard(this);
    // Looked at from the event loop, never inside the emission of the take that just ended, and
    // by a short poll: a start that gives up publishes nothing, and QCoro's signal awaiter with a
    // time-out can resume into an awaiter already gone when the signal and the time-out meet.
    auto turn = QCoro::sleepFor(std::chrono::milliseconds(0));
    co_await turn;
    // The guard stands first, so that the members aren't read after the coordinator is destroyed.
    // `m_startInFlight` covers a recording that has been asked for but doesn't count as recording
    // yet.
    while (guard && (m_isRecording || m_isProcessing || m_startInFlight || m_activeChunkWorker)) {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(100));
        co_await pause;
    }
}

#undef QUORVEL_CHUNK_DELEGATE
#undef QUORVEL_DELIVERY_HOST

// Answers for long sessions only. The session that secureTakeForSessionEnd() makes for an ordinary
// take is held in another member and isn't reported here.
std::optional<QString> DictationCoordinator::activeSessionDirectory() const
{
    return m_activeSessionHandle ? std::optional(m_activeSessionHandle->directoryURL) : std::nullopt;
}

// Tells whether quitting now would lose a take. Capture counts from the moment a start is in
// flight. Processing counts only with a live task that hasn't been cancelled or delivered, so the
// processing flag alone is not enough.
bool DictationCoordinator::hasUnfinishedTake() const
{
    const bool capturing = m_isRecording || m_startInFlight;
    const bool transcribing =
        m_isProcessing && m_processingTask && !m_processingTask->isCancelled() && !m_didDeliverThisRun;
    return capturing || transcribing;
}

namespace {
// True only for a file directly in the folder, not in a folder below it: `a/b/take` is in `a/b`,
// `a/b/c/take` is not. The paths are compared as text after being made absolute, and symbolic
// links aren't resolved.
bool isIn(const QString &file, const QString &folder)
{
    return QFileInfo(file).absolutePath() == QFileInfo(folder).absoluteFilePath();
}
} // namespace

// Puts the audio recorded so far where the next launch can find it, without stopping the take. It
// returns the folder that holds it, or nothing if there is no take to keep or keeping it failed.
// It can be called again during the same take, and then uses the session it made before.
// releaseSessionEndKeep() undoes it.
std::optional<QString> DictationCoordinator::secureTakeForSessionEnd()
{
    const std::shared_ptr<AudioSpoolFile> spool = m_audioEngine.spool();
    if (m_activeChunkWorker || m_activeSessionHandle) {
        // A long session journals as it goes; the segment being recorded is pushed to the disk.
        if (spool && !spool->isRelinquished())
            spool->syncToDisk();
        qCInfo(lcDictationCoordinator) << "The session is ending: the long session's audio so far is on disk.";
        return activeSessionDirectory();
    }
    // A relinquished spool no longer owns its files, so there is nothing of the engine's to keep.
    if (!hasUnfinishedTake() || !spool || spool->isRelinquished())
        return std::nullopt;
    if (!m_sessionEndKeep) {
        // Audio that a session folder holds already is the store's.
        if (!isIn(spool->fileUrl(), AudioEngine::defaultSpoolDirectory()))
            return std::nullopt;
        // The start is worked back from the frames: 480,000 frames × 1000 / 16,000 = 30,000 ms
        // before now. Multiplying before dividing keeps the milliseconds.
        const QDateTime now = m_env.wallClock ? m_env.wallClock() : QDateTime::currentDateTimeUtc();
        try {
            m_sessionEndKeep = std::make_shared<SessionHandle>(SessionStore::shared().createSession(
                rawValue(m_settings.style()), now.addMSecs(-spool->frameCount() * 1000 / kSampleRate)));
        } catch (const std::exception &error) {
            qCCritical(lcDictationCoordinator).noquote()
                << QStringLiteral("Couldn't keep the take for recovery as the session ends: %1").arg(describeError(error));
            // Nothing has been moved yet, so the take goes on as if it hadn't been asked for.
            return std::nullopt;
        }
        // Not offered while this run records it; the next launch offers it if this run is killed.
        SessionStore::shared().setActiveSessionID(m_sessionEndKeep->id);
    }
    try {
        // Runs on every call that gets this far, also when the session was made by an earlier one.
        // The spool does the move itself because it is still recording into that file.
        m_sessionEndKeepHoldsFile = spool->moveCurrentFile(m_sessionEndKeep->directoryURL);
    } catch (const std::exception &error) {
        qCCritical(lcDictationCoordinator).noquote()
            << QStringLiteral("Couldn't keep the take for recovery as the session ends: %1").arg(describeError(error));
        // Undoes the keep: the store no longer counts the session as active, the session is
        // discarded, and the empty member lets a later call begin with a new one.
        SessionStore::shared().setActiveSessionID(std::nullopt);
        SessionStore::shared().discardSession(*m_sessionEndKeep);
        m_sessionEndKeep.reset();
        return std::nullopt;
    }
    qCInfo(lcDictationCoordinator).noquote()
        << QStringLiteral("The session is ending: kept the take's %1 s so far for recovery in %2; the take goes on.")
               .arg(double(spool->frameCount()) / kSampleRate, 0, 'f', 1)
               .arg(m_sessionEndKeep->directoryURL);
    return m_sessionEndKeep->directoryURL;
}

// Takes back what secureTakeForSessionEnd() did, as when the recording becomes a long session with
// a folder of its own. Without such a keep it does nothing.
void DictationCoordinator::releaseSessionEndKeep()
{
    if (!m_sessionEndKeep)
        return;
    // Moved into a local, so the member is empty on every way out, including the early return
    // after a failed move.
    const std::shared_ptr<SessionHandle> keep = std::move(m_sessionEndKeep);
    m_sessionEndKeep.reset();
    // Cleared only if the ID is still this session's, so that another session that has become
    // active since keeps its protection.
    if (SessionStore::shared().activeSessionID() == keep->id)
        SessionStore::shared().setActiveSessionID(std::nullopt);
    // The take's file goes back to where the engine keeps a finished take (retry, speaker labels,
    // the idle discard); should that fail, the session stays for the next launch to offer.
    const std::shared_ptr<AudioSpoolFile> spool = m_audioEngine.spool();
    // Only a file that the spool still owns and that lies in the kept folder needs to go back.
    // Otherwise the session is discarded straight away.
    if (spool && !spool->isRelinquished() && isIn(spool->fileUrl(), keep->directoryURL)) {
        try {
            spool->moveCurrentFile(AudioEngine::defaultSpoolDirectory());
        } catch (const std::exception &error) {
            qCCritical(lcDictationCoordinator).noquote()
                << QStringLiteral("Couldn't move the take back from its recovery session; it stays there: %1")
                       .arg(describeError(error));
            // Returns before the discard below, which would take the take's audio with it.
            return;
        }
    }
    // Must come after the move, when the take's file is no longer in the folder.
    SessionStore::shared().discardSession(*keep);
}

// For quitting in the middle of a take: ends the capture, closes the file and puts it into a
// recovery session, whose folder is returned. Unlike secureTakeForSessionEnd(), it leaves no take
// to go on with. An empty result means there was nothing for this method to keep, or that it
// couldn't.
std::optional<QString> DictationCoordinator::keepUnfinishedTakeForRecovery()
{
    // A long session journals as it goes: the store holds its audio and text already.
    if (m_activeChunkWorker || m_activeSessionHandle)
        return std::nullopt;
    if (!hasUnfinishedTake())
        return std::nullopt;
    // A running recording is ended through the coordinator; for a start in flight or a take being
    // transcribed, stopping the engine is enough.
    if (m_isRecording)
        stopCapture();
    else
        m_audioEngine.stop();
    const std::shared_ptr<AudioSpoolFile> spool = m_audioEngine.spool();
    if (!spool || spool->isRelinquished())
        return std::nullopt;
    // Sealed and closed first, so that the frame count and the file read next are final and the
    // file can be moved.
    spool->sealAndClose();
    const qint64 frames = spool->framesWrittenToDisk();
    const QString file = spool->fileUrl();
    // A take kept when the session began to end is in its recovery session already (or a copy of
    // its start is, which the whole take now replaces).
    const std::shared_ptr<SessionHandle> keep = std::move(m_sessionEndKeep);
    m_sessionEndKeep.reset();
    // The capture is over, so the session need not be marked as in use any longer.
    if (keep && SessionStore::shared().activeSessionID() == keep->id)
        SessionStore::shared().setActiveSessionID(std::nullopt);
    // With no audio on disk there is nothing to move. A session made earlier is still returned,
    // since it may hold what was put there when the session began to end.
    if (frames <= 0 || !QFileInfo::exists(file))
        return keep ? std::optional(keep->directoryURL) : std::nullopt;
    // Audio that a session folder holds already is the store's.
    if (!keep && !isIn(file, AudioEngine::defaultSpoolDirectory()))
        return std::nullopt;

    std::optional<QString> session;
    if (!keep) {
        const QDateTime now = m_env.wallClock ? m_env.wallClock() : QDateTime::currentDateTimeUtc();
        // The same sum as above, now from the frames on disk: 40,000 frames put the start 2,500 ms
        // before now.
        const QDateTime startedAt = now.addMSecs(-frames * 1000 / kSampleRate);
        session = TakeRecovery::keepTakeFile(SessionStore::shared(), file, rawValue(m_settings.style()), startedAt);
        // Returns without relinquishing the spool, so the file still belongs to the engine.
        if (!session)
            return std::nullopt;
    } else {
        session = keep->directoryURL;
        QString failure;
        // The first test skips the move when the file is in the session folder already. Otherwise
        // the file goes there under its own name, by a move that also works between volumes.
        if (!isIn(file, keep->directoryURL) &&
            !moveFileAcrossVolumes(file, keep->directoryURL + u'/' + QFileInfo(file).fileName(), &failure)) {
            qCCritical(lcDictationCoordinator).noquote()
                << QStringLiteral("Couldn't move the unfinished take's audio into the recovery store: %1").arg(failure);
            // The folder is returned because the session still exists, but the spool isn't
            // relinquished: its file was not moved and remains the engine's.
            return session;
        }
    }
    // Moved: neither the engine nor the next launch's sweep may delete it now.
    m_audioEngine.relinquishSpool();
    qCInfo(lcDictationCoordinator).noquote()
        << QStringLiteral("Quitting during a take: kept its %1 s of audio for recovery in %2.")
               .arg(double(frames) / kSampleRate, 0, 'f', 1)
               .arg(*session);
    return session;
}

// Tries to turn a take file left by an earlier run into a recovery session, and tells the caller's
// sweep whether the file has been dealt with. Only the set-aside outcome is shown to the user from
// here.
bool DictationCoordinator::keepLeftoverTake(const QString &file)
{
    const QDateTime now = m_env.wallClock ? m_env.wallClock() : QDateTime::currentDateTimeUtc();
    const TakeRecovery::Leftover leftover =
        TakeRecovery::keepLeftoverTake(SessionStore::shared(), *SndfileAudioFileIO::shared(), file,
                                       rawValue(m_settings.style()), now, TakeRecovery::setAsideFolder());
    if (leftover.outcome == TakeRecovery::Leftover::Outcome::setAside) {
        // The sweep may run on the housekeeping thread; the notice is the main thread's.
        const QString notice = TakeRecovery::setAsideNotice(leftover.where);
        // With this object as the context, the call is queued to its thread when made from another
        // one and runs at once when already there. A queued call is dropped if the object is
        // destroyed first. The notice is captured by value because the local is gone by then.
        QMetaObject::invokeMethod(this, [this, notice] { setInfoMessage(notice); });
    }
    // Whatever became of it, the file is not the sweep's to delete: a take that could not be
    // kept now stays for the next launch to try again.
    return true;
}

} // namespace quorvel
