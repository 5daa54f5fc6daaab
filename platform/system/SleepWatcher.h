#pragma once

#include <QObject>

namespace quorvel {

/// Tells when the machine wakes from suspend: logind's PrepareForSleep(false) on the system bus.
/// Without a system bus or logind it stays silent.
class SleepWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SleepWatcher(QObject *parent = nullptr);

Q_SIGNALS:
    void didWake();

private Q_SLOTS:
    void prepareForSleep(bool start);
};

} // namespace quorvel
