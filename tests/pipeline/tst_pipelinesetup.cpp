// Setup of the pipeline: readiness, the shared setup task, engine switching, the language-model
// load with its stall watchdog and crash markers.

#include "PipelineFixture.h"

#include "SharedCore/engines/PinnedModelDownloader.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace quorvel;
using namespace fixture;
namespace keys = quorvel::settingskeys;

namespace {

// Builds a backend loader that takes the given delay and then hands out a scripted backend. It
// sleeps in 5 ms slices and checks for a stop between them, so a superseded load ends as a
// CancellationError within about one slice instead of holding the setup up for the whole delay.
llm::LanguageModelRuntime::BackendLoader slowLoader(std::shared_ptr<Script> script, std::chrono::milliseconds delay)
{
    // The script is captured by value, so the shared pointer keeps it alive for as long as the
    // pipeline holds the loader.
    return [script, delay](const QString &, const llm::BackendLoadOptions &options) {
        // The delay runs on the real steady clock, not on the rig's injected one, so moving
        // rig.clock neither shortens nor lengthens the load.
        const auto until = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < until) {
            if (options.stop.stop_requested())
                throw CancellationError();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::make_shared<ScriptedBackend>(script);
    };
}

/// The child of the kill test: one generation that the process does not survive.
int childGeneration(const QString &folder)
{
    // The parent chooses the folder, so the settings files written here are still there for it to
    // read once this process is dead.
    Rig rig;
    rig.suiteFolder = folder;
    rig.build();
    // The output is paced so that the generation is still running when the timer below fires. A
    // reply that finished first would clear the marker the parent looks for.
    rig.script->set(QByteArray(300, 'a'), std::chrono::milliseconds(20));
    run(rig.pipeline->initialize(true));
    // SIGKILL cannot be caught, so no destructor or handler gets to tidy up the marker. The timer
    // is started before the generation and fires from the event loop while it runs.
    QTimer::singleShot(300, [] { ::kill(::getpid(), SIGKILL); });
    run(rig.pipeline->runGemmaRefinement(QStringLiteral("the meeting is at noon"), false));
    // Reached only if the generation ended before the kill; the normal exit then fails the
    // parent's check for CrashExit.
    return 0;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot named with _data supplies the rows for its
// namesake. Tests build their own Rig, so settings, scripted failures and load counts do not carry
// over from one to the next or between rows.
class TestPipelineSetup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Pins the state after construction and before any initialize call, the baseline from which
    // the other tests' changes start.
    void freshPipelineHasNothingLoaded()
    {
        Rig rig;
        rig.build();
        DictationPipeline &p = *rig.pipeline;
        QVERIFY(!p.isReady());
        QVERIFY(!p.isGemmaLoaded());
        QVERIFY(p.currentTranscription().isEmpty());
        QVERIFY(p.processedText().isEmpty());
        QVERIFY(p.progressMessage().isEmpty());
        QVERIFY(!p.modelDownloadInProgress());
        // Tests for an absent value, not for zero: a fraction of 0.0 would count as present and
        // fail here.
        QVERIFY(!p.parakeetDownloadFraction());
    }

    void initializeReachesReady_data()
    {
        QTest::addColumn<LLMModel>("tier");
        QTest::addColumn<double>("memory");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("gemmaLoaded");
        QTest::addRow("a tier fits") << LLMModel::smolLM_135m << 16.0 << "Ready" << true;
        // With 1 GiB even the fallback tiers are too large, so setup ends without a language
        // model. It still counts as ready, because dictation needs only the speech model.
        QTest::addRow("no tier fits") << LLMModel::qwen2_5_1_5b << 1.0 << "Ready (Transcription only)" << false;
    }
    void initializeReachesReady()
    {
        QFETCH(LLMModel, tier);
        QFETCH(double, memory);
        QFETCH(QString, message);
        QFETCH(bool, gemmaLoaded);
        Rig rig;
        rig.memoryGiB = memory;
        rig.build();
        rig.settings->setLlmModel(tier);
        // The spy is attached before setup starts, so the later count of 1 means readiness went
        // from false to true once, without flickering in between.
        QSignalSpy ready(rig.pipeline.get(), &DictationPipelineDriving::isReadyChanged);
        run(rig.pipeline->initialize(true));
        QVERIFY(rig.pipeline->isReady());
        QVERIFY(rig.pipeline->isTranscriptionReady());
        QCOMPARE(rig.pipeline->progressMessage(), message);
        QCOMPARE(rig.pipeline->isGemmaLoaded(), gemmaLoaded);
        // This records the selection the setup was made for, not the model in memory. In the
        // second row no model is loaded, yet the value is still the 1.5B tier; that is how a
        // repeated call can tell there is nothing left to do.
        QCOMPARE(rig.pipeline->loadedForSelection(), std::optional(tier));
        QCOMPARE(ready.count(), 1);
        // The error message is present exactly when the language model is missing: a setup that
        // ends in transcription only still leaves an explanation, while a full one leaves none.
        QCOMPARE(rig.pipeline->initializationErrorMessage().has_value(), !gemmaLoaded);

        // Ready for the same selection: a second call changes nothing and loads nothing.
        const int loads = rig.speech->loadCalls;
        run(rig.pipeline->initialize(true));
        QCOMPARE(rig.speech->loadCalls, loads);
        QCOMPARE(ready.count(), 1);
    }

    // The second call arrives while the first setup is held up by the 150 ms load, so it has to
    // join that setup. Both calls are made before either is awaited; awaiting the first at once
    // would test only the shortcut for a finished setup.
    void concurrentCallersShareOneSetup()
    {
        Rig rig;
        rig.backendLoader = slowLoader(rig.script, std::chrono::milliseconds(150));
        rig.build();
        auto first = rig.pipeline->initialize(true);
        auto second = rig.pipeline->initialize(true);
        QVERIFY(!failureOf(std::move(first)));
        QVERIFY(!failureOf(std::move(second)));
        // A second setup of its own would have raised this to 2.
        QCOMPARE(rig.speech->loadCalls, 1);
        QVERIFY(rig.pipeline->isReady());
    }

    // Changing the tier in the middle of a load makes the second call replace the running setup.
    // The first caller must not see the cancellation of the replaced work: it returns without an
    // error, and the tier chosen last is the one in memory.
    void otherSelectionSupersedesAndFirstCallerReturns()
    {
        Rig rig;
        rig.backendLoader = slowLoader(rig.script, std::chrono::milliseconds(300));
        rig.build();
        rig.installTier(LLMModel::qwen2_5_0_5b);
        auto first = rig.pipeline->initialize(true);
        // Lets the first setup get going, so the change lands inside its 300 ms load and not
        // before it.
        QTest::qWait(50);
        rig.settings->setLlmModel(LLMModel::qwen2_5_0_5b);
        auto second = rig.pipeline->initialize(true);
        // Both tasks are run to their end before anything is checked. A failing QVERIFY returns
        // from the slot at once and would leave the second setup unfinished.
        const std::exception_ptr firstFailure = failureOf(std::move(first));
        const std::exception_ptr secondFailure = failureOf(std::move(second));
        QVERIFY(!firstFailure);
        QVERIFY(!secondFailure);
        QVERIFY(rig.pipeline->isReady());
        QCOMPARE(rig.pipeline->loadedLLMModel(), std::optional(LLMModel::qwen2_5_0_5b));
        QCOMPARE(rig.pipeline->loadedForSelection(), std::optional(LLMModel::qwen2_5_0_5b));
    }

    // The stop token belongs to one caller's wait, not to the shared work. Stopping it gives that
    // caller a CancellationError while the setup goes on for the other.
    void cancelledWaiterLeavesTheSetupRunning()
    {
        Rig rig;
        rig.backendLoader = slowLoader(rig.script, std::chrono::milliseconds(200));
        rig.build();
        auto first = rig.pipeline->initialize(true);
        std::stop_source waiter;
        auto second = rig.pipeline->initialize(true, waiter.get_token());
        // The stop comes 30 ms in, well inside the 200 ms load, so the language model is still
        // loading when the second caller gives up.
        QTimer::singleShot(30, [&] { waiter.request_stop(); });
        const std::exception_ptr secondFailure = failureOf(std::move(second));
        QVERIFY(isCancellationError(secondFailure));
        // Transcription is ready while the language model still loads.
        QVERIFY(!rig.pipeline->isGemmaLoaded());
        // The first caller's wait ends normally and the model is loaded, which shows the cancelled
        // waiter did not take the setup down with it.
        run(std::move(first));
        QVERIFY(rig.pipeline->isReady());
        QVERIFY(rig.pipeline->isGemmaLoaded());
    }

    // Progress reports still queued when a failing download ends must not bring back its bar and
    // its "Preparing…" line under the setup's failure.
    void failedSpeechDownloadLeavesNoProgressBehind()
    {
        Rig rig;
        rig.build();
        // One report at one half, followed by the failure. Applied late, it would show a half-full
        // bar below the failure message.
        rig.speech->downloadReports = {{0.5, speech::ToolkitDownloadProgress::Phase::downloading, 1, 2, {}}};
        rig.speech->downloadError = std::make_exception_ptr(std::runtime_error("offline"));
        QVERIFY(failureOf(rig.pipeline->initialize(false)));
        QTest::qWait(300); // queued reports and the throttle window
        QVERIFY(!rig.pipeline->isReady());
        QVERIFY(!rig.pipeline->modelDownloadInProgress());
        QCOMPARE(rig.pipeline->progressMessage(), QStringLiteral("Setup didn't finish — click Retry."));
    }

    // A choice made while a take records applies after it: the take, and a long session's chunks,
    // run on the engine and Whisper size that are loaded.
    void aTakeRunsOnTheLoadedEngine_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addRow("Parakeet loaded, Whisper chosen") << "engine";
        QTest::addRow("Parakeet loaded, a language only Whisper has") << "language";
        QTest::addRow("Whisper Tiny loaded, Base chosen") << "size";
    }
    void aTakeRunsOnTheLoadedEngine()
    {
        QFETCH(QString, change);
        Rig rig;
        rig.build();
        // Whisper answers with a text of its own, so the transcription itself tells which engine
        // ran.
        rig.whisper->transcription = [](const std::vector<float> &, const speech::DecodingOptions &) {
            return QList<speech::WhisperResult>{{QStringLiteral("whisper heard this"), {}, {}}};
        };
        // The size row starts on Whisper Tiny; the other two start on the rig's default engine,
        // Parakeet.
        const bool whisper = change == u"size"_qs;
        if (whisper) {
            rig.settings->setTranscriptionEngine(TranscriptionEngine::whisper);
            rig.settings->setWhisperModel(WhisperModel::tiny);
        }
        run(rig.pipeline->initialize(false));
        QVERIFY(rig.pipeline->isReady());
        // Counted after setup, so any recogniser created during the take or the chunk shows up as
        // a difference.
        const qsizetype creations = rig.whisper->configurations.size();
        // The setting changes without a new initialize call. From here on the settings and the
        // loaded engine disagree, and the take has to follow the loaded one.
        if (change == u"engine"_qs)
            rig.settings->setTranscriptionEngine(TranscriptionEngine::whisper);
        else if (change == u"language"_qs)
            rig.settings->setTranscriptionLanguage(TranscriptionLanguage::tamil);
        else
            rig.settings->setWhisperModel(WhisperModel::base);

        const QString heard = whisper ? u"whisper heard this"_qs : u"the meeting is at noon tomorrow"_qs;
        // 16'000 samples are one second of audio: the preview's 15 second window is 240'000
        // samples, or 16'000 a second.
        run(rig.pipeline->processRecording(std::vector<float>(16'000, 0.1f), std::nullopt, false));
        QCOMPARE(rig.pipeline->currentTranscription(), heard);
        // A long session's chunks go through transcribe and not processRecording, so this path is
        // checked separately for the same rule.
        const auto chunk = run(rig.pipeline->transcribe(std::vector<float>(16'000, 0.1f), false));
        QCOMPARE(chunk, std::optional(heard));
        QCOMPARE(rig.whisper->configurations.size(), creations); // nothing loaded meanwhile

        // The change applies with the next setup.
        run(rig.pipeline->initialize(false));
        QVERIFY(rig.pipeline->isReady());
        // This holds for the language row too, where the engine setting was never touched: Tamil
        // is beyond Parakeet, so setup loads Whisper for it.
        QCOMPARE(rig.pipeline->loadedTranscriptionEngine(), std::optional(TranscriptionEngine::whisper));
        if (whisper)
            QCOMPARE(rig.pipeline->whisperTranscriber().loadedModel(), std::optional(WhisperModel::base));
    }

    // A switch that cannot load brings back the recogniser that worked, stores it as the choice (a
    // relaunch must come up with it) and says which one is in use; the pipeline stays ready.
    void failedSwitchKeepsTheRecogniserThatWorks_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("stillUsing");
        QTest::addRow("Parakeet to Whisper") << "engine"
                                             << " Still using Parakeet.";
        QTest::addRow("Whisper Tiny to Base") << "size"
                                              << " Still using Whisper Tiny.";
    }
    void failedSwitchKeepsTheRecogniserThatWorks()
    {
        QFETCH(QString, change);
        QFETCH(QString, stillUsing);
        Rig rig;
        rig.build();
        const bool size = change == u"size"_qs;
        if (size) {
            rig.settings->setTranscriptionEngine(TranscriptionEngine::whisper);
            rig.settings->setWhisperModel(WhisperModel::tiny);
        }
        run(rig.pipeline->initialize(true));
        QVERIFY(rig.pipeline->isReady());
        // Baseline for the restore. Going back to Parakeet costs one more speech load, while going
        // back to Whisper Tiny costs none.
        const int loads = rig.speech->loadCalls;
        if (size)
            rig.settings->setWhisperModel(WhisperModel::base);
        else
            rig.settings->setTranscriptionEngine(TranscriptionEngine::whisper);
        // Read after the change, so in the size row this is Base, and in the engine row it is
        // whichever size the settings hold.
        const QString wanted = rawValue(rig.settings->whisperModel());
        // The scripted failure is stored under the wanted model's identifier, so in the size row
        // Whisper Tiny can still be created when the pipeline falls back to it.
        rig.whisper->creations.insert(wanted, {std::make_exception_ptr(std::runtime_error("offline")), std::nullopt});
        // This does more than hide the log line: Qt Test fails the test if the expected message
        // never appears.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"failed to load; kept"_qs));
        // The switch failed but a working recogniser is back, so initialize reports success. The
        // failure is handed over separately through takeEngineSwitchFailure.
        QVERIFY(!failureOf(rig.pipeline->initialize(true)));

        QVERIFY(rig.pipeline->isReady());
        const std::optional<QString> failure = rig.pipeline->takeEngineSwitchFailure();
        QVERIFY(failure);
        // Only the start and the end of the message are pinned; the reason in between may vary.
        QVERIFY2(failure->endsWith(stillUsing), qPrintable(*failure));
        QVERIFY(failure->startsWith(u"Couldn't set up speech recognition"_qs));
        QCOMPARE(rig.pipeline->takeEngineSwitchFailure(), std::nullopt); // said once
        if (size) {
            QCOMPARE(rig.settings->whisperModel(), WhisperModel::tiny);
            QCOMPARE(rig.pipeline->whisperTranscriber().loadedModel(), std::optional(WhisperModel::tiny));
            QCOMPARE(rig.pipeline->loadedTranscriptionEngine(), std::optional(TranscriptionEngine::whisper));
        } else {
            QCOMPARE(rig.settings->transcriptionEngine(), TranscriptionEngine::parakeet);
            // Exactly one load more than before the switch: Parakeet was loaded again to restore
            // it, and not repeatedly.
            QCOMPARE(rig.speech->loadCalls, loads + 1);
            QVERIFY(rig.pipeline->parakeetTranscriber()->isLoaded());
            QCOMPARE(rig.pipeline->loadedTranscriptionEngine(), std::optional(TranscriptionEngine::parakeet));
        }
        QCOMPARE(rig.pipeline->progressMessage(), QStringLiteral("Ready"));
        // The stored choice is the one that works: the next setup loads nothing.
        const qsizetype creations = rig.whisper->configurations.size();
        run(rig.pipeline->initialize(true));
        QCOMPARE(rig.whisper->configurations.size(), creations);
        QCOMPARE(rig.speech->loadCalls, size ? loads : loads + 1);
    }

    // With the previous engine gone too, the switch fails as a setup does.
    void failedSwitchWithoutARestoreFails()
    {
        Rig rig;
        rig.buildReady();
        rig.settings->setTranscriptionEngine(TranscriptionEngine::whisper);
        const QString identifier = rawValue(rig.settings->whisperModel());
        rig.whisper->creations.insert(identifier,
                                      {std::make_exception_ptr(std::runtime_error("no such model")), std::nullopt});
        // Set after the rig is ready, so the first Parakeet load is unaffected and only the
        // attempt to restore it fails.
        rig.speech->loadError = std::make_exception_ptr(std::runtime_error("parakeet gone"));
        // The expected message also proves that a restore was tried before the setup gave up.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(u"^Parakeet restore failed after Whisper load error"_qs));
        const auto failure = failureOf(rig.pipeline->initialize(true));
        QVERIFY(failure);
        QVERIFY(!isCancellationError(failure));
        // Unlike a switch with a successful restore, the choice stays on Whisper, since no working
        // engine is left to store instead. The error reaches the caller through initialize, so
        // there is no separate switch failure to take.
        QCOMPARE(rig.settings->transcriptionEngine(), TranscriptionEngine::whisper);
        QCOMPARE(rig.pipeline->takeEngineSwitchFailure(), std::nullopt);
        QVERIFY(!rig.pipeline->isReady());
        QCOMPARE(rig.pipeline->progressMessage(), QStringLiteral("Setup didn't finish — click Retry."));
        QVERIFY(rig.pipeline->initializationErrorMessage().has_value());
    }

    // Runs a load that hangs for good and checks that the watchdog stops it, that the user gets a
    // reason, and that the stall is not recorded as a crash.
    void stallWatchdogFiresOnTheInjectedClock()
    {
        Rig rig;
        // A 10 ms tick makes the watchdog look at the injected clock often, so the test need not
        // wait through the normal interval.
        rig.watchdogTick = std::chrono::milliseconds(10);
        // A load that never reports progress and never ends by itself.
        rig.backendLoader =
            [](const QString &,
               const llm::BackendLoadOptions &options) -> std::shared_ptr<const llm::LanguageModelBackend> {
            // Nothing but a stop request ends this loop, so initialize returning at all shows that
            // the watchdog asked for the stop.
            while (!options.stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            throw CancellationError();
        };
        rig.build();
        QTimer clock;
        // Every 5 ms of real time moves the injected clock on by 20, so it soon passes the stall
        // limit while no progress is reported.
        QObject::connect(&clock, &QTimer::timeout, [&] { rig.clock += 20; });
        clock.start(5);
        // The stalled model download ends refinement, not the setup: takes transcribe.
        const auto failure = failureOf(rig.pipeline->initialize(true));
        clock.stop();
        QVERIFY(!failure);
        QVERIFY(rig.pipeline->isReady());
        // The loader ends with a CancellationError, yet the stored reason speaks of a dropped
        // connection. A stop by the watchdog must be told apart from a cancel by the user.
        QCOMPARE(rig.settings->gemmaDisabledReason(),
                 std::optional<QString>(QStringLiteral(
                     "Couldn't finish downloading the AI refinement model (SmolLM 135M) — the network connection "
                     "dropped. Click Retry download in Settings → AI Refinement to try again. Speech recognition still "
                     "works without it.")));
        QCOMPARE(rig.pipeline->progressMessage(), QStringLiteral("Ready (Transcription only)"));
        QVERIFY(!rig.pipeline->isGemmaLoaded());
        // The marker is gone and the streak is zero, so the next launch does not mistake the stall
        // for a crash during loading.
        QVERIFY(!rig.boolKey(keys::gemmaLoadInProgress));
        QCOMPARE(rig.integerKey(keys::gemmaLoadCrashStreak), std::optional<qint64>(0));
        QVERIFY(!rig.pipeline->modelDownloadInProgress());
    }

    // A model download that never reached the hub says so (nothing "dropped") and names the control
    // that tries again, where it is.
    void languageModelWithoutNetworkSaysSo()
    {
        Rig rig;
        rig.backendLoader = [](const QString &,
                               const llm::BackendLoadOptions &) -> std::shared_ptr<const llm::LanguageModelBackend> {
            // The kind of error decides the wording. A host that was not found becomes "there's no
            // network connection", where the stalled load in the watchdog test becomes a dropped
            // one.
            throw PinnedModelDownloader::NetworkError(QNetworkReply::HostNotFoundError,
                                                      "Host huggingface.co not found");
        };
        rig.build();
        QVERIFY(!failureOf(rig.pipeline->initialize(true)));
        QVERIFY(rig.pipeline->isReady());
        QCOMPARE(rig.settings->gemmaDisabledReason(),
                 std::optional<QString>(QStringLiteral(
                     "Couldn't download the AI refinement model (SmolLM 135M) — there's no network connection. Click "
                     "Retry download in Settings → AI Refinement once you're online. Speech recognition still works "
                     "without it.")));
    }

    void noMarkerOutlivesAnEndedLoadOrGeneration_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addRow("load succeeds, generation finishes") << "finish";
        QTest::addRow("load fails") << "load-fails";
        QTest::addRow("generation times out") << "timeout";
        QTest::addRow("generation hits the cap") << "cap";
    }
    void noMarkerOutlivesAnEndedLoadOrGeneration()
    {
        QFETCH(QString, ending);
        Rig rig;
        rig.timeoutScale = 0.01; // 15 s becomes 150 ms
        if (ending == QLatin1String("load-fails"))
            rig.backendLoader = [](const QString &, const llm::BackendLoadOptions &)
                -> std::shared_ptr<const llm::LanguageModelBackend> { throw std::runtime_error("bad weights"); };
        rig.build();
        // Both streaks start at 1, as though an earlier run had crashed. The zeros checked below
        // must therefore come from a reset and not from a key that was never touched.
        rig.standard->setInteger(keys::gemmaLoadCrashStreak, 1);
        rig.standard->setInteger(keys::gemmaGenerationCrashStreak, 1);
        const auto failure = failureOf(rig.pipeline->initialize(true));
        // Checked for all four rows before they part ways: a load that throws has ended just as
        // properly as one that succeeds, so both clear the marker and the streak.
        QVERIFY(!rig.boolKey(keys::gemmaLoadInProgress));
        QCOMPARE(rig.integerKey(keys::gemmaLoadCrashStreak), std::optional<qint64>(0));
        if (ending == QLatin1String("load-fails")) {
            // The model's failure leaves transcription ready.
            QVERIFY(!failure);
            QVERIFY(rig.pipeline->isReady());
            QVERIFY(rig.settings->gemmaDisabledReason()->startsWith(QStringLiteral("Failed to load Ultra Lite: ")));
            QVERIFY(rig.settings->gemmaDisabledReason()->endsWith(QStringLiteral(". AI refinement disabled.")));
            return;
        }
        QVERIFY(!failure);
        // The paced output is meant to outlast the scaled 150 ms limit. The cap row below sends
        // 500 characters without pacing, so there it is the length and not the time that ends the
        // generation.
        if (ending == QLatin1String("timeout"))
            rig.script->set(QByteArray(300, 'a'), std::chrono::milliseconds(5));
        else if (ending == QLatin1String("cap"))
            rig.script->set(QByteArray(500, 'a'));
        else
            rig.script->set("The meeting is at noon tomorrow.");
        run(rig.pipeline->runGemmaRefinement(QStringLiteral("the meeting is at noon tomorrow"), false));
        // Finishing, timing out and hitting the cap all count as orderly endings, so none may
        // leave behind what a launch would read as a crash.
        QVERIFY(!rig.boolKey(keys::gemmaGenerationInProgress));
        QVERIFY(!rig.boolKey(keys::gemmaGenerationWasWatchRelay));
        QCOMPARE(rig.integerKey(keys::gemmaGenerationCrashStreak), std::optional<qint64>(0));
        QVERIFY(!rig.pipeline->isRefining());
    }

    // Uses a real process, because the marker exists for a death that runs no cleanup, which a
    // thrown error cannot imitate. The test starts its own executable again with
    // --generation-child, and main sends that to childGeneration.
    void killDuringGenerationLeavesTheMarkerForTheNextLaunch()
    {
        QTemporaryDir folder;
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({QStringLiteral("--generation-child"), folder.path()});
        child.start();
        QVERIFY(child.waitForFinished(60'000));
        // A process ended by a signal is reported as CrashExit. A normal exit would mean the
        // generation was over before the kill.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        // Opens the file the dead child left, so the marker must have reached the disk while the
        // generation was still running.
        UserDefaults standard(folder.filePath(QStringLiteral("standard.json")));
        QCOMPARE(standard.boolValue(keys::gemmaGenerationInProgress), std::optional(true));
        UserDefaults group(folder.filePath(QStringLiteral("group.json")));
        VostrimaneSettings nextLaunch(standard, &group, 16.0);
        // With 2 passed in, a single unfinished generation only raises the streak from nothing to
        // 1 and disables nothing.
        QCOMPARE(nextLaunch.consumeUnfinishedGemmaGenerationAttempt(2),
                 VostrimaneSettings::GemmaGenerationCrashDisable::none);
        QCOMPARE(standard.integer(keys::gemmaGenerationCrashStreak), std::optional<qint64>(1));
        // The key must be absent, as a stored false would also fail this check. Once consumed, the
        // same crash cannot be counted again by a later launch.
        QVERIFY(!standard.boolValue(keys::gemmaGenerationInProgress));
    }

    // The session number is taken before cancel, which must invalidate it as well as clear both
    // texts. Otherwise a preview already on its way would write its words back after the user
    // cancelled.
    void cancelClearsTextsAndStalesThePreview()
    {
        Rig rig;
        rig.buildReady();
        const int session = rig.pipeline->beginLivePreviewSession();
        rig.pipeline->setCurrentTranscription(QStringLiteral("partial"));
        rig.pipeline->setProcessedText(QStringLiteral("text"));
        rig.pipeline->cancel();
        QCOMPARE(rig.pipeline->progressMessage(), QStringLiteral("Canceled"));
        QVERIFY(rig.pipeline->currentTranscription().isEmpty());
        QVERIFY(rig.pipeline->processedText().isEmpty());
        // At 20'000 samples the audio is longer than the 16'000 that other tests preview
        // successfully, so it is the stale session and not a short clip that keeps the text empty.
        run(rig.pipeline->updateLivePreview(std::vector<float>(20'000, 0.1f), session));
        QVERIFY(rig.pipeline->currentTranscription().isEmpty());
    }

    void parakeetPreviewTranscribesAtMostFifteenSeconds_data()
    {
        QTest::addColumn<int>("samples");
        QTest::addColumn<int>("transcribed");
        // The window is 15 s at 16'000 samples a second, or 240'000. The first row offers 18.75 s
        // and must lose 60'000 samples; the second sits on the limit and must lose none.
        QTest::addRow("longer than the window") << 300'000 << 240'000;
        QTest::addRow("exactly the window") << 240'000 << 240'000;
    }
    void parakeetPreviewTranscribesAtMostFifteenSeconds()
    {
        QFETCH(int, samples);
        QFETCH(int, transcribed);
        Rig rig;
        rig.buildReady();
        // The exact comparison with 0.3 below needs samples that no boost has altered.
        rig.settings->setLowVoiceBoostEnabled(false);
        const int session = rig.pipeline->beginLivePreviewSession();
        std::vector<float> audio(size_t(samples), 0.1f);
        // Marks the newest sample. If the window kept the first 15 seconds instead of the last,
        // the recogniser's final sample would be 0.1.
        audio.back() = 0.3f;
        rig.speech->recognizedSamples.clear();
        run(rig.pipeline->updateLivePreview(audio, session));
        QCOMPARE(int(rig.speech->recognizedSamples.last().size()), transcribed);
        QCOMPARE(rig.speech->recognizedSamples.last().back(), 0.3f);
        QCOMPARE(rig.pipeline->currentTranscription(), QStringLiteral("the meeting is at noon tomorrow"));
    }

    // Releasing the keys ends the preview: its decode is stopped, so the take's decode does not wait
    // behind it on the one recognition thread; the take's own decode is never stopped by it.
    void previewDecodeStopsWhenTheSessionEnds_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addRow("Whisper") << TranscriptionEngine::whisper;
        QTest::addRow("Parakeet") << TranscriptionEngine::parakeet;
    }
    void previewDecodeStopsWhenTheSessionEnds()
    {
        QFETCH(TranscriptionEngine, engine);
        Rig rig;
        rig.build();
        rig.settings->setTranscriptionEngine(engine);
        run(rig.pipeline->initialize(false));
        // Bound by reference, so tokens recorded by later decodes appear in it; a copy would keep
        // its size and the counts below would never move.
        const QList<std::stop_token> &tokens =
            engine == TranscriptionEngine::whisper ? rig.whisper->stopTokens : rig.speech->stopTokens;
        // Counted after setup, so the preview's token is the one at index before, whatever was
        // decoded earlier.
        const qsizetype before = tokens.size();
        const int session = rig.pipeline->beginLivePreviewSession();
        run(rig.pipeline->updateLivePreview(std::vector<float>(16'000, 0.1f), session));
        QCOMPARE(tokens.size(), before + 1);
        // A copy of a stop token shares the state of the original, so it sees the later stop
        // request even if the list grows and moves its elements.
        const std::stop_token preview = tokens.last();
        // A default token can never be stopped and would make the later check meaningless, so the
        // preview has to have been given a real one.
        QVERIFY(preview.stop_possible() && !preview.stop_requested());
        rig.pipeline->endLivePreviewSession();
        QVERIFY(preview.stop_requested());
        run(rig.pipeline->transcribe(std::vector<float>(16'000, 0.1f), false));
        // A take may decode more than once, so the count is a lower bound. The loop then starts at
        // before + 1, just past the preview's token, and covers every decode of the take.
        QVERIFY(tokens.size() >= before + 2);
        for (qsizetype i = before + 1; i < tokens.size(); ++i)
            QVERIFY(!tokens[i].stop_requested());
    }

    void whisperPreviewShowsWordsOnly_data()
    {
        QTest::addColumn<QString>("recognised");
        QTest::addColumn<QString>("shown");
        QTest::addRow("special tokens around a word") << "<|startoftranscript|> hello <|endoftext|>"
                                                      << "hello";
        // A result holding only a marker for silence counts as no words: the text already shown
        // stays instead of being blanked.
        QTest::addRow("blank marker only") << " [blank_audio] "
                                           << "earlier words";
        QTest::addRow("no speech marker") << "[NO_SPEECH]"
                                          << "earlier words";
    }
    void whisperPreviewShowsWordsOnly()
    {
        QFETCH(QString, recognised);
        QFETCH(QString, shown);
        Rig rig;
        rig.build();
        rig.settings->setTranscriptionEngine(TranscriptionEngine::whisper);
        rig.whisper->transcription = [recognised](const std::vector<float> &, const speech::DecodingOptions &) {
            return QList<speech::WhisperResult>{{recognised, {}, {}}};
        };
        run(rig.pipeline->initialize(false));
        const auto recognizer = rig.pipeline->whisperTranscriber().recognizer();
        // The callback does nothing when called but is not empty, so segmentCallback() tests true
        // for as long as it is in place.
        recognizer->setSegmentCallback([](const QList<speech::WhisperSegment> &) {});
        const int session = rig.pipeline->beginLivePreviewSession();
        rig.pipeline->setCurrentTranscription(QStringLiteral("earlier words"));
        run(rig.pipeline->updateLivePreview(std::vector<float>(16'000, 0.1f), session));
        QCOMPARE(rig.pipeline->currentTranscription(), shown);
        // The preview put the earlier segment callback back; a take's transcription runs without one.
        QVERIFY(bool(recognizer->segmentCallback()));
        const auto take = run(rig.pipeline->transcribe(std::vector<float>(16'000, 0.1f), false));
        QVERIFY(!recognizer->segmentCallback());
        // A take's text carries no control tokens either.
        if (shown == u"hello")
            QCOMPARE(take.value_or(QString()), QStringLiteral("hello"));
        // A request of an ended session does nothing.
        rig.pipeline->endLivePreviewSession();
        // The ended session's number is used again below. Had the request been accepted, the
        // recognised words could have replaced this text.
        rig.pipeline->setCurrentTranscription(QStringLiteral("kept"));
        run(rig.pipeline->updateLivePreview(std::vector<float>(16'000, 0.1f), session));
        QCOMPARE(rig.pipeline->currentTranscription(), QStringLiteral("kept"));
    }

    void whisperDecodingOptions_data()
    {
        QTest::addColumn<WhisperModel>("model");
        QTest::addColumn<TranscriptionLanguage>("language");
        QTest::addColumn<bool>("boost");
        QTest::addColumn<QString>("decodingLanguage");
        QTest::addColumn<float>("noSpeech");
        QTest::addColumn<float>("logProb");
        QTest::addRow("auto detects") << WhisperModel::base << TranscriptionLanguage::auto_ << false << QString()
                                      << 0.6f << -1.0f;
        // Low voice boost loosens both thresholds, from 0.6 to 0.3 and from -1.0 to -1.5, while
        // the other rows keep the usual values.
        QTest::addRow("Spanish, boost on")
            << WhisperModel::base << TranscriptionLanguage::spanish << true << "es" << 0.3f << -1.5f;
        QTest::addRow("Distil is English whatever the setting")
            << WhisperModel::distilLargeV3 << TranscriptionLanguage::japanese << false << "en" << 0.6f << -1.0f;
    }
    void whisperDecodingOptions()
    {
        QFETCH(WhisperModel, model);
        QFETCH(TranscriptionLanguage, language);
        QFETCH(bool, boost);
        QFETCH(QString, decodingLanguage);
        QFETCH(float, noSpeech);
        QFETCH(float, logProb);
        Rig rig;
        rig.build();
        // Whisper chosen by hand: a language Parakeet lacks would otherwise swap Distil for a multilingual model.
        rig.settings->setTranscriptionEngine(TranscriptionEngine::whisper);
        rig.settings->setWhisperModel(model);
        rig.settings->setTranscriptionLanguage(language);
        rig.settings->setLowVoiceBoostEnabled(boost);
        // Asked for without an initialize call: the options come from the settings, so no model
        // has to be loaded.
        const speech::DecodingOptions options = rig.pipeline->whisperDecodingOptions();
        // Automatic detection leaves the language unset, which reads as an empty string here and
        // matches the first row.
        QCOMPARE(options.language.value_or(QString()), decodingLanguage);
        QCOMPARE(options.noSpeechThreshold, std::optional(noSpeech));
        QCOMPARE(options.logProbThreshold, std::optional(logProb));
        QVERIFY(options.wordTimestamps);
        QCOMPARE(options.task, speech::DecodingOptions::Task::transcribe);
    }

    // Reports that arrive in a burst are throttled: the first shows at once, those inside the
    // window are held, and the latest is applied when the window ends. For 0.4, 0.3, 0.5 the bar
    // shows 0.4 and then 0.5, and the 0.3 is dropped.
    void progressBurstAppliesFirstAtOnceAndLatestAtWindowEnd()
    {
        Rig rig;
        rig.build();
        QSignalSpy fraction(rig.pipeline.get(), &DictationPipeline::parakeetDownloadFractionChanged);
        for (double f : {0.4, 0.3, 0.5})
            rig.pipeline->reportLLMDownloadProgress(f, LLMModel::smolLM_135m, 1000);
        // Lets the first report be delivered. The comparison after it must run before the window
        // ends, while 0.5 is still held back.
        QCoreApplication::processEvents();
        QCOMPARE(rig.pipeline->llmDownloadFraction(), std::optional(0.4));
        // Polls with the event loop running until the window has ended and the held report is
        // applied.
        QTRY_COMPARE(rig.pipeline->llmDownloadFraction(), std::optional(0.5));
        QVERIFY(rig.pipeline->modelDownloadInProgress());
        // Published fractions never go back.
        DictationPipeline::ParakeetDownloadProgressEvent event{QStringLiteral("Downloading the speech model…"), 0.4};
        rig.pipeline->applyParakeetProgress(event);
        event.fraction = 0.3;
        // The second event carries 0.3 after 0.4 was published, so the fraction must stay at 0.4.
        rig.pipeline->applyParakeetProgress(event);
        QCOMPARE(rig.pipeline->parakeetDownloadFraction(), std::optional(0.4));
    }

private:
    static std::exception_ptr pipelineUnderlying(const std::exception_ptr &error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const DictationPipelineFailure &failure) {
            return failure.underlyingError();
        } catch (...) { }
        return nullptr;
    }
};

// Written out instead of using QTEST_MAIN, because the same executable also serves as the child
// process of the kill test.
int main(int argc, char **argv)
{
    // Created before the branch, since the child needs an application object for its event loop
    // and timer just as the tests do.
    QCoreApplication app(argc, argv);
    // Has to come before qExec, which would otherwise parse the child's option as one of its own.
    // Exactly three arguments are required: program, option and folder.
    if (argc == 3 && QByteArray(argv[1]) == "--generation-child")
        return childGeneration(QString::fromLocal8Bit(argv[2]));
    TestPipelineSetup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pipelinesetup.moc"
