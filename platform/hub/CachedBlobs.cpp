#include "platform/hub/CachedBlobs.h"

#include "platform/hub/ModelHub.h"
#include "support/Async.h"
#include "support/Logging.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>

QUORVEL_LOG(lcCachedBlobs, "platform", "CachedBlobs")

namespace quorvel::hub {

namespace {

QMutex &memoryLock()
{
    static QMutex lock;
    return lock;
}

// The stored file as it is now; a file copied or moved over changes the inode or change time.
QJsonObject identityOf(const CachedBlob &blob)
{
    struct stat info {};
    if (::stat(QFile::encodeName(blob.path).constData(), &info) != 0)
        return {};
    return QJsonObject{{"sha256", blob.sha256},
                       {"size", QString::number(qint64(info.st_size))},
                       {"inode", QString::number(quint64(info.st_ino))},
                       {"mtime", QStringLiteral("%1.%2").arg(qint64(info.st_mtim.tv_sec)).arg(info.st_mtim.tv_nsec)},
                       {"ctime", QStringLiteral("%1.%2").arg(qint64(info.st_ctim.tv_sec)).arg(info.st_ctim.tv_nsec)}};
}

QJsonObject readMemory(const QString &memory)
{
    QFile file(memory);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.read(16 * 1024 * 1024)).object();
}

void keep(const CachedBlob &blob, BlobVerdict verdict, const QString &memory)
{
    QJsonObject entry = identityOf(blob);
    if (entry.isEmpty())
        return;
    entry.insert("verdict", verdict == BlobVerdict::verified ? "verified" : "rejected");
    QMutexLocker lock(&memoryLock());
    QJsonObject all = readMemory(memory);
    all.insert(blob.path, entry);
    QDir().mkpath(QFileInfo(memory).absolutePath());
    QSaveFile out(memory);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(all).toJson(QJsonDocument::Compact)) < 0 ||
        !out.commit())
        qCWarning(lcCachedBlobs, "Couldn't keep the check of %s in %s: %s", qUtf8Printable(blob.path),
                  qUtf8Printable(memory), qUtf8Printable(out.errorString()));
}

} // namespace

QList<CachedBlob> cachedBlobs(const QString &folder, const QStringList &files)
{
    static const QRegularExpression sha256(QStringLiteral("^[0-9a-f]{64}$"));
    QList<CachedBlob> blobs;
    for (const QString &file : files) {
        if (!isSafeRelativePath(file))
            continue;
        const QFileInfo link(folder + u'/' + file);
        if (!link.isSymLink())
            continue;
        const QFileInfo target(link.canonicalFilePath());
        if (target.dir().dirName() == u"blobs" && sha256.match(target.fileName()).hasMatch() && target.isFile())
            blobs.append({file, target.absoluteFilePath(), target.fileName(), target.size()});
    }
    return blobs;
}

bool isHubCacheSnapshot(const QString &folder)
{
    const QDir snapshot(folder);
    QDir parent(folder);
    return parent.cdUp() && parent.dirName() == u"snapshots" && !snapshot.dirName().isEmpty();
}

QString checkedBlobsFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/Quorvel/CheckedHubFiles.json");
}

BlobVerdict blobVerdict(const CachedBlob &blob, const QString &memory)
{
    const QJsonObject now = identityOf(blob);
    if (now.isEmpty())
        return BlobVerdict::unknown;
    QJsonObject kept;
    {
        QMutexLocker lock(&memoryLock());
        kept = readMemory(memory).value(blob.path).toObject();
    }
    const QString verdict = kept.take("verdict").toString();
    if (kept != now)
        return BlobVerdict::unknown;
    if (verdict == u"verified")
        return BlobVerdict::verified;
    if (verdict == u"rejected")
        return BlobVerdict::rejected;
    return BlobVerdict::unknown;
}

BlobVerdict verifyBlob(const CachedBlob &blob, const std::function<void(double)> &progress, std::stop_token stop,
                       const QString &memory)
{
    const BlobVerdict known = blobVerdict(blob, memory);
    if (known != BlobVerdict::unknown)
        return known;
    QFile in(blob.path);
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error(
            QStringLiteral("Couldn't read %1: %2").arg(blob.path, in.errorString()).toStdString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(4 * 1024 * 1024, Qt::Uninitialized);
    const qint64 size = std::max<qint64>(1, in.size());
    qint64 done = 0;
    for (;;) {
        checkCancellation(stop);
        const qint64 count = in.read(block.data(), block.size());
        if (count < 0)
            throw std::runtime_error(
                QStringLiteral("Couldn't read %1: %2").arg(blob.path, in.errorString()).toStdString());
        if (count == 0)
            break;
        hash.addData(QByteArrayView(block.constData(), count));
        done += count;
        if (progress)
            progress(std::min(1.0, double(done) / double(size)));
    }
    const bool matches = QString::fromLatin1(hash.result().toHex()) == blob.sha256;
    const BlobVerdict verdict = matches ? BlobVerdict::verified : BlobVerdict::rejected;
    if (!matches)
        qCCritical(lcCachedBlobs,
                   "The model hub cache's %s (%s) does not match the SHA-256 it is stored under; Quorvel does not "
                   "use it. The hub's own files are left as they are.",
                   qUtf8Printable(blob.file), qUtf8Printable(blob.path));
    keep(blob, verdict, memory);
    return verdict;
}

std::optional<CachedBlob> firstDamagedBlob(const QString &folder, const QStringList &files,
                                           const std::function<void(double)> &progress, std::stop_token stop,
                                           const QString &memory)
{
    const QList<CachedBlob> blobs = cachedBlobs(folder, files);
    qint64 total = 0;
    for (const CachedBlob &blob : blobs)
        total += blob.size;
    qint64 before = 0;
    for (const CachedBlob &blob : blobs) {
        const auto report = [&](double fraction) {
            if (progress && total > 0)
                progress(std::min(1.0, (double(before) + fraction * double(blob.size)) / double(total)));
        };
        if (verifyBlob(blob, report, stop, memory) == BlobVerdict::rejected)
            return blob;
        before += blob.size;
    }
    return std::nullopt;
}

bool hasRejectedBlob(const QString &folder, const QStringList &files, const QString &memory)
{
    const QList<CachedBlob> blobs = cachedBlobs(folder, files);
    return std::any_of(blobs.cbegin(), blobs.cend(),
                       [&](const CachedBlob &blob) { return blobVerdict(blob, memory) == BlobVerdict::rejected; });
}

void rejectBlob(const CachedBlob &blob, const QString &memory)
{
    keep(blob, BlobVerdict::rejected, memory);
}

} // namespace quorvel::hub
