// The shipped English resources and the blob builder that makes them.
#include "AppGroupSupport/keyboard/AutocorrectEngine.h"
#include "AppGroupSupport/keyboard/KeyboardResources.h"
#include "AppGroupSupport/keyboard/NextWordPredictor.h"
#include "AppGroupSupport/keyboard/NgramTables.h"
#include "AppGroupSupport/keyboard/NoisyChannelEngine.h"
#include "tests/shared/TestData.h"

#include <QtTest>

using namespace quorvel;

namespace {

// A phone-sized QWERTY layout: keys 32 points apart, rows offset by half a key.
LayoutKeyModel phoneLayout()
{
    LayoutKeyModel model;
    const char *rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    // Each inner loop stops at the string's terminating zero. The first keys of the rows land at q
    // (16, 21), a (32, 63) and z (48, 105).
    for (int row = 0; row < 3; ++row)
        for (int i = 0; rows[row][i]; ++i)
            model.keyCenters.insert(char32_t(rows[row][i]), QPointF(16 + 16.0 * row + 32.0 * i, 21 + 42.0 * row));
    // Derived from the key positions, so it has to run after all the centres are inserted.
    model.sigmaPts = LayoutKeyModel::estimateSigma(model.keyCenters);
    return model;
}

using testdata::readAll;

// Returns the builder's exit code, or -1 if it did not start or did not finish within 60 seconds.
// The tests expect 0, 1 or 2, so -1 fails each of them. In that case errorOutput stays unchanged,
// and the QProcess destructor ends a builder that is still running.
int runBuilder(const QStringList &arguments, QString *errorOutput = nullptr)
{
    QProcess builder;
    builder.start(QStringLiteral(KBDBLOBS_EXECUTABLE), arguments);
    if (!builder.waitForFinished(60000))
        return -1;
    if (errorOutput)
        *errorOutput = QString::fromUtf8(builder.readAllStandardError());
    return builder.exitCode();
}

} // namespace

// The first four tests read the shipped blobs; the last two run the builder as a separate process
// and load what it writes to temporary directories. The builder, resource and fixture paths come
// from macros that the build must define.
class TestKeyboardResources : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void resourceLookup();
    void shippedCorrection();
    void shippedPrediction();
    void shippedAutocorrect();
    void builderOnFixture();
    void builderDawgAndErrors();
};

void TestKeyboardResources::resourceLookup()
{
    // Canonical paths are compared, so symbolic links and relative parts in either spelling make
    // no difference.
    QCOMPARE(QFileInfo(KeyboardResources::directory()).canonicalFilePath(),
             QFileInfo(QStringLiteral(KBD_RESOURCES_DIR)).canonicalFilePath());
    // Only the first element names std::pair. The list type is deduced from it, which lets the
    // others be plain braces.
    for (const auto &[name, extension] : {std::pair{"vostrimane", "dawg"},
                                          {"vostrimane", "bigram"},
                                          {"ngram_unigrams", "bin"},
                                          {"ngram_bigrams", "bin"},
                                          {"ngram_trigrams", "bin"}})
        QVERIFY2(KeyboardResources::path(QLatin1String(name), QLatin1String(extension)), name);
    QCOMPARE(KeyboardResources::path(QStringLiteral("missing"), QStringLiteral("bin")), std::nullopt);
    // A name that climbs out of the resource directory must give the same empty answer as an
    // unknown one.
    QCOMPARE(KeyboardResources::path(QStringLiteral("../keyboard/vostrimane"), QStringLiteral("dawg")), std::nullopt);
    const auto urls = NoisyChannelEngine::defaultBlobURLs();
    QVERIFY(urls.dawg && urls.bigram);

    // Each shipped blob stays within a few megabytes.
    qint64 total = 0;
    // Adds up the files directly in the directory, without subdirectories. The sum must stay below
    // 6 × 1024 × 1024 = 6291456 bytes.
    for (const QFileInfo &info : QDir(KeyboardResources::directory()).entryInfoList(QDir::Files))
        total += info.size();
    QVERIFY2(total < 6 * 1024 * 1024, qPrintable(QString::number(total)));
}

void TestKeyboardResources::shippedCorrection()
{
    const auto dawg = NoisyChannelEngine::shippedDAWG();
    const auto lm = NoisyChannelEngine::shippedLM();
    QVERIFY(dawg && lm);
    QVERIFY(dawg->wordCount() > 50000);
    QVERIFY(dawg->contains(QStringLiteral("hello")) && dawg->contains(QStringLiteral("Keyboard")));
    QVERIFY(!dawg->contains(QStringLiteral("hellp")));
    // Ranks start at 1 for the most frequent word, whereas the ids in the language model start at
    // 0.
    QCOMPARE(dawg->freqRank(QStringLiteral("the")), std::optional<std::uint32_t>(1));

    NoisyChannelEngine engine;
    // The engine needs the word graph, the language model and the key layout before it can
    // correct. It must be ready as soon as this call returns, since the test does not wait.
    engine.warmUp(KeyboardBlob::mapFile(*NoisyChannelEngine::defaultBlobURLs().dawg).value(),
                  KeyboardBlob::mapFile(*NoisyChannelEngine::defaultBlobURLs().bigram).value(), phoneLayout());
    QVERIFY(engine.isReady());
    // The first four cases hit a neighbouring key 32 points away: r for e, q for w, s for a, g for
    // h. "Qorld" also shows that the typed capital is carried over, and "dont" needs an inserted
    // apostrophe instead of another key.
    const struct {
        const char *typed;
        const char *expected;
    } cases[] = {{"hrllo", "hello"}, {"Qorld", "World"}, {"keybosrd", "keyboard"}, {"tge", "the"}, {"dont", "don't"}};
    for (const auto &c : cases) {
        const auto results = engine.correct(QLatin1String(c.typed), std::nullopt, {}, false, {});
        QVERIFY2(!results.empty(), c.typed);
        // Candidates are expected best first, so only the front one is compared.
        QCOMPARE(results.front().word, QLatin1String(c.expected));
    }
    // A correctly spelled word yields no candidates at all, not itself as the best one.
    QVERIFY(engine.correct(QStringLiteral("hello"), std::nullopt, {}, false, {}).empty());
    const QStringList completions = engine.complete(QStringLiteral("Comp"), std::nullopt);
    QCOMPARE(completions.size(), 3);
    // A completion has to keep the typed capital and be longer than the four typed letters, so the
    // input itself does not count.
    for (const QString &word : completions)
        QVERIFY2(word.startsWith(QLatin1String("Comp")) && word.size() > 4, qPrintable(word));
    QVERIFY(engine.priorWordID(QStringLiteral("I went to the ")));
}

void TestKeyboardResources::shippedPrediction()
{
    const NgramTables &tables = NgramTables::shared();
    QVERIFY(tables.hasUnigrams() && tables.hasBigrams() && tables.hasTrigrams());
    QCOMPARE(tables.word(0), std::optional<QString>("the"));
    QVERIFY(!tables.lookupBigram(QStringLiteral("of")).empty());

    // Supplies no personal words, so the predictions below depend on the shipped tables alone.
    class NoPersonal : public NextWordPredictor::PersonalProvider
    {
    public:
        NextWordPredictor::Continuations bigramContinuations(const QString &) const override { return {}; }
        NextWordPredictor::Continuations trigramContinuations(const QString &, const QString &) const override
        {
            return {};
        }
    };
    const NextWordPredictor predictor({&tables, std::make_shared<NoPersonal>()});
    // The trailing space finishes "of", which makes "end" and "of" the context. Without it the
    // text would end inside a word and give no context.
    const QStringList afterOf = predictor.predict(QStringLiteral("the end of "), 3);
    QCOMPARE(afterOf.size(), 3);
    QVERIFY(afterOf.contains(QStringLiteral("the")));
    // No text counts as the start of a sentence, so the top words are used and the first one is
    // capitalised.
    const QStringList start = predictor.predict(std::nullopt, 3);
    QCOMPARE(start.size(), 3);
    QCOMPARE(start.first(), QStringLiteral("The"));
}

void TestKeyboardResources::shippedAutocorrect()
{
    const NgramTables tables(KeyboardResources::directory());
    QStringList wordList;
    // Collects the words of ids 0 to 19999 in id order and skips ids without a word. The bound
    // stays below 65536, so the cast to 16 bits loses nothing.
    for (std::uint32_t id = 0; id < 20000; ++id)
        if (const auto word = tables.word(std::uint16_t(id)))
            wordList << *word;
    const AutocorrectEngine engine(wordList);
    QCOMPARE(engine.correct(QStringLiteral("teh"), tables, {}), std::optional<QString>("the"));
    QCOMPARE(engine.correct(QStringLiteral("Wrok"), tables, {}), std::optional<QString>("Work"));
    // A word that is already known gives nullopt, meaning there is nothing to replace.
    QCOMPARE(engine.correct(QStringLiteral("program"), tables, {}), std::nullopt);
}

void TestKeyboardResources::builderOnFixture()
{
    QTemporaryDir out1, out2;
    const QString fixture = QStringLiteral(QUORVEL_TEST_DATA_DIR "/keyboard");
    // The same input is built twice into separate directories, so that the outputs can be compared
    // byte for byte below.
    for (const QString &out : {out1.path(), out2.path()})
        QCOMPARE(runBuilder({QStringLiteral("english"), QStringLiteral("--scowl"), fixture + QStringLiteral("/scowl"),
                             QStringLiteral("--corpus"), fixture + QStringLiteral("/corpus.txt"),
                             QStringLiteral("--out"), out}),
                 0);
    // The order matters: entries 0 and 1 are opened by index below as the word graph and the
    // bigram model.
    const QStringList names = {"vostrimane.dawg", "vostrimane.bigram", "ngram_unigrams.bin", "ngram_bigrams.bin",
                               "ngram_trigrams.bin"};
    for (const QString &name : names) // reproducible
        QCOMPARE(readAll(QDir(out1.path()).filePath(name)), readAll(QDir(out2.path()).filePath(name)));

    const DAWGDictionary dawg(KeyboardBlob::mapFile(QDir(out1.path()).filePath(names[0])).value());
    QCOMPARE(dawg.freqRank(QStringLiteral("the")), std::optional<std::uint32_t>(1));
    QVERIFY(dawg.contains(QStringLiteral("paris")) && dawg.contains(QStringLiteral("quickly")));
    QVERIFY(!dawg.contains(QStringLiteral("obscure"))); // above the size limit
    QVERIFY(!dawg.contains(QStringLiteral("caf"))); // non-ASCII words are left out
    QVERIFY(!dawg.contains(QStringLiteral("dont"))); // contractions are not graph words

    const BigramLanguageModel lm(KeyboardBlob::mapFile(QDir(out1.path()).filePath(names[1])).value());
    // Model ids are the graph's ranks minus 1, so "the" with rank 1 has id 0. The subtraction
    // relies on ranks never being 0.
    const std::uint16_t the = 0, cat = std::uint16_t(*dawg.freqRank(QStringLiteral("cat")) - 1);
    QVERIFY(lm.bigramEntry(the, cat).has_value());
    // The argument order flips between the two calls: bigramEntry takes the previous word first,
    // logProb takes it second. Knowing that "the" came before must make "cat" more likely than it
    // is on its own.
    QVERIFY(lm.logProb(cat, the) > lm.logProb(cat, std::nullopt));

    const NgramTables tables(out1.path());
    // "sat" counts 3 after "cat" but 2 after "the cat". The trigram count cannot be the larger
    // one, since each "the cat sat" also contains "cat sat".
    QCOMPARE(tables.lookupBigram(QStringLiteral("cat")), (std::vector<NgramContinuation>{{QStringLiteral("sat"), 3}}));
    QCOMPARE(tables.lookupTrigram(QStringLiteral("the"), QStringLiteral("cat")),
             (std::vector<NgramContinuation>{{QStringLiteral("sat"), 2}}));
    // The n-gram vocabulary does hold contractions, unlike the word graph, while the possessive
    // gets no id.
    QVERIFY(tables.id(QStringLiteral("don't")).has_value());
    QVERIFY(!tables.id(QStringLiteral("apple's")).has_value());
    QCOMPARE(tables.topUnigrams(1), QStringList{"the"});
}

void TestKeyboardResources::builderDawgAndErrors()
{
    QTemporaryDir dir;
    const QString list = dir.filePath(QStringLiteral("words.txt"));
    QFile file(list);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Covers the forms a line can take: a word with its own rank, a word without one, and a blank
    // line. The words are not in alphabetical order, so the builder cannot count on sorted input.
    file.write("cat 5\ncar\n\ndog 2\n");
    // Closing writes out the buffered text. The builder is another process and could otherwise
    // read an empty file.
    file.close();
    const QString out = dir.filePath(QStringLiteral("words.dawg"));
    QCOMPARE(runBuilder({QStringLiteral("dawg"), list, out}), 0);
    const DAWGDictionary dawg(KeyboardBlob::mapFile(out).value());
    QCOMPARE(dawg.wordCount(), 3u);
    // "car" has no number and gets 2, matching its place as the second entry. "dog" states 2
    // itself, so two words may share a rank.
    QCOMPARE(dawg.freqRank(QStringLiteral("car")), std::optional<std::uint32_t>(2));
    QCOMPARE(dawg.freqRank(QStringLiteral("dog")), std::optional<std::uint32_t>(2));
    QCOMPARE(dawg.freqRank(QStringLiteral("cat")), std::optional<std::uint32_t>(5));

    QString error;
    // Exit code 1 reports input that could not be used, here a missing word list directory, and
    // the reason goes to standard error. An unknown command ends with 2 instead.
    QCOMPARE(runBuilder({QStringLiteral("english"), QStringLiteral("--scowl"), dir.filePath(QStringLiteral("none")),
                         QStringLiteral("--out"), dir.path()},
                        &error),
             1);
    QVERIFY2(error.contains(QLatin1String("no SCOWL word lists")), qPrintable(error));
    QCOMPARE(runBuilder({QStringLiteral("bogus")}), 2);
}

QTEST_GUILESS_MAIN(TestKeyboardResources)
#include "tst_keyboardresources.moc"
