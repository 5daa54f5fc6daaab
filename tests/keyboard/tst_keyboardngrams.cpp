/*
 * Exercises next-word prediction from the binary n-gram tables up to the ranked, capitalised
 * suggestions. Blobs are built in code, parsed into unigram, bigram and trigram tables, and handed
 * to a predictor together with a scripted source of personal continuations. The tests that damage
 * a blob patch bytes at fixed offsets, so they depend on the blob layout and must change with it.
 * The prediction tests compare whole result lists, which follow from the ids and counts of one
 * shared small vocabulary, so changing a count there can reorder expectations in several tests.
 * Each test builds its own tables, and none relies on another having run.
 */
#include "AppGroupSupport/keyboard/NextWordPredictor.h"
#include "AppGroupSupport/keyboard/NgramTables.h"
#include "KeyboardFixtures.h"

#include <QtTest>

using namespace quorvel;
using namespace fixtures;

// Lets the optional strings travel through addColumn and QFETCH, which store cells by meta type.
// The macro specialises a Qt template, so it stands outside the anonymous namespace and ahead of
// the first use.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

using Lists = std::map<std::uint32_t, std::vector<std::pair<std::uint16_t, std::uint32_t>>>;

// Turns a parse into a comparable string. Only NgramTableError is caught, so another exception
// type escapes and fails the test, and a parse that succeeds yields a text that matches none of
// the expected messages.
QString parseError(const std::function<void()> &parse)
{
    try {
        parse();
    } catch (const NgramTableError &error) {
        return error.message;
    }
    return QStringLiteral("(no error)");
}

// ids: 0 hello, 1 there, 2 alpha, 3 beta, 4 gamma, 5 omega, 6 i, 7 shit, 8 the, 9 i'll, 10 delta
std::vector<kb::UnigramWord> world()
{
    // A word's id is its position here, so inserting or moving an entry shifts the ids used in the
    // context lists and in the default top list. The zero counts are deliberate: alpha, beta,
    // gamma, delta and i'll get no unigram share in a blended score, which keeps the sums in the
    // prediction tests easy to follow.
    return {{"hello", 100}, {"there", 100}, {"alpha", 0},  {"beta", 0}, {"gamma", 0}, {"omega", 100},
            {"i", 50},      {"shit", 500},  {"the", 1000}, {"i'll", 0}, {"delta", 0}};
}

// Keys and continuations are given as ids of world(). The default top list reads the, shit, i,
// hello, so the fallback tests meet one denylisted word and one that needs a capital.
NgramTables worldTables(const Lists &bigrams, const Lists &trigrams, std::vector<std::uint16_t> top = {8, 7, 6, 0})
{
    // The last argument of each context table is its key width in bytes and must match the width
    // given to the builder: 2 for one previous word id, 4 for two ids packed into 32 bits.
    return NgramTables(std::make_shared<const UnigramTable>(blob(kb::buildUnigrams(world(), top))),
                       std::make_shared<const ContextTable>(blob(kb::buildContexts("BGRM", 2, bigrams)),
                                                            ContextTable::kBigramMagic, 2),
                       std::make_shared<const ContextTable>(blob(kb::buildContexts("TGRM", 4, trigrams)),
                                                            ContextTable::kTrigramMagic, 4));
}

class FakePersonal : public NextWordPredictor::PersonalProvider
{
public:
    QMap<QString, NextWordPredictor::Continuations> bigrams;
    QMap<QString, NextWordPredictor::Continuations> trigrams;
    // Records the queries in call order, so contextLength() can check which lookups happen and in
    // what sequence. It is mutable because the overridden methods are const.
    mutable QStringList asked;

    NextWordPredictor::Continuations bigramContinuations(const QString &previous) const override
    {
        asked << previous;
        return bigrams.value(previous);
    }
    NextWordPredictor::Continuations trigramContinuations(const QString &prev2, const QString &prev1) const override
    {
        asked << prev2 + QLatin1Char('|') + prev1;
        return trigrams.value(prev2 + QLatin1Char('|') + prev1);
    }
};

} // namespace

// Qt Test runs the private slots in declaration order, with initTestCase first. A slot ending in
// _data is not a test itself but supplies the rows for the slot of the same name.
class TestKeyboardNgrams : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Points QStandardPaths at separate test locations, so that a run does not touch the user's
    // real data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void parseErrors_data();
    void parseErrors();
    void fullVocabularyLoads();
    void lookups();
    void damagedListsGiveNothing();
    void missingResourceLeavesOthersWorking();
    void contextFromLeft_data();
    void contextFromLeft();
    void blendAndOrder();
    void exclusionsAndCasing();
    void contextLength();
    void fallbackAndEmpty();
};

void TestKeyboardNgrams::parseErrors_data()
{
    QTest::addColumn<QByteArray>("data");
    // For context rows the value doubles as the key width passed to the ContextTable constructor,
    // so it must stay 2 or 4.
    QTest::addColumn<int>("kind"); // 0 unigram, 2 bigram context, 4 trigram context
    QTest::addColumn<QString>("message");

    // One top id is stored, so the blob ends in a single 16-bit id. The row that cuts off the last
    // byte relies on this.
    const QByteArray unigram = bytes(kb::buildUnigrams(world(), {0}));
    const QByteArray trigram = bytes(kb::buildContexts("TGRM", 4, {{7, {{1, 2}}}}));
    QTest::addRow("3 bytes") << unigram.left(3) << 0 << "Range 0..<4 out of bounds (size=3)";
    QByteArray magic = unigram;
    magic[0] = 'X';
    QTest::addRow("unigram magic") << magic << 0 << "Unigram magic mismatch";
    QByteArray version = unigram;
    // The version is the second 32-bit field, at byte 4, after the four magic bytes. Context blobs
    // use the same position.
    setU32(version, 4, 2);
    QTest::addRow("unigram version") << version << 0 << "Unsupported unigram version 2";
    // Written by hand as a bare 16-byte header with no word data behind it. The expected message
    // therefore also shows that the vocabulary limit is checked before the word data is
    // range-checked.
    QByteArray tooMany("UGRM");
    putU32(tooMany, 1);
    putU32(tooMany, 65537);
    putU32(tooMany, 0);
    QTest::addRow("65537 words") << tooMany << 0 << "Unigram vocab 65537 exceeds u16 addressable limit (65536)";
    QByteArray hugeStrings = unigram;
    // Byte 12 holds the length of the string section. With 11 words at 4 bytes each, the strings
    // start at 16 + 44 = 60, and 60 + 4294967280 gives the end 4294967340 in the message. That sum
    // needs more than 32 bits; wrapped, it would come out as 44 and look valid.
    setU32(hugeStrings, 12, 0xFFFFFFF0u);
    QTest::addRow("string section past the end")
        << hugeStrings << 0 << QStringLiteral("Range 60..<4294967340 out of bounds (size=%1)").arg(unigram.size());
    // Everything up to the last top id still fits, so the failing range is exactly that id's two
    // bytes, one of which is gone.
    QTest::addRow("top ids cut short") << unigram.left(unigram.size() - 1) << 0
                                       << QStringLiteral("Range %1..<%2 out of bounds (size=%3)")
                                              .arg(unigram.size() - 2)
                                              .arg(unigram.size())
                                              .arg(unigram.size() - 1);
    // The magic is read as a little-endian number, so the bytes T, G, R, M appear as 4d524754 in
    // the message.
    QTest::addRow("trigram blob to the bigram loader")
        << trigram << 2 << "Context magic mismatch (got 4d524754, want 4d524742)";
    QByteArray contextVersion = trigram;
    setU32(contextVersion, 4, 3);
    QTest::addRow("context version") << contextVersion << 4 << "Unsupported context version 3";
    // One 4-byte key should occupy bytes 12 to 15, but only two of those bytes are left.
    QTest::addRow("keys cut short") << trigram.left(14) << 4 << "Range 12..<16 out of bounds (size=14)";
    QByteArray manyContexts = trigram;
    // Byte 8 holds the context count. At 4 bytes a key, the end is 12 + 4 × 4294967295 =
    // 17179869192. In 32-bit arithmetic it would wrap to 8 and pass the bounds check.
    setU32(manyContexts, 8, 0xFFFFFFFFu);
    QTest::addRow("context count overflowing 32 bits")
        << manyContexts << 4 << QStringLiteral("Range 12..<17179869192 out of bounds (size=%1)").arg(trigram.size());
}

void TestKeyboardNgrams::parseErrors()
{
    QFETCH(QByteArray, data);
    QFETCH(int, kind);
    QFETCH(QString, message);
    QCOMPARE(parseError([&] {
                 if (kind == 0)
                     UnigramTable table(blob(data));
                 else
                     ContextTable table(blob(data),
                                        kind == 2 ? ContextTable::kBigramMagic : ContextTable::kTrigramMagic, kind);
             }),
             message);
}

void TestKeyboardNgrams::fullVocabularyLoads()
{
    // 65536 words is the largest vocabulary a 16-bit id can address, one below the count rejected
    // in parseErrors_data(). Each count equals its id, so an index cut short or off by one shows
    // up as a wrong count.
    std::vector<kb::UnigramWord> words;
    for (int i = 0; i < 65536; ++i)
        words.push_back({"w" + std::to_string(i), std::uint32_t(i)});
    const UnigramTable table(blob(kb::buildUnigrams(words, {65535})));
    QCOMPARE(table.vocabSize(), 65536u);
    QCOMPARE(table.word(65535), std::optional<QString>("w65535"));
    QCOMPARE(table.wordID(QStringLiteral("w65535")), std::optional<std::uint16_t>(65535));
    QCOMPARE(table.count(65535), 65535u);
}

void TestKeyboardNgrams::lookups()
{
    // The trigram (2, 5) lives under key 2·65536 + 5; a continuation id past the vocabulary is kept
    // at the id level and dropped at the word level.
    const NgramTables tables = worldTables({{0, {{1, 9}, {4000, 3}, {2, 1}}}}, {{131077u, {{3, 4}}}});
    QVERIFY(tables.isAvailable() && tables.hasBigrams() && tables.hasTrigrams());
    QCOMPARE(tables.trigramContinuations(2, 5), (std::vector<NgramIDContinuation>{{3, 4}}));
    QCOMPARE(tables.lookupTrigram(QStringLiteral("alpha"), QStringLiteral("omega")),
             (std::vector<NgramContinuation>{{QStringLiteral("beta"), 4}}));
    QCOMPARE(tables.bigramContinuations(0).size(), std::size_t(3));
    QCOMPARE(tables.lookupBigram(QStringLiteral("hello")),
             (std::vector<NgramContinuation>{{QStringLiteral("there"), 9}, {QStringLiteral("alpha"), 1}}));
    QVERIFY(tables.lookupBigram(QStringLiteral("Hello")).empty()); // exact, case-sensitive
    QVERIFY(tables.lookupBigram(QStringLiteral("nowhere")).empty());
    QCOMPARE(tables.unigramCount(QStringLiteral("the")), 1000u);
    QCOMPARE(tables.unigramCount(QStringLiteral("nowhere")), 0u);
    // The id overload answers 0 for an id past the 11 words, just as the string overload does for
    // an unknown word.
    QCOMPARE(tables.unigramCount(std::uint16_t(60000)), 0u);
    QCOMPARE(tables.word(9), std::optional<QString>("i'll"));
    QCOMPARE(tables.topUnigrams(0), QStringList{});
    QCOMPARE(tables.topUnigrams(2), (QStringList{"the", "shit"}));
    // Asking for more than is stored gives the whole list of four, without padding.
    QCOMPARE(tables.topUnigrams(32).size(), 4);

    // Two ids with one word: the later id wins.
    const UnigramTable twice(blob(kb::buildUnigrams({{"same", 1}, {"other", 2}, {"same", 3}}, {})));
    QCOMPARE(twice.wordID(QStringLiteral("same")), std::optional<std::uint16_t>(2));

    // No contexts: loads, and every lookup is empty.
    const ContextTable empty(blob(kb::buildContexts("BGRM", 2, {})), ContextTable::kBigramMagic, 2);
    QCOMPARE(empty.contextCount(), 0u);
    QVERIFY(empty.continuations(0).empty());
}

void TestKeyboardNgrams::damagedListsGiveNothing()
{
    QByteArray data = bytes(kb::buildContexts("BGRM", 2, {{1, {{2, 3}}}, {5, {{6, 7}, {8, 9}}}}));
    // Keys at 12 (2 × 2 bytes), offsets at 16; the second list's count claims 200 entries.
    const qsizetype second = qsizetype(std::uint8_t(data[20])) | (qsizetype(std::uint8_t(data[21])) << 8);
    data[second] = char(200);
    setU32(data, 16, std::uint32_t(data.size())); // the first list starts at the end of the blob
    // Construction has to succeed here, since an exception would fail the test. Damage inside a
    // list shows up only when that list is looked up, and it then reads as empty.
    const ContextTable table(blob(data), ContextTable::kBigramMagic, 2);
    QVERIFY(table.continuations(1).empty());
    QVERIFY(table.continuations(5).empty());
    // Key 3 was not stored and falls between the stored keys 1 and 5, so this is an ordinary miss
    // inside the key range.
    QVERIFY(table.continuations(3).empty());

    // A word whose bytes are not UTF-8, or whose length runs past the strings, decodes to nothing.
    QByteArray words = bytes(kb::buildUnigrams({{"ok", 1}, {"\xff\xfe", 1}, {"zz", 1}}, {}));
    // The strings start after the 16-byte header and three 4-byte entries. "ok" and the invalid
    // word each take a length byte plus two bytes, which puts the next length byte 6 further on.
    // This is the last word, so no later word is displaced by the bad length.
    words[16 + 12 + 6] = char(50); // the length byte of "zz"
    const UnigramTable table2(blob(words));
    QCOMPARE(table2.word(0), std::optional<QString>("ok"));
    QCOMPARE(table2.word(1), std::nullopt);
    QCOMPARE(table2.word(2), std::nullopt);
    QCOMPARE(table2.wordID(QStringLiteral("ok")), std::optional<std::uint16_t>(0));
}

void TestKeyboardNgrams::missingResourceLeavesOthersWorking()
{
    QTemporaryDir dir;
    // The QFile is destroyed when the lambda returns, which flushes and closes it before the
    // tables read the directory. A failing QVERIFY leaves only the lambda: the test is marked
    // failed but carries on.
    auto write = [&](const QString &name, const kb::Bytes &data) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes(data));
    };
    write(QStringLiteral("ngram_unigrams.bin"), kb::buildUnigrams(world(), {8}));
    write(QStringLiteral("ngram_bigrams.bin"), kb::buildContexts("BGRM", 2, {{0, {{1, 2}}}}));
    // Has to come before the constructor that logs the message. Qt Test also fails the test if the
    // message does not arrive, so the exact wording is part of the check.
    QTest::ignoreMessage(QtCriticalMsg, "Context blob ngram_trigrams.bin not found in bundle.");
    const NgramTables tables(dir.path());
    QVERIFY(tables.hasUnigrams() && tables.hasBigrams() && !tables.hasTrigrams());
    QVERIFY(tables.lookupTrigram(QStringLiteral("hello"), QStringLiteral("there")).empty());
    QCOMPARE(tables.lookupBigram(QStringLiteral("hello")),
             (std::vector<NgramContinuation>{{QStringLiteral("there"), 2}}));

    // A valid bigram blob under the trigram name: the file opens, but its magic is wrong. A new
    // NgramTables is built afterwards to load it, and the bigrams must survive this failure too.
    write(QStringLiteral("ngram_trigrams.bin"), kb::buildContexts("BGRM", 2, {}));
    QTest::ignoreMessage(QtCriticalMsg,
                         "Context load ngram_trigrams failed: Context magic mismatch (got 4d524742, want 4d524754)");
    const NgramTables wrongMagic(dir.path());
    QVERIFY(!wrongMagic.hasTrigrams() && wrongMagic.hasBigrams());
}

void TestKeyboardNgrams::contextFromLeft_data()
{
    QTest::addColumn<std::optional<QString>>("text");
    QTest::addColumn<QStringList>("context");
    QTest::addColumn<bool>("sentenceStart");
    QTest::addColumn<std::optional<QString>>("lastTyped");
    using S = std::optional<QString>;
    // A missing text and an empty one give the same result: no context, at the start of a
    // sentence.
    QTest::addRow("no text") << S() << QStringList{} << true << S();
    QTest::addRow("empty") << S("") << QStringList{} << true << S();
    QTest::addRow("white space") << S("  \n") << QStringList{} << true << S();
    // The full stop sets the sentence flag but does not clear the context, so the words before it
    // still serve for prediction.
    QTest::addRow("sentence end") << S("Hello there.") << QStringList{"hello", "there"} << true << S("there");
    QTest::addRow("after a space") << S("I think ") << QStringList{"i", "think"} << false << S("think");
    // Text that ends in a letter is an unfinished word. The whole context is dropped, including
    // the finished "I" before it.
    QTest::addRow("inside a word") << S("I thi") << QStringList{} << false << S();
    QTest::addRow("hyphen") << S("well-known ") << QStringList{"well", "known"} << false << S("known");
    QTest::addRow("curly apostrophe ends a token")
        << S(QStringLiteral("it\u2019s ")) << QStringList{"it", "s"} << false << S("s");
    // Only the last two words are kept, so "are" falls away. The space after the question mark
    // does not cancel the sentence start.
    QTest::addRow("question") << S("Are you there? ") << QStringList{"you", "there"} << true << S("there");
    // Digits form no token, yet the text is not blank, so it does not count as a sentence start
    // either.
    QTest::addRow("digits only") << S("42 ") << QStringList{} << false << S();
    QTest::addRow("combining accent stays in its word")
        << S(QStringLiteral("Cafe\u0301 noir ")) << QStringList{QStringLiteral("cafe\u0301"), "noir"} << false
        << S("noir");
    // The text ends in a combining mark rather than a letter, and must still count as being inside
    // a word.
    QTest::addRow("combining accent inside a word")
        << S(QStringLiteral("au cafe\u0301")) << QStringList{} << false << S();
}

void TestKeyboardNgrams::contextFromLeft()
{
    QFETCH(std::optional<QString>, text);
    QFETCH(QStringList, context);
    QFETCH(bool, sentenceStart);
    QFETCH(std::optional<QString>, lastTyped);
    const auto result = NextWordPredictor::contextFromLeft(text);
    QCOMPARE(result.context, context);
    QCOMPARE(result.sentenceStart, sentenceStart);
    QCOMPARE(result.lastTyped, lastTyped);
}

void TestKeyboardNgrams::blendAndOrder()
{
    // alpha: trigram 3 × 1.0 + personal trigram 2 × 1.2 = 5.4; beta: personal bigram 5 × 0.48 =
    // 2.4; gamma 11 × 0.48 = 5.28; delta 14 × 0.48 = 6.72; omega: table bigram 1 × 0.4 plus its
    // unigram 100 × 0.16 = 16.4.
    const NgramTables tables = worldTables({{1, {{5, 1}}}}, {{(0u << 16) | 1u, {{2, 3}}}});
    auto personal = std::make_shared<FakePersonal>();
    personal->trigrams[QStringLiteral("hello|there")] = {{QStringLiteral("alpha"), 2}};
    personal->bigrams[QStringLiteral("there")] = {
        {QStringLiteral("beta"), 5}, {QStringLiteral("gamma"), 11}, {QStringLiteral("delta"), 14}};
    // The tables are passed by address, so they are declared before the predictor and outlive it.
    const NextWordPredictor predictor({&tables, personal});
    // Capitalised context words must reach the lower-case keys, so the predictor folds case before
    // looking up. Alpha and gamma lie only 0.12 apart: with a personal trigram weight of 1.0,
    // alpha would score 5.0 and drop below gamma.
    QCOMPARE(predictor.predict(QStringList{"Hello", "There"}, false, std::nullopt, 10),
             (QStringList{"omega", "delta", "alpha", "gamma", "beta"}));
    // The limit cuts the list after ranking, so the two best-scoring words remain.
    QCOMPARE(predictor.predict(QStringList{"hello", "there"}, false, std::nullopt, 2), (QStringList{"omega", "delta"}));
    QVERIFY(predictor.predict(QStringList{"hello", "there"}, false, std::nullopt, 0).isEmpty());
    QVERIFY(predictor.predict(QStringLiteral("Hello there"), 0).isEmpty());

    // Equal scores: ascending by word.
    personal->bigrams[QStringLiteral("there")] = {{QStringLiteral("zeta"), 5}, {QStringLiteral("beta"), 5}};
    // The new map takes effect without building a new predictor, because both share the provider
    // object. Zeta is not in the vocabulary, so a personal word needs no id to be suggested. Both
    // tied words score 5 × 0.48 = 2.4.
    QCOMPARE(predictor.predict(QStringList{"there"}, false, std::nullopt, 10), (QStringList{"omega", "beta", "zeta"}));
}

void TestKeyboardNgrams::exclusionsAndCasing()
{
    const NgramTables tables = worldTables({}, {});
    auto personal = std::make_shared<FakePersonal>();
    // By the weights in blendAndOrder(), the entries to be filtered outrank the rest: shit 24 + 80
    // = 104, there 14.4 + 16 = 30.4, the empty word 28.8 and <s> 19.2, against 9.6 + 8 = 17.6 for
    // i. A filter that failed would therefore show at the front of the list.
    personal->bigrams[QStringLiteral("there")] = {{QStringLiteral("shit"), 50},
                                                  {QStringLiteral("<s>"), 40},
                                                  {QStringLiteral("there"), 30},
                                                  {QStringLiteral("i"), 20},
                                                  {QStringLiteral("i'll"), 10},
                                                  {QStringLiteral("alpha"), 5},
                                                  {QString(), 60}};
    const NextWordPredictor predictor({&tables, personal});
    // "Hello there." ends a sentence: the last word is excluded and every word starts upper-case.
    QCOMPARE(predictor.predict(QStringLiteral("Hello there."), 10), (QStringList{"I", "I'll", "Alpha"}));
    // Mid-sentence only "i" and "i'…" are capitalised.
    QCOMPARE(predictor.predict(QStringList{"there"}, false, std::nullopt, 10),
             (QStringList{"there", "I", "I'll", "alpha"}));
}

void TestKeyboardNgrams::contextLength()
{
    const NgramTables tables = worldTables({}, {});
    auto personal = std::make_shared<FakePersonal>();
    const NextWordPredictor predictor({&tables, personal});
    predictor.predict(QStringList{"there"}, false, std::nullopt, 3);
    // With one context word there is no pair, so only the bigram source may be asked.
    QCOMPARE(personal->asked, QStringList{"there"});
    personal->asked.clear();
    predictor.predict(QStringList{"one", "two", "three"}, false, std::nullopt, 3);
    // Only the last two words count, and the trigram source is asked before the bigram source. The
    // comparison depends on that order.
    QCOMPARE(personal->asked, (QStringList{"two|three", "three"}));
}

void TestKeyboardNgrams::fallbackAndEmpty()
{
    const NgramTables tables = worldTables({}, {});
    auto personal = std::make_shared<FakePersonal>();
    const NextWordPredictor predictor({&tables, personal});
    // No context: the top words without the denylist, with sentence capitals (and "I").
    QCOMPARE(predictor.predict(std::nullopt, 5), (QStringList{"The", "I", "Hello"}));
    // Inside a word: no sentence capitals, "i" still becomes "I".
    QCOMPARE(predictor.predict(QStringLiteral("I thi"), 5), (QStringList{"the", "I", "hello"}));
    // The last typed word is excluded from the fallback too.
    QCOMPARE(predictor.predict(QStringList{"the"}, false, QStringLiteral("The"), 5), (QStringList{"I", "hello"}));

    // Null tables stand for resources that failed to load. With no personal words either, the
    // prediction is an empty list.
    const NgramTables nothing(nullptr, nullptr, nullptr);
    const NextWordPredictor bare({&nothing, std::make_shared<FakePersonal>()});
    QVERIFY(bare.predict(QStringLiteral("Hello there "), 5).isEmpty());
}

QTEST_GUILESS_MAIN(TestKeyboardNgrams)
#include "tst_keyboardngrams.moc"
