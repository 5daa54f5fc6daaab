/*
 * Checks the word graph, the bigram model, key distances, casing, word admission and fixed
 * substitutions against small inputs with exact expected results. Blobs are built in memory, by
 * fixture builders or word by word with putU16 and putU32, and header fields are then overwritten
 * to reach a chosen loader error. Functions ending in _data fill a table, and QtTest runs the
 * function of the same name without the suffix once per row, where QFETCH reads the columns by
 * name and type. The tests share no state, as each one builds its own model.
 */
#include "AppGroupSupport/keyboard/BigramLanguageModel.h"
#include "AppGroupSupport/keyboard/CasingHelper.h"
#include "AppGroupSupport/keyboard/DAWGDictionary.h"
#include "AppGroupSupport/keyboard/LayoutKeyModel.h"
#include "AppGroupSupport/keyboard/LexiconValidity.h"
#include "AppGroupSupport/keyboard/StaticSubstitutionTable.h"
#include "KeyboardFixtures.h"

#include <QtTest>

#include <cmath>

using namespace quorvel;
using namespace fixtures;

// These make the types usable as test table columns. The macro specialises a Qt template, so it
// must stand at global scope, ahead of the addColumn and QFETCH calls that use the types.
Q_DECLARE_METATYPE(std::optional<DAWGError>)
Q_DECLARE_METATYPE(std::optional<BigramLMError>)
Q_DECLARE_METATYPE(CasingHelper::Shape)

namespace {

// Keeps order and repeats, so a comparison also checks the ranking.
QStringList words(const std::vector<DAWGMatch> &matches)
{
    QStringList list;
    for (const auto &match : matches)
        list << match.word;
    return list;
}

// Drops order and repeats, so a comparison checks which words were found and nothing more.
QStringList uniqueSorted(const std::vector<DAWGMatch> &matches)
{
    QStringList list = words(matches);
    list.removeDuplicates();
    list.sort();
    return list;
}

// V vocabulary records and B bigram records, in the order given (not sorted).
QByteArray lmBlob(const std::vector<kb::LMVocabRecord> &vocab, const std::vector<kb::LMBigramRecord> &bigrams)
{
    return bytes(kb::buildBigramLM(vocab, bigrams));
}

} // namespace

// QtTest pairs slots by name. If a _data slot and its partner drift apart, the partner runs
// without rows and its QFETCH finds no data.
class TestKeyboardLexicon : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void dawgLoading_data();
    void dawgLoading();
    void dawgMembershipAndRanks();
    void dawgRankOfLastNode();
    void dawgCompletions();
    void dawgWordsWithin_data();
    void dawgWordsWithin();
    void dawgSurvivesCyclesAndStrayIndices();
    void bigramLoading_data();
    void bigramLoading();
    void bigramBackOff();
    void keyModel();
    void casingShapes_data();
    void casingShapes();
    void casingApply();
    void lexiconValidity();
    void staticSubstitutions_data();
    void staticSubstitutions();
};

void TestKeyboardLexicon::dawgLoading_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<std::optional<DAWGError>>("error");
    QTest::addColumn<qulonglong>("nodes");

    // The header takes 10 bytes: magic at 0, a 16-bit version at 4 and a 32-bit word count at 6.
    // Graph words of 4 bytes follow.
    const QByteArray good = bytes(dawg({"cat"}));
    QTest::addRow("9 bytes") << good.left(9) << std::optional(DAWGError::truncatedData) << 0ull;
    QByteArray wrongMagic = good;
    // Both magic and version are wrong here, which pins the order of the checks: the magic is
    // reported first.
    wrongMagic[0] = 'X';
    setU16(wrongMagic, 4, 2);
    QTest::addRow("bad magic wins over version") << wrongMagic << std::optional(DAWGError::invalidMagic) << 0ull;
    QByteArray nonAscii = good;
    nonAscii[1] = char(0xC3);
    QTest::addRow("non-ASCII magic") << nonAscii << std::optional(DAWGError::invalidMagic) << 0ull;
    QByteArray version2 = good;
    setU16(version2, 4, 2);
    QTest::addRow("version 2") << version2 << std::optional(DAWGError::unsupportedVersion) << 0ull;
    // A bare header loads as an empty graph although its word count still says 1, because
    // nodeCount follows the length of the data.
    QTest::addRow("header only") << good.left(10) << std::optional<DAWGError>() << 0ull;
    // Rank words are part of the array and count as nodes too. Three extra bytes do not fill a
    // 4-byte word, so the next row expects the same count.
    const qulonglong whole = qulonglong(good.size() - 10) / 4;
    QTest::addRow("3 trailing bytes") << good + QByteArray(3, '\x7f') << std::optional<DAWGError>() << whole;
}

void TestKeyboardLexicon::dawgLoading()
{
    QFETCH(QByteArray, data);
    QFETCH(std::optional<DAWGError>, error);
    QFETCH(qulonglong, nodes);
    // One body serves both outcomes. A row that expects an error must not get past the
    // constructor, and a row that expects success fails in the handler with the loader's message.
    try {
        const DAWGDictionary dictionary(blob(data));
        QVERIFY2(!error, "expected an error");
        QCOMPARE(dictionary.nodeCount(), nodes);
        // With no root word to start from, each lookup has to answer with nothing instead of
        // reading index 0.
        if (nodes == 0) {
            QVERIFY(!dictionary.contains(QStringLiteral("cat")));
            QVERIFY(dictionary.completions(QStringLiteral("c"), 5).empty());
            QVERIFY(dictionary.wordsWithin(2, QStringLiteral("cat")).empty());
        } else {
            QVERIFY(dictionary.contains(QStringLiteral("cat")));
        }
    } catch (const Error<DAWGError> &e) {
        QVERIFY2(error.has_value(), e.what());
        // Reading *error is fine here because the QVERIFY2 above returns from the function when it
        // is empty.
        QCOMPARE(e.code(), *error);
    }
}

void TestKeyboardLexicon::dawgMembershipAndRanks()
{
    // Ranks follow the order of this list, counted from 1, so "cats" has rank 3 below.
    const DAWGDictionary dictionary(blob(dawg({"the", "cat", "cats", "coat"})));
    QCOMPARE(dictionary.wordCount(), 4u);
    QVERIFY(dictionary.contains(QStringLiteral("Cat")));
    QVERIFY(dictionary.contains(QStringLiteral("CAT")));
    QVERIFY(!dictionary.contains(QString()));
    // "ca" is a path in the graph but not the end of a word, so it is neither contained nor
    // ranked.
    QVERIFY(!dictionary.contains(QStringLiteral("ca")));
    QVERIFY(!dictionary.contains(QStringLiteral("café")));
    QVERIFY(!dictionary.contains(QStringLiteral("cat's")));
    QCOMPARE(dictionary.freqRank(QStringLiteral("cats")), std::optional<std::uint32_t>(3));
    QCOMPARE(dictionary.freqRank(QStringLiteral("ca")), std::nullopt);
    QCOMPARE(dictionary.freqRank(QString()), std::nullopt);
}

void TestKeyboardLexicon::dawgRankOfLastNode()
{
    // Root → "a" (terminal), with no rank word after it: the rank reads as 0xFFFFFFFF.
    QByteArray data("DAWG");
    putU16(data, 1);
    putU32(data, 1);
    putU32(data, 1);
    // In a node word the low 25 bits are the child index, bit 25 says more siblings follow, bit 26
    // marks the end of a word, and the letter sits from bit 27 up with 'a' as 0. A terminal node's
    // rank is the word right after it, and here the array stops first.
    putU32(data, (1u << 26) | (0u << 27));
    const DAWGDictionary dictionary(blob(data));
    QVERIFY(dictionary.contains(QStringLiteral("a")));
    // The missing rank is still a value, which keeps it apart from nullopt, the answer for a
    // string that is not a word.
    QCOMPARE(dictionary.freqRank(QStringLiteral("a")), std::optional<std::uint32_t>(0xFFFFFFFFu));
}

void TestKeyboardLexicon::dawgCompletions()
{
    const DAWGDictionary dictionary(blob(dawg({"cater", "cat", "car", "cart", "dog"})));
    // Results come by rank, not alphabetically: "cater" was listed first and so leads its own
    // prefix "cat".
    QCOMPARE(words(dictionary.completions(QStringLiteral("ca"), 10)), (QStringList{"cater", "cat", "car", "cart"}));
    QCOMPARE(words(dictionary.completions(QStringLiteral("Cat"), 10)), (QStringList{"cater", "cat"}));
    // The prefix itself counts against the limit before the final sort.
    QCOMPARE(words(dictionary.completions(QStringLiteral("cat"), 1)), (QStringList{"cat"}));
    QVERIFY(dictionary.completions(QString(), 10).empty());
    QVERIFY(dictionary.completions(QStringLiteral("cx"), 10).empty());
    QVERIFY(dictionary.completions(QStringLiteral("ca"), 0).empty());
}

void TestKeyboardLexicon::dawgWordsWithin_data()
{
    QTest::addColumn<int>("budget");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("expected");

    // The extra letter is free just at the end: "cats" passes with no budget, while "coat" does
    // not.
    QTest::addRow("budget 0 keeps the word and one free final letter") << 0 << "cat" << QStringList{"cat", "cats"};
    QTest::addRow("substitution") << 1 << "cst" << QStringList{"cat", "cats"};
    // Dropping one 'a' gives "cat", and the free last letter then gives "cats". "coat" fits by
    // changing the second letter to 'o'.
    QTest::addRow("skipped typed character") << 1 << "caat" << QStringList{"cat", "cats", "coat"};
    // A letter missing in the middle is not a single edit here. "coat" costs two, for example 'a'
    // to 'o' and 't' to 'a', with its last 't' free.
    QTest::addRow("coat is two edits away") << 1 << "cat" << QStringList{"bat", "cat", "cats"};
    QTest::addRow("coat with budget 2") << 2 << "cat" << QStringList{"bat", "cat", "cats", "coat"};
    // U+0163 cut to its low 8 bits is 0x63, which is 'c', so the typed word is searched as "cat".
    QTest::addRow("low 8 bits of a non-ASCII scalar") << 0 << QStringLiteral("\u0163at") << QStringList{"cat", "cats"};
    QTest::addRow("empty typed word") << 1 << "" << QStringList{};
}

void TestKeyboardLexicon::dawgWordsWithin()
{
    QFETCH(int, budget);
    QFETCH(QString, typed);
    QFETCH(QStringList, expected);
    const DAWGDictionary dictionary(blob(dawg({"cat", "cats", "coat", "bat"})));
    // Expected lists in the rows must be in sorted order without repeats, as uniqueSorted returns
    // them.
    QCOMPARE(uniqueSorted(dictionary.wordsWithin(budget, typed)), expected);
}

void TestKeyboardLexicon::dawgSurvivesCyclesAndStrayIndices()
{
    // Node 1 is "a", terminal, its own child and its own sibling chain's start; node 3 points far
    // past the end of the array.
    QByteArray data("DAWG");
    putU16(data, 1);
    putU32(data, 1);
    putU32(data, 1); // root → chain at 1
    putU32(data, 1u | (1u << 25) | (1u << 26)); // "a", child 1, more siblings, terminal
    putU32(data, 7); // rank
    // This is index 3, the last word of the array. Its child index is far outside, and its sibling
    // flag points to an index 4 that does not exist. The chain from index 1 gets here by stepping
    // over the rank at index 2.
    putU32(data, 0x1FFFFFFu | (1u << 25) | (2u << 27)); // "c", child far away, more siblings
    const DAWGDictionary dictionary(blob(data));
    // Each 'a' leads back to node 1, so a run of that letter of whatever length is a word.
    QVERIFY(dictionary.contains(QStringLiteral("aaaa")));
    QVERIFY(!dictionary.contains(QStringLiteral("cab")));
    // 'b' matches neither node, so the scan follows the last sibling flag off the end of the array
    // and must stop there.
    QVERIFY(!dictionary.contains(QStringLiteral("b")));
    // The cycle offers endless completions, so the limit is what ends the walk.
    QCOMPARE(dictionary.completions(QStringLiteral("a"), 50).size(), std::size_t(50));
    QVERIFY(dictionary.wordsWithin(2, QStringLiteral("aaaaaaaaaaaa")).size() <= 220);
    dictionary.wordsWithin(2, QStringLiteral("cab")); // reaches the stray child index
}

void TestKeyboardLexicon::bigramLoading_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<std::optional<BigramLMError>>("error");

    const QByteArray one = lmBlob({{5, -1.0f, -0.5f}}, {});
    // 14 bytes of header, with counts at offsets 6 and 10, plus one 10-byte record of a 16-bit id
    // and two floats. The cuts at 13 and 23 below rely on these sizes, each being one byte short.
    QCOMPARE(one.size(), 24);
    QTest::addRow("13 bytes") << one.left(13) << std::optional(BigramLMError::truncatedData);
    QTest::addRow("one record short") << one.left(23) << std::optional(BigramLMError::truncatedData);
    QTest::addRow("exact") << one << std::optional<BigramLMError>();
    QTest::addRow("trailing bytes") << one + "junk" << std::optional<BigramLMError>();
    QByteArray magic = one;
    magic[3] = 'X';
    QTest::addRow("bad magic") << magic << std::optional(BigramLMError::invalidMagic);
    QByteArray v0 = one, v2 = one;
    setU16(v0, 4, 0);
    setU16(v2, 4, 2);
    QTest::addRow("version 0") << v0 << std::optional(BigramLMError::unsupportedVersion);
    QTest::addRow("version 2") << v2 << std::optional(BigramLMError::unsupportedVersion);
    // The vocabulary alone would need 10 × 4294967295 = 42949672950 bytes, so the size check needs
    // arithmetic wider than 32 bits.
    QByteArray huge = one;
    setU32(huge, 6, 0xFFFFFFFFu);
    setU32(huge, 10, 0xFFFFFFFFu);
    QTest::addRow("counts that overflow 32 bits") << huge << std::optional(BigramLMError::truncatedData);
}

void TestKeyboardLexicon::bigramLoading()
{
    QFETCH(QByteArray, data);
    QFETCH(std::optional<BigramLMError>, error);
    try {
        const BigramLanguageModel model(blob(data));
        QVERIFY2(!error, "expected an error");
        QCOMPARE(model.logProb(5, std::nullopt), -1.0f);
    } catch (const Error<BigramLMError> &e) {
        QVERIFY2(error.has_value(), e.what());
        QCOMPARE(e.code(), *error);
    }
}

void TestKeyboardLexicon::bigramBackOff()
{
    // A vocabulary record is id, log probability, back-off weight, and a bigram record is context,
    // word, log probability. Ids are out of order, with 65535 ahead of 300, and the lookups must
    // still find them.
    const BigramLanguageModel model(
        blob(lmBlob({{0, -2.0f, -0.25f}, {7, -3.0f, -0.5f}, {65535, -9.0f, -1.0f}, {300, -4.0f, -0.75f}},
                    {{7, 0, -0.1f}, {0, 65535, -0.2f}, {7, 999, -0.3f}, {65535, 0, -0.4f}})));
    QCOMPARE(model.vocabCount(), 4u);
    QCOMPARE(model.bigramCount(), 4u);
    QCOMPARE(model.logProb(7, std::nullopt), -3.0f); // unigram, no back-off weight
    QCOMPARE(model.logProb(0, std::optional<std::uint16_t>(7)), -0.1f); // stored bigram
    // No bigram (7, 300) is stored, so the result is the word's own -4.0 plus the back-off -0.5 of
    // context 7, which is -4.5.
    QCOMPARE(model.logProb(300, std::optional<std::uint16_t>(7)), -4.0f - 0.5f);
    // Context 12 has no record and so adds nothing to the unigram value.
    QCOMPARE(model.logProb(300, std::optional<std::uint16_t>(12)), -4.0f); // context without a record
    QCOMPARE(model.logProb(12, std::nullopt), BigramLanguageModel::kUnknownLogProb);
    QCOMPARE(model.logProb(999, std::optional<std::uint16_t>(7)), -0.3f); // bigram wins without a record
    // The two extreme ids are looked up in both orders, which would show a pair key whose halves
    // were swapped or ran into each other.
    QCOMPARE(model.logProb(65535, std::optional<std::uint16_t>(0)), -0.2f);
    QCOMPARE(model.logProb(0, std::optional<std::uint16_t>(65535)), -0.4f);
    QCOMPARE(model.unigramEntry(65535), std::optional(std::make_pair(-9.0f, -1.0f)));
    // bigramEntry takes the context first, the reverse of logProb. With the arguments the other
    // way round this would find the stored pair (7, 0).
    QCOMPARE(model.bigramEntry(0, 7), std::nullopt);
}

void TestKeyboardLexicon::keyModel()
{
    LayoutKeyModel model;
    model.sigmaPts = 10.0f;
    model.keyCenters = {{U'q', QPointF(0, 0)}, {U'w', QPointF(10, 0)}, {U'a', QPointF(5, 20)}};
    QCOMPARE(model.logP(U'q', U'q'), 0.0f);
    // The value is -d² / (2σ²): distance 10 with sigma 10 gives -100 / 200 = -0.5. No normalising
    // constant is added, so a key against itself gives 0.
    QCOMPARE(model.logP(U'q', U'w'), -0.5f);
    QCOMPARE(model.logP(U'w', U'q'), -0.5f);
    // A key without a centre gives minus infinity, and in an empty model that holds even for a key
    // against itself.
    QVERIFY(std::isinf(model.logP(U'q', U'z')) && model.logP(U'q', U'z') < 0);
    QVERIFY(std::isinf(LayoutKeyModel{}.logP(U'q', U'q')));

    // A single key has no neighbour to measure a gap to, so the fixed fallback of 30 is returned.
    QCOMPARE(LayoutKeyModel::estimateSigma({{U'q', QPointF(3, 3)}}), 30.0f);
    QHash<char32_t, QPointF> row;
    const char32_t *top = U"qwertyuiop";
    for (int i = 0; i < 10; ++i)
        row.insert(top[i], QPointF(16 + 32 * i, 20));
    // Sigma is 0.35 of the median gap: 0.35 × 32 = 11.2. The hash has no order of its own, so the
    // estimate cannot rely on the order of insertion.
    QCOMPARE(LayoutKeyModel::estimateSigma(row), 32.0f * 0.35f);
    row.remove(U'e'); // the gap over the missing key spans two keys: gaps 32×7 and 64 → median 32
    QCOMPARE(LayoutKeyModel::estimateSigma(row), 32.0f * 0.35f);
}

void TestKeyboardLexicon::casingShapes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<CasingHelper::Shape>("shape");
    using S = CasingHelper::Shape;
    QTest::addRow("hello") << "hello" << S::lowercase;
    QTest::addRow("hello123") << "hello123" << S::lowercase;
    // Digits do not affect the shape, and text with no letters at all counts as lower case.
    QTest::addRow("123") << "123" << S::lowercase;
    QTest::addRow("Hello") << "Hello" << S::titleCase;
    // A single capital is title case. All caps takes at least two, as in "I'M", where the
    // apostrophe is ignored.
    QTest::addRow("A") << "A" << S::titleCase;
    QTest::addRow("I alone") << "I" << S::titleCase;
    QTest::addRow("USA") << "USA" << S::allCaps;
    QTest::addRow("I'M") << "I'M" << S::allCaps;
    QTest::addRow("iPhone") << "iPhone" << S::mixedInterior;
    QTest::addRow("McDonald") << "McDonald" << S::mixedInterior;
    QTest::addRow("HeLLo") << "HeLLo" << S::mixedInterior;
    // A letter that has no case is not treated like a digit: it makes the word mixed.
    QTest::addRow("uncased CJK") << QStringLiteral("\u732b") << S::mixedInterior;
    QTest::addRow("accented title") << QStringLiteral("\u00c9cole") << S::titleCase;
}

void TestKeyboardLexicon::casingShapes()
{
    QFETCH(QString, text);
    QFETCH(CasingHelper::Shape, shape);
    QCOMPARE(CasingHelper::shape(text), shape);
}

void TestKeyboardLexicon::casingApply()
{
    QCOMPARE(CasingHelper::apply(QStringLiteral("Teh"), QStringLiteral("the")), std::optional<QString>("The"));
    QCOMPARE(CasingHelper::apply(QStringLiteral("TEH"), QStringLiteral("the")), std::optional<QString>("THE"));
    QCOMPARE(CasingHelper::apply(QStringLiteral("teh"), QStringLiteral("the")), std::optional<QString>("the"));
    // A mixed shape gives no pattern to copy, so the result is nullopt, whereas an empty word
    // below gives a present but empty string.
    QCOMPARE(CasingHelper::apply(QStringLiteral("tEh"), QStringLiteral("the")), std::nullopt);
    QCOMPARE(CasingHelper::apply(QStringLiteral("Teh"), QString()), std::optional<QString>(QString()));
    // Full upper-case mapping of the first character.
    QCOMPARE(CasingHelper::apply(QStringLiteral("Strasse"), QStringLiteral("\u00dfx")), std::optional<QString>("SSx"));
}

void TestKeyboardLexicon::lexiconValidity()
{
    const DAWGDictionary dictionary(blob(dawg({"cat"})));
    QVERIFY(!LexiconValidity::isIngestable(QString(), &dictionary, {}));
    // The text is lower-cased before the lookup in the set, but the set entries are not, so
    // callers must store them in lower case. The next line shows a capitalised entry missing. A
    // null dictionary is accepted.
    QVERIFY(LexiconValidity::isIngestable(QStringLiteral("Zorp"), nullptr, {QStringLiteral("zorp")}));
    QVERIFY(!LexiconValidity::isIngestable(QStringLiteral("zorp"), nullptr, {QStringLiteral("Zorp")}));
    QVERIFY(LexiconValidity::isIngestable(QStringLiteral("Cat"), &dictionary, {}));
    QVERIFY(!LexiconValidity::isIngestable(QStringLiteral("dog"), &dictionary, {}));
}

void TestKeyboardLexicon::staticSubstitutions_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("exemptions");
    QTest::addColumn<std::optional<QString>>("expected");
    QTest::addRow("Dont") << "Dont" << QStringList{} << std::optional<QString>("Don't");
    QTest::addRow("dont") << "dont" << QStringList{} << std::optional<QString>("don't");
    // Only a leading capital carries over. Neither all caps nor an inner capital does, so both
    // "DONT" and "dOnt" give "don't".
    QTest::addRow("DONT") << "DONT" << QStringList{} << std::optional<QString>("don't");
    QTest::addRow("dOnt") << "dOnt" << QStringList{} << std::optional<QString>("don't");
    QTest::addRow("i") << "i" << QStringList{} << std::optional<QString>("I");
    // A table hit is reported even when the replacement equals what was typed.
    QTest::addRow("I") << "I" << QStringList{} << std::optional<QString>("I");
    QTest::addRow("Im") << "Im" << QStringList{} << std::optional<QString>("I'm");
    // When the replacement has two words, the capital goes on the first one alone.
    QTest::addRow("Gonna") << "Gonna" << QStringList{} << std::optional<QString>("Going to");
    QTest::addRow("wanna") << "wanna" << QStringList{} << std::optional<QString>("want to");
    QTest::addRow("ordinary word key") << "lets" << QStringList{} << std::optional<QString>("let's");
    // The typed word is lower-cased before it is checked against the exemptions, so "dont" also
    // covers "Dont".
    QTest::addRow("exempt") << "Dont" << QStringList{"dont"} << std::optional<QString>();
    QTest::addRow("with apostrophe") << "don't" << QStringList{} << std::optional<QString>();
    QTest::addRow("not in table") << "dunno" << QStringList{} << std::optional<QString>();
}

void TestKeyboardLexicon::staticSubstitutions()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, exemptions);
    QFETCH(std::optional<QString>, expected);
    // The rows hold exemptions as a list, and the set that substitute takes is built here.
    QCOMPARE(StaticSubstitutionTable::substitute(typed, QSet<QString>(exemptions.begin(), exemptions.end())), expected);
}

QTEST_GUILESS_MAIN(TestKeyboardLexicon)
#include "tst_keyboardlexicon.moc"
