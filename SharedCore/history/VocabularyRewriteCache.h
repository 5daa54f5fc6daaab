#pragma once

#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QString>

#include <optional>

namespace quorvel {

/// The process-wide cache of compiled whole-word expressions for vocabulary terms, so that a long
/// vocabulary is compiled once until it changes. Safe from any thread.
class VocabularyRewriteCache
{
public:
    static VocabularyRewriteCache &shared();

    /// The case-insensitive whole-word expression for `term` (not preceded or followed by a letter,
    /// number or underscore of any script; the term itself matched literally), or none when it
    /// cannot be compiled.
    std::optional<QRegularExpression> regex(const QString &term);
    /// Forgets every expression; the settings call it whenever the vocabulary changes.
    void removeAll();
    qsizetype count() const;

    /// Replaces every match of `expression` in `text` with `replacement` taken literally: a "\1" or
    /// "$1" in a vocabulary term is text, not a back-reference.
    static QString replaceLiterally(const QString &text, const QRegularExpression &expression,
                                    const QString &replacement);

private:
    VocabularyRewriteCache() = default;

    mutable QMutex m_lock;
    QHash<QString, QRegularExpression> m_regexes;
};

} // namespace quorvel
