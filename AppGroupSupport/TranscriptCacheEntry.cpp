#include "AppGroupSupport/TranscriptCacheEntry.h"

#include "AppGroupSupport/JsonList.h"

#include <QHash>

namespace quorvel {

QJsonObject TranscriptCacheEntry::toJson() const
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("text"), text},
            {QStringLiteral("words"), recordsToJson(words)},
            {QStringLiteral("createdAt"), json::dateToJson(createdAt)}};
}

TranscriptCacheEntry TranscriptCacheEntry::fromJson(const QJsonObject &object)
{
    return {json::requireString(object, QStringLiteral("id")), json::requireString(object, QStringLiteral("text")),
            recordsFromJson<CachedWord>(json::requireArray(object, QStringLiteral("words"))),
            json::requireDate(object, QStringLiteral("createdAt"))};
}

size_t qHash(const TranscriptCacheEntry &entry, size_t seed)
{
    seed = qHashMulti(seed, entry.id, entry.text, entry.words.size());
    for (const auto &word : entry.words)
        seed = qHash(word, seed);
    return qHashMulti(seed, entry.createdAt.toMSecsSinceEpoch());
}

} // namespace quorvel
