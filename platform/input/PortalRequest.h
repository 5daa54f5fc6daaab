#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

#include <functional>

namespace quorvel {

/// One call of an xdg-desktop-portal method that answers later through a Request object's
/// Response signal. Subscribes to the expected request path before calling, as the portal
/// documentation asks, and follows the path the portal returns when it differs. Deletes itself
/// after the answer. A reply of the wrong shape is reported as a failure, never trusted.
class PortalRequest : public QObject
{
    Q_OBJECT
public:
    /// `response` 0 is success, 1 the user cancelled, 2 (and a failed call) another failure.
    using Handler = std::function<void(uint response, const QVariantMap &results)>;

    static constexpr uint failed = 2;
    static inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");

    /// Calls `interface`.`method` with `arguments`; the last argument must be the options map, to
    /// which the handle token is added. `handler` runs once, on this thread.
    static void call(QDBusConnection bus, const QString &interface, const QString &method, QVariantList arguments,
                     Handler handler, QObject *context);

    /// A fresh token for handle_token and session_handle_token.
    static QString newToken();

    /// How long one read of a property waits for the portal's answer before it asks again.
    static inline int propertyWaitMs = 5000;

    /// Reads the portal property `interface`.`name` without waiting (an unanswered portal must not
    /// hold anything up). A portal that is on the bus but does not answer in time (busy, or
    /// stopped at the session's start) is asked again until it answers, with one log line.
    /// `handler` runs once on `context`'s thread with the value, or an invalid one and the error
    /// text when the call failed or answered no value.
    static void readProperty(QDBusConnection bus, const QString &interface, const QString &name, QObject *context,
                             std::function<void(const QVariant &value, const QString &error)> handler);

private Q_SLOTS:
    void onResponse(uint response, const QVariantMap &results);

private:
    PortalRequest(QDBusConnection bus, Handler handler, QObject *context);
    void watch(const QString &requestPath);
    void finish(uint response, const QVariantMap &results);

    QDBusConnection m_bus;
    Handler m_handler;
    QString m_watched;
    bool m_done = false;
};

} // namespace quorvel
