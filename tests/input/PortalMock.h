#pragma once

// A stand-in for xdg-desktop-portal on a private session bus: the RemoteDesktop and
// GlobalShortcuts interfaces as far as the input layer uses them. It answers every request with
// a Request path and then a Response signal, records what it was asked (with the time), and can
// refuse or answer with malformed replies. Its GlobalShortcuts answers follow two recorded
// backends: xdg-desktop-portal-kde 5.27 under xdg-desktop-portal 1.16 (version 1; binds only
// what CreateSession carries and answers with that list; BindShortcuts binds nothing and answers
// an empty list; no ConfigureShortcuts; a trigger it cannot parse, such as modifiers alone, gets
// an empty description) and a newer portal (version 2; CreateSession binds nothing; BindShortcuts
// answers the list; ConfigureShortcuts exists). Portal 1.16 hands out no restore token. It lives
// on a thread of its own.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <functional>
#include <sys/prctl.h>

namespace quorvel::testing {

/// One entry of the portal's a(sa{sv}) shortcut lists.
struct MockShortcut {
    QString id;
    QVariantMap properties;
};
inline QDBusArgument &operator<<(QDBusArgument &argument, const MockShortcut &entry)
{
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}
inline const QDBusArgument &operator>>(const QDBusArgument &argument, MockShortcut &entry)
{
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

} // namespace quorvel::testing

Q_DECLARE_METATYPE(quorvel::testing::MockShortcut)

namespace quorvel::testing {

class PortalMock
{
    class Handler;

public:
    enum class Mode { normal, refuse, wrongReplyType, sessionHandleNotText, noDevices, refuseKeys };
    enum class Shortcuts { plasma527, newer, none };

    struct Call {
        QString method;
        QVariantList arguments;
        qint64 atMs = 0;
    };

    QString address;
    std::atomic<Mode> mode{Mode::normal};
    std::atomic<Shortcuts> shortcuts{Shortcuts::newer};
    QString issuedToken = QStringLiteral("token-2"); // empty: portal 1.16, no restore token
    /// Told of each call as it comes, on the portal's thread.
    std::function<void(const Call &)> onCall;

    /// kglobalaccel's text for a trigger of the XDG shortcut notation, as Plasma 5.27 answers it:
    /// empty for what it cannot parse (no key, lower-case modifier names, GTK notation).
    static QString plasmaDescription(const QString &trigger)
    {
        static const QMap<QString, QString> modifiers{{QStringLiteral("CTRL"), QStringLiteral("Ctrl")},
                                                      {QStringLiteral("ALT"), QStringLiteral("Alt")},
                                                      {QStringLiteral("SHIFT"), QStringLiteral("Shift")},
                                                      {QStringLiteral("LOGO"), QStringLiteral("Meta")}};
        QStringList parts = trigger.split(QLatin1Char('+'));
        const QString key = parts.takeLast();
        QStringList out;
        for (const QString &part : parts) {
            if (!modifiers.contains(part))
                return {};
            out << modifiers.value(part);
        }
        if (key.isEmpty() || modifiers.contains(key) || key.contains(QLatin1Char('<')))
            return {};
        out << (key.size() == 1 ? key.toUpper() : key.left(1).toUpper() + key.mid(1));
        return out.join(QLatin1Char('+'));
    }

    QList<Call> calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    QList<Call> callsOf(const QString &method) const
    {
        QList<Call> out;
        for (const Call &call : calls()) {
            if (call.method == method)
                out.append(call);
        }
        return out;
    }

    /// Answers one message; runs on the portal's thread.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
    {
        const QString method = message.member();
        {
            QMutexLocker lock(&m_mutex);
            m_calls.append({method, message.arguments(), m_clock.elapsed()});
        }
        if (onCall)
            onCall(m_calls.constLast());
        QDBusConnection bus(connection);
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            const QString interface = message.arguments().value(0).toString();
            const QString property = message.arguments().value(1).toString();
            QVariant value;
            if (interface.endsWith(QLatin1String("RemoteDesktop")))
                value = property == QLatin1String("version") ? uint(2) : uint(3);
            else if (interface.endsWith(QLatin1String("GlobalShortcuts")) && shortcuts != Shortcuts::none)
                value = uint(shortcuts == Shortcuts::plasma527 ? 1 : 2);
            if (!value.isValid()) {
                bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                  QStringLiteral("No such interface")));
                return true;
            }
            bus.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        const QVariantList arguments = message.arguments();
        if (message.interface() == QLatin1String("org.freedesktop.portal.Settings")) {
            // No preference set: "no preference" for the colour scheme, nothing else.
            if (method == QLatin1String("Read") && arguments.value(1).toString() == QLatin1String("color-scheme"))
                bus.send(
                    message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(uint(0)))))));
            else
                bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                  QStringLiteral("Requested setting not found")));
            return true;
        }
        if (method.startsWith(QLatin1String("Notify"))) {
            const QString session = arguments.value(0).value<QDBusObjectPath>().path();
            if (mode == Mode::refuseKeys || session != m_session)
                bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.InvalidArgument"),
                                                  QStringLiteral("Invalid session")));
            else
                bus.send(message.createReply());
            return true;
        }
        if (arguments.isEmpty())
            return true; // Session.Close takes no answer here
        if (method == QLatin1String("ConfigureShortcuts")) {
            if (shortcuts == Shortcuts::plasma527)
                bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                  QStringLiteral("No such method")));
            else
                bus.send(message.createReply());
            return true;
        }
        if (mode == Mode::wrongReplyType) {
            bus.send(message.createReply(QStringLiteral("not a path")));
            return true;
        }
        // The options map is the last argument; its handle token names the request.
        const QVariantMap options = qdbus_cast<QVariantMap>(arguments.constLast());
        const QString sender = message.service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                    .arg(sender, options.value(QStringLiteral("handle_token")).toString());
        bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));

        uint response = 0;
        QVariantMap results;
        const bool global = message.interface().endsWith(QLatin1String("GlobalShortcuts"));
        if (method == QLatin1String("CreateSession")) {
            const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                        .arg(sender, options.value(QStringLiteral("session_handle_token")).toString());
            if (mode == Mode::sessionHandleNotText)
                results.insert(QStringLiteral("session_handle"), 42);
            else
                results.insert(QStringLiteral("session_handle"), session);
            if (global) {
                m_shortcutSession = session;
                if (shortcuts == Shortcuts::plasma527)
                    results.insert(QStringLiteral("shortcuts"),
                                   describe(options.value(QStringLiteral("shortcuts")).value<QDBusArgument>()));
            } else {
                m_session = session;
            }
        } else if (method == QLatin1String("BindShortcuts")) {
            // Plasma 5.27 only opens its settings page here.
            results.insert(QStringLiteral("shortcuts"),
                           describe(shortcuts == Shortcuts::plasma527 ? QDBusArgument()
                                                                      : arguments.value(1).value<QDBusArgument>()));
        } else if (method == QLatin1String("Start")) {
            if (mode == Mode::refuse)
                response = 1;
            else if (mode != Mode::noDevices)
                results.insert(QStringLiteral("devices"), uint(1));
            if (!issuedToken.isEmpty())
                results.insert(QStringLiteral("restore_token"), issuedToken);
        }
        QDBusMessage signal = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                                         QStringLiteral("Response"));
        signal << response << results;
        bus.send(signal);
        return true;
    }

    /// The a(sa{sv}) answer for asked shortcuts: each id with its description of the keys.
    static QVariant describe(const QDBusArgument &asked)
    {
        QList<MockShortcut> entries;
        if (asked.currentType() == QDBusArgument::ArrayType) {
            asked.beginArray();
            while (!asked.atEnd()) {
                MockShortcut entry;
                asked >> entry;
                const QString trigger = entry.properties.value(QStringLiteral("preferred_trigger")).toString();
                entries.append({entry.id,
                                {{QStringLiteral("description"), entry.properties.value(QStringLiteral("description"))},
                                 {QStringLiteral("trigger_description"), plasmaDescription(trigger)}}});
            }
            asked.endArray();
        }
        return QVariant::fromValue(entries);
    }

    /// The portal leaves the bus and comes back, as after a crash and restart: its sessions are
    /// gone, and their key events are refused.
    void restart()
    {
        QMetaObject::invokeMethod(
            m_thread.worker,
            [this] {
                QDBusConnection bus(QStringLiteral("portal-mock"));
                bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
                m_session.clear();
                m_shortcutSession.clear();
                bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
            },
            Qt::BlockingQueuedConnection);
    }

    /// The portal leaves the bus for good.
    void leave()
    {
        QMetaObject::invokeMethod(
            m_thread.worker,
            [this] {
                QDBusConnection(QStringLiteral("portal-mock"))
                    .unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
                m_session.clear();
                m_shortcutSession.clear();
            },
            Qt::BlockingQueuedConnection);
    }

    /// The portal comes onto the bus (again), after leave().
    void arrive()
    {
        QMetaObject::invokeMethod(
            m_thread.worker,
            [] {
                QDBusConnection(QStringLiteral("portal-mock"))
                    .registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
            },
            Qt::BlockingQueuedConnection);
    }

    /// Sends GlobalShortcuts.Activated or Deactivated for `id` in the last session made.
    void shortcut(const QString &id, bool activated)
    {
        QMetaObject::invokeMethod(
            m_thread.worker,
            [this, id, activated] {
                QDBusMessage signal =
                    QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                               QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
                                               activated ? QStringLiteral("Activated") : QStringLiteral("Deactivated"));
                signal << QVariant::fromValue(QDBusObjectPath(m_shortcutSession)) << id << qulonglong(1)
                       << QVariantMap();
                QDBusConnection(QStringLiteral("portal-mock")).send(signal);
            },
            Qt::BlockingQueuedConnection);
    }

    /// Starts a private bus and the portal on it; false when no bus daemon can run.
    bool start()
    {
        qDBusRegisterMetaType<MockShortcut>();
        qDBusRegisterMetaType<QList<MockShortcut>>();
        m_clock.start();
        // A test that crashes takes its bus with it.
        m_daemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // A bus that activates nothing: with the system's session services a call to a portal
        // that has left would start the real xdg-desktop-portal in its place.
        const QString config = m_busConfig.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!m_busConfig.isValid() || !file.open(QIODevice::WriteOnly))
            return false;
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        file.close();
        m_daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config,
                                                        QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!m_daemon.waitForStarted(5000) || !m_daemon.waitForReadyRead(5000))
            return false;
        return attach(QString::fromUtf8(m_daemon.readLine()).trimmed());
    }

    /// Serves on the bus at `address` (a world's own session bus); false when the name is taken.
    bool attach(const QString &busAddress)
    {
        if (!m_clock.isValid()) {
            qDBusRegisterMetaType<MockShortcut>();
            qDBusRegisterMetaType<QList<MockShortcut>>();
            m_clock.start();
        }
        address = busAddress;
        m_thread.worker = new Handler(this);
        m_thread.worker->moveToThread(&m_thread);
        m_thread.start();
        bool ok = false;
        QMetaObject::invokeMethod(
            m_thread.worker,
            [this, &ok] {
                QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("portal-mock"));
                ok = bus.isConnected() && bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")) &&
                     bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_thread.worker,
                                               QDBusConnection::SubPath);
            },
            Qt::BlockingQueuedConnection);
        return ok;
    }

    ~PortalMock()
    {
        if (m_thread.isRunning()) {
            QMetaObject::invokeMethod(
                m_thread.worker, [] { QDBusConnection::disconnectFromBus(QStringLiteral("portal-mock")); },
                Qt::BlockingQueuedConnection);
            m_thread.quit();
            m_thread.wait();
            delete m_thread.worker;
        }
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            m_daemon.waitForFinished(5000);
        }
    }

private:
    class Handler : public QDBusVirtualObject
    {
    public:
        explicit Handler(PortalMock *mock)
            : m_mock(mock)
        { }
        QString introspect(const QString &) const override { return {}; }
        bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
        {
            return m_mock->handleMessage(message, connection);
        }

    private:
        PortalMock *m_mock;
    };
    struct Thread : QThread {
        Handler *worker = nullptr;
    } m_thread;
    QTemporaryDir m_busConfig;
    QProcess m_daemon;
    mutable QMutex m_mutex;
    QList<Call> m_calls;
    QString m_session; // the remote desktop session
    QString m_shortcutSession; // the global shortcuts session
    QElapsedTimer m_clock;
};

} // namespace quorvel::testing
