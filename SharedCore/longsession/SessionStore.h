#pragma once

#include "SharedCore/longsession/SessionJournal.h"
#include "support/Errors.h"

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <optional>

namespace quorvel {

/// The open session that a recording long session writes into.
struct SessionHandle {
    QUuid id;
    QString directoryURL;
    QString journalURL() const { return directoryURL + QStringLiteral("/journal.json"); }
    bool operator==(const SessionHandle &) const = default;
};

/// A kept session found on disk that can still be recovered.
struct RecoveredSession {
    QUuid id;
    QString directoryURL;
    SessionJournal journal;
    QStringList existingSegmentURLs; ///< the folder's "caf" files in file-name order
    QString journalURL() const { return directoryURL + QStringLiteral("/journal.json"); }
    bool operator==(const RecoveredSession &) const = default;
};

enum class SessionStoreError { createFailed, journalWriteFailed };

QString errorDescription(SessionStoreError code, const QString &underlying);

using SessionStoreException = Error<SessionStoreError>;

/// How the recovery flow removes a session it has finished.
class RecoverySessionFinalizing
{
public:
    virtual ~RecoverySessionFinalizing() = default;
    virtual void finalizeSession(const QUuid &id) = 0;
};

/// The on-disk recovery store of long sessions: one folder per session under `root`, named by its
/// UUID, holding "journal.json" and the session's audio segments. Keeps at most `countCap`
/// unfinished sessions and is swept once per launch (`reconcile`). Takes no lock of its own: the
/// sweep runs on the housekeeping queue, every other call on the main thread.
class SessionStore : public RecoverySessionFinalizing
{
public:
    /// One session folder as found on disk.
    struct DiscoveredSession {
        QUuid id;
        QString directoryURL;
        std::optional<SessionJournal> journal; ///< absent when missing, unreadable or undecodable
        QStringList segmentURLs; ///< regular files only: never a link, a FIFO or a device
        QDateTime directoryModDate;
        bool offered = false; ///< the user has been shown it for recovery (`markOffered`)
        /// Something the user could get back: a journal, or audio when the journal is lost.
        bool hasContent() const { return journal || !segmentURLs.isEmpty(); }
    };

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

    /// The session that is recording or finishing right now. The sweep, the count cap and
    /// `purgeAll` never remove it.
    void setActiveSessionID(std::optional<QUuid> id);
    std::optional<QUuid> activeSessionID() const;

    /// A new session folder with its first journal; then the count cap, which never removes the
    /// new session. Throws SessionStoreException.
    SessionHandle createSession(const QString &style, const QDateTime &startedAt);
    void discardSession(const SessionHandle &handle);
    void finalizeHandle(const SessionHandle &handle);
    void discardSessionByID(const QUuid &id);
    void finalizeSession(const QUuid &id) override;
    /// Removes one folder; the reason goes to the log only.
    void removeSession(const QString &directory, const QString &reason);
    /// Records that the user has been shown the session for recovery. Until then the count cap
    /// never removes it: audio nobody has seen is not deleted to make room.
    void markOffered(const QUuid &id);

    /// The launch sweep: junk, finalized leftovers and sessions idle longer than `textTTL` go;
    /// segment files older than `audioTTL` go. `activeSessionID` (and the store's own active
    /// session) is left alone.
    void reconcile(std::optional<QUuid> activeSessionID = std::nullopt);
    /// Unfinished sessions, newest start first; never the active one. A session whose journal
    /// is lost or damaged but whose audio is there comes with a journal rebuilt from the folder
    /// (no chunks: recovery transcribes all of its audio).
    QList<RecoveredSession> recoverableSessions() const;
    /// Removes everything in the root except the active session's folder; failures are skipped.
    void purgeAll();

    /// The session folders directly under the root. A link is never followed out of the store:
    /// an entry that is a symbolic link is not a session, and only regular files are segments.
    /// A folder name is read as a UUID in either letter case.
    QList<DiscoveredSession> discoverSessions() const;
    /// The autosave, else the start, else the folder's modification date.
    static QDateTime lastActivity(const DiscoveredSession &session);
    /// Where a new session's folder goes: the UUID's canonical (upper-case) text.
    QString directoryFor(const QUuid &id) const;
    /// The folder that holds the session now: the canonical one, else a folder whose name is the
    /// same UUID in another letter case (the one discovery found), else the canonical path.
    QString existingDirectoryFor(const QUuid &id) const;
    /// The marker file that `markOffered` leaves in a session's folder.
    static QString offeredMarkerName() { return QStringLiteral(".offered"); }

private:
    void createRoot();
    void enforceCountCap(std::optional<QUuid> keep);
    static QDateTime rebuiltStart(const DiscoveredSession &session);
    static void excludeFromBackup(const QString &path);

    QString m_root;
    std::function<QDateTime()> m_now;
    qint64 m_countCap;
    double m_textTTL;
    double m_audioTTL;
    mutable QMutex m_activeMutex;
    std::optional<QUuid> m_activeSessionID;
};

} // namespace quorvel
