#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

namespace quorvel {

class NgramTables;

/// A frequency-based corrector over a plain word list: a typed word that is not in the list
/// becomes its one-edit neighbour that is most frequent in the shipped unigram table, when that
/// neighbour is at least five times as frequent as what was typed. Copies share one lexicon.
class AutocorrectEngine
{
public:
    /// The word list, lower-cased and hashed once, on the first correction.
    class LazyLexicon
    {
    public:
        explicit LazyLexicon(QStringList rawWords)
            : m_rawWords(std::move(rawWords))
        { }
        const QSet<QString> &words() const;

    private:
        QStringList m_rawWords;
        mutable std::mutex m_lock;
        mutable std::optional<QSet<QString>> m_cached;
    };

    explicit AutocorrectEngine(const QStringList &wordList);

    std::optional<QString> correct(const QString &typed, const NgramTables &unigramTable,
                                   const QSet<QString> &userLexicon) const;

private:
    std::shared_ptr<const LazyLexicon> m_lexicon;
};

} // namespace quorvel
