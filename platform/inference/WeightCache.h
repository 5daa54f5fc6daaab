#pragma once

#include "platform/inference/WeightMatrix.h"

#include <QByteArray>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QSaveFile;

namespace quorvel::inference {

/// Converted weight matrices kept in a file of Quorvel's own cache folder (never beside the
/// checkpoint, whose folder may be another tool's, read-only or shared), so that the
/// next load reads them in place of converting every parameter again (the bytes of the matrices
/// are read and checked in slices on the shared pool).
///
/// The file is trusted only for the same source file (size, modification time, inode and
/// status-change time; callers put its verified content digest into `key` where they know it),
/// the same conversion settings (`key`) and this version of its layout; any other file, and a truncated
/// or damaged one (a checksum covers it all), reads as absent. An absent cache is written while
/// the matrices are converted and replaces the old file atomically at commit(); a load that fails
/// leaves the old file as it was.
class WeightCache
{
public:
    WeightCache(std::filesystem::path file, std::filesystem::path source, QByteArray key);

    /// The cache file of `source` in Quorvel's cache folder, one per checkpoint path and `kind`
    /// ("q8cache", "q4cache").
    static std::filesystem::path fileFor(const std::filesystem::path &source, const char *kind);
    ~WeightCache();
    WeightCache(const WeightCache &) = delete;
    WeightCache &operator=(const WeightCache &) = delete;

    /// What a cache keeps of its source to know it again: size, modification and status-change
    /// times and inode (empty when the file cannot be read). Other caches of derived data share it.
    static QByteArray sourceIdentity(const std::filesystem::path &source);
    /// The checksum this cache keeps of its contents, for other caches of derived data.
    static std::uint64_t checksum(const void *data, std::size_t bytes);

    /// Whether a valid cache was read (every matrix is then expected from take()).
    bool hit() const { return m_hit; }
    /// The cached matrix `name` if it has this shape and format (each name once).
    std::optional<WeightMatrix> take(const std::string &name, int rows, int cols, MatrixFormat format,
                                     int groupSize);
    /// Records a matrix converted this time (written when the cache was absent).
    void add(const std::string &name, const WeightMatrix &matrix);
    /// Finishes the file: replaces the old cache with the one written during this load. A cache
    /// that was read but missed a matrix is removed, so that the next load writes it afresh.
    /// Failures to write are logged, never thrown: the cache only saves time.
    void commit();

private:
    std::filesystem::path m_file;
    QByteArray m_header;
    bool m_hit = false;
    bool m_missed = false;
    std::map<std::string, WeightMatrix> m_cached;
    std::unique_ptr<QSaveFile> m_writer;
    struct Checksum;
    std::unique_ptr<Checksum> m_sum; ///< of everything written after the header
    std::uint64_t m_count = 0;

    bool read();
    void write(const void *data, std::size_t bytes);
};

} // namespace quorvel::inference
