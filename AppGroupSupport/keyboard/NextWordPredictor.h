#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel {

class NgramTables;

/// Proposes the likely next words after the text left of the cursor: shipped n-gram counts and
/// the user's personal counts, weighted and blended, without a denylist and the word just typed,
/// falling back to the most frequent words, cased for the position in the sentence. Stateless.
class NextWordPredictor
{
public:
    using Continuations = std::vector<std::pair<QString, std::uint32_t>>;

    /// Where personal counts come from.
    class PersonalProvider
    {
    public:
        virtual ~PersonalProvider() = default;
        virtual Continuations bigramContinuations(const QString &previous) const = 0;
        virtual Continuations trigramContinuations(const QString &prev2, const QString &prev1) const = 0;
    };

    /// Reads the process-wide personal n-gram store.
    class SharedPersonalProvider : public PersonalProvider
    {
    public:
        Continuations bigramContinuations(const QString &previous) const override;
        Continuations trigramContinuations(const QString &prev2, const QString &prev1) const override;
    };

    struct Sources {
        const NgramTables *tables = nullptr;
        std::shared_ptr<const PersonalProvider> personal;
    };

    struct Context {
        QStringList context;
        bool sentenceStart = true;
        std::optional<QString> lastTyped;
        bool operator==(const Context &) const = default;
    };

    static constexpr double alpha = 1.2;
    static constexpr double beta = 1.0;
    static constexpr double bigramWeight = 0.4;
    static constexpr double unigramWeight = 0.16;

    explicit NextWordPredictor(Sources sources)
        : m_sources(std::move(sources))
    { }

    static const QSet<QString> &profanityDenylist();
    static Context contextFromLeft(const std::optional<QString> &text);

    QStringList predict(const std::optional<QString> &before, int limit) const;
    QStringList predict(const QStringList &context, bool sentenceStart, const std::optional<QString> &lastTyped,
                        int limit) const;

private:
    Sources m_sources;
};

} // namespace quorvel
