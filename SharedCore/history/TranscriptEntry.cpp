#include "SharedCore/history/TranscriptEntry.h"

#include "SharedCore/history/CanonicalText.h"
#include "support/Json.h"

namespace quorvel {

namespace {
using canonicalText::equal;
} // namespace

QJsonObject TranscriptEntry::toJson() const
{
    QJsonObject object{
        {QStringLiteral("id"), json::uuidToJson(id)},
        {QStringLiteral("date"), json::dateToJson(date)},
        {QStringLiteral("rawTranscript"), rawTranscript},
        {QStringLiteral("refinedText"), refinedText},
        {QStringLiteral("style"), rawValue(style)},
        {QStringLiteral("isFavorite"), isFavorite},
        {QStringLiteral("tags"), QJsonArray::fromStringList(tags)},
    };
    json::putOptional(object, QStringLiteral("origin"), origin, [](TranscriptOrigin o) { return rawValue(o); });
    json::putOptional(object, QStringLiteral("durationSeconds"), durationSeconds);
    json::putOptional(object, QStringLiteral("sourceRequestID"), sourceRequestID);
    json::putOptional(object, QStringLiteral("speakerCount"), speakerCount);
    json::putOptional(object, QStringLiteral("labeledRawText"), labeledRawText);
    if (refinedByUser)
        object.insert(QStringLiteral("refinedByUser"), true);
    return object;
}

TranscriptEntry TranscriptEntry::fromJson(const QJsonObject &object)
{
    TranscriptEntry entry;
    entry.id = json::requireUuid(object, QStringLiteral("id"));
    entry.date = json::requireDate(object, QStringLiteral("date"));
    entry.rawTranscript = json::requireString(object, QStringLiteral("rawTranscript"));
    entry.refinedText = json::requireString(object, QStringLiteral("refinedText"));
    entry.style = enumFromJson<RefinementStyle>(object.value(QStringLiteral("style")), QStringLiteral("style"));
    entry.isFavorite = json::optionalBool(object, QStringLiteral("isFavorite")).value_or(false);
    entry.tags = json::optionalStringArray(object, QStringLiteral("tags")).value_or(QStringList{});
    if (const auto origin = json::optionalString(object, QStringLiteral("origin")))
        entry.origin = enumFromJson<TranscriptOrigin>(QJsonValue(*origin), QStringLiteral("origin"));
    entry.durationSeconds = json::optionalInteger(object, QStringLiteral("durationSeconds"));
    entry.sourceRequestID = json::optionalString(object, QStringLiteral("sourceRequestID"));
    entry.speakerCount = json::optionalInteger(object, QStringLiteral("speakerCount"));
    entry.labeledRawText = json::optionalString(object, QStringLiteral("labeledRawText"));
    entry.refinedByUser = json::optionalBool(object, QStringLiteral("refinedByUser")).value_or(false);
    return entry;
}

bool operator==(const TranscriptEntry &a, const TranscriptEntry &b)
{
    return a.id == b.id && a.date == b.date && equal(a.rawTranscript, b.rawTranscript) &&
           equal(a.refinedText, b.refinedText) && a.style == b.style && a.isFavorite == b.isFavorite &&
           equal(a.tags, b.tags) && a.origin == b.origin && a.durationSeconds == b.durationSeconds &&
           equal(a.sourceRequestID, b.sourceRequestID) && a.speakerCount == b.speakerCount &&
           equal(a.labeledRawText, b.labeledRawText) && a.refinedByUser == b.refinedByUser;
}

} // namespace quorvel
