#pragma once

#include "SharedCore/history/VocabularyTerm.h"

#include <QHash>
#include <QMutex>

#include <optional>

namespace quorvel {

/// One of the five domain dictionaries whose term lists ship with the application.
struct BuiltInDictionary {
    QString id;
    QString displayName;
    QString summary;
    QString resourceName;

    /// Parsed term lists, one per dictionary, kept for the life of the process.
    struct TermCache {
        QHash<QString, QList<VocabularyTerm>> storage;
        QMutex lock;
    };
    static TermCache &termCache();

    /// The catalogue: programming, security-exec, engineering, medical, legal.
    static const QList<BuiltInDictionary> &all();
    static std::optional<BuiltInDictionary> find(const QString &id);

    /// Where the dictionary files are: the "Dictionaries" folder of the core library's resources.
    static QString resourceDirectory();
    /// Test seam: read the files from another folder.
    static void setResourceDirectory(const QString &folder);

    /// The dictionary's terms (built in), parsed once and then served from the cache; empty, and
    /// not cached, when the file is missing or not UTF-8.
    QList<VocabularyTerm> load() const;
    qsizetype termCount() const { return load().size(); }

    bool operator==(const BuiltInDictionary &) const = default;
};

} // namespace quorvel
