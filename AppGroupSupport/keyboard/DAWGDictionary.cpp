#include "AppGroupSupport/keyboard/DAWGDictionary.h"

#include "AppGroupSupport/keyboard/KeyboardText.h"

#include <algorithm>
#include <string>

namespace quorvel {

namespace {

constexpr std::uint32_t kChildMask = 0x1FFFFFFu;
constexpr std::uint32_t kMoreSiblings = 1u << 25;
constexpr std::uint32_t kTerminal = 1u << 26;

// Completion and edit-distance walks are bounded so that a graph with a cycle cannot hang them: a
// completion walk takes at most a few hundred steps per wanted word (a real graph needs far fewer).
constexpr std::uint64_t kMaxCompletionSteps = 1u << 22;
constexpr std::uint64_t kCompletionBaseSteps = 20000;
constexpr std::uint64_t kCompletionStepsPerWord = 200;
constexpr qsizetype kMaxWordLength = 256;
constexpr std::size_t kWithinResultCap = 200;
constexpr int kWithinVisitCap = 5000;

std::uint32_t childOf(std::uint32_t node)
{
    return node & kChildMask;
}
bool hasMoreSiblings(std::uint32_t node)
{
    return node & kMoreSiblings;
}
bool isTerminal(std::uint32_t node)
{
    return node & kTerminal;
}
// The node's letter: 'a'…'z', or U+0000 for the codes that stand for no letter.
char letterOf(std::uint32_t node)
{
    const std::uint32_t code = node >> 27;
    return code < 26 ? char('a' + code) : '\0';
}

std::u32string scalarsOf(const QString &text)
{
    return KeyboardText::scalars(text);
}

} // namespace

QString errorDescription(DAWGError code, const QString &)
{
    switch (code) {
    case DAWGError::invalidMagic:
        return QStringLiteral("The word list is not a word-graph file.");
    case DAWGError::unsupportedVersion:
        return QStringLiteral("The word list has a version this keyboard cannot read.");
    case DAWGError::truncatedData:
        return QStringLiteral("The word list is truncated.");
    }
    return {};
}

DAWGDictionary::DAWGDictionary(KeyboardBlob data)
    : m_blob(std::move(data))
{
    if (m_blob.size() < 10)
        throw Error<DAWGError>(DAWGError::truncatedData);
    if (std::memcmp(m_blob.data(), "DAWG", 4) != 0)
        throw Error<DAWGError>(DAWGError::invalidMagic);
    if (m_blob.u16(4) != 1)
        throw Error<DAWGError>(DAWGError::unsupportedVersion);
    m_wordCount = m_blob.u32(6);
    m_nodeCount = (m_blob.size() - 10) / 4;
}

std::uint64_t DAWGDictionary::nextSibling(std::uint64_t index) const
{
    return index + (isTerminal(node(index)) ? 2 : 1);
}

std::uint32_t DAWGDictionary::rankAt(std::uint64_t terminalIndex) const
{
    return terminalIndex + 1 < m_nodeCount ? node(terminalIndex + 1) : kMissingRank;
}

std::optional<std::uint64_t> DAWGDictionary::walk(const std::u32string &word, bool requireTerminal) const
{
    if (word.empty() || m_nodeCount == 0)
        return std::nullopt;
    std::uint64_t chain = childOf(node(0));
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (chain == 0)
            return std::nullopt;
        // Sibling steps only move forward, so the scan ends at the array's end at the latest.
        std::uint64_t index = chain;
        std::optional<std::uint64_t> match;
        while (index < m_nodeCount) {
            const std::uint32_t current = node(index);
            if (char32_t(static_cast<unsigned char>(letterOf(current))) == word[i]) {
                match = index;
                break;
            }
            if (!hasMoreSiblings(current))
                break;
            index = nextSibling(index);
        }
        if (!match)
            return std::nullopt;
        if (i + 1 == word.size()) {
            if (requireTerminal && !isTerminal(node(*match)))
                return std::nullopt;
            return match;
        }
        chain = childOf(node(*match));
    }
    return std::nullopt;
}

bool DAWGDictionary::contains(const QString &word) const
{
    const std::u32string lowered = scalarsOf(word.toLower());
    return !lowered.empty() && walk(lowered, true).has_value();
}

std::optional<std::uint32_t> DAWGDictionary::freqRank(const QString &word) const
{
    const std::u32string lowered = scalarsOf(word.toLower());
    if (lowered.empty())
        return std::nullopt;
    const auto index = walk(lowered, true);
    if (!index)
        return std::nullopt;
    return rankAt(*index);
}

std::vector<DAWGMatch> DAWGDictionary::completions(const QString &prefix, int limit) const
{
    std::vector<DAWGMatch> results;
    const QString lowered = prefix.toLower();
    const auto start = walk(scalarsOf(lowered), false);
    if (!start)
        return results;
    if (limit <= 0)
        return results;
    const std::uint32_t startNode = node(*start);
    if (isTerminal(startNode))
        results.push_back({lowered, rankAt(*start)});

    struct Pending {
        std::uint64_t index;
        QString text;
    };
    std::vector<Pending> stack;
    stack.push_back({childOf(startNode), lowered});
    const std::uint64_t maxSteps =
        std::min(kMaxCompletionSteps, kCompletionBaseSteps + kCompletionStepsPerWord * std::uint64_t(limit));
    std::uint64_t steps = 0;
    while (results.size() < std::size_t(limit) && !stack.empty() && steps++ < maxSteps) {
        Pending top = std::move(stack.back());
        stack.pop_back();
        if (top.index == 0 || top.index >= m_nodeCount)
            continue;
        const std::uint32_t current = node(top.index);
        const QString text = top.text + QChar(char16_t(static_cast<unsigned char>(letterOf(current))));
        if (isTerminal(current))
            results.push_back({text, rankAt(top.index)});
        if (childOf(current) != 0 && text.size() < kMaxWordLength)
            stack.push_back({childOf(current), text});
        if (hasMoreSiblings(current))
            stack.push_back({nextSibling(top.index), std::move(top.text)});
    }
    std::stable_sort(results.begin(), results.end(),
                     [](const DAWGMatch &a, const DAWGMatch &b) { return a.freqRank < b.freqRank; });
    return results;
}

// The bounded edit-distance walk: each visit handles one node at one (position, budget, prefix).
struct DAWGWithinSearch {
    const DAWGDictionary &dawg;
    std::vector<std::uint8_t> target;
    int n = 0;
    std::vector<DAWGMatch> results;
    int visits = 0;
    std::string prefix;

    bool exhausted() const { return results.size() >= kWithinResultCap || visits >= kWithinVisitCap; }

    void emit(std::uint64_t index)
    {
        results.push_back({QString::fromLatin1(prefix.data(), qsizetype(prefix.size())), dawg.rankAt(index)});
    }

    void visitChain(std::uint32_t first, int position, int budget)
    {
        std::uint64_t index = first;
        if (index == 0)
            return;
        while (index < dawg.m_nodeCount && !exhausted()) {
            visit(index, position, budget);
            if (!hasMoreSiblings(dawg.node(index)))
                break;
            index = dawg.nextSibling(index);
        }
    }

    void visit(std::uint64_t index, int p, int b)
    {
        if (exhausted())
            return;
        ++visits;
        const std::uint32_t current = dawg.node(index);
        const char letter = letterOf(current);
        const auto code = static_cast<std::uint8_t>(letter);
        if (p < n) {
            const int r = b - (target[std::size_t(p)] == code ? 0 : 1);
            if (r >= 0) {
                prefix.push_back(letter);
                if (isTerminal(current) && r >= n - p - 1)
                    emit(index);
                if (int(prefix.size()) < kMaxWordLength)
                    visitChain(childOf(current), p + 1, r);
                prefix.pop_back();
            }
            if (b >= 1) {
                if (p + 1 < n && target[std::size_t(p + 1)] == code) {
                    prefix.push_back(letter);
                    if (isTerminal(current) && (n == p + 2 || b > n - p - 2))
                        emit(index);
                    if (int(prefix.size()) < kMaxWordLength)
                        visitChain(childOf(current), p + 2, b - 1);
                    prefix.pop_back();
                }
                visit(index, p + 1, b - 1);
            }
        } else if (isTerminal(current)) {
            prefix.push_back(letter);
            emit(index);
            prefix.pop_back();
        }
    }
};

std::vector<DAWGMatch> DAWGDictionary::wordsWithin(int editDistance, const QString &typed) const
{
    DAWGWithinSearch search{*this, {}, 0, {}, 0, {}};
    for (const char32_t scalar : KeyboardText::scalars(typed.toLower()))
        search.target.push_back(std::uint8_t(scalar & 0xFF));
    search.n = int(search.target.size());
    if (m_nodeCount == 0)
        return {};
    search.visitChain(childOf(node(0)), 0, editDistance);
    return std::move(search.results);
}

} // namespace quorvel
