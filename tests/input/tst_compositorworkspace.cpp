// The front window as compositors tell it: sway's window tree, Hyprland's active window, and
// KWin's script reports (from KWin alone) on a private bus.

#include "platform/workspace/CompositorWorkspace.h"
#include "platform/workspace/KWinWorkspace.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

using namespace quorvel;

namespace {

QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

QDBusMessage reportMessage(const QString &to, const QStringList &values);

/// KWin's scripting interface: loads the script, runs it, and then reports a window as the script
/// would, from the name org.kde.KWin. Lives on its own thread for the blocking calls.
class KWinMock : public QDBusVirtualObject
{
public:
    /// Which call makes the loaded script run (and so report at once): `run` on the number
    /// loadScript gave; only Scripting.start, as when that number's object is another script's
    /// (KWin 5.27 numbers scripts by the list's length); or none.
    enum class Runs { onRun, onStart, never };
    QString client; // the workspace's unique bus name
    QString scriptText;
    bool refuseLoad = false;
    Runs runs = Runs::onRun;
    QAtomicInt starts = 0;

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        QDBusConnection bus(connection);
        if (message.member() == QLatin1String("loadScript")) {
            QFile file(message.arguments().value(0).toString());
            if (file.open(QIODevice::ReadOnly))
                scriptText = QString::fromUtf8(file.readAll());
            bus.send(message.createReply(refuseLoad ? -1 : 7));
            return true;
        }
        if (message.member() == QLatin1String("run") && message.path() == QLatin1String("/Scripting/Script7")) {
            bus.send(message.createReply());
            if (runs == Runs::onRun)
                reportStarted(bus);
            return true;
        }
        if (message.member() == QLatin1String("start")) {
            ++starts;
            bus.send(message.createReply());
            if (runs == Runs::onStart)
                reportStarted(bus);
            return true;
        }
        if (message.member() == QLatin1String("unloadScript")) {
            bus.send(message.createReply(true));
            return true;
        }
        bus.send(message.createErrorReply(QStringLiteral("org.kde.Error"), QStringLiteral("unknown")));
        return true;
    }
    /// A report that comes late, sent on the mock's thread.
    void reportStartedFromThread(QThread &)
    {
        QMetaObject::invokeMethod(
            this,
            [this] {
                QDBusConnection bus(QStringLiteral("kwin"));
                reportStarted(bus);
            },
            Qt::BlockingQueuedConnection);
    }
    // The script's first report, as it makes one when it starts.
    void reportStarted(QDBusConnection &bus)
    {
        bus.call(
            reportMessage(client, {QStringLiteral("konsole"), QStringLiteral("77"), QStringLiteral("org.kde.konsole")}),
            QDBus::NoBlock);
    }
};

QDBusMessage reportMessage(const QString &to, const QStringList &values)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        to, KWinWorkspace::objectPath, QStringLiteral("com.quorvel.FrontWindow"), QStringLiteral("report"));
    for (const QString &value : values)
        call << value;
    return call;
}

/// A private bus with the KWin mock on its own thread, and the workspace's and a stranger's
/// connections.
struct KWinBus {
    QProcess daemon;
    QThread thread;
    KWinMock *mock = new KWinMock;
    QDBusConnection client{QString()};

    bool start()
    {
        daemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!daemon.waitForStarted(5000) || !daemon.waitForReadyRead(5000))
            return false;
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        mock->moveToThread(&thread);
        thread.start();
        bool registered = false;
        QMetaObject::invokeMethod(
            mock,
            [&] {
                QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("kwin"));
                registered = bus.registerService(QStringLiteral("org.kde.KWin")) &&
                             bus.registerVirtualObject(QStringLiteral("/"), mock, QDBusConnection::SubPath);
            },
            Qt::BlockingQueuedConnection);
        client = QDBusConnection::connectToBus(address, QStringLiteral("client"));
        QDBusConnection::connectToBus(address, QStringLiteral("stranger"));
        mock->client = client.baseService();
        return registered && client.isConnected();
    }
    ~KWinBus()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
        if (thread.isRunning()) {
            QMetaObject::invokeMethod(
                mock, [] { QDBusConnection::disconnectFromBus(QStringLiteral("kwin")); }, Qt::BlockingQueuedConnection);
            thread.quit();
            thread.wait();
        }
        delete mock;
        daemon.terminate();
        daemon.waitForFinished(5000);
    }
};

} // namespace

class TestCompositorWorkspace : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void swayTree_data()
    {
        QTest::addColumn<QByteArray>("tree");
        QTest::addColumn<QString>("id");
        QTest::addColumn<qint64>("pid");
        QTest::addRow("native window") << QByteArray(R"({"type":"root","nodes":[{"type":"output","nodes":[
            {"type":"workspace","nodes":[{"type":"con","id":5,"focused":false,"app_id":"firefox","pid":10},
            {"type":"con","id":6,"focused":true,"app_id":"foot","pid":11}]}]}]})")
                                       << "foot" << qint64(11);
        QTest::addRow("X11 window by class") << QByteArray(R"({"type":"root","nodes":[{"type":"workspace",
            "floating_nodes":[{"type":"floating_con","id":9,"focused":true,"app_id":null,"pid":12,
            "window_properties":{"class":"XTerm"}}]}]})")
                                             << "XTerm" << qint64(12);
        QTest::addRow("focus on an empty workspace")
            << QByteArray(R"({"type":"root","nodes":[{"type":"workspace","focused":true,"nodes":[]}]})") << QString()
            << qint64(-1);
        QTest::addRow("not a tree") << QByteArray("[1,2,3]") << QString() << qint64(-1);
    }
    void swayTree()
    {
        QFETCH(QByteArray, tree);
        QFETCH(QString, id);
        QFETCH(qint64, pid);
        const auto app = CompositorWorkspace::focusedInSwayTree(QJsonDocument::fromJson(tree).object());
        QCOMPARE(app.has_value(), pid >= 0);
        if (app) {
            QCOMPARE(app->bundleIdentifier.value_or(QString()), id);
            QCOMPARE(app->processIdentifier, pid);
            QVERIFY(app->windowId != 0);
        }
    }

    void hyprlandWindow()
    {
        const auto app = CompositorWorkspace::hyprlandActiveWindow(
            json(R"({"address":"0x55d1c2e0","class":"kitty","pid":4242,"title":"~"})"));
        QVERIFY(app);
        QCOMPARE(app->bundleIdentifier, std::optional<QString>(QStringLiteral("kitty")));
        QCOMPARE(app->windowId, quint64(0x55d1c2e0));
        QCOMPARE(app->processIdentifier, qint64(4242));
        QVERIFY(!CompositorWorkspace::hyprlandActiveWindow(json(R"({})")));
        QVERIFY(!CompositorWorkspace::hyprlandActiveWindow(json(R"({"address":"nonsense"})")));
    }

    // The pill's rules: sway runs a bare comma-separated list at once on the focused window, so
    // the rule's commands go in quotes; names a criterion cannot quote send nothing.
    void panelRules()
    {
        QCOMPARE(CompositorWorkspace::swayPanelRules(QStringLiteral("com.quorvel.Quorvel"),
                                                     QStringLiteral("Quorvel HUD"), QPoint(574, 28)),
                 QByteArray(R"(for_window [app_id="^com\.quorvel\.Quorvel$" title="^Quorvel HUD$"] )"
                            R"("floating enable, sticky enable, border none, move absolute position 574 px 28 px"; )"
                            R"(no_focus [app_id="^com\.quorvel\.Quorvel$" title="^Quorvel HUD$"])"));
        QVERIFY(CompositorWorkspace::swayPanelRules(QStringLiteral("a\"] kill"), QStringLiteral("x"), {}).isEmpty());
        QVERIFY(CompositorWorkspace::swayPanelRules(QStringLiteral("app"), QString(), {}).isEmpty());
        QVERIFY(CompositorWorkspace::swayCommandSucceeded(R"([{"success":true},{"success":true}])"));
        QVERIFY(!CompositorWorkspace::swayCommandSucceeded(R"([{"success":true},{"success":false}])"));
        QVERIFY(!CompositorWorkspace::swayCommandSucceeded("not json"));
        QCOMPARE(CompositorWorkspace::hyprlandPanelRules(QStringLiteral("Quorvel HUD"), QPoint(10, 20)),
                 QByteArray("[[BATCH]]keyword windowrulev2 float,title:^(Quorvel HUD)$;"
                            "keyword windowrulev2 nofocus,title:^(Quorvel HUD)$;"
                            "keyword windowrulev2 pin,title:^(Quorvel HUD)$;"
                            "keyword windowrulev2 noborder,title:^(Quorvel HUD)$;"
                            "keyword windowrulev2 move 10 20,title:^(Quorvel HUD)$"));
    }

    // The script is loaded and run; KWin's reports set the front window; a report from anyone
    // else is ignored; a KWin that refuses the script leaves the fallback.
    void kwinReportsTheFrontWindow()
    {
        QProcess daemon;
        daemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        QVERIFY2(daemon.waitForStarted(5000) && daemon.waitForReadyRead(5000), "no dbus-daemon");
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();

        QThread thread;
        auto *mock = new KWinMock;
        mock->moveToThread(&thread);
        thread.start();
        bool registered = false;
        QMetaObject::invokeMethod(
            mock,
            [&] {
                QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("kwin"));
                registered = bus.registerService(QStringLiteral("org.kde.KWin")) &&
                             bus.registerVirtualObject(QStringLiteral("/"), mock, QDBusConnection::SubPath);
            },
            Qt::BlockingQueuedConnection);
        QVERIFY(registered);

        QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("client"));
        QDBusConnection stranger = QDBusConnection::connectToBus(address, QStringLiteral("stranger"));
        mock->client = client.baseService();
        mock->runs = KWinMock::Runs::never;
        {
            mock->refuseLoad = true;
            QVERIFY(!KWinWorkspace::open(client, nullptr));
            mock->refuseLoad = false;
        }
        auto workspace = KWinWorkspace::open(client, nullptr);
        QVERIFY(workspace);
        QVERIFY(mock->scriptText.contains(client.baseService()));
        QVERIFY(mock->scriptText.contains(QLatin1String("windowActivated")));
        QCOMPARE(workspace->frontmostApplication(), std::nullopt);

        const auto send = [&](const QString &connection, const QStringList &values) {
            QMetaObject::invokeMethod(
                mock,
                [&] { QDBusConnection(connection).call(reportMessage(client.baseService(), values), QDBus::NoBlock); },
                Qt::BlockingQueuedConnection);
        };
        send(QStringLiteral("kwin"),
             {QStringLiteral("konsole"), QStringLiteral("77"), QStringLiteral("org.kde.konsole")});
        QTRY_VERIFY(workspace->frontmostApplication().has_value());
        QCOMPARE(workspace->frontmostApplication()->bundleIdentifier,
                 std::optional<QString>(QStringLiteral("org.kde.konsole")));
        QCOMPARE(workspace->frontmostApplication()->processIdentifier, qint64(77));

        const QDBusPendingCall spoof = stranger.asyncCall(
            reportMessage(client.baseService(), {QStringLiteral("evil"), QStringLiteral("1"), QString()}));
        QTRY_VERIFY(spoof.isFinished());
        QCOMPARE(workspace->frontmostApplication()->bundleIdentifier,
                 std::optional<QString>(QStringLiteral("org.kde.konsole")));
        send(QStringLiteral("kwin"), {QStringLiteral("dolphin"), QStringLiteral("not a number"), QString()});
        QTRY_COMPARE(workspace->frontmostApplication()->bundleIdentifier,
                     std::optional<QString>(QStringLiteral("dolphin")));
        QCOMPARE(workspace->frontmostApplication()->processIdentifier, qint64(0));

        workspace.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
        QMetaObject::invokeMethod(
            mock, [] { QDBusConnection::disconnectFromBus(QStringLiteral("kwin")); }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
        delete mock;
        daemon.terminate();
        daemon.waitForFinished(5000);
    }

    // The script counts as running only once it reported: KWin may have run another script of
    // the number it gave; then starting its loaded scripts runs this one; when nothing reports,
    // the front window is unknown for the session (and said so), until a report comes after all.
    void kwinScriptMustReport_data()
    {
        QTest::addColumn<int>("runs");
        QTest::addColumn<bool>("reported");
        QTest::addColumn<int>("starts");
        QTest::addRow("reports when run") << int(KWinMock::Runs::onRun) << true << 0;
        QTest::addRow("number of another script") << int(KWinMock::Runs::onStart) << true << 1;
        QTest::addRow("never runs") << int(KWinMock::Runs::never) << false << 1;
    }
    void kwinScriptMustReport()
    {
        QFETCH(int, runs);
        QFETCH(bool, reported);
        QFETCH(int, starts);
        KWinBus kwin;
        QVERIFY(kwin.start());
        kwin.mock->runs = KWinMock::Runs(runs);
        auto workspace = KWinWorkspace::open(kwin.client, nullptr);
        QVERIFY(workspace);
        QSignalSpy unknown(workspace.get(), &KWinWorkspace::frontWindowUnknownChanged);
        QVERIFY(!workspace->frontWindowUnknown());
        if (reported) {
            QTRY_VERIFY(workspace->isReporting());
            QCOMPARE(workspace->frontmostApplication()->bundleIdentifier,
                     std::optional<QString>(QStringLiteral("org.kde.konsole")));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(workspace->frontWindowUnknown(), 3 * KWinWorkspace::reportWaitMs);
            QCOMPARE(unknown.size(), 1);
            QVERIFY(!workspace->isReporting());
            QCOMPARE(workspace->frontmostApplication(), std::nullopt);
        }
        // Nothing more is tried once the time is up or the script reported.
        QTest::qWait(2 * KWinWorkspace::reportWaitMs + 200);
        QCOMPARE(kwin.mock->starts.loadAcquire(), starts);
        QCOMPARE(workspace->frontWindowUnknown(), !reported);
        if (!reported) {
            kwin.mock->reportStartedFromThread(kwin.thread);
            QTRY_VERIFY(workspace->isReporting());
            QVERIFY(!workspace->frontWindowUnknown());
            QCOMPARE(unknown.size(), 2);
        }
    }

    // The pill's origin is handed to KWin's script (alone) for the title it was given.
    void kwinAsksForThePanelOrigin()
    {
        KWinBus kwin;
        QVERIFY(kwin.start());
        auto workspace = KWinWorkspace::open(kwin.client, nullptr);
        QVERIFY(workspace);
        QVERIFY(kwin.mock->scriptText.contains(QLatin1String("keepAbove = true")));
        QVERIFY(kwin.mock->scriptText.contains(QLatin1String("skipTaskbar = true")));
        QVERIFY(workspace->keepPanelFloating(QStringLiteral("com.quorvel.Quorvel"), QStringLiteral("Quorvel HUD"),
                                             QPoint(574, 28)));
        const auto ask = [&](const QString &connection, const QString &title) {
            QDBusMessage call = QDBusMessage::createMethodCall(kwin.client.baseService(), KWinWorkspace::objectPath,
                                                               QStringLiteral("com.quorvel.FrontWindow"),
                                                               QStringLiteral("panelOrigin"));
            call << title;
            QDBusPendingCall pending = QDBusConnection(connection).asyncCall(call);
            [&] { QTRY_VERIFY(pending.isFinished()); }();
            return pending.reply().arguments().value(0).toString();
        };
        QCOMPARE(ask(QStringLiteral("kwin"), QStringLiteral("Quorvel HUD")), QStringLiteral("574 28"));
        QVERIFY(workspace->placePanel(QStringLiteral("com.quorvel.Quorvel"), QStringLiteral("Quorvel HUD"),
                                      QPoint(500, 28)));
        QCOMPARE(ask(QStringLiteral("kwin"), QStringLiteral("Quorvel HUD")), QStringLiteral("500 28"));
        QCOMPARE(ask(QStringLiteral("kwin"), QStringLiteral("Quorvel")), QString());
        QCOMPARE(ask(QStringLiteral("stranger"), QStringLiteral("Quorvel HUD")), QString());
    }
};

QTEST_GUILESS_MAIN(TestCompositorWorkspace)
#include "tst_compositorworkspace.moc"
