#include "platform/hub/ModelHub.h"

#include "platform/hub/HubListing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace quorvel::hub {

namespace {
QString expandHome(const QString &path)
{
    if (path == u"~")
        return QDir::homePath();
    if (path.startsWith(u"~/"))
        return QDir::homePath() + path.mid(1);
    return path;
}

bool isSafeRepoId(const QString &repoId)
{
    const QStringList parts = repoId.split(u'/');
    return parts.size() == 2 && isSafeRelativePath(repoId);
}
} // namespace

QString defaultEndpoint()
{
    QString mirror = qEnvironmentVariable("HF_ENDPOINT").trimmed();
    while (mirror.endsWith(u'/'))
        mirror.chop(1);
    // Any mirror set is kept as it is: one without HTTPS is refused by the downloader, saying so.
    if (!mirror.isEmpty())
        return mirror;
    return QStringLiteral("https://huggingface.co");
}

bool isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(u'/') || path.contains(u'\\') || path.contains(QChar(0)))
        return false;
    for (const QString &segment : path.split(u'/')) {
        if (segment.isEmpty() || segment == u"." || segment == u"..")
            return false;
    }
    return true;
}

QString resolveAddress(const QString &baseURL, const QString &repoId, const QString &revision, const QString &path)
{
    // The characters a URL path may hold unencoded, "/" included.
    const QByteArray encoded = QUrl::toPercentEncoding(path, "/!$&'()*+,;=:@");
    return baseURL + u'/' + repoId + QStringLiteral("/resolve/") + revision + u'/' + QString::fromLatin1(encoded);
}

QString cacheDirectory()
{
    const QString hubCache = qEnvironmentVariable("HF_HUB_CACHE");
    if (!hubCache.isEmpty())
        return QDir::cleanPath(expandHome(hubCache));
    const QString home = qEnvironmentVariable("HF_HOME");
    if (!home.isEmpty())
        return QDir::cleanPath(expandHome(home) + QStringLiteral("/hub"));
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/huggingface/hub");
}

QString repoFolderName(const QString &repoId)
{
    return QStringLiteral("models--") + QString(repoId).replace(u'/', QStringLiteral("--"));
}

QString snapshotDirectory(const QString &cacheRoot, const QString &repoId, const QString &revision)
{
    return cacheRoot + u'/' + repoFolderName(repoId) + QStringLiteral("/snapshots/") + revision;
}

std::optional<QString> cachedSnapshot(const QString &repoId, const QString &revision, const QStringList &files,
                                      const QString &cacheRoot)
{
    if (cacheRoot.isEmpty() || !isSafeRepoId(repoId) || !isSafeRelativePath(revision) || revision.contains(u'/'))
        return std::nullopt;
    QString commit = revision;
    if (isUnresolvedPin(revision)) {
        // "The default branch on first download": the commit the hub tools fetched it at.
        QFile ref(cacheRoot + u'/' + repoFolderName(repoId) + QStringLiteral("/refs/main"));
        if (!ref.open(QIODevice::ReadOnly))
            return std::nullopt;
        commit = QString::fromLatin1(ref.read(100)).trimmed();
        if (!isCommitId(commit))
            return std::nullopt;
    }
    const QString folder = snapshotDirectory(cacheRoot, repoId, commit);
    if (!QFileInfo(folder).isDir())
        return std::nullopt;
    for (const QString &file : files) {
        if (!isSafeRelativePath(file) || !QFileInfo(folder + u'/' + file).isFile())
            return std::nullopt;
    }
    return folder;
}

std::optional<QString> contentDigest(const QString &folder, const QString &file)
{
    if (!isSafeRelativePath(file))
        return std::nullopt;
    if (const auto record = readPinRecord(folder)) {
        for (const ListedFile &listed : record->files)
            if (listed.path == file && !listed.sha256.isEmpty())
                return listed.sha256;
    }
    // The hub tools keep a large file once, under its SHA-256, and link the snapshot's name to it.
    const QFileInfo link(folder + u'/' + file);
    if (link.isSymLink()) {
        const QFileInfo target(link.symLinkTarget());
        static const QRegularExpression sha256(QStringLiteral("^[0-9a-f]{64}$"));
        if (target.dir().dirName() == u"blobs" && sha256.match(target.fileName()).hasMatch())
            return target.fileName();
    }
    return std::nullopt;
}

} // namespace quorvel::hub
