#pragma once

#include <QString>
#include <QStringList>

namespace quorvel::llm {

/// Which model to load: a local folder, or a model-hub repository at a pinned revision.
struct ModelConfiguration {
    /// "owner/name" on the model hub (empty when loading from `directory`).
    QString repository;
    /// Commit, branch or tag; "main" when empty.
    QString revision;
    /// A local model folder; when set, nothing is looked up or fetched.
    QString directory;
    /// Tokens that end generation besides the model's own end-of-turn tokens.
    QStringList extraEndOfTurnTokens;

    static ModelConfiguration fromRepository(QString repository, QString revision)
    {
        ModelConfiguration c;
        c.repository = std::move(repository);
        c.revision = std::move(revision);
        return c;
    }
    static ModelConfiguration fromDirectory(QString directory)
    {
        ModelConfiguration c;
        c.directory = std::move(directory);
        return c;
    }
    /// The repository or the folder, for messages.
    QString name() const { return directory.isEmpty() ? repository : directory; }
    bool operator==(const ModelConfiguration &) const = default;
};

} // namespace quorvel::llm
