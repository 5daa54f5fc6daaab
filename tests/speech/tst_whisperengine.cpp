/*
 * Tests speech recognition from audio samples to text segments, and the alignment helpers behind
 * its word timings. Setup generates the tiny model, loads it once together with its vocabulary and
 * builds a single engine that the transcription tests share, each with its own options. Those
 * tests start from a plain set of options and switch on just the feature they examine, so a
 * failure points at that feature. The model is random, so apart from the comparison with stored
 * reference segments they check rules, such as ordering and bounds, and not sensible words. The
 * last tests call the alignment functions directly on small hand-made matrices whose answers can
 * be worked out by hand.
 */
#include "support/Async.h"
#include "platform/inference/ThreadPool.h"
#include "platform/speech/WhisperAlignment.h"
#include "platform/speech/WhisperEngine.h"
#include "SpeechTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace quorvel::speech;
using quorvel::inference::LoadOptions;
using quorvel::inference::ThreadPool;
using quorvel::inference::WeightFormat;
using namespace speechtest;

namespace {

// Options that make decoding deterministic and free of the quality checks.
DecodingOptions plainOptions()
{
    DecodingOptions options;
    options.verbose = false;
    options.language = QStringLiteral("en");
    options.temperatureFallbackCount = 0;
    // Keeps runs short: the random model has no reason to end its output early.
    options.sampleLength = 12;
    options.compressionRatioThreshold.reset();
    options.logProbThreshold.reset();
    options.firstTokenLogProbThreshold.reset();
    options.noSpeechThreshold.reset();
    options.skipSpecialTokens = true;
    return options;
}

} // namespace

// Recognition over audio with the tiny random model: windows, timestamps and segments against the
// NumPy reference; fallback, silence, special tokens, word timings and dynamic time warping.
class TestWhisperEngine : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Shared by all tests and built once, so a test must not leave it changed. Members are
    // destroyed in reverse order, so the engine is gone before m_dir removes the model folder.
    std::unique_ptr<WhisperEngine> m_engine;
    std::vector<float> m_audio;

    QString folder() const { return m_dir.filePath(QStringLiteral("tiny-f16")); }

private Q_SLOTS:
    void initTestCase()
    {
        ThreadPool::setThreadBudget(4);
        QVERIFY(m_dir.isValid());
        const auto error = run(referencePython(), {script("make_whisper.py"), m_dir.path()});
        QVERIFY2(!error, qPrintable(error.value_or(QString())));
        // Full-precision weights are chosen because the segment test compares token ids exactly,
        // and rounding to 8 bits could change which token scores highest.
        LoadOptions options;
        options.weights = WeightFormat::float32;
        auto model = WhisperEncoderDecoder::load(folder().toStdString(), options);
        // The vocabulary needs the model's config, so the model has to be loaded first.
        auto vocabulary = WhisperVocabulary::load(folder(), model->config());
        m_engine = std::make_unique<WhisperEngine>(model, vocabulary);
        m_audio = readRaw<float>(folder() + QStringLiteral("/reference/audio.f32"));
        // Several tests expect at least one segment, which empty audio could not give.
        QVERIFY(!m_audio.empty());
    }

    void segmentsMatchReference_data()
    {
        QTest::addColumn<bool>("withoutTimestamps");
        QTest::addRow("timestamps") << false;
        QTest::addRow("without timestamps") << true;
    }
    void segmentsMatchReference()
    {
        QFETCH(bool, withoutTimestamps);
        QFile file(folder() + QStringLiteral("/reference/transcription.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // One reference file holds both runs, and the flag selects which array is read. A missing
        // key would give an empty array, and the size check below would then fail for any
        // recognised segment.
        const QJsonArray expected = QJsonDocument::fromJson(file.readAll())
                                        .object()
                                        .value(withoutTimestamps ? QLatin1String("plain") : QLatin1String("timestamps"))
                                        .toArray();
        DecodingOptions options = plainOptions();
        options.withoutTimestamps = withoutTimestamps;
        const WhisperResult result = m_engine->transcribe(m_audio, options);
        // Has to come before the loop, which indexes both lists by the same i.
        QCOMPARE(result.segments.size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const QJsonObject e = expected[i].toObject();
            QList<int> tokens;
            for (const QJsonValue &t : e.value(QLatin1String("tokens")).toArray())
                tokens.append(t.toInt());
            QCOMPARE(result.segments[i].tokens, tokens);
            // JSON numbers are doubles while segment times are floats. Narrowing the expected
            // value gives both sides the same rounding.
            QCOMPARE(result.segments[i].start, float(e.value(QLatin1String("start")).toDouble()));
            QCOMPARE(result.segments[i].end, float(e.value(QLatin1String("end")).toDouble()));
        }
        QCOMPARE(result.language, QStringLiteral("en"));
    }

    void fallbackRaisesTheTemperature()
    {
        DecodingOptions options = plainOptions();
        options.temperatureFallbackCount = 5;
        // An average log probability cannot exceed 0, so a threshold of 1000 rejects each attempt
        // and forces the next temperature until the fallbacks run out.
        options.logProbThreshold = 1000.0f; // nothing is ever good enough
        const WhisperResult result = m_engine->transcribe(m_audio, options);
        QVERIFY(!result.segments.isEmpty());
        for (const auto &segment : result.segments)
            QCOMPARE(segment.temperature, 1.0f); // 0 + 5 × 0.2: every fallback was tried
        options.temperatureFallbackCount = 2;
        // Two fallbacks give 0 + 2 × 0.2 = 0.4. The fuzzy comparison allows for the rounding of
        // 0.2, which has no exact binary form.
        QVERIFY(qFuzzyCompare(m_engine->transcribe(m_audio, options).segments.first().temperature, 0.4f));

        // Repetitive text compresses well and gets a high ratio, the sign of a decoder stuck in a
        // loop. An ordinary short sentence stays below 2.4.
        QVERIFY(WhisperEngine::compressionRatio(QString(200, QLatin1Char('a'))) > 2.4);
        QVERIFY(WhisperEngine::compressionRatio(QStringLiteral("The quick brown fox.")) < 2.4);
    }

    void silenceIsSkipped()
    {
        DecodingOptions options = plainOptions();
        // A probability is at least 0, so it exceeds -1 for each window. The log probability
        // threshold is still unset here, so nothing can overrule the silence decision.
        options.noSpeechThreshold = -1.0f; // every window counts as silence
        const WhisperResult result = m_engine->transcribe(m_audio, options);
        QVERIFY(result.segments.isEmpty());
        QVERIFY(result.text.isEmpty());
        // A confident decoding is kept even when the no-speech probability is high.
        options.logProbThreshold = -1e9f;
        // The silence threshold is still -1, so only the new log probability threshold of -1e9,
        // which any real decoding exceeds, can bring the segments back.
        QVERIFY(!m_engine->transcribe(m_audio, options).segments.isEmpty());
    }

    void specialTokensStayWhenAsked()
    {
        DecodingOptions options = plainOptions();
        options.skipSpecialTokens = false;
        const WhisperResult kept = m_engine->transcribe(m_audio, options);
        // The text is checked up to the opening of the fourth token, because the test leaves open
        // which token comes after the task.
        QVERIFY2(kept.text.startsWith(QStringLiteral("<|startoftranscript|><|en|><|transcribe|><|")), qPrintable(kept.text));
        QVERIFY(kept.text.contains(QStringLiteral("<|endoftext|>")));
        options.skipSpecialTokens = true;
        const WhisperResult skipped = m_engine->transcribe(m_audio, options);
        QVERIFY(!skipped.text.contains(QStringLiteral("<|")));
        QVERIFY(!skipped.text.isEmpty());
        // Removes each <|...|> marker from the full text and expects exactly the skipped text,
        // spaces included. This works because both runs decode the same tokens. The QString copy
        // is needed as remove() edits in place and kept is const.
        QCOMPARE(QString(kept.text).remove(QRegularExpression(QStringLiteral("<\\|[^|]*\\|>"))), skipped.text);
    }

    void segmentCallbackSeesEachWindow()
    {
        QList<int> sizes;
        // The callback receives the segments collected so far, not just the new ones. That is why
        // the sizes may never fall and the last one equals the final count; a window that adds
        // nothing repeats the previous size.
        const WhisperResult result = m_engine->transcribe(
            m_audio, plainOptions(), [&](const QList<WhisperSegment> &segments) { sizes.append(int(segments.size())); });
        QVERIFY(sizes.size() >= 2); // 3.3 s in windows of 2 s
        QVERIFY(std::is_sorted(sizes.begin(), sizes.end()));
        QCOMPARE(sizes.last(), int(result.segments.size()));
    }

    void wordTimingsAreMonotoneAndInsideTheAudio()
    {
        DecodingOptions options = plainOptions();
        options.wordTimestamps = true;
        const WhisperResult result = m_engine->transcribe(m_audio, options);
        // Carried across segments, so the order is checked over the whole recording and not
        // restarted for each segment.
        float previous = 0;
        int words = 0;
        // Samples divided by the 16 kHz rate: 3.3 s of audio are 52800 samples. The last window
        // reaches beyond that, so this bound catches times that fall in its padding.
        const float duration = float(m_audio.size()) / 16000.0f;
        for (const auto &segment : result.segments) {
            QVERIFY(segment.words.has_value());
            QVERIFY(segment.start >= 0 && segment.start <= segment.end && segment.end <= duration);
            for (const auto &word : *segment.words) {
                // Compares starts with starts, with 1 ms of slack for float rounding. Words may
                // overlap, since a word is not required to begin after the previous one ends.
                QVERIFY2(word.start <= word.end && word.start >= previous - 0.001f, qPrintable(word.word));
                QVERIFY(word.end <= duration);
                QVERIFY(word.probability >= 0 && word.probability <= 1);
                previous = word.start;
                ++words;
            }
        }
        QVERIFY(words > 0);
    }

    // Word timings reuse the window's decoder state (its cross-attention caches) in place of a
    // second one: whatever the state held before, the timings are those of a fresh state.
    void wordTimingsReuseTheWindowsState()
    {
        const WhisperEncoderDecoder &model = m_engine->model();
        const WhisperVocabulary &v = m_engine->vocabulary();
        // 200 feature frames make up one window of 32000 samples, that is 2 s at 16 kHz or 160
        // samples a frame.
        const int frames = model.config().windowFrames();
        const std::vector<float> encoded =
            model.encode(WhisperFrontEnd::slice(WhisperFrontEnd(80).compute(m_audio, 32000), 0, frames));
        const std::vector<int32_t> start = v.startSequence(QStringLiteral("en"), DecodingOptions::Task::transcribe);
        const std::vector<int32_t> text = {70, 71, 220, 72, 73};
        auto fresh = model.startDecoding(encoded);
        // The encoder halves the time resolution, so 200 feature frames become 100 attention
        // frames, hence frames / 2.
        const auto expected = m_engine->alignWords(*fresh, start, text, frames / 2, QStringLiteral("en"));
        QVERIFY(!expected.empty());
        auto used = model.startDecoding(encoded);
        std::vector<float> logits(std::size_t(model.config().vocabSize));
        // Four unrelated tokens fill the state's cache before it is used for alignment. If
        // alignWords() did not start over from an empty cache, they would shift the positions and
        // change the timings.
        const std::vector<int32_t> decoded = {v.startOfTranscript, 80, 81, 82};
        model.decode(*used, decoded.data(), int(decoded.size()), logits.data(), false);
        const auto words = m_engine->alignWords(*used, start, text, frames / 2, QStringLiteral("en"));
        QCOMPARE(words.size(), expected.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            QCOMPARE(words[i].word, expected[i].word);
            QCOMPARE(words[i].tokens, expected[i].tokens);
            QCOMPARE(words[i].start, expected[i].start);
            QCOMPARE(words[i].end, expected[i].end);
            QCOMPARE(words[i].probability, expected[i].probability);
        }
    }

    void clipTimestampsStartLater()
    {
        DecodingOptions options = plainOptions();
        // Starts at 2 s and leaves about 1.3 s to decode. Segment times count from the start of
        // the recording, not of the clip, so the first one must be 2 s or later.
        options.clipTimestamps = {2.0f};
        const WhisperResult result = m_engine->transcribe(m_audio, options);
        QVERIFY(!result.segments.isEmpty());
        QVERIFY(result.segments.first().start >= 2.0f);
    }

    void languageIsDetectedWhenNotGiven()
    {
        DecodingOptions options = plainOptions();
        options.language.reset();
        const WhisperResult result = m_engine->transcribe(m_audio, options);
        QVERIFY(m_engine->vocabulary().languages.count(result.language));
        // Repeats by hand what the engine has to do by itself: compute features for the audio,
        // take the first window of 200 frames and detect the language there. Both ways must agree
        // on the code, whichever language the random model prefers.
        QCOMPARE(result.language, m_engine->detectLanguage(m_engine->model().encode(
                                      WhisperFrontEnd::slice(WhisperFrontEnd(80).compute(m_audio, 32000), 0, 200))));
    }

    void longPromptAndPrefixFitTheContext()
    {
        // More prompt and prefix than the decoder holds: both are cut to their last tokens.
        DecodingOptions options = plainOptions();
        // Token 70 fills the prompt and 71 the prefix. A segment in the result shows that after
        // the cuts there was still room to decode.
        options.promptTokens = QList<int>(500, 70);
        options.prefixTokens = QList<int>(500, 71);
        const WhisperResult result = m_engine->transcribe(m_audio, options);
        QVERIFY(!result.segments.isEmpty());
    }

    void badAudio()
    {
        // Empty audio is a valid request with an empty result, not an error.
        QVERIFY(m_engine->transcribe({}, plainOptions()).segments.isEmpty());
        std::vector<float> broken(16000, 0.0f);
        // A single NaN among 16000 samples is enough to have the audio refused. The rest is zero,
        // so nothing else about the input is unusual.
        broken[10] = std::numeric_limits<float>::quiet_NaN();
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, m_engine->transcribe(broken, plainOptions()));
        std::stop_source stop;
        // The stop is requested before the call, so the test does not depend on timing. Cancelling
        // is reported by an exception and not by a partial result.
        stop.request_stop();
        QVERIFY_THROWS_EXCEPTION(quorvel::CancellationError,
                                 m_engine->transcribe(m_audio, plainOptions(), {}, stop.get_token()));
    }

    void dtwFollowsTheCheapestPath()
    {
        // Three tokens over six frames: each token is cheap on its own frames.
        const int rows = 3, cols = 6;
        // Stored row by row, with the cost of token t at frame f at t * cols + f. Each cell starts
        // at 1, and the cells where a token owns the frame are set to 0, so the expected path
        // costs 0 in total and a detour costs at least 1.
        std::vector<float> cost(rows * cols, 1.0f);
        const int owner[cols] = {0, 0, 1, 1, 1, 2};
        for (int f = 0; f < cols; ++f)
            cost[owner[f] * cols + f] = 0.0f;
        // The path comes back as two parallel lists: step k pairs token r[k] with frame c[k].
        const auto [r, c] = alignment::dtw(cost, rows, cols);
        QCOMPARE(r, (std::vector<int>{0, 0, 1, 1, 1, 2}));
        QCOMPARE(c, (std::vector<int>{0, 1, 2, 3, 4, 5}));
        // More tokens than frames: the path steps down.
        const auto [r2, c2] = alignment::dtw(std::vector<float>(6, 0.0f), 3, 2);
        QCOMPARE(r2.front(), 0);
        QCOMPARE(r2.back(), 2);
        QCOMPARE(c2.back(), 1);
    }

    void wordsLandWhereTheAttentionIs()
    {
        // Tokens " Hel" "lo" " world" "." with attention rows (no-timestamps row first) that
        // move on at frames 0, 10, 15, 40 and 60 of a 100-frame (2 s) window.
        const QStringList pieces{QStringLiteral(" Hel"), QStringLiteral("lo"), QStringLiteral(" world"),
                                 QStringLiteral(".")};
        const std::vector<int32_t> tokens{0, 1, 2, 3};
        // Joins the pieces of a run of token ids, standing in for the vocabulary. The ids are
        // simply indexes into pieces.
        auto decode = [&](const std::vector<int32_t> &run) {
            QString text;
            for (int32_t t : run)
                text += pieces[t];
            return text;
        };
        std::vector<alignment::Word> words = alignment::splitWords(tokens, QStringLiteral("en"), decode);
        QCOMPARE(int(words.size()), 3);
        QCOMPARE(words[0].word, QStringLiteral(" Hello"));
        QCOMPARE(words[2].word, QStringLiteral("."));

        // Five rows for four tokens: the extra one gives the last token an end, as word boundaries
        // are read where the path enters a row.
        const int rows = 5, frames = 100;
        const int starts[rows] = {0, 10, 15, 40, 60};
        std::vector<float> matrix(rows * frames, 0.0f);
        // Each row gets attention 1 from its own start up to the start of the next row, and the
        // last row runs to the end of the window.
        for (int r = 0; r < rows; ++r)
            for (int f = starts[r]; f < (r + 1 < rows ? starts[r + 1] : frames); ++f)
                matrix[r * frames + f] = 1.0f;
        alignment::timeWords(words, matrix, rows, frames, {0.5f, 1.0f, 0.25f, 1.0f});
        // Row r is the query that predicts text token r: " Hello" from row 0 to row 2. The path
        // steps diagonally into a row, one frame before that row's attention starts.
        QCOMPARE(words[0].start, 0.0f);
        // Row 2 begins at frame 15 and the path enters it one frame earlier, at 14. With 100
        // frames for 2 s there are 50 a second, so the time is 14 / 50 = 0.28 s. The next
        // boundaries follow in the same way from 40 and 60.
        QCOMPARE(words[0].end, 14 / 50.0f);
        QCOMPARE(words[1].start, 14 / 50.0f);
        QCOMPARE(words[1].end, 39 / 50.0f);
        QCOMPARE(words[2].end, 59 / 50.0f);
        // The mean over the word's two tokens: (0.5 + 1.0) / 2.
        QCOMPARE(words[0].probability, 0.75f);

        alignment::mergePunctuation(words);
        QCOMPARE(words[1].word, QStringLiteral(" world."));
        // The merged mark leaves an empty entry behind instead of being erased, so code that walks
        // the list afterwards has to expect words with no text.
        QVERIFY(words[2].word.isEmpty());
    }

    void splitWordsKeepsCharactersWhole()
    {
        // Two tokens that only together make "é" (bytes C3 A9), then " a": one word, not a broken one.
        const std::vector<QByteArray> bytes{QByteArray("\xC3"), QByteArray("\xA9"), QByteArray(" a")};
        // Bytes are joined before the UTF-8 conversion. Converting token by token would give
        // replacement characters for the two halves of "é" and hide the case under test.
        auto decode = [&](const std::vector<int32_t> &run) {
            QByteArray all;
            for (int32_t t : run)
                all += bytes[t];
            return QString::fromUtf8(all);
        };
        const auto words = alignment::splitWords({0, 1, 2}, QStringLiteral("en"), decode);
        QCOMPARE(int(words.size()), 2);
        QCOMPARE(words[0].word, QStringLiteral("é"));
        QCOMPARE(words[0].tokens, (std::vector<int32_t>{0, 1}));
        // Languages without spaces split at every character.
        QCOMPARE(int(alignment::splitWords({0, 1, 2}, QStringLiteral("ja"), decode).size()), 2);
    }

    void medianFilterSmoothsSpikes()
    {
        // The filter is 7 wide, so a window around the spike holds one 9 and six zeros, whose
        // median is 0. A mean would have spread the spike over its neighbours. The row is changed
        // in place.
        std::vector<float> row{0, 0, 9, 0, 0, 0, 0, 0};
        alignment::medianFilter(row, 1, 8, 7);
        QCOMPARE(row, std::vector<float>(8, 0.0f));
        // The half width of a filter of 7 is 3, and this row has only 2 values.
        std::vector<float> shortRow{1, 5};
        alignment::medianFilter(shortRow, 1, 2, 7);
        QCOMPARE(shortRow, (std::vector<float>{1, 5})); // shorter than the half width: unchanged
    }
};

// The slots run on one object, so the engine and audio prepared by initTestCase() stay available
// to each test.
QTEST_GUILESS_MAIN(TestWhisperEngine)
#include "tst_whisperengine.moc"
