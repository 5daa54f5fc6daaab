#pragma once

#include <QObject>

class QSocketNotifier;

namespace quorvel {

/// Turns SIGTERM (what a desktop logout sends), SIGINT and SIGHUP into a request to quit on the
/// main thread, so the application ends the normal way: quit duty, preferences flushed. The
/// handler only writes the signal number to a pipe; everything else runs in the event loop.
/// One instance per process.
class QuitSignals : public QObject
{
    Q_OBJECT
public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

Q_SIGNALS:
    void quitRequested(int signal);

private:
    void readSignal();
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace quorvel
