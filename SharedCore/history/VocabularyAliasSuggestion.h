#pragma once

#include "SharedCore/history/VocabularyTerm.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace quorvel {

/// A vocabulary alias learnt from a hand edit: what the transcript said (`alias`) and what the user
/// wrote in its place (`canonical`). All operations are pure and safe on any thread.
struct VocabularyAliasSuggestion {
    QString alias;
    QString canonical;

    /// Identity in lists of shown and accepted suggestions: case is ignored.
    QString key() const;
    bool operator==(const VocabularyAliasSuggestion &) const = default;

    /// The plausible corrections between `raw` and `edited`, in text order.
    static QList<VocabularyAliasSuggestion> suggestions(const QString &raw, const QString &edited);
    /// `terms` with the suggestion taken in: the alias added to the term it names (unless already
    /// there or the term is full), or a new term.
    static QList<VocabularyTerm> apply(const VocabularyAliasSuggestion &suggestion, const QList<VocabularyTerm> &terms);
    /// Acronym for an all-upper-case text of more than one character with a letter; name otherwise.
    static VocabularyTerm::Category inferCategory(const QString &text);

    // Steps of `suggestions`.
    static QStringList tokenize(const QString &text);
    static QList<std::pair<qsizetype, qsizetype>> align(const QStringList &before, const QStringList &after);
    static std::optional<VocabularyAliasSuggestion> spanPair(const QStringList &beforeSpan,
                                                             const QStringList &afterSpan);
    static bool candidate(const QString &alias, const QString &canonical);
    static QString compactForm(const QString &text);
    static qsizetype editDistance(const QString &a, const QString &b);
};

size_t qHash(const VocabularyAliasSuggestion &suggestion, size_t seed = 0);

} // namespace quorvel
