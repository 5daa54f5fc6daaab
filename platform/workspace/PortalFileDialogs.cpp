#include "platform/workspace/PortalFileDialogs.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QLibraryInfo>

namespace quorvel {

bool desktopPortalAnswers(int timeoutMs)
{
    // A private connection: the shared session connection must not exist before the application.
    const QString name = QStringLiteral("quorvel-portal-probe");
    const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
    bool answers = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        const auto call = [&bus](const QString &service, const QString &path, const QString &interface,
                                 const QString &method, const QVariantList &arguments, int timeout) {
            QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
            message.setArguments(arguments);
            return bus.call(message, QDBus::Block, timeout);
        };
        const QString daemon = QStringLiteral("org.freedesktop.DBus");
        const QString daemonPath = QStringLiteral("/org/freedesktop/DBus");
        // The bus daemon answers whether a portal is there or can be started; without one
        // nothing is waited for.
        bool present = false;
        if (bus.isConnected()) {
            const QDBusMessage owned = call(daemon, daemonPath, daemon, QStringLiteral("NameHasOwner"), {portal}, 1000);
            present = owned.type() == QDBusMessage::ReplyMessage && owned.arguments().value(0).toBool();
            if (!present) {
                const QDBusMessage activatable =
                    call(daemon, daemonPath, daemon, QStringLiteral("ListActivatableNames"), {}, 1000);
                present = activatable.type() == QDBusMessage::ReplyMessage &&
                          activatable.arguments().value(0).toStringList().contains(portal);
            }
        }
        // The portal theme reads the colour scheme while the application object is made, waiting
        // as long as D-Bus lets it: the same question is asked here first, briefly.
        if (present) {
            const QDBusMessage read =
                call(portal, QStringLiteral("/org/freedesktop/portal/desktop"),
                     QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"),
                     {QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme")}, timeoutMs);
            // An error answer (an older portal without the setting) is an answer too.
            answers = read.type() == QDBusMessage::ReplyMessage ||
                      (read.type() == QDBusMessage::ErrorMessage &&
                       read.errorName() != QLatin1String("org.freedesktop.DBus.Error.NoReply") &&
                       read.errorName() != QLatin1String("org.freedesktop.DBus.Error.Timeout") &&
                       read.errorName() != QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown"));
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return answers;
}

void preferPortalFileDialogs()
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORMTHEME"))
        return;
    const QString plugin =
        QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platformthemes/libqxdgdesktopportal.so");
    if (!QFileInfo::exists(plugin) || !desktopPortalAnswers(400))
        return;
    qputenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal");
}

} // namespace quorvel
