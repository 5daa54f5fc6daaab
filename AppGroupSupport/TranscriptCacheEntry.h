#pragma once

#include "AppGroupSupport/CachedWord.h"

#include <QDateTime>
#include <QList>

namespace quorvel {

/// One recent transcript kept in the shared cache; `id` is any text chosen by the writer.
struct TranscriptCacheEntry {
    QString id;
    QString text;
    QList<CachedWord> words;
    QDateTime createdAt;

    QJsonObject toJson() const;
    static TranscriptCacheEntry fromJson(const QJsonObject &object);

    friend bool operator==(const TranscriptCacheEntry &, const TranscriptCacheEntry &) = default;
};

size_t qHash(const TranscriptCacheEntry &entry, size_t seed = 0);

} // namespace quorvel
