#pragma once

#include <QObject>

namespace quorvel {

/// In-process announcements of the app-group store (the platform's notification centre).
class AppGroupNotifications : public QObject
{
    Q_OBJECT
public:
    static AppGroupNotifications &shared();

Q_SIGNALS:
    /// "com.quorvel.PendingAutoStartFlag.didArm": the pending auto-start flag was armed here.
    void pendingAutoStartDidArm();

private:
    AppGroupNotifications() = default;
};

} // namespace quorvel
