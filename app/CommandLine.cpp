#include "app/CommandLine.h"

namespace quorvel {

CommandLine CommandLine::parse(const QStringList &arguments)
{
    CommandLine result;
    bool haveAction = false;
    for (const QString &argument : arguments) {
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            result.showHelp = true;
            continue;
        }
        if (argument == QLatin1String("--version")) {
            result.showVersion = true;
            continue;
        }
        if (argument == QLatin1String("--relaunch")) {
            result.relaunch = true;
            continue;
        }
        std::optional<SingleInstance::Action> action;
        if (argument.startsWith(QLatin1String("--")))
            action = SingleInstance::actionFromVerb(argument.mid(2).toUtf8());
        if (!action || *action == SingleInstance::Action::activate) {
            result.error = QStringLiteral("unknown argument \"%1\"").arg(argument);
            return result;
        }
        if (haveAction && *action != result.action) {
            result.error = QStringLiteral("only one of --toggle, --start, --stop and --cancel at a time");
            return result;
        }
        haveAction = true;
        result.action = *action;
    }
    if (result.relaunch && haveAction)
        result.error = QStringLiteral("--relaunch starts Quorvel afresh and takes no action");
    return result;
}

QString CommandLine::usage()
{
    return QStringLiteral("Usage: quorvel [--toggle | --start | --stop | --cancel] [--help] [--version]");
}

QString CommandLine::help()
{
    return usage() +
           QStringLiteral("\n\n"
                          "Without an option, starts Quorvel or shows the window of the one already running.\n"
                          "The options act on the running Quorvel, for a key binding of your desktop:\n"
                          "  --toggle   start a dictation, or stop the one running and insert its text\n"
                          "  --start    start a dictation (bind to a key press for hold-to-talk)\n"
                          "  --stop     stop the dictation and insert its text (bind to the key's release)\n"
                          "  --cancel   stop without inserting anything\n"
                          "--toggle and --start start Quorvel first when it is not running.\n"
                          "--relaunch is what Quorvel runs to restart itself: it waits until the running\n"
                          "Quorvel has quit, then starts.\n");
}

} // namespace quorvel
