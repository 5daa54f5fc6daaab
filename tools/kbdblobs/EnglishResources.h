#pragma once

#include <string>
#include <vector>

namespace quorvel::kbdblobs {

struct EnglishInputs {
    std::string scowlDirectory; // SCOWL size-class lists ("english-words.10", …)
    int maxSizeClass = 60; // lists above this size class are left out
    std::vector<std::string> corpusFiles; // plain public-domain text for the counts
    std::string outputDirectory;
};

struct EnglishSummary {
    std::size_t lexiconWords = 0;
    std::size_t graphWords = 0;
    std::size_t corpusTokens = 0;
    std::size_t lmBigrams = 0;
    std::size_t bigramContexts = 0;
    std::size_t trigramContexts = 0;
};

/// Builds "vostrimane.dawg", "vostrimane.bigram", "ngram_unigrams.bin", "ngram_bigrams.bin" and
/// "ngram_trigrams.bin". The frequency order is the SCOWL size class (smaller classes hold more
/// common words) blended with the corpus counts; the bigram model and the n-gram tables come from
/// the corpus. Deterministic for the same inputs. Throws std::runtime_error on unreadable input.
EnglishSummary buildEnglish(const EnglishInputs &inputs);

} // namespace quorvel::kbdblobs
