#include "SharedCore/pipeline/ModelLoaderAdapters.h"

#include "SharedCore/engines/PinnedModelDownloader.h"
#include "platform/hub/ModelHub.h"
#include "platform/llm/LanguageModelError.h"

#include <QDir>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>

namespace quorvel::pipeline {

llm::Tokenizer TokenizerFolderLoader::operator()(const QString &folder) const
{
    // The runtime's own tokenizer already raises the runtime's failures (missingChatTemplate among
    // them), so the bridge has nothing to translate.
    return llm::Tokenizer::fromFolder(folder);
}

HubBridge::HubBridge(QString root, ManifestLookup manifests, QString baseURL,
                     std::shared_ptr<PinnedModelDownloader> downloader)
    : m_root(std::move(root))
    , m_manifests(std::move(manifests))
    , m_baseURL(std::move(baseURL))
    , m_downloader(std::move(downloader))
{ }

std::optional<std::pair<QString, QString>> HubBridge::parseRepository(const QString &identifier)
{
    const QStringList parts = identifier.split(QLatin1Char('/'));
    if (parts.size() != 2 || !hub::isSafeRelativePath(identifier))
        return std::nullopt;
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
    for (const QString &part : parts)
        if (!allowed.match(part).hasMatch())
            return std::nullopt;
    return std::pair{parts.at(0), parts.at(1)};
}

QCoro::Task<QString> HubBridge::download(QString repository, QString revision, QStringList patterns,
                                         std::function<void(double)> progress, std::stop_token stop)
{
    const auto parsed = parseRepository(repository);
    if (!parsed)
        throw llm::LanguageModelException(llm::LanguageModelError::invalidRepositoryIdentifier, repository);
    if (revision.isEmpty())
        revision = QStringLiteral("main");
    const std::optional<ModelManifest> manifest = m_manifests ? m_manifests(repository) : std::nullopt;
    // Only pinned files are fetched: "main" means the pinned commit, any other revision must be it.
    if (!manifest || (revision != u"main" && revision != manifest->revision))
        throw llm::LanguageModelException(llm::LanguageModelError::modelNotDownloaded,
                                          QStringLiteral("%1 at %2 is not a pinned model").arg(repository, revision));

    if (!m_downloader)
        throw llm::LanguageModelException(llm::LanguageModelError::modelNotDownloaded,
                                          QStringLiteral("%1 cannot be downloaded here").arg(repository));

    QList<QRegularExpression> globs;
    for (const QString &pattern : patterns)
        globs.append(QRegularExpression(QRegularExpression::wildcardToRegularExpression(
            pattern, QRegularExpression::UnanchoredWildcardConversion)));
    PinnedModelDownloader::Spec spec;
    spec.baseURL = m_baseURL;
    spec.repoPath = repository;
    spec.revision = manifest->revision;
    for (const RemoteFile &file : manifest->entries) {
        const bool wanted = globs.isEmpty() || std::any_of(globs.cbegin(), globs.cend(), [&](const auto &glob) {
                                return glob.match(file.path).hasMatch();
                            });
        if (wanted)
            spec.files.append(file);
    }
    const QString destination = QDir(m_root).filePath(parsed->first + QStringLiteral("--") + parsed->second +
                                                      QLatin1Char('/') + manifest->revision);

    // The downloader reports on its own thread; the caller gets progress on the awaiting thread.
    auto context = std::make_unique<QObject>();
    auto running = m_downloader->download(spec, destination,
                                          PinnedModelDownloader::progressOnThreadOf(context.get(), progress), stop);
    co_await std::move(running);
    co_return destination;
}

} // namespace quorvel::pipeline
