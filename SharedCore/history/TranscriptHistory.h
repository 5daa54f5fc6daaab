#pragma once

#include "SharedCore/history/TranscriptEntry.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace quorvel {

class UserDefaults;

/// The store of past results: at most 50 entries, newest first, saved after every change under
/// "Vostrimane.transcriptHistory". A repeat of the same request, or of the newest raw text within
/// 120 seconds, updates its row instead of adding one. A stored history that cannot be read is
/// copied aside byte for byte and flagged, never silently lost. Main thread only.
class TranscriptHistory : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool historyLoadFailed READ historyLoadFailed WRITE setHistoryLoadFailed NOTIFY historyLoadFailedChanged)
    Q_PROPERTY(bool historySaveFailed READ historySaveFailed WRITE setHistorySaveFailed NOTIFY historySaveFailedChanged)
    Q_PROPERTY(QUrl lastCorruptSidecarURL READ lastCorruptSidecarUrlOrEmpty NOTIFY lastCorruptSidecarURLChanged)
public:
    static constexpr int maxEntries = 50;
    static constexpr double mergeWindowSeconds = 120.0;
    static inline const QString storageKey = QStringLiteral("Vostrimane.transcriptHistory");
    /// Holds every damaged stored history (a list of data values) while no sidecar copy of it could
    /// be written.
    static inline const QString damagedBackupKey = QStringLiteral("Vostrimane.transcriptHistory.damaged");

    /// The process-wide history. The application installs it when it starts (over the standard
    /// suite, with the settings' expiry); using it before then is a programming error.
    static TranscriptHistory &shared();
    /// Installs the process-wide history (not owned: it lives as long as the process).
    static void setShared(TranscriptHistory *history);

    /// Loads at once. `historyExpiryDays` gives the settings' expiry; `now` the clock.
    TranscriptHistory(UserDefaults &defaults, std::function<qint64()> historyExpiryDays,
                      std::function<QDateTime()> now = {}, QObject *parent = nullptr);

    const QList<TranscriptEntry> &entries() const { return m_entries; }
    void setEntries(const QList<TranscriptEntry> &entries);
    bool historyLoadFailed() const { return m_historyLoadFailed; }
    void setHistoryLoadFailed(bool value);
    bool historySaveFailed() const { return m_historySaveFailed; }
    void setHistorySaveFailed(bool value);
    std::optional<QUrl> lastCorruptSidecarURL() const { return m_lastCorruptSidecarURL; }
    void setLastCorruptSidecarURL(const std::optional<QUrl> &url);

    /// Answers the id of the row that now holds the entry (an earlier row when it was merged).
    QUuid add(const TranscriptEntry &entry);
    void update(const TranscriptEntry &entry);
    void toggleFavorite(const QUuid &id);
    /// Removes the entries at `positions` (of the list as it is now) and their texts from the
    /// app-group caches. A position outside the list refuses the whole call.
    void remove(const QSet<qsizetype> &positions);
    /// Empties the history, its stored key and the app-group caches, and purges the long-session
    /// recovery store (sparing a session that is still recording).
    void clear();
    /// Removes entries older than `days` calendar days; below 1 keeps everything.
    void purgeExpired(qint64 days);
    QStringList allTags() const;
    void acknowledgeLoadFailure() { setHistoryLoadFailed(false); }
    void acknowledgeSaveFailure() { setHistorySaveFailed(false); }

    /// Writes the history. When writing fails (a full disk) the entries stay authoritative in
    /// memory, `historySaveFailed` is set, and the write is tried again at the next change, every
    /// `saveRetryInterval` and by `saveIfPending` (the application's quit), until it succeeds.
    void save();
    /// Writes what a failed save left unwritten; nothing when the stored copy is current.
    void saveIfPending();

    /// Folders off the history's own disk that keep a history the quit could not write, until the
    /// next launch stores it: the runtime folder, then a private folder in the temporary one.
    static QStringList unsavedCopyFolders();
    /// At quit: `saveIfPending`, and when the disk still refuses the history, a copy of it in a
    /// new file in the first of `folders` that takes one. Answers that file; none when nothing
    /// was pending, or when no folder took it (then the log says what is lost).
    std::optional<QString> saveBeforeQuit(const QStringList &folders);
    /// At launch: brings in the copies that earlier quits kept in `folders`, oldest first, and
    /// stores the history; a copy is deleted once stored. A copy that cannot be read is kept
    /// aside (or left where it is), never merged or overwritten.
    void restoreUnsavedCopies(const QStringList &folders);
    std::chrono::milliseconds saveRetryInterval{30000};
    /// Copies damaged history bytes to "Vostrimane/transcript-history-corrupt-<ms>-<id>.bin" under
    /// Application Support; none when that fails.
    std::optional<QUrl> preserveCorruptBlob(const QByteArray &data);

Q_SIGNALS:
    void entriesChanged();
    void historyLoadFailedChanged();
    void historySaveFailedChanged();
    void lastCorruptSidecarURLChanged();

private:
    void load();
    void preserveKeptDamagedBytes();
    void keepRenamedHistoryAside();
    void keepDamaged(const QByteArray &bytes, const QString &reason);
    QList<QByteArray> keptDamagedValues() const;
    void storeKeptDamagedValues(const QList<QByteArray> &kept);
    QUrl lastCorruptSidecarUrlOrEmpty() const { return m_lastCorruptSidecarURL.value_or(QUrl()); }
    void writeFailed(const QString &error);
    void removeStoredKey();

    /// What a failed write left undone: storing the entries, or removing the key after `clear`.
    enum class Pending { none, store, remove };

    UserDefaults &m_defaults;
    std::function<qint64()> m_historyExpiryDays;
    std::function<QDateTime()> m_now;
    QList<TranscriptEntry> m_entries;
    bool m_historyLoadFailed = false;
    std::optional<QUrl> m_lastCorruptSidecarURL;
    bool m_historySaveFailed = false;
    Pending m_pending = Pending::none;
    QTimer *m_retryTimer = nullptr;
};

/// What the history screen shows, top to bottom.
namespace HistoryPresentation {

enum class Section { corruptionBanner, empty, list };
QList<Section> sections(bool historyIsEmpty, bool loadFailed, bool saveFailed);

} // namespace HistoryPresentation

} // namespace quorvel
