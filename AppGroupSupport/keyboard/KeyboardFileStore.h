#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

// Small file helpers shared by the keyboard's two app-group stores.
namespace quorvel::KeyboardFileStore {

/// What identifies one version of a store file: its modification time (nanoseconds since 1970)
/// and its inode. Every write replaces the file, so the inode tells two writes apart even when
/// they fall within one tick of the file system's clock (mtimes are coarse on Linux).
struct FileStamp
{
    std::int64_t mtime = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp &) const = default;
};

/// The file's stamp, or absent when its attributes cannot be read.
std::optional<FileStamp> stamp(const QString &path);

/// True when `current` is a later version than `last`: a later modification time, or the same
/// time on another inode. An earlier time never counts.
bool isNewer(const FileStamp &current, const std::optional<FileStamp> &last);

struct FileRead
{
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

} // namespace quorvel::KeyboardFileStore
