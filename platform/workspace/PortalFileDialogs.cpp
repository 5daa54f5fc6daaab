#include "platform/workspace/PortalFileDialogs.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QLibraryInfo>

namespace quorvel {

bool desktopPortalOnBus()
{
    // A private connection: the shared session connection must not exist before the application.
    // Both questions are answered by the bus daemon; the portal itself is never called here.
    const QString name = QStringLiteral("quorvel-portal-probe");
    const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
    bool found = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        if (bus.isConnected()) {
            const auto ask = [&bus](const QString &method, const QVariantList &arguments) {
                QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                                   QStringLiteral("/org/freedesktop/DBus"),
                                                                   QStringLiteral("org.freedesktop.DBus"), method);
                call.setArguments(arguments);
                return bus.call(call, QDBus::Block, 1000);
            };
            const QDBusMessage owned = ask(QStringLiteral("NameHasOwner"), {portal});
            found = owned.type() == QDBusMessage::ReplyMessage && owned.arguments().value(0).toBool();
            if (!found) {
                const QDBusMessage activatable = ask(QStringLiteral("ListActivatableNames"), {});
                found = activatable.type() == QDBusMessage::ReplyMessage &&
                        activatable.arguments().value(0).toStringList().contains(portal);
            }
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return found;
}

void preferPortalFileDialogs()
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORMTHEME"))
        return;
    const QString plugin =
        QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platformthemes/libqxdgdesktopportal.so");
    if (!QFileInfo::exists(plugin) || !desktopPortalOnBus())
        return;
    qputenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal");
}

} // namespace quorvel
