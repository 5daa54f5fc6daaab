#include "SharedCore/longsession/SessionStore.h"

#include "support/Json.h"
#include "support/Logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

QUORVEL_LOG(lcSessionStore, "SharedCore", "SessionStore")

namespace quorvel {

namespace {

QString uuidName(const QUuid &id)
{
    return json::uuidToJson(id);
}

QDateTime distantPast()
{
    return QDateTime::fromSecsSinceEpoch(-62135769600LL, Qt::UTC); // 0001-01-01
}

double secondsBetween(const QDateTime &from, const QDateTime &to)
{
    return double(from.msecsTo(to)) / 1000.0;
}

// What the path itself is, never what a link at it points to.
bool isRealDirectory(const QString &path)
{
    struct stat info {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isRegularFile(const QString &path)
{
    struct stat info {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

QString errorDescription(SessionStoreError code, const QString &underlying)
{
    switch (code) {
    case SessionStoreError::createFailed:
        return QStringLiteral("Couldn't create the recovery session directory: ") + underlying;
    case SessionStoreError::journalWriteFailed:
        return QStringLiteral("Couldn't write the initial session journal: ") + underlying;
    }
    return underlying;
}

QString SessionStore::defaultRoot()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    return base + QStringLiteral("/Quorvel/Sessions");
}

SessionStore &SessionStore::shared()
{
    static SessionStore *store = new SessionStore(
        defaultRoot(), [] { return QDateTime::currentDateTimeUtc(); }, 3, 259200.0, 21600.0);
    return *store;
}

SessionStore::SessionStore(QString root, std::function<QDateTime()> now, qint64 countCap, double textTTL,
                           double audioTTL)
    : m_root(QDir::cleanPath(root))
    , m_now(std::move(now))
    , m_countCap(countCap)
    , m_textTTL(textTTL)
    , m_audioTTL(audioTTL)
{
    createRoot();
}

void SessionStore::createRoot()
{
    if (!QDir().mkpath(m_root)) {
        qCCritical(lcSessionStore).noquote()
            << QStringLiteral("Couldn't create session store root %1: %2").arg(m_root, QStringLiteral("mkdir failed"));
        return;
    }
    excludeFromBackup(m_root);
}

void SessionStore::excludeFromBackup(const QString &path)
{
    // The freedesktop.org attribute that backup tools honour in place of a per-file exclusion flag.
    static const char value[] = "false";
    if (::setxattr(QFile::encodeName(path).constData(), "user.xdg.robots.backup", value, sizeof value - 1, 0) == 0)
        return;
    if (errno == ENOTSUP) // the file system keeps no user attributes; nothing to mark
        return;
    qCCritical(lcSessionStore).noquote() << QStringLiteral("Couldn't set isExcludedFromBackup on %1: %2")
                                                .arg(QFileInfo(path).fileName(),
                                                     QString::fromLocal8Bit(std::strerror(errno)));
}

// When a session whose journal is lost began: the folder's creation, else the earliest date its
// folder or audio carries.
QDateTime SessionStore::rebuiltStart(const DiscoveredSession &session)
{
    const QDateTime born = QFileInfo(session.directoryURL).birthTime();
    if (born.isValid())
        return born.toUTC();
    QDateTime earliest = session.directoryModDate;
    for (const QString &segment : session.segmentURLs) {
        const QDateTime modified = QFileInfo(segment).lastModified();
        if (modified.isValid() && modified < earliest)
            earliest = modified.toUTC();
    }
    return earliest;
}

QString SessionStore::directoryFor(const QUuid &id) const
{
    return m_root + u'/' + uuidName(id);
}

void SessionStore::setActiveSessionID(std::optional<QUuid> id)
{
    QMutexLocker lock(&m_activeMutex);
    m_activeSessionID = id;
}

std::optional<QUuid> SessionStore::activeSessionID() const
{
    QMutexLocker lock(&m_activeMutex);
    return m_activeSessionID;
}

SessionHandle SessionStore::createSession(const QString &style, const QDateTime &startedAt)
{
    const QUuid id = QUuid::createUuid();
    const QString directory = directoryFor(id);
    if (!QDir().mkpath(directory))
        throw SessionStoreException(
            SessionStoreError::createFailed,
            QStringLiteral("You don’t have permission to save the file “%1” in the folder “%2”.")
                .arg(uuidName(id), QFileInfo(m_root).fileName()));
    excludeFromBackup(directory);

    SessionJournal journal;
    journal.sessionID = id;
    journal.startedAt = startedAt;
    journal.style = style;
    const SessionHandle handle{id, directory};
    try {
        journal.write(handle.journalURL());
    } catch (const SessionJournalException &error) {
        removeSession(directory, QStringLiteral("initial-journal-write-failed"));
        throw SessionStoreException(SessionStoreError::journalWriteFailed, error.description());
    }
    enforceCountCap(id);
    qCInfo(lcSessionStore).noquote() << QStringLiteral("Created recovery session %1.").arg(uuidName(id));
    return handle;
}

void SessionStore::enforceCountCap(std::optional<QUuid> keep)
{
    const std::optional<QUuid> active = activeSessionID();
    QList<DiscoveredSession> candidates;
    for (const DiscoveredSession &session : discoverSessions()) {
        if (session.journal && session.journal->finalized)
            continue;
        if (keep && session.id == *keep)
            continue;
        // A session the user has never been shown is neither counted nor removed: its words
        // would be gone without the user ever having had the chance to get them back.
        if (session.hasContent() && !session.offered)
            continue;
        candidates.append(session);
    }
    const qint64 total = candidates.size() + (keep ? 1 : 0);
    if (total <= m_countCap)
        return;
    std::stable_sort(candidates.begin(), candidates.end(), [](const DiscoveredSession &a, const DiscoveredSession &b) {
        return lastActivity(a) < lastActivity(b);
    });
    qint64 excess = total - m_countCap;
    for (const DiscoveredSession &session : candidates) {
        if (excess <= 0)
            break;
        if (active && session.id == *active) // the recording session is never pushed out
            continue;
        removeSession(session.directoryURL, QStringLiteral("count-cap"));
        --excess;
    }
}

void SessionStore::discardSession(const SessionHandle &handle)
{
    removeSession(handle.directoryURL, QStringLiteral("discard"));
}

void SessionStore::finalizeHandle(const SessionHandle &handle)
{
    removeSession(handle.directoryURL, QStringLiteral("finalize"));
}

void SessionStore::discardSessionByID(const QUuid &id)
{
    removeSession(existingDirectoryFor(id), QStringLiteral("discard"));
}

void SessionStore::finalizeSession(const QUuid &id)
{
    removeSession(existingDirectoryFor(id), QStringLiteral("finalize"));
}

QString SessionStore::existingDirectoryFor(const QUuid &id) const
{
    const QString canonical = directoryFor(id);
    if (isRealDirectory(canonical))
        return canonical;
    // A folder named in lower case (copied by hand, through a tool that folds case) is the
    // session discovery found: finishing it must remove that folder, not the absent canonical one.
    const QStringList names = QDir(m_root).entryList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (json::uuidFromString(name) == id && isRealDirectory(m_root + u'/' + name))
            return m_root + u'/' + name;
    }
    return canonical;
}

void SessionStore::markOffered(const QUuid &id)
{
    const QString directory = existingDirectoryFor(id);
    if (!isRealDirectory(directory))
        return;
    const QByteArray marker = QFile::encodeName(directory + u'/' + offeredMarkerName());
    struct stat folder {
    };
    const bool haveTimes = ::stat(QFile::encodeName(directory).constData(), &folder) == 0;
    const int fd = ::open(marker.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno != EEXIST)
            qCCritical(lcSessionStore).noquote()
                << QStringLiteral("Couldn't mark recovery session %1 as offered: %2")
                       .arg(uuidName(id), QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    ::close(fd);
    // The folder's date ages a session without a journal; being shown must not make it younger.
    if (haveTimes) {
        const timespec times[2] = {folder.st_atim, folder.st_mtim};
        ::utimensat(AT_FDCWD, QFile::encodeName(directory).constData(), times, 0);
    }
}

void SessionStore::removeSession(const QString &directory, const QString &reason)
{
    const QFileInfo info(directory);
    const QString name = info.fileName();
    if (!info.exists() && !info.isSymLink())
        return; // already gone: nothing to say
    const bool removed =
        info.isDir() && !info.isSymLink() ? QDir(directory).removeRecursively() : QFile::remove(directory);
    if (removed) {
        qCInfo(lcSessionStore).noquote() << QStringLiteral("Removed recovery session %1 (%2).").arg(name, reason);
        return;
    }
    if (!QFileInfo::exists(directory))
        return;
    qCCritical(lcSessionStore).noquote() << QStringLiteral("Failed to remove recovery session %1 (%2): %3")
                                                .arg(name, reason, QStringLiteral("some files couldn't be removed"));
}

QDateTime SessionStore::lastActivity(const DiscoveredSession &session)
{
    if (session.journal)
        return session.journal->lastActivityDate();
    return session.directoryModDate;
}

QList<SessionStore::DiscoveredSession> SessionStore::discoverSessions() const
{
    QList<DiscoveredSession> sessions;
    QDir dir(m_root);
    if (!dir.exists())
        return sessions;
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        // A link is never a session: following it would read, and sweep, files outside the store.
        if (entry.isSymLink() || !isRealDirectory(entry.absoluteFilePath()))
            continue;
        const std::optional<QUuid> id = json::uuidFromString(entry.fileName());
        if (!id)
            continue;
        DiscoveredSession session;
        session.id = *id;
        session.directoryURL = entry.absoluteFilePath();
        try {
            session.journal = SessionJournal::read(session.directoryURL + QStringLiteral("/journal.json"));
        } catch (const std::exception &) {
            session.journal.reset();
        }
        QStringList names =
            QDir(session.directoryURL).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        QStringList segments;
        for (const QString &name : names) {
            // Case-sensitive, as capture names them; only what capture writes, a regular file: a
            // link may lead to audio outside the store and a FIFO would block whoever opens it.
            if (QFileInfo(name).suffix() == QStringLiteral("caf") && isRegularFile(session.directoryURL + u'/' + name))
                segments.append(name);
        }
        session.offered = QFileInfo::exists(session.directoryURL + u'/' + offeredMarkerName());
        std::sort(segments.begin(), segments.end());
        for (const QString &name : segments)
            session.segmentURLs.append(session.directoryURL + u'/' + name);
        const QDateTime modified = entry.lastModified();
        session.directoryModDate = modified.isValid() ? modified.toUTC() : distantPast();
        sessions.append(session);
    }
    return sessions;
}

QList<RecoveredSession> SessionStore::recoverableSessions() const
{
    const std::optional<QUuid> active = activeSessionID();
    QList<RecoveredSession> sessions;
    for (const DiscoveredSession &session : discoverSessions()) {
        if (active && session.id == *active)
            continue;
        if (session.journal) {
            if (!session.journal->finalized)
                sessions.append({session.id, session.directoryURL, *session.journal, session.segmentURLs});
            continue;
        }
        if (session.segmentURLs.isEmpty())
            continue;
        // The journal was cut short or damaged, but the audio is there (and segments.json says
        // where each file lies): offer it with a journal of no chunks, so that recovery
        // transcribes all of it. The damaged journal itself stays untouched.
        SessionJournal journal;
        journal.sessionID = session.id;
        journal.startedAt = rebuiltStart(session);
        qCInfo(lcSessionStore).noquote()
            << QStringLiteral("Recovery session %1 has no readable journal; offering its %2 audio files.")
                   .arg(uuidName(session.id))
                   .arg(session.segmentURLs.size());
        sessions.append({session.id, session.directoryURL, journal, session.segmentURLs});
    }
    std::stable_sort(sessions.begin(), sessions.end(), [](const RecoveredSession &a, const RecoveredSession &b) {
        return a.journal.startedAt > b.journal.startedAt;
    });
    return sessions;
}

void SessionStore::reconcile(std::optional<QUuid> activeSessionID)
{
    const QDateTime now = m_now();
    const std::optional<QUuid> recording = this->activeSessionID();
    for (const DiscoveredSession &session : discoverSessions()) {
        // The session that records right now has no audio sealed yet and may have no journal
        // written yet; it is never swept.
        if ((activeSessionID && session.id == *activeSessionID) || (recording && session.id == *recording))
            continue;
        if (!session.journal && session.segmentURLs.isEmpty()) {
            removeSession(session.directoryURL, QStringLiteral("reconcile-junk"));
            continue;
        }
        if (session.journal && session.journal->finalized) {
            removeSession(session.directoryURL, QStringLiteral("reconcile-finalized-leftover"));
            continue;
        }
        const QDateTime activity = lastActivity(session);
        if (secondsBetween(activity, now) > m_textTTL) {
            removeSession(session.directoryURL, QStringLiteral("reconcile-text-ttl"));
            continue;
        }
        for (const QString &segment : session.segmentURLs) {
            const QDateTime modified = QFileInfo(segment).lastModified();
            const QDateTime age = modified.isValid() ? modified : activity;
            if (secondsBetween(age, now) > m_audioTTL) {
                QFile::remove(segment);
                qCInfo(lcSessionStore).noquote() << QStringLiteral("Audio TTL swept segment %1 from session %2.")
                                                        .arg(QFileInfo(segment).fileName(), uuidName(session.id));
            }
        }
    }
}

void SessionStore::purgeAll()
{
    QDir dir(m_root);
    if (!dir.exists())
        return;
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    const std::optional<QUuid> active = activeSessionID();
    for (const QFileInfo &entry : entries) {
        // A session that is still recording or finishing keeps its journal and audio.
        if (active && entry.isDir() && QUuid::fromString(entry.fileName()) == *active) {
            qCInfo(lcSessionStore).noquote()
                << QStringLiteral("Kept active recovery session %1 while purging.").arg(entry.fileName());
            continue;
        }
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.absoluteFilePath()).removeRecursively();
        else
            QFile::remove(entry.absoluteFilePath());
    }
    qCInfo(lcSessionStore).noquote()
        << QStringLiteral("Purged all recovery sessions (%1 entries).").arg(entries.size());
}

} // namespace quorvel
