#pragma once

#include "SharedCore/history/VocabularyTerm.h"
#include "SharedCore/history/VocabularyTombstone.h"

namespace quorvel {

/// The whole synced vocabulary state of one device: custom terms, tombstones of deleted terms, the
/// enabled built-in dictionaries and when that selection last changed. Compared, merged and stored
/// in canonical order only.
struct VocabularyDocument {
    QList<VocabularyTerm> terms;
    QList<VocabularyTombstone> tombstones;
    QStringList builtIns;
    QDateTime builtInsModifiedAt;

    /// A copy in canonical order: terms oldest first (then by id text), tombstones by id text,
    /// built-in identifiers ascending. Nothing is added, removed or changed.
    VocabularyDocument normalized() const;

    /// No terms, tombstones or built-ins, modified at the 2001 reference date.
    static const VocabularyDocument &empty();

    /// Writes the four keys as they are; callers encode canonical documents.
    QJsonObject toJson() const;
    QByteArray encoded() const;
    /// Reads all four keys (one bad term or tombstone fails the whole document) and returns the
    /// canonical copy. Throws json::DecodingError.
    static VocabularyDocument fromJson(const QJsonObject &object);
    static VocabularyDocument decode(const QByteArray &bytes);

    friend bool operator==(const VocabularyDocument &a, const VocabularyDocument &b);
};

} // namespace quorvel
