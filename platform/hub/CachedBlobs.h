#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stop_token>

/// The large files of the hub tools' cache, checked against the SHA-256 each is stored under before
/// Quorvel trusts them. The hub tools keep such a file once, as "blobs/<sha256>", and link each
/// snapshot's name to it; nothing checks the bytes once they are there. What was found is kept in
/// Quorvel's own cache folder, by the stored file's inode, size and change times, so each file is
/// hashed once; a file that did not match (or failed to load) is not used again while it is the
/// same file. The hub tools' files themselves are never changed.
namespace quorvel::hub {

struct CachedBlob {
    QString file; ///< the name in the snapshot ("model.safetensors")
    QString path; ///< the stored file, links resolved
    QString sha256; ///< the digest it is stored under
    qint64 size = 0;
};

/// The files of `files` in the snapshot `folder` that link to a stored file named by a SHA-256.
QList<CachedBlob> cachedBlobs(const QString &folder, const QStringList &files);

/// Whether `folder` lies in the hub tools' cache layout ("…/snapshots/<commit>").
bool isHubCacheSnapshot(const QString &folder);

enum class BlobVerdict { unknown, verified, rejected };

/// Where the verdicts are kept: "<user cache>/Quorvel/CheckedHubFiles.json".
QString checkedBlobsFile();

/// What is known of `blob` as it is now; unknown once the file changed.
BlobVerdict blobVerdict(const CachedBlob &blob, const QString &memory = checkedBlobsFile());

/// Hashes `blob` unless its verdict is known, and keeps the outcome. `progress` gets the fraction
/// of the bytes read. Throws CancellationError when stopped, std::runtime_error when unreadable.
BlobVerdict verifyBlob(const CachedBlob &blob, const std::function<void(double)> &progress, std::stop_token stop,
                       const QString &memory = checkedBlobsFile());

/// Verifies every stored file of `files` in the snapshot `folder` (see verifyBlob), `progress`
/// getting the fraction of all their bytes; the first one that did not match, if any.
std::optional<CachedBlob> firstDamagedBlob(const QString &folder, const QStringList &files,
                                           const std::function<void(double)> &progress, std::stop_token stop,
                                           const QString &memory = checkedBlobsFile());

/// Whether a stored file of `files` in `folder` is known not to be used.
bool hasRejectedBlob(const QString &folder, const QStringList &files, const QString &memory = checkedBlobsFile());

/// Keeps `blob` as not to be used again (its copy failed to load).
void rejectBlob(const CachedBlob &blob, const QString &memory = checkedBlobsFile());

} // namespace quorvel::hub
