#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

/// The model hub: its public address, its "resolve" addresses, and the local cache that the hub's
/// own client tools keep ("models--org--repo/snapshots/<revision>/…"), so that a model someone
/// already fetched with those tools is used before anything is downloaded.
namespace quorvel::hub {

/// The hub's base address, without a trailing slash: "HF_ENDPOINT" when set (the hub tools' setting
/// for a mirror; one that is no https:// address is refused where it is used), else the public hub.
QString defaultEndpoint();

/// True for a relative "a/b/c" path that cannot leave the folder it is joined to: no empty, "."
/// or ".." segment, no leading "/", no backslash or NUL.
bool isSafeRelativePath(const QString &path);

/// The address of one file of a repository at a revision: base + "/" + repo + "/resolve/" +
/// revision + "/" + the path percent-encoded as a URL path ("/" kept).
QString resolveAddress(const QString &baseURL, const QString &repoId, const QString &revision, const QString &path);

/// The hub cache root: "HF_HUB_CACHE", else "HF_HOME" + "/hub", else the user's cache folder +
/// "/huggingface/hub" (the hub tools' defaults). A leading "~/" means the home folder.
QString cacheDirectory();

/// "models--org--repo" for "org/repo".
QString repoFolderName(const QString &repoId);

/// cacheRoot/models--org--repo/snapshots/<revision>
QString snapshotDirectory(const QString &cacheRoot, const QString &repoId, const QString &revision);

/// The snapshot folder of `revision` when it holds every one of `files` (files or links to files);
/// none when a file is missing or a name is unsafe. For a pin of 40 zeros ("the default branch on
/// first download") the commit is the one the cache's "refs/main" names.
std::optional<QString> cachedSnapshot(const QString &repoId, const QString &revision, const QStringList &files,
                                      const QString &cacheRoot = cacheDirectory());

/// The SHA-256 that `file` of the model set in `folder` was verified against: the one in the set's
/// download record, or, in the hub tools' cache, the name of the stored object the file links to.
/// None when neither is known. Weight caches put it in their key, so that converted weights are
/// only reused for the very content they came from.
std::optional<QString> contentDigest(const QString &folder, const QString &file);

} // namespace quorvel::hub
