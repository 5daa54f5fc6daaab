// A desktop portal for end-to-end tests of the application, on the session bus named by
// $DBUS_SESSION_BUS_ADDRESS: the RemoteDesktop keyboard and GlobalShortcuts as the recorded
// portals answer them (PortalMock.h).
//
//   fake_portal [--shortcuts plasma527|newer|none] [--no-restore-token]
//
// Prints "ready" once it owns the portal's name, then one line per call ("call NAME"; for
// CreateSession of GlobalShortcuts also "offered ID=TRIGGER" per shortcut). Reads commands, one a
// line, on its standard input: "activate ID", "deactivate ID" (a shortcut pressed or released),
// "restart" (leaves the bus and comes back with its sessions gone), "leave".

#include "../PortalMock.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <unistd.h>

using namespace quorvel::testing;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    PortalMock portal;
    const QStringList arguments = app.arguments();
    const qsizetype shortcuts = arguments.indexOf(QStringLiteral("--shortcuts"));
    if (shortcuts > 0 && shortcuts + 1 < arguments.size()) {
        const QString kind = arguments.at(shortcuts + 1);
        portal.shortcuts = kind == QLatin1String("plasma527") ? PortalMock::Shortcuts::plasma527
                           : kind == QLatin1String("none")    ? PortalMock::Shortcuts::none
                                                              : PortalMock::Shortcuts::newer;
    }
    if (arguments.contains(QStringLiteral("--no-restore-token")))
        portal.issuedToken.clear();
    portal.onCall = [](const PortalMock::Call &call) {
        QString line = QStringLiteral("call %1\n").arg(call.method);
        if (call.method == QLatin1String("CreateSession")) {
            const QVariantMap options = qdbus_cast<QVariantMap>(call.arguments.value(0));
            const QVariant offered = options.value(QStringLiteral("shortcuts"));
            if (offered.userType() == qMetaTypeId<QDBusArgument>()) {
                const QDBusArgument list = offered.value<QDBusArgument>();
                list.beginArray();
                while (!list.atEnd()) {
                    MockShortcut entry;
                    list >> entry;
                    line += QStringLiteral("offered %1=%2 token=%3\n")
                                .arg(entry.id, entry.properties.value(QStringLiteral("preferred_trigger")).toString(),
                                     options.value(QStringLiteral("session_handle_token")).toString());
                }
                list.endArray();
            }
        }
        std::fputs(line.toUtf8().constData(), stdout);
        std::fflush(stdout);
    };
    if (!portal.attach(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"))) {
        std::fputs("could not own org.freedesktop.portal.Desktop\n", stderr);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            input.setEnabled(false);
            return;
        }
        const QStringList words = QString::fromStdString(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() == 2 && (words.first() == QLatin1String("activate") || words.first() == QLatin1String("deactivate")))
            portal.shortcut(words.at(1), words.first() == QLatin1String("activate"));
        else if (words.value(0) == QLatin1String("restart"))
            portal.restart();
        else if (words.value(0) == QLatin1String("leave"))
            portal.leave();
    });
    return app.exec();
}
