#pragma once

#include <QJsonObject>
#include <QString>

namespace quorvel {

/// One replacement rule of the shared vocabulary: `alias` stands for `replacement`.
struct SharedVocabularyAlias {
    QString alias;
    QString replacement;

    QJsonObject toJson() const;
    static SharedVocabularyAlias fromJson(const QJsonObject &object);

    friend bool operator==(const SharedVocabularyAlias &, const SharedVocabularyAlias &) = default;
};

size_t qHash(const SharedVocabularyAlias &alias, size_t seed = 0);

} // namespace quorvel
