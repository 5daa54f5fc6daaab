#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/coordinator/DictationCoordinator.h"
#include "SharedCore/design/RendererChoice.h"
#include "SharedCore/engines/PinnedModelDownloader.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/mainwindow/DictationScreen.h"
#include "SharedCore/pipeline/DictationPipeline.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "SharedCore/shell/LaunchAtLoginManager.h"
#include "app/AppShell.h"
#include "app/CommandLine.h"
#include "app/DictationWiring.h"
#include "app/QuitSignals.h"
#include "app/SharedInstances.h"
#include "app/SingleInstance.h"
#include "platform/workspace/PortalFileDialogs.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>

namespace {
/// Handles a command line that needs no running application: an error (exit 2), help, version,
/// or an action the running instance takes. Answers the exit code when the process is done.
std::optional<int> settle(const quorvel::CommandLine &commandLine, quorvel::SingleInstance &instance)
{
    using Action = quorvel::SingleInstance::Action;
    if (!commandLine.error.isEmpty()) {
        std::fprintf(stderr, "quorvel: %s\n%s\n", qPrintable(commandLine.error),
                     qPrintable(quorvel::CommandLine::usage()));
        return 2;
    }
    if (commandLine.showHelp) {
        std::printf("%s\n", qPrintable(quorvel::CommandLine::help()));
        return 0;
    }
    if (commandLine.showVersion) {
        std::printf("Quorvel %s\n", qPrintable(quorvel::VostrimaneSettings::currentBuildString()));
        return 0;
    }
    // A relaunch starts while the instance that asked for it is still quitting; it waits for the
    // socket rather than hand that instance an "activate" it would never act on. A quit may first
    // finish a take, so the wait is long; an instance that never lets go is shown instead.
    if (commandLine.relaunch && !instance.waitUntilReleased(180000))
        std::fputs("quorvel: the running Quorvel did not quit for the relaunch; showing it instead\n", stderr);
    if (instance.handOver(commandLine.action))
        return 0;
    if (commandLine.action == Action::stop || commandLine.action == Action::cancel) {
        std::fprintf(stderr, "quorvel: Quorvel is not running; nothing to stop.\n");
        return 0;
    }
    return std::nullopt;
}
} // namespace

int main(int argc, char *argv[])
{
    // Without Qt's own options (single dash) the command line is settled before any display is
    // needed, so `quorvel --toggle` from a key binding only talks to the running instance.
    QStringList raw;
    for (int i = 1; i < argc; ++i)
        raw << QString::fromLocal8Bit(argv[i]);
    const bool hasQtOptions = std::any_of(raw.cbegin(), raw.cend(), [](const QString &argument) {
        return argument.startsWith(QLatin1Char('-')) && !argument.startsWith(QLatin1String("--")) &&
               argument != QLatin1String("-h");
    });
    quorvel::SingleInstance instance;
    if (!hasQtOptions) {
        if (const auto code = settle(quorvel::CommandLine::parse(raw), instance))
            return *code;
    }

    quorvel::preferPortalFileDialogs();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationVersion(quorvel::VostrimaneSettings::currentBuildString());
    QApplication::setOrganizationDomain(QStringLiteral("quorvel.com"));
    QApplication::setDesktopFileName(QStringLiteral("com.quorvel.Quorvel"));
    // The tray item keeps the application alive when its window is closed.
    QApplication::setQuitOnLastWindowClosed(false);

    const quorvel::CommandLine commandLine = quorvel::CommandLine::parse(QCoreApplication::arguments().mid(1));
    if (hasQtOptions) {
        if (const auto code = settle(commandLine, instance))
            return *code;
    }
    instance.listen();
    quorvel::design::preferSoftwareRendererWithoutGpu();

    quorvel::wireSharedInstances();
    quorvel::VostrimaneSettings &settings = quorvel::VostrimaneSettings::shared();
    quorvel::AppShell shell(settings, quorvel::LaunchAtLoginManager::shared()->wasLaunchedAsLoginItem());
    shell.permissionsEnvironment = &quorvel::firstRunEnvironment;
    if (!shell.start())
        return 1;
    QObject::connect(&instance, &quorvel::SingleInstance::activationRequested, &shell, &quorvel::AppShell::reopen);
    QObject::connect(&instance, &quorvel::SingleInstance::actionRequested, &app, &quorvel::performCommandLineAction);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                     [&settings] { quorvel::AppShell::runQuitDuty(settings); });
    // A logout's SIGTERM (or Ctrl+C, or a hang-up) quits like the tray's Quit.
    quorvel::QuitSignals quitSignals;
    QObject::connect(&quitSignals, &quorvel::QuitSignals::quitRequested, &app, &QCoreApplication::quit);
    // The dictation path: the coordinator over the pipeline, the global hotkeys and the tray menu.
    quorvel::wireDictation(&shell);
    shell.runLaunchDuties();
    // The main window's dictation screen over the same coordinator and pipeline.
    quorvel::DictationScreen::install(quorvel::DictationCoordinator::shared(), quorvel::DictationPipeline::shared(),
                                      &quorvel::AudioEngine::shared(), settings, quorvel::TranscriptHistory::shared());
    // `quorvel --toggle` (or --start) with no Quorvel running starts one and then acts.
    if (commandLine.action != quorvel::SingleInstance::Action::activate)
        QTimer::singleShot(0, &app, [action = commandLine.action] { quorvel::performCommandLineAction(action); });
    const int status = app.exec();
    // A download under way would outlive the TLS library, which exit tears down under it.
    if (!quorvel::PinnedModelDownloader::stopAllAndWait(std::chrono::seconds(10)))
        std::fputs("Quorvel: a model download did not stop; leaving without the exit-time cleanup\n", stderr);
    // Everything worth keeping was written by the quit duties. The libraries' exit-time teardown
    // is left out: the sound server client's can abort when a recording stopped just before
    // (a failed assertion in its main loop), which would turn a clean quit into a crash.
    std::fflush(nullptr);
    std::_Exit(status);
}
