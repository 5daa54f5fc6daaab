#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

/// What the system says about this application's access to audio capture.
enum class SystemAudioAuthorization { NotDetermined, Restricted, Denied, Authorized, Other };

/// The system services behind the microphone permission: reading and requesting access, the
/// settings page, a tool that resets the permission, and starting a new instance of the application.
class MicrophoneAccess
{
public:
    struct Command {
        QString program;
        QStringList arguments;
    };

    virtual ~MicrophoneAccess() = default;
    virtual SystemAudioAuthorization authorization() = 0;
    /// Asks for access; `completion` may run on any thread.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
    virtual std::optional<QString> applicationIdentifier() = 0;
    /// The settings page for microphone privacy; none when the system has none.
    virtual std::optional<QUrl> privacySettingsUrl() = 0;
    virtual void openUrl(const QUrl &url) = 0;
    /// The command that resets the permission of `identifier`; none when the system has none.
    virtual std::optional<Command> resetCommand(const QString &identifier) = 0;
    /// The application's executable, started again by a relaunch.
    virtual QString applicationPath() = 0;
    virtual bool startNewInstance(QString *error) = 0;
    /// The application's ordinary termination.
    virtual void terminate() = 0;
};

/// Linux has no per-application microphone permission: access counts as given when an input
/// device exists, nothing is ever prompted, and there is neither a privacy page nor a reset tool.
/// A relaunch starts the same executable with `--relaunch`, which waits until this instance is gone.
class LinuxMicrophoneAccess : public MicrophoneAccess
{
public:
    static std::shared_ptr<MicrophoneAccess> shared();

    SystemAudioAuthorization authorization() override;
    void requestAccess(std::function<void(bool granted)> completion) override;
    std::optional<QString> applicationIdentifier() override;
    std::optional<QUrl> privacySettingsUrl() override;
    void openUrl(const QUrl &url) override;
    std::optional<Command> resetCommand(const QString &identifier) override;
    QString applicationPath() override;
    bool startNewInstance(QString *error) override;
    void terminate() override;
};

} // namespace quorvel
