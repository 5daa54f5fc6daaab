// Random, mutated and truncated blobs against every loader and every lookup. Built with the
// address and undefined-behaviour sanitizers: an out-of-bounds read or an overflow fails the run.
#include "AppGroupSupport/keyboard/BigramLanguageModel.h"
#include "AppGroupSupport/keyboard/DAWGDictionary.h"
#include "AppGroupSupport/keyboard/NgramTables.h"
#include "AppGroupSupport/keyboard/NoisyChannelEngine.h"
#include "tools/kbdblobs/BlobWriters.h"

#include <QtTest>

#include <random>

using namespace quorvel;
namespace kb = quorvel::kbdblobs;

namespace {

// The fixed seed repeats the same blobs and queries on every run with the same standard library.
// Helpers share this one generator, so adding, removing or reordering a draw changes what comes
// after it, and running one test alone gives it other data than a full run.
std::mt19937 g_random(20261217);

// Both ends are included and low must not exceed high, so callers that pass size() - 1 need a
// container that is not empty.
int uniform(int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(g_random);
}

std::string randomWord(int maxLength = 9)
{
    std::string word;
    const int length = uniform(1, maxLength);
    for (int i = 0; i < length; ++i)
        word.push_back(char('a' + uniform(0, 25)));
    return word;
}

// One query in five is a null string, one holds a non-ASCII letter, and the other three are plain
// lower-case words.
QString randomQuery()
{
    switch (uniform(0, 4)) {
    case 0:
        return QString();
    case 1:
        return QStringLiteral("caf\u00e9");
    default:
        return QString::fromStdString(randomWord());
    }
}

KeyboardBlob toBlob(const kb::Bytes &bytes)
{
    return KeyboardBlob::fromBytes(bytes.data(), bytes.size());
}

// Truncations, byte flips, overwritten 32-bit fields and pure noise, all derived from `valid`.
std::vector<kb::Bytes> variants(const kb::Bytes &valid, int count)
{
    std::vector<kb::Bytes> out;
    // Starts at length 0 and stops before the full length, so the empty blob is included and the
    // intact one is not. A blob of 64 bytes or more gives 64 prefixes, which makes the result
    // count + 64 entries long.
    for (std::size_t length = 0; length < std::min<std::size_t>(valid.size(), 64); ++length)
        out.emplace_back(valid.begin(), valid.begin() + std::ptrdiff_t(length));
    for (int i = 0; i < count; ++i) {
        // Each round damages a fresh copy, so damage does not pile up from one variant to the
        // next.
        kb::Bytes mutated = valid;
        switch (uniform(0, 3)) {
        case 0: // flip a few bytes
            // The XOR value is at least 1, so each flip changes its byte, though a later flip at
            // the same position can undo an earlier one.
            for (int flips = uniform(1, 8); flips > 0; --flips)
                mutated[std::size_t(uniform(0, int(mutated.size()) - 1))] ^= std::uint8_t(uniform(1, 255));
            break;
        case 1: { // an extreme value in a header or body field
            // Starting at 4 spares the magic, and stopping at size - 4 leaves room for the whole
            // field. The max keeps the range valid for blobs shorter than 8 bytes, where the loop
            // below also checks the end.
            const std::size_t at = std::size_t(uniform(4, std::max(4, int(mutated.size()) - 4)));
            const std::uint32_t values[] = {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x10000u, 0x1FFFFFFu};
            const std::uint32_t value = values[uniform(0, 5)];
            // Writes the lowest byte first: 0x10000 becomes 00 00 01 00.
            for (int b = 0; b < 4 && at + std::size_t(b) < mutated.size(); ++b)
                mutated[at + std::size_t(b)] = std::uint8_t(value >> (8 * b));
            break;
        }
        case 2: // cut at a random point
            // The cut may also leave nothing or remove nothing.
            mutated.resize(std::size_t(uniform(0, int(mutated.size()))));
            break;
        default: // keep the magic, fill the rest with noise
            mutated.resize(std::size_t(uniform(4, 400)));
            for (std::size_t b = 4; b < mutated.size(); ++b)
                mutated[b] = std::uint8_t(uniform(0, 255));
            break;
        }
        out.push_back(std::move(mutated));
    }
    return out;
}

// Repeated words with different ranks are to be expected: about 33 of the 300 words have a single
// letter, and there are 26 letters.
kb::Bytes sampleDawg()
{
    std::vector<std::pair<std::string, std::uint32_t>> words;
    for (std::uint32_t i = 1; i <= 300; ++i)
        words.emplace_back(randomWord(), i);
    return kb::buildDawg(words);
}

// Vocabulary ids are the multiples of 3 from 0 to 177, while bigrams draw from 0 to 200, so many
// bigrams name ids that have no vocabulary record.
kb::Bytes sampleLM()
{
    std::vector<kb::LMVocabRecord> vocab;
    std::vector<kb::LMBigramRecord> bigrams;
    for (int i = 0; i < 60; ++i)
        vocab.push_back({std::uint16_t(i * 3), -float(uniform(1, 20)), -0.5f});
    for (int i = 0; i < 80; ++i)
        bigrams.push_back({std::uint16_t(uniform(0, 200)), std::uint16_t(uniform(0, 200)), -1.0f});
    return kb::buildBigramLM(vocab, bigrams);
}

// The second list ends in 200, a number beyond the 120 words.
kb::Bytes sampleUnigrams()
{
    std::vector<kb::UnigramWord> words;
    for (int i = 0; i < 120; ++i)
        words.push_back({randomWord(), std::uint32_t(uniform(0, 1000))});
    return kb::buildUnigrams(words, {0, 1, 2, 3, 200});
}

kb::Bytes sampleContexts(bool trigram)
{
    std::map<std::uint32_t, std::vector<std::pair<std::uint16_t, std::uint32_t>>> lists;
    for (int i = 0; i < 40; ++i) {
        // A trigram key holds the first id in the high 16 bits and the second in the low 16: ids 2
        // and 5 give 0x00020005. Ids run up to 130 here and 140 below, past the 120 words of
        // sampleUnigrams.
        const std::uint32_t key = trigram ? (std::uint32_t(uniform(0, 130)) << 16) | std::uint32_t(uniform(0, 130))
                                          : std::uint32_t(uniform(0, 130));
        // A key drawn twice extends the same list, and a draw of zero items can leave a list
        // empty. Successors are neither sorted nor unique.
        auto &list = lists[key];
        for (int n = uniform(0, 6); n > 0; --n)
            list.emplace_back(std::uint16_t(uniform(0, 140)), std::uint32_t(uniform(1, 50)));
    }
    return kb::buildContexts(trigram ? "TGRM" : "BGRM", trigram ? 4 : 2, lists);
}

// Results are dropped here and in the two overloads below. The sanitizers are the judge, so what
// counts is that the lookups run.
void exercise(const DAWGDictionary &dawg)
{
    for (int q = 0; q < 4; ++q) {
        const QString query = randomQuery();
        dawg.contains(query);
        dawg.freqRank(query);
        dawg.completions(query.left(2), 20);
        dawg.wordsWithin(uniform(0, 2), query);
    }
}

// Word ids span the full 16-bit range and mostly miss, while half the calls have a context from 0
// to 300, near the stored ids.
void exercise(const BigramLanguageModel &lm)
{
    for (int q = 0; q < 16; ++q)
        lm.logProb(std::uint16_t(uniform(0, 65535)),
                   uniform(0, 1) ? std::optional<std::uint16_t>(uniform(0, 300)) : std::nullopt);
}

// Ids up to 300 ask for words past the end of the table. Continuation ids stop at 140, close to
// the stored keys, so that some lookups get through to a list.
void exercise(const NgramTables &tables)
{
    for (int q = 0; q < 8; ++q) {
        const auto id = std::uint16_t(uniform(0, 300));
        tables.word(id);
        tables.unigramCount(id);
        tables.unigramCount(randomQuery());
        tables.lookupBigram(randomQuery());
        tables.lookupTrigram(randomQuery(), randomQuery());
        tables.bigramContinuations(std::uint16_t(uniform(0, 140)));
        tables.trigramContinuations(std::uint16_t(uniform(0, 140)), std::uint16_t(uniform(0, 140)));
        tables.topUnigrams(uniform(0, 40));
    }
}

LayoutKeyModel keys()
{
    LayoutKeyModel model;
    // Lays the letters out ten to a row, 10 apart across and 15 down: 'l' is index 11 and lands at
    // (10, 15).
    for (int i = 0; i < 26; ++i)
        model.keyCenters.insert(char32_t(U'a' + i), QPointF(10.0 * (i % 10), 15.0 * (i / 10)));
    model.sigmaPts = 10.0f;
    return model;
}

} // namespace

// The loader tests catch just the loader's own error type, so another exception escapes and fails
// the test. Each also counts the variants that loaded, since a loader that refused nearly
// everything would leave the lookups unexercised.
class TestKeyboardFuzz : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("com.quorvel.*=false")); }
    void wordGraph();
    void bigramModel();
    void unigramTable();
    void contextTables();
    void correctionEngineOverDamagedBlobs();
    void filesOnDisk();
};

void TestKeyboardFuzz::wordGraph()
{
    int loaded = 0;
    for (const kb::Bytes &bytes : variants(sampleDawg(), 1500)) {
        try {
            const DAWGDictionary dawg(toBlob(bytes));
            // Counted once the constructor has returned, so refused blobs do not add to it.
            ++loaded;
            exercise(dawg);
        } catch (const Error<DAWGError> &) { }
    }
    QVERIFY(loaded > 100);
}

void TestKeyboardFuzz::bigramModel()
{
    int loaded = 0;
    for (const kb::Bytes &bytes : variants(sampleLM(), 1500)) {
        try {
            const BigramLanguageModel lm(toBlob(bytes));
            ++loaded;
            exercise(lm);
        } catch (const Error<BigramLMError> &) { }
    }
    QVERIFY(loaded > 100);
}

void TestKeyboardFuzz::unigramTable()
{
    int loaded = 0;
    for (const kb::Bytes &bytes : variants(sampleUnigrams(), 1500)) {
        try {
            // With both context tables null, the same queries also cover lookups that have no
            // contexts behind them.
            const NgramTables tables(std::make_shared<const UnigramTable>(toBlob(bytes)), nullptr, nullptr);
            ++loaded;
            exercise(tables);
        } catch (const NgramTableError &) { }
    }
    QVERIFY(loaded > 100);
}

void TestKeyboardFuzz::contextTables()
{
    // The unigram table stays intact, so damage in a context table is the one thing that varies.
    const auto unigrams = std::make_shared<const UnigramTable>(toBlob(sampleUnigrams()));
    int loaded = 0;
    for (const bool trigram : {false, true}) {
        for (const kb::Bytes &bytes : variants(sampleContexts(trigram), 1500)) {
            try {
                auto table = std::make_shared<const ContextTable>(
                    toBlob(bytes), trigram ? ContextTable::kTrigramMagic : ContextTable::kBigramMagic, trigram ? 4 : 2);
                ++loaded;
                const NgramTables tables(unigrams, trigram ? nullptr : table, trigram ? table : nullptr);
                exercise(tables);
            } catch (const NgramTableError &) { }
        }
    }
    // The count spans the bigram and trigram passes together, hence twice the bar of the other
    // tests.
    QVERIFY(loaded > 200);
}

void TestKeyboardFuzz::correctionEngineOverDamagedBlobs()
{
    const auto dawgs = variants(sampleDawg(), 150);
    const auto lms = variants(sampleLM(), 150);
    for (std::size_t i = 0; i < std::min(dawgs.size(), lms.size()); ++i) {
        // A new engine for each pair keeps a failed warm-up from affecting the next one.
        NoisyChannelEngine engine;
        try {
            engine.warmUp(toBlob(dawgs[i]), toBlob(lms[i]), keys());
        } catch (const std::exception &) {
            continue;
        }
        for (int q = 0; q < 4; ++q) {
            const QString typed = QString::fromStdString(randomWord(8));
            engine.correct(typed, std::uint16_t(uniform(0, 300)), {}, false, {QStringLiteral("zork")});
            engine.complete(typed.left(3), std::nullopt);
            engine.priorWordID(typed + QLatin1Char(' '));
        }
    }
}

void TestKeyboardFuzz::filesOnDisk()
{
    // The mapped-file path: random files under the three table names, including empty ones.
    QTemporaryDir dir;
    const char *names[] = {"ngram_unigrams.bin", "ngram_bigrams.bin", "ngram_trigrams.bin"};
    const kb::Bytes samples[] = {sampleUnigrams(), sampleContexts(false), sampleContexts(true)};
    for (int round = 0; round < 60; ++round) {
        for (int t = 0; t < 3; ++t) {
            // One mutation joins the 64 prefixes, so most files written are short truncations.
            // Round 0 writes three empty files.
            const auto candidates = variants(samples[t], 1);
            const kb::Bytes &bytes =
                round == 0 ? kb::Bytes{} : candidates[std::size_t(uniform(0, int(candidates.size()) - 1))];
            // The QFile closes at the end of each pass, which flushes the data before the tables
            // are opened below.
            QFile file(dir.filePath(QString::fromLatin1(names[t])));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
        }
        // There is no try block: this constructor has to cope with damaged files itself, and an
        // exception would fail the test.
        const NgramTables tables(dir.path());
        exercise(tables);
    }
}

QTEST_GUILESS_MAIN(TestKeyboardFuzz)
#include "tst_keyboardfuzz.moc"
