#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

// Small file helpers shared by the keyboard's two app-group stores.
namespace quorvel::KeyboardFileStore {

/// What identifies one version of a store file: its modification time (nanoseconds since 1970)
/// and its inode. Every write replaces the file, so the inode tells two writes apart even when
/// they fall within one tick of the file system's clock (mtimes are coarse on Linux).
struct FileStamp {
    std::int64_t mtime = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp &) const = default;
};

/// The file's stamp, or absent when its attributes cannot be read.
std::optional<FileStamp> stamp(const QString &path);

/// True when `current` is a later version than `last`: a later modification time, or the same
/// time on another inode. An earlier time never counts.
bool isNewer(const FileStamp &current, const std::optional<FileStamp> &last);

struct FileRead {
    enum class Outcome { ok, missing, failed };
    Outcome outcome = Outcome::missing;
    QByteArray bytes;
    QString error;
};
FileRead readWholeFile(const QString &path);

/// The text logged when a stored file does not have the expected shape.
QString decodingFailureText();

/// Appends `value` to `out` as a JSON string literal.
void appendJsonString(std::string &out, const QString &value);

/// `fileName` in the app-group container, or absent without one.
std::optional<QString> appGroupFile(const QString &fileName);

/// Reads the store file at `path` and hands its bytes to `decode`, which throws
/// json::DecodingError when they are damaged. A missing file is not handed on; an unreadable or
/// damaged one is logged as `what`'s, and a damaged one is kept aside instead of letting the next
/// write replace it. Returns the stamp taken before reading, or absent when the file is missing.
std::optional<FileStamp> load(const QString &path, const std::function<void(const QByteArray &)> &decode,
                              QMessageLogger::CategoryFunction category, const char *what);

/// Creates the file's folder and writes `encode()`'s bytes atomically; failures are logged as
/// `what`'s. Returns the written file's stamp, or absent when nothing was written.
std::optional<FileStamp> persist(const QString &path, const std::function<QByteArray()> &encode,
                                 QMessageLogger::CategoryFunction category, const char *what);

/// The file behind one keyboard store, holding a `T`, and the stamp of the version last read or
/// written, so that the store notices when another process of the group replaced it. Without a
/// path the store lives in memory only and every call does nothing. Used on the store's queue.
template <typename T> class StoreFile
{
public:
    using Decode = T (*)(const QByteArray &);

    StoreFile(std::optional<QString> path, Decode decode, QMessageLogger::CategoryFunction category, const char *what)
        : m_path(std::move(path))
        , m_decode(decode)
        , m_category(category)
        , m_what(what)
    { }

    const std::optional<QString> &path() const { return m_path; }

    /// The file's value, or an empty one when it is missing or damaged.
    T load()
    {
        Loaded loaded = read();
        m_lastLoaded = loaded.stamp;
        return std::move(loaded.value);
    }

    /// Replaces `value` with the file's when another process wrote it since this one last read
    /// or wrote it.
    void reloadIfChanged(T &value)
    {
        if (!m_path)
            return;
        const std::optional<FileStamp> current = stamp(*m_path);
        if (!current || !isNewer(*current, m_lastLoaded))
            return;
        Loaded loaded = read();
        value = std::move(loaded.value);
        m_lastLoaded = loaded.stamp ? loaded.stamp : current;
    }

    /// Writes `encode()`'s bytes; `encode` runs only once the folder exists.
    void persist(const std::function<QByteArray()> &encode)
    {
        if (!m_path)
            return;
        if (const std::optional<FileStamp> written = KeyboardFileStore::persist(*m_path, encode, m_category, m_what))
            m_lastLoaded = written;
    }

private:
    struct Loaded {
        T value{};
        std::optional<FileStamp> stamp;
    };

    Loaded read()
    {
        Loaded loaded;
        if (m_path)
            loaded.stamp = KeyboardFileStore::load(
                *m_path, [&](const QByteArray &bytes) { loaded.value = m_decode(bytes); }, m_category, m_what);
        return loaded;
    }

    std::optional<QString> m_path;
    Decode m_decode;
    QMessageLogger::CategoryFunction m_category;
    const char *m_what;
    std::optional<FileStamp> m_lastLoaded;
};

} // namespace quorvel::KeyboardFileStore
