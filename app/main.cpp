#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/coordinator/DictationCoordinator.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/mainwindow/DictationScreen.h"
#include "SharedCore/pipeline/DictationPipeline.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "SharedCore/shell/LaunchAtLoginManager.h"
#include "app/AppShell.h"
#include "app/DictationWiring.h"
#include "app/SharedInstances.h"
#include "app/SingleInstance.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationVersion(quorvel::VostrimaneSettings::currentBuildString());
    QApplication::setOrganizationDomain(QStringLiteral("quorvel.com"));
    QApplication::setDesktopFileName(QStringLiteral("com.quorvel.Quorvel"));
    // The tray item keeps the application alive when its window is closed.
    QApplication::setQuitOnLastWindowClosed(false);

    quorvel::SingleInstance instance;
    if (!instance.claim())
        return 0;

    quorvel::wireSharedInstances();
    quorvel::VostrimaneSettings &settings = quorvel::VostrimaneSettings::shared();
    quorvel::AppShell shell(settings, quorvel::LaunchAtLoginManager::shared()->wasLaunchedAsLoginItem());
    shell.permissionsEnvironment = &quorvel::firstRunEnvironment;
    if (!shell.start())
        return 1;
    QObject::connect(&instance, &quorvel::SingleInstance::activationRequested, &shell, &quorvel::AppShell::openMainWindow);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&settings] { quorvel::AppShell::runQuitDuty(settings); });
    // The dictation path: the coordinator over the pipeline, the global hotkeys and the tray menu.
    quorvel::wireDictation(&shell);
    shell.runLaunchDuties();
    // The main window's dictation screen over the same coordinator and pipeline.
    quorvel::DictationScreen::install(quorvel::DictationCoordinator::shared(), quorvel::DictationPipeline::shared(),
                                      &quorvel::AudioEngine::shared(), settings, quorvel::TranscriptHistory::shared());
    return app.exec();
}
