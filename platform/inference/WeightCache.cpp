/*
 * Keeps converted weight matrices in a file per source and kind, so that a later run can load them
 * instead of converting again. The constructor builds a header from the source's identity and the
 * caller's key, then either loads and checks an existing file into m_cached or opens a writer for
 * a new one. With a loaded file, take() hands matrices out by name; with a writer, add() streams
 * them to disk while m_sum follows the bytes. commit() comes last: it seals a new file, or deletes
 * a loaded one in which take() missed something. read() must consume the same items in the same
 * order as add() writes them, because the checksum depends on where each item starts.
 */
#include "platform/inference/WeightCache.h"

#include "platform/inference/ThreadPool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::inference {

namespace {

Q_LOGGING_CATEGORY(lcWeightCache, "com.quorvel.platform.WeightCache", QtInfoMsg)

// Raised with every change to what the file holds or how matrices lie in memory.
constexpr std::uint32_t kVersion = 3;
constexpr char kMagic[8] = {'Q', 'V', 'W', 'C', 'A', 'C', 'H', 'E'};
constexpr char kEnd[8] = {'Q', 'V', 'W', 'C', '-', 'E', 'N', 'D'};
// Bounds the name length read from a file before its sum is known, so a damaged length cannot ask
// for gigabytes.
constexpr std::size_t kMaxName = 4096;

} // namespace

// FNV-style mixing over 8-byte words in four independent lanes (several GB/s; a bit flip or a
// stray block anywhere changes it). Each item written is summed in slices of kSlice from its start,
// every slice on its own, and the slices' sums are folded in order: a reader checks the slices of
// the bulk data on several threads at once and gets the same value.
struct WeightCache::Checksum {
    std::uint64_t folded = 0x9E3779B97F4A7C15u;

    // Part of the stored value: with another slice size, the same bytes of a long item give
    // another sum.
    static constexpr std::size_t kSlice = std::size_t(1) << 20;

    // An item of 2.5 MiB folds three sums, of 1, 1 and 0.5 MiB. The next item starts a slice of
    // its own, so the same bytes split into other items can give another value. An empty item
    // folds nothing.
    void add(const void *data, std::size_t bytes)
    {
        const auto *p = static_cast<const unsigned char *>(data);
        for (std::size_t done = 0; done < bytes; done += kSlice)
            fold(slice(p + done, std::min(kSlice, bytes - done)));
    }

    // Chains each sum into the state left by the one before, so the order of the calls counts.
    void fold(std::uint64_t sliceSum) { folded = ((folded << 23 | folded >> 41) ^ sliceSum) * 0x100000001B3u; }

    // Whole 32-byte blocks go through the lanes, one word each, and the rest byte by byte into the
    // tail: 100 bytes make three blocks and four tail bytes. It keeps no state between calls, so
    // threads can sum different slices at once.
    static std::uint64_t slice(const unsigned char *p, std::size_t bytes)
    {
        std::uint64_t lanes[4] = {0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u, 0x27D4EB2F165667C5u};
        std::uint64_t tail = 0;
        std::size_t i = 0;
        constexpr std::uint64_t prime = 0x100000001B3u;
        for (; i + 32 <= bytes; i += 32)
            for (int l = 0; l < 4; ++l) {
                std::uint64_t w;
                // Copied rather than read through a cast pointer, since p need not be aligned to 8
                // bytes.
                std::memcpy(&w, p + i + 8 * l, 8);
                lanes[l] = (lanes[l] ^ w) * prime;
            }
        for (; i < bytes; ++i)
            tail = (tail ^ p[i]) * prime;
        // Record the length, so that moving bytes between parts changes the sum.
        std::uint64_t h = (tail ^ bytes) * prime;
        for (std::uint64_t l : lanes)
            h = (h ^ l) * prime + (h >> 29);
        return h;
    }
    std::uint64_t value() const { return folded; }
};

namespace {

// The result is empty when the source cannot be examined. Otherwise it is 8 bytes of magic, 4 of
// version, 48 of identity, 4 of key length and the key, so a 10-byte key makes 74 bytes. The
// length stands before the key so that a key which is only the beginning of the stored one does
// not match.
QByteArray headerFor(const std::filesystem::path &source, const QByteArray &key)
{
    const QByteArray identity = WeightCache::sourceIdentity(source);
    if (identity.isEmpty())
        return {};
    QByteArray header(kMagic, sizeof kMagic);
    auto put = [&](auto value) { header.append(reinterpret_cast<const char *>(&value), sizeof value); };
    put(kVersion);
    header.append(identity);
    put(std::uint32_t(key.size()));
    header.append(key);
    return header;
}

} // namespace

// Six 8-byte fields in the machine's own byte order, compared only as a whole. Empty means that
// stat failed.
QByteArray WeightCache::sourceIdentity(const std::filesystem::path &source)
{
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0)
        return {};
    QByteArray identity;
    auto put = [&](auto value) { identity.append(reinterpret_cast<const char *>(&value), sizeof value); };
    put(std::uint64_t(info.st_size));
    put(std::int64_t(info.st_mtim.tv_sec));
    put(std::int64_t(info.st_mtim.tv_nsec));
    // The inode and status-change time as well: a file swapped in (copied or moved over, its
    // modification time set back) changes them, and no tool can set them back.
    put(std::uint64_t(info.st_ino));
    put(std::int64_t(info.st_ctim.tv_sec));
    put(std::int64_t(info.st_ctim.tv_nsec));
    return identity;
}

std::uint64_t WeightCache::checksum(const void *data, std::size_t bytes)
{
    Checksum sum;
    sum.add(data, bytes);
    return sum.value();
}

// The hash of the absolute path keeps sources of the same name in different folders apart, and
// `kind` separates several caches of one source. The content plays no part: a changed source maps
// to the same file, whose header then no longer matches, and the new cache replaces it.
std::filesystem::path WeightCache::fileFor(const std::filesystem::path &source, const char *kind)
{
    const QString path = QFileInfo(QString::fromStdString(source.string())).absoluteFilePath();
    const QByteArray name =
        QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256).toHex().left(32);
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Quorvel/WeightCaches");
    QDir().mkpath(folder);
    return std::filesystem::path(QFile::encodeName(folder).toStdString()) /
           (name.toStdString() + '-' + QFile::encodeName(QFileInfo(path).fileName()).toStdString() + '.' + kind);
}

WeightCache::WeightCache(std::filesystem::path file, std::filesystem::path source, QByteArray key)
    : m_file(std::move(file))
    , m_header(headerFor(source, key))
{
    // Without an identity a cache could not be tied to its source, so nothing is read and no
    // writer is opened; add() and commit() then have nothing to write.
    if (m_header.isEmpty())
        return;
    m_hit = read();
    if (m_hit)
        return;
    qCInfo(lcWeightCache) << "converting the weights afresh:" << QString::fromStdString(m_file.string())
                          << "is absent, stale or damaged";
    // read() fills m_cached before it has checked the sum, so after a failure the map may hold
    // damaged or unfilled matrices that take() would hand out.
    m_cached.clear();
    m_writer = std::make_unique<QSaveFile>(QString::fromStdString(m_file.string()));
    if (!m_writer->open(QIODevice::WriteOnly)) {
        qCWarning(lcWeightCache) << "cannot write" << m_writer->fileName() << m_writer->errorString();
        m_writer.reset();
        return;
    }
    // Written past write(), so the header is not in the sum; read() compares it byte for byte
    // instead. From here on m_sum exists whenever m_writer does.
    m_writer->write(m_header);
    m_sum = std::make_unique<Checksum>();
}

WeightCache::~WeightCache()
{
    // Without a commit() the new content is dropped, and whatever file stood at the target path
    // stays as it was.
    if (m_writer)
        m_writer->cancelWriting();
}

// Returns true only when header, end mark, structure and checksum all agree. It works in two
// passes: the first walks the records and lets the matrices allocate their storage, the second
// fills that storage in parallel.
bool WeightCache::read()
{
    const int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const std::uint64_t size = std::uint64_t(info.st_size);
    // pread takes its offset as an argument and leaves the descriptor's position alone, so the
    // pool's threads can share `fd`. Short reads continue where they stopped; reaching the end of
    // the file early counts as failure.
    auto readAt = [fd](std::uint64_t offset, void *out, std::size_t bytes) {
        auto *p = static_cast<char *>(out);
        while (bytes > 0) {
            const ssize_t n = ::pread(fd, p, bytes, off_t(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            offset += std::uint64_t(n);
            bytes -= std::size_t(n);
        }
        return true;
    };
    const std::uint64_t headerSize = std::uint64_t(m_header.size());
    const std::uint64_t trailer = 8 + 8 + sizeof kEnd;
    // Also keeps `size - trailer` below from wrapping around; the trailer takes 24 bytes.
    if (size < headerSize + trailer)
        return false;
    {
        QByteArray header(m_header.size(), Qt::Uninitialized);
        if (!readAt(0, header.data(), std::size_t(headerSize)) || header != m_header)
            return false;
    }
    // The trailer first: a file cut short, or one from a run that stopped half-way, ends elsewhere.
    std::uint64_t count = 0, expected = 0;
    char end[sizeof kEnd];
    {
        char tail[trailer];
        if (!readAt(size - trailer, tail, sizeof tail))
            return false;
        std::memcpy(&count, tail, 8);
        std::memcpy(&expected, tail + 8, 8);
        std::memcpy(end, tail + 16, sizeof end);
    }
    if (std::memcmp(end, kEnd, sizeof end) != 0)
        return false;
    const std::uint64_t payloadEnd = size - trailer;

    // The small records (names, shapes, sizes) are read here, through a window of the file; the
    // matrices' bytes afterwards, in slices on the pool, each slice summed while it is in the cache.
    struct Slice {
        std::uint64_t offset;
        // Points into a matrix's own storage and is filled only after that matrix has been moved
        // into m_cached, so moving a WeightMatrix must leave its storage where it is.
        std::byte *out;
        std::size_t bytes;
        std::size_t sum; // its place in `sums`
    };
    std::vector<Slice> slices;
    std::vector<std::uint64_t> sums; // of every slice in file order; bulk slices filled in later
    std::uint64_t pos = headerSize;
    std::vector<char> window(std::size_t(64) << 10);
    std::uint64_t windowStart = 0, windowEnd = 0;
    // Reads one small item and appends its sums, just as one write() call added them. The window
    // is refilled when `pos` lies outside it, which is usual after bulk() has skipped over a
    // matrix's bytes.
    auto record = [&](void *out, std::size_t bytes) {
        if (bytes > payloadEnd - pos)
            return false;
        auto *p = static_cast<char *>(out);
        for (std::size_t done = 0; done < bytes;) {
            if (pos < windowStart || pos >= windowEnd) {
                const std::size_t n = std::size_t(std::min<std::uint64_t>(window.size(), payloadEnd - pos));
                if (!readAt(pos, window.data(), n))
                    return false;
                windowStart = pos;
                windowEnd = pos + n;
            }
            const std::size_t n = std::min<std::size_t>(bytes - done, std::size_t(windowEnd - pos));
            std::memcpy(p + done, window.data() + (pos - windowStart), n);
            done += n;
            pos += n;
        }
        for (std::size_t done = 0; done < bytes; done += Checksum::kSlice)
            sums.push_back(Checksum::slice(reinterpret_cast<const unsigned char *>(p) + done,
                                           std::min(Checksum::kSlice, bytes - done)));
        return true;
    };
    // Reads nothing yet: it notes where each slice goes and reserves its place in `sums`, so that
    // the file order is kept whichever thread finishes first.
    auto bulk = [&](std::byte *out, std::size_t bytes) {
        if (bytes > payloadEnd - pos)
            return false;
        for (std::size_t done = 0; done < bytes; done += Checksum::kSlice) {
            slices.push_back({pos + done, out + done, std::min(Checksum::kSlice, bytes - done), sums.size()});
            sums.push_back(0);
        }
        pos += bytes;
        return true;
    };
    for (std::uint64_t m = 0; m < count; ++m) {
        std::uint32_t nameLength = 0;
        std::int32_t shape[4] = {}; // format, rows, cols, group size
        if (!record(&nameLength, 4) || nameLength == 0 || nameLength > kMaxName)
            return false;
        std::string name(nameLength, '\0');
        if (!record(name.data(), nameLength) || !record(shape, sizeof shape))
            return false;
        // Checked before the cast to MatrixFormat. A format numbered outside f32 to q4 would be
        // refused here.
        if (shape[0] < int(MatrixFormat::f32) || shape[0] > int(MatrixFormat::q4))
            return false;
        // The shape is not checked by the sum yet: no format holds less than half a byte a weight,
        // so a damaged one cannot ask for memory far beyond the file's size.
        if (shape[1] < 1 || shape[2] < 1 || std::uint64_t(shape[1]) * std::uint64_t(shape[2]) / 2 > payloadEnd - pos)
            return false;
        // The shape determines how many bytes each part needs, and a part whose stored size
        // differs ends the load. The storage is still unfilled when this returns.
        auto matrix = WeightMatrix::fromStorage(MatrixFormat(shape[0]), shape[1], shape[2], shape[3],
                                                [&](int, std::size_t bytes, std::byte *out) {
                                                    std::uint64_t stored = 0;
                                                    return record(&stored, 8) && stored == bytes && bulk(out, bytes);
                                                });
        // A second matrix of the same name makes the whole file invalid.
        if (!matrix || !m_cached.emplace(std::move(name), std::move(*matrix)).second)
            return false;
    }
    // The count is not covered by the sum. One too small leaves bytes over and is caught here; one
    // too large makes record() run into the end of the payload.
    if (pos != payloadEnd)
        return false;
    // Only a hint to stop early while the threads run, hence the relaxed load. Each slice writes
    // its own element of `sums`, which no longer grows, so no lock is needed. The slices and sums
    // are locals, so parallelFor must not return before the work is done.
    std::atomic<bool> failed{false};
    ThreadPool::shared().parallelFor(slices.size(), 1, [&](std::size_t begin, std::size_t stop) {
        for (std::size_t i = begin; i < stop && !failed.load(std::memory_order_relaxed); ++i) {
            const Slice &s = slices[i];
            if (!readAt(s.offset, s.out, s.bytes)) {
                failed = true;
                return;
            }
            sums[s.sum] = Checksum::slice(reinterpret_cast<const unsigned char *>(s.out), s.bytes);
        }
    });
    if (failed)
        return false;
    // Folded in file order, not in the order the threads finished, to arrive at the writer's
    // value.
    Checksum sum;
    for (std::uint64_t v : sums)
        sum.fold(v);
    return sum.value() == expected;
}

// Moves the matrix out, so a second call for the same name finds nothing. The group size is not
// compared for f32.
std::optional<WeightMatrix> WeightCache::take(const std::string &name, int rows, int cols, MatrixFormat format,
                                              int groupSize)
{
    const auto it = m_cached.find(name);
    if (it == m_cached.end() || it->second.rows() != rows || it->second.cols() != cols
        || it->second.format() != format || (format != MatrixFormat::f32 && it->second.groupSize() != groupSize)) {
        // A miss counts only against a file that loaded; while a new one is being written, finding
        // nothing is expected.
        m_missed = m_missed || m_hit;
        return std::nullopt;
    }
    WeightMatrix matrix = std::move(it->second);
    m_cached.erase(it);
    return matrix;
}

// One call is one item of the checksum, so splitting or joining calls changes the format. After a
// failed write the writer is gone, and later add() and commit() calls do nothing.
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

// Does nothing when the file was loaded. A matrix named "ab" with a single part of 24 bytes takes
// 4 + 2 + 16 + 8 + 24 = 54 bytes.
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
    // The loaded file has no writer to complete it, so it is removed and the next run writes a
    // full one. If the removal fails, that run merely meets the same miss again.
    if (m_missed) {
        qCInfo(lcWeightCache) << "dropping" << QString::fromStdString(m_file.string()) << "(it lacks a matrix)";
        std::error_code ignored;
        std::filesystem::remove(m_file, ignored);
        return;
    }
    if (!m_writer)
        return;
    // Taken before the trailer, which goes straight to m_writer: the sum covers the records alone,
    // as in read().
    const std::uint64_t checksum = m_sum->value();
    bool ok = m_writer->write(reinterpret_cast<const char *>(&m_count), 8) == 8
        && m_writer->write(reinterpret_cast<const char *>(&checksum), 8) == 8
        && m_writer->write(kEnd, sizeof kEnd) == qint64(sizeof kEnd);
    // QSaveFile moves its temporary file over the target only here, so a reader does not meet a
    // half-written cache under the final name.
    ok = ok && m_writer->commit();
    if (!ok)
        qCWarning(lcWeightCache) << "cannot write" << m_writer->fileName() << m_writer->errorString();
    m_writer.reset();
}

} // namespace quorvel::inference
