#pragma once

#include <QString>
#include <QStringList>

namespace quorvel::PhoneticNeighbors {

/// How a typed word is cased, so that suggestions can be cased the same way.
enum class CasePattern { lowercase, allCaps, capitalized };

/// The case pattern of a trimmed word.
CasePattern casePattern(const QString &word);

/// Common English words that sound like, or are often confused with, `word` (surrounding space,
/// punctuation and symbols ignored, apostrophes ignored in the lookup), at most `limit` of them,
/// cased like `word`. Empty when the word is unknown. Safe from any thread.
QStringList alternatives(const QString &word, qsizetype limit);

} // namespace quorvel::PhoneticNeighbors
