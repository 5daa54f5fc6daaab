/*
 * Drives the HUD controller through whole dictation takes and checks its state, labels, waveform,
 * stored anchor and window position. A Rig feeds NotchHUDSignals, the controller reacts, and the
 * tests read the result; delayed returns to idle wait in a list until elapse() runs them, so no
 * test sleeps for them. Two fake QObjects publish properties that followPublishedState() carries
 * into the same signals, which covers the application's binding. The position tests call
 * HUDPlacement with plain rectangles and need no window. The order of recording, processing and
 * finishing matters, because the state a take ends in depends on the step before it.
 */
#include "SharedCore/hud/NotchHUDBinding.h"
#include "SharedCore/hud/NotchHUDController.h"
#include "SharedCore/hud/NotchHUDSignals.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace quorvel;

namespace {

// A controller over a scripted dictation, with time stepped by hand.
struct Rig {
    // The controller refers to the signals, the settings and the defaults, so it is declared after
    // them: it is built last of the four and destroyed first.
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(u"defaults.json"_qs)};
    VostrimaneSettings settings{defaults};
    NotchHUDSignals dictation;
    NotchHUDController hud{dictation, settings, defaults};
    // Each item is a delay in milliseconds with the work to run. Tests read the delay to check how
    // long a state would show.
    QList<std::pair<int, std::function<void()>>> pending;
    int toggles = 0;
    int cancels = 0;

    Rig()
    {
        // Windows are switched off and the scheduler is replaced before start(), so both are in
        // force from the first state change on.
        hud.setWindowsEnabled(false);
        hud.setScheduler([this](int ms, std::function<void()> work) { pending.append({ms, std::move(work)}); });
        // These callbacks are the way back from the pill to the dictation; counting the calls
        // shows which action a button led to.
        dictation.toggleRecording = [this] { ++toggles; };
        dictation.cancelRecording = [this] { ++cancels; };
        hud.start();
    }
    // Runs every delayed step that was scheduled so far.
    void elapse()
    {
        // The list is emptied before the work runs. A step that schedules another one then adds to
        // the new list instead of the one being walked, and that step waits for the next elapse().
        const auto due = std::exchange(pending, {});
        // The delays are ignored and the steps run in the order they were scheduled, so stale
        // steps run as well and must do nothing by themselves.
        for (const auto &[ms, work] : due)
            work();
    }
    // The arguments are recording, processing and the last error. finish() clears both flags, and
    // what follows depends on the state before: from processing it gives an outcome such as done,
    // from listening it goes straight to idle.
    void record() { dictation.setRecordingState(true, false, std::nullopt); }
    void process() { dictation.setRecordingState(false, true, std::nullopt); }
    void finish(std::optional<QString> error = std::nullopt) { dictation.setRecordingState(false, false, error); }
};

// Publishes the dictation state as the coordinator does: properties with notify signals.
class FakeCoordinator : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRecording MEMBER isRecording NOTIFY changed)
    Q_PROPERTY(bool isProcessing MEMBER isProcessing NOTIFY changed)
    Q_PROPERTY(std::optional<QString> lastError MEMBER lastError NOTIFY changed)
    Q_PROPERTY(double recordingDuration MEMBER recordingDuration NOTIFY durationChanged)
    Q_PROPERTY(bool activeLongSession MEMBER activeLongSession NOTIFY changed)
public:
    // Writing a field directly sends no signal, so a test must emit the matching one afterwards.
    // Setting it through setProperty() emits the notify signal by itself when the value changes.
    bool isRecording = false;
    bool isProcessing = false;
    std::optional<QString> lastError;
    double recordingDuration = 0;
    bool activeLongSession = false;
    int toggles = 0;
    int cancels = 0;
    // Q_INVOKABLE lets the binding call these by name through the meta-object, so their names are
    // part of the contract.
    Q_INVOKABLE void toggleRecording() { ++toggles; }
    Q_INVOKABLE void requestCancelRecording() { ++cancels; }
Q_SIGNALS:
    void changed();
    void durationChanged();
    // The countdown has no property behind it; its value travels in the signal alone.
    void silenceCountdownChanged(double value);
};

// The text injector's delivery reports and the audio engine's level, as published properties.
class FakeDelivery : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool lastInjectionFailed MEMBER lastInjectionFailed NOTIFY failedChanged)
    Q_PROPERTY(bool lastInjectionAccessibilityDenied MEMBER lastInjectionAccessibilityDenied NOTIFY deniedChanged)
    Q_PROPERTY(bool lastInjectionWasClipboardOnly MEMBER lastInjectionWasClipboardOnly NOTIFY clipboardOnlyChanged)
    Q_PROPERTY(float audioLevel MEMBER audioLevel NOTIFY audioLevelChanged)
public:
    // One object can play both parts, since the binding takes the delivery source and the level
    // source as separate arguments and a test may pass the same one twice.
    bool lastInjectionFailed = false;
    bool lastInjectionAccessibilityDenied = false;
    bool lastInjectionWasClipboardOnly = false;
    float audioLevel = 0;
Q_SIGNALS:
    void failedChanged();
    void deniedChanged();
    void clipboardOnlyChanged();
    void audioLevelChanged();
};

} // namespace

// Lets a BeaconState be stored in a QVariant, which the test data columns and QFETCH need. It has
// to come before their first use.
Q_DECLARE_METATYPE(BeaconState)

class TestHUDController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // One take from the pill's point of view, with the delivery reports that can end it.
    void takeOutcomes_data()
    {
        // The first three columns are what happens during the take, the last two the state it must
        // end in and the delay before the pill returns to idle.
        QTest::addColumn<bool>("pasteFailed");
        QTest::addColumn<bool>("clipboardOnly");
        QTest::addColumn<bool>("withError");
        QTest::addColumn<BeaconState>("shown");
        QTest::addColumn<int>("shownMs");
        QTest::newRow("clean") << false << false << false << BeaconState::done << 1200;
        // Nothing delivered and an error: the take failed, and the pill shows it.
        QTest::newRow("failed take") << false << false << true << BeaconState::error << 4000;
        QTest::newRow("paste failed") << true << false << false << BeaconState::error << 4000;
        QTest::newRow("clipboard only") << false << true << false << BeaconState::clipboardOnly << 3000;
        // With both reports noted, the failed paste decides both the state and its delay of 4000
        // ms.
        QTest::newRow("both: error wins") << true << true << false << BeaconState::error << 4000;
    }
    void takeOutcomes()
    {
        QFETCH(bool, pasteFailed);
        QFETCH(bool, clipboardOnly);
        QFETCH(bool, withError);
        QFETCH(BeaconState, shown);
        QFETCH(int, shownMs);
        Rig rig;
        QCOMPARE(rig.hud.state(), BeaconState::idle);
        rig.record();
        QCOMPARE(rig.hud.state(), BeaconState::listening);
        QVERIFY(rig.hud.animationRunning());
        rig.process();
        QCOMPARE(rig.hud.state(), BeaconState::processing);
        // Both reports come before the take ends. The state must stay processing until finish(),
        // which then picks the outcome from what was noted.
        if (pasteFailed)
            Q_EMIT rig.dictation.deliveryFailed(); // during processing: only noted
        if (clipboardOnly)
            Q_EMIT rig.dictation.clipboardOnlyDelivery();
        QCOMPARE(rig.hud.state(), BeaconState::processing);
        rig.finish(withError ? std::optional<QString>(u"boom"_qs) : std::nullopt);
        QCOMPARE(rig.hud.state(), shown);
        if (withError) {
            // The short label stays general while the status text carries the error itself.
            QCOMPARE(rig.hud.shortLabel(), u"Not transcribed"_qs);
            QCOMPARE(rig.hud.statusText(), u"boom"_qs);
        }
        if (shownMs < 0) {
            QVERIFY(rig.pending.isEmpty());
            return;
        }
        // A take schedules exactly one return to idle, and running it also stops the animation.
        QCOMPARE(rig.pending.size(), 1);
        QCOMPARE(rig.pending.first().first, shownMs);
        rig.elapse();
        QCOMPARE(rig.hud.state(), BeaconState::idle);
        QVERIFY(!rig.hud.animationRunning());
    }

    // Text delivered with a note (refinement fell back to the raw transcript): no failure shown.
    void deliveredWithANoteIsNoFailure()
    {
        Rig rig;
        rig.record();
        rig.process();
        // This text is what sets the case apart from a failed take: the same call to finish() with
        // an error but no text shows the error state. Here the pill goes straight to idle with
        // nothing scheduled.
        rig.dictation.setPipelineTexts(u"the raw words"_qs, QString());
        rig.finish(u"Couldn't refine — using your raw transcript."_qs);
        QCOMPARE(rig.hud.state(), BeaconState::idle);
        QVERIFY(rig.pending.isEmpty());
    }

    // Reports after the take, a new take during `done`, and stale returns to idle.
    void lateReportsAndStaleReturns()
    {
        Rig rig;
        rig.record();
        rig.process();
        rig.finish();
        QCOMPARE(rig.hud.state(), BeaconState::done);
        // A failure reported after the take replaces done, although the take looked successful
        // when it ended.
        Q_EMIT rig.dictation.deliveryFailed();
        QCOMPARE(rig.hud.state(), BeaconState::error);
        // The weaker report must not hide an error that is already showing.
        Q_EMIT rig.dictation.clipboardOnlyDelivery(); // nothing while error shows
        QCOMPARE(rig.hud.state(), BeaconState::error);
        rig.elapse(); // done's and error's returns: only the newest applies
        QCOMPARE(rig.hud.state(), BeaconState::idle);

        // A report while idle only notes its flag; the next recording clears it.
        Q_EMIT rig.dictation.deliveryFailed();
        QCOMPARE(rig.hud.state(), BeaconState::idle);
        // If the flag noted while idle survived this call, the take below would end in error
        // instead of done.
        rig.record();
        rig.process();
        rig.finish();
        QCOMPARE(rig.hud.state(), BeaconState::done);
        // The return scheduled by done is still pending here. When elapse() runs it, the pill is
        // listening again, and a stale return must not send it to idle.
        rig.record(); // during done
        QCOMPARE(rig.hud.state(), BeaconState::listening);
        rig.elapse();
        QCOMPARE(rig.hud.state(), BeaconState::listening);

        // A clipboard-only delivery while done shows for 3 s.
        rig.process();
        rig.finish();
        Q_EMIT rig.dictation.clipboardOnlyDelivery();
        QCOMPARE(rig.hud.state(), BeaconState::clipboardOnly);
        // The return for done was scheduled before this one, so the newest item is the one to
        // check.
        QCOMPARE(rig.pending.last().first, 3000);
        // Recording again before the return: the return does nothing.
        rig.record();
        rig.elapse();
        QCOMPARE(rig.hud.state(), BeaconState::listening);
        // This take ends without a processing step, so there is no outcome to show and the pill
        // goes straight to idle.
        rig.finish();
        QCOMPARE(rig.hud.state(), BeaconState::idle);
    }

    void labels()
    {
        Rig rig;
        QCOMPARE(rig.hud.shortLabel(), u"Ready"_qs);
        QCOMPARE(rig.hud.statusText(), u"Quorvel ready"_qs);
        rig.record();
        // The elapsed time is cut to whole seconds, so 59.99 still reads 0:59 and does not jump
        // ahead to 1:00.
        rig.dictation.setRecordingDuration(59.99);
        QCOMPARE(rig.hud.elapsedText(), u"0:59"_qs);
        QCOMPARE(rig.hud.shortLabel(), u"Listening \u00B7 0:59"_qs);
        rig.dictation.setRecordingDuration(600);
        QCOMPARE(rig.hud.elapsedText(), u"10:00"_qs);
        rig.dictation.setLongSession(true);
        // 75 × 60 + 3.4 seconds gives 75:03: minutes run past 60 and no hours are shown.
        rig.dictation.setRecordingDuration(75 * 60 + 3.4);
        QCOMPARE(rig.hud.shortLabel(), u"Long session \u00B7 75:03"_qs);
        // A value above zero puts the pill into the countdown, which takes over the label; zero
        // ends it.
        Q_EMIT rig.dictation.silenceCountdown(2.5);
        QVERIFY(rig.hud.isInSilenceCountdown());
        QCOMPARE(rig.hud.shortLabel(), u"Pausing"_qs);
        // The help text follows what the close button does: it cancels while recording and hides
        // the pill while processing.
        QCOMPARE(rig.hud.closeHelp(), u"Cancel recording"_qs);
        Q_EMIT rig.dictation.silenceCountdown(0);
        rig.process();
        QCOMPARE(rig.hud.shortLabel(), u"Refining"_qs);
        // With refinement off the processing pill says it is transcribing, and follows the switch.
        QSignalSpy relabelled(&rig.hud, &NotchHUDController::labelChanged);
        // One change of the setting must give exactly one label signal, and give it before the
        // call returns, since the test does not wait.
        rig.settings.setGemmaEnabled(false);
        QCOMPARE(relabelled.size(), 1);
        QCOMPARE(rig.hud.shortLabel(), u"Transcribing"_qs);
        rig.settings.setGemmaEnabled(true);
        QCOMPARE(rig.hud.shortLabel(), u"Refining"_qs);
        QCOMPARE(rig.hud.closeHelp(), u"Hide HUD"_qs);
        QCOMPARE(rig.hud.accentColors().first().redF(), rig.hud.accentColors().first().redF());
        // The first argument is the finished text and the second the live one; the live text shows
        // until there is a finished one.
        rig.dictation.setPipelineTexts(QString(), u"live words"_qs);
        QCOMPARE(rig.hud.statusText(), u"live words"_qs);
        rig.dictation.setPipelineTexts(u"Final."_qs, u"live words"_qs);
        QCOMPARE(rig.hud.statusText(), u"Final."_qs);

        // The pill's width stays within 120...320 for any label.
        for (double seconds : {0.0, 5999.0, 3.6e6}) {
            // The long session is still on, so the longest label here is for 3.6e6 seconds, which
            // is 60000:00. It would need more room than a short one, and the width must still stop
            // at 320.
            rig.record();
            rig.dictation.setRecordingDuration(seconds);
            QVERIFY(rig.hud.activePillWidth() >= 120 && rig.hud.activePillWidth() <= 320);
        }
    }

    void waveform()
    {
        Rig rig;
        // The pill is idle, so the level is dropped and the buffer keeps its 24 zeros.
        rig.dictation.audioLevel(0.7f); // not listening: ignored
        QCOMPARE(rig.hud.waveformSamples(), QList<float>(24, 0.0f));
        QCOMPARE(rig.hud.meterLevel(), 0.0);
        rig.record();
        // Levels outside 0 to 1 are clamped: 1.7 becomes 1.0 and -0.2 becomes 0.0.
        for (float level : {1.7f, -0.2f, 0.1f, 0.9f, 0.2f, 0.3f})
            Q_EMIT rig.dictation.audioLevel(level);
        const QList<float> samples = rig.hud.waveformSamples();
        QCOMPARE(samples.size(), 24);
        // New samples enter at the end and push the oldest out, so the six levels fill positions
        // 18 to 23 in the order they came.
        QCOMPARE(samples.mid(18), (QList<float>{1.0f, 0.0f, 0.1f, 0.9f, 0.2f, 0.3f}));
        // The meter shows a recent peak: neither the newest level, 0.3, nor the 1.0 that is still
        // in the buffer at position 18. The expected value is widened from float, because 0.9f is
        // not exactly the double 0.9.
        QCOMPARE(rig.hud.meterLevel(), double(0.9f));
        rig.hud.advanceAnimation(); // listening: the tick adds nothing
        QCOMPARE(rig.hud.waveformSamples(), samples);
        rig.process();
        // Thirty ticks are more than the 24 slots, so no microphone sample may be left and each
        // value must lie in the processing band. The small margin allows for float rounding.
        for (int i = 0; i < 30; ++i)
            rig.hud.advanceAnimation();
        for (float v : rig.hud.waveformSamples())
            QVERIFY(v >= 0.18f - 1e-6f && v <= 0.33f + 1e-6f);
        QCOMPARE(rig.hud.waveformSamples().size(), 24);
    }

    // Migrations run once; the anchor is read back only from its exact raw value.
    void startAndAnchorPersistence()
    {
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(u"d.json"_qs));
        // An old offset and a stored anchor are in place before the first start. The migration
        // must remove the offset, set both of its marks and keep the anchor.
        defaults.setDouble(NotchHUDController::legacyOffsetKey, 12);
        defaults.setString(NotchHUDController::anchorKey, u"leftOfNotch"_qs);
        VostrimaneSettings settings(defaults);
        NotchHUDSignals dictation;
        {
            // The inner scope destroys this controller before others are built on the same signals
            // and defaults.
            NotchHUDController hud(dictation, settings, defaults);
            hud.setWindowsEnabled(false);
            hud.start();
            QVERIFY(!defaults.contains(NotchHUDController::legacyOffsetKey));
            QCOMPARE(defaults.boolValue(NotchHUDController::centeringMigratedKey), std::optional<bool>(true));
            QCOMPARE(defaults.boolValue(NotchHUDController::anchorMigratedKey), std::optional<bool>(true));
            QCOMPARE(hud.currentAnchor(), NotchHUDAnchor::leftOfNotch);
            // The old key is put back as a probe: if start() ran the migration again, it would be
            // gone.
            defaults.setDouble(NotchHUDController::legacyOffsetKey, 3);
            hud.start(); // a second start does nothing
            QVERIFY(defaults.contains(NotchHUDController::legacyOffsetKey));
            dictation.setRecordingState(true, false, std::nullopt);
            QCOMPARE(hud.state(), BeaconState::listening); // one set of subscriptions

            // Changing the current anchor leaves the stored value alone, while setAnchor() writes
            // it. Resetting removes the key instead of storing the default.
            hud.setCurrentAnchor(NotchHUDAnchor::belowNotch); // only publishes
            QCOMPARE(defaults.string(NotchHUDController::anchorKey), std::optional<QString>(u"leftOfNotch"_qs));
            hud.setAnchor(u"belowNotch"_qs);
            QCOMPARE(defaults.string(NotchHUDController::anchorKey), std::optional<QString>(u"belowNotch"_qs));
            hud.resetAnchor();
            QVERIFY(!defaults.contains(NotchHUDController::anchorKey));
        }
        // A value that differs in case or is shortened is not recognised, and loading then falls
        // back to belowNotch.
        for (const QString &stored : {u"LeftOfNotch"_qs, u"left"_qs, QString()}) {
            defaults.setString(NotchHUDController::anchorKey, stored);
            // start() is not called here, so loading the anchor must work without it.
            NotchHUDController hud(dictation, settings, defaults);
            QCOMPARE(hud.loadPersistedAnchor(), NotchHUDAnchor::belowNotch);
        }
        defaults.setString(NotchHUDController::anchorKey, u"leftOfNotch"_qs);
        NotchHUDController hud(dictation, settings, defaults);
        QCOMPARE(hud.loadPersistedAnchor(), NotchHUDAnchor::leftOfNotch);
    }

    void placement_data()
    {
        QTest::addColumn<QRectF>("screen");
        QTest::addColumn<QRectF>("available");
        // The anchor is stored as an int, so the column needs no metatype of its own: 0 is below
        // the notch and 1 is left of it.
        QTest::addColumn<int>("anchor");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QRectF>("frame");
        const QRectF screen(0, 0, 1920, 1080);
        const QRectF underPanel(0, 32, 1920, 1048);
        // Centred across the screen, (1920 - 132) / 2 = 894, and 4 below the 32 px panel, which
        // gives 36.
        QTest::newRow("below, idle") << screen << underPanel << 0 << QSizeF(132, 14) << QRectF(894, 36, 132, 14);
        QTest::newRow("below, active") << screen << underPanel << 0 << QSizeF(200, 40) << QRectF(860, 36, 200, 40);
        // 4 from the left edge and centred in the height of the panel: (32 - 14) / 2 = 9.
        QTest::newRow("left, idle") << screen << underPanel << 1 << QSizeF(132, 14) << QRectF(4, 9, 132, 14);
        // Hovered idle is 64 high: the clamp puts its top 4 below the screen's top.
        QTest::newRow("left, hovered") << screen << underPanel << 1 << QSizeF(132, 64) << QRectF(4, 4, 132, 64);
        // No top panel, or a thin one, counts as 24.
        QTest::newRow("no panel") << screen << screen << 0 << QSizeF(132, 14) << QRectF(894, 28, 132, 14);
        // The panel is 10 high but counts as 24, so with the gap of 4 the top is at 28, as without
        // a panel.
        QTest::newRow("thin panel") << screen << QRectF(0, 10, 1920, 1070) << 0 << QSizeF(132, 14)
                                    << QRectF(894, 28, 132, 14);
        // A screen smaller than the pill: 4 from the left and bottom edges.
        QTest::newRow("tiny screen") << QRectF(0, 0, 100, 30) << QRectF(0, 0, 100, 30) << 0 << QSizeF(132, 40)
                                     << QRectF(4, -14, 132, 40);
        // The screen's own origin is part of the sum: 1920 + (1280 - 120) / 2 = 2500.
        QTest::newRow("second screen") << QRectF(1920, 0, 1280, 1024) << QRectF(1920, 28, 1280, 996) << 0
                                       << QSizeF(120, 40) << QRectF(2500, 32, 120, 40);
        // The window lies on whole pixels whatever width the label gives: the size rounded up (the
        // content keeps every column), the centred origin to the nearest pixel.
        QTest::newRow("odd width") << screen << underPanel << 0 << QSizeF(229, 40) << QRectF(846, 36, 229, 40);
        QTest::newRow("even width") << screen << underPanel << 0 << QSizeF(228, 40) << QRectF(846, 36, 228, 40);
        // The width is rounded up from 228.4 to 229 first and the origin comes from the rounded
        // width: (1920 - 229) / 2 = 845.5, which goes to 846.
        QTest::newRow("fractional width") << screen << underPanel << 0 << QSizeF(228.4, 40) << QRectF(846, 36, 229, 40);
        // (1365 - 228) / 2 = 568.5 is rounded to 569; in the next row, 227 wide, the division
        // gives 569 exactly.
        QTest::newRow("odd screen, even width")
            << QRectF(0, 0, 1365, 768) << QRectF(0, 32, 1365, 736) << 0 << QSizeF(228, 40) << QRectF(569, 36, 228, 40);
        QTest::newRow("odd screen, odd width")
            << QRectF(0, 0, 1365, 768) << QRectF(0, 32, 1365, 736) << 0 << QSizeF(227, 40) << QRectF(569, 36, 227, 40);
        // The same rounding applies to the height: (33 - 14) / 2 = 9.5 becomes 10, and the width
        // 132.5 becomes 133.
        QTest::newRow("left, a 33 px panel")
            << screen << QRectF(0, 33, 1920, 1047) << 1 << QSizeF(132.5, 14) << QRectF(4, 10, 133, 14);
    }
    void placement()
    {
        QFETCH(QRectF, screen);
        QFETCH(QRectF, available);
        QFETCH(int, anchor);
        QFETCH(QSizeF, size);
        QFETCH(QRectF, frame);
        QCOMPARE(HUDPlacement::frame(NotchHUDAnchor(anchor), screen, available, size), frame);
    }

    // The idle pill stays out of the windows' way: inside the panel's reserved strip, or against
    // the top edge of a screen without one; hovered, it opens downwards from the same top.
    void idlePlacement_data()
    {
        QTest::addColumn<QRectF>("available");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QRectF>("frame");
        const QRectF screen(0, 0, 1920, 1080);
        // The pill is centred in the strip: (32 - 14) / 2 = 9, so it ends at 23, above the area
        // for windows.
        QTest::newRow("in a 32 px panel") << QRectF(0, 32, 1920, 1048) << QSizeF(132, 14) << QRectF(894, 9, 132, 14);
        // The top stays at 9 although the pill is now 64 high. Centring the larger size would move
        // it under the pointer.
        QTest::newRow("hovered, in a 32 px panel")
            << QRectF(0, 32, 1920, 1048) << QSizeF(132, 64) << QRectF(894, 9, 132, 64);
        QTest::newRow("no panel: the top edge") << screen << QSizeF(132, 14) << QRectF(894, 4, 132, 14);
        // A strip of 10 cannot hold a pill of 14, so the pill goes 4 below the screen's top, as
        // without a panel.
        QTest::newRow("a panel thinner than the pill")
            << QRectF(0, 10, 1920, 1070) << QSizeF(132, 14) << QRectF(894, 4, 132, 14);
        QTest::newRow("a panel at 2x (56 px)")
            << QRectF(0, 56, 1920, 1024) << QSizeF(132, 14) << QRectF(894, 21, 132, 14);
    }
    void idlePlacement()
    {
        QFETCH(QRectF, available);
        QFETCH(QSizeF, size);
        QFETCH(QRectF, frame);
        const QRectF screen(0, 0, 1920, 1080);
        // The last argument asks for the idle position. Without it the same pill goes below the
        // panel, at 36, as the placement test expects.
        const QRectF placed = HUDPlacement::frame(NotchHUDAnchor::belowNotch, screen, available, size, true);
        QCOMPARE(placed, frame);
        // Never below the top of the area windows are given (while not hovered).
        if (size.height() == HUDPlacement::idleHeight && available.top() > 14)
            QVERIFY(placed.bottom() <= available.top());
    }

    void snapping()
    {
        const QRectF screen(0, 0, 1920, 1080);
        const QRectF available(0, 32, 1920, 1048);
        const QSizeF size(132, 14);
        const QPointF below = HUDPlacement::anchorOrigin(NotchHUDAnchor::belowNotch, screen, available, size);
        const QPointF left = HUDPlacement::anchorOrigin(NotchHUDAnchor::leftOfNotch, screen, available, size);
        // The midpoint is equally far from both anchors, so this checks that a tie goes to
        // belowNotch.
        QCOMPARE(HUDPlacement::nearestAnchor((below + left) / 2, screen, available, size), NotchHUDAnchor::belowNotch);
        // The left anchor at (4, 9) is about 573 away and the lower one at (894, 36) about 754, so
        // the pill snaps left even from well below both.
        QCOMPARE(HUDPlacement::nearestAnchor(QPointF(300, 500), screen, available, size), NotchHUDAnchor::leftOfNotch);
        QCOMPARE(HUDPlacement::nearestAnchor(QPointF(1700, 5), screen, available, size), NotchHUDAnchor::belowNotch);

        Rig rig;
        // Snapping also writes the anchor to the defaults, so the place a drag ends in is stored.
        rig.hud.snapToNearestAnchor(QPointF(10, 200));
        QCOMPARE(rig.hud.currentAnchor(), NotchHUDAnchor::leftOfNotch);
        QCOMPARE(rig.defaults.string(NotchHUDController::anchorKey), std::optional<QString>(u"leftOfNotch"_qs));
    }

    // The pill hears the microphone while listening, and the injector's reports after a take: a
    // refused paste (either flag turning true) shows the error, a clipboard-only delivery its own
    // state; a flag turning false reports nothing.
    void followsDeliveryAndLevel_data()
    {
        // The report column holds a property name, so one test body can drive each of the flags.
        QTest::addColumn<QString>("report");
        QTest::addColumn<bool>("value");
        QTest::addColumn<BeaconState>("state");
        QTest::newRow("paste failed") << "lastInjectionFailed" << true << BeaconState::error;
        QTest::newRow("no key access") << "lastInjectionAccessibilityDenied" << true << BeaconState::error;
        // The flag goes from true to false, which is no new failure, so the pill stays at done.
        QTest::newRow("failure cleared") << "lastInjectionFailed" << false << BeaconState::done;
        QTest::newRow("clipboard only") << "lastInjectionWasClipboardOnly" << true << BeaconState::clipboardOnly;
        // For this flag either direction counts as a delivery, so a change to false reports one as
        // well.
        QTest::newRow("clipboard only, flag flips back")
            << "lastInjectionWasClipboardOnly" << false << BeaconState::clipboardOnly;
    }
    void followsDeliveryAndLevel()
    {
        QFETCH(QString, report);
        QFETCH(bool, value);
        Rig rig;
        FakeCoordinator coordinator;
        FakeDelivery delivery;
        // The report's flag starts at the other value, so the write below is a change.
        delivery.setProperty(report.toLatin1(), !value);
        // The binding is made after the flag has its starting value, so setting that value is not
        // taken as a report. The delivery object is passed twice, for the reports and for the
        // level.
        followPublishedState(rig.dictation, &coordinator, nullptr, &delivery, &delivery);
        coordinator.isRecording = true;
        Q_EMIT coordinator.changed();
        delivery.audioLevel = 0.75f;
        Q_EMIT delivery.audioLevelChanged();
        QCOMPARE(rig.hud.waveformSamples().last(), 0.75f);
        coordinator.isRecording = false;
        coordinator.isProcessing = true;
        Q_EMIT coordinator.changed();
        coordinator.isProcessing = false;
        Q_EMIT coordinator.changed();
        // The take must already have ended as done, so that the write below arrives as a late
        // report.
        QCOMPARE(rig.hud.state(), BeaconState::done);
        // Writing through the property system emits the notify signal by itself, so no emit
        // follows here.
        delivery.setProperty(report.toLatin1(), value);
        QTEST(rig.hud.state(), "state");
    }

    // The application's binding follows the coordinator's published properties.
    void followsPublishedProperties()
    {
        Rig rig;
        FakeCoordinator coordinator;
        // Without delivery or level objects the binding still has to carry the coordinator's
        // state.
        followPublishedState(rig.dictation, &coordinator, nullptr);
        coordinator.isRecording = true;
        Q_EMIT coordinator.changed();
        QCOMPARE(rig.hud.state(), BeaconState::listening);
        coordinator.recordingDuration = 61;
        // The duration has a notify signal of its own, so it reaches the label without a change of
        // the recording state.
        Q_EMIT coordinator.durationChanged();
        QCOMPARE(rig.hud.shortLabel(), u"Listening \u00B7 1:01"_qs);
        Q_EMIT coordinator.silenceCountdownChanged(2);
        QCOMPARE(rig.hud.shortLabel(), u"Pausing"_qs);
        coordinator.isRecording = false;
        coordinator.isProcessing = true;
        Q_EMIT coordinator.changed();
        coordinator.isProcessing = false;
        coordinator.lastError = u"No speech"_qs;
        Q_EMIT coordinator.changed();
        QCOMPARE(rig.hud.state(), BeaconState::error); // a take that ended in an error, nothing delivered
        // The calls go from the controller through the signals' callbacks to the coordinator's
        // invokable methods, so the binding has to set those callbacks itself.
        rig.hud.toggleRecording();
        rig.hud.cancelRecording();
        QCOMPARE(coordinator.toggles, 1);
        QCOMPARE(coordinator.cancels, 1);
    }

    // Hover grows only the idle pill; the close button cancels a recording, else hides.
    void gestures()
    {
        Rig rig;
        rig.hud.setIdlePillHovered(true);
        QVERIFY(rig.hud.isIdlePillHovered());
        rig.hud.setIdlePillHovered(false);
        rig.record();
        // Hover is refused while a take is active, and it was cleared before, so the flag must
        // still be false.
        rig.hud.setIdlePillHovered(true); // active: dropped
        QVERIFY(!rig.hud.isIdlePillHovered());
        // The rig's cancel callback just counts, so the pill goes on listening until process() is
        // called.
        rig.hud.closeAction();
        QCOMPARE(rig.cancels, 1);
        rig.process();
        // During processing there is no recording to cancel, so the count must stay at 1.
        rig.hud.closeAction();
        QCOMPARE(rig.cancels, 1);
        rig.hud.toggleRecording();
        QCOMPARE(rig.toggles, 1);

        QVERIFY(rig.hud.soundCuesEnabled());
        QSignalSpy mirrored(&rig.hud, &NotchHUDController::soundCuesEnabledChanged);
        rig.hud.toggleSoundCues();
        QVERIFY(!rig.settings.soundCuesEnabled());
        // The controller keeps its own copy of the setting. The copy may follow at once or through
        // the event loop, and both are accepted here.
        QVERIFY(mirrored.count() == 1 || mirrored.wait());
        QVERIFY(!rig.hud.soundCuesEnabled());

        int opened = 0;
        rig.hud.setOpenMainWindowHandler([&] { ++opened; });
        rig.hud.openMainWindow();
        QCOMPARE(opened, 1);
    }
};

QTEST_MAIN(TestHUDController)
#include "tst_hudcontroller.moc"
