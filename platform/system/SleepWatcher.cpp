#include "platform/system/SleepWatcher.h"

#include "support/Logging.h"

#include <QDBusConnection>

QUORVEL_DECLARE_LOG(lcSleepWatcher)
QUORVEL_LOG(lcSleepWatcher, "Platform", "SleepWatcher")

namespace quorvel {

SleepWatcher::SleepWatcher(QObject *parent)
    : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    const bool watching = bus.isConnected()
        && bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                       SLOT(prepareForSleep(bool)));
    if (!watching)
        qCInfo(lcSleepWatcher) << "No logind on the system bus; wake from suspend is not observed";
}

void SleepWatcher::prepareForSleep(bool start)
{
    if (start)
        return;
    qCInfo(lcSleepWatcher) << "The machine woke from suspend";
    Q_EMIT didWake();
}

} // namespace quorvel
