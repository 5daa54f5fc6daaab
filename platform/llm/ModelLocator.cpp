/*
 * Turns a repository identifier and revision into a folder inside the model hub's local cache,
 * using just the environment and the file system. findSnapshot checks both strings before it
 * builds a path from them, resolves a branch or tag to a commit, then tests that the snapshot
 * folder exists. missingModelFiles inspects a given folder and reports what it lacks. Lookups are
 * not cached, so results follow changes on disk.
 */
#include "platform/llm/ModelLocator.h"

#include "platform/llm/LanguageModelError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace quorvel::llm::ModelLocator {

namespace {

// A name such as "~user/models" comes back unchanged; "~/models" keeps its slash, because mid(1)
// drops just the tilde.
QString expandTilde(const QString &path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

bool isCommit(const QString &revision)
{
    static const QRegularExpression commit(QStringLiteral("^[0-9a-f]{40}$"));
    return commit.match(revision).hasMatch();
}

} // namespace

QString hubCacheDirectory(const QProcessEnvironment &environment)
{
    const QString hubCache = environment.value(QStringLiteral("HF_HUB_CACHE"));
    if (!hubCache.isEmpty())
        return expandTilde(hubCache);
    const QString home = environment.value(QStringLiteral("HF_HOME"));
    if (!home.isEmpty())
        return QDir(expandTilde(home)).filePath(QStringLiteral("hub"));
    return QDir(QDir::homePath()).filePath(QStringLiteral(".cache/huggingface/hub"));
}

bool isValidRepository(const QString &repository)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*$"));
    // The pattern permits dots after the first character, so "a..b/c" passes it and needs the
    // second test.
    return pattern.match(repository).hasMatch() && !repository.contains(QLatin1String(".."));
}

bool isValidRevision(const QString &revision)
{
    // Slashes are allowed for branch names such as "feature/x"; a leading slash or dot is not, so
    // the name stays relative.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._/-]*$"));
    return pattern.match(revision).hasMatch() && !revision.contains(QLatin1String("..")) &&
           !revision.endsWith(QLatin1Char('/'));
}

QString repositoryCacheDirectory(const QString &hubCache, const QString &repository)
{
    return QDir(hubCache).filePath(QStringLiteral("models--") +
                                   QString(repository).replace(QLatin1Char('/'), QLatin1String("--")));
}

bool isInHubCache(const QString &hubCache, const QString &repository)
{
    return isValidRepository(repository) && QFileInfo(repositoryCacheDirectory(hubCache, repository)).isDir();
}

std::optional<QString> findSnapshot(const QString &hubCache, const QString &repository, const QString &revision)
{
    if (!isValidRepository(repository))
        throw LanguageModelException(LanguageModelError::invalidRepositoryIdentifier, repository);
    const QString wanted = revision.isEmpty() ? QStringLiteral("main") : revision;
    if (!isValidRevision(wanted))
        throw LanguageModelException(LanguageModelError::invalidRepositoryIdentifier,
                                     repository + QLatin1Char('@') + wanted);
    const QDir repoDir(repositoryCacheDirectory(hubCache, repository));
    QString commit = wanted;
    if (!isCommit(wanted)) {
        QFile ref(repoDir.filePath(QStringLiteral("refs/") + wanted));
        if (!ref.open(QIODevice::ReadOnly))
            return std::nullopt;
        // The file holds the commit as text; trimming removes a line break, and the read limit
        // leaves ample room for 40 characters.
        commit = QString::fromLatin1(ref.read(100)).trimmed();
        // The content becomes part of a path below, so anything but a full commit counts as not
        // cached.
        if (!isCommit(commit))
            return std::nullopt;
    }
    const QString snapshot = repoDir.filePath(QStringLiteral("snapshots/") + commit);
    if (!QFileInfo(snapshot).isDir())
        return std::nullopt;
    return snapshot;
}

QStringList missingModelFiles(const QString &folder)
{
    const QDir dir(folder);
    QStringList missing;
    for (const char *name : {"config.json", "tokenizer.json"})
        if (!QFileInfo::exists(dir.filePath(QLatin1String(name))))
            missing << QLatin1String(name);
    // One match is enough whatever the file is called, so the pattern itself is what gets
    // reported.
    if (dir.entryList({QStringLiteral("*.safetensors")}, QDir::Files).isEmpty())
        missing << QStringLiteral("*.safetensors");
    return missing;
}

} // namespace quorvel::llm::ModelLocator
