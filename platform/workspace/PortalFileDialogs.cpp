#include "platform/workspace/PortalFileDialogs.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>
#include <QLibraryInfo>

namespace quorvel {

std::optional<unsigned> fileChooserPortalVersion(int timeoutMs)
{
    // A private connection: the shared session connection must not exist before the application.
    const QString name = QStringLiteral("quorvel-portal-probe");
    std::optional<unsigned> version;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        if (bus.isConnected()) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            call << QStringLiteral("org.freedesktop.portal.FileChooser") << QStringLiteral("version");
            const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                bool ok = false;
                const unsigned value = reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt(&ok);
                if (ok && value > 0)
                    version = value;
            }
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return version;
}

void preferPortalFileDialogs()
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORMTHEME"))
        return;
    const QString plugin =
        QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platformthemes/libqxdgdesktopportal.so");
    if (!QFileInfo::exists(plugin) || !fileChooserPortalVersion(1500))
        return;
    qputenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal");
}

} // namespace quorvel
