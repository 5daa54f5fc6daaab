/*
 * Runs the Whisper model on small generated checkpoints and checks its numbers, its weight cache
 * and its refusals. A setup step has a Python script write the model folders and their reference
 * outputs into one temporary directory, and the tests then load models from there by folder name.
 * Data flows as in real use: a mel spectrogram goes through encode, the result seeds a decoding
 * state, and decode extends that state token by token while filling logits. Tests that alter files
 * first copy a model folder, so the generated ones stay intact for the others. The quantisation
 * and damage tests look at files and error codes, not at reference numbers.
 */
#include "platform/inference/InferenceError.h"
#include "platform/inference/ThreadPool.h"
#include "platform/inference/WeightCache.h"
#include "platform/speech/WhisperEncoderDecoder.h"
#include "SpeechTestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstdio>
#include <filesystem>

using namespace quorvel::speech;
using quorvel::inference::InferenceError;
using quorvel::inference::InferenceErrorCode;
using quorvel::inference::LoadOptions;
using quorvel::inference::ThreadPool;
using quorvel::inference::WeightFormat;
using namespace speechtest;

// Lets the data tables below carry these enums as typed columns and QFETCH read them back. The
// macro specialises a Qt template, so it has to stand at global scope, outside the anonymous
// namespace.
Q_DECLARE_METATYPE(WeightFormat)
Q_DECLARE_METATYPE(InferenceErrorCode)

namespace {

// Largest |a - b| relative to the largest |b| (1 when b is all zeros).
double relativeError(const float *a, const double *b, std::size_t n)
{
    // The two maxima are tracked separately, so the worst difference and the largest reference
    // value may come from different elements. For a = {1.0, 2.1} and b = {1.0, 2.0} the result is
    // 0.1 / 2.0 = 0.05. Small elements are therefore judged against the scale of the whole array,
    // not against themselves.
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < n; ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
        scale = std::max(scale, std::abs(b[i]));
    }
    // The floor only prevents a division by zero. Against an all-zero reference a difference of
    // 1e-6 becomes 1e24, so nothing but an exact match stays within a tolerance.
    return worst / std::max(scale, 1e-30);
}

// A key that is absent from the reference JSON arrives here as an undefined value, whose toArray()
// is empty, so the result is an empty list and not an error. Elements that are not numbers become
// 0.
std::vector<int32_t> intList(const QJsonValue &value)
{
    std::vector<int32_t> out;
    for (const QJsonValue &v : value.toArray())
        out.push_back(v.toInt());
    return out;
}

} // namespace

// The Whisper encoder–decoder against an independent float64 NumPy forward pass on tiny random
// models written in the hub's transformers layout (fp16 and bf16, with and without the "model."
// prefix, 80 and 128 mel bands).
class TestWhisperEncoderDecoder : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Model names double as folder names under the temporary directory. The same mapping serves
    // the generated models and the copies made by copy().
    QString folder(const QString &name) const { return m_dir.filePath(name); }
    QJsonObject reference(const QString &name) const
    {
        QFile file(folder(name) + QStringLiteral("/reference/tokens.json"));
        file.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    // Shapes the stored spectrogram for encode(). Band and frame counts come from the loaded
    // model's config, so a test has to load the model before it can ask for its mel input.
    LogMel mel(const QString &name, const WhisperConfig &config) const
    {
        LogMel mel;
        mel.melCount = config.melCount;
        mel.frames = config.windowFrames();
        mel.values = readRaw<float>(folder(name) + QStringLiteral("/reference/mel.f32"));
        return mel;
    }
    // Each call loads the model again, so no test depends on what another did with it. The model
    // is returned as const: everything that changes during decoding lives in the state object from
    // startDecoding(), and one model can serve several states.
    std::shared_ptr<const WhisperEncoderDecoder> load(const QString &name, WeightFormat format) const
    {
        LoadOptions options;
        options.weights = format;
        return WhisperEncoderDecoder::load(folder(name).toStdString(), options);
    }

    // Copies a model folder so a test can damage it.
    QString copy(const QString &name, const QString &as)
    {
        const QString target = folder(as);
        // Clearing the target first matters because badFiles() reuses one name for all its rows.
        // Without it the damage of the previous row would remain, and the plain recursive copy
        // below reports an error when a file already exists.
        std::filesystem::remove_all(target.toStdString());
        std::filesystem::copy(folder(name).toStdString(), target.toStdString(), std::filesystem::copy_options::recursive);
        return target;
    }

private Q_SLOTS:
    // Runs once before the tests. If a check in here fails, QtTest runs none of the test
    // functions, so they can rely on the generated folders being there.
    void initTestCase()
    {
        ThreadPool::setThreadBudget(4);
        QVERIFY(m_dir.isValid());
        const auto error = run(referencePython(), {script("make_whisper.py"), m_dir.path()});
        // The optional holds a message only on failure; value_or supplies an empty string so that
        // the description can be built on success too.
        QVERIFY2(!error, qPrintable(error.value_or(QString())));
    }

    // Full-precision rows must agree to 1e-4, while rows that expect 8-bit weights get 3e-2, 300
    // times as much, because rounding the weights changes the outputs. The last row leaves the
    // choice of format to the loader and is held to the 8-bit tolerance.
    void forwardMatchesReference_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<WeightFormat>("format");
        QTest::addColumn<double>("tolerance");
        QTest::addRow("fp16 weights, fp32 compute") << QStringLiteral("tiny-f16") << WeightFormat::float32 << 1e-4;
        QTest::addRow("bf16 weights, 128 bands, fp32") << QStringLiteral("tiny-bf16-128") << WeightFormat::float32 << 1e-4;
        QTest::addRow("encoder positions not stored") << QStringLiteral("tiny-sinusoids") << WeightFormat::float32 << 1e-4;
        QTest::addRow("fp16 weights kept as 8 bits") << QStringLiteral("tiny-f16") << WeightFormat::int8 << 3e-2;
        QTest::addRow("bf16 weights kept as 8 bits") << QStringLiteral("tiny-bf16-128") << WeightFormat::automatic << 3e-2;
    }
    // Checks the encoder first and the decoder second, so an encoder error is reported as such
    // before it can show up in the logits. The later cached runs are compared with this run's own
    // logits, not with the reference, which allows a tight bound even for 8-bit weights.
    void forwardMatchesReference()
    {
        QFETCH(QString, model);
        QFETCH(WeightFormat, format);
        QFETCH(double, tolerance);
        const auto whisper = load(model, format);
        const WhisperConfig &c = whisper->config();

        const std::vector<float> encoded = whisper->encode(mel(model, c));
        const auto encoderReference = readRaw<double>(folder(model) + QStringLiteral("/reference/encoder.f64"));
        // relativeError() reads the same number of elements from both arrays without checking, so
        // the sizes have to be compared first. The same goes for the logits and the
        // cross-attention below.
        QCOMPARE(encoded.size(), encoderReference.size());
        const double encoderError = relativeError(encoded.data(), encoderReference.data(), encoded.size());
        QVERIFY2(encoderError <= tolerance, qPrintable(QStringLiteral("encoder error %1").arg(encoderError)));

        // All positions at once, with the alignment heads' cross-attention recorded.
        const std::vector<int32_t> tokens = intList(reference(model).value(QLatin1String("tokens")));
        const int n = int(tokens.size());
        const auto logitsReference = readRaw<double>(folder(model) + QStringLiteral("/reference/logits.f64"));
        // Logits are stored position by position: the score of token v after position i is at i *
        // vocabSize + v. The cast makes the product a std::size_t before it can overflow an int.
        QCOMPARE(logitsReference.size(), std::size_t(n) * c.vocabSize);
        auto state = whisper->startDecoding(encoded);
        std::vector<float> logits(std::size_t(n) * c.vocabSize);
        std::vector<float> cross;
        // With true, decode() writes a row of logits for each of the n positions, so the buffer
        // holds n * vocabSize values. The calls further down pass false and get one row, that of
        // the last position, which is why their buffers hold vocabSize values.
        whisper->decode(*state, tokens.data(), n, logits.data(), true, &cross);
        const double logitError = relativeError(logits.data(), logitsReference.data(), logits.size());
        QVERIFY2(logitError <= tolerance, qPrintable(QStringLiteral("logit error %1").arg(logitError)));
        const auto crossReference = readRaw<double>(folder(model) + QStringLiteral("/reference/cross.f64"));
        QCOMPARE(cross.size(), crossReference.size());
        QVERIFY(relativeError(cross.data(), crossReference.data(), cross.size()) <= tolerance);

        // One token at a time through the cache equals the full recomputation.
        auto cached = whisper->startDecoding(encoded);
        std::vector<float> step(c.vocabSize);
        for (int i = 0; i < n; ++i) {
            whisper->decode(*cached, &tokens[i], 1, step.data(), false);
            // The allowance is absolute near zero and relative for large values: 1e-4 for a logit
            // of 0, but 1e-3 for a logit of 9. A purely relative bound would reject harmless
            // rounding in logits close to zero.
            for (int v = 0; v < c.vocabSize; ++v)
                QVERIFY2(std::abs(step[v] - logits[std::size_t(i) * c.vocabSize + v]) <= 1e-4f * (1 + std::abs(step[v])),
                         qPrintable(QStringLiteral("position %1 token %2").arg(i).arg(v)));
        }
        QCOMPARE(cached->length(), n);
        // Truncating and decoding again gives the same logits (a fallback re-decodes the window).
        cached->truncate(3);
        whisper->decode(*cached, tokens.data() + 3, n - 3, step.data(), false);
        for (int v = 0; v < c.vocabSize; ++v)
            QVERIFY(std::abs(step[v] - logits[std::size_t(n - 1) * c.vocabSize + v]) <= 1e-4f * (1 + std::abs(step[v])));
    }

    void greedyTokensMatchReference_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addRow("tiny-f16") << QStringLiteral("tiny-f16");
        QTest::addRow("tiny-bf16-128") << QStringLiteral("tiny-bf16-128");
    }
    // Continues from the reference prompt by picking the highest logit at each step, then compares
    // whole sequences. Because each choice is fed back, one wrong token changes the input of the
    // steps after it.
    void greedyTokensMatchReference()
    {
        QFETCH(QString, model);
        const auto whisper = load(model, WeightFormat::float32);
        const WhisperConfig &c = whisper->config();
        const std::vector<int32_t> expected = intList(reference(model).value(QLatin1String("greedy")));
        auto state = whisper->startDecoding(whisper->encode(mel(model, c)));
        // The first four reference tokens are the prompt and are given, not predicted. They go
        // through the decoder in one call, whose last row of logits predicts the fifth token.
        std::vector<int32_t> tokens(expected.begin(), expected.begin() + 4);
        std::vector<float> logits(c.vocabSize);
        whisper->decode(*state, tokens.data(), 4, logits.data(), false);
        while (tokens.size() < expected.size()) {
            // max_element returns the first maximum, so on a tie the lowest token id wins.
            const int32_t next = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
            tokens.push_back(next);
            whisper->decode(*state, &next, 1, logits.data(), false);
        }
        QCOMPARE(tokens, expected);
    }

    // Quantised weights are cached in Quorvel's cache folder, never beside the checkpoint: the
    // second load reads them and computes what the first did; a damaged cache, and a checkpoint
    // swapped in with its times set back, are converted afresh.
    void quantisedWeightsAreCachedInOurOwnFolder()
    {
        // Works on a copy because the test later replaces the checkpoint file. The cache path is
        // derived from that copy's path, so it has to be worked out for the copy and not for the
        // original folder.
        const QString target = copy(QStringLiteral("tiny-f16"), QStringLiteral("cached"));
        const QString cache = QString::fromStdString(
            quorvel::inference::WeightCache::fileFor((target + QStringLiteral("/model.safetensors")).toStdString(), "q8cache")
                .string());
        // Removing an earlier cache file makes the first load do the conversion, which the
        // existence check below depends on. The folder listing is taken before that load so that
        // it shows the folder untouched.
        QFile::remove(cache);
        const QStringList modelFiles = QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        LoadOptions options;
        options.weights = WeightFormat::int8;
        // Loads the model anew on each call, because the cache is consulted while loading. Each
        // encode() == first below therefore tests a complete load, and the comparison is exact,
        // without a tolerance.
        auto encode = [&] {
            const auto whisper = WhisperEncoderDecoder::load(target.toStdString(), options);
            return whisper->encode(mel(QStringLiteral("tiny-f16"), whisper->config()));
        };
        // A new QFileInfo for each call reads the time from disk again; a kept one could return
        // its cached value.
        auto written = [&] { return QFileInfo(cache).fileTime(QFileDevice::FileModificationTime); };
        const auto first = encode();
        QVERIFY(QFile::exists(cache));
        QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), modelFiles);
        QDateTime once = written();
        QVERIFY(encode() == first);
        // An unchanged modification time shows that the second load did not rewrite the cache.
        QCOMPARE(written(), once);

        // A damaged cache reads as absent and is written afresh.
        QFile damaged(cache);
        // Cuts the last 64 bytes off and leaves the beginning as it was, so the damage is at the
        // end of the file.
        QVERIFY(damaged.resize(damaged.size() - 64));
        QVERIFY(encode() == first);
        QVERIFY(written() != once);
        QVERIFY(encode() == first);
        // Taken again after the rewritten cache has been used, as the base for the swap check
        // below.
        once = written();

        const QString weights = target + QStringLiteral("/model.safetensors");
        // The original time is read before the swap so it can be put on the replacement. Path,
        // size, bytes and modification time then all match the old checkpoint, and comparing those
        // alone could not reveal the swap.
        const QDateTime stamp = QFileInfo(weights).fileTime(QFileDevice::FileModificationTime);
        QVERIFY(QFile::copy(weights, weights + QStringLiteral(".new")));
        QFile swapped(weights + QStringLiteral(".new"));
        // setFileTime() works only on an open file, hence the open without any write. The time is
        // set after the copy has been made, as copying gives the new file its own time.
        QVERIFY(swapped.open(QIODevice::ReadWrite));
        QVERIFY(swapped.setFileTime(stamp, QFileDevice::FileModificationTime));
        swapped.close();
        // std::rename is used because QFile::rename refuses to replace an existing file.
        QVERIFY(std::rename(qPrintable(weights + QStringLiteral(".new")), qPrintable(weights)) == 0);
        // Leaves a gap so that a cache written next gets a modification time that differs from the
        // stored one.
        QTest::qWait(20);
        QVERIFY(encode() == first); // the same bytes, so the same result, but converted again
        QVERIFY(written() != once);
    }

    // Pins the values read from the generated config files. The alignment heads are compared in
    // order, as (layer, head) pairs.
    void configuration()
    {
        const auto whisper = load(QStringLiteral("tiny-f16"), WeightFormat::automatic);
        const WhisperConfig &c = whisper->config();
        QCOMPARE(c.melCount, 80);
        QCOMPARE(c.windowFrames(), 200);
        QCOMPARE(c.alignmentHeads, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {0, 1}}));
        QCOMPARE(c.languageTokens.size(), std::size_t(20));
        QVERIFY(c.noTimestampsToken && c.startToken && c.endToken);
        QCOMPARE(c.maxInitialTimestampIndex, std::optional<int>(50));
        QVERIFY(whisper->weightBytes() > 0);
    }

    // Each row makes one text replacement in one file and names the error code that loading must
    // report. Two rows use special forms: an empty search text cuts the file short, and a
    // replacement of "-" deletes it.
    void badFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("find");
        QTest::addColumn<QString>("replace");
        QTest::addColumn<InferenceErrorCode>("code");
        QTest::addRow("not a whisper model") << QStringLiteral("config.json") << QStringLiteral("\"whisper\"")
                                             << QStringLiteral("\"llama\"") << InferenceErrorCode::unsupportedModel;
        QTest::addRow("unsupported activation") << QStringLiteral("config.json") << QStringLiteral("\"gelu\"")
                                                << QStringLiteral("\"relu\"") << InferenceErrorCode::unsupportedModel;
        QTest::addRow("width not divisible by heads")
            << QStringLiteral("config.json") << QStringLiteral("\"d_model\": 64") << QStringLiteral("\"d_model\": 65")
            << InferenceErrorCode::invalidConfig;
        QTest::addRow("negative layer count") << QStringLiteral("config.json") << QStringLiteral("\"encoder_layers\": 2")
                                              << QStringLiteral("\"encoder_layers\": -2") << InferenceErrorCode::invalidConfig;
        QTest::addRow("config is not JSON") << QStringLiteral("config.json") << QStringLiteral("{")
                                            << QStringLiteral("[") << InferenceErrorCode::invalidConfig;
        QTest::addRow("alignment head outside the decoder")
            << QStringLiteral("generation_config.json") << QStringLiteral("[\n   1,\n   0\n  ]")
            << QStringLiteral("[9, 0]") << InferenceErrorCode::invalidConfig;
        // The config stays consistent in itself but no longer fits the stored tensors, 192 against
        // 128. A shape mismatch is reported with the same code as an absent tensor.
        QTest::addRow("wrong shape") << QStringLiteral("config.json") << QStringLiteral("\"encoder_ffn_dim\": 128")
                                     << QStringLiteral("\"encoder_ffn_dim\": 192") << InferenceErrorCode::missingTensor;
        // The replacement has the same length as the original, so the header length and the
        // offsets in the weights file still hold and only the tensor's name is wrong. The offsets
        // row below keeps the length for the same reason.
        QTest::addRow("missing tensor") << QStringLiteral("model.safetensors")
                                        << QStringLiteral("model.decoder.layer_norm.bias")
                                        << QStringLiteral("model.decoder.layer_norm.bia_") << InferenceErrorCode::missingTensor;
        QTest::addRow("hostile offsets") << QStringLiteral("model.safetensors") << QStringLiteral("\"data_offsets\": [0, ")
                                         << QStringLiteral("\"data_offsets\": [9, ") << InferenceErrorCode::malformedFile;
        QTest::addRow("truncated weights") << QStringLiteral("model.safetensors") << QString() << QString()
                                           << InferenceErrorCode::malformedFile;
        QTest::addRow("no config") << QStringLiteral("config.json") << QString() << QStringLiteral("-")
                                   << InferenceErrorCode::invalidConfig;
    }
    void badFiles()
    {
        QFETCH(QString, file);
        QFETCH(QString, find);
        QFETCH(QString, replace);
        QFETCH(InferenceErrorCode, code);
        const QString target = copy(QStringLiteral("tiny-f16"), QStringLiteral("damaged"));
        const QString path = target + QLatin1Char('/') + file;
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray bytes = f.readAll();
        f.close();
        // Deletion is tested first because that row also has an empty search text and would
        // otherwise be treated as a truncation.
        if (replace == QStringLiteral("-")) {
            QVERIFY(QFile::remove(path));
        } else {
            if (find.isEmpty()) {
                // Drops the last third, so a 300-byte file keeps its first 200 bytes.
                bytes.chop(bytes.size() / 3);
            } else {
                const qsizetype at = bytes.indexOf(find.toUtf8());
                // Guards the table itself: if the generator formats its JSON differently, the row
                // fails here with the missing text instead of loading an undamaged model. Only the
                // first occurrence is replaced.
                QVERIFY2(at >= 0, qPrintable(find));
                bytes.replace(at, find.toUtf8().size(), replace.toUtf8());
            }
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(bytes);
            f.close();
        }
        try {
            WhisperEncoderDecoder::load(target.toStdString());
            // Reached only when load() did not throw. Other exception types are not caught below,
            // so they fail the test as well.
            QFAIL("the damaged model loaded");
        } catch (const InferenceError &error) {
            QCOMPARE(error.code(), code);
        }
    }

    void badRequests()
    {
        const auto whisper = load(QStringLiteral("tiny-f16"), WeightFormat::float32);
        const WhisperConfig &c = whisper->config();
        LogMel wrong = mel(QStringLiteral("tiny-f16"), c);
        // Only the frame count changes; the values keep their old size, so the request no longer
        // matches the model's window.
        wrong.frames -= 1;
        QVERIFY_THROWS_EXCEPTION(InferenceError, whisper->encode(wrong));
        QVERIFY_THROWS_EXCEPTION(InferenceError, whisper->startDecoding(std::vector<float>(7)));

        auto state = whisper->startDecoding(whisper->encode(mel(QStringLiteral("tiny-f16"), c)));
        std::vector<float> logits(c.vocabSize);
        // Valid ids run from 0 to vocabSize - 1, so this is the first one out of range.
        const int32_t outside = c.vocabSize;
        QVERIFY_THROWS_EXCEPTION(InferenceError, whisper->decode(*state, &outside, 1, logits.data(), false));
        // One token more than the decoder has positions. Token 5 itself is valid, so the length is
        // the only reason for the refusal.
        std::vector<int32_t> tooMany(c.targetPositions + 1, 5);
        QVERIFY_THROWS_EXCEPTION(InferenceError,
                                 whisper->decode(*state, tooMany.data(), int(tooMany.size()), logits.data(), false));
        QCOMPARE(state->length(), 0); // a refused request leaves the cache as it was
    }
};

// Generates a main() with a QCoreApplication, so the tests need no display. The .moc include that
// follows is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestWhisperEncoderDecoder)
#include "tst_whisperencoderdecoder.moc"
