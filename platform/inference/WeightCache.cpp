#include "platform/inference/WeightCache.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>

#include <cstring>
#include <system_error>

#include <sys/stat.h>

namespace quorvel::inference {

namespace {

Q_LOGGING_CATEGORY(lcWeightCache, "com.quorvel.platform.WeightCache", QtInfoMsg)

// Raised with every change to what the file holds or how matrices lie in memory.
constexpr std::uint32_t kVersion = 2;
constexpr char kMagic[8] = {'Q', 'V', 'W', 'C', 'A', 'C', 'H', 'E'};
constexpr char kEnd[8] = {'Q', 'V', 'W', 'C', '-', 'E', 'N', 'D'};
constexpr std::size_t kMaxName = 4096;

} // namespace

// FNV-style mixing over 8-byte words in four independent lanes (several GB/s; a bit flip or a
// stray block anywhere changes it).
struct WeightCache::Checksum {
    std::uint64_t lanes[4] = {0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u, 0x27D4EB2F165667C5u};
    std::uint64_t tail = 0;

    static constexpr std::size_t kSlice = std::size_t(1) << 20;

    // In slices of kSlice from the start of each item, whether the item comes whole (writing) or
    // already sliced (reading), so that both see the same sum.
    void add(const void *data, std::size_t bytes)
    {
        const auto *p = static_cast<const unsigned char *>(data);
        for (std::size_t done = 0; done < bytes; done += kSlice)
            addSlice(p + done, std::min(kSlice, bytes - done));
    }

    void addSlice(const unsigned char *p, std::size_t bytes)
    {
        std::size_t i = 0;
        constexpr std::uint64_t prime = 0x100000001B3u;
        for (; i + 32 <= bytes; i += 32)
            for (int l = 0; l < 4; ++l) {
                std::uint64_t w;
                std::memcpy(&w, p + i + 8 * l, 8);
                lanes[l] = (lanes[l] ^ w) * prime;
            }
        for (; i < bytes; ++i)
            tail = (tail ^ p[i]) * prime;
        // Record the length, so that moving bytes between parts changes the sum.
        tail = (tail ^ bytes) * prime;
    }
    std::uint64_t value() const
    {
        std::uint64_t h = tail;
        for (std::uint64_t l : lanes)
            h = (h ^ l) * 0x100000001B3u + (h >> 29);
        return h;
    }
};

namespace {

QByteArray headerFor(const std::filesystem::path &source, const QByteArray &key)
{
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0)
        return {};
    QByteArray header(kMagic, sizeof kMagic);
    auto put = [&](auto value) { header.append(reinterpret_cast<const char *>(&value), sizeof value); };
    put(kVersion);
    put(std::uint64_t(info.st_size));
    put(std::int64_t(info.st_mtim.tv_sec));
    put(std::int64_t(info.st_mtim.tv_nsec));
    // The inode and status-change time as well: a file swapped in (copied or moved over, its
    // modification time set back) changes them, and no tool can set them back.
    put(std::uint64_t(info.st_ino));
    put(std::int64_t(info.st_ctim.tv_sec));
    put(std::int64_t(info.st_ctim.tv_nsec));
    put(std::uint32_t(key.size()));
    header.append(key);
    return header;
}

} // namespace

WeightCache::WeightCache(std::filesystem::path file, std::filesystem::path source, QByteArray key)
    : m_file(std::move(file))
    , m_header(headerFor(source, key))
{
    if (m_header.isEmpty())
        return;
    m_hit = read();
    if (m_hit)
        return;
    qCInfo(lcWeightCache) << "converting the weights afresh:" << QString::fromStdString(m_file.string())
                          << "is absent, stale or damaged";
    m_cached.clear();
    m_writer = std::make_unique<QSaveFile>(QString::fromStdString(m_file.string()));
    if (!m_writer->open(QIODevice::WriteOnly)) {
        qCWarning(lcWeightCache) << "cannot write" << m_writer->fileName() << m_writer->errorString();
        m_writer.reset();
        return;
    }
    m_writer->write(m_header);
    m_sum = std::make_unique<Checksum>();
}

WeightCache::~WeightCache()
{
    if (m_writer)
        m_writer->cancelWriting();
}

bool WeightCache::read()
{
    QFile file(QString::fromStdString(m_file.string()));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    const qint64 trailer = 8 + 8 + sizeof kEnd;
    if (size < m_header.size() + trailer || file.read(m_header.size()) != m_header)
        return false;
    // The trailer first: a file cut short, or one from a run that stopped half-way, ends elsewhere.
    std::uint64_t count = 0, expected = 0;
    char end[sizeof kEnd];
    if (!file.seek(size - trailer) || file.read(reinterpret_cast<char *>(&count), 8) != 8
        || file.read(reinterpret_cast<char *>(&expected), 8) != 8 || file.read(end, sizeof end) != sizeof end
        || std::memcmp(end, kEnd, sizeof end) != 0 || !file.seek(m_header.size()))
        return false;
    const qint64 payloadEnd = size - trailer;
    Checksum sum;
    auto readExact = [&](void *out, std::size_t bytes) {
        if (file.pos() + qint64(bytes) > payloadEnd)
            return false;
        // In slices, so the checksum reads each one while it is still in the cache.
        auto *p = static_cast<char *>(out);
        for (std::size_t done = 0; done < bytes;) {
            const std::size_t n = std::min(bytes - done, Checksum::kSlice);
            if (file.read(p + done, qint64(n)) != qint64(n))
                return false;
            sum.add(p + done, n);
            done += n;
        }
        return true;
    };
    for (std::uint64_t m = 0; m < count; ++m) {
        std::uint32_t nameLength = 0;
        std::int32_t shape[4] = {}; // format, rows, cols, group size
        if (!readExact(&nameLength, 4) || nameLength == 0 || nameLength > kMaxName)
            return false;
        std::string name(nameLength, '\0');
        if (!readExact(name.data(), nameLength) || !readExact(shape, sizeof shape))
            return false;
        if (shape[0] < int(MatrixFormat::f32) || shape[0] > int(MatrixFormat::q4))
            return false;
        auto matrix = WeightMatrix::fromStorage(MatrixFormat(shape[0]), shape[1], shape[2], shape[3],
                                                [&](int, std::size_t bytes, std::byte *out) {
                                                    std::uint64_t stored = 0;
                                                    return readExact(&stored, 8) && stored == bytes
                                                        && readExact(out, bytes);
                                                });
        if (!matrix || !m_cached.emplace(std::move(name), std::move(*matrix)).second)
            return false;
    }
    return file.pos() == payloadEnd && sum.value() == expected;
}

std::optional<WeightMatrix> WeightCache::take(const std::string &name, int rows, int cols, MatrixFormat format,
                                              int groupSize)
{
    const auto it = m_cached.find(name);
    if (it == m_cached.end() || it->second.rows() != rows || it->second.cols() != cols
        || it->second.format() != format || (format != MatrixFormat::f32 && it->second.groupSize() != groupSize)) {
        m_missed = m_missed || m_hit;
        return std::nullopt;
    }
    WeightMatrix matrix = std::move(it->second);
    m_cached.erase(it);
    return matrix;
}

void WeightCache::write(const void *data, std::size_t bytes)
{
    if (!m_writer)
        return;
    m_sum->add(data, bytes);
    if (m_writer->write(static_cast<const char *>(data), qint64(bytes)) != qint64(bytes)) {
        qCWarning(lcWeightCache) << "cannot write" << m_writer->fileName() << m_writer->errorString();
        m_writer->cancelWriting();
        m_writer.reset();
    }
}

void WeightCache::add(const std::string &name, const WeightMatrix &matrix)
{
    if (!m_writer)
        return;
    const std::uint32_t nameLength = std::uint32_t(name.size());
    const std::int32_t shape[4] = {std::int32_t(matrix.format()), matrix.rows(), matrix.cols(), matrix.groupSize()};
    write(&nameLength, 4);
    write(name.data(), name.size());
    write(shape, sizeof shape);
    for (const std::span<const std::byte> part : matrix.storage()) {
        const std::uint64_t bytes = part.size();
        write(&bytes, 8);
        write(part.data(), part.size());
    }
    ++m_count;
}

void WeightCache::commit()
{
    if (m_missed) {
        qCInfo(lcWeightCache) << "dropping" << QString::fromStdString(m_file.string()) << "(it lacks a matrix)";
        std::error_code ignored;
        std::filesystem::remove(m_file, ignored);
        return;
    }
    if (!m_writer)
        return;
    const std::uint64_t checksum = m_sum->value();
    bool ok = m_writer->write(reinterpret_cast<const char *>(&m_count), 8) == 8
        && m_writer->write(reinterpret_cast<const char *>(&checksum), 8) == 8
        && m_writer->write(kEnd, sizeof kEnd) == qint64(sizeof kEnd);
    ok = ok && m_writer->commit();
    if (!ok)
        qCWarning(lcWeightCache) << "cannot write" << m_writer->fileName() << m_writer->errorString();
    m_writer.reset();
}

} // namespace quorvel::inference
