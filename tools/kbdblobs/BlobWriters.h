#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Writers of the keyboard engine's binary blobs ("DAWG", "BGRM", "UGRM", "TGRM"), little-endian
// and unaligned. Used by the kbdblobs tool and by the tests' fixtures.
namespace quorvel::kbdblobs {

using Bytes = std::vector<std::uint8_t>;

/// A word graph of `words` (lower-case a–z, each with its frequency rank). Sibling chains are in
/// letter order; `wordCount` is stored in the header.
Bytes buildDawg(const std::vector<std::pair<std::string, std::uint32_t>> &words);

struct LMVocabRecord {
    std::uint16_t id = 0;
    float logProb = 0;
    float backoff = 0;
};
struct LMBigramRecord {
    std::uint16_t context = 0;
    std::uint16_t word = 0;
    float logProb = 0;
};
/// A bigram language model; records are sorted here.
Bytes buildBigramLM(std::vector<LMVocabRecord> vocab, std::vector<LMBigramRecord> bigrams);

struct UnigramWord {
    std::string word; // UTF-8, at most 255 bytes
    std::uint32_t count = 0;
};
/// A unigram table; a word's id is its index in `words`.
Bytes buildUnigrams(const std::vector<UnigramWord> &words, const std::vector<std::uint16_t> &topIDs);

/// A context table: key → continuations (word id, count), each list cut to 255 entries.
Bytes buildContexts(const char magic[4], int keyWidth,
                    const std::map<std::uint32_t, std::vector<std::pair<std::uint16_t, std::uint32_t>>> &lists);

/// Adds with saturation at 2^32 − 1.
inline std::uint32_t saturatingAdd(std::uint32_t a, std::uint64_t b)
{
    const std::uint64_t sum = std::uint64_t(a) + b;
    return sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(sum);
}

} // namespace quorvel::kbdblobs
