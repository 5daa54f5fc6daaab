#pragma once

#include "SharedCore/history/VocabularyTerm.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace quorvel::VocabularyParser {

/// A term file that cannot be read or is not UTF-8 text.
class ReadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Reads a term list: one term per line; a line starting with "#" is a section header that sets
/// the category of the lines below it (and otherwise acts as a comment). The first spelling of a
/// term wins, ignoring case; lines without a letter or digit are skipped. Never fails.
QList<VocabularyTerm> parse(const QString &text, bool isBuiltIn);
/// Reads the file as UTF-8 and parses it; throws ReadError when it cannot.
QList<VocabularyTerm> parse(const QUrl &url, bool isBuiltIn);

/// Lines split at LF, VT, FF, CR, NEL, U+2028 and U+2029; CR LF is one break.
QStringList splitLines(const QString &text);
/// The category a header line chooses, or none to keep the current one.
std::optional<VocabularyTerm::Category> headerCategory(const QString &header);
/// Acronym for an all-upper-case text of two characters or more with a letter; technical otherwise.
VocabularyTerm::Category inferCategory(const QString &line);

} // namespace quorvel::VocabularyParser
