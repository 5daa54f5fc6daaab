#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QUuid>

namespace quorvel {

/// Records that the vocabulary term with `id` was deleted at `deletedAt`, so other devices drop it.
struct VocabularyTombstone {
    QUuid id;
    QDateTime deletedAt;

    QJsonObject toJson() const;
    /// Throws json::DecodingError when "id" or "deletedAt" is missing or wrong.
    static VocabularyTombstone fromJson(const QJsonObject &object);

    friend bool operator==(const VocabularyTombstone &, const VocabularyTombstone &) = default;
};

size_t qHash(const VocabularyTombstone &tombstone, size_t seed = 0);

} // namespace quorvel
