#include "AppGroupSupport/keyboard/KeyboardFileStore.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace quorvel::KeyboardFileStore {

std::optional<FileStamp> stamp(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return FileStamp{std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, std::uint64_t(info.st_ino)};
}

bool isNewer(const FileStamp &current, const std::optional<FileStamp> &last)
{
    if (!last)
        return true;
    return current.mtime > last->mtime || (current.mtime == last->mtime && current.inode != last->inode);
}

FileRead readWholeFile(const QString &path)
{
    FileRead result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!QFile::exists(path) && file.error() == QFileDevice::OpenError) {
            result.outcome = FileRead::Outcome::missing;
        } else {
            result.outcome = FileRead::Outcome::failed;
            result.error = file.errorString();
        }
        return result;
    }
    result.bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        result.outcome = FileRead::Outcome::failed;
        result.error = file.errorString();
        return result;
    }
    result.outcome = FileRead::Outcome::ok;
    return result;
}

QString decodingFailureText()
{
    return QStringLiteral("The data couldn't be read because it isn't in the correct format.");
}

void appendJsonString(QByteArray &out, const QString &value)
{
    static const char hex[] = "0123456789abcdef";
    out.append('"');
    const QByteArray utf8 = value.toUtf8();
    for (const char ch : utf8) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (byte) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (byte < 0x20) {
                out.append("\\u00");
                out.append(hex[byte >> 4]);
                out.append(hex[byte & 0xF]);
            } else {
                out.append(ch);
            }
        }
    }
    out.append('"');
}

} // namespace quorvel::KeyboardFileStore
