#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// Small file helpers shared by the keyboard's two app-group stores.
namespace quorvel::KeyboardFileStore {

/// The file's modification time in nanoseconds since 1970, or absent when it cannot be read.
std::optional<std::int64_t> modificationTime(const QString &path);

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
void appendJsonString(QByteArray &out, const QString &value);

} // namespace quorvel::KeyboardFileStore
