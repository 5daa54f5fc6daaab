#pragma once

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace quorvel {

/// The on-disk recovery store of long sessions: one folder per session under `root`.
class SessionStore
{
public:
    /// Application Support (the temporary folder when there is none), then "Quorvel/Sessions".
    /// Creates nothing.
    static QString defaultRoot();

    /// The process-wide store over `defaultRoot()`: 3 sessions, text kept 72 hours, audio 6 hours.
    /// Creating it creates the root folder.
    static SessionStore &shared();

    SessionStore(QString root, std::function<QDateTime()> now, qint64 countCap, double textTTL, double audioTTL);
    SessionStore(const SessionStore &) = delete;
    SessionStore &operator=(const SessionStore &) = delete;

    QString root() const { return m_root; }
    qint64 countCap() const { return m_countCap; }
    double textTTL() const { return m_textTTL; }
    double audioTTL() const { return m_audioTTL; }

    /// The session that is recording or finishing right now, which `purgeAll` leaves in place.
    void setActiveSessionID(std::optional<QUuid> id);
    std::optional<QUuid> activeSessionID() const;

    /// Removes everything in the root except the active session's folder; failures are skipped.
    void purgeAll();

private:
    void createRoot();

    QString m_root;
    std::function<QDateTime()> m_now;
    qint64 m_countCap;
    double m_textTTL;
    double m_audioTTL;
    mutable QMutex m_activeMutex;
    std::optional<QUuid> m_activeSessionID;
};

} // namespace quorvel
