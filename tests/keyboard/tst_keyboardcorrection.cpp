#include "AppGroupSupport/keyboard/AutocorrectEngine.h"
#include "AppGroupSupport/keyboard/AutocorrectRevertWindow.h"
#include "AppGroupSupport/keyboard/NgramTables.h"
#include "AppGroupSupport/keyboard/NoisyChannelEngine.h"
#include "KeyboardFixtures.h"

#include <QtTest>

using namespace quorvel;
using namespace fixtures;

namespace {

// A QWERTY layout with keys 10 points apart and σ = 10: neighbours cost −0.5, two keys −2.
LayoutKeyModel qwerty()
{
    LayoutKeyModel model;
    const char *rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    for (int row = 0; row < 3; ++row)
        for (int i = 0; rows[row][i]; ++i)
            model.keyCenters.insert(char32_t(rows[row][i]), QPointF(5.0 * row + 10.0 * i, 15.0 * row));
    model.sigmaPts = 10.0f;
    return model;
}

struct Word {
    const char *text;
    float logProb;
};

// Ranks follow the order given; the model's ids are rank − 1.
void warm(NoisyChannelEngine &engine, std::initializer_list<Word> words, std::vector<kb::LMBigramRecord> bigrams = {},
          std::vector<kb::LMVocabRecord> extraVocab = {})
{
    std::vector<std::pair<std::string, std::uint32_t>> ranked;
    std::vector<kb::LMVocabRecord> vocab = std::move(extraVocab);
    std::uint32_t rank = 1;
    for (const Word &word : words) {
        ranked.emplace_back(word.text, rank);
        vocab.push_back({std::uint16_t(rank - 1), word.logProb, 0.0f});
        ++rank;
    }
    engine.warmUp(blob(kb::buildDawg(ranked)), blob(kb::buildBigramLM(vocab, std::move(bigrams))), qwerty());
}

QStringList wordsOf(const std::vector<CorrectionCandidate> &candidates)
{
    QStringList list;
    for (const auto &candidate : candidates)
        list << candidate.word;
    return list;
}

std::shared_ptr<const UnigramTable> unigrams(std::vector<kb::UnigramWord> words)
{
    return std::make_shared<const UnigramTable>(blob(kb::buildUnigrams(words, {})));
}

} // namespace

class TestKeyboardCorrection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void engineBeforeWarmUp();
    void warmUpWithBadModelKeepsDictionary();
    void guardsAndStaticSubstitutions_data();
    void guardsAndStaticSubstitutions();
    void correctsAndRecases();
    void editBudgetByLength();
    void extraCandidates();
    void thresholdsAreInclusive();
    void priorWordID();
    void completion();
    void autocorrect_data();
    void autocorrect();
    void autocorrectThresholdSaturates();
    void revertWindow();
};

void TestKeyboardCorrection::engineBeforeWarmUp()
{
    NoisyChannelEngine engine;
    QVERIFY(!engine.isReady());
    QVERIFY(engine.correct(QStringLiteral("im"), std::nullopt, {}, false, {}).empty());
    QVERIFY(engine.complete(QStringLiteral("hel"), std::nullopt).isEmpty());
    QCOMPARE(engine.priorWordID(QStringLiteral("I went to the")), std::nullopt);
    QVERIFY(!engine.loadedDAWG());
}

void TestKeyboardCorrection::warmUpWithBadModelKeepsDictionary()
{
    NoisyChannelEngine engine;
    QVERIFY_THROWS_EXCEPTION(Error<BigramLMError>,
                             engine.warmUp(blob(dawg({"cat"})), blob(QByteArray("BGRM")), qwerty()));
    QVERIFY(engine.loadedDAWG());
    QVERIFY(engine.loadedDAWG()->contains(QStringLiteral("cat")));
    QVERIFY(!engine.isReady());
    QVERIFY_THROWS_EXCEPTION(Error<DAWGError>, engine.warmUp(blob(QByteArray("nope")), blob(QByteArray()), qwerty()));
}

void TestKeyboardCorrection::guardsAndStaticSubstitutions_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("password");
    QTest::addColumn<QStringList>("exemptions");
    QTest::addColumn<QStringList>("expected");

    QTest::addRow("im") << "im" << false << QStringList{} << QStringList{"I'm"};
    QTest::addRow("Im") << "Im" << false << QStringList{} << QStringList{"I'm"};
    QTest::addRow("i") << "i" << false << QStringList{} << QStringList{"I"};
    QTest::addRow("I returns itself") << "I" << false << QStringList{} << QStringList{"I"};
    QTest::addRow("DONT") << "DONT" << false << QStringList{} << QStringList{"don't"};
    QTest::addRow("password field") << "im" << true << QStringList{} << QStringList{};
    QTest::addRow("exempt typo") << "Tge" << false << QStringList{"tge"} << QStringList{};
    QTest::addRow("exempt static key") << "im" << false << QStringList{"im"} << QStringList{};
    QTest::addRow("two letters") << "tg" << false << QStringList{} << QStringList{};
    QTest::addRow("straight apostrophe") << "th'e" << false << QStringList{} << QStringList{};
    QTest::addRow("curly apostrophe") << QStringLiteral("th\u2019e") << false << QStringList{} << QStringList{};
    QTest::addRow("mixed case") << "tHe" << false << QStringList{} << QStringList{};
    QTest::addRow("known word") << "The" << false << QStringList{} << QStringList{};
}

void TestKeyboardCorrection::guardsAndStaticSubstitutions()
{
    QFETCH(QString, typed);
    QFETCH(bool, password);
    QFETCH(QStringList, exemptions);
    QFETCH(QStringList, expected);
    NoisyChannelEngine engine;
    warm(engine, {{"the", -2.0f}, {"then", -4.0f}});
    const auto results =
        engine.correct(typed, std::nullopt, QSet<QString>(exemptions.begin(), exemptions.end()), password, {});
    QCOMPARE(wordsOf(results), expected);
    if (!results.empty())
        QCOMPARE(results.front().score, NoisyChannelEngine::staticSubstitutionScore);
}

void TestKeyboardCorrection::correctsAndRecases()
{
    NoisyChannelEngine engine;
    warm(engine, {{"the", -2.0f}, {"tea", -5.0f}, {"ten", -6.0f}, {"then", -4.0f}, {"thee", -7.0f}});
    // A neighbouring slip is corrected; a transposition ("teh") costs two far substitutions and
    // stays below the score floor.
    QVERIFY(
        !wordsOf(engine.correct(QStringLiteral("teh"), std::nullopt, {}, false, {})).contains(QStringLiteral("the")));
    const auto lower = engine.correct(QStringLiteral("tge"), std::nullopt, {}, false, {});
    QVERIFY(!lower.empty());
    QVERIFY(lower.size() <= 3);
    QCOMPARE(lower.front().word, QStringLiteral("the"));
    for (const auto &candidate : lower) {
        QVERIFY(candidate.word != QLatin1String("tge"));
        QVERIFY(candidate.score >= NoisyChannelEngine::minAbsoluteCorrectionScore);
    }
    for (std::size_t i = 1; i < lower.size(); ++i)
        QVERIFY(lower[i - 1].score >= lower[i].score);
    QCOMPARE(wordsOf(lower), (QStringList{"the", "then", "thee"}));
    QCOMPARE(engine.correct(QStringLiteral("Tge"), std::nullopt, {}, false, {}).front().word, QStringLiteral("The"));
    QCOMPARE(engine.correct(QStringLiteral("TGE"), std::nullopt, {}, false, {}).front().word, QStringLiteral("THE"));
}

void TestKeyboardCorrection::editBudgetByLength()
{
    NoisyChannelEngine engine;
    warm(engine, {{"house", -3.0f}, {"planet", -3.0f}});
    // Five letters: budget 1, so two slips are out of reach; one is not.
    QVERIFY(engine.correct(QStringLiteral("hpuae"), std::nullopt, {}, false, {}).empty());
    QCOMPARE(wordsOf(engine.correct(QStringLiteral("hpuse"), std::nullopt, {}, false, {})), QStringList{"house"});
    // Six letters: budget 2.
    QCOMPARE(wordsOf(engine.correct(QStringLiteral("plsnrt"), std::nullopt, {}, false, {})), QStringList{"planet"});
}

void TestKeyboardCorrection::extraCandidates()
{
    NoisyChannelEngine engine;
    warm(engine, {{"house", -3.0f}});
    // Not a graph word: language-model term −4.0, channel −0.5 for one neighbouring key.
    const auto extra = engine.correct(QStringLiteral("zorl"), std::nullopt, {}, false, {QStringLiteral("Zork")});
    QCOMPARE(extra, (std::vector<CorrectionCandidate>{{QStringLiteral("zork"), -4.5f}}));
    // A graph word passed as extra competes as a graph word (out of the budget's reach otherwise).
    const auto graph = engine.correct(QStringLiteral("hpuae"), std::nullopt, {}, false, {QStringLiteral("house")});
    QCOMPARE(graph, (std::vector<CorrectionCandidate>{{QStringLiteral("house"), -1.0f - 3.0f}}));
}

void TestKeyboardCorrection::thresholdsAreInclusive()
{
    {
        // Score exactly −10: one neighbouring slip (−0.5) on a word of log probability −9.5.
        NoisyChannelEngine engine;
        warm(engine, {{"cat", -9.5f}});
        QCOMPARE(engine.correct(QStringLiteral("cst"), std::nullopt, {}, false, {}),
                 (std::vector<CorrectionCandidate>{{QStringLiteral("cat"), -10.0f}}));
        warm(engine, {{"cat", -9.75f}});
        QVERIFY(engine.correct(QStringLiteral("cst"), std::nullopt, {}, false, {}).empty());
    }
    {
        // The typed word as an extra candidate whose id (65535) has a record above −20: its own
        // score is −4.0, and "cat" at −3.5 leads by exactly 0.5.
        NoisyChannelEngine engine;
        warm(engine, {{"cat", -3.0f}}, {}, {{65535, -5.0f, 0.0f}});
        QCOMPARE(wordsOf(engine.correct(QStringLiteral("cst"), std::nullopt, {}, false, {QStringLiteral("cst")})),
                 QStringList{"cat"});
        warm(engine, {{"cat", -3.25f}}, {}, {{65535, -5.0f, 0.0f}});
        QVERIFY(engine.correct(QStringLiteral("cst"), std::nullopt, {}, false, {QStringLiteral("cst")}).empty());
        // Without a usable record the typed word's own score does not count.
        warm(engine, {{"cat", -3.25f}}, {}, {{65535, -25.0f, 0.0f}});
        QCOMPARE(wordsOf(engine.correct(QStringLiteral("cst"), std::nullopt, {}, false, {QStringLiteral("cst")})),
                 QStringList{"cat"});
    }
}

void TestKeyboardCorrection::priorWordID()
{
    NoisyChannelEngine engine;
    warm(engine, {{"the", -2.0f}, {"to", -2.5f}, {"went", -6.0f}, {"i", -3.0f}});
    QCOMPARE(engine.priorWordID(QStringLiteral("I went to the")), std::optional<std::uint16_t>(1));
    QCOMPARE(engine.priorWordID(QStringLiteral("I went to the ")), std::optional<std::uint16_t>(0));
    QCOMPARE(engine.priorWordID(QStringLiteral("I went to 'the' ")), std::optional<std::uint16_t>(0));
    QCOMPARE(engine.priorWordID(QStringLiteral("I went to Paris ")), std::nullopt);
    QCOMPARE(engine.priorWordID(QStringLiteral("the")), std::nullopt);
    QCOMPARE(engine.priorWordID(std::nullopt), std::nullopt);
}

void TestKeyboardCorrection::completion()
{
    NoisyChannelEngine engine;
    warm(engine, {{"hel", -1.0f}, {"hello", -5.0f}, {"help", -2.0f}, {"helmet", -7.0f}, {"helix", -9.0f}},
         {{0, 3, -0.1f}});
    QVERIFY(engine.complete(QStringLiteral("he"), std::nullopt).isEmpty());
    QCOMPARE(engine.complete(QStringLiteral("hel"), std::nullopt), (QStringList{"help", "hello", "helmet"}));
    QCOMPARE(engine.complete(QStringLiteral("Hel"), std::nullopt), (QStringList{"Help", "Hello", "Helmet"}));
    QCOMPARE(engine.complete(QStringLiteral("HEL"), std::nullopt), (QStringList{"HELP", "HELLO", "HELMET"}));
    // After word 0, the bigram (0 → helmet) lifts helmet: 0.4·(−0.1) + 0.6·(−7) = −4.24 > −5.
    QCOMPARE(engine.complete(QStringLiteral("hel"), std::optional<std::uint16_t>(0)),
             (QStringList{"help", "helmet", "hello"}));
}

void TestKeyboardCorrection::autocorrect_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<quint32>("typedCount");
    QTest::addColumn<std::optional<QString>>("expected");
    QTest::addRow("teh") << "teh" << 0u << std::optional<QString>("the");
    QTest::addRow("teh counted 300") << "teh" << 300u << std::optional<QString>();
    QTest::addRow("Teh") << "Teh" << 0u << std::optional<QString>("The");
    QTest::addRow("TEH") << "TEH" << 0u << std::optional<QString>("THE");
    QTest::addRow("tie between bat and cat") << "xat" << 0u << std::optional<QString>("bat");
    QTest::addRow("two letters") << "te" << 0u << std::optional<QString>();
    QTest::addRow("digit") << "th3" << 0u << std::optional<QString>();
    QTest::addRow("apostrophe") << "th'e" << 0u << std::optional<QString>();
    QTest::addRow("accented") << QStringLiteral("th\u00e9") << 0u << std::optional<QString>();
    QTest::addRow("mixed case") << "tEh" << 0u << std::optional<QString>();
    QTest::addRow("user lexicon") << "zorp" << 0u << std::optional<QString>();
    QTest::addRow("list word") << "Ten" << 0u << std::optional<QString>();
}

void TestKeyboardCorrection::autocorrect()
{
    QFETCH(QString, typed);
    QFETCH(quint32, typedCount);
    QFETCH(std::optional<QString>, expected);
    const NgramTables tables(
        unigrams({{"the", 1000}, {"ten", 50}, {"teh", typedCount}, {"bat", 10}, {"cat", 10}, {"zorm", 99}}), nullptr,
        nullptr);
    const AutocorrectEngine engine({"The", "ten", "bat", "cat", "zorm"});
    const AutocorrectEngine copy = engine;
    QCOMPARE(copy.correct(typed, tables, {QStringLiteral("zorp")}), expected);
}

void TestKeyboardCorrection::autocorrectThresholdSaturates()
{
    const AutocorrectEngine engine({"cat", "bat"});
    const NgramTables saturated(unigrams({{"xat", 858993460u}, {"cat", 0xFFFFFFFFu}, {"bat", 0xFFFFFFFEu}}), nullptr,
                                nullptr);
    QCOMPARE(engine.correct(QStringLiteral("xat"), saturated, {}), std::optional<QString>("cat"));
    const NgramTables short_(unigrams({{"xat", 858993460u}, {"bat", 0xFFFFFFFEu}}), nullptr, nullptr);
    QCOMPARE(engine.correct(QStringLiteral("xat"), short_, {}), std::nullopt);
    const NgramTables none(nullptr, nullptr, nullptr);
    QCOMPARE(engine.correct(QStringLiteral("xat"), none, {}), std::nullopt); // every count is 0
}

void TestKeyboardCorrection::revertWindow()
{
    using Outcome = AutocorrectRevertWindow::Outcome;
    const QString anchor = QStringLiteral("the|");
    AutocorrectRevertWindow window;
    QVERIFY(!window.isArmed());
    window.applied(QStringLiteral("teh"), QStringLiteral("the"), anchor);
    QVERIFY(window.isArmed());
    QCOMPARE(window.backspaceTapped(anchor), Outcome::revert(QStringLiteral("teh"), QStringLiteral("the")));
    QCOMPARE(window.backspaceTapped(anchor), Outcome::deleteOne());

    window.applied(QStringLiteral("teh"), QStringLiteral("the"), anchor);
    window.characterTyped();
    QCOMPARE(window.backspaceTapped(anchor), Outcome::deleteOne());

    window.applied(QStringLiteral("teh"), QStringLiteral("the"), anchor);
    window.caretMoved(anchor);
    QVERIFY(window.isArmed());
    window.caretMoved(std::nullopt);
    QVERIFY(!window.isArmed());

    window.applied(QStringLiteral("teh"), QStringLiteral("the"), anchor);
    window.caretMoved(QStringLiteral("elsewhere"));
    QVERIFY(!window.isArmed());

    window.applied(QStringLiteral("teh"), QStringLiteral("the"), anchor);
    QCOMPARE(window.backspaceTapped(std::nullopt), Outcome::deleteOne());
    QVERIFY(!window.isArmed());

    window.applied(QStringLiteral("a"), QStringLiteral("b"), anchor);
    window.applied(QStringLiteral("teh"), QStringLiteral("the"), anchor);
    QCOMPARE(window.armed(), std::optional(AutocorrectRevertWindow::Armed{"teh", "the", anchor}));
    window.terminatorTyped();
    QCOMPARE(window, AutocorrectRevertWindow());
}

QTEST_GUILESS_MAIN(TestKeyboardCorrection)
#include "tst_keyboardcorrection.moc"
