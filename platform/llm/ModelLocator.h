#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace quorvel::llm {

/// Finds model folders in the model hub's local cache ("models--owner--name/snapshots/<commit>"),
/// located through "HF_HUB_CACHE" or "HF_HOME" like the hub's own client does.
namespace ModelLocator {

/// "HF_HUB_CACHE" when set and not empty, else "HF_HOME"/hub, else ~/.cache/huggingface/hub;
/// a leading "~" is expanded.
QString hubCacheDirectory(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

/// Whether `repository` is "owner/name" made of letters, digits, "-", "_" and "." (and no "..").
bool isValidRepository(const QString &repository);
/// Whether a revision names a commit, branch or tag without leaving the cache folder.
bool isValidRevision(const QString &revision);

/// The repository's folder in the cache: hubCache/"models--owner--name".
QString repositoryCacheDirectory(const QString &hubCache, const QString &repository);

/// Whether the cache has a folder for `repository` at all (its contents are the hub client's
/// business); false for a malformed identifier.
bool isInHubCache(const QString &hubCache, const QString &repository);

/// The snapshot folder of `repository` at `revision` ("main" when empty): a 40-character commit
/// directly, a branch or tag through the cache's "refs" file. nullopt when the cache lacks it.
/// Throws LanguageModelException(invalidRepositoryIdentifier) for a malformed repository.
std::optional<QString> findSnapshot(const QString &hubCache, const QString &repository, const QString &revision);

/// The files a model folder must hold to be loaded; empty when it is complete.
QStringList missingModelFiles(const QString &folder);

} // namespace ModelLocator

} // namespace quorvel::llm
