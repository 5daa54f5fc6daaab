#include "SharedCore/history/TranscriptHistory.h"

#include "AppGroupSupport/VostrimaneAppGroupCaches.h"
#include "SharedCore/history/CanonicalText.h"
#include "SharedCore/longsession/SessionStore.h"
#include "platform/defaults/UserDefaults.h"
#include "support/AtomicFile.h"
#include "support/Json.h"
#include "support/Logging.h"
#include "support/Unicode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QStandardPaths>

#include <cmath>

#include <sys/stat.h>
#include <unistd.h>

QUORVEL_LOG(lcTranscriptHistory, "SharedCore", "TranscriptHistory")

namespace quorvel {

namespace {

QByteArray encodeEntries(const QList<TranscriptEntry> &entries)
{
    QJsonArray array;
    for (const auto &entry : entries)
        array.append(entry.toJson());
    return json::encode(array);
}

QList<TranscriptEntry> decodeEntries(const QByteArray &data)
{
    const QJsonArray array = json::decodeArray(data);
    QList<TranscriptEntry> entries;
    entries.reserve(array.size());
    for (const auto &value : array) {
        if (!value.isObject())
            throw json::DecodingError(QStringLiteral("A history element is not an object."));
        entries << TranscriptEntry::fromJson(value.toObject());
    }
    return entries;
}

/// The fields of a merged row: identity and the user's marks stay, the new result comes in.
TranscriptEntry merged(const TranscriptEntry &old, const TranscriptEntry &incoming, bool sameRequest)
{
    TranscriptEntry result = old;
    result.date = incoming.date;
    result.rawTranscript = incoming.rawTranscript;
    result.refinedText = incoming.refinedText;
    result.refinedByUser = incoming.refinedByUser;
    result.style = incoming.style;
    if (!sameRequest && !old.sourceRequestID)
        result.sourceRequestID = incoming.sourceRequestID;
    if (incoming.speakerCount)
        result.speakerCount = incoming.speakerCount;
    if (incoming.labeledRawText)
        result.labeledRawText = incoming.labeledRawText;
    return result;
}

} // namespace

TranscriptHistory::TranscriptHistory(UserDefaults &defaults, std::function<qint64()> historyExpiryDays,
                                     std::function<QDateTime()> now, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_historyExpiryDays(std::move(historyExpiryDays))
    , m_now(now ? std::move(now) : [] { return QDateTime::currentDateTime(); })
{
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &TranscriptHistory::saveIfPending);
    load();
}

void TranscriptHistory::setEntries(const QList<TranscriptEntry> &entries)
{
    m_entries = entries;
    Q_EMIT entriesChanged();
}

void TranscriptHistory::setHistoryLoadFailed(bool value)
{
    m_historyLoadFailed = value;
    Q_EMIT historyLoadFailedChanged();
}

void TranscriptHistory::setHistorySaveFailed(bool value)
{
    m_historySaveFailed = value;
    Q_EMIT historySaveFailedChanged();
}

void TranscriptHistory::setLastCorruptSidecarURL(const std::optional<QUrl> &url)
{
    m_lastCorruptSidecarURL = url;
    Q_EMIT lastCorruptSidecarURLChanged();
}

QUuid TranscriptHistory::add(const TranscriptEntry &entry)
{
    if (entry.sourceRequestID) {
        for (qsizetype i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].sourceRequestID && *m_entries[i].sourceRequestID == *entry.sourceRequestID) {
                QList<TranscriptEntry> next = m_entries;
                next[i] = merged(m_entries[i], entry, true);
                const QUuid row = next[i].id;
                setEntries(next);
                save();
                return row;
            }
        }
    }
    if (!m_entries.isEmpty()) {
        const TranscriptEntry &front = m_entries.front();
        const double gap = std::abs(double(front.date.msecsTo(entry.date)) / 1000.0);
        if (canonicalText::equal(front.rawTranscript, entry.rawTranscript) && gap <= mergeWindowSeconds) {
            QList<TranscriptEntry> next = m_entries;
            next[0] = merged(front, entry, false);
            const QUuid row = next[0].id;
            setEntries(next);
            save();
            return row;
        }
    }
    QList<TranscriptEntry> next = m_entries;
    next.prepend(entry);
    setEntries(next);
    if (m_entries.size() > maxEntries)
        setEntries(m_entries.mid(0, maxEntries));
    save();
    return entry.id;
}

void TranscriptHistory::update(const TranscriptEntry &entry)
{
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].id == entry.id) {
            QList<TranscriptEntry> next = m_entries;
            next[i] = entry;
            setEntries(next);
            save();
            return;
        }
    }
}

void TranscriptHistory::toggleFavorite(const QUuid &id)
{
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].id == id) {
            QList<TranscriptEntry> next = m_entries;
            next[i].isFavorite = !next[i].isFavorite;
            setEntries(next);
            save();
            return;
        }
    }
}

void TranscriptHistory::remove(const QSet<qsizetype> &positions)
{
    QList<qsizetype> sorted(positions.cbegin(), positions.cend());
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.isEmpty() && (sorted.front() < 0 || sorted.back() >= m_entries.size())) {
        qCCritical(lcTranscriptHistory) << "Refusing to remove history positions" << sorted << "of" << m_entries.size()
                                        << "entries";
        return;
    }
    QList<TranscriptEntry> removed;
    QList<TranscriptEntry> kept;
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        (positions.contains(i) ? removed : kept) << m_entries[i];
    setEntries(kept);
    save();
    // Deleted texts must not linger in what the companions show.
    for (const TranscriptEntry &entry : removed) {
        VostrimaneAppGroup::removeFromClipboardHistory(entry.refinedText);
        VostrimaneAppGroup::removeFromClipboardHistory(entry.rawTranscript);
        VostrimaneAppGroup::removeRecentTranscript(entry.refinedText);
        VostrimaneAppGroup::removeRecentTranscript(entry.rawTranscript);
    }
}

void TranscriptHistory::clear()
{
    setEntries({});
    removeStoredKey();
    VostrimaneAppGroup::clearRecentTranscripts();
    // Building the shared store creates its root, so only an existing store is purged.
    if (QFileInfo::exists(SessionStore::defaultRoot()))
        SessionStore::shared().purgeAll();
}

void TranscriptHistory::purgeExpired(qint64 days)
{
    if (days < 1)
        return;
    // Calendar days in the local time zone: across a daylight-saving change a day is not 86,400 s.
    const QDateTime cutoff = m_now().toLocalTime().addDays(-days);
    if (!cutoff.isValid())
        return;
    QList<TranscriptEntry> kept;
    for (const TranscriptEntry &entry : std::as_const(m_entries))
        if (entry.date >= cutoff)
            kept << entry;
    const bool changed = kept.size() != m_entries.size();
    setEntries(kept);
    if (changed)
        save();
}

QStringList TranscriptHistory::allTags() const
{
    QSet<QString> seen;
    QStringList tags;
    for (const TranscriptEntry &entry : m_entries)
        for (const QString &tag : entry.tags)
            if (!seen.contains(tag)) {
                seen.insert(tag);
                tags << tag;
            }
    std::sort(tags.begin(), tags.end(), unicode::scalarLess);
    return tags;
}

void TranscriptHistory::save()
{
    preserveKeptDamagedBytes();
    QByteArray data;
    try {
        data = encodeEntries(m_entries);
    } catch (const std::exception &error) {
        qCCritical(lcTranscriptHistory).noquote()
            << QStringLiteral(
                   "Transcript history save failed: %1. %2 entries are still in-memory but the on-disk copy is stale.")
                   .arg(QString::fromUtf8(error.what()))
                   .arg(m_entries.size());
        setHistorySaveFailed(true);
        return;
    }
    QString error;
    if (!m_defaults.setData(storageKey, data, &error)) {
        m_pending = Pending::store;
        writeFailed(error);
        return;
    }
    m_pending = Pending::none;
    m_retryTimer->stop();
    if (m_historySaveFailed)
        setHistorySaveFailed(false);
}

void TranscriptHistory::removeStoredKey()
{
    QString error;
    if (!m_defaults.remove(storageKey, &error)) {
        // Left on disk, the cleared history would come back at the next launch.
        m_pending = Pending::remove;
        writeFailed(error);
        return;
    }
    m_pending = Pending::none;
    m_retryTimer->stop();
}

void TranscriptHistory::writeFailed(const QString &error)
{
    qCCritical(lcTranscriptHistory).noquote()
        << QStringLiteral(
               "Transcript history save failed: %1. %2 entries are still in-memory but the on-disk copy is stale.")
               .arg(error)
               .arg(m_entries.size());
    setHistorySaveFailed(true);
    m_retryTimer->start(saveRetryInterval);
}

void TranscriptHistory::saveIfPending()
{
    switch (m_pending) {
    case Pending::none:
        return;
    case Pending::store:
        save();
        return;
    case Pending::remove:
        removeStoredKey();
        if (m_pending == Pending::none && m_historySaveFailed)
            setHistorySaveFailed(false);
        return;
    }
}

namespace {

const QString kUnsavedCopyPrefix = QStringLiteral("unsaved-history-");

/// True when `folder` (made first if missing, when asked to) is a real folder of this user that
/// nobody else can read or write: a copy of the history is private, and a copy someone else could
/// have put there is not the user's.
bool privateFolder(const QString &folder, bool create)
{
    const QByteArray path = QFile::encodeName(folder);
    if (create) {
        QDir().mkpath(QFileInfo(folder).absolutePath());
        ::mkdir(path.constData(), 0700);
    }
    struct stat info {
    };
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

} // namespace

QStringList TranscriptHistory::unsavedCopyFolders()
{
    QStringList folders;
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty())
        folders << runtime + QStringLiteral("/Quorvel");
    folders << QDir::tempPath() + QStringLiteral("/quorvel-%1").arg(::geteuid());
    return folders;
}

std::optional<QString> TranscriptHistory::saveBeforeQuit(const QStringList &folders)
{
    saveIfPending();
    if (m_pending == Pending::none)
        return std::nullopt;
    QJsonArray entries;
    for (const TranscriptEntry &entry : std::as_const(m_entries))
        entries.append(entry.toJson());
    QJsonObject copy;
    copy.insert(QStringLiteral("savedAt"), QDateTime::currentMSecsSinceEpoch());
    copy.insert(QStringLiteral("entries"), entries);
    const QByteArray bytes = json::encode(copy);
    const QString name = kUnsavedCopyPrefix + QString::number(QDateTime::currentMSecsSinceEpoch()) +
                         u'-' + json::uuidToJson(QUuid::createUuid()).left(8) + QStringLiteral(".json");
    for (const QString &folder : folders) {
        QString error;
        if (!privateFolder(folder, true) || !files::writeAtomically(folder + u'/' + name, bytes, &error)) {
            qCWarning(lcTranscriptHistory).noquote()
                << QStringLiteral("Couldn't keep the unsaved history in %1: %2")
                       .arg(folder, error.isEmpty() ? QStringLiteral("not a private folder") : error);
            continue;
        }
        qCCritical(lcTranscriptHistory).noquote()
            << QStringLiteral("The history couldn't be written at quit; kept its %1 entries in %2 for the next launch.")
                   .arg(m_entries.size())
                   .arg(folder + u'/' + name);
        return folder + u'/' + name;
    }
    qCCritical(lcTranscriptHistory).noquote()
        << QStringLiteral("The history couldn't be written at quit and no copy could be kept: its changes since the "
                          "last successful save (%1 entries in memory) are lost.")
               .arg(m_entries.size());
    return std::nullopt;
}

void TranscriptHistory::restoreUnsavedCopies(const QStringList &folders)
{
    QStringList copies;
    for (const QString &folder : folders) {
        if (!privateFolder(folder, false))
            continue;
        const QFileInfoList found = QDir(folder).entryInfoList({kUnsavedCopyPrefix + u'*'}, QDir::Files, QDir::Name);
        for (const QFileInfo &file : found)
            if (file.suffix() == QLatin1String("json") && !file.isSymLink())
                copies << file.absoluteFilePath();
    }
    // Oldest first (the name starts with its time), so the latest quit has the last word.
    std::sort(copies.begin(), copies.end(), [](const QString &a, const QString &b) {
        return QFileInfo(a).fileName() < QFileInfo(b).fileName();
    });
    const QDateTime storedAt = QFileInfo(m_defaults.filePath()).lastModified();
    for (const QString &path : copies) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qCCritical(lcTranscriptHistory).noquote()
                << QStringLiteral("Couldn't read the history kept at the last quit (%1): %2").arg(path, file.errorString());
            continue;
        }
        const QByteArray bytes = file.readAll();
        file.close();
        QList<TranscriptEntry> kept;
        qint64 savedAt = 0;
        try {
            const QJsonObject copy = json::decodeObject(bytes);
            savedAt = qint64(copy.value(QStringLiteral("savedAt")).toDouble());
            kept = decodeEntries(json::encode(json::requireArray(copy, QStringLiteral("entries"))));
        } catch (const std::exception &error) {
            qCCritical(lcTranscriptHistory).noquote()
                << QStringLiteral("The history kept at the last quit can't be read (%1): %2; keeping it aside.")
                       .arg(path, QString::fromUtf8(error.what()));
            if (preserveCorruptBlob(bytes))
                QFile::remove(path);
            continue;
        }
        // Kept after the stored history was last written: it is the history as it was then,
        // removals and edits included. Otherwise the stored one moved on since: nothing of either
        // is dropped.
        QList<TranscriptEntry> merged = kept;
        if (storedAt.isValid() && storedAt.toMSecsSinceEpoch() > savedAt) {
            QSet<QUuid> ids;
            for (const TranscriptEntry &entry : std::as_const(kept))
                ids.insert(entry.id);
            for (const TranscriptEntry &entry : std::as_const(m_entries))
                if (!ids.contains(entry.id))
                    merged << entry;
            std::stable_sort(merged.begin(), merged.end(),
                             [](const TranscriptEntry &a, const TranscriptEntry &b) { return a.date > b.date; });
            if (merged.size() > maxEntries)
                merged = merged.mid(0, maxEntries);
        }
        setEntries(merged);
        save();
        if (m_pending != Pending::none) {
            qCCritical(lcTranscriptHistory).noquote()
                << QStringLiteral("The history kept at the last quit is back in the list but couldn't be stored yet; "
                                  "keeping %1.")
                       .arg(path);
            continue;
        }
        QFile::remove(path);
        qCInfo(lcTranscriptHistory).noquote()
            << QStringLiteral("Stored the history kept at the last quit (%1 entries) from %2.").arg(kept.size()).arg(path);
    }
    purgeExpired(m_historyExpiryDays ? m_historyExpiryDays() : 7);
}

void TranscriptHistory::load()
{
    if (!m_defaults.contains(storageKey)) {
        keepRenamedHistoryAside();
        return;
    }
    const auto data = m_defaults.data(storageKey);
    if (!data) {
        // Anything but a data value (a damaged tag, a hand edit) is kept aside like undecodable
        // bytes, as the JSON text it is stored as: the next save would otherwise overwrite it.
        keepDamaged(m_defaults.jsonText(storageKey).value_or(QByteArray()),
                    QStringLiteral("the stored history is not a data value"));
        return;
    }
    try {
        setEntries(decodeEntries(*data));
    } catch (const std::exception &error) {
        keepDamaged(*data, QString::fromUtf8(error.what()));
        return;
    }
    purgeExpired(m_historyExpiryDays ? m_historyExpiryDays() : 7);
}

void TranscriptHistory::keepRenamedHistoryAside()
{
    // A flipped bit in the file can rename the history's key: the history then sits under a name
    // nothing reads, and the next save starts an empty one beside it, unflagged. A key one
    // character off whose value decodes as a history is taken for it (anything else under such a
    // key is left alone), kept aside like any damaged history, and removed once kept.
    for (const QString &key : m_defaults.keys()) {
        if (key.size() != storageKey.size())
            continue;
        qsizetype differences = 0;
        for (qsizetype i = 0; i < key.size() && differences < 2; ++i)
            differences += key[i] != storageKey[i];
        if (differences != 1)
            continue;
        const auto data = m_defaults.data(key);
        if (!data)
            continue;
        try {
            if (decodeEntries(*data).isEmpty())
                continue;
        } catch (const std::exception &) {
            continue;
        }
        keepDamaged(*data, QStringLiteral("the history was found under the damaged name \"%1\"").arg(key));
        m_defaults.remove(key);
        return;
    }
}

void TranscriptHistory::keepDamaged(const QByteArray &bytes, const QString &reason)
{
    qCCritical(lcTranscriptHistory).noquote()
        << QStringLiteral("Transcript history decode failed (%1); preserving corrupt blob to sidecar.").arg(reason);
    const auto sidecar = preserveCorruptBlob(bytes);
    // Without a copy on disk the next save would overwrite the only copy of the user's history, so
    // the bytes are kept in the suite until a copy can be written: every damaged value, not only
    // the first, and one copy of each.
    if (!sidecar) {
        QList<QByteArray> kept = keptDamagedValues();
        if (!kept.contains(bytes)) {
            kept << bytes;
            storeKeptDamagedValues(kept);
        }
    }
    setLastCorruptSidecarURL(sidecar);
    setHistoryLoadFailed(true);
    setEntries({});
}

QList<QByteArray> TranscriptHistory::keptDamagedValues() const
{
    // An earlier version kept a single data value here.
    if (const auto single = m_defaults.data(damagedBackupKey))
        return {*single};
    QList<QByteArray> kept;
    for (const QVariant &value : m_defaults.array(damagedBackupKey).value_or(QVariantList()))
        if (value.typeId() == QMetaType::QByteArray)
            kept << value.toByteArray();
    return kept;
}

void TranscriptHistory::storeKeptDamagedValues(const QList<QByteArray> &kept)
{
    if (kept.isEmpty()) {
        m_defaults.remove(damagedBackupKey);
        return;
    }
    QVariantList list;
    for (const QByteArray &bytes : kept)
        list << bytes;
    m_defaults.set(damagedBackupKey, list);
}

void TranscriptHistory::preserveKeptDamagedBytes()
{
    const QList<QByteArray> kept = keptDamagedValues();
    if (kept.isEmpty())
        return;
    QList<QByteArray> unwritten;
    for (const QByteArray &bytes : kept) {
        if (const auto sidecar = preserveCorruptBlob(bytes))
            setLastCorruptSidecarURL(sidecar);
        else
            unwritten << bytes;
    }
    if (unwritten != kept)
        storeKeptDamagedValues(unwritten);
}

std::optional<QUrl> TranscriptHistory::preserveCorruptBlob(const QByteArray &data)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) {
        qCCritical(lcTranscriptHistory) << "Could not resolve sidecar base directory; corrupt blob dropped.";
        return std::nullopt;
    }
    const QString folder = base + QStringLiteral("/Vostrimane");
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        qCCritical(lcTranscriptHistory).noquote()
            << QStringLiteral("Failed to create sidecar directory %1: %2").arg(folder, QStringLiteral("mkdir failed"));
        return std::nullopt;
    }
    const qint64 millis = QDateTime::currentMSecsSinceEpoch();
    const QString suffix = json::uuidToJson(QUuid::createUuid()).left(8);
    const QString path = folder + QStringLiteral("/transcript-history-corrupt-%1-%2.bin").arg(millis).arg(suffix);
    QString error;
    if (!files::writeAtomically(path, data, &error)) {
        qCCritical(lcTranscriptHistory).noquote()
            << QStringLiteral("Failed to write corrupt sidecar to %1: %2").arg(path, error);
        return std::nullopt;
    }
    qCInfo(lcTranscriptHistory).noquote() << QStringLiteral("Wrote corrupt transcript-history blob to %1.").arg(path);
    return QUrl::fromLocalFile(path);
}

namespace HistoryPresentation {

QList<Section> sections(bool historyIsEmpty, bool loadFailed, bool saveFailed)
{
    QList<Section> result;
    if (loadFailed || saveFailed)
        result << Section::corruptionBanner;
    result << (historyIsEmpty ? Section::empty : Section::list);
    return result;
}

} // namespace HistoryPresentation

} // namespace quorvel
