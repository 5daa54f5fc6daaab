#include "platform/audio/MicrophoneAccess.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMediaDevices>
#include <QProcess>

namespace quorvel {

std::shared_ptr<MicrophoneAccess> LinuxMicrophoneAccess::shared()
{
    static const std::shared_ptr<MicrophoneAccess> instance = std::make_shared<LinuxMicrophoneAccess>();
    return instance;
}

SystemAudioAuthorization LinuxMicrophoneAccess::authorization()
{
    return QMediaDevices::audioInputs().isEmpty() ? SystemAudioAuthorization::NotDetermined
                                                  : SystemAudioAuthorization::Authorized;
}

void LinuxMicrophoneAccess::requestAccess(std::function<void(bool)> completion)
{
    // Nothing gates the microphone here; a missing device is reported by the capture start itself.
    completion(true);
}

std::optional<QString> LinuxMicrophoneAccess::applicationIdentifier()
{
    return QStringLiteral("com.quorvel.QuorvelApp");
}

std::optional<QUrl> LinuxMicrophoneAccess::privacySettingsUrl()
{
    return std::nullopt;
}

void LinuxMicrophoneAccess::openUrl(const QUrl &url)
{
    QDesktopServices::openUrl(url);
}

std::optional<MicrophoneAccess::Command> LinuxMicrophoneAccess::resetCommand(const QString &)
{
    return std::nullopt;
}

QString LinuxMicrophoneAccess::applicationPath()
{
    return QCoreApplication::applicationFilePath();
}

bool LinuxMicrophoneAccess::startNewInstance(QString *error)
{
    QProcess process;
    process.setProgram(QCoreApplication::applicationFilePath());
    // Not this start's own arguments: a `--toggle` that started it must not toggle again. The new
    // instance waits until this one has quit and released the single-instance socket.
    process.setArguments({QStringLiteral("--relaunch")});
    if (process.startDetached())
        return true;
    if (error)
        *error = process.errorString();
    return false;
}

void LinuxMicrophoneAccess::terminate()
{
    QCoreApplication::quit();
}

} // namespace quorvel
