// Keyboard engine figures over the shipped English blobs: correction and completion latency per
// word, next-word prediction latency, and the personal store's cost per 200-word dictation.
// Goals: correction p99 under 2 ms, ingest of a 200-word dictation under 1 ms.
#include "AppGroupSupport/keyboard/KeyboardResources.h"
#include "AppGroupSupport/keyboard/NextWordPredictor.h"
#include "AppGroupSupport/keyboard/NgramTables.h"
#include "AppGroupSupport/keyboard/NoisyChannelEngine.h"
#include "AppGroupSupport/keyboard/PersonalNgramStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

const char *const kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};

LayoutKeyModel phoneLayout()
{
    LayoutKeyModel model;
    for (int row = 0; row < 3; ++row)
        for (int i = 0; kRows[row][i]; ++i)
            model.keyCenters.insert(char32_t(kRows[row][i]), QPointF(16 + 16.0 * row + 32.0 * i, 21 + 42.0 * row));
    model.sigmaPts = LayoutKeyModel::estimateSigma(model.keyCenters);
    return model;
}

// A key in the same row next to `letter`.
QChar neighbour(QChar letter, std::mt19937 &random)
{
    for (const char *row : kRows) {
        const char *at = std::strchr(row, letter.toLatin1());
        if (!at)
            continue;
        const int i = int(at - row);
        const int n = int(std::strlen(row));
        const int j = i == 0 ? 1 : i == n - 1 ? n - 2 : (random() % 2 ? i + 1 : i - 1);
        return QLatin1Char(row[j]);
    }
    return letter;
}

struct Figures {
    double median = 0, p99 = 0, max = 0;
};

Figures summarise(std::vector<double> micros)
{
    std::sort(micros.begin(), micros.end());
    if (micros.empty())
        return {};
    return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)], micros.back()};
}

void print(const char *what, const Figures &f, const char *unit = "us")
{
    std::printf("%-44s median %8.1f %s   p99 %8.1f %s   max %8.1f %s\n", what, f.median, unit, f.p99, unit, f.max,
                unit);
}

template <typename F> double timeMicros(F &&work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

class StoreProvider : public NextWordPredictor::PersonalProvider
{
public:
    explicit StoreProvider(PersonalNgramStore &store)
        : m_store(store)
    { }
    NextWordPredictor::Continuations bigramContinuations(const QString &previous) const override
    {
        return m_store.bigramContinuations(previous);
    }
    NextWordPredictor::Continuations trigramContinuations(const QString &prev2, const QString &prev1) const override
    {
        return m_store.trigramContinuations(prev2, prev1);
    }

private:
    PersonalNgramStore &m_store;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const auto urls = NoisyChannelEngine::defaultBlobURLs();
    if (!urls.dawg || !urls.bigram) {
        std::fprintf(stderr,
                     "bench_keyboard: the keyboard resources were not found (build the keyboard_blobs target)\n");
        return 1;
    }
    std::printf("resources: %s\n", qPrintable(KeyboardResources::directory()));
    std::mt19937 random(42);

    NoisyChannelEngine engine;
    const double warmUp = timeMicros([&] {
        engine.warmUp(*KeyboardBlob::mapFile(*urls.dawg), *KeyboardBlob::mapFile(*urls.bigram), phoneLayout());
    });
    const NgramTables tables(KeyboardResources::directory());
    std::printf("warm-up (map and check both blobs)            %8.1f us\n", warmUp);

    // Typed words: frequent words of 4+ letters with one slip to a neighbouring key.
    std::vector<std::pair<QString, QString>> typos;
    for (std::uint32_t id = 50; typos.size() < 3000 && id < 30000; id += 7) {
        const auto word = tables.word(std::uint16_t(id));
        if (!word || word->size() < 4 || !engine.loadedDAWG()->contains(*word))
            continue;
        QString typed = *word;
        const auto at = qsizetype(random() % std::uint32_t(typed.size()));
        typed[at] = neighbour(typed[at], random);
        if (!engine.loadedDAWG()->contains(typed))
            typos.emplace_back(typed, *word);
    }

    std::vector<double> correctTimes, completeTimes;
    int top1 = 0, top3 = 0;
    for (const auto &[typed, intended] : typos) {
        std::vector<CorrectionCandidate> results;
        correctTimes.push_back(timeMicros([&] { results = engine.correct(typed, std::nullopt, {}, false, {}); }));
        if (!results.empty() && results.front().word == intended)
            ++top1;
        if (std::any_of(results.begin(), results.end(), [&](const auto &c) { return c.word == intended; }))
            ++top3;
        completeTimes.push_back(timeMicros([&] { engine.complete(intended.left(3), std::nullopt); }));
    }
    std::printf("typed words with one neighbouring-key slip: %zu (intended word first %.1f %%, in the top 3 %.1f %%)\n",
                typos.size(), 100.0 * top1 / double(typos.size()), 100.0 * top3 / double(typos.size()));
    print("correction latency per word", summarise(correctTimes));
    print("completion latency per 3-letter prefix", summarise(completeTimes));

    // Personal store: 200-word dictations made of frequent words, 8 to 20 words a sentence.
    QTemporaryDir dir;
    PersonalNgramStore store(QDir(dir.path()).filePath(PersonalNgramStore::fileName()));
    std::vector<double> callerTimes, totalTimes, tokenizeTimes;
    for (int dictation = 0; dictation < 200; ++dictation) {
        QStringList words;
        int sentenceLeft = 8 + int(random() % 13);
        for (int i = 0; i < 200; ++i) {
            QString word = tables.word(std::uint16_t(random() % 3000)).value_or(QStringLiteral("word"));
            if (--sentenceLeft == 0) {
                word += QLatin1Char('.');
                sentenceLeft = 8 + int(random() % 13);
            }
            words << word;
        }
        const QString text = words.join(QLatin1Char(' '));
        tokenizeTimes.push_back(timeMicros([&] { PersonalNgramStore::tokenize(text); }));
        const auto start = Clock::now();
        store.ingest(text);
        callerTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        store.bigramContinuations(QStringLiteral("the")); // waits for the queued counting and write
        totalTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // A burst: dictations handed in back to back (a long session's chunks, say) before the store
    // has caught up; the ones that queue up behind a write are counted and written together.
    std::vector<double> burstTimes;
    for (int burst = 0; burst < 10; ++burst) {
        std::vector<QString> texts;
        for (int dictation = 0; dictation < 20; ++dictation) {
            QStringList words;
            for (int i = 0; i < 200; ++i)
                words << tables.word(std::uint16_t(random() % 3000)).value_or(QStringLiteral("word")) +
                             (i % 12 == 11 ? QStringLiteral(".") : QString());
            texts.push_back(words.join(QLatin1Char(' ')));
        }
        const auto start = Clock::now();
        for (const QString &text : texts)
            store.ingest(text);
        store.bigramContinuations(QStringLiteral("the"));
        burstTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 20.0);
    }
    print("tokenising a 200-word dictation", summarise(tokenizeTimes));
    print("ingest, 200-word dictation (caller's thread)", summarise(callerTimes));
    print("ingest, counted and written (store's queue)", summarise(totalTimes));
    print("ingest in bursts of 20, per dictation until all written", summarise(burstTimes));
    const QString storeFile = QDir(dir.path()).filePath(PersonalNgramStore::fileName());
    std::printf("personal store after 200 dictations: %lld bytes\n", qlonglong(QFileInfo(storeFile).size()));
    {
        QFile file(storeFile);
        file.open(QIODevice::ReadOnly);
        const PersonalNgrams model = PersonalNgrams::decode(file.readAll());
        std::vector<double> encodeTimes;
        for (int i = 0; i < 20; ++i)
            encodeTimes.push_back(timeMicros([&] { model.encode(); }));
        print("encoding that store as JSON (part of each write)", summarise(encodeTimes));
    }

    // Prediction over the shipped tables and the personal store.
    const NextWordPredictor predictor({&tables, std::make_shared<StoreProvider>(store)});
    std::vector<double> predictTimes;
    int nonEmpty = 0;
    for (int i = 0; i < 3000; ++i) {
        const QString left =
            QStringLiteral("%1 %2 ").arg(tables.word(std::uint16_t(random() % 500)).value_or(QString()),
                                         tables.word(std::uint16_t(random() % 500)).value_or(QString()));
        QStringList suggestions;
        predictTimes.push_back(timeMicros([&] { suggestions = predictor.predict(left, 3); }));
        nonEmpty += suggestions.isEmpty() ? 0 : 1;
    }
    print("prediction latency (3 suggestions)", summarise(predictTimes));
    std::printf("predictions with suggestions: %d of 3000\n", nonEmpty);

    const Figures correction = summarise(correctTimes);
    const Figures ingest = summarise(callerTimes);
    std::printf("goals: correction p99 < 2000 us: %s; ingest of 200 words < 1000 us: %s\n",
                correction.p99 < 2000 ? "met" : "MISSED", ingest.p99 < 1000 ? "met" : "MISSED");
    return 0;
}
