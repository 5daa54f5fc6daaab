// The push-to-talk chord's state machine, the toggle shortcut and its hint, on a fake key source
// and a fake clock.

#include "CoordinatorDoubles.h"

#include "SharedCore/coordinator/HotkeyController.h"
#include "SharedCore/coordinator/ToggleShortcutHint.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/input/KeyboardShortcuts.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <X11/keysym.h>

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

// A Rig joins a real HotkeyController to hooks that only count calls and keep flags, so a test can
// drive it with a key script and read the outcome from plain fields. Input runs from play()
// through the fake key source into the controller, which answers through the hooks, and waits pass
// only as a script advances the manual clock. The tests of classification, stored combinations and
// desktop-chosen hints need no Rig and call the code under test directly. Each test or data row
// that uses a Rig builds its own, so no settings, held keys or counters carry over.
struct Rig {
    // Members are built top down and destroyed bottom up, so the directory must stay ahead of the
    // stores whose files lie in it, and the controller after the objects it is built from.
    QTemporaryDir dir;
    UserDefaults standard{dir.filePath(QStringLiteral("standard.json"))};
    UserDefaults vocabulary{dir.filePath(QStringLiteral("group.json"))};
    VostrimaneSettings settings{standard, &vocabulary, 16.0};
    FakeKeyEventSource keys;
    KeyboardShortcuts shortcuts{standard, &keys};
    ManualSleeper clock;
    HotkeyController controller{settings, &keys, &shortcuts};

    // What the controller is told about the recorder. A test may set it beforehand to stand for a
    // take that something else started.
    bool recording = false;
    bool processing = false;
    bool startSucceeds = true;
    int starts = 0;
    int stops = 0;
    int toggles = 0;
    int prompts = 0;
    // Keeps every value in order, so comparing with {false} also proves that true was never sent.
    QList<bool> pushToTalk;
    MicrophonePermissionStatus mic = MicrophonePermissionStatus::granted;

    Rig()
    {
        // The controller's waits run on the manual clock, so a hold of 200 ms costs no real time
        // and its boundary is exact.
        controller.sleep = clock.function();
        controller.micStatusProvider = [this] { return mic; };
        controller.showMicrophonePrompt = [this] { ++prompts; };
        controller.toggleRecording = [this] { ++toggles; };
        controller.coordinator.isRecording = [this] { return recording; };
        controller.coordinator.isProcessing = [this] { return processing; };
        // A refused start leaves recording false as well as returning false, so both ways of
        // asking agree.
        controller.coordinator.start = [this] {
            ++starts;
            recording = startSucceeds;
            return startSucceeds;
        };
        controller.coordinator.setPushToTalk = [this](bool value) { pushToTalk.append(value); };
        controller.coordinator.stopAndProcess = [this] {
            ++stops;
            recording = false;
        };
        // Comes after the hooks are in place. Tests rely on its effects: the chord is monitored
        // and the toggle shortcut is grabbed from the start.
        controller.registerHotkeys();
    }

    /// Plays a key script: C/c Ctrl down/up, S/s Super down/up, H/h Shift down/up, k a letter,
    /// "+N" N milliseconds pass.
    void play(const QString &script)
    {
        // Starts from the keys already held, so a second script carries on from the first: "C S"
        // followed by "+100 c" lifts Ctrl and leaves Super down.
        quint32 flags = keys.held;
        for (const QString &token : script.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (token.startsWith(QLatin1Char('+'))) {
                clock.advance(std::chrono::milliseconds(token.mid(1).toInt()));
                continue;
            }
            const QChar c = token.at(0);
            // Must be checked before the modifier lookup below, which takes any letter other than
            // c or s for Shift.
            if (c == QLatin1Char('k')) {
                keys.pressKey();
                continue;
            }
            const quint32 bit = c.toLower() == QLatin1Char('c')   ? ModifierFlags::control
                                : c.toLower() == QLatin1Char('s') ? ModifierFlags::super
                                                                  : ModifierFlags::shift;
            // Each token reports the whole mask, not just the changed key: with Ctrl down, "S"
            // sends Ctrl and Super, and a following "c" sends Super alone.
            flags = c.isUpper() ? (flags | bit) : (flags & ~bit);
            keys.setModifiers(flags);
        }
    }
};

} // namespace

class TestHotkeyController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows pin an edge rule: arming needs a change into exactly Ctrl+Super while no take is
    // owned, and a release needs the chord to have been down before.
    void classification_data()
    {
        QTest::addColumn<quint32>("flags");
        QTest::addColumn<quint32>("previous");
        QTest::addColumn<bool>("owns");
        QTest::addColumn<HotkeyController::ChordAction>("action");
        const quint32 ctrl = ModifierFlags::control;
        const quint32 sup = ModifierFlags::super;
        const quint32 shift = ModifierFlags::shift;
        using A = HotkeyController::ChordAction;
        QTest::addRow("chord pressed") << (ctrl | sup) << ctrl << false << A::arm;
        QTest::addRow("chord again while owning") << (ctrl | sup) << ctrl << true << A::none;
        // An unchanged mask is not a new press, so a repeated report cannot arm a second time.
        QTest::addRow("chord repeated") << (ctrl | sup) << (ctrl | sup) << false << A::none;
        // Shift spoils the exact match, yet both chord keys are still down, so this is no release
        // either.
        QTest::addRow("chord with shift") << (ctrl | sup | shift) << (ctrl | sup) << false << A::none;
        // Reaching the exact chord counts from above as well as from below, here by dropping Shift
        // from three held keys.
        QTest::addRow("shift let go") << (ctrl | sup) << (ctrl | sup | shift) << false << A::arm;
        QTest::addRow("ctrl released") << sup << (ctrl | sup) << true << A::release;
        // A release is reported even when no take is owned, which lets it cancel an arm that is
        // still waiting.
        QTest::addRow("both released") << 0u << (ctrl | sup | shift) << false << A::release;
        QTest::addRow("ctrl alone") << ctrl << 0u << false << A::none;
    }
    void classification()
    {
        QFETCH(quint32, flags);
        QFETCH(quint32, previous);
        QFETCH(bool, owns);
        QFETCH(HotkeyController::ChordAction, action);
        QCOMPARE(HotkeyController::classify(flags, previous, owns), action);
    }

    // The rows bracket the arming delay: 150 ms with both keys down starts a take, 149 ms does
    // not. The delay counts from the second key, so the 500 ms spent on the first adds nothing.
    void chord_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("recordingBefore");
        QTest::addColumn<int>("starts");
        QTest::addColumn<int>("stops");
        QTest::addColumn<bool>("owns");
        QTest::addRow("held 100 ms and released") << "C S +100 c +100" << false << 0 << 0 << false;
        QTest::addRow("held 200 ms") << "C S +200" << false << 1 << 0 << true;
        QTest::addRow("held 200 ms, ctrl released") << "C S +200 c" << false << 1 << 1 << false;
        QTest::addRow("super first, then ctrl") << "S +500 C +150" << false << 1 << 0 << true;
        QTest::addRow("ctrl first, then super") << "C +500 S +150" << false << 1 << 0 << true;
        QTest::addRow("second key not yet held long") << "S +500 C +149" << false << 0 << 0 << false;
        // The masks run Shift, Shift+Super, then all three, so exactly Ctrl+Super never occurs.
        QTest::addRow("shift held blocks the arm") << "H S C +300" << false << 0 << 0 << false;
        QTest::addRow("shift let go arms") << "H S C +300 h +150" << false << 1 << 0 << true;
        // Once the wait has begun, Shift does not cancel it: 50 + 100 ms reaches the 150 ms
        // needed.
        QTest::addRow("shift added within the arm") << "S C +50 H +100" << false << 1 << 0 << true;
        // A letter drops the waiting arm, and holding the two modifiers for another 200 ms does
        // not begin a new one.
        QTest::addRow("a letter within the arm") << "C S +50 k +200" << false << 0 << 0 << false;
        QTest::addRow("a letter while owning") << "C S +200 k +100" << false << 1 << 0 << true;
        // Lifting Super leaves Ctrl+Shift. The chord is broken whatever else is held, so the take
        // stops once.
        QTest::addRow("third key then release stops") << "C S +200 H +50 s" << false << 1 << 1 << false;
        // The chord neither starts a second take nor owns the running one, so letting go must not
        // stop it.
        QTest::addRow("toggle-started recording") << "C S +200 c s" << true << 0 << 0 << false;
        // The release comes at 149 ms and the clock then reaches 150, so a cancelled wait must not
        // start a take when its time comes.
        QTest::addRow("release racing the timer") << "C S +149 c +1" << false << 0 << 0 << false;
    }
    void chord()
    {
        QFETCH(QString, script);
        QFETCH(bool, recordingBefore);
        Rig rig;
        rig.recording = recordingBefore;
        rig.play(script);
        QCoreApplication::processEvents(); // cancelled arm tasks end
        QTEST(rig.starts, "starts");
        QTEST(rig.stops, "stops");
        QTEST(rig.controller.chordOwnsTake(), "owns");
        // Guarded because last() needs a non-empty list, which a row that never arms does not
        // promise.
        if (rig.controller.chordOwnsTake())
            QCOMPARE(rig.pushToTalk.last(), true);
    }

    // Lets go 100 ms into the delay and checks that the waiting arm is made stale by a counter as
    // well as dropped.
    void releaseDuringArmRaisesTheGeneration()
    {
        Rig rig;
        rig.play(QStringLiteral("C S"));
        const int armed = rig.controller.armGeneration();
        QVERIFY(rig.controller.hasPendingArm());
        rig.play(QStringLiteral("+100 c"));
        QCOMPARE(rig.controller.armGeneration(), armed + 1);
        QVERIFY(!rig.controller.hasPendingArm());
        // The release sends false although no take began, and no true came before it: push-to-talk
        // is not switched on while the arm is still waiting.
        QCOMPARE(rig.pushToTalk, QList<bool>{false});
        // Runs far past the original deadline to show that the old wait has no late effect.
        rig.play(QStringLiteral("+500"));
        QCOMPARE(rig.starts, 0);
    }

    // The start is tried once and fails, so the chord gains no ownership and the later key-up has
    // nothing to stop.
    void refusedStartLeavesTheChordIdle()
    {
        Rig rig;
        rig.startSucceeds = false;
        rig.play(QStringLiteral("C S +200"));
        QCOMPARE(rig.starts, 1);
        QVERIFY(!rig.controller.chordOwnsTake());
        QCOMPARE(rig.pushToTalk, QList<bool>{false});
        rig.play(QStringLiteral("c"));
        QCOMPARE(rig.stops, 0);
    }

    void undeterminedMicrophonePromptsOnceThenArmsAfterGrant()
    {
        Rig rig;
        rig.mic = MicrophonePermissionStatus::notDetermined;
        // The hold outlasts the delay, so the missing start is due to the permission and not to a
        // short press. Both keys are let go so that the next script is a fresh press.
        rig.play(QStringLiteral("C S +200 c s"));
        QCOMPARE(rig.prompts, 1);
        QCOMPARE(rig.starts, 0);
        rig.play(QStringLiteral("C S +200 c s"));
        // The status is still undetermined, yet the second press neither prompts again nor starts.
        QCOMPARE(rig.prompts, 1);
        rig.mic = MicrophonePermissionStatus::granted;
        rig.play(QStringLiteral("C S +200"));
        QCOMPARE(rig.starts, 1);
        // Denied still arms: the start gate reports it.
        Rig denied;
        denied.mic = MicrophonePermissionStatus::denied;
        denied.play(QStringLiteral("C S +200"));
        QCOMPARE(denied.starts, 1);
    }

    void turningPushToTalkOffStopsTheChordTake()
    {
        Rig rig;
        QVERIFY(rig.keys.monitoring);
        rig.play(QStringLiteral("C S +200"));
        QVERIFY(rig.controller.chordOwnsTake());
        // The stop and the removal of the monitors are checked straight after the setter, with no
        // event processing between, so they must happen within the call.
        rig.settings.setPushToTalkEnabled(false);
        QCOMPARE(rig.stops, 1);
        QVERIFY(!rig.keys.monitoring);
        QVERIFY(!rig.controller.monitorsInstalled());
        // A complete chord with the monitors gone must leave the start count at 1.
        rig.play(QStringLiteral("c s C S +200"));
        QCOMPARE(rig.starts, 1);
        rig.settings.setPushToTalkEnabled(true);
        rig.controller.installChordMonitors();
        QVERIFY(rig.keys.monitoring);
        // The last script ended with both keys down. Without clearing them, "C S" would set bits
        // that are already set and give no new press.
        rig.keys.held = 0;
        rig.play(QStringLiteral("C S +200"));
        QCOMPARE(rig.starts, 2);
    }

    // The window's activation reinstalls the monitors, often at the very press that activated it:
    // a chord held then is a press, and its release ends the take.
    void chordHeldWhileMonitorsReinstallArms()
    {
        Rig rig;
        // Written straight into the field, so no key event is reported and the controller can
        // learn of the chord only from the refresh.
        rig.keys.held = ModifierFlags::control | ModifierFlags::super;
        rig.controller.refreshAfterActivation();
        rig.play(QStringLiteral("+200"));
        QCOMPARE(rig.starts, 1);
        QVERIFY(rig.controller.chordOwnsTake());
        // Ctrl going up ends the take, and Super going up after it must not count as a second
        // stop.
        rig.play(QStringLiteral("c s"));
        QCOMPARE(rig.stops, 1);
    }

    void activationRecoversALostKeyUp()
    {
        Rig rig;
        rig.play(QStringLiteral("C S +200"));
        // Both keys still held: the take runs on.
        rig.controller.refreshAfterActivation();
        QCOMPARE(rig.stops, 0);
        QVERIFY(rig.controller.chordOwnsTake());
        // The key-up was lost while another window had a grab.
        rig.keys.held = ModifierFlags::super;
        // The refresh compares the owned take with the keys really held. Super alone no longer
        // makes the chord, so the take ends without any key event.
        rig.controller.refreshAfterActivation();
        QCOMPARE(rig.stops, 1);
        QVERIFY(!rig.controller.chordOwnsTake());
        // The remembered mask is cleared, not set to Super, so the next full chord reads as a
        // change and can arm.
        QCOMPARE(rig.controller.prevFlags(), 0u);
    }

    void toggleShortcutActsOnKeyDown()
    {
        Rig rig;
        const KeyCombination superShiftD{XK_d, ModifierFlags::super | ModifierFlags::shift};
        // Compares the whole list, so registration must grab the default combination and nothing
        // besides it.
        QCOMPARE(rig.keys.grabs, QList<KeyCombination>{superShiftD});
        rig.keys.pressGrabbed(superShiftD);
        QCOMPARE(rig.toggles, 1);

        // A recorded combination moves the grab; a cleared one leaves nothing grabbed.
        const KeyCombination ctrlAltSpace{XK_space, ModifierFlags::control | ModifierFlags::alt};
        rig.shortcuts.setShortcut(HotkeyController::toggleDictationShortcutName, ctrlAltSpace);
        // The old grab has to go as the new one comes; a leftover Super+Shift+D would make the
        // list two long.
        QCOMPARE(rig.keys.grabs, QList<KeyCombination>{ctrlAltSpace});
        rig.shortcuts.setShortcut(HotkeyController::toggleDictationShortcutName, std::nullopt);
        QVERIFY(rig.keys.grabs.isEmpty());
        rig.keys.pressGrabbed(superShiftD);
        QCOMPARE(rig.toggles, 1);
        // The chord still works without the shortcut.
        rig.play(QStringLiteral("C S +200"));
        QCOMPARE(rig.starts, 1);
    }

    // Where the desktop decides the keys (the shortcuts portal), the hints name what it bound and
    // nothing else: its text for the toggle, its hold key, or neither while it bound none.
    void hintFollowsTheDesktop_data()
    {
        // Each answer has three states. An invalid QVariant means the desktop has no say and the
        // app's own keys are shown, an empty string means it bound nothing and that part is left
        // out, and any other text is shown as it stands.
        QTest::addColumn<QVariant>("toggle");
        QTest::addColumn<QVariant>("hold");
        QTest::addColumn<QString>("menu");
        QTest::addRow("grabbed as stored") << QVariant() << QVariant() << "Hold Ctrl+Super or use Super+Shift+D";
        QTest::addRow("Plasma: toggle only") << QVariant(u"Meta+Shift+D"_qs) << QVariant(QString())
                                             << "Use Meta+Shift+D";
        QTest::addRow("both of the desktop's") << QVariant(u"Meta+Shift+D"_qs) << QVariant(u"Meta+Ctrl+Space"_qs)
                                               << "Hold Meta+Ctrl+Space or use Meta+Shift+D";
        QTest::addRow("hold only") << QVariant(QString()) << QVariant(u"Meta+Ctrl+Space"_qs)
                                   << "Hold Meta+Ctrl+Space (push-to-talk)";
        QTest::addRow("nothing bound yet") << QVariant(QString()) << QVariant(QString()) << "";
    }
    void hintFollowsTheDesktop()
    {
        QFETCH(QVariant, toggle);
        QFETCH(QVariant, hold);
        // Tests isValid() and not emptiness, because a QVariant holding an empty QString is valid
        // and must arrive as an empty answer, not as no answer.
        const auto answer = [](const QVariant &value) {
            return [value]() -> std::optional<QString> {
                return value.isValid() ? std::optional(value.toString()) : std::nullopt;
            };
        };
        ToggleShortcutHint hint([] { return HotkeyController::defaultToggleShortcut(); }, answer(toggle), answer(hold));
        QTEST(hint.menuHint(true), "menu");
        // Depends on the toggle alone: in the "hold only" row the menu has text, yet there is no
        // shortcut.
        QCOMPARE(hint.hasShortcut(), !toggle.isValid() || !toggle.toString().isEmpty());
    }

    void hintFollowsTheShortcut()
    {
        Rig rig;
        ToggleShortcutHint hint([&] { return rig.shortcuts.shortcut(HotkeyController::toggleDictationShortcutName); });
        QCOMPARE(hint.description(), QStringLiteral("Super+Shift+D"));
        QCOMPARE(hint.menuHint(true), QStringLiteral("Hold Ctrl+Super or use Super+Shift+D"));

        rig.shortcuts.setShortcut(HotkeyController::toggleDictationShortcutName,
                                  KeyCombination{XK_space, ModifierFlags::control | ModifierFlags::alt});
        // Attached after the change but before refresh(), so the single signal counted is the one
        // refresh() sends.
        QSignalSpy published(&hint, &ToggleShortcutHint::descriptionChanged);
        hint.refresh();
        QCOMPARE(published.size(), 1);
        QCOMPARE(hint.description(), QStringLiteral("Ctrl+Alt+Space"));
        // The argument says whether push-to-talk is offered; with false the "Hold" part is
        // dropped.
        QCOMPARE(hint.menuHint(false), QStringLiteral("Use Ctrl+Alt+Space"));

        // Cleared: no shortcut is advertised; the hint falls back to push-to-talk.
        rig.shortcuts.setShortcut(HotkeyController::toggleDictationShortcutName, std::nullopt);
        hint.refresh();
        QVERIFY(!hint.hasShortcut());
        QCOMPARE(hint.description(), QString());
        QCOMPARE(hint.menuHint(true), HotkeyController::pushToTalkOnlyHint);
        QCOMPARE(hint.menuHint(false), QString());

        // Reset to the default: advertised again.
        rig.shortcuts.reset(HotkeyController::toggleDictationShortcutName);
        hint.refresh();
        QCOMPARE(hint.description(), QStringLiteral("Super+Shift+D"));

        // A stored text that cannot be read keeps the default rather than losing the shortcut.
        rig.standard.setString(HotkeyController::toggleDictationShortcutName, QStringLiteral("hyper+nosuchkey"));
        // Has to be registered before refresh() logs the warning. It also fails the test if no
        // such message arrives.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Unreadable shortcut")));
        hint.refresh();
        QCOMPARE(hint.description(), QStringLiteral("Super+Shift+D"));
    }

    // An empty display text marks a string that must be refused as a whole: "hyper+d" may not be
    // read as a plain D with the unknown modifier dropped.
    void storedCombinationsReadBack_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("display");
        QTest::addRow("super shift d") << "super+shift+d"
                                       << "Super+Shift+D";
        QTest::addRow("ctrl alt space") << "ctrl+alt+space"
                                        << "Ctrl+Alt+Space";
        QTest::addRow("function key") << "ctrl+F9"
                                      << "Ctrl+F9";
        QTest::addRow("unknown modifier") << "hyper+d"
                                          << "";
        QTest::addRow("unknown key") << "ctrl+nosuchkey"
                                     << "";
        QTest::addRow("no key") << "ctrl+"
                                << "";
    }
    void storedCombinationsReadBack()
    {
        QFETCH(QString, stored);
        QFETCH(QString, display);
        const auto combination = KeyCombination::fromStorage(stored);
        QCOMPARE(combination ? combination->displayText() : QString(), display);
        // Round trip: what storageText() writes must parse back to an equal combination. Refused
        // strings have nothing to write and are skipped.
        if (combination)
            QCOMPARE(KeyCombination::fromStorage(combination->storageText()), combination);
    }
};

// Runs with a core application only, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestHotkeyController)
#include "tst_hotkeycontroller.moc"
