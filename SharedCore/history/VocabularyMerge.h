#pragma once

#include "SharedCore/history/VocabularyDocument.h"

namespace quorvel::VocabularyMerge {

/// Tombstones are forgotten after 90 days.
inline constexpr double defaultTombstoneTTL = 7776000.0;

/// Reconciles two vocabulary documents by the times they carry: the later version of each term,
/// the later tombstone of each id, deletions applied unless the term was edited afterwards, and
/// the later built-in selection. Exact ties go to the greater content key, then to `first`.
/// The result is canonical.
VocabularyDocument merge(const VocabularyDocument &first, const VocabularyDocument &second);

/// `document` without tombstones older than `maxAge` seconds at `now`; canonical.
VocabularyDocument prune(const VocabularyDocument &document, const QDateTime &now, double maxAge);

/// The content key that settles two versions of a term with the same `updatedAt`.
QString tieKey(const VocabularyTerm &term);
/// The content key that settles two built-in selections with the same time.
QString selectionTieKey(const QStringList &builtIns);

} // namespace quorvel::VocabularyMerge
