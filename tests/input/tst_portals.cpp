// The desktop portals on a private session bus: the RemoteDesktop keyboard for the paste keys,
// GlobalShortcuts for the toggle shortcut and hold-to-talk, and portals that refuse or answer
// with malformed replies.

#include "PortalMock.h"

#include "SharedCore/coordinator/HotkeyController.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/input/FallbackKeySynthesizer.h"
#include "platform/input/KeyboardShortcuts.h"
#include "platform/input/PortalKeyEventSource.h"
#include "platform/input/PortalKeySynthesizer.h"
#include "platform/input/PortalRequest.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <X11/keysym.h>

using namespace quorvel;
using namespace quorvel::testing;

using KeyEvents = QList<QPair<int, uint>>;

namespace {
/// A key source that records what it is asked.
class RecordingKeySource : public KeyEventSource
{
public:
    bool startMonitoring() override { return monitoring = true; }
    void stopMonitoring() override { monitoring = false; }
    bool isMonitoring() const override { return monitoring; }
    quint32 currentModifiers() override { return 0; }
    bool grab(const KeyCombination &combination) override
    {
        grabs.append(combination);
        return true;
    }
    void ungrab(const KeyCombination &combination) override { grabs.removeAll(combination); }
    bool monitoring = false;
    QList<KeyCombination> grabs;
};

/// A way of typing the paste keys that is there or not and makes the keys or not.
class ScriptedKeys : public KeySynthesizer
{
public:
    ScriptedKeys(bool available, bool makes)
        : availableNow(available)
        , makesKeys(makes)
    { }
    bool isAvailable() override { return availableNow; }
    bool postPasteChord(bool) override
    {
        if (makesKeys)
            ++sent;
        return makesKeys;
    }
    quint32 keyCodeForV() override { return 55; }
    bool availableNow;
    bool makesKeys;
    int sent = 0;
};
} // namespace

class TestPortals : public QObject
{
    Q_OBJECT

    std::unique_ptr<PortalMock> m_portal;
    QDBusConnection m_bus{QString()};
    QTemporaryDir m_dir;
    int m_connections = 0;

    QList<QPair<int, uint>> keysymsSent() const
    {
        QList<QPair<int, uint>> out;
        for (const auto &call : m_portal->callsOf(QStringLiteral("NotifyKeyboardKeysym")))
            out.append({call.arguments.value(2).toInt(), call.arguments.value(3).toUInt()});
        return out;
    }

private Q_SLOTS:
    void init()
    {
        m_portal = std::make_unique<PortalMock>();
        QVERIFY2(m_portal->start(), "no private session bus could be started (dbus-daemon)");
        m_bus = QDBusConnection::connectToBus(m_portal->address, QStringLiteral("client%1").arg(++m_connections));
        QVERIFY(m_bus.isConnected());
    }
    void cleanup()
    {
        QDBusConnection::disconnectFromBus(m_bus.name());
        m_portal.reset();
    }

    // The keyboard session is opened once: a kept restore token is offered so the portal need not
    // ask, the new token replaces it, and the paste chord is the Ctrl(+Shift)+V key symbols, one
    // at a time, each after the answer to the one before and a pause. Portal 1.16 gives no token:
    // its dialog comes back at every start, and that is said.
    void remoteDesktopSendsThePasteChord_data()
    {
        QTest::addColumn<QString>("storedToken");
        QTest::addColumn<QString>("issuedToken");
        QTest::addColumn<bool>("withShift");
        QTest::addColumn<KeyEvents>("keys");
        const QList<QPair<int, uint>> plain{{XK_Control_L, 1}, {XK_v, 1}, {XK_v, 0}, {XK_Control_L, 0}};
        const QList<QPair<int, uint>> shifted{{XK_Control_L, 1}, {XK_Shift_L, 1}, {XK_v, 1},
                                              {XK_v, 0},         {XK_Shift_L, 0}, {XK_Control_L, 0}};
        QTest::addRow("first start asks, Ctrl+V") << QString() << QStringLiteral("token-2") << false << plain;
        QTest::addRow("kept token, Ctrl+Shift+V")
            << QStringLiteral("token-1") << QStringLiteral("token-2") << true << shifted;
        QTest::addRow("portal 1.16, no token") << QString() << QString() << false << plain;
    }
    void remoteDesktopSendsThePasteChord()
    {
        QFETCH(QString, storedToken);
        QFETCH(QString, issuedToken);
        QFETCH(bool, withShift);
        QFETCH(KeyEvents, keys);
        m_portal->issuedToken = issuedToken;
        UserDefaults defaults(m_dir.filePath(QStringLiteral("%1.json").arg(QTest::currentDataTag())));
        if (!storedToken.isEmpty())
            defaults.setString(PortalKeySynthesizer::restoreTokenKey, storedToken);
        PortalKeySynthesizer portal(m_bus, defaults);
        QVERIFY(!portal.isAvailable());
        QVERIFY(!portal.postPasteChord(false)); // nothing is sent before the session runs
        portal.start();
        QTRY_COMPARE(portal.state(), PortalKeySynthesizer::State::ready);

        const auto select = m_portal->callsOf(QStringLiteral("SelectDevices"));
        QCOMPARE(select.size(), 1);
        const QVariantMap options = qdbus_cast<QVariantMap>(select.first().arguments.value(1));
        QCOMPARE(options.value(QStringLiteral("types")).toUInt(), PortalKeySynthesizer::keyboardDevice);
        QCOMPARE(options.value(QStringLiteral("persist_mode")).toUInt(), 2u);
        QCOMPARE(options.value(QStringLiteral("restore_token")).toString(), storedToken);
        const QString kept = issuedToken.isEmpty() ? storedToken : issuedToken;
        QCOMPARE(defaults.string(PortalKeySynthesizer::restoreTokenKey).value_or(QString()), kept);
        QCOMPARE(portal.asksAtEveryStart(), issuedToken.isEmpty());

        QSignalSpy lost(&portal, &PortalKeySynthesizer::pasteLost);
        QVERIFY(portal.postPasteChord(withShift));
        QTRY_COMPARE(keysymsSent(), keys);
        // Paced: no event overtakes the pause after the one before.
        const auto sent = m_portal->callsOf(QStringLiteral("NotifyKeyboardKeysym"));
        for (qsizetype i = 1; i < sent.size(); ++i)
            QVERIFY2(sent.at(i).atMs - sent.at(i - 1).atMs >= PortalKeySynthesizer::keyPaceMs - 2,
                     qPrintable(QStringLiteral("event %1 came %2 ms after the one before")
                                    .arg(i)
                                    .arg(sent.at(i).atMs - sent.at(i - 1).atMs)));
        // Two pastes in a row keep their order: every press of the first is released before the second.
        QVERIFY(portal.postPasteChord(withShift));
        QVERIFY(portal.postPasteChord(withShift));
        QTRY_COMPARE(keysymsSent(), keys + keys + keys);
        QCOMPARE(lost.size(), 0);
        // A second start while the session runs asks nothing more.
        portal.start();
        QCOMPARE(m_portal->callsOf(QStringLiteral("CreateSession")).size(), 1);
    }

    // A portal that refuses or answers nonsense leaves the paste keys unavailable (the text stays
    // on the clipboard), keeps any stored token, and never crashes.
    void remoteDesktopFailuresLeaveTheClipboard_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("state");
        QTest::addRow("user refuses") << int(PortalMock::Mode::refuse) << int(PortalKeySynthesizer::State::refused);
        QTest::addRow("reply is not a request path")
            << int(PortalMock::Mode::wrongReplyType) << int(PortalKeySynthesizer::State::failed);
        QTest::addRow("session handle is a number")
            << int(PortalMock::Mode::sessionHandleNotText) << int(PortalKeySynthesizer::State::failed);
        QTest::addRow("no keyboard granted")
            << int(PortalMock::Mode::noDevices) << int(PortalKeySynthesizer::State::failed);
    }
    void remoteDesktopFailuresLeaveTheClipboard()
    {
        QFETCH(int, mode);
        QFETCH(int, state);
        m_portal->mode = PortalMock::Mode(mode);
        UserDefaults defaults(m_dir.filePath(QStringLiteral("failure-%1.json").arg(mode)));
        defaults.setString(PortalKeySynthesizer::restoreTokenKey, QStringLiteral("kept"));
        auto portal = std::make_shared<PortalKeySynthesizer>(m_bus, defaults);
        FallbackKeySynthesizer keys({{QStringLiteral("portal"), portal}});
        portal->start();
        QTRY_COMPARE(int(portal->state()), state);
        QVERIFY(!keys.isAvailable());
        QVERIFY(!keys.postPasteChord(false));
        QVERIFY(keysymsSent().isEmpty());
        QCOMPARE(defaults.string(PortalKeySynthesizer::restoreTokenKey),
                 std::optional<QString>(QStringLiteral("kept")));
    }

    // A key the portal refuses: what was pressed is released all the same, the paste is reported
    // lost, and the session is not used again.
    void refusedKeysAreReleasedAndReported()
    {
        UserDefaults defaults(m_dir.filePath(QStringLiteral("refused-keys.json")));
        PortalKeySynthesizer portal(m_bus, defaults);
        portal.start();
        QTRY_COMPARE(portal.state(), PortalKeySynthesizer::State::ready);
        m_portal->mode = PortalMock::Mode::refuseKeys;
        QSignalSpy lost(&portal, &PortalKeySynthesizer::pasteLost);
        QVERIFY(portal.postPasteChord(true));
        QTRY_COMPARE(lost.size(), 1);
        QTRY_COMPARE(keysymsSent(), (KeyEvents{{XK_Control_L, 1}, {XK_Control_L, 0}}));
        QCOMPARE(portal.state(), PortalKeySynthesizer::State::failed);
        QVERIFY(!portal.isAvailable());
        QVERIFY(!portal.postPasteChord(false));
    }

    // The portal restarting mid-session: its session is gone, so the way is unavailable at once
    // (a paste falls through to the next way, or the clipboard), a paste under way is reported
    // lost, and a new session is opened with the portal that came back. A portal that leaves for
    // good leaves the way unavailable.
    void portalRestartIsNoticed()
    {
        UserDefaults defaults(m_dir.filePath(QStringLiteral("restart.json")));
        auto portal = std::make_shared<PortalKeySynthesizer>(m_bus, defaults);
        FallbackKeySynthesizer keys({{QStringLiteral("portal"), portal}});
        portal->start();
        QTRY_COMPARE(portal->state(), PortalKeySynthesizer::State::ready);
        QSignalSpy lost(portal.get(), &PortalKeySynthesizer::pasteLost);
        QSignalSpy states(portal.get(), &PortalKeySynthesizer::stateChanged);

        QVERIFY(keys.postPasteChord(false));
        m_portal->restart();
        QTRY_VERIFY(states.size() >= 1);
        QCOMPARE(states.first().first().value<PortalKeySynthesizer::State>(), PortalKeySynthesizer::State::closed);
        QTRY_COMPARE(portal->state(), PortalKeySynthesizer::State::ready);
        QCOMPARE(m_portal->callsOf(QStringLiteral("CreateSession")).size(), 2);
        // The paste under way went nowhere unless all of its keys had been answered already.
        const bool delivered = keysymsSent().size() == 4;
        QCOMPARE(lost.size(), delivered ? 0 : 1);
        // The new session takes the keys.
        m_portal->mode = PortalMock::Mode::normal;
        const qsizetype before = keysymsSent().size();
        QVERIFY(keys.postPasteChord(false));
        QTRY_COMPARE(keysymsSent().size(), before + 4);

        m_portal->leave();
        QTRY_COMPARE(portal->state(), PortalKeySynthesizer::State::closed);
        QVERIFY(!keys.isAvailable());
        QVERIFY(!keys.postPasteChord(false));
    }

    // The shortcuts are offered in CreateSession's options under the application's own token, and
    // bound through BindShortcuts only where CreateSession did not bind them (Plasma 5.27 binds
    // them there; its BindShortcuts would only open a settings page). The answers say which keys
    // the desktop bound: Plasma cannot bind Ctrl+Super alone. Only a portal with a dialog of its
    // own is asked to show it. Activated and Deactivated then drive takes through the hotkey
    // controller: hold-to-talk starts after the arm delay and stops on release; the toggle
    // shortcut toggles once however long its key is held (Activated repeats with the key).
    void globalShortcutsDriveTakes_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<int>("binds");
        QTest::addColumn<QString>("toggleKeys");
        QTest::addColumn<QString>("holdKeys");
        QTest::addColumn<bool>("configurable");
        QTest::addRow("Plasma 5.27") << int(PortalMock::Shortcuts::plasma527) << 0 << "Meta+Shift+D"
                                     << "" << false;
        QTest::addRow("newer portal") << int(PortalMock::Shortcuts::newer) << 1 << "Meta+Shift+D"
                                      << "" << true;
    }
    void globalShortcutsDriveTakes()
    {
        QFETCH(int, backend);
        QFETCH(int, binds);
        QFETCH(QString, toggleKeys);
        QFETCH(QString, holdKeys);
        QFETCH(bool, configurable);
        m_portal->shortcuts = PortalMock::Shortcuts(backend);
        UserDefaults standard(m_dir.filePath(QStringLiteral("standard-%1.json").arg(backend)));
        VostrimaneSettings settings(standard, nullptr, 16.0);
        PortalKeyEventSource keys(m_bus);
        QSignalSpy triggersChanged(&keys, &PortalKeyEventSource::triggersChanged);
        KeyboardShortcuts shortcuts(standard, &keys);
        HotkeyController controller(settings, &keys, &shortcuts);
        bool recording = false;
        int starts = 0, stops = 0, toggles = 0;
        controller.micStatusProvider = [] { return MicrophonePermissionStatus::granted; };
        controller.toggleRecording = [&] { ++toggles; };
        controller.coordinator.isRecording = [&] { return recording; };
        controller.coordinator.isProcessing = [] { return false; };
        controller.coordinator.start = [&] {
            ++starts;
            return recording = true;
        };
        controller.coordinator.setPushToTalk = [](bool) {};
        controller.coordinator.stopAndProcess = [&] {
            ++stops;
            recording = false;
        };
        settings.setPushToTalkEnabled(true);
        controller.registerHotkeys();
        QTRY_COMPARE(keys.state(), PortalKeyEventSource::State::bound);
        QTRY_VERIFY(!keys.triggers().isEmpty());

        // One session, named after the application, carrying both shortcuts with their keys.
        const auto created = m_portal->callsOf(QStringLiteral("CreateSession"));
        QCOMPARE(created.size(), 1);
        const QVariantMap options = qdbus_cast<QVariantMap>(created.first().arguments.value(0));
        QCOMPARE(options.value(QStringLiteral("session_handle_token")).toString(), QStringLiteral("quorvel"));
        const auto offered = [](const QVariant &value) {
            QMap<QString, QString> triggers;
            const QDBusArgument list = value.value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                MockShortcut entry;
                list >> entry;
                triggers.insert(entry.id, entry.properties.value(QStringLiteral("preferred_trigger")).toString());
            }
            list.endArray();
            return triggers;
        };
        const QMap<QString, QString> expected{{PortalKeyEventSource::pushToTalkId, QStringLiteral("CTRL+LOGO")},
                                              {PortalKeyEventSource::toggleId, QStringLiteral("LOGO+SHIFT+d")}};
        QCOMPARE(offered(options.value(QStringLiteral("shortcuts"))), expected);
        QTRY_COMPARE(m_portal->callsOf(QStringLiteral("BindShortcuts")).size(), binds);
        if (binds)
            QCOMPARE(offered(m_portal->callsOf(QStringLiteral("BindShortcuts")).first().arguments.value(1)), expected);
        // What the desktop answered, and nothing more.
        QTRY_COMPARE(keys.toggleTrigger(), toggleKeys);
        QCOMPARE(keys.triggers().value(PortalKeyEventSource::pushToTalkId, QStringLiteral("missing")), holdKeys);
        QVERIFY(triggersChanged.size() >= 1);

        // Becoming active again re-installs the chord's watch without asking the desktop again.
        controller.refreshAfterActivation();
        QTest::qWait(100);
        QCOMPARE(m_portal->callsOf(QStringLiteral("BindShortcuts")).size(), binds);
        QCOMPARE(m_portal->callsOf(QStringLiteral("CreateSession")).size(), 1);
        // The desktop's own dialog, only where the portal has one.
        QCOMPARE(keys.canConfigure(), configurable);
        QCOMPARE(keys.configure(), configurable);
        QTest::qWait(50);
        QCOMPARE(m_portal->callsOf(QStringLiteral("ConfigureShortcuts")).size(), configurable ? 1 : 0);

        m_portal->shortcut(PortalKeyEventSource::pushToTalkId, true);
        QTRY_COMPARE(starts, 1);
        QVERIFY(controller.chordOwnsTake());
        m_portal->shortcut(PortalKeyEventSource::pushToTalkId, false);
        QTRY_COMPARE(stops, 1);
        QVERIFY(!recording);

        // Released within the arm delay: nothing starts.
        m_portal->shortcut(PortalKeyEventSource::pushToTalkId, true);
        m_portal->shortcut(PortalKeyEventSource::pushToTalkId, false);
        QTRY_VERIFY(!controller.hasPendingArm());
        QTest::qWait(300);
        QCOMPARE(starts, 1);

        // Held: the key repeats Activated; one toggle until it is released.
        for (int i = 0; i < 3; ++i)
            m_portal->shortcut(PortalKeyEventSource::toggleId, true);
        m_portal->shortcut(PortalKeyEventSource::toggleId, false);
        QTRY_COMPARE(toggles, 1);
        QTest::qWait(100);
        QCOMPARE(toggles, 1);
        m_portal->shortcut(PortalKeyEventSource::toggleId, true);
        QTRY_COMPARE(toggles, 2);
        // An id the application never bound is ignored.
        m_portal->shortcut(QStringLiteral("something-else"), true);
        QTest::qWait(100);
        QCOMPARE(toggles, 2);
        QCOMPARE(starts, 1);

        // The portal restarts: the shortcuts are bound again in a new session.
        m_portal->restart();
        QTRY_COMPARE(m_portal->callsOf(QStringLiteral("CreateSession")).size(), 2);
        QTRY_COMPARE(keys.state(), PortalKeyEventSource::State::bound);
        QTRY_COMPARE(keys.toggleTrigger(), toggleKeys);
        m_portal->shortcut(PortalKeyEventSource::toggleId, false);
        m_portal->shortcut(PortalKeyEventSource::toggleId, true);
        QTRY_COMPARE(toggles, 3);
    }

    // A desktop whose portal has no global shortcuts: the grabs and the chord's watch go to the
    // fallback source (X11 grabs, for X11 windows), and its keys come through.
    void noShortcutsPortalHandsOverToTheFallback()
    {
        m_portal->shortcuts = PortalMock::Shortcuts::none;
        auto fallback = std::make_unique<RecordingKeySource>();
        RecordingKeySource *seen = fallback.get();
        PortalKeyEventSource keys(m_bus, std::move(fallback));
        QSignalSpy pressed(&keys, &KeyEventSource::grabbedKeyPressed);
        const KeyCombination toggle{XK_d, ModifierFlags::super | ModifierFlags::shift};
        QVERIFY(keys.grab(toggle));
        QVERIFY(keys.startMonitoring());
        QTRY_COMPARE(keys.state(), PortalKeyEventSource::State::failed);
        QVERIFY(keys.usesFallback());
        QCOMPARE(seen->grabs, QList<KeyCombination>{toggle});
        QVERIFY(seen->monitoring);
        Q_EMIT seen->grabbedKeyPressed(toggle);
        QCOMPARE(pressed.size(), 1);
        QVERIFY(m_portal->callsOf(QStringLiteral("CreateSession")).isEmpty());
    }

    // A portal that is silent at the session's start (stopped, busy) for longer than a read
    // waits, or that comes onto the bus only after the start: both ways are taken up when it
    // answers, and the shortcuts leave the fallback for the portal.
    void latePortalIsTakenUp_data()
    {
        QTest::addColumn<bool>("absentAtStart");
        QTest::addRow("silent at the start") << false;
        QTest::addRow("on the bus only later") << true;
    }
    void latePortalIsTakenUp()
    {
        QFETCH(bool, absentAtStart);
        const int wait = PortalRequest::propertyWaitMs;
        // A short read wait makes the silent portal outlast it; a portal that comes later answers
        // its reads in their usual time (a short one would time out on a loaded machine).
        if (!absentAtStart)
            PortalRequest::propertyWaitMs = 300;
        const auto restore = qScopeGuard([wait] { PortalRequest::propertyWaitMs = wait; });
        m_portal->shortcuts = PortalMock::Shortcuts::plasma527;
        if (absentAtStart) {
            m_portal->leave();
        } else {
            // Everything asked in the first 1.5 s is answered at their end, as by a portal that
            // was stopped and then continued.
            QElapsedTimer since;
            since.start();
            m_portal->onCall = [since](const PortalMock::Call &) {
                if (const qint64 left = 1500 - since.elapsed(); left > 0)
                    QThread::msleep(quint64(left));
            };
        }
        auto fallback = std::make_unique<RecordingKeySource>();
        RecordingKeySource *seen = fallback.get();
        PortalKeyEventSource keys(m_bus, std::move(fallback));
        const KeyCombination toggle{XK_d, ModifierFlags::super | ModifierFlags::shift};
        QVERIFY(keys.grab(toggle));
        QVERIFY(keys.startMonitoring());
        UserDefaults defaults(m_dir.filePath(QStringLiteral("late-%1.json").arg(absentAtStart)));
        PortalKeySynthesizer paste(m_bus, defaults);
        paste.start();
        if (absentAtStart) {
            QTRY_VERIFY(keys.usesFallback());
            QCOMPARE(seen->grabs, QList<KeyCombination>{toggle});
            QTRY_COMPARE(paste.state(), PortalKeySynthesizer::State::failed);
            m_portal->arrive();
        } else {
            // Still asking, past a read's wait.
            QTest::qWait(2 * PortalRequest::propertyWaitMs);
            QCOMPARE(keys.state(), PortalKeyEventSource::State::probing);
            QCOMPARE(paste.state(), PortalKeySynthesizer::State::probing);
        }
        QTRY_COMPARE(keys.state(), PortalKeyEventSource::State::bound);
        QVERIFY(!keys.usesFallback());
        QVERIFY(seen->grabs.isEmpty());
        QVERIFY(!seen->monitoring);
        QCOMPARE(keys.toggleTrigger(), QStringLiteral("Meta+Shift+D"));
        QTRY_COMPARE(paste.state(), PortalKeySynthesizer::State::ready);
        QVERIFY(paste.postPasteChord(false));
        QTRY_COMPARE(keysymsSent().size(), 4);
        m_portal->onCall = nullptr;
    }

    // A way that is there but cannot make the keys hands them on to the next (XTest, then the
    // compositor's virtual keyboard); one that is not there is passed over.
    void pasteKeysFallThrough_data()
    {
        QTest::addColumn<bool>("firstAvailable");
        QTest::addColumn<bool>("firstMakesKeys");
        QTest::addColumn<int>("firstSent");
        QTest::addColumn<int>("secondSent");
        QTest::addRow("first makes them") << true << true << 1 << 0;
        QTest::addRow("first cannot make them") << true << false << 0 << 1;
        QTest::addRow("first not there") << false << true << 0 << 1;
    }
    void pasteKeysFallThrough()
    {
        QFETCH(bool, firstAvailable);
        QFETCH(bool, firstMakesKeys);
        auto first = std::make_shared<ScriptedKeys>(firstAvailable, firstMakesKeys);
        auto second = std::make_shared<ScriptedKeys>(true, true);
        FallbackKeySynthesizer keys({{QStringLiteral("XTest"), first}, {QStringLiteral("virtual keyboard"), second}});
        QVERIFY(keys.postPasteKeys(PasteKeys::ctrlShiftV));
        QTEST(first->sent, "firstSent");
        QTEST(second->sent, "secondSent");
        QVERIFY(keys.postPasteChord(false));
        second->makesKeys = false;
        QCOMPARE(keys.postPasteChord(false), firstAvailable && firstMakesKeys);
    }

    void triggerNotation_data()
    {
        QTest::addColumn<quint32>("keysym");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<QString>("trigger");
        QTest::addRow("toggle default") << quint32(XK_d) << (ModifierFlags::super | ModifierFlags::shift)
                                        << QStringLiteral("LOGO+SHIFT+d");
        QTest::addRow("all modifiers") << quint32(XK_space) << ModifierFlags::all
                                       << QStringLiteral("CTRL+ALT+LOGO+SHIFT+space");
        QTest::addRow("function key") << quint32(XK_F9) << ModifierFlags::alt << QStringLiteral("ALT+F9");
    }
    void triggerNotation()
    {
        QFETCH(quint32, keysym);
        QFETCH(quint32, modifiers);
        QTEST(PortalKeyEventSource::trigger({keysym, modifiers}), "trigger");
    }
};

QTEST_GUILESS_MAIN(TestPortals)
#include "tst_portals.moc"
