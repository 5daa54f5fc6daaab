#include "SharedCore/audio/MicrophonePermission.h"

#include "SharedCore/audio/AudioLog.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFuture>
#include <QProcess>
#include <QPromise>
#include <QTimer>

namespace quorvel {

QString caseName(MicrophonePermissionStatus status)
{
    switch (status) {
    case MicrophonePermissionStatus::notDetermined:
        return QStringLiteral("notDetermined");
    case MicrophonePermissionStatus::denied:
        return QStringLiteral("denied");
    case MicrophonePermissionStatus::granted:
        return QStringLiteral("granted");
    case MicrophonePermissionStatus::restricted:
        return QStringLiteral("restricted");
    }
    return {};
}

namespace MicrophonePermission {

MicrophonePermissionStatus statusFor(SystemAudioAuthorization authorization)
{
    switch (authorization) {
    case SystemAudioAuthorization::NotDetermined:
        return MicrophonePermissionStatus::notDetermined;
    case SystemAudioAuthorization::Restricted:
        return MicrophonePermissionStatus::restricted;
    case SystemAudioAuthorization::Denied:
        return MicrophonePermissionStatus::denied;
    case SystemAudioAuthorization::Authorized:
        return MicrophonePermissionStatus::granted;
    case SystemAudioAuthorization::Other:
        break;
    }
    return MicrophonePermissionStatus::notDetermined;
}

MicrophonePermissionStatus currentStatus(MicrophoneAccess &access)
{
    return statusFor(access.authorization());
}

QCoro::Task<MicrophonePermissionStatus> requestIfNeeded(std::shared_ptr<MicrophoneAccess> access)
{
    MicrophonePermissionStatus status = currentStatus(*access);
    qCInfo(lcMicrophonePermission, "requestIfNeeded called. initial status=%s", qUtf8Printable(caseName(status)));
    if (status != MicrophonePermissionStatus::notDetermined)
        co_return status;

    // The answer may come on any thread; a one-shot promise hands it over.
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> answer = promise->future();
    promise->start();
    access->requestAccess([promise](bool granted) {
        promise->addResult(granted);
        promise->finish();
    });
    const bool granted = co_await answer;
    status = granted ? MicrophonePermissionStatus::granted : MicrophonePermissionStatus::denied;
    qCInfo(lcMicrophonePermission, "Permission prompt resolved: %s", qUtf8Printable(caseName(status)));
    co_return status;
}

void openPrivacySettings(MicrophoneAccess &access)
{
    const std::optional<QUrl> url = access.privacySettingsUrl();
    if (!url) {
        qCInfo(lcMicrophonePermission, "This system has no microphone privacy settings to open.");
        return;
    }
    qCInfo(lcMicrophonePermission, "Opening Privacy → Microphone settings.");
    access.openUrl(*url);
}

bool resetPermission(MicrophoneAccess &access)
{
    const std::optional<QString> identifier = access.applicationIdentifier();
    if (!identifier)
        return false;
    const std::optional<MicrophoneAccess::Command> command = access.resetCommand(*identifier);
    if (!command) {
        qCInfo(lcMicrophonePermission, "This system has no microphone permission to reset for %s.",
               qUtf8Printable(*identifier));
        return false;
    }
    qCInfo(lcMicrophonePermission, "Attempting permission reset Microphone %s", qUtf8Printable(*identifier));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command->program, command->arguments);
    if (!process.waitForStarted(-1)) {
        qCCritical(lcMicrophonePermission, "Permission reset threw: %s", qUtf8Printable(process.errorString()));
        return false;
    }
    process.waitForFinished(-1);
    const QString output = QString::fromUtf8(process.readAll());
    const int status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (status == 0) {
        qCInfo(lcMicrophonePermission, "Permission reset succeeded: %s", qUtf8Printable(output));
        return true;
    }
    qCCritical(lcMicrophonePermission, "Permission reset failed (status %d): %s", status, qUtf8Printable(output));
    return false;
}

void relaunchApp(std::shared_ptr<MicrophoneAccess> access)
{
    qCInfo(lcMicrophonePermission, "Relaunching app at %s", qUtf8Printable(access->applicationPath()));
    QString error;
    if (!access->startNewInstance(&error)) {
        qCCritical(lcMicrophonePermission, "relaunchApp: open failed: %s", qUtf8Printable(error));
        return;
    }
    QTimer::singleShot(400, QCoreApplication::instance(), [access] { access->terminate(); });
}

} // namespace MicrophonePermission

} // namespace quorvel
