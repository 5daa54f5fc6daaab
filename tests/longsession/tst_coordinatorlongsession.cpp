// The coordinator's long sessions over a real AudioEngine on a fake capture device, a scripted
// pipeline that also serves chunks and final passes, and the shared session store.

#include "../coordinator/CoordinatorDoubles.h"

#include "tests/shared/TestTasks.h"
#include "../audio/FakeCapture.h"

#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/coordinator/DictationCoordinator.h"
#include "SharedCore/coordinator/TextInjector.h"
#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/longsession/SessionStore.h"
#include "SharedCore/longsession/chunking/LiveChunkWorkerEnvironment.h"
#include "SharedCore/longsession/chunking/LongSessionDelivery.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/audio/AudioFileIO.h"
#include "platform/defaults/UserDefaults.h"

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;
using namespace quorvel::testing;

namespace {


// The scripted pipeline, able to transcribe chunks and run a final pass.
class LongSessionPipeline
    : public ScriptedPipeline
    , public LongSessionPipelineServices
    , public FinalPassRefining
    , public RecoverySegmentRefining
{
public:
    QCoro::Task<QString> transcribeSegment(std::vector<float> samples) override
    {
        co_return QStringLiteral("recovered %1 samples").arg(samples.size());
    }
    QCoro::Task<QString> refineSegment(QString text, RefinementStyle) override { co_return text; }
    bool chunked = false;
    int finalPasses = 0;
    QList<int> setupsBeforePass; ///< the setups asked for before each final pass
    void setChunkedSessionActive(bool active) override { chunked = active; }
    bool isRefinementAvailable() const override { return false; }
    QCoro::Task<std::optional<QString>> transcribeChunk(std::vector<float> samples, std::stop_token stop) override
    {
        auto holding = holdWhile(holdChunks, stop);
        co_await holding;
        co_return QStringLiteral("chunk of %1 samples").arg(samples.size());
    }
    QCoro::Task<std::optional<TimedTranscript>> transcribeChunkTimed(std::vector<float> samples,
                                                                     std::stop_token stop) override
    {
        auto holding = holdWhile(holdChunks, stop);
        co_await holding;
        co_return TimedTranscript{QStringLiteral("chunk of %1 samples").arg(samples.size()),
                                  QList<TimedWord>{{u"chunk"_qs, 0.5, 1.0}}};
    }
    QCoro::Task<std::optional<SpeakerSeparationResult>> separateSpeakers(std::vector<float> samples,
                                                                         QList<TimedWord> words) override
    {
        separatedSamples = qint64(samples.size());
        separatedWords = words;
        co_return SpeakerSeparationResult{u"Speaker 1: chunk\n\nSpeaker 2: chunk"_qs, {u"1"_qs, u"2"_qs}, 2};
    }
    qint64 separatedSamples = 0;
    QList<TimedWord> separatedWords;
    QCoro::Task<QString> refineSegment(QString text, RefinementStyle, std::stop_token) override { co_return text; }
    QCoro::Task<FinalPassResult> runLongSessionFinalPass(QString assembled, QStringList, QString, qint64,
                                                         std::optional<SpeakerSeparationResult>,
                                                         RefinementRouting, std::stop_token stop) override
    {
        ++finalPasses;
        setupsBeforePass.append(int(initializeCalls.size()));
        auto holding = holdWhile(holdFinalPass, stop);
        co_await holding;
        co_return FinalPassResult{assembled, std::nullopt};
    }
    /// When set, a setup waits at it (a model download under way); the language model is in after it.
    std::shared_ptr<Gate> initializeGate;
    QCoro::Task<void> initialize(bool loadGemma, std::stop_token stop = {}) override
    {
        if (initializeGate) {
            initializeCalls.append(loadGemma);
            auto wait = initializeGate->wait();
            co_await wait;
            gemmaLoaded = gemmaLoaded || loadGemma;
            ready = true;
            co_return;
        }
        auto setup = ScriptedPipeline::initialize(loadGemma, stop);
        co_await setup;
    }
    std::optional<std::pair<std::optional<qint64>, std::optional<QString>>> sessionLabels;
    void setSessionSpeakerLabels(std::optional<qint64> count, std::optional<QString> text) override
    {
        sessionLabels = {count, text};
    }

    // A held operation waits until it is cancelled, then throws as a cancelled one does.
    bool holdChunks = false;
    bool holdFinalPass = false;
    int held = 0;
    int cancelled = 0;
    QCoro::Task<void> holdWhile(bool hold, std::stop_token stop)
    {
        if (stop.stop_requested()) {
            ++cancelled;
            throw CancellationError();
        }
        if (!hold)
            co_return;
        ++held;
        while (!stop.stop_requested())
            co_await QCoro::sleepFor(std::chrono::milliseconds(2));
        ++cancelled;
        throw CancellationError();
    }
};

struct Rig {
    QTemporaryDir dir;
    UserDefaults standard{dir.filePath(QStringLiteral("standard.json"))};
    UserDefaults vocabulary{dir.filePath(QStringLiteral("group.json"))};
    VostrimaneSettings settings{standard, &vocabulary, 16.0};
    FakeBackendFactory backends;
    std::unique_ptr<AudioEngine> engine;
    LongSessionPipeline pipeline;
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakeKeySynthesizer> keys = std::make_shared<FakeKeySynthesizer>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    ManualSleeper clock;
    std::unique_ptr<TextInjector> injector;
    std::unique_ptr<DictationCoordinator> coordinator;
    QStringList copied;
    QList<std::pair<QString, std::optional<RunningApplication>>> pasted;

    Rig()
    {
        AudioEngine::Environment e = instantAudioEnvironment(backends);
        engine = std::make_unique<AudioEngine>(e);

        TextInjector::Environment ie;
        ie.pasteboard = pasteboard;
        ie.keys = keys;
        ie.workspace = workspace;
        ie.isOwnApplication = [](const RunningApplication &a) { return a.processIdentifier == 1; };
        ie.sleep = clock.function();
        injector = std::make_unique<TextInjector>(ie);

        DictationCoordinator::Environment env;
        env.microphoneStatus = [] { return MicrophonePermissionStatus::granted; };
        env.requestMicrophone = []() -> QCoro::Task<MicrophonePermissionStatus> {
            co_return MicrophonePermissionStatus::granted;
        };
        env.frontmostApplication = [] { return std::optional<RunningApplication>(); };
        env.mediaClock = [] { return 0.0; };
        env.now = [] { return std::chrono::steady_clock::now(); };
        env.wallClock = [] { return QDateTime::currentDateTimeUtc(); };
        env.sleep = clock.function();
        env.playSound = [](SoundCue) {};
        env.announce = [](const QString &) {};
        coordinator = std::make_unique<DictationCoordinator>(*engine, pipeline, settings, *injector, env);
        coordinator->idleAudioDiscardSleep = clock.function();
        coordinator->injectText = [this](const QString &text, const std::optional<RunningApplication> &target) {
            pasted.append({text, target});
        };
        coordinator->copyTextToClipboard = [this](const QString &text) { copied.append(text); };
        settings.setLongSessionModeEnabled(true);
    }
    ~Rig()
    {
        engine->stop();
        coordinator.reset();
    }

    FakeCaptureBackend &device() { return *backends.made.back(); }
    bool startRecording()
    {
        if (!coordinator->start())
            return false;
        return QTest::qWaitFor([this] { return coordinator->isRecording() || !coordinator->isStartInFlight(); }) &&
               coordinator->isRecording();
    }
    void speak(double seconds, float value = 0.1f)
    {
        device().push(std::vector<float>(size_t(seconds * 16000), value), 16000);
    }
    /// Stops and lets the fake clock run until processing has ended (auto-recovery waits on it).
    void stopWhileTheClockRuns()
    {
        using namespace std::chrono_literals;
        DictationCoordinator *c = coordinator.get();
        MainTaskHandle stopping = MainTask::launch([c](MainTaskHandle) { return c->stopAndProcess(); });
        QElapsedTimer real;
        real.start();
        while (!stopping->isFinished() && real.elapsed() < 10000) {
            QTest::qWait(2);
            clock.advance(100ms);
        }
        QVERIFY(stopping->isFinished());
    }
};

QStringList sessionFolders()
{
    return QDir(SessionStore::shared().root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

} // namespace

class TestCoordinatorLongSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init() { SessionStore::shared().purgeAll(); }

    // A planned session stopped before its first seal is an ordinary take whose audio the session
    // keeps until its text is delivered.
    void shortSessionKeepsItsAudioUntilTheTakeIsDelivered_data()
    {
        QTest::addColumn<bool>("processingFails");
        QTest::addRow("delivered") << false;
        QTest::addRow("processing failed") << true;
    }

    void shortSessionKeepsItsAudioUntilTheTakeIsDelivered()
    {
        QFETCH(bool, processingFails);
        Rig rig;
        QVERIFY(rig.startRecording());
        QVERIFY(rig.coordinator->activeLongSession());
        QCOMPARE(sessionFolders().size(), 1);
        const QString folder = SessionStore::shared().root() + u'/' + sessionFolders().first();
        // The launch sweep running now leaves the recording session alone.
        SessionStore::shared().reconcile();
        QVERIFY(QFileInfo::exists(folder + u"/journal.json"_qs));

        rig.speak(3.0);
        if (processingFails) {
            const auto failure = std::make_exception_ptr(DictationPipelineFailure(
                DictationPipelineError::transcriptionFailed, std::make_exception_ptr(std::runtime_error("no"))));
            for (int i = 0; i < 8; ++i)
                rig.pipeline.processOutcomes.append(Outcome(failure));
        }
        rig.stopWhileTheClockRuns();
        QTRY_VERIFY(!rig.coordinator->isProcessing());
        QVERIFY(!rig.coordinator->activeLongSession());
        if (!processingFails) {
            QVERIFY(!QFileInfo::exists(folder));
            return;
        }
        const QList<RecoveredSession> kept = SessionStore::shared().recoverableSessions();
        QCOMPARE(kept.size(), 1);
        QVERIFY(!kept[0].existingSegmentURLs.isEmpty());
        RecoverySegmentReader reader(kept[0].existingSegmentURLs);
        const QList<FrameRange> audio = runTask(reader.coveredRanges());
        QCOMPARE(audio, (QList<FrameRange>{FrameRange{0, 48000}}));
        // Starting the next recording discards the retained take without deleting the session's audio.
        QVERIFY(rig.startRecording());
        QVERIFY(QFileInfo::exists(kept[0].existingSegmentURLs.first()));
        runTask(rig.coordinator->cancelRecordingTask());

        // Recovery is refused while busy, then rebuilds the take from the audio on disk.
        TranscriptHistory history(rig.standard, [] { return qint64(30); });
        TranscriptHistory::setShared(&history);
        QVERIFY(rig.startRecording());
        runTask(rig.coordinator->transcribeRecoveredSession(kept[0]));
        QCOMPARE(rig.coordinator->infoMessage(),
                 std::optional(u"Finish the current dictation before recovering a session."_qs));
        runTask(rig.coordinator->cancelRecordingTask());
        runTask(rig.coordinator->transcribeRecoveredSession(kept[0]));
        QVERIFY(!rig.coordinator->isProcessing());
        QCOMPARE(rig.copied.last(), u"recovered 48000 samples"_qs);
        QCOMPARE(rig.coordinator->infoMessage(),
                 std::optional(u"Recovered 3 words — copied to the clipboard. Press Ctrl+V to paste."_qs));
        QCOMPARE(history.entries().size(), 1);
        // The result card and its edits read the recovered row.
        QCOMPARE(rig.pipeline.lastPersistedEntryID, std::optional(history.entries()[0].id));
        QVERIFY(!QFileInfo::exists(folder));
        TranscriptHistory::setShared(nullptr);
    }

    // A capture failure during a long session ends the session through its own finish: the
    // session's sentence is shown, its audio delivered and the session closed, never left running.
    void captureFailureFinishesTheSession_data()
    {
        QTest::addColumn<bool>("deviceGone");
        QTest::addColumn<QString>("message");
        QTest::addRow("disk write failed")
            << false
            << u"Couldn't save all audio to disk. Finishing up your long session to keep what you recorded…"_qs;
        QTest::addRow("input device gone")
            << true
            << u"Recording stopped: audio input device went away. Finishing up your long session to keep what you "
               u"recorded…"_qs;
    }
    void captureFailureFinishesTheSession()
    {
        QFETCH(bool, deviceGone);
        QFETCH(QString, message);
        Rig rig;
        QStringList shown;
        QObject::connect(rig.coordinator.get(), &DictationCoordinator::lastErrorChanged, [&] {
            if (const auto error = rig.coordinator->lastError())
                shown.append(*error);
        });
        QVERIFY(rig.startRecording());
        QVERIFY(rig.coordinator->activeLongSession());
        const QString folder = SessionStore::shared().root() + u'/' + sessionFolders().value(0);
        rig.speak(2.0);
        QTRY_VERIFY(rig.engine->spoolFrameCount() > 0);
        if (deviceGone) {
            rig.engine->stop();
            Q_EMIT rig.engine->inputRouteChangedChanged(true);
        } else {
            Q_EMIT rig.engine->didFailToPersistAudioChanged(true);
        }
        QTRY_VERIFY(!rig.coordinator->isRecording());
        QTRY_VERIFY(!rig.coordinator->isProcessing());
        QVERIFY2(shown.contains(message), qPrintable(shown.join(u" | "_qs)));
        QVERIFY(!rig.coordinator->activeLongSession());
        QCOMPARE(rig.pasted.size(), 1);
        QVERIFY(!QFileInfo::exists(folder)); // delivered: the session is closed
    }

    // The pipeline transcribes before its language model is in: a recovery with refinement on waits
    // for the setup, so that its final pass finds the model; a setup that fails with transcription
    // ready still delivers the per-chunk text.
    void recoveryWaitsForTheLanguageModel_data()
    {
        QTest::addColumn<bool>("refinementOn");
        QTest::addColumn<bool>("modelLoaded");
        QTest::addColumn<bool>("setupFails");
        QTest::addColumn<int>("setups");
        QTest::addRow("refinement on, model still loading") << true << false << false << 1;
        QTest::addRow("refinement on, model loaded") << true << true << false << 0;
        QTest::addRow("refinement off") << false << false << false << 0;
        QTest::addRow("refinement on, the model cannot load") << true << false << true << 1;
    }
    void recoveryWaitsForTheLanguageModel()
    {
        QFETCH(bool, refinementOn);
        QFETCH(bool, modelLoaded);
        QFETCH(bool, setupFails);
        QFETCH(int, setups);
        Rig rig;
        TranscriptHistory history(rig.standard, [] { return qint64(30); });
        TranscriptHistory::setShared(&history);
        rig.settings.setGemmaEnabled(refinementOn);
        rig.pipeline.gemmaLoaded = modelLoaded;
        if (setupFails)
            rig.pipeline.initializeErrors.append(std::make_exception_ptr(std::runtime_error("no model")));
        SessionJournal journal;
        journal.sessionID = QUuid::createUuid();
        journal.startedAt = QDateTime::currentDateTimeUtc();
        journal.style = u"polished"_qs;
        journal.chunks = {{0, 0, 100, 0, 60, 0, ChunkStatus::refined, u"a"_qs, u"One."_qs},
                          {1, 100, 200, 60, 120, 0, ChunkStatus::refined, u"b"_qs, u"Two."_qs}};
        const RecoveredSession session{journal.sessionID, SessionStore::shared().root() + u"/none"_qs, journal, {}};
        runTask(rig.coordinator->transcribeRecoveredSession(session));
        QCOMPARE(rig.pipeline.initializeCalls.size(), setups);
        QCOMPARE(rig.pipeline.setupsBeforePass, QList<int>{setups});
        QCOMPARE(rig.copied, QStringList{u"One.\n\nTwo."_qs});
        QCOMPARE(rig.coordinator->lastError(), std::nullopt);
        QCOMPARE(history.entries().size(), 1);
        TranscriptHistory::setShared(nullptr);
    }

    // A recovery that waits for the language model's download leaves the microphone free: takes
    // start, finish and paste meanwhile, and the recovery runs once the model is in and no take is
    // under way, with the model loaded for its final pass.
    void recoveryWaitingForTheModelLeavesDictationFree_data()
    {
        QTest::addColumn<QString>("modelArrives");
        QTest::addRow("before the take") << u"before"_qs;
        QTest::addRow("while the take records") << u"recording"_qs;
        QTest::addRow("while the take is transcribed") << u"transcribing"_qs;
    }
    void recoveryWaitingForTheModelLeavesDictationFree()
    {
        QFETCH(QString, modelArrives);
        Rig rig;
        rig.settings.setLongSessionModeEnabled(false);
        TranscriptHistory history(rig.standard, [] { return qint64(30); });
        TranscriptHistory::setShared(&history);
        rig.settings.setGemmaEnabled(true);
        rig.pipeline.gemmaLoaded = false;
        rig.pipeline.initializeGate = std::make_shared<Gate>();
        SessionJournal journal;
        journal.sessionID = QUuid::createUuid();
        journal.startedAt = QDateTime::currentDateTimeUtc();
        journal.style = u"polished"_qs;
        journal.chunks = {{0, 0, 100, 0, 60, 0, ChunkStatus::refined, u"a"_qs, u"One."_qs}};
        const RecoveredSession session{journal.sessionID, SessionStore::shared().root() + u"/none"_qs, journal, {}};
        DictationCoordinator *c = rig.coordinator.get();
        MainTaskHandle recovery =
            MainTask::launch([c, session](MainTaskHandle) { return c->transcribeRecoveredSession(session); });
        QTRY_COMPARE(rig.pipeline.initializeCalls.size(), 1);
        QVERIFY(rig.coordinator->isRecoveryWaiting());
        QVERIFY(!rig.coordinator->isProcessing());
        QCOMPARE(rig.coordinator->infoMessage(), std::optional(DictationCoordinator::recoveryWaitsForModelMessage));
        // A second request while one waits is refused.
        runTask(rig.coordinator->transcribeRecoveredSession(session));
        QCOMPARE(rig.pipeline.initializeCalls.size(), 1);
        QCOMPARE(rig.coordinator->infoMessage(),
                 std::optional(u"Finish the current dictation before recovering a session."_qs));

        if (modelArrives == u"before") {
            rig.pipeline.initializeGate->open();
            QTRY_VERIFY(recovery->isFinished());
            QCOMPARE(rig.copied, QStringList{u"One."_qs});
        }
        QVERIFY(rig.startRecording());
        rig.speak(1.0);
        QTRY_COMPARE(rig.engine->spoolFrameCount(), 16000);
        if (modelArrives == u"recording")
            rig.pipeline.initializeGate->open();
        MainTaskHandle stopping;
        if (modelArrives == u"transcribing") {
            rig.pipeline.processGate = std::make_shared<Gate>();
            stopping = MainTask::launch([c](MainTaskHandle) { return c->stopAndProcess(); });
            QTRY_VERIFY(rig.coordinator->isProcessing() && !rig.coordinator->isRecording());
            rig.pipeline.initializeGate->open();
            drainEvents();
            QVERIFY(!recovery->isFinished());
            rig.pipeline.processGate->open();
            QTRY_VERIFY(stopping->isFinished());
        } else {
            drainEvents();
            if (modelArrives == u"recording")
                QVERIFY(!recovery->isFinished());
            rig.stopWhileTheClockRuns();
        }
        QCOMPARE(rig.pasted.size(), 1);
        QCOMPARE(rig.pasted[0].first, u"text of 16000 samples"_qs);
        QTRY_VERIFY(recovery->isFinished());
        QVERIFY(!rig.coordinator->isProcessing());
        QVERIFY(!rig.coordinator->isRecoveryWaiting());
        QCOMPARE(rig.copied.last(), u"One."_qs);
        QCOMPARE(rig.pipeline.finalPasses, 1);
        QCOMPARE(rig.pipeline.initializeCalls.size(), 1);
        QCOMPARE(history.entries().size(), 1); // the scripted take stores nothing of its own
        TranscriptHistory::setShared(nullptr);
    }

    // Quitting while a take records or is still being transcribed moves its audio into a recovery
    // session, which recovery then transcribes whole; a delivered take, an idle coordinator and a
    // long session (journaled already) add nothing.
    void quittingKeepsAnUnfinishedTake_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("kept");
        QTest::addRow("recording") << u"recording"_qs << true;
        QTest::addRow("transcribing") << u"transcribing"_qs << true;
        QTest::addRow("delivered") << u"delivered"_qs << false;
        QTest::addRow("idle") << u"idle"_qs << false;
        QTest::addRow("long session") << u"long session"_qs << false;
    }
    void quittingKeepsAnUnfinishedTake()
    {
        QFETCH(QString, state);
        QFETCH(bool, kept);
        Rig rig;
        rig.settings.setLongSessionModeEnabled(state == u"long session");
        MainTaskHandle stopping;
        if (state != u"idle") {
            QVERIFY(rig.startRecording());
            rig.speak(2.0);
            QTRY_COMPARE(rig.engine->spoolFrameCount(), 32000);
        }
        if (state == u"transcribing") {
            rig.pipeline.processGate = std::make_shared<Gate>();
            DictationCoordinator *c = rig.coordinator.get();
            stopping = MainTask::launch([c](MainTaskHandle) { return c->stopAndProcess(); });
            QTRY_VERIFY(rig.coordinator->isProcessing() && !rig.coordinator->isRecording());
        } else if (state == u"delivered") {
            rig.stopWhileTheClockRuns();
            QCOMPARE(rig.pasted.size(), 1);
        }
        const QString spoolFile = rig.engine->spool() ? rig.engine->spool()->fileUrl() : QString();
        const QStringList before = sessionFolders();

        const std::optional<QString> folder = rig.coordinator->keepUnfinishedTakeForRecovery();
        if (!kept) {
            QCOMPARE(folder, std::nullopt);
            QCOMPARE(sessionFolders(), before);
            if (state == u"long session")
                runTask(rig.coordinator->cancelRecordingTask());
            return;
        }
        QVERIFY(!rig.coordinator->isRecording());
        QTRY_VERIFY(!rig.engine->isRecording());
        QVERIFY(folder);
        QVERIFY(!QFileInfo::exists(spoolFile));
        const QList<RecoveredSession> sessions = SessionStore::shared().recoverableSessions();
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(sessions[0].directoryURL, *folder);
        QVERIFY(sessions[0].journal.chunks.isEmpty());
        QCOMPARE(sessions[0].journal.style, rawValue(rig.settings.style()));
        QCOMPARE(sessions[0].existingSegmentURLs.size(), 1);
        // Out of the spool folder, the next launch's sweep of leftover spool files cannot reach it;
        // the store's own sweep keeps it.
        QVERIFY(!sessions[0].existingSegmentURLs[0].startsWith(AudioEngine::defaultSpoolDirectory()));
        SessionStore::shared().reconcile();
        QVERIFY(QFileInfo::exists(sessions[0].existingSegmentURLs[0]));

        if (stopping) {
            runTask(rig.coordinator->cancelProcessingTask());
            QTRY_VERIFY(stopping->isFinished());
        }
        QVERIFY(rig.pasted.isEmpty());
        TranscriptHistory history(rig.standard, [] { return qint64(30); });
        TranscriptHistory::setShared(&history);
        runTask(rig.coordinator->transcribeRecoveredSession(sessions[0]));
        TranscriptHistory::setShared(nullptr);
        QCOMPARE(rig.copied, QStringList{u"recovered 32000 samples"_qs});
        QCOMPARE(history.entries().size(), 1);
        QVERIFY(!QFileInfo::exists(*folder));
    }

    // A session manager about to end the session asks to save: the take goes on, its audio so far
    // held by a recovery session that a kill could not take away. A cancelled logout lets the take
    // finish and paste as usual and removes the session; the real quit leaves the whole take there;
    // a take the user cancels leaves nothing behind.
    void sessionEndKeepsTheTakeWithoutEndingIt_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("then");
        QTest::addRow("recording, logout cancelled") << u"recording"_qs << u"delivered"_qs;
        QTest::addRow("recording, then the quit") << u"recording"_qs << u"quit"_qs;
        QTest::addRow("recording, then cancelled by the user") << u"recording"_qs << u"cancelled"_qs;
        QTest::addRow("transcribing, logout cancelled") << u"transcribing"_qs << u"delivered"_qs;
        QTest::addRow("transcribing, then the quit") << u"transcribing"_qs << u"quit"_qs;
        QTest::addRow("idle") << u"idle"_qs << u"delivered"_qs;
        QTest::addRow("long session, logout cancelled") << u"long session"_qs << u"delivered"_qs;
    }
    void sessionEndKeepsTheTakeWithoutEndingIt()
    {
        QFETCH(QString, state);
        QFETCH(QString, then);
        Rig rig;
        rig.settings.setLongSessionModeEnabled(state == u"long session");
        TranscriptHistory history(rig.standard, [] { return qint64(30); });
        TranscriptHistory::setShared(&history);
        const auto cleanup = qScopeGuard([] { TranscriptHistory::setShared(nullptr); });
        DictationCoordinator *c = rig.coordinator.get();
        if (state == u"idle") {
            QCOMPARE(rig.coordinator->secureTakeForSessionEnd(), std::nullopt);
            QVERIFY(sessionFolders().isEmpty());
            return;
        }
        QVERIFY(rig.startRecording());
        rig.speak(2.0);
        QTRY_COMPARE(rig.engine->spoolFrameCount(), 32000);
        const QStringList before = sessionFolders();
        MainTaskHandle stopping;
        if (state == u"transcribing") {
            rig.pipeline.processGate = std::make_shared<Gate>();
            stopping = MainTask::launch([c](MainTaskHandle) { return c->stopAndProcess(); });
            QTRY_VERIFY(rig.coordinator->isProcessing() && !rig.coordinator->isRecording());
        }

        const std::optional<QString> folder = rig.coordinator->secureTakeForSessionEnd();
        QVERIFY(folder);
        if (state == u"long session") {
            // Its own session, journaled as it goes; nothing else is made and the take goes on.
            QCOMPARE(sessionFolders(), before);
            QCOMPARE(rig.coordinator->activeSessionDirectory(), folder);
            QVERIFY(rig.coordinator->isRecording());
            rig.stopWhileTheClockRuns();
            QTRY_VERIFY(!rig.coordinator->isProcessing());
            QCOMPARE(rig.pasted.size(), 1);
            return;
        }
        QCOMPARE(sessionFolders().size(), before.size() + 1);
        QCOMPARE(rig.coordinator->isRecording(), state == u"recording");
        QCOMPARE(rig.coordinator->isProcessing(), state == u"transcribing");
        // What was recorded so far is in the session folder, readable as it stands, as a kill would
        // leave it; while this run holds the take, the session is not offered.
        const QStringList files = QDir(*folder).entryList({u"*.caf"_qs}, QDir::Files);
        QCOMPARE(files.size(), 1);
        QCOMPARE(rig.engine->spool()->fileUrl(), *folder + u'/' + files[0]);
        RecoverySegmentReader reader(QStringList{*folder + u'/' + files[0]});
        QCOMPARE(runTask(reader.coveredRanges()), (QList<FrameRange>{FrameRange{0, 32000}}));
        QVERIFY(SessionStore::shared().recoverableSessions().isEmpty());
        // A second request keeps the same session.
        QCOMPARE(rig.coordinator->secureTakeForSessionEnd(), folder);
        QCOMPARE(sessionFolders().size(), before.size() + 1);

        qint64 frames = 32000;
        if (state == u"recording") {
            rig.speak(1.0);
            frames = 48000;
            QTRY_COMPARE(rig.engine->spoolFrameCount(), frames);
        }
        if (then == u"cancelled") {
            runTask(rig.coordinator->cancelRecordingTask());
            QVERIFY(!QFileInfo::exists(*folder));
            QCOMPARE(sessionFolders(), before);
            QVERIFY(rig.pasted.isEmpty());
            return;
        }
        if (then == u"delivered") {
            if (stopping) {
                rig.pipeline.processGate->open();
                QTRY_VERIFY(stopping->isFinished());
            } else {
                rig.stopWhileTheClockRuns();
            }
            QTRY_VERIFY(!rig.coordinator->isProcessing());
            QCOMPARE(rig.pasted.size(), 1);
            QCOMPARE(rig.pasted[0].first, u"text of %1 samples"_qs.arg(frames));
            QVERIFY(!QFileInfo::exists(*folder));
            QCOMPARE(sessionFolders(), before);
            // The finished take is the engine's again, where it keeps one.
            QVERIFY(rig.engine->spool()->fileUrl().startsWith(AudioEngine::defaultSpoolDirectory()));
            QVERIFY(QFileInfo::exists(rig.engine->spool()->fileUrl()));
            return;
        }
        // The quit: the whole take stays in that session, which the next launch offers.
        QCOMPARE(rig.coordinator->keepUnfinishedTakeForRecovery(), folder);
        QVERIFY(!rig.coordinator->isRecording());
        const QList<RecoveredSession> sessions = SessionStore::shared().recoverableSessions();
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(sessions[0].directoryURL, *folder);
        if (stopping) {
            runTask(rig.coordinator->cancelProcessingTask());
            QTRY_VERIFY(stopping->isFinished());
            QVERIFY(QFileInfo::exists(*folder + u'/' + files[0]));
        }
        QVERIFY(rig.pasted.isEmpty());
        runTask(rig.coordinator->transcribeRecoveredSession(sessions[0]));
        QCOMPARE(rig.copied, QStringList{u"recovered %1 samples"_qs.arg(frames)});
        QVERIFY(!QFileInfo::exists(*folder));
    }

    // A session past its first seal is cut and journaled while it records; the stop drains it,
    // runs the final pass, delivers to the history and the clipboard (never pasted) and removes it.
    void longSessionIsChunkedWhileRecordingAndDeliveredAtTheEnd_data()
    {
        QTest::addColumn<int>("cancelDuring"); // 0: not cancelled, 1: the drain, 2: the final pass
        QTest::addRow("delivered") << 0;
        QTest::addRow("Cancel Processing during the drain") << 1;
        QTest::addRow("Cancel Processing during the final pass") << 2;
    }
    void longSessionIsChunkedWhileRecordingAndDeliveredAtTheEnd()
    {
        QFETCH(int, cancelDuring);
        Rig rig;
        TranscriptHistory history(rig.standard, [] { return qint64(30); });
        TranscriptHistory::setShared(&history);
        QVERIFY(rig.startRecording());
        // Thirteen minutes, fed no faster than the spool writes them to disk.
        for (int minute = 0; minute < 13; ++minute) {
            rig.speak(60);
            QTRY_VERIFY(rig.engine->spool()->framesWrittenToDisk() == rig.engine->spool()->frameCount());
        }
        QVERIFY(!rig.coordinator->lastError());
        const QString folder = SessionStore::shared().root() + u'/' + sessionFolders().value(0);
        auto journaledChunks = [&] {
            try {
                return SessionJournal::read(folder + u"/journal.json"_qs).chunks.size();
            } catch (const std::exception &) {
                return qsizetype(-1); // not written yet
            }
        };
        QTRY_VERIFY_WITH_TIMEOUT(journaledChunks() == 2, 15000);
        QVERIFY(rig.pipeline.chunked);
        QCOMPARE(rig.coordinator->longSessionChunkProgress().completed, 2);

        if (cancelDuring) {
            // The stop waits in the held step until Cancel Processing reaches it; the chunk texts
            // so far are still delivered.
            rig.pipeline.holdChunks = cancelDuring == 1;
            rig.pipeline.holdFinalPass = cancelDuring == 2;
            DictationCoordinator *c = rig.coordinator.get();
            MainTaskHandle stopping = MainTask::launch([c](MainTaskHandle) { return c->stopAndProcess(); });
            QTRY_COMPARE_WITH_TIMEOUT(rig.pipeline.held, 1, 15000);
            if (cancelDuring == 1) {
                QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Long-session drain stopped"_qs));
                QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Long session KEPT"_qs));
            }
            runTask(rig.coordinator->cancelProcessingTask());
            QTRY_VERIFY(stopping->isFinished());
            QVERIFY(!rig.coordinator->isProcessing());
            QCOMPARE(rig.pipeline.cancelled, cancelDuring == 1 ? 2 : 1); // a drained chunk also skips the pass
            QCOMPARE(rig.pipeline.finalPasses, 1);
            QCOMPARE(rig.coordinator->lastError(), std::nullopt);
            QCOMPARE(rig.copied.size(), 1);
            QCOMPARE(rig.copied[0].count(u"chunk of"_qs), cancelDuring == 1 ? 2 : 3);
            QCOMPARE(history.entries().size(), 1);
            // Audio the drain never reached keeps the session for recovery.
            QCOMPARE(QFileInfo::exists(folder), cancelDuring == 1);
            if (cancelDuring == 1)
                QVERIFY(rig.coordinator->infoMessage()->endsWith(LongSessionNotes::untranscribedNote));
            TranscriptHistory::setShared(nullptr);
            return;
        }
        rig.stopWhileTheClockRuns();
        QTRY_VERIFY(!rig.coordinator->isProcessing());
        QVERIFY(!rig.pipeline.chunked);
        QCOMPARE(rig.pipeline.finalPasses, 1);
        QVERIFY(rig.pasted.isEmpty());
        QCOMPARE(rig.copied.size(), 1);
        QCOMPARE(rig.copied[0].count(u"chunk of"_qs), 3);
        QVERIFY(rig.coordinator->infoMessage()->startsWith(u"Long session ready — 12 words"_qs));
        QCOMPARE(history.entries().size(), 1);
        QCOMPARE(rig.pipeline.lastPersistedEntryID, std::optional(history.entries()[0].id));
        QCOMPARE(history.entries()[0].durationSeconds, std::optional<qint64>(780));
        // Speaker labels of the whole session go into the history entry of a polished session.
        QCOMPARE(rig.pipeline.separatedSamples, 780 * 16000);
        QCOMPARE(rig.pipeline.separatedWords.size(), 3);
        QCOMPARE(rig.pipeline.separatedWords.last().start, 600.5);
        QCOMPARE(history.entries()[0].speakerCount, std::optional<qint64>(2));
        QVERIFY(history.entries()[0].labeledRawText->startsWith(u"Speaker 1:"_qs));
        // The pipeline shows the labels; its speaker count belongs to meeting notes only.
        QCOMPARE(rig.pipeline.sessionLabels->first, std::nullopt);
        QCOMPARE(rig.pipeline.sessionLabels->second, history.entries()[0].labeledRawText);
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(rig.coordinator->longSessionChunkProgress().knownTotal, std::optional<int>(3));
        TranscriptHistory::setShared(nullptr);
    }
};

QTEST_MAIN(TestCoordinatorLongSession)
#include "tst_coordinatorlongsession.moc"
