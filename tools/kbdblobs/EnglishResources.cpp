#include "tools/kbdblobs/EnglishResources.h"

#include "tools/kbdblobs/BlobWriters.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace quorvel::kbdblobs {

namespace {

namespace fs = std::filesystem;

// The SCOWL lists that make up the lexicon; upper-case entries and names are lower-cased.
const char *const kCategories[] = {"english-words",         "american-words",      "british-words",
                                   "english-upper",         "american-upper",      "english-proper-names",
                                   "american-proper-names", "english-contractions"};
const int kSizeClasses[] = {10, 20, 35, 40, 50, 55, 60, 70, 80, 95};

// A prior count per size class, so words the corpus never uses still get a frequency in line
// with how common SCOWL says they are.
std::uint32_t classPrior(int sizeClass)
{
    switch (sizeClass) {
    case 10:
        return 60;
    case 20:
        return 25;
    case 35:
        return 10;
    case 40:
        return 6;
    case 50:
        return 3;
    case 55:
        return 2;
    default:
        return 1;
    }
}

constexpr double kDiscount = 0.75;
constexpr std::uint32_t kMinNgramCount = 2;
constexpr std::size_t kBigramListLength = 32;
constexpr std::size_t kTrigramListLength = 16;
constexpr std::size_t kTopWords = 64;

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Lower-case ASCII letters and inner apostrophes only; anything else is not a lexicon word.
bool normaliseWord(std::string &word)
{
    for (char &ch : word) {
        if (ch >= 'A' && ch <= 'Z')
            ch = char(ch - 'A' + 'a');
        else if (!((ch >= 'a' && ch <= 'z') || ch == '\''))
            return false;
    }
    return !word.empty() && word.front() != '\'' && word.back() != '\'' && word.size() <= 255;
}

bool isGraphWord(const std::string &word)
{
    return std::all_of(word.begin(), word.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
}

// Sentences of lower-case words: ".", "!", "?" and blank lines end a sentence; a word is a run of
// ASCII letters and apostrophes with the apostrophes at either end stripped.
std::vector<std::vector<std::string>> sentencesOf(const std::string &text)
{
    std::vector<std::vector<std::string>> sentences(1);
    std::string word;
    auto endWord = [&] {
        const auto first = word.find_first_not_of('\'');
        if (first != std::string::npos) {
            const auto last = word.find_last_not_of('\'');
            std::string stripped = word.substr(first, last - first + 1);
            for (char &ch : stripped)
                if (ch >= 'A' && ch <= 'Z')
                    ch = char(ch - 'A' + 'a');
            sentences.back().push_back(std::move(stripped));
        }
        word.clear();
    };
    auto endSentence = [&] {
        endWord();
        if (!sentences.back().empty())
            sentences.emplace_back();
    };
    char previous = 0;
    for (const char ch : text) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '\'') {
            word.push_back(ch);
        } else if (ch == '.' || ch == '!' || ch == '?' || (ch == '\n' && previous == '\n')) {
            endSentence();
        } else {
            endWord();
        }
        if (ch != '\r' && ch != ' ')
            previous = ch;
    }
    endSentence();
    return sentences;
}

std::uint16_t lmID(std::uint32_t rank)
{
    return std::uint16_t(std::min<std::uint32_t>(rank - 1, 65535));
}

} // namespace

EnglishSummary buildEnglish(const EnglishInputs &inputs)
{
    EnglishSummary summary;

    // 1. The lexicon with the smallest size class each word appears in.
    std::unordered_map<std::string, int> sizeClass;
    for (const char *category : kCategories) {
        for (const int size : kSizeClasses) {
            if (size > inputs.maxSizeClass)
                continue;
            const fs::path list =
                fs::path(inputs.scowlDirectory) / (std::string(category) + "." + std::to_string(size));
            if (!fs::exists(list))
                continue;
            std::istringstream lines(readFile(list.string()));
            std::string line;
            while (std::getline(lines, line)) {
                while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                    line.pop_back();
                if (!normaliseWord(line))
                    continue;
                // Possessives would crowd the 16-bit ids; the contraction list keeps "it's" and kin.
                if (std::string_view(category) != "english-contractions" && line.size() > 2 &&
                    line.compare(line.size() - 2, 2, "'s") == 0)
                    continue;
                const auto found = sizeClass.find(line);
                if (found == sizeClass.end() || size < found->second)
                    sizeClass[line] = size;
            }
        }
    }
    if (sizeClass.empty())
        throw std::runtime_error("no SCOWL word lists found in " + inputs.scowlDirectory);

    // 2. Corpus counts over lexicon words; any other token breaks the n-gram chain.
    std::unordered_map<std::string, std::uint64_t> corpusCounts;
    std::vector<std::vector<std::vector<std::string>>> corpora;
    for (const std::string &file : inputs.corpusFiles) {
        corpora.push_back(sentencesOf(readFile(file)));
        for (const auto &sentence : corpora.back()) {
            for (const std::string &token : sentence) {
                ++summary.corpusTokens;
                if (sizeClass.count(token))
                    ++corpusCounts[token];
            }
        }
    }

    // 3. One frequency order for everything: blended count, highest first, then the word.
    struct Entry {
        std::string word;
        std::uint32_t count;
    };
    std::vector<Entry> entries;
    entries.reserve(sizeClass.size());
    for (const auto &[word, size] : sizeClass) {
        const auto found = corpusCounts.find(word);
        entries.push_back({word, saturatingAdd(classPrior(size), found == corpusCounts.end() ? 0 : found->second)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.count != b.count ? a.count > b.count : a.word < b.word; });
    std::unordered_map<std::string, std::uint32_t> rankOf;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        rankOf[entries[i].word] = std::uint32_t(i + 1);
        total += entries[i].count;
    }
    summary.lexiconWords = entries.size();

    // 4. Corpus n-grams by rank (only words with their own 16-bit id).
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> bigramCounts;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint32_t> trigramCounts;
    for (const auto &corpus : corpora) {
        for (const auto &sentence : corpus) {
            std::uint32_t r2 = 0, r1 = 0;
            for (const std::string &token : sentence) {
                const auto found = rankOf.find(token);
                const std::uint32_t r = found == rankOf.end() || found->second > 65535 ? 0 : found->second;
                if (r && r1)
                    bigramCounts[{r1, r}] = saturatingAdd(bigramCounts[{r1, r}], 1);
                if (r && r1 && r2)
                    trigramCounts[{r2, r1, r}] = saturatingAdd(trigramCounts[{r2, r1, r}], 1);
                r2 = r1;
                r1 = r;
            }
        }
    }

    // 5. The word graph (a–z words only).
    std::vector<std::pair<std::string, std::uint32_t>> graphWords;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (isGraphWord(entries[i].word))
            graphWords.emplace_back(entries[i].word, std::uint32_t(i + 1));
    summary.graphWords = graphWords.size();

    // 6. The bigram language model: base-10 logs (so that the layout term, a natural-log Gaussian
    //    exponent, weighs more than word frequency), absolute discounting with back-off.
    std::vector<double> unigramP(std::min<std::size_t>(entries.size(), 65536));
    for (std::size_t i = 0; i < unigramP.size(); ++i)
        unigramP[i] = double(entries[i].count) / double(total);
    std::vector<LMVocabRecord> vocab;
    for (std::size_t i = 0; i < entries.size() && i < 65535; ++i)
        vocab.push_back({std::uint16_t(i), float(std::log10(unigramP[i])), 0.0f});
    if (entries.size() > 65535) {
        // Every word from rank 65536 on shares the last id: give it their mean probability.
        std::uint64_t tailCount = 0;
        for (std::size_t i = 65535; i < entries.size(); ++i)
            tailCount += entries[i].count;
        const double mean = double(tailCount) / double(entries.size() - 65535) / double(total);
        vocab.push_back({65535, float(std::log10(mean)), 0.0f});
    }
    std::map<std::uint32_t, std::uint64_t> contextTotals;
    for (const auto &[pair, count] : bigramCounts)
        contextTotals[pair.first] += count;
    std::vector<LMBigramRecord> lmBigrams;
    std::map<std::uint32_t, std::pair<double, double>> keptMass; // context → (Σ P(w|c), Σ P(w))
    for (const auto &[pair, count] : bigramCounts) {
        if (count < kMinNgramCount)
            continue;
        const double p = (double(count) - kDiscount) / double(contextTotals[pair.first]);
        lmBigrams.push_back({lmID(pair.first), lmID(pair.second), float(std::log10(p))});
        auto &mass = keptMass[pair.first];
        mass.first += p;
        mass.second += unigramP[pair.second - 1];
    }
    for (const auto &[context, mass] : keptMass) {
        const double left = std::max(1e-9, 1.0 - mass.first);
        const double right = std::max(1e-9, 1.0 - mass.second);
        vocab[context - 1].backoff = float(std::log10(left / right));
    }
    summary.lmBigrams = lmBigrams.size();

    // 7. The n-gram tables: ids are ranks − 1 for the first 65536 words.
    std::vector<UnigramWord> unigramWords;
    for (std::size_t i = 0; i < entries.size() && i < 65536; ++i)
        unigramWords.push_back({entries[i].word, entries[i].count});
    std::vector<std::uint16_t> top;
    for (std::size_t i = 0; i < unigramWords.size() && i < kTopWords; ++i)
        top.push_back(std::uint16_t(i));

    auto byCount = [](std::vector<std::pair<std::uint16_t, std::uint32_t>> &list, std::size_t keep) {
        std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        if (list.size() > keep)
            list.resize(keep);
    };
    std::map<std::uint32_t, std::vector<std::pair<std::uint16_t, std::uint32_t>>> bigramLists, trigramLists;
    for (const auto &[pair, count] : bigramCounts)
        if (count >= kMinNgramCount)
            bigramLists[lmID(pair.first)].emplace_back(lmID(pair.second), count);
    for (const auto &[triple, count] : trigramCounts)
        if (count >= kMinNgramCount)
            trigramLists[(std::uint32_t(lmID(std::get<0>(triple))) << 16) | lmID(std::get<1>(triple))].emplace_back(
                lmID(std::get<2>(triple)), count);
    for (auto &entry : bigramLists)
        byCount(entry.second, kBigramListLength);
    for (auto &entry : trigramLists)
        byCount(entry.second, kTrigramListLength);
    summary.bigramContexts = bigramLists.size();
    summary.trigramContexts = trigramLists.size();

    const fs::path out(inputs.outputDirectory);
    fs::create_directories(out);
    writeFile(out / "vostrimane.dawg", buildDawg(graphWords));
    writeFile(out / "vostrimane.bigram", buildBigramLM(std::move(vocab), std::move(lmBigrams)));
    writeFile(out / "ngram_unigrams.bin", buildUnigrams(unigramWords, top));
    writeFile(out / "ngram_bigrams.bin", buildContexts("BGRM", 2, bigramLists));
    writeFile(out / "ngram_trigrams.bin", buildContexts("TGRM", 4, trigramLists));
    return summary;
}

} // namespace quorvel::kbdblobs
