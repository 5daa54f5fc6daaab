#include "platform/input/PortalRequest.h"

#include "platform/input/InputLog.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

#include <atomic>

namespace quorvel {

namespace {
void readPropertyTry(QDBusConnection bus, const QString &interface, const QString &name, QObject *context,
                     std::function<void(const QVariant &value, const QString &error)> handler, int tries)
{
    QDBusMessage get =
        QDBusMessage::createMethodCall(PortalRequest::service, PortalRequest::path,
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << interface << name;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(get, PortalRequest::propertyWaitMs), context);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, context,
        [bus, interface, name, context, handler = std::move(handler), tries](QDBusPendingCallWatcher *w) mutable {
            w->deleteLater();
            const QDBusMessage reply = w->reply();
            if (reply.type() == QDBusMessage::ReplyMessage) {
                if (tries > 0)
                    qCInfo(lcPortal).noquote()
                        << "The portal answered for" << interface << "after" << tries << "more tries";
                handler(reply.arguments().value(0).value<QDBusVariant>().variant(), QString());
                return;
            }
            // A portal that is there but silent answers once it runs again: the question waiting
            // in its queue is the one it answers, so it is asked again rather than given up on.
            const QString error = reply.errorName();
            const bool late = error == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
                              error == QLatin1String("org.freedesktop.DBus.Error.Timeout");
            if (late && bus.interface() && bus.interface()->isServiceRegistered(PortalRequest::service)) {
                if (tries == 0)
                    qCWarning(lcPortal).noquote()
                        << "The portal has not answered for" << interface << "yet; still asking";
                readPropertyTry(bus, interface, name, context, std::move(handler), tries + 1);
                return;
            }
            handler(QVariant(), reply.errorMessage());
        });
}
} // namespace

void PortalRequest::readProperty(QDBusConnection bus, const QString &interface, const QString &name, QObject *context,
                                 std::function<void(const QVariant &value, const QString &error)> handler)
{
    readPropertyTry(std::move(bus), interface, name, context, std::move(handler), 0);
}

QString PortalRequest::newToken()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("quorvel%1").arg(++counter);
}

PortalRequest::PortalRequest(QDBusConnection bus, Handler handler, QObject *context)
    : QObject(context)
    , m_bus(std::move(bus))
    , m_handler(std::move(handler))
{ }

void PortalRequest::watch(const QString &requestPath)
{
    if (requestPath == m_watched)
        return;
    if (!m_watched.isEmpty())
        m_bus.disconnect(service, m_watched, QStringLiteral("org.freedesktop.portal.Request"),
                         QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));
    m_watched = requestPath;
    m_bus.connect(service, m_watched, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"),
                  this, SLOT(onResponse(uint, QVariantMap)));
}

void PortalRequest::call(QDBusConnection bus, const QString &interface, const QString &method, QVariantList arguments,
                         Handler handler, QObject *context)
{
    auto *request = new PortalRequest(bus, std::move(handler), context);
    const QString token = newToken();
    QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);
    // /org/freedesktop/portal/desktop/request/SENDER/TOKEN, SENDER the unique name without ':' and with '_' for '.'.
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    request->watch(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token));

    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, 10000), request);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, request,
                     [request, method](QDBusPendingCallWatcher *w) {
                         w->deleteLater();
                         const QDBusMessage reply = w->reply();
                         if (reply.type() == QDBusMessage::ErrorMessage) {
                             qCCritical(lcPortal)
                                 << "Portal call" << method << "failed:" << reply.errorName() << reply.errorMessage();
                             request->finish(failed, {});
                             return;
                         }
                         const QList<QVariant> values = reply.arguments();
                         if (values.size() != 1 || values.first().userType() != qMetaTypeId<QDBusObjectPath>()) {
                             qCCritical(lcPortal)
                                 << "Portal call" << method << "answered with an unexpected reply" << reply.signature();
                             request->finish(failed, {});
                             return;
                         }
                         // Old portals choose the request path themselves.
                         request->watch(values.first().value<QDBusObjectPath>().path());
                     });
}

void PortalRequest::onResponse(uint response, const QVariantMap &results)
{
    finish(response, results);
}

void PortalRequest::finish(uint response, const QVariantMap &results)
{
    if (m_done)
        return;
    m_done = true;
    if (!m_watched.isEmpty())
        m_bus.disconnect(service, m_watched, QStringLiteral("org.freedesktop.portal.Request"),
                         QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));
    Handler handler = std::move(m_handler);
    deleteLater();
    if (handler)
        handler(response, results);
}

} // namespace quorvel
