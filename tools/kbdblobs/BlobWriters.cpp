#include "tools/kbdblobs/BlobWriters.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>

namespace quorvel::kbdblobs {

namespace {

void putU16(Bytes &out, std::uint16_t value)
{
    out.push_back(std::uint8_t(value));
    out.push_back(std::uint8_t(value >> 8));
}

void putU32(Bytes &out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(std::uint8_t(value >> shift));
}

void setU32(Bytes &out, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + std::size_t(i)] = std::uint8_t(value >> (8 * i));
}

void putF32(Bytes &out, float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putU32(out, bits);
}

void putMagic(Bytes &out, const char magic[4])
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(magic[i]));
}

struct TrieNode {
    std::map<char, std::unique_ptr<TrieNode>> children;
    bool terminal = false;
    std::uint32_t rank = 0;
};

} // namespace

Bytes buildDawg(const std::vector<std::pair<std::string, std::uint32_t>> &words)
{
    TrieNode root;
    std::uint32_t count = 0;
    for (const auto &[word, rank] : words) {
        if (word.empty())
            continue;
        TrieNode *node = &root;
        for (const char ch : word) {
            if (ch < 'a' || ch > 'z')
                throw std::invalid_argument("word-graph words are lower-case a-z: " + word);
            auto &child = node->children[ch];
            if (!child)
                child = std::make_unique<TrieNode>();
            node = child.get();
        }
        if (!node->terminal)
            ++count;
        if (!node->terminal || rank < node->rank)
            node->rank = rank;
        node->terminal = true;
    }

    // The node array, breadth first: every child chain is placed contiguously, each terminal node
    // followed by its rank word; the parent's first-child field is patched once the chain is laid.
    std::vector<std::uint32_t> nodes{0};
    std::deque<std::pair<const TrieNode *, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        const auto [parent, parentIndex] = pending.front();
        pending.pop_front();
        if (parent->children.empty())
            continue;
        const std::size_t first = nodes.size();
        if (first > 0x1FFFFFF)
            throw std::length_error("word graph too large for 25-bit child indices");
        nodes[parentIndex] |= std::uint32_t(first);
        std::size_t remaining = parent->children.size();
        for (const auto &[letter, child] : parent->children) {
            --remaining;
            std::uint32_t word = std::uint32_t(letter - 'a') << 27;
            if (remaining > 0)
                word |= 1u << 25;
            if (child->terminal)
                word |= 1u << 26;
            const std::size_t index = nodes.size();
            nodes.push_back(word);
            if (child->terminal)
                nodes.push_back(child->rank);
            pending.emplace_back(child.get(), index);
        }
    }

    Bytes out;
    out.reserve(10 + 4 * nodes.size());
    putMagic(out, "DAWG");
    putU16(out, 1);
    putU32(out, count);
    for (const std::uint32_t word : nodes)
        putU32(out, word);
    return out;
}

Bytes buildBigramLM(std::vector<LMVocabRecord> vocab, std::vector<LMBigramRecord> bigrams)
{
    std::stable_sort(vocab.begin(), vocab.end(), [](const auto &a, const auto &b) { return a.id < b.id; });
    std::stable_sort(bigrams.begin(), bigrams.end(), [](const auto &a, const auto &b) {
        return a.context != b.context ? a.context < b.context : a.word < b.word;
    });
    Bytes out;
    out.reserve(14 + 10 * vocab.size() + 8 * bigrams.size());
    putMagic(out, "BGRM");
    putU16(out, 1);
    putU32(out, std::uint32_t(vocab.size()));
    putU32(out, std::uint32_t(bigrams.size()));
    for (const auto &record : vocab) {
        putU16(out, record.id);
        putF32(out, record.logProb);
        putF32(out, record.backoff);
    }
    for (const auto &record : bigrams) {
        putU16(out, record.context);
        putU16(out, record.word);
        putF32(out, record.logProb);
    }
    return out;
}

Bytes buildUnigrams(const std::vector<UnigramWord> &words, const std::vector<std::uint16_t> &topIDs)
{
    if (words.size() > 65536)
        throw std::length_error("a unigram table holds at most 65536 words");
    Bytes strings;
    std::vector<std::uint32_t> offsets;
    for (const UnigramWord &word : words) {
        if (word.word.size() > 255)
            throw std::length_error("unigram word longer than 255 bytes: " + word.word);
        offsets.push_back(std::uint32_t(strings.size()));
        strings.push_back(std::uint8_t(word.word.size()));
        strings.insert(strings.end(), word.word.begin(), word.word.end());
    }
    std::vector<std::uint16_t> sorted(words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
        sorted[i] = std::uint16_t(i);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](std::uint16_t a, std::uint16_t b) { return words[a].word < words[b].word; });

    Bytes out;
    putMagic(out, "UGRM");
    putU32(out, 1);
    putU32(out, std::uint32_t(words.size()));
    putU32(out, std::uint32_t(strings.size()));
    for (const std::uint32_t offset : offsets)
        putU32(out, offset);
    out.insert(out.end(), strings.begin(), strings.end());
    for (const UnigramWord &word : words)
        putU32(out, word.count);
    for (const std::uint16_t id : sorted)
        putU16(out, id);
    putU32(out, std::uint32_t(topIDs.size()));
    for (const std::uint16_t id : topIDs)
        putU16(out, id);
    return out;
}

Bytes buildContexts(const char magic[4], int keyWidth,
                    const std::map<std::uint32_t, std::vector<std::pair<std::uint16_t, std::uint32_t>>> &lists)
{
    Bytes out;
    putMagic(out, magic);
    putU32(out, 1);
    putU32(out, std::uint32_t(lists.size()));
    for (const auto &entry : lists) {
        if (keyWidth == 4)
            putU32(out, entry.first);
        else
            putU16(out, std::uint16_t(entry.first));
    }
    const std::size_t offsetsAt = out.size();
    out.resize(out.size() + 4 * lists.size());
    std::size_t index = 0;
    for (const auto &entry : lists) {
        setU32(out, offsetsAt + 4 * index++, std::uint32_t(out.size()));
        const std::size_t n = std::min<std::size_t>(entry.second.size(), 255);
        out.push_back(std::uint8_t(n));
        for (std::size_t i = 0; i < n; ++i) {
            putU16(out, entry.second[i].first);
            putU32(out, entry.second[i].second);
        }
    }
    return out;
}

} // namespace quorvel::kbdblobs
