#pragma once

// A stand-in for xdg-desktop-portal on a private session bus: the RemoteDesktop and
// GlobalShortcuts interfaces as far as the input layer uses them. It answers every request with
// a Request path and then a Response signal, records what it was asked, and can refuse or answer
// with malformed replies. It lives on a thread of its own, so blocking calls of the code under
// test get their answers.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace quorvel::testing {

class PortalMock
{
    class Handler;

public:
    enum class Mode { normal, refuse, wrongReplyType, sessionHandleNotText, noDevices };

    struct Call {
        QString method;
        QVariantList arguments;
    };

    QString address;
    std::atomic<Mode> mode{Mode::normal};
    QString issuedToken = QStringLiteral("token-2");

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
            m_calls.append({method, message.arguments()});
        }
        QDBusConnection bus(connection);
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            const QString interface = message.arguments().value(0).toString();
            const QVariant value =
                interface.endsWith(QLatin1String("RemoteDesktop")) ? QVariant(uint(3)) : QVariant(uint(1));
            bus.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        const QVariantList arguments = message.arguments();
        if (method.startsWith(QLatin1String("Notify")) || arguments.isEmpty())
            return true; // key events and Session.Close take no answer here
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
        if (method == QLatin1String("CreateSession")) {
            const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                        .arg(sender, options.value(QStringLiteral("session_handle_token")).toString());
            if (mode == Mode::sessionHandleNotText)
                results.insert(QStringLiteral("session_handle"), 42);
            else
                results.insert(QStringLiteral("session_handle"), session);
            m_session = session;
        } else if (method == QLatin1String("Start")) {
            if (mode == Mode::refuse)
                response = 1;
            else if (mode != Mode::noDevices)
                results.insert(QStringLiteral("devices"), uint(1));
            results.insert(QStringLiteral("restore_token"), issuedToken);
        }
        QDBusMessage signal = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                                         QStringLiteral("Response"));
        signal << response << results;
        bus.send(signal);
        return true;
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
                signal << QVariant::fromValue(QDBusObjectPath(m_session)) << id << qulonglong(1) << QVariantMap();
                QDBusConnection(QStringLiteral("portal-mock")).send(signal);
            },
            Qt::BlockingQueuedConnection);
    }

    /// Starts a private bus and the portal on it; false when no bus daemon can run.
    bool start()
    {
        // A test that crashes takes its bus with it.
        m_daemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!m_daemon.waitForStarted(5000) || !m_daemon.waitForReadyRead(5000))
            return false;
        address = QString::fromUtf8(m_daemon.readLine()).trimmed();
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
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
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
    QProcess m_daemon;
    mutable QMutex m_mutex;
    QList<Call> m_calls;
    QString m_session;
};

} // namespace quorvel::testing
