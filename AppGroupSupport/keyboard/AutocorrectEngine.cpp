#include "AppGroupSupport/keyboard/AutocorrectEngine.h"

#include "AppGroupSupport/keyboard/CasingHelper.h"
#include "AppGroupSupport/keyboard/NgramTables.h"

#include <limits>

namespace quorvel {

const QSet<QString> &AutocorrectEngine::LazyLexicon::words() const
{
    std::lock_guard lock(m_lock);
    if (!m_cached) {
        QSet<QString> set;
        set.reserve(m_rawWords.size());
        for (const QString &word : m_rawWords)
            set.insert(word.toLower());
        m_cached = std::move(set);
    }
    return *m_cached;
}

AutocorrectEngine::AutocorrectEngine(const QStringList &wordList)
    : m_lexicon(std::make_shared<const LazyLexicon>(wordList))
{ }

std::optional<QString> AutocorrectEngine::correct(const QString &typed, const NgramTables &unigramTable,
                                                  const QSet<QString> &userLexicon) const
{
    const QString t = typed.toLower();
    if (t.size() < 3)
        return std::nullopt;
    for (const QChar ch : t) {
        if (ch.unicode() >= 0x80 || !ch.isLetter())
            return std::nullopt;
    }
    if (CasingHelper::shape(typed) == CasingHelper::Shape::mixedInterior)
        return std::nullopt;
    const QSet<QString> &lexicon = m_lexicon->words();
    if (userLexicon.contains(t) || lexicon.contains(t))
        return std::nullopt;

    const std::uint32_t typedCount = unigramTable.unigramCount(t);
    const std::uint64_t fivefold = 5ull * typedCount;
    const std::uint32_t threshold =
        typedCount == 0 ? 1u
                        : std::uint32_t(std::min<std::uint64_t>(fivefold, std::numeric_limits<std::uint32_t>::max()));

    // One-edit neighbours that are lexicon words.
    static const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    QSet<QString> candidates;
    auto consider = [&](const QString &word) {
        if (lexicon.contains(word))
            candidates.insert(word);
    };
    const qsizetype n = t.size();
    for (qsizetype i = 0; i < n; ++i)
        consider(QString(t).remove(i, 1));
    for (qsizetype i = 0; i + 1 < n; ++i) {
        if (t[i] != t[i + 1]) {
            QString swapped = t;
            std::swap(swapped[i], swapped[i + 1]);
            consider(swapped);
        }
    }
    for (qsizetype i = 0; i < n; ++i) {
        for (const QChar x : alphabet) {
            if (x == t[i])
                continue;
            QString substituted = t;
            substituted[i] = x;
            consider(substituted);
        }
    }
    for (qsizetype i = 0; i <= n; ++i) {
        for (const QChar x : alphabet)
            consider(QString(t).insert(i, x));
    }

    std::optional<QString> best;
    std::uint32_t bestCount = 0;
    for (const QString &candidate : std::as_const(candidates)) {
        const std::uint32_t count = unigramTable.unigramCount(candidate);
        if (count < threshold)
            continue;
        if (!best || count > bestCount || (count == bestCount && candidate < *best)) {
            best = candidate;
            bestCount = count;
        }
    }
    if (!best)
        return std::nullopt;
    return CasingHelper::apply(typed, *best).value_or(*best);
}

} // namespace quorvel
