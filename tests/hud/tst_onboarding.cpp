/*
 * Drives the models behind the onboarding pages and the permissions window with no microphone, no
 * downloads and no real waiting. A test starts from a Rig, which holds settings kept in a
 * temporary directory, pipeline facts that the test edits by hand, and a queue in place of a
 * timer. The models read those facts and the environment callbacks, so a test changes a fact,
 * calls publish() or poll(), and then compares the texts and states the model offers. Completion
 * is checked through the hasCompletedOnboarding setting, which the flows write when they end. The
 * rig has to outlive the models built on it.
 */
#include "SharedCore/audio/MicrophonePermission.h"
#include "SharedCore/hud/OnboardingModel.h"
#include "SharedCore/hud/PermissionsModel.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace quorvel;

namespace {

// The 64-bit literal matters: 16 * GiB is 2^34, which would not fit in 32 bits.
constexpr std::uint64_t GiB = 1ull << 30;

// Stands in for a timer. Each piece of work is queued together with its delay, which a test can
// read, and nothing runs until the test calls run(). Delays are recorded but not waited for.
struct Clock {
    QList<std::pair<int, std::function<void()>>> pending;
    void run()
    {
        // The queue is emptied before the work runs. Work that schedules more work then appends to
        // a fresh list instead of the one being looped over, and the new entry waits for the next
        // run().
        const auto due = std::exchange(pending, {});
        for (const auto &[ms, work] : due)
            work();
    }
    auto scheduler()
    {
        // The returned function holds a pointer to this Clock, so the Clock must live as long as
        // any model that may still schedule.
        return [this](int ms, std::function<void()> work) { pending.append({ms, std::move(work)}); };
    }
};

// The order of the members is part of the design: defaults takes its path from dir, and settings
// is built on defaults. Each must be declared after what it uses, and destruction then runs the
// other way round.
struct Rig {
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(u"d.json"_qs)};
    VostrimaneSettings settings{defaults};
    OnboardingPipelineFacts pipeline;
    Clock clock;
    // The loadGemma argument of each initialization the model asked for, oldest first.
    QList<bool> initializeCalls;
    // The completion callback of the latest initialization. The test calls it to decide when a
    // retry ends.
    std::function<void()> finishRetry;

    Rig()
    {
        pipeline.initialize = [this](bool loadGemma, std::function<void()> done) {
            initializeCalls << loadGemma;
            finishRetry = std::move(done);
        };
    }
    // The default of 16 GiB gives the six-page flow with the refinement page; a test that wants
    // the five-page flow passes 4 GiB. The model works on the rig's settings and pipeline, so it
    // must be dropped before the rig.
    std::unique_ptr<OnboardingModel> onboarding(std::uint64_t memory = 16 * GiB)
    {
        auto model = std::make_unique<OnboardingModel>(settings, pipeline, memory);
        model->setScheduler(clock.scheduler());
        return model;
    }
};

} // namespace

class TestOnboarding : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Points the standard paths at test locations, so that nothing is written among the user's
    // real settings.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void pagesByMemory_data()
    {
        // The rows close in on the threshold: one byte under 5 GiB still gives five pages and
        // exactly 5 GiB gives six, so the limit itself counts as enough memory.
        QTest::addColumn<quint64>("memory");
        QTest::addColumn<int>("count");
        QTest::newRow("4 GiB") << quint64(4 * GiB) << 5;
        QTest::newRow("just under 5 GiB") << quint64(5 * GiB - 1) << 5;
        QTest::newRow("exactly 5 GiB") << quint64(5 * GiB) << 6;
        QTest::newRow("16 GiB") << quint64(16 * GiB) << 6;
    }
    void pagesByMemory()
    {
        QFETCH(quint64, memory);
        QFETCH(int, count);
        const QList<OnboardingPage> pages = OnboardingModel::pagesFor(memory);
        QCOMPARE(pages.size(), count);
        QCOMPARE(pages.at(2).title, u"Models Download Once"_qs);
        // The optional page is inserted at index 3. Without it "Paste Anywhere" moves up from
        // index 4 to that place, while the pages before it keep their positions.
        QCOMPARE(pages.at(3).title, count == 6 ? u"Get Polished Results"_qs : u"Paste Anywhere"_qs);
        // The difference is also the number of pages with the opt-in: 0 of five pages, 1 of six.
        QCOMPARE(std::count_if(pages.cbegin(), pages.cend(), [](const auto &p) { return p.showsRefinementOptIn; }),
                 count - 5);
        QCOMPARE(pages.first().brandImage, std::optional<QString>(u"QuorvelMark"_qs));
        // stepLabel takes an index from zero but shows a number from one: index 5 of 6 must read
        // "Step 6 of 6". One arg() call fills both places because they carry the same marker.
        QCOMPARE(OnboardingModel::stepLabel(count - 1, count), u"Step %1 of %1"_qs.arg(count));
        if (count == 6)
            QVERIFY(pages.at(3).body.contains(u"(\u2248880 MB)"_qs));
    }

    void navigation()
    {
        Rig rig;
        // Five pages have the indices 0 to 4, so four steps forward end on the last one.
        auto model = rig.onboarding(4 * GiB);
        QCOMPARE(model->secondaryTitle(), u"Skip setup"_qs);
        QCOMPARE(model->primaryTitle(), u"Continue"_qs);
        for (int i = 0; i < 4; ++i)
            model->goForward();
        QCOMPARE(model->currentPage(), 4);
        QCOMPARE(model->primaryTitle(), u"Get Started"_qs);
        QCOMPARE(model->secondaryTitle(), u"Back"_qs);
        model->goBack();
        QCOMPARE(model->currentPage(), 3);
        // The first call returns from page 3 to page 4. The second leaves the last page for the
        // download step, which keeps the page index at 4 and does not complete onboarding yet.
        model->goForward();
        model->goForward();
        QVERIFY(model->showingDownloadProgress());
        QCOMPARE(model->currentPage(), 4);
        QVERIFY(!rig.settings.hasCompletedOnboarding());

        // Skip setup on the first page completes at once, once, without the download step.
        auto skipper = rig.onboarding();
        // The first model left the flag false in these same settings, so the spy can see the one
        // change; a second signal would mean that a repeated skip had been announced again.
        QSignalSpy writes(&rig.settings, &VostrimaneSettings::hasCompletedOnboardingChanged);
        skipper->goBack();
        QVERIFY(rig.settings.hasCompletedOnboarding());
        QVERIFY(!skipper->showingDownloadProgress());
        skipper->goBack();
        QCOMPARE(writes.count(), 1);
    }

    void refinementOptIn()
    {
        Rig rig;
        auto model = rig.onboarding();
        QVERIFY(model->refinementEnabled()); // never written: on
        // The label names the present setting, while the hint says what a press would do. Both
        // therefore change with each toggle.
        QCOMPARE(model->optInLabel(), u"AI Refinement enabled"_qs);
        QCOMPARE(model->optInHint(), u"Turns off AI refinement"_qs);
        QVERIFY(model->optInNote().startsWith(u"\u2248880 MB one-time Wi-Fi download."_qs));
        model->toggleRefinement();
        QVERIFY(!rig.settings.gemmaEnabled());
        QCOMPARE(model->optInLabel(), u"Enable AI Refinement"_qs);
        QCOMPARE(model->optInHint(), u"Enables on-device AI refinement; downloads \u2248880 MB once over Wi-Fi"_qs);
        QVERIFY(model->optInNote().isEmpty());
    }

    // The step's view follows the pipeline; a retry keeps "preparing" until it ends and loads the
    // language model only when refinement is on.
    void downloadStep()
    {
        Rig rig;
        auto model = rig.onboarding();
        // The failure is published before the download step is open. The step must still show it
        // on entry, not only when a failure arrives later.
        rig.pipeline.initializationErrorMessage = u"Network unreachable"_qs;
        rig.pipeline.publish();
        model->setCurrentPage(model->pageCount() - 1);
        model->goForward();
        QCOMPARE(model->stepView(), u"failed"_qs);
        QCOMPARE(model->errorMessage(), u"Network unreachable"_qs);

        model->toggleRefinement(); // the user turned refinement off
        model->retryInitialization();
        // Refinement was on by default and has been toggled once, so the retry must ask for
        // initialization without the language model.
        QCOMPARE(rig.initializeCalls, QList<bool>{false});
        QCOMPARE(model->stepView(), u"preparing"_qs);
        rig.pipeline.initializationErrorMessage = u"Still failing"_qs; // published while the retry runs
        rig.pipeline.publish();
        QCOMPARE(model->stepView(), u"preparing"_qs);
        // The error set during the retry is still there when the retry ends, and only now may it
        // turn the step to "failed".
        rig.finishRetry();
        QCOMPARE(model->stepView(), u"failed"_qs);

        model->toggleRefinement();
        model->retryInitialization();
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(rig.initializeCalls, (QList<bool>{false, true}));
        // No publish() follows: the end of the retry is enough for the model to leave "failed"
        // once the message is gone.
        rig.pipeline.initializationErrorMessage.reset();
        rig.finishRetry();

        // Preparing, then downloading.
        QVERIFY(model->showsSpinner());
        QCOMPARE(model->statusLine(), u"Downloading speech model (\u22482.5 GB) \u2014 this happens once"_qs);
        rig.pipeline.progressMessage = u"Downloading Parakeet 40%"_qs;
        rig.pipeline.modelDownloadInProgress = true;
        rig.pipeline.parakeetDownloadFraction = 0.4;
        rig.pipeline.publish();
        QCOMPARE(model->statusLine(), u"Downloading Parakeet 40%"_qs);
        QVERIFY(model->showsProgressBar() && !model->showsSpinner());
        QCOMPARE(model->speechDownloadFraction(), std::optional<double>(0.4));
        QVERIFY(!model->showsReassurance()); // no start date yet
        // The fact changes without publish(), and the getter must still answer by it, so the
        // fraction is worked out from the facts at the time of the call.
        rig.pipeline.downloadingLLMModel = true;
        QVERIFY(!model->speechDownloadFraction()); // indeterminate while the language model downloads
        const QDateTime start(QDate(2026, 1, 1), QTime(10, 0), Qt::UTC);
        rig.pipeline.modelDownloadStartedAt = start;
        QVERIFY(model->showsReassurance());
        // 3725 seconds are 62 minutes and 5 seconds; the minutes run on past 60 and are not turned
        // into hours.
        QCOMPARE(model->reassuranceLine(start.addSecs(3725)), u"62:05 elapsed"_qs);
        // A current time before the start, as after a clock change, is held at zero. In the next
        // check 7999 ms count as 7 whole seconds, so time is cut down and not rounded.
        QCOMPARE(downloadElapsedText(start, start.addSecs(-5)), u"0:00"_qs);
        QCOMPARE(downloadElapsedText(start, start.addMSecs(7999)), u"0:07"_qs);

        // Ready: all set for 0.6 s, then complete once; later values change nothing.
        rig.pipeline.publishReady(true);
        QCOMPARE(model->stepView(), u"allSet"_qs);
        QVERIFY(!rig.settings.hasCompletedOnboarding());
        QCOMPARE(rig.clock.pending.size(), 1);
        QCOMPARE(rig.clock.pending.first().first, 600);
        // Readiness that drops and comes back must neither leave the "allSet" view nor queue a
        // second completion, so one entry stays pending.
        rig.pipeline.publishReady(false);
        rig.pipeline.publishReady(true);
        QCOMPARE(model->stepView(), u"allSet"_qs);
        QCOMPARE(rig.clock.pending.size(), 1);
        // Running the queue stands for the 600 ms having passed; until then the setting was still
        // false.
        rig.clock.run();
        QVERIFY(rig.settings.hasCompletedOnboarding());
    }

    void readyBeforeTheStep()
    {
        Rig rig;
        // Readiness is there before the model exists and is not published afterwards, so the model
        // has to look at it when the step opens.
        rig.pipeline.isReady = true;
        auto model = rig.onboarding();
        model->setReduceMotion(true);
        model->setCurrentPage(model->pageCount() - 1);
        model->goForward();
        QVERIFY(rig.settings.hasCompletedOnboarding()); // at once under reduce motion
        // The "allSet" view is skipped altogether: the step completes from "preparing" and queues
        // no delayed work.
        QCOMPARE(model->stepView(), u"preparing"_qs);
        QVERIFY(rig.clock.pending.isEmpty());
    }

    void permissionsCards_data()
    {
        // The enum travels as an int and is cast back in the test, so the table needs no metatype
        // for it.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("accessory");
        QTest::newRow("not determined") << int(MicrophonePermissionStatus::notDetermined) << u"Not set"_qs
                                        << u"Grant Microphone Access"_qs << true << QString();
        // Denied is the one state with a second button, because the reset may not help. Granted
        // and restricted keep their action disabled.
        QTest::newRow("denied") << int(MicrophonePermissionStatus::denied) << u"Denied"_qs << u"Reset & Re-prompt"_qs
                                << true << u"Open Sound Settings"_qs;
        QTest::newRow("granted") << int(MicrophonePermissionStatus::granted) << u"Granted"_qs
                                 << u"Microphone Ready"_qs << false << QString();
        QTest::newRow("restricted") << int(MicrophonePermissionStatus::restricted) << u"Restricted"_qs
                                    << u"Microphone Restricted"_qs << false << QString();
    }
    void permissionsCards()
    {
        QFETCH(int, status);
        QFETCH(QString, badge);
        QFETCH(QString, action);
        QFETCH(bool, enabled);
        QFETCH(QString, accessory);
        Rig rig;
        PermissionsEnvironment env;
        env.microphoneStatus = [&] { return MicrophonePermissionStatus(status); };
        // With key injection usable, the footer in these rows depends on the microphone alone.
        env.keyInjectionUsable = [] { return true; };
        env.shortcutDescription = [] { return u"Super+Shift+D"_qs; };
        PermissionsModel model(rig.settings, env);
        const QVariantMap card = model.microphoneCard();
        QCOMPARE(card.value(u"badge"_qs).toString(), badge);
        QCOMPARE(card.value(u"action"_qs).toString(), action);
        QCOMPARE(card.value(u"actionEnabled"_qs).toBool(), enabled);
        QCOMPARE(card.value(u"accessory"_qs).toString(), accessory);
        const bool granted = MicrophonePermissionStatus(status) == MicrophonePermissionStatus::granted;
        QCOMPARE(model.footerButton(),
                 granted ? u"Get Started"_qs : u"Skip \u2014 you can grant permissions anytime in Settings"_qs);
        if (granted)
            QCOMPARE(model.footerCaption(), u"All set \u2014 you can start dictating with Super+Shift+D."_qs);
    }

    // With every permission granted, the footer says "All set" only once a speech model is ready;
    // otherwise it says how the model is coming, and a failed setup offers Retry.
    void permissionsFooterFollowsTheSpeechModel()
    {
        Rig rig;
        // The lambda below captures this variable by reference. The test assigns a new status and
        // calls poll() to make the model take it in.
        SpeechModelStatus speech{SpeechModelStatus::State::preparing, std::nullopt, {}};
        int retries = 0;
        PermissionsEnvironment env;
        env.microphoneStatus = [] { return MicrophonePermissionStatus::granted; };
        env.keyInjectionUsable = [] { return true; };
        env.shortcutDescription = [] { return u"Super+Shift+D"_qs; };
        env.speechModelStatus = [&] { return speech; };
        env.retrySpeechModel = [&] { ++retries; };
        PermissionsModel model(rig.settings, env);
        QVERIFY(model.allGranted());
        QCOMPARE(model.footerCaption(), u"Permissions are set. The speech model is being prepared \u2014 you can "
                                        u"start dictating with Super+Shift+D once it is ready."_qs);

        QSignalSpy changed(&model, &PermissionsModel::changed);
        // A fraction of 0.42 must appear as "42%" in the caption, and one differing poll must give
        // one changed signal.
        speech = {SpeechModelStatus::State::downloading, 0.42, {}};
        model.poll();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(model.footerCaption(), u"Permissions are set. The speech model (\u22482.5 GB) is downloading \u2014 "
                                        u"42%. You can start dictating with Super+Shift+D once it is in place."_qs);
        model.poll();
        QCOMPARE(changed.count(), 1); // nothing new, nothing announced

        const QString network =
            u"Couldn't set up speech recognition \u2014 no speech model is on this computer and the "
            u"model hub can't be reached."_qs;
        speech = {SpeechModelStatus::State::failed, std::nullopt, network};
        model.poll();
        QVERIFY(model.speechModelFailed());
        QCOMPARE(model.footerCaption(), u"Permissions are set, but no speech model is installed yet. "_qs + network);
        // The status still says failed here, yet the model drops the failure at once, so the Retry
        // button does not linger while the retry begins.
        model.retrySpeechModel();
        QCOMPARE(retries, 1);
        QVERIFY(!model.speechModelFailed());

        const QString damaged = u"Couldn't set up speech recognition \u2014 the downloaded model was damaged."_qs;
        // A new failure after a retry must show its own text and not the earlier one.
        speech = {SpeechModelStatus::State::failed, std::nullopt, damaged};
        model.poll();
        QCOMPARE(model.footerCaption(), u"Permissions are set, but no speech model is installed yet. "_qs + damaged);

        speech = {SpeechModelStatus::State::missing, std::nullopt, {}};
        model.poll();
        QVERIFY(!model.speechModelFailed());
        // The caption goes on after this point, so only its beginning is compared.
        QVERIFY(model.footerCaption().startsWith(u"Permissions are set. No speech model is installed yet: Quorvel "
                                                 u"downloads it (\u22482.5 GB) once you click Get Started. Without a "
                                                 u"network, put it in the model hub's cache, "_qs));

        // A default-constructed status counts as a model in place, and the caption is the plain
        // "All set" one.
        speech = {};
        model.poll();
        QVERIFY(!model.speechModelFailed());
        QCOMPARE(model.footerCaption(), u"All set \u2014 you can start dictating with Super+Shift+D."_qs);
        model.retrySpeechModel(); // nothing to retry
        QCOMPARE(retries, 1);
    }

    void permissionsFlows()
    {
        Rig rig;
        // The callbacks capture these locals by reference, so the test plays the system by
        // assigning to them.
        bool usable = false;
        MicrophonePermissionStatus mic = MicrophonePermissionStatus::denied;
        QString shortcut;
        int relaunches = 0;
        int settingsOpened = 0;
        bool resetWorks = false;
        std::function<void(MicrophonePermissionStatus)> answer;
        PermissionsEnvironment env;
        env.microphoneStatus = [&] { return mic; };
        env.keyInjectionUsable = [&] { return usable; };
        env.shortcutDescription = [&] { return shortcut; };
        // The answer is held back, which lets the test look at the model while the request is
        // open.
        env.requestMicrophone = [&](auto done) { answer = std::move(done); };
        env.resetMicrophone = [&] { return resetWorks; };
        env.openMicrophoneSettings = [&] { ++settingsOpened; };
        env.relaunch = [&] { ++relaunches; };
        env.schedule = rig.clock.scheduler();
        PermissionsModel model(rig.settings, env);

        // A failed reset opens the settings; a working one relaunches 250 ms later.
        model.resetMicrophonePermission();
        QCOMPARE(settingsOpened, 1);
        QVERIFY(!model.requestingMic());
        resetWorks = true;
        model.resetMicrophonePermission();
        QVERIFY(model.requestingMic());
        QVERIFY(!model.microphoneCard().value(u"actionEnabled"_qs).toBool());
        QCOMPARE(rig.clock.pending.first().first, 250);
        rig.clock.run();
        QCOMPARE(relaunches, 1);
        QVERIFY(!model.requestingMic());

        // A request disables the button until it is answered; a second press does nothing.
        mic = MicrophonePermissionStatus::notDetermined;
        model.poll();
        model.requestMicrophone();
        model.requestMicrophone();
        QVERIFY(model.requestingMic());
        answer(MicrophonePermissionStatus::granted);
        // The status comes from the answer itself, before any poll. The variable is then brought
        // into line, so that the next poll does not take the grant back.
        QCOMPARE(model.micStatus(), MicrophonePermissionStatus::granted);
        mic = MicrophonePermissionStatus::granted;

        // No key injection: after 1.5 s the fallback shows; it hides while usable and comes back.
        model.promptAccessibility();
        // The queued check runs at once whatever its delay, and finds key injection still
        // unusable.
        rig.clock.run();
        QVERIFY(model.fallbackShown());
        QCOMPARE(model.accessibilityCard().value(u"accessory"_qs).toString(), u"Relaunch Quorvel"_qs);
        usable = true;
        model.poll();
        QVERIFY(!model.fallbackShown());
        QVERIFY(model.allGranted());
        // The shortcut text is empty in this test, so the caption falls back to general words
        // instead of leaving a gap.
        QCOMPARE(model.footerCaption(), u"All set \u2014 you can start dictating with your configured shortcut."_qs);
        // No new prompt is needed for the fallback to return: the model remembers that it was
        // shown.
        usable = false;
        model.poll();
        QVERIFY(model.fallbackShown());
        // A Wayland session says in its own line what works there, in place of the X11 advice.
        const QString wayland = u"This desktop lets no app type the paste keys; press Ctrl+V to paste."_qs;
        // The session line is set after the first model was built, so a second model is made to
        // read it.
        env.sessionLine = [&] { return wayland; };
        PermissionsModel onWayland(rig.settings, env);
        const QString description = onWayland.accessibilityCard().value(u"description"_qs).toString();
        QVERIFY(description.endsWith(wayland));
        QVERIFY(!description.contains(u"XTest"_qs));

        // The size depends on the language model chosen in the settings, so the expected text is
        // computed and not written out.
        QVERIFY(model.downloadTip().contains(approximateDownloadSizeDescription(rig.settings.llmModel())));
        QSignalSpy completed(&model, &PermissionsModel::completed);
        model.markComplete();
        QVERIFY(rig.settings.hasCompletedOnboarding());
        QCOMPARE(completed.count(), 1);
    }
};

// The test class is declared in this source file, so the moc output has to be included here for
// its slots to be found.
QTEST_MAIN(TestOnboarding)
#include "tst_onboarding.moc"
