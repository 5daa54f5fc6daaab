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

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <X11/keysym.h>

using namespace quorvel;
using namespace quorvel::testing;

using KeyEvents = QList<QPair<int, uint>>;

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
    // ask, the new token replaces it, and the paste chord is the Ctrl(+Shift)+V key symbols.
    void remoteDesktopSendsThePasteChord_data()
    {
        QTest::addColumn<QString>("storedToken");
        QTest::addColumn<bool>("withShift");
        QTest::addColumn<KeyEvents>("keys");
        const QList<QPair<int, uint>> plain{{XK_Control_L, 1}, {XK_v, 1}, {XK_v, 0}, {XK_Control_L, 0}};
        const QList<QPair<int, uint>> shifted{{XK_Control_L, 1}, {XK_Shift_L, 1}, {XK_v, 1},
                                              {XK_v, 0},         {XK_Shift_L, 0}, {XK_Control_L, 0}};
        QTest::addRow("first start asks, Ctrl+V") << QString() << false << plain;
        QTest::addRow("kept token, Ctrl+Shift+V") << QStringLiteral("token-1") << true << shifted;
    }
    void remoteDesktopSendsThePasteChord()
    {
        QFETCH(QString, storedToken);
        QFETCH(bool, withShift);
        QFETCH(KeyEvents, keys);
        UserDefaults defaults(m_dir.filePath(QStringLiteral("%1.json").arg(QTest::currentDataTag())));
        if (!storedToken.isEmpty())
            defaults.setString(PortalKeySynthesizer::restoreTokenKey, storedToken);
        QVERIFY(PortalKeySynthesizer::isOffered(m_bus));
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
        QCOMPARE(defaults.string(PortalKeySynthesizer::restoreTokenKey), std::optional<QString>(m_portal->issuedToken));

        QVERIFY(portal.postPasteChord(withShift));
        QTRY_COMPARE(keysymsSent(), keys);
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

    // The toggle shortcut and the push-to-talk chord are bound with their default keys, and the
    // portal's Activated/Deactivated drive takes through the hotkey controller: hold-to-talk
    // starts after the arm delay and stops on release; the toggle shortcut toggles.
    void globalShortcutsDriveTakes()
    {
        QVERIFY(PortalKeyEventSource::isOffered(m_bus));
        UserDefaults standard(m_dir.filePath(QStringLiteral("standard.json")));
        VostrimaneSettings settings(standard, nullptr, 16.0);
        PortalKeyEventSource keys(m_bus);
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

        // The last binding names both shortcuts with their preferred keys.
        QTRY_VERIFY(!m_portal->callsOf(QStringLiteral("BindShortcuts")).isEmpty());
        QMap<QString, QString> triggers;
        QTRY_VERIFY([&] {
            triggers.clear();
            const auto call = m_portal->callsOf(QStringLiteral("BindShortcuts")).constLast();
            const QDBusArgument list = call.arguments.value(1).value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                QString id;
                QVariantMap properties;
                list.beginStructure();
                list >> id >> properties;
                list.endStructure();
                triggers.insert(id, properties.value(QStringLiteral("preferred_trigger")).toString());
            }
            list.endArray();
            return triggers.size() == 2;
        }());
        QCOMPARE(triggers.value(PortalKeyEventSource::pushToTalkId), QStringLiteral("CTRL+LOGO"));
        QCOMPARE(triggers.value(PortalKeyEventSource::toggleId), QStringLiteral("LOGO+SHIFT+d"));
        // Becoming active again re-installs the chord's watch without asking the desktop again.
        const qsizetype binds = m_portal->callsOf(QStringLiteral("BindShortcuts")).size();
        controller.refreshAfterActivation();
        QTest::qWait(100);
        QCOMPARE(m_portal->callsOf(QStringLiteral("BindShortcuts")).size(), binds);
        // The settings hand the keys over to the desktop's own dialog.
        QVERIFY(keys.configure());
        QTRY_COMPARE(m_portal->callsOf(QStringLiteral("ConfigureShortcuts")).size(), 1);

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

        m_portal->shortcut(PortalKeyEventSource::toggleId, true);
        QTRY_COMPARE(toggles, 1);
        // An id the application never bound is ignored.
        m_portal->shortcut(QStringLiteral("something-else"), true);
        QTest::qWait(100);
        QCOMPARE(toggles, 1);
        QCOMPARE(starts, 1);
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
