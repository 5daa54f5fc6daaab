// The dictation coordinator over a real AudioEngine on a fake capture device, a scripted pipeline,
// a fake clock and recorded deliveries.

#include "CoordinatorDoubles.h"

#include "../audio/FakeCapture.h"
#include "tests/shared/TestTasks.h"

#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/audio/AudioSpoolError.h"
#include "SharedCore/coordinator/DictationCoordinator.h"
#include "SharedCore/coordinator/SpeakerBackfillSource.h"
#include "SharedCore/coordinator/TextInjector.h"
#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/longsession/SessionStore.h"
#include "SharedCore/longsession/chunking/LiveChunkWorkerEnvironment.h"
#include "SharedCore/model/SilenceAutoStop.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/audio/AudioFileIO.h"
#include "platform/defaults/UserDefaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {


// Turns a code into a throwable pipeline failure for `ScriptedPipeline` outcomes. The three codes
// named first come from their own factories; the rest wrap a runtime_error reading "engine said
// no". `autoRecovery_data` passes that same text to `errorDescription`, so changing it here breaks
// those expected messages.
std::exception_ptr pipelineError(DictationPipelineError code)
{
    switch (code) {
    case DictationPipelineError::notInitialized:
        return std::make_exception_ptr(DictationPipelineFailure::notInitialized());
    case DictationPipelineError::busy:
        return std::make_exception_ptr(DictationPipelineFailure::busy());
    case DictationPipelineError::transcriberUnavailable:
        return std::make_exception_ptr(DictationPipelineFailure::transcriberUnavailable(QStringLiteral("Parakeet")));
    default:
        return std::make_exception_ptr(
            DictationPipelineFailure(code, std::make_exception_ptr(std::runtime_error("engine said no"))));
    }
}

/// The concrete pipeline's speaker services, scripted.
struct FakeBackfillSource : SpeakerBackfillSource {
    // One default-constructed word is enough to make the list non-empty. Tests leave this as it
    // is, so whether a backfill runs in `speakerBackfill` depends on the take's length and the
    // setting, not on missing words.
    std::optional<QList<TimedWord>> words = QList<TimedWord>{TimedWord{}};
    std::optional<QUuid> entry = QUuid::createUuid();
    bool attempted = false;
    std::optional<Labels> labels = Labels{QStringLiteral("Speaker 1: hello\n\nSpeaker 2: hi"), 2};
    // Sample count of each separation request, in call order; its size tells a test how often
    // separation ran.
    QList<size_t> separated;
    QList<std::pair<QUuid, int>> stored;
    std::optional<QString> labeledRaw;
    std::optional<QList<TimedWord>> pendingBackfillTimedWords() const override { return words; }
    std::optional<QUuid> lastPersistedEntryID() const override { return entry; }
    bool diarizeAttemptedThisRun() const override { return attempted; }
    QCoro::Task<std::optional<Labels>> separateSpeakers(std::vector<float> samples, QList<TimedWord>) override
    {
        separated.append(samples.size());
        // Answers with a copy, so `labels` keeps its value and `speakerBackfill` can still compare
        // it with the text handed to `setCurrentLabeledRawText`.
        std::optional<Labels> answer = labels;
        co_return answer;
    }
    void setCurrentLabeledRawText(const QString &text) override { labeledRaw = text; }
    // Keeps the entry id and the speaker count but not the labelled text, and reports success, so
    // the failed-store path is not exercised by this double.
    bool storeLabels(const QUuid &id, const Labels &l) override
    {
        stored.append({id, l.speakerCount});
        return true;
    }
};

/// Writes audio files as usual but cannot open them again, like a spool damaged on disk.
struct UnreadableFileIO : AudioFileIO {
    std::unique_ptr<AudioFileWriter> createCaf(const QString &path, double sampleRate, int channels) override
    {
        // Writing goes through the real file code. A take therefore records normally and the
        // damage shows up first when the stop path reads the spool back.
        return SndfileAudioFileIO::shared()->createCaf(path, sampleRate, channels);
    }
    std::unique_ptr<AudioFileReader> open(const QString &) override
    {
        throw std::runtime_error("the file is damaged");
    }
};

/// Writes audio files anywhere but under one folder, like a volume that refuses new files there.
struct NoFilesUnder : AudioFileIO {
    explicit NoFilesUnder(QString folder)
        : folder(std::move(folder))
    { }
    QString folder;
    std::unique_ptr<AudioFileWriter> createCaf(const QString &path, double sampleRate, int channels) override
    {
        // A plain prefix match on the path. With `SessionStore::defaultRoot()` as the folder, the
        // ordinary spool elsewhere opens fine and the refusal hits just the move into the session
        // folder.
        if (path.startsWith(folder))
            throw std::runtime_error("no room for new files");
        return SndfileAudioFileIO::shared()->createCaf(path, sampleRate, channels);
    }
    std::unique_ptr<AudioFileReader> open(const QString &path) override
    {
        return SndfileAudioFileIO::shared()->open(path);
    }
};

/// The pipeline's long-session side: every chunk reads "long words".
struct ChunkServices : LongSessionPipelineServices {
    void setChunkedSessionActive(bool) override {}
    bool isRefinementAvailable() const override { return false; }
    QCoro::Task<std::optional<QString>> transcribeChunk(std::vector<float>, std::stop_token) override
    {
        // Two words on purpose: `autoExtend` checks both the copied text and the "2 words" in the
        // closing message against this answer.
        co_return QStringLiteral("long words");
    }
    QCoro::Task<std::optional<TimedTranscript>> transcribeChunkTimed(std::vector<float>, std::stop_token) override
    {
        // Gives no timed transcript, so callers have to work from the plain text of
        // `transcribeChunk`.
        co_return std::nullopt;
    }
    QCoro::Task<QString> refineSegment(QString text, RefinementStyle, std::stop_token) override { co_return text; }
};

// Builds one complete coordinator with its real engine and injector, and scripts or records what
// surrounds them. Member order matters: `settings` refers to the two defaults stores, whose files
// are inside `dir`, and the coordinator refers to engine, pipeline, settings and injector, so
// those come first. Tests change fields such as `mic`, `front` or `freeBytes` directly, because
// the environment callbacks read them at the time of the call.
struct Rig {
    QTemporaryDir dir;
    UserDefaults standard{dir.filePath(QStringLiteral("standard.json"))};
    UserDefaults vocabulary{dir.filePath(QStringLiteral("group.json"))};
    VostrimaneSettings settings{standard, &vocabulary, 16.0};
    FakeBackendFactory backends;
    std::unique_ptr<AudioEngine> engine;
    ScriptedPipeline pipeline;
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakeKeySynthesizer> keys = std::make_shared<FakeKeySynthesizer>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    // One fake clock serves the injector, the coordinator's sleeps and the idle discard. Nothing
    // that sleeps on it wakes until a test calls `advance`, so a single advance can fire several
    // timers at once.
    ManualSleeper clock;
    std::unique_ptr<TextInjector> injector;
    std::unique_ptr<DictationCoordinator> coordinator;

    MicrophonePermissionStatus mic = MicrophonePermissionStatus::granted;
    std::optional<RunningApplication> front = app(42, QStringLiteral("gedit"));
    // Read by the silence detector and moved by `levels`. It is separate from `now`, so feeding
    // levels does not make the recording longer and moving `now` does not add silence.
    double media = 0;
    // Steady time behind the toggle debounce and the recording's duration. It stands still until a
    // test adds to it.
    std::chrono::steady_clock::time_point now{};
    QList<SoundCue> sounds;
    QStringList announcements;
    qint64 freeBytes = qint64(1) << 40; ///< on every volume
    // Filled by the replacement for `injectText` installed in the constructor, so by default the
    // real injector is bypassed. Tests of the paste itself put a callback to `injector` in its
    // place, and this list then stays empty.
    QList<std::pair<QString, std::optional<RunningApplication>>> pasted;
    QStringList copied;

    // The optional hook edits the audio environment before the engine is built from it. That is
    // the moment to swap file access, converter, capacity or ceiling.
    explicit Rig(const std::function<void(AudioEngine::Environment &)> &audio = {})
    {
        AudioEngine::Environment e = instantAudioEnvironment(backends);
        if (audio)
            audio(e);
        engine = std::make_unique<AudioEngine>(e);

        TextInjector::Environment ie;
        ie.pasteboard = pasteboard;
        ie.keys = keys;
        ie.workspace = workspace;
        // Process id 1 stands for this application itself. The default front window has id 42, so
        // it counts as a foreign window that can receive a paste.
        ie.isOwnApplication = [](const RunningApplication &a) { return a.processIdentifier == 1; };
        ie.sleep = clock.function();
        injector = std::make_unique<TextInjector>(ie);

        DictationCoordinator::Environment env;
        env.microphoneStatus = [this] { return mic; };
        // The prompt answers with the current `mic` value, so leaving it at `notDetermined` plays
        // a user who did not grant access.
        env.requestMicrophone = [this]() -> QCoro::Task<MicrophonePermissionStatus> { co_return mic; };
        env.frontmostApplication = [this] { return front; };
        env.mediaClock = [this] { return media; };
        env.now = [this] { return now; };
        env.wallClock = [] { return QDateTime::currentDateTimeUtc(); };
        env.sleep = clock.function();
        env.playSound = [this](SoundCue cue) { sounds.append(cue); };
        env.announce = [this](const QString &text) { announcements.append(text); };
        // Gives the same figure whatever path is asked about. This is the coordinator's view of
        // the disk; the engine has its own `capacity` callback, which `captureFailures` overrides.
        env.freeBytes = [this](const QString &) { return std::optional(freeBytes); };
        coordinator = std::make_unique<DictationCoordinator>(*engine, pipeline, settings, *injector, env);
        // Set apart from `env.sleep` because the idle discard has a sleep function of its own;
        // pointing it at the same clock lets tests skip its half hour.
        coordinator->idleAudioDiscardSleep = clock.function();
        coordinator->injectText = [this](const QString &text, const std::optional<RunningApplication> &target) {
            pasted.append({text, target});
        };
        coordinator->copyTextToClipboard = [this](const QString &text) { copied.append(text); };
    }
    // The coordinator is destroyed by hand because fields such as `pasted`, `copied` and `sounds`
    // are declared after it and would otherwise be gone first, while its callbacks still write to
    // them. The engine is stopped beforehand, so capture has ended by the time the coordinator
    // goes.
    ~Rig()
    {
        engine->stop();
        coordinator.reset();
    }

    // The backend made last. Needs a start that got as far as creating a device, since `back()` on
    // an empty container is undefined.
    FakeCaptureBackend &device() { return *backends.made.back(); }
    /// A device that takes `ms` to start, so that a start task stays suspended on the engine.
    void slowDevice(int ms)
    {
        backends.configure = [ms](FakeCaptureBackend &b, int) {
            b.format = CaptureFormat{16000, 1, true};
            // Sleeps in real time, not on the fake clock, so tests using it wait with QTRY macros.
            // Set this up before `start`, as the configuration is applied to backends made
            // afterwards.
            b.onStart = [ms] { QThread::msleep(ms); };
        };
    }

    bool startRecording()
    {
        if (!coordinator->start())
            return false;
        // Waits until recording begins or the start has ended without it. The second condition
        // lets a failed start return at once and not use up the whole timeout; the final check
        // then tells the two endings apart.
        return QTest::qWaitFor([this] { return coordinator->isRecording() || !coordinator->isStartInFlight(); }) &&
               coordinator->isRecording();
    }
    void speak(double seconds, float value = 0.1f)
    {
        // Pushes a constant signal at 16,000 samples per second of speech, so 2.0 s gives the
        // 32,000 samples tests look for in `processedSampleCounts`. All of it is handed over
        // without waiting, and neither `now` nor `media` moves.
        device().push(std::vector<float>(size_t(seconds * 16000), value), 1600);
    }
    // Runs the stop to its end without touching the fake clock. Use it where processing needs no
    // pause; a take that has to back off needs `stopWhileTheClockRuns`.
    void stop() { runTask(coordinator->stopAndProcess()); }
    /// Stops and lets the fake clock run until processing has ended.
    void stopWhileTheClockRuns()
    {
        DictationCoordinator *c = coordinator.get();
        // Launched as its own task so that the loop below can move the clock while the stop is
        // suspended in a sleep.
        MainTaskHandle stopping = MainTask::launch([c](MainTaskHandle) { return c->stopAndProcess(); });
        QElapsedTimer real;
        real.start();
        // Each round lets the event loop run for 2 ms of real time and then adds 100 ms of fake
        // time, so a 400 ms back-off takes about four rounds. The 10 s limit is real time and
        // keeps a stuck stop from hanging the run.
        while (!stopping->isFinished() && real.elapsed() < 10000) {
            QTest::qWait(2);
            clock.advance(100ms);
        }
        QVERIFY(stopping->isFinished());
    }
    /// One ordinary take of `seconds` of audio, stopped and processed.
    void dictate(double seconds = 2)
    {
        // QVERIFY returns from this helper alone. If the start fails, the calling test carries on
        // and its own checks run on a take that was not made.
        QVERIFY(startRecording());
        speak(seconds);
        stop();
    }
    /// Silence-detector levels, one every 50 ms of the media clock.
    void levels(float level, double seconds)
    {
        // The tiny margin absorbs the rounding from adding 0.05 repeatedly, which could otherwise
        // yield one sample too many: 0.5 s must give ten samples, not eleven. The media clock
        // moves before the level is judged, and 0 seconds feeds nothing, which rows without a band
        // rely on.
        for (double t = 0; t < seconds - 1e-9; t += 0.05) {
            media += 0.05;
            coordinator->evaluateSilence(level);
        }
    }
};

} // namespace

// Each test builds its own `Rig`, so no settings, clock or recorded deliveries carry over. Where a
// slot has a `_data` partner, Qt Test calls it once for each row, and QFETCH and QTEST find the
// columns by the names given there. Starts and processing run as tasks on the event loop, which is
// why results are awaited with QTRY macros and not read straight after a call.
class TestDictationCoordinator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Moves QStandardPaths to its test locations before the first test, so that code looking up
    // folders through it does not write among the user's own files.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // The plain path from start to paste, and the state the coordinator should be left in. Other
    // tests vary one condition of this one.
    void aTakeIsRecordedProcessedAndPastedIntoTheFrontWindow()
    {
        Rig rig;
        QSignalSpy recording(rig.coordinator.get(), &DictationCoordinator::isRecordingChanged);
        QVERIFY(rig.startRecording());
        QCOMPARE(rig.coordinator->targetApp(), rig.front);
        QCOMPARE(rig.pipeline.progress, QStringLiteral("Listening…"));
        QCOMPARE(rig.sounds, QList<SoundCue>{SoundCue::start});
        rig.speak(2.0);
        rig.stop();

        QVERIFY(!rig.coordinator->isRecording());
        QVERIFY(!rig.coordinator->isProcessing());
        // 2.0 s at 16,000 samples per second: the take reaches the pipeline whole and in a single
        // call. The flag checked next says it counts towards the statistics, unlike a retry.
        QCOMPARE(rig.pipeline.processedSampleCounts, QList<size_t>{32000});
        QCOMPARE(rig.pipeline.processRecordStats, QList<bool>{true});
        QCOMPARE(rig.pasted.size(), 1);
        QCOMPARE(rig.pasted.first().first, QStringLiteral("text of 32000 samples"));
        QCOMPARE(rig.pasted.first().second, rig.front);
        QCOMPARE(rig.announcements, QStringList{QStringLiteral("Transcript ready")});
        QCOMPARE(rig.sounds, (QList<SoundCue>{SoundCue::start, SoundCue::stop}));
        QCOMPARE(rig.coordinator->lastError(), std::nullopt);
        // The target is dropped once the text is delivered, so a later take cannot paste into this
        // window by mistake.
        QCOMPARE(rig.coordinator->targetApp(), std::nullopt);
        // The window's style is remembered for its next dictation; the idle discard is armed.
        QCOMPARE(rig.settings.perAppStyleMemory().value(QStringLiteral("gedit")), QStringLiteral("polished"));
        QVERIFY(rig.coordinator->hasIdleAudioDiscardTask());
        // One change to recording and one back; a third signal would mean the state flickered on
        // the way.
        QCOMPARE(recording.size(), 2);
    }

    void warmLoadOnlyWhenThePipelineIsNotReady()
    {
        Rig ready;
        QVERIFY(ready.startRecording());
        QVERIFY(ready.pipeline.initializeCalls.isEmpty());

        Rig cold;
        cold.pipeline.ready = false;
        cold.settings.setGemmaEnabled(false);
        QVERIFY(cold.startRecording());
        // The warm load runs beside the recording, so its call is awaited. The recorded `false` is
        // the Gemma setting made above, passed on to `initialize`.
        QTRY_COMPARE(cold.pipeline.initializeCalls, QList<bool>{false});
        // A warm load that fails is only logged; the stop path loads again.
        Rig failing;
        failing.pipeline.ready = false;
        failing.pipeline.initializeErrors = {std::make_exception_ptr(std::runtime_error("no model")),
                                             std::make_exception_ptr(std::runtime_error("still no model"))};
        QVERIFY(failing.startRecording());
        // Waiting here makes sure the warm load has used up the first scripted error; otherwise
        // the count below could come out differently.
        QTRY_COMPARE(failing.pipeline.initializeCalls.size(), 1);
        QCOMPARE(failing.coordinator->lastError(), std::nullopt);
        failing.speak(1.0);
        failing.stopWhileTheClockRuns();
        // Three loads: the warm one fails with "no model", the first on the stop path with "still
        // no model", and the next finds no scripted error left and succeeds. The take is then
        // delivered as usual.
        QCOMPARE(failing.pipeline.initializeCalls.size(), 3);
        QCOMPARE(failing.pasted.size(), 1);
    }

    void secondStartWhileTheFirstIsStillStartingIsRefused()
    {
        Rig rig;
        // 300 ms of real start time leaves a window in which the start is accepted but recording
        // has not begun.
        rig.slowDevice(300);
        QVERIFY(rig.coordinator->start());
        QVERIFY(rig.coordinator->isStartInFlight());
        QVERIFY(!rig.coordinator->isRecording());
        QVERIFY(!rig.coordinator->start());
        QTRY_VERIFY(rig.coordinator->isRecording());
        // The refused call must not have opened a second capture device.
        QCOMPARE(int(rig.backends.made.size()), 1);
        rig.speak(1.0);
        rig.stop();
        QCOMPARE(rig.pipeline.processedSampleCounts.size(), 1);
    }

    void startGateRefusals()
    {
        Rig rig;
        rig.mic = MicrophonePermissionStatus::denied;
        // A denied microphone is refused inside `start` itself, before a capture device is made,
        // and asks for the settings page because prompting again would not help.
        QVERIFY(!rig.coordinator->start());
        QCOMPARE(rig.coordinator->lastError(), DictationCoordinator::microphoneDeniedMessage);
        QVERIFY(rig.coordinator->permissionDeniedRequiresSettings());
        QVERIFY(rig.backends.made.empty());

        rig.mic = MicrophonePermissionStatus::granted;
        rig.pipeline.externalActive = true;
        QVERIFY(!rig.coordinator->start());
        // Running refinement elsewhere is a passing condition, so it is reported as information
        // and not as an error.
        QCOMPARE(rig.coordinator->infoMessage(), DictationCoordinator::refinementBusyMessage);

        rig.pipeline.externalActive = false;
        QVERIFY(rig.startRecording());
        // A successful start clears what the earlier denial left behind, both the flag and the
        // message.
        QVERIFY(!rig.coordinator->permissionDeniedRequiresSettings());
        QCOMPARE(rig.coordinator->lastError(), std::nullopt);
    }

    void refusedPromptEndsTheStart()
    {
        Rig rig;
        rig.mic = MicrophonePermissionStatus::notDetermined;
        // With the permission still open, `start` can only answer that it has begun. The refusal
        // arrives later from the prompt, so it shows as a start that ends without recording.
        QVERIFY(rig.coordinator->start());
        QTRY_VERIFY(!rig.coordinator->isStartInFlight());
        QVERIFY(!rig.coordinator->isRecording());
        QCOMPARE(rig.coordinator->lastError(), DictationCoordinator::microphoneDeniedMessage);
    }

    void aFailingEngineStartShowsItsReason()
    {
        Rig rig;
        // A device without a format makes the engine's own start fail. That happens inside the
        // start task, after `start` has already returned true, so the reason has to reach the user
        // through `lastError`.
        rig.backends.configure = [](FakeCaptureBackend &b, int) { b.format.reset(); };
        QVERIFY(rig.coordinator->start());
        QTRY_VERIFY(!rig.coordinator->isStartInFlight());
        QVERIFY(!rig.coordinator->isRecording());
        QVERIFY(rig.coordinator->lastError().has_value());
    }

    void releaseDuringTheStartDropsTheTake()
    {
        Rig rig;
        rig.slowDevice(200);
        QVERIFY(rig.coordinator->start());
        // The stop arrives while the device is still starting. It is remembered and carried out
        // when the start completes, which is why the test waits for the start to end before
        // looking at the result.
        runTask(rig.coordinator->stopAndProcess()); // latched
        QTRY_VERIFY(!rig.coordinator->isStartInFlight());
        QVERIFY(!rig.coordinator->isRecording());
        // The device did start, so it has to be stopped again, or it would go on capturing with no
        // recording to show for it. The start sound is left out as well, because the user has
        // already let go.
        QVERIFY(!rig.device().running);
        QVERIFY(rig.sounds.isEmpty());
        QVERIFY(rig.pipeline.processedSampleCounts.isEmpty());
        QCOMPARE(rig.pipeline.progress, QString());
    }

    // The gap alone does not decide. At 200 ms a second toggle is ignored while the first start is
    // still running, but stops a recording that is under way; at 500 ms it acts in any case.
    void toggleDebounce_data()
    {
        QTest::addColumn<int>("gapMs");
        QTest::addColumn<bool>("letFirstStartFinish");
        QTest::addColumn<bool>("recordingAfter");
        QTest::addRow("0.2 s, start still running: ignored") << 200 << false << true;
        QTest::addRow("0.2 s, already recording: stops") << 200 << true << false;
        QTest::addRow("0.5 s: never ignored") << 500 << true << false;
    }
    void toggleDebounce()
    {
        QFETCH(int, gapMs);
        QFETCH(bool, letFirstStartFinish);
        Rig rig;
        if (!letFirstStartFinish)
            rig.slowDevice(200);
        rig.coordinator->toggleRecording();
        if (letFirstStartFinish) {
            QTRY_VERIFY(rig.coordinator->isRecording());
            // Half a second of audio gives the stop something to process.
            rig.speak(0.5);
        }
        // Moves the clock the debounce reads. Real time spent waiting above does not count towards
        // the gap.
        rig.now += std::chrono::milliseconds(gapMs);
        rig.coordinator->toggleRecording();
        // The start is awaited before processing, because processing can begin only after a start
        // has finished; the other order could pass too early.
        QTRY_VERIFY(!rig.coordinator->isStartInFlight());
        QTRY_VERIFY(!rig.coordinator->isProcessing());
        QTEST(rig.coordinator->isRecording(), "recordingAfter");
    }

    // The rows fit a threshold of three times the room's level, held between 0.1 and 0.25, and a
    // release at 0.8 of the threshold. Noisy: 0.06 gives 0.18 and 0.144. Quiet: 0.01 would give
    // 0.03 and is raised to 0.1. Very noisy: 0.5 would give 1.5 and is cut to 0.25.
    void silenceThresholdsFollowTheRoom_data()
    {
        QTest::addColumn<float>("room");
        QTest::addColumn<float>("threshold");
        QTest::addColumn<float>("release");
        QTest::addRow("noisy") << 0.06f << 0.18f << 0.144f;
        QTest::addRow("quiet") << 0.01f << 0.1f << 0.08f;
        QTest::addRow("very noisy") << 0.5f << 0.25f << 0.2f;
    }
    void silenceThresholdsFollowTheRoom()
    {
        QFETCH(float, room);
        Rig rig;
        QVERIFY(rig.startRecording());
        // Seven samples at full level. Had they been counted, the noise floor would be far above
        // zero and the room's own level could not bring out the thresholds expected below.
        rig.levels(1.0f, 0.35); // lead-in: loud levels are not judged
        QCOMPARE(rig.coordinator->silenceState().noiseFloor, 0.0f);
        rig.levels(room, 1.0);
        // Compared with a tolerance, as a product of floats such as 0.06 by three need not equal
        // the literal 0.18 bit for bit. The lambda lets QFETCH, which declares a variable, be used
        // inside the expression.
        QVERIFY(qFuzzyCompare(rig.coordinator->silenceState().threshold, [] {
            float t;
            QFETCH(float, threshold);
            t = threshold;
            return t;
        }()));
        QTEST(rig.coordinator->silenceState().releaseThreshold, "release");
    }

    // Speech has to arm the detector before silence can stop a take: 0.9 s is too little, 1.2 s is
    // enough. `announced` is separate from `stopped` because the warning comes when the countdown
    // begins; after 0.7 s in quick mode it has been given although the take still runs.
    void silenceAutoStop_data()
    {
        QTest::addColumn<SilenceAutoStop>("mode");
        QTest::addColumn<bool>("pushToTalk");
        QTest::addColumn<double>("speech");
        QTest::addColumn<double>("silence");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<double>("band");   // seconds of a level between release and threshold mid-speech
        QTest::addColumn<bool>("longSession");
        QTest::addRow("quick stops after 0.8 s") << SilenceAutoStop::quick << false << 1.2 << 0.85 << true << true << 0.0 << false;
        QTest::addRow("a level between the thresholds keeps the speech heard")
            << SilenceAutoStop::quick << false << 1.2 << 0.85 << true << true << 0.5 << false;
        QTest::addRow("long session") << SilenceAutoStop::quick << false << 1.2 << 3.0 << false << false << 0.0 << true;
        QTest::addRow("quick not yet at 0.7 s") << SilenceAutoStop::quick << false << 1.2 << 0.7 << false << true << 0.0 << false;
        QTest::addRow("balanced needs 1.5 s") << SilenceAutoStop::balanced << false << 1.2 << 1.4 << false << true << 0.0 << false;
        QTest::addRow("relaxed stops after 2.5 s") << SilenceAutoStop::relaxed << false << 1.2 << 2.55 << true << true << 0.0 << false;
        QTest::addRow("0.9 s of speech does not arm")
            << SilenceAutoStop::quick << false << 0.9 << 3.0 << false << false << 0.0 << false;
        QTest::addRow("off") << SilenceAutoStop::off << false << 1.2 << 3.0 << false << false << 0.0 << false;
        QTest::addRow("push-to-talk") << SilenceAutoStop::quick << true << 1.2 << 3.0 << false << false << 0.0 << false;
    }
    void silenceAutoStop()
    {
        QFETCH(SilenceAutoStop, mode);
        QFETCH(bool, pushToTalk);
        QFETCH(double, speech);
        QFETCH(double, silence);
        QFETCH(double, band);
        QFETCH(bool, longSession);
        Rig rig;
        ChunkServices services;
        if (longSession) {
            rig.settings.setLongSessionModeEnabled(true);
            // Set before the start, since that is when the recording becomes a long session.
            rig.coordinator->longSessionServicesOverride = &services;
        }
        rig.settings.setSilenceAutoStop(mode);
        QVERIFY(rig.startRecording());
        QCOMPARE(rig.coordinator->activeLongSession(), longSession);
        rig.coordinator->setCurrentRecordingIsPushToTalk(pushToTalk);
        rig.speak(0.5);
        // Created after the start, so it sees just the countdown changes caused by the levels
        // below.
        QSignalSpy countdown(rig.coordinator.get(), &DictationCoordinator::silenceCountdownChanged);
        rig.levels(0.01f, 1.35); // lead-in and a quiet room: threshold 0.1, release 0.08
        // The speech is split around the band. If a level of 0.09 made the detector forget what it
        // had heard, the second half alone, 0.6 s, would be too short to arm it and the band row
        // would not stop.
        rig.levels(0.5f, speech / 2);
        rig.levels(0.09f, band);
        rig.levels(0.5f, speech / 2);
        rig.levels(0.0f, silence);
        QTRY_VERIFY(!rig.coordinator->isProcessing());
        QTEST(!rig.coordinator->isRecording(), "stopped");
        QTEST(rig.announcements.contains(QStringLiteral("Stopping soon")), "announced");
        if (!rig.coordinator->isRecording())
            QCOMPARE(rig.pipeline.processedSampleCounts.size(), 1);
        if (mode == SilenceAutoStop::off || pushToTalk || longSession)
            QVERIFY(countdown.isEmpty());
        // Silence does not end a long session, so it is cancelled here while `services` still
        // exists. That object is declared after the rig and is therefore destroyed before it.
        if (longSession)
            runTask(rig.coordinator->cancelRecordingTask());
    }

    void countdownRunsAndSpeechResetsIt()
    {
        Rig rig;
        rig.settings.setSilenceAutoStop(SilenceAutoStop::quick);
        QVERIFY(rig.startRecording());
        rig.levels(0.01f, 1.35);
        rig.levels(0.5f, 1.1);
        rig.levels(0.0f, 0.45);
        // 0.45 s out of quick's 0.8 s is about 0.56, so the countdown is past half and the take is
        // still running.
        QVERIFY(rig.coordinator->silenceCountdown() > 0.5);
        // A level between release and threshold neither resets nor advances the countdown.
        const double held = rig.coordinator->silenceCountdown();
        rig.levels(0.09f, 0.5);
        QCOMPARE(rig.coordinator->silenceCountdown(), held);
        // A single 50 ms sample above the threshold is enough to take the countdown back to zero
        // and announce that recording goes on.
        rig.levels(0.5f, 0.05);
        QCOMPARE(rig.coordinator->silenceCountdown(), 0.0);
        QCOMPARE(rig.announcements,
                 (QStringList{QStringLiteral("Stopping soon"), QStringLiteral("Recording resumed")}));
        // A stalled clock counts at most 0.5 s per sample.
        rig.media += 10;
        // Ten seconds passed on the media clock, but one sample adds no more than 0.5 s of
        // silence. That is below quick's 0.8 s, so a hiccup in the clock cannot end the take by
        // itself.
        rig.coordinator->evaluateSilence(0.0f);
        QVERIFY(rig.coordinator->isRecording());
        QCOMPARE(rig.coordinator->silenceState().silence, 0.5);
    }

    // A normal recording becomes a long session at the tick that reads 600 s, once, and is then
    // delivered as one: to the clipboard, never pasted. Low disk and a session that cannot be made
    // leave a normal recording, never tried again; a spool that cannot be redirected stops and
    // saves the recording; the session keeps the cap of the session length.
    void autoExtend_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<bool>("extends");
        QTest::addRow("600 s") << 600 << true << "" << true;
        QTest::addRow("599 s") << 599 << true << "" << false;
        QTest::addRow("600 s with auto-extend off") << 600 << false << "" << false;
        QTest::addRow("500 MiB free: no second try once space is back") << 600 << true << "low disk" << false;
        QTest::addRow("the session cannot be made") << 600 << true << "no session" << false;
        QTest::addRow("the spool cannot be redirected") << 600 << true << "no redirect" << true;
        QTest::addRow("a one-minute session cap") << 600 << true << "cap" << true;
    }
    // The body has three endings: a spool that cannot be moved finishes early with its own checks,
    // the cap row stops itself, and the others are stopped by the test. The shared history has to
    // be reset on whichever path is taken, because it points to a local object.
    void autoExtend()
    {
        QFETCH(int, seconds);
        QFETCH(bool, enabled);
        QFETCH(QString, obstacle);
        QFETCH(bool, extends);
        const QString sessions = SessionStore::defaultRoot();
        // Runs inside the rig's constructor, so `obstacle` and `sessions` have to be set before
        // the rig is declared.
        Rig rig([&](AudioEngine::Environment &e) {
            if (obstacle == u"no redirect"_qs)
                e.fileIO = std::make_shared<NoFilesUnder>(sessions);
        });
        if (obstacle == u"low disk"_qs)
            rig.freeBytes = 524288000 - 1;
        TranscriptHistory history(rig.standard, [] { return qint64(30); });
        // Makes this local history the one the whole program sees, so that the delivered session
        // can be counted below.
        TranscriptHistory::setShared(&history);
        ChunkServices services;
        rig.coordinator->longSessionServicesOverride = &services;
        rig.settings.setAutoExtendLongRecordings(enabled);
        if (obstacle == u"cap"_qs)
            rig.settings.setMaxSessionMinutes(1);
        // Collects each message as it appears. Delivery can clear `lastError`, so reading it at
        // the end would miss a message shown in between.
        QStringList shown;
        QObject::connect(rig.coordinator.get(), &DictationCoordinator::lastErrorChanged, [&] {
            if (const auto error = rig.coordinator->lastError())
                shown.append(*error);
        });
        // A file where the session folders go: no session can be made there.
        QDir(sessions).removeRecursively();
        if (obstacle == u"no session"_qs) {
            QDir().mkpath(QFileInfo(sessions).path());
            // The file takes the name the folder would need, so creating a folder there fails. It
            // is closed at the end of this block but stays on disk until the test removes it.
            QFile blocker(sessions);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            // Has to be announced before the message is logged. Qt Test also fails the test if an
            // announced message does not come, so this checks the log line as well.
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Auto-extend: couldn't create recovery session; "
                                                                   u"continuing normally: "_qs));
        }
        if (obstacle == u"no redirect"_qs)
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Auto-extend: couldn't redirect the spool; "
                                                                   u"finishing up to save what was captured: "_qs));
        QVERIFY(rig.startRecording());
        rig.speak(2.0);
        // Jumps straight to the chosen length, so the next duration tick reads 599 or 600 s. The
        // audio itself is still just 2 s long.
        rig.now += std::chrono::seconds(seconds);
        if (obstacle == u"no redirect"_qs) {
            // The recording stops itself at the 600 s tick and is saved through the long-session finish.
            QTRY_VERIFY(!rig.coordinator->isRecording());
            QTRY_VERIFY(!rig.coordinator->isProcessing());
            QVERIFY(shown.contains(u"Couldn't keep recording to disk; finishing up to save what you have."_qs));
            QVERIFY(!rig.coordinator->activeLongSession());
            // One delivery in total; whether it is pasted or copied is left open here, since the
            // point is that the captured audio was not lost.
            QCOMPARE(rig.pasted.size() + rig.copied.size(), 1);
            QFile::remove(sessions);
            TranscriptHistory::setShared(nullptr);
            return;
        }
        // The decision to extend is made on a tick, so the state is checked only after the
        // displayed duration has caught up with the clock.
        QTRY_COMPARE_WITH_TIMEOUT(rig.coordinator->recordingDuration(), double(seconds), 5000);
        QCOMPARE(rig.coordinator->activeLongSession(), extends);
        if (obstacle == u"low disk"_qs || obstacle == u"no session"_qs) {
            // Removes the obstacle and lets one more tick pass. Still no long session may start,
            // which shows that the first failure settled the matter for this recording.
            rig.freeBytes = qint64(1) << 40;
            QFile::remove(sessions);
            rig.now += std::chrono::seconds(1);
            QTRY_COMPARE_WITH_TIMEOUT(rig.coordinator->recordingDuration(), double(seconds + 1), 5000);
            QVERIFY(!rig.coordinator->activeLongSession());
            QCOMPARE(rig.coordinator->infoMessage(),
                     obstacle == u"no session"_qs
                         ? std::optional(u"Couldn't start autosaving; continuing your recording."_qs)
                         : std::nullopt);
        }
        if (extends) {
            QTRY_VERIFY(rig.coordinator->longSessionDidAutoExtend());
            QVERIFY(rig.announcements.last().startsWith(QStringLiteral("Long session started.")));
        }
        if (obstacle == u"cap"_qs) {
            // Past one minute of audio the session stops itself at its next look.
            rig.speak(60.0);
            QTRY_VERIFY_WITH_TIMEOUT(!rig.coordinator->isRecording(), 10000);
            QVERIFY(shown.contains(u"Reached the maximum session length. Finishing up your dictation…"_qs));
            QTRY_VERIFY(!rig.coordinator->isProcessing());
        } else {
            rig.stopWhileTheClockRuns();
        }
        QVERIFY(!rig.coordinator->activeLongSession());
        if (extends) {
            QVERIFY(rig.pasted.isEmpty());
            QCOMPARE(rig.copied, QStringList{QStringLiteral("long words")});
            // The count comes from the single chunk text "long words". One chunk, one copy and one
            // history entry show that the audio from before the switch was not delivered twice.
            QVERIFY(rig.coordinator->infoMessage()->startsWith(QStringLiteral("Long session ready — 2 words")));
            QCOMPARE(history.entries().size(), 1);
        } else {
            QCOMPARE(rig.pasted.size(), 1);
        }
        TranscriptHistory::setShared(nullptr);
    }

    // A recoverable failure is tried up to three times, with waits of 400 and then 800 ms between
    // the tries. Failed model set-ups also get three tries but with no short wait, and a
    // transcription failure is final at once.
    void autoRecovery_data()
    {
        QTest::addColumn<QList<int>>("failures"); // DictationPipelineError codes, -1 = none
        QTest::addColumn<int>("initializeFailures");
        QTest::addColumn<QList<qint64>>("waitsMs");
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<QString>("error");
        using E = DictationPipelineError;
        const QString blank = errorDescription(E::blankRetryFailed, QStringLiteral("engine said no"));
        QTest::addRow("blank retry fails three times")
            << QList<int>{int(E::blankRetryFailed), int(E::blankRetryFailed), int(E::blankRetryFailed)} << 0
            << QList<qint64>{400, 800} << false << blank;
        QTest::addRow("not initialised once")
            << QList<int>{int(E::notInitialized)} << 0 << QList<qint64>{400} << true << QString();
        QTest::addRow("transcription failure is not repeated")
            << QList<int>{int(E::transcriptionFailed)} << 0 << QList<qint64>{} << false
            << errorDescription(E::transcriptionFailed, QStringLiteral("engine said no"));
        QTest::addRow("model setup fails once: no wait") << QList<int>{} << 1 << QList<qint64>{} << true << QString();
        QTest::addRow("model setup fails three times")
            << QList<int>{} << 3 << QList<qint64>{} << false << QStringLiteral("setup broke");
    }
    void autoRecovery()
    {
        QFETCH(QList<int>, failures);
        QFETCH(int, initializeFailures);
        QFETCH(QList<qint64>, waitsMs);
        QFETCH(QString, error);
        Rig rig;
        QVERIFY(rig.startRecording());
        rig.speak(1.0);
        // One scripted outcome is used per processing call; when they run out, processing
        // succeeds. A single `notInitialized` therefore fails once and the second try delivers.
        for (int code : failures)
            rig.pipeline.processOutcomes.append(pipelineError(DictationPipelineError(code)));
        // Changed after recording has begun, so no warm load is started and the scripted set-up
        // errors are left for the stop path.
        rig.pipeline.ready = initializeFailures == 0;
        for (int i = 0; i < initializeFailures; ++i)
            rig.pipeline.initializeErrors.append(std::make_exception_ptr(std::runtime_error("setup broke")));
        // Forgets sleeps requested during the start, so the list compared below begins with the
        // stop.
        rig.clock.requested.clear();

        rig.stopWhileTheClockRuns();

        QList<qint64> waits;
        for (auto d : rig.clock.requested) {
            // The clock is shared, so longer sleeps such as the idle discard are listed too.
            // Keeping those under a second leaves the recovery pauses.
            if (d < 1s)
                waits.append(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        }
        QCOMPARE(waits, waitsMs);
        QTEST(!rig.pasted.isEmpty(), "delivered");
        QCOMPARE(rig.coordinator->lastError().value_or(QString()), error);
        // A failed set-up keeps its own line: the status must not say the models are still loading.
        if (!error.isEmpty())
            QCOMPARE(rig.pipeline.progress,
                     initializeFailures ? QStringLiteral("Setup didn't finish — click Retry.") : QString());
        if (!waitsMs.isEmpty())
            QVERIFY(rig.pipeline.progressHistory.contains(QStringLiteral("Recovering your dictation…")));
        if (initializeFailures)
            QVERIFY(rig.pipeline.progressHistory.contains(QStringLiteral("Loading transcription model…")));
        QVERIFY(!rig.coordinator->isProcessing());
        // Whatever happened, the take is still there for Try Again.
        QVERIFY(rig.engine->spoolFrameCount() > 0);
    }

    void cancellingDuringBackoffEndsAtOnceWithoutAMessage()
    {
        Rig rig;
        QVERIFY(rig.startRecording());
        rig.speak(1.0);
        rig.pipeline.processOutcomes.append(pipelineError(DictationPipelineError::blankRetryFailed));
        auto stopping = rig.coordinator->stopAndProcess();
        // Waits until the first attempt has failed and the pause before the next has begun. The
        // clock is not advanced afterwards, so cancelling is the one thing that can end this
        // sleep.
        QTRY_COMPARE(rig.clock.sleeping(), 1);
        runTask(rig.coordinator->cancelProcessingTask());
        runTask(std::move(stopping));
        QVERIFY(!rig.coordinator->isProcessing());
        QCOMPARE(rig.coordinator->lastError(), std::nullopt);
        QCOMPARE(rig.pipeline.progress, QStringLiteral("Canceled"));
        // No second attempt was made: cancelling ended the recovery and did not merely cut the
        // pause short.
        QCOMPARE(rig.pipeline.processedSampleCounts.size(), 1);
    }

    void cancellingProcessingClearsTheOutput()
    {
        Rig rig;
        QVERIFY(rig.startRecording());
        rig.speak(1.0);
        // The gate stays closed for the whole test, so processing hangs until it is cancelled. The
        // unfinished stop task is kept and run to its end afterwards, which shows that cancelling
        // really lets it return.
        rig.pipeline.processGate = std::make_shared<Gate>();
        auto stopping = rig.coordinator->stopAndProcess();
        QVERIFY(rig.coordinator->isProcessing());
        runTask(rig.coordinator->cancelProcessingTask());
        runTask(std::move(stopping));
        QVERIFY(!rig.coordinator->isProcessing());
        QVERIFY(rig.pasted.isEmpty());
        QCOMPARE(rig.pipeline.cancelCalls, 1);
        // Not processing: nothing to cancel.
        runTask(rig.coordinator->cancelProcessingTask());
        QCOMPARE(rig.pipeline.cancelCalls, 1);
    }

    void cancellingARecordingDeletesItsAudio()
    {
        Rig rig;
        runTask(rig.coordinator->cancelRecordingTask()); // idle: nothing
        QVERIFY(rig.sounds.isEmpty());
        QVERIFY(rig.startRecording());
        rig.speak(1.0);
        // Read before cancelling, as the path is needed afterwards to check that the file has
        // gone.
        const QString spoolFile = rig.engine->spool()->fileUrl();
        runTask(rig.coordinator->cancelRecordingTask());
        QVERIFY(!rig.coordinator->isRecording());
        QVERIFY(!rig.coordinator->isProcessing());
        QVERIFY(!QFileInfo::exists(spoolFile));
        QCOMPARE(rig.sounds.last(), SoundCue::cancel);
        QVERIFY(rig.pipeline.processedSampleCounts.isEmpty());
        // Nothing is left to retry.
        rig.coordinator->retryLastTake();
        QTRY_VERIFY(!rig.coordinator->isProcessing());
        QCOMPARE(rig.coordinator->lastError(), DictationCoordinator::nothingToRetryMessage);
    }

    void menuCommandsWorkByName()
    {
        // The tray menu and QML reach the coordinator through its meta-object.
        Rig rig;
        // The name is looked up at run time, so the compiler does not notice a renamed or no
        // longer invokable method; `invokeMethod` returns false then and the test fails. The last
        // two calls are made with nothing to cancel or retry and have to be harmless.
        QVERIFY(QMetaObject::invokeMethod(rig.coordinator.get(), "toggleRecording"));
        QTRY_VERIFY(rig.coordinator->isRecording());
        QVERIFY(QMetaObject::invokeMethod(rig.coordinator.get(), "cancelRecording"));
        QTRY_VERIFY(!rig.coordinator->isRecording());
        QVERIFY(QMetaObject::invokeMethod(rig.coordinator.get(), "cancelProcessing"));
        QVERIFY(QMetaObject::invokeMethod(rig.coordinator.get(), "retryLastTake"));
        QTRY_VERIFY(!rig.coordinator->isProcessing());
    }

    // What the user reads when capture cannot deliver a take: the disk check's conversion to MB, a
    // converter that produced nothing, a spool that can no longer be read back, the capture ceiling
    // and a failed write to disk.
    void captureFailures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("lastError");
        QTest::addColumn<int>("pasted");
        QTest::addColumn<QString>("notice"); // what stays on screen after the delivery
        // MB here means millions of bytes: 52,428,800 / 1,000,000 is 52.4, shown as 52. Dividing
        // by 1024 twice would have given 50.
        QTest::addRow("52,428,800 bytes free")
            << "disk" << QStringLiteral("Not enough free disk space to record (52 MB available).") << 0 << QString();
        QTest::addRow("no frame converted") << "conversion" << DictationCoordinator::conversionFailedMessage << 0
                                            << QString();
        QTest::addRow("spool unreadable") << "reload" << DictationCoordinator::reloadFailedMessage << 0 << QString();
        QTest::addRow("capture ceiling stops and delivers") << "ceiling" << QString() << 1 << QString();
        QTest::addRow("disk write failed with audio")
            << "persist" << QStringLiteral("Couldn't save all audio to disk. Transcribing what we captured…") << 1
            << DictationCoordinator::diskStoppedTakeMessage;
        QTest::addRow("disk write failed before audio")
            << "persist nothing"
            << QStringLiteral("Couldn't save audio to disk and nothing was captured. Check free space and try again.")
            << 0 << QString();
    }
    void captureFailures()
    {
        QFETCH(QString, failure);
        QFETCH(QString, lastError);
        QStringList shown;
        Rig rig([&](AudioEngine::Environment &e) {
            if (failure == u"disk"_qs)
                e.capacity = [](const QString &) -> std::optional<qint64> { return qint64(52428800); };
            if (failure == u"conversion"_qs)
                e.makeConverter = [](const CaptureFormat &in, const CaptureFormat &) {
                    return std::unique_ptr<SampleRateConverter>(new FailingConverter(in));
                };
            // 16,000 samples are one second, so the 1.5 s pushed below goes over the ceiling and
            // the recording stops by itself. This is a normal end, with delivery and no error.
            if (failure == u"ceiling"_qs)
                e.captureCeiling = [] { return qint64(16000); };
            if (failure == u"reload"_qs)
                e.fileIO = std::make_shared<UnreadableFileIO>();
        });
        QObject::connect(rig.coordinator.get(), &DictationCoordinator::lastErrorChanged, [&] {
            if (const auto error = rig.coordinator->lastError())
                shown.append(*error);
        });
        // The disk check refuses inside the start task, so this row does not get as far as
        // recording and has no stop to wait for.
        if (failure == u"disk"_qs) {
            QVERIFY(rig.coordinator->start());
            QTRY_VERIFY(!rig.coordinator->isStartInFlight());
            QVERIFY(!rig.coordinator->isRecording());
        } else {
            QVERIFY(rig.startRecording());
            if (failure != u"persist nothing"_qs)
                rig.speak(failure == u"ceiling"_qs ? 1.5 : 1.0);
            if (failure == u"ceiling"_qs) {
                QTRY_VERIFY(!rig.coordinator->isRecording());
            } else if (failure.startsWith(u"persist"_qs)) {
                // Lets the pushed audio arrive in the spool before the failure is reported;
                // otherwise this row could take the path for nothing captured. The row without
                // audio passes straight through.
                QTRY_VERIFY(rig.engine->spoolFrameCount() > 0 || failure != u"persist"_qs);
                // Raises the engine's signal by hand in place of a real write error. The
                // coordinator has to end the recording by itself from this alone.
                Q_EMIT rig.engine->didFailToPersistAudioChanged(true);
                QTRY_VERIFY(!rig.coordinator->isRecording());
            } else {
                rig.stopWhileTheClockRuns(); // auto-recovery retries a failed read after a pause
            }
            QTRY_VERIFY(!rig.coordinator->isProcessing());
        }
        // The sentence stays until a delivery clears it; a take the disk cut short says so after.
        QCOMPARE(shown.value(0), lastError);
        QTEST(int(rig.pasted.size()), "pasted");
        // An error stays on screen just when nothing was delivered. In the row where the disk
        // failed after some audio, the delivery clears the error and the notice takes its place.
        QCOMPARE(rig.coordinator->lastError().has_value(), rig.pasted.isEmpty() && !lastError.isNull());
        QTEST(rig.coordinator->infoMessage().value_or(QString()), "notice");
    }

    // The paste's outcome is published only after processing has ended: the main window clears
    // a stale error when processing ends with a result, and this one must stay in view.
    void pasteOutcomeOutlivesTheEndOfProcessing_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message");
        QTest::addRow("no key access") << "untrusted" << DictationCoordinator::accessibilityDeniedMessage;
        QTest::addRow("key events refused") << "post fails" << DictationCoordinator::pasteFailedMessage;
    }
    void pasteOutcomeOutlivesTheEndOfProcessing()
    {
        QFETCH(QString, situation);
        QFETCH(QString, message);
        Rig rig;
        // Puts the real injector back in the path, because its result flags are what this test is
        // about.
        rig.coordinator->injectText = [&](const QString &text, const std::optional<RunningApplication> &target) {
            rig.injector->inject(text, target);
        };
        if (situation == u"untrusted"_qs)
            rig.keys->available = false;
        else
            rig.keys->failPosting = true;
        // Starts with a text that cannot match, so the final check fails if the signal for the end
        // of processing does not arrive.
        std::optional<QString> errorWhenProcessingEnded = QStringLiteral("processing never ended");
        QObject::connect(rig.coordinator.get(), &DictationCoordinator::isProcessingChanged, [&](bool processing) {
            if (!processing)
                errorWhenProcessingEnded = rig.coordinator->lastError();
        });
        rig.dictate();
        // The paste waits on the fake clock after `dictate` has returned, so time has to be moved
        // on here. The loop leaves as soon as the message appears and gives up after 100 rounds,
        // 10 s of fake time.
        for (int i = 0; i < 100 && rig.coordinator->lastError() != message; ++i) {
            rig.clock.advance(100ms); // the paste's wait for the window in front
            QTest::qWait(5);
        }
        QCOMPARE(rig.coordinator->lastError(), std::optional(message));
        QCOMPARE(errorWhenProcessingEnded, std::nullopt);
    }

    void emptyTakesExplainThemselves()
    {
        Rig rig;
        QVERIFY(rig.startRecording());
        // Stopped without a single sample. The take is explained to the user, nothing goes to the
        // pipeline's delivery, and no discard is armed because there is no audio to let go.
        rig.stop();
        QCOMPARE(rig.coordinator->lastError(), DictationCoordinator::noAudioCapturedMessage);
        QCOMPARE(rig.pipeline.progress, QString());
        QVERIFY(rig.pasted.isEmpty());
        QVERIFY(!rig.coordinator->hasIdleAudioDiscardTask());
    }

    void retryReprocessesTheSameAudioWithoutStatistics()
    {
        Rig rig;
        // This failure is not repeated automatically, so the first take ends with an error after
        // one call and the second call below belongs to the retry.
        rig.pipeline.processOutcomes.append(pipelineError(DictationPipelineError::transcriptionFailed));
        rig.dictate(1.5);
        QVERIFY(rig.coordinator->lastError().has_value());
        QSignalSpy processing(rig.coordinator.get(), &DictationCoordinator::isProcessingChanged);
        rig.coordinator->retryLastTake();
        QTRY_VERIFY(!rig.coordinator->isProcessing());
        QCOMPARE(processing.size(), 2);
        QCOMPARE(processing.first().first().toBool(), true);
        QCOMPARE(rig.coordinator->lastError(), std::nullopt);
        QCOMPARE(rig.pipeline.processedSampleCounts, (QList<size_t>{24000, 24000}));
        // The retry passes `false`, so the same 24,000 samples, 1.5 s, are not counted twice in
        // the statistics.
        QCOMPARE(rig.pipeline.processRecordStats, (QList<bool>{true, false}));
        QVERIFY(rig.pipeline.progressHistory.contains(QStringLiteral("Retrying…")));
        QCOMPARE(rig.pasted.size(), 1);
        QVERIFY(rig.coordinator->hasIdleAudioDiscardTask());
    }

    void deliveryFollowsSettingsAndInjectorFlags()
    {
        Rig rig;
        rig.settings.setAutoPaste(false);
        rig.pipeline.fallback = QStringLiteral("AI refinement timed out — used the raw transcript instead.");
        rig.dictate();
        QCOMPARE(rig.copied.size(), 1);
        QVERIFY(rig.pasted.isEmpty());
        // The text was delivered, yet the reason for using the raw transcript is still shown, so
        // the user knows the refinement is missing.
        QCOMPARE(rig.coordinator->lastError(), rig.pipeline.fallback);

        // The real injector's flags turn into one line each.
        Rig real;
        real.coordinator->injectText = [&](const QString &text, const std::optional<RunningApplication> &target) {
            real.injector->inject(text, target);
        };
        real.keys->available = false;
        real.dictate();
        // The paste's outcome comes after processing has ended (the main window keeps it then).
        QVERIFY(!real.coordinator->isProcessing());
        QTRY_COMPARE(real.coordinator->lastError(), DictationCoordinator::accessibilityDeniedMessage);
        real.keys->available = true;
        // Without a target window there is nowhere to paste. The text goes to the pasteboard and
        // the user is told so as information, not as an error.
        real.front.reset(); // no window in front: clipboard only
        real.dictate();
        QCOMPARE(real.coordinator->infoMessage(), DictationCoordinator::clipboardOnlyMessage);
        QCOMPARE(real.pasteboard->text(), QStringLiteral("text of 32000 samples"));
    }

    void rememberedStyleIsRestoredWithABanner()
    {
        Rig rig;
        rig.settings.setPerAppStyleMemory({{QStringLiteral("gedit"), QStringLiteral("email")}});
        rig.settings.setStyle(RefinementStyle::meetingNotes);
        // Marks the current style as not chosen by the user for this recording, which leaves the
        // remembered one free to replace it.
        rig.settings.setStyleExplicitlyChosenSinceRecording(false);
        QVERIFY(rig.startRecording());
        QCOMPARE(rig.settings.style(), RefinementStyle::email);
        // Restoring must not count as the user's own choice, or the memory could be blocked for
        // the next recording.
        QVERIFY(!rig.settings.styleExplicitlyChosenSinceRecording());
        QCOMPARE(rig.coordinator->restoredStyleBannerText(),
                 QStringLiteral("Restored Email for gedit. Speaker separation won't apply."));
        // The banner goes by itself; three seconds on the fake clock are enough.
        rig.clock.advance(3s);
        QCOMPARE(rig.coordinator->restoredStyleBannerText(), std::nullopt);
    }

    void restylePicksCoalesce()
    {
        Rig rig;
        rig.dictate();
        const QString raw = rig.pipeline.current;
        for (RefinementStyle style : {RefinementStyle::email, RefinementStyle::concise, RefinementStyle::bullets}) {
            rig.coordinator->selectStyle(style);
            // 50 ms is shorter than the runner's wait, so each pick arrives before the previous
            // one has been acted on. The 250 ms afterwards let the last pick through.
            rig.clock.advance(50ms);
        }
        rig.clock.advance(250ms);
        QTRY_VERIFY(!rig.coordinator->isRestyleRunnerActive());
        QCOMPARE(rig.pipeline.refineCalls.size(), 1);
        // The restyle starts from the raw transcript and not from the text already styled, so
        // changing styles several times does not pile one rewrite on another.
        QCOMPARE(rig.pipeline.refineCalls.first().first, raw);
        QCOMPARE(rig.pipeline.refineCalls.first().second, RefinementStyle::bullets);
        QCOMPARE(rig.pipeline.processed, QStringLiteral("bullets: ") + raw);
        QVERIFY(rig.coordinator->hasIdleAudioDiscardTask());
    }

    void restyleIsNotQueuedWithoutAResultOrModel()
    {
        Rig rig;
        // Three reasons not to queue are tried in turn: no result yet, no model loaded, and a
        // recording in progress. The choice itself is still saved, as the check for `concise`
        // shows.
        rig.coordinator->selectStyle(RefinementStyle::email); // nothing dictated yet
        rig.dictate();
        rig.pipeline.gemmaLoaded = false;
        rig.coordinator->selectStyle(RefinementStyle::concise);
        QVERIFY(!rig.coordinator->isRestyleRunnerActive());
        QCOMPARE(rig.settings.style(), RefinementStyle::concise);
        rig.pipeline.gemmaLoaded = true;
        QVERIFY(rig.startRecording());
        rig.coordinator->selectStyle(RefinementStyle::bullets);
        QVERIFY(!rig.coordinator->isRestyleRunnerActive());
        // Well past the runner's wait, so a restyle queued by mistake would have shown up in
        // `refineCalls` by now.
        rig.clock.advance(1s);
        QVERIFY(rig.pipeline.refineCalls.isEmpty());
    }

    void failedRestyleRestoresResultAndStyle()
    {
        Rig rig;
        rig.dictate();
        const QString result = rig.pipeline.processed;
        rig.pipeline.refineOutcomes.append(
            std::make_exception_ptr(DictationPipelineFailure::refinementFailed(nullptr)));
        rig.coordinator->selectStyle(RefinementStyle::email);
        rig.clock.advance(250ms);
        QTRY_VERIFY(!rig.coordinator->isRestyleRunnerActive());
        QCOMPARE(rig.coordinator->lastError(), DictationCoordinator::restyleFailureMessage);
        QCOMPARE(rig.pipeline.processed, result);
        // A rejected restyle puts back the style as well as the text, so the setting goes on
        // describing what is on screen.
        QCOMPARE(rig.settings.style(), RefinementStyle::polished);
        QCOMPARE(rig.coordinator->restylingToStyleName(), std::nullopt);
    }

    void aPickDuringAFailingStepKeepsTheNewStyle()
    {
        Rig rig;
        rig.dictate();
        // Holds the first refinement open, so that the second pick falls while it is running.
        // Opening the gate then lets that first one fail.
        rig.pipeline.refineGate = std::make_shared<Gate>();
        rig.pipeline.refineOutcomes.append(
            std::make_exception_ptr(DictationPipelineFailure::refinementFailed(nullptr)));
        rig.coordinator->selectStyle(RefinementStyle::email);
        rig.clock.advance(250ms);
        QTRY_COMPARE(rig.pipeline.refineCalls.size(), 1);
        QCOMPARE(rig.coordinator->restylingToStyleName(), QStringLiteral("Email"));
        rig.coordinator->selectStyle(RefinementStyle::concise);
        rig.pipeline.refineGate->open();
        QTRY_VERIFY(!rig.coordinator->isRestyleRunnerActive());
        QCOMPARE(rig.pipeline.refineCalls.size(), 2);
        QCOMPARE(rig.pipeline.refineCalls.last().second, RefinementStyle::concise);
        // The failure of the email step must not roll the setting back over the newer pick. The
        // second refinement runs with `concise`, and that style stays.
        QCOMPARE(rig.settings.style(), RefinementStyle::concise);
    }

    void userCancelRestoresButANewRecordingSupersedes()
    {
        Rig rig;
        rig.dictate();
        const QString result = rig.pipeline.processed;
        rig.pipeline.refineGate = std::make_shared<Gate>();
        rig.pipeline.refineOutcomes.append(std::make_exception_ptr(CancellationError()));
        rig.coordinator->selectStyle(RefinementStyle::email);
        rig.clock.advance(250ms);
        QTRY_COMPARE(rig.pipeline.refineCalls.size(), 1);
        // Plays partial output that streaming has already put on screen. Cancelling has to replace
        // it with the earlier result and show no error.
        rig.pipeline.processed = QStringLiteral("half-streamed");
        rig.pipeline.refineGate->open();
        QTRY_VERIFY(!rig.coordinator->isRestyleRunnerActive());
        QCOMPARE(rig.pipeline.processed, result);
        QCOMPARE(rig.coordinator->lastError(), std::nullopt);

        // A new recording while the runner waits to start: the fresh state is left alone.
        rig.coordinator->selectStyle(RefinementStyle::concise);
        // Short of the runner's wait, so the restyle is queued but has not called the pipeline
        // when the recording starts.
        rig.clock.advance(100ms);
        QVERIFY(rig.startRecording());
        QVERIFY(!rig.coordinator->isRestyleRunnerActive());
        rig.clock.advance(1s);
        QCOMPARE(rig.pipeline.refineCalls.size(), 1);
        // The new recording begins with an empty result. Had the dropped restyle restored its
        // saved text, as a user's cancel does, the old transcript would reappear here.
        QCOMPARE(rig.pipeline.processed, QString());
        QCOMPARE(rig.coordinator->restylingToStyleName(), std::nullopt);
    }

    void idleDiscard_data()
    {
        QTest::addColumn<bool>("busyWithRestyle");
        QTest::addColumn<bool>("discarded");
        QTest::addRow("idle: the audio goes") << false << true;
        QTest::addRow("re-styling: the audio stays") << true << false;
    }
    void idleDiscard()
    {
        QFETCH(bool, busyWithRestyle);
        Rig rig;
        rig.dictate();
        QVERIFY(rig.settings.lastTranscriptionCompletedAt().has_value());
        const QString spoolFile = rig.engine->spool()->fileUrl();
        if (busyWithRestyle) {
            rig.pipeline.refineGate = std::make_shared<Gate>();
            rig.coordinator->selectStyle(RefinementStyle::email);
            rig.clock.advance(250ms);
            // A running restyle still needs the take, so the runner calls off the discard armed by
            // the dictation.
            QVERIFY(!rig.coordinator->hasIdleAudioDiscardTask()); // the runner cancelled it
            rig.coordinator->scheduleIdleAudioDiscard(); // armed anyway: it fires while busy
        }
        rig.clock.advance(29min);
        // 29 minutes are not enough and the thirtieth is. Checking both sides pins the limit to
        // the half hour.
        QVERIFY(QFileInfo::exists(spoolFile));
        rig.clock.advance(1min);
        QTEST(!QFileInfo::exists(spoolFile), "discarded");
        QVERIFY(!rig.coordinator->hasIdleAudioDiscardTask());
        if (busyWithRestyle)
            rig.pipeline.refineGate->open();
    }

    // After a route change the coordinator looks at whether the engine still runs and whether
    // audio was captured. A running engine means the take goes on; otherwise it ends, and is
    // either processed or explained.
    void routeChange_data()
    {
        QTest::addColumn<bool>("engineContinues");
        QTest::addColumn<bool>("captured");
        QTest::addColumn<bool>("recordingAfter");
        QTest::addColumn<int>("processed");
        QTest::addRow("engine moved to the new input") << true << true << true << 0;
        QTest::addRow("device gone with audio") << false << true << false << 1;
        QTest::addRow("device gone before audio") << false << false << false << 0;
    }
    void routeChange()
    {
        QFETCH(bool, engineContinues);
        QFETCH(bool, captured);
        Rig rig;
        QVERIFY(rig.startRecording());
        if (captured)
            rig.speak(1.0);
        // Stopping the engine directly stands for a lost device: the coordinator has not asked for
        // it and learns of it through the signal raised next.
        if (!engineContinues)
            rig.engine->stop();
        Q_EMIT rig.engine->inputRouteChangedChanged(true);
        QCoreApplication::processEvents();
        QTRY_VERIFY(rig.coordinator->isRecording() == engineContinues);
        QTRY_VERIFY(!rig.coordinator->isProcessing());
        QTEST(rig.coordinator->isRecording(), "recordingAfter");
        QTEST(int(rig.pipeline.processedSampleCounts.size()), "processed");
        if (engineContinues)
            QCOMPARE(rig.coordinator->infoMessage(),
                     QStringLiteral("Audio input device changed. Continuing with the new route."));
        else if (!captured)
            QCOMPARE(rig.coordinator->lastError(),
                     QStringLiteral("Recording stopped: audio input device went away before any audio was captured. "
                                    "Click the mic to try again."));
        else
            QCOMPARE(rig.pasted.size(), 1);
    }

    void livePreviewRefreshesOneAtATime()
    {
        Rig rig;
        // Keeps the first preview running, so that audio can arrive while it is busy.
        rig.pipeline.previewGate = std::make_shared<Gate>();
        QVERIFY(rig.startRecording());
        rig.speak(0.9);
        QCoreApplication::processEvents();
        QVERIFY(rig.pipeline.previewCalls.isEmpty());
        rig.speak(0.2);
        QTRY_COMPARE(rig.pipeline.previewCalls.size(), 1);
        // 0.9 s, 14,400 samples, were not enough to start a preview; with 0.2 s more it gets the
        // 17,600 collected so far.
        QCOMPARE(rig.pipeline.previewCalls.first().first, size_t(17600));
        rig.speak(1.0); // arrives while the first refresh runs
        QCoreApplication::processEvents();
        QCOMPARE(rig.pipeline.previewCalls.size(), 1);
        rig.pipeline.previewGate->open();
        QTRY_COMPARE(rig.pipeline.previewCalls.size(), 2);
        // The audio that came in during the first refresh is taken in one go afterwards: 17,600
        // and 16,000 make 33,600. A preview works on the whole buffer, not just on the new part.
        QCOMPARE(rig.pipeline.previewCalls.last().first, size_t(33600));
        QCOMPARE(rig.pipeline.previewCalls.last().second, rig.pipeline.sessionID);
        rig.stop();
        QVERIFY(!rig.coordinator->hasPreviewTask());
        // Ending the take also drops the preview's copy of the audio, so the next recording does
        // not start with old sound.
        QVERIFY(rig.coordinator->previewAudioBuffer().empty());
    }

    void livePreviewWaitsForAStepOfNewAudio()
    {
        Rig rig;
        rig.pipeline.previewGate = std::make_shared<Gate>();
        QVERIFY(rig.startRecording());
        rig.speak(1.1);
        QTRY_COMPARE(rig.pipeline.previewCalls.size(), 1);
        const size_t first = rig.pipeline.previewCalls.first().first;
        // 8,000 new samples while the refresh runs. Its end must not start another one by itself
        // when less than a step has come in.
        rig.speak(0.5); // arrives while the first refresh runs: short of a step
        QCoreApplication::processEvents();
        rig.pipeline.previewGate->open();
        QTRY_VERIFY(!rig.coordinator->hasPreviewTask());
        // Gives a refresh queued by mistake the chance to run before the calls are counted.
        drainEvents();
        QCOMPARE(rig.pipeline.previewCalls.size(), 1);
        rig.speak(0.3); // the step is reached: the next refresh sees everything since
        QTRY_COMPARE(rig.pipeline.previewCalls.size(), 2);
        // The 0.5 s held back and the 0.3 s just spoken add up to 12,800 samples, so the second
        // preview sees 30,400 and nothing is lost between the two.
        QCOMPARE(rig.pipeline.previewCalls.last().first, first + size_t(0.8 * 16000));
        rig.stop();
    }

    void tenBuffersBeforeTheMainThreadRunsMakeOneDrain()
    {
        DictationCoordinator::PreviewIngress ingress;
        int drains = 0;
        // `append` answers true when a drain has to be scheduled, which is the case for the first
        // buffer after a `take`. The nine that follow join the pending audio, so a busy main
        // thread is not flooded with events.
        for (int i = 0; i < 10; ++i)
            drains += ingress.append(std::vector<float>(1600, float(i))) ? 1 : 0;
        QCOMPARE(drains, 1);
        const std::vector<float> taken = ingress.take();
        QCOMPARE(taken.size(), size_t(16000));
        // The last sample comes from the last buffer, so order is kept across the ten.
        QCOMPARE(taken.back(), 9.0f);
        QVERIFY(ingress.append(std::vector<float>(10, 1.0f))); // a new burst schedules again
        ingress.reset();
        QCOMPARE(ingress.pendingCount(), size_t(0));
    }

    void previewBufferKeepsTheNewest45Seconds()
    {
        Rig rig;
        QVERIFY(rig.startRecording());
        rig.speak(50, 0.1f);
        rig.speak(10, 0.2f);
        // 60 s are pushed and 45 kept, so the first 15 s drop out. What remains is 35 s at 0.1
        // followed by 10 s at 0.2, which the first and last samples confirm.
        QTRY_COMPARE(rig.coordinator->previewAudioBuffer().size(), DictationCoordinator::previewWindowSamples);
        QCOMPARE(rig.coordinator->previewAudioBuffer().front(), 0.1f);
        QCOMPARE(rig.coordinator->previewAudioBuffer().back(), 0.2f);
    }

    // Separation needs a long enough take and the setting switched on; the rows remove one
    // condition at a time. The minimum length lies between 5 and 12 s.
    void speakerBackfill_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("separationOn");
        QTest::addColumn<int>("separations");
        QTest::addColumn<int>("stored");
        QTest::addRow("12 s take is labelled") << 12.0 << true << 1 << 1;
        QTest::addRow("5 s take is too brief") << 5.0 << true << 0 << 0;
        QTest::addRow("speaker separation off") << 12.0 << false << 0 << 0;
    }
    void speakerBackfill()
    {
        QFETCH(double, seconds);
        QFETCH(bool, separationOn);
        Rig rig;
        FakeBackfillSource source;
        rig.coordinator->speakerBackfillSource = &source;
        // Written straight to the settings store under its key, so this string has to match the
        // one the settings read.
        rig.settings.defaults().setBool(QStringLiteral("Vostrimane.speakerSeparationEnabled"), separationOn);
        rig.dictate(seconds);
        QTRY_VERIFY(!rig.coordinator->speakerBackfillInFlight());
        QTEST(int(source.separated.size()), "separations");
        QTEST(int(source.stored.size()), "stored");
        if (!source.stored.isEmpty()) {
            // The labels go to the history entry the source named, with the speaker count from its
            // answer, and not to whichever entry happens to be newest.
            QCOMPARE(source.stored.first(), std::make_pair(*source.entry, 2));
            QCOMPARE(source.labeledRaw.value_or(QString()), source.labels->labeledText);
        }
        // The delivered text is untouched, and the idle discard is armed once the backfill ends.
        QCOMPARE(rig.pasted.size(), 1);
        QTRY_VERIFY(rig.coordinator->hasIdleAudioDiscardTask());
    }

    void recoveryClasses()
    {
        using R = DictationCoordinator::RecoveryClass;
        const auto classOf = [](std::exception_ptr e) { return DictationCoordinator::recoveryClass(e); };
        // The wrapper decides here, not what it carries: `busy` during a model load means the
        // models are still loading, while the same `busy` on its own is not retried.
        QCOMPARE(classOf(std::make_exception_ptr(
                     DictationCoordinator::ModelLoadPhaseError(pipelineError(DictationPipelineError::busy)))),
                 R::modelStillLoading);
        QCOMPARE(classOf(pipelineError(DictationPipelineError::notInitialized)), R::recoverable);
        QCOMPARE(classOf(pipelineError(DictationPipelineError::blankRetryFailed)), R::recoverable);
        QCOMPARE(classOf(pipelineError(DictationPipelineError::busy)), R::notRecoverable);
        QCOMPARE(classOf(pipelineError(DictationPipelineError::refinementFailed)), R::notRecoverable);
        // A failed read-back may succeed on another try, which is why `captureFailures` lets the
        // clock run for that row. A missing format would not change by waiting.
        QCOMPARE(classOf(std::make_exception_ptr(AudioSpoolException::readBackFailed(QStringLiteral("x")))),
                 R::recoverable);
        QCOMPARE(classOf(std::make_exception_ptr(AudioSpoolException::formatUnavailable())), R::notRecoverable);
    }
};

// Runs on a QCoreApplication, so no display is needed. The generated moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDictationCoordinator)
#include "tst_dictationcoordinator.moc"
