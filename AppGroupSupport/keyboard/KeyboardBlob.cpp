#include "AppGroupSupport/keyboard/KeyboardBlob.h"

#include <QFile>

namespace quorvel {

namespace {

// Keeps the file open for as long as its mapping is used.
struct MappedFile {
    QFile file;
    uchar *address = nullptr;
    ~MappedFile()
    {
        if (address)
            file.unmap(address);
    }
};

} // namespace

KeyboardBlob::KeyboardBlob() = default;

KeyboardBlob KeyboardBlob::fromBytes(const void *bytes, std::uint64_t size)
{
    KeyboardBlob blob;
    if (size == 0)
        return blob;
    std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
    std::memcpy(copy.get(), bytes, size);
    blob.m_data = copy.get();
    blob.m_size = size;
    blob.m_owner = std::shared_ptr<const void>(copy, copy.get());
    return blob;
}

KeyboardBlob KeyboardBlob::fromBytes(const QByteArray &bytes)
{
    return fromBytes(bytes.constData(), std::uint64_t(bytes.size()));
}

std::optional<KeyboardBlob> KeyboardBlob::mapFile(const QString &path, QString *error)
{
    auto mapped = std::make_shared<MappedFile>();
    mapped->file.setFileName(path);
    if (!mapped->file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = mapped->file.errorString();
        return std::nullopt;
    }
    KeyboardBlob blob;
    const qint64 size = mapped->file.size();
    if (size <= 0)
        return blob;
    mapped->address = mapped->file.map(0, size);
    if (!mapped->address) {
        if (error)
            *error = mapped->file.errorString();
        return std::nullopt;
    }
    blob.m_data = mapped->address;
    blob.m_size = std::uint64_t(size);
    blob.m_owner = mapped;
    return blob;
}

} // namespace quorvel
