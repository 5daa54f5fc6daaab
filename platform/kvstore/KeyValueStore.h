#pragma once

#include "platform/kvstore/KeyValueNotificationCenter.h"
#include "platform/kvstore/KeyValueSyncing.h"

#include <QFileSystemWatcher>
#include <QHash>
#include <QMutex>
#include <QTimer>

namespace quorvel {

/// A key-value store kept as one file per key in a folder, so that any file-sync tool can carry it
/// between machines. Writes are atomic; the folder is watched, and a change that did not come from
/// this object is announced through `didChangeExternally` (bytes equal to our own last write are
/// not a change). Values above `maxValueBytes` are neither written nor read.
class KeyValueStore
    : public KeyValueNotificationCenter
    , public KeyValueSyncing
{
    Q_OBJECT
public:
    static constexpr qint64 maxValueBytes = 1024 * 1024;

    /// The store of this user: `~/.local/share/Quorvel/KeyValueStore`. Lives on the main thread.
    static KeyValueStore &defaultStore();
    static QString defaultFolder();

    explicit KeyValueStore(const QString &folder, QObject *parent = nullptr);

    QString folder() const { return m_folder; }
    /// The file that holds `key`'s value.
    QString filePath(const QString &key) const;

    std::optional<QByteArray> dataForKey(const QString &key) const override;
    void setDataForKey(const std::optional<QByteArray> &data, const QString &key) override;
    /// Looks for changes made by others now instead of waiting for the watcher; returns true.
    bool synchronize() override;

private:
    void watchFolder();
    void scheduleScan();
    void scan();

    QString m_folder;
    QFileSystemWatcher m_watcher;
    QTimer m_scanTimer;
    mutable QMutex m_mutex;
    /// The bytes each key held when we last wrote or announced it (a missing key is absent).
    QHash<QString, QByteArray> m_known;
};

} // namespace quorvel
