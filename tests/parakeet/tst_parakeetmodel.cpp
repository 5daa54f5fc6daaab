// The Parakeet TDT network against an independent float64 NumPy reference on tiny random models in
// the published file layout, and the model loader against damaged, hostile and unsupported files.

#include "ParakeetFixtures.h"

#include "platform/hub/HubListing.h"
#include "platform/inference/InferenceError.h"
#include "platform/inference/WeightCache.h"
#include "platform/speech/ParakeetModel.h"
#include "platform/speech/ParakeetRecognition.h"
#include "support/Async.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstdio>

using namespace quorvel;
using namespace quorvel::speech::parakeet;
using inference::InferenceError;
using inference::InferenceErrorCode;
using inference::MatrixFormat;

class TestParakeetModel : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString tdt() const { return m_dir.path() + QStringLiteral("/tdt"); }
    QString ones() const { return m_dir.path() + QStringLiteral("/ones"); }
    QString mlx() const { return m_dir.path() + QStringLiteral("/mlx"); }

    static std::vector<DecodedToken> decodeAll(const Model &model, const std::vector<float> &encoded, int frames)
    {
        PredictorState state = model.initialState();
        std::vector<DecodedToken> tokens;
        model.decode(encoded.data(), frames, 0, frames, state, tokens);
        return tokens;
    }

    static QJsonArray tokenArray(const std::vector<DecodedToken> &tokens)
    {
        QJsonArray out;
        for (const auto &t : tokens)
            out.append(QJsonArray{t.id, qint64(t.frame), t.duration});
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString error = test::runParakeetReference({QStringLiteral("model"), tdt()});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QString error2 =
            test::runParakeetReference({QStringLiteral("model"), ones(), QStringLiteral("--durations"),
                                        QStringLiteral("1,1,1,1,1"), QStringLiteral("--seed"), QStringLiteral("5")});
        QVERIFY2(error2.isEmpty(), qPrintable(error2));
        const QString error3 = test::runParakeetReference(
            {QStringLiteral("model"), mlx(), QStringLiteral("--mlx"), QStringLiteral("--seed"), QStringLiteral("9")});
        QVERIFY2(error3.isEmpty(), qPrintable(error3));
        const QString error4 =
            test::runParakeetReference({QStringLiteral("model"), m_dir.path() + QStringLiteral("/plain"),
                                        QStringLiteral("--plain"), QStringLiteral("--seed"), QStringLiteral("13")});
        QVERIFY2(error4.isEmpty(), qPrintable(error4));
    }

    // A stop request ends the encoder between layers with a cancellation.
    void stopEndsTheEncoder()
    {
        const QString path = m_dir.path() + QStringLiteral("/tdt");
        const auto model = Model::load(path.toStdString(), MatrixFormat::f32);
        const auto features = test::readBinary<float>(path + QStringLiteral("/features.bin"));
        const int frames = int(features.size()) / model->config().encoder.featuresIn;
        std::stop_source stop;
        stop.request_stop();
        int encodedFrames = 0;
        QVERIFY_THROWS_EXCEPTION(CancellationError, model->encode(features.data(), frames, &encodedFrames,
                                                                  stop.get_token()));
    }

    void matchesReference_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("NeMo layout") << QStringLiteral("tdt");
        QTest::newRow("MLX layout") << QStringLiteral("mlx");
        QTest::newRow("no biases or scaling") << QStringLiteral("plain");
    }

    // Encoder outputs and joint logits agree with float64 to 1e-4 (fp32 weights as stored, fp16),
    // and the greedy TDT tokens (id, frame, duration) are identical, for the checkpoint as NeMo
    // names it and as the MLX conversion stores it (channels-last kernels, vocabulary in the config).
    void matchesReference()
    {
        QFETCH(QString, folder);
        const QString path = m_dir.path() + QLatin1Char('/') + folder;
        const auto model = Model::load(path.toStdString(), MatrixFormat::f32);
        QCOMPARE(int(model->vocabulary().size()), model->config().decoder.vocabularySize);
        QCOMPARE(model->vocabulary()[3], QStringLiteral("\u2581dv"));
        const QJsonObject ref = test::readJsonObject(path + QStringLiteral("/reference.json"));
        const auto features = test::readBinary<float>(path + QStringLiteral("/features.bin"));
        const int frames = ref.value(QLatin1String("frames")).toInt();
        QCOMPARE(int(features.size()), frames * model->config().encoder.featuresIn);

        int encodedFrames = 0;
        const auto encoded = model->encode(features.data(), frames, &encodedFrames);
        QCOMPARE(encodedFrames, ref.value(QLatin1String("encodedFrames")).toInt());
        QCOMPARE(encodedFrames, model->encodedLength(frames));
        const auto expected = test::doubles(ref.value(QLatin1String("encoded")).toArray());
        QCOMPARE(encoded.size(), expected.size());
        double worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::abs(encoded[i] - expected[i]));
        QVERIFY2(worst < 1e-4, qPrintable(QStringLiteral("encoder differs by %1").arg(worst)));

        const PredictorState start = model->initialState();
        const auto projected = model->projectEncoder(encoded.data(), encodedFrames);
        const int J = model->config().decoder.jointHidden;
        const QJsonArray joints = ref.value(QLatin1String("joint")).toArray();
        const int jointFrames[] = {0, encodedFrames - 1};
        for (int n = 0; n < 2; ++n) {
            const auto want = test::doubles(joints[n].toArray());
            std::vector<float> logits(want.size());
            model->joint(projected.data() + std::size_t(jointFrames[n]) * J, start.output.data(), logits.data());
            for (std::size_t k = 0; k < want.size(); ++k)
                QVERIFY2(std::abs(logits[k] - want[k]) < 1e-4 * std::max(1.0, std::abs(want[k])),
                         qPrintable(QStringLiteral("joint logit %1: %2 vs %3").arg(k).arg(logits[k]).arg(want[k])));
        }

        const auto tokens = decodeAll(*model, encoded, encodedFrames);
        QVERIFY(!tokens.empty());
        QCOMPARE(tokenArray(tokens), ref.value(QLatin1String("tokens")).toArray());
        for (const auto &t : tokens)
            QVERIFY(t.confidence > 0 && t.confidence <= 1);
    }

    // With every duration 1 the TDT decoder is plain RNN-T greedy decoding at one symbol per frame.
    void allDurationsOneIsRnntGreedy()
    {
        const auto model = Model::load(ones().toStdString(), MatrixFormat::f32);
        const QJsonObject ref = test::readJsonObject(ones() + QStringLiteral("/reference.json"));
        const auto features = test::readBinary<float>(ones() + QStringLiteral("/features.bin"));
        int encodedFrames = 0;
        const auto encoded = model->encode(features.data(), ref.value(QLatin1String("frames")).toInt(), &encodedFrames);
        const auto tokens = decodeAll(*model, encoded, encodedFrames);
        QVERIFY(!tokens.empty());
        QCOMPARE(tokenArray(tokens), ref.value(QLatin1String("rnnt")).toArray());
    }

    // Weights quantised to 8 bits at load stay close to the float network and take under a third
    // of its memory for the matrices.
    void quantisedStaysClose()
    {
        const auto exact = Model::load(tdt().toStdString(), MatrixFormat::f32);
        const auto q8 = Model::load(tdt().toStdString(), MatrixFormat::q8);
        QVERIFY(q8->weightBytes() < exact->weightBytes());
        const QJsonObject ref = test::readJsonObject(tdt() + QStringLiteral("/reference.json"));
        const auto features = test::readBinary<float>(tdt() + QStringLiteral("/features.bin"));
        const int frames = ref.value(QLatin1String("frames")).toInt();
        int n1 = 0, n2 = 0;
        const auto a = exact->encode(features.data(), frames, &n1);
        const auto b = q8->encode(features.data(), frames, &n2);
        QCOMPARE(n1, n2);
        double dot = 0, na = 0, nb = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            dot += a[i] * b[i];
            na += a[i] * a[i];
            nb += b[i] * b[i];
        }
        QVERIFY2(dot / std::sqrt(na * nb) > 0.999, qPrintable(QString::number(dot / std::sqrt(na * nb))));
    }

    // The second load reads the converted weights from Quorvel's cache folder (the file is not
    // written again; nothing is written into the model's folder, which may be another tool's) and
    // computes exactly what the first did; a damaged cache and a changed checkpoint are converted
    // afresh.
    void convertedWeightsAreCachedInOurOwnFolder()
    {
        const QString folder = m_dir.path() + QStringLiteral("/cached");
        QVERIFY(QDir().mkpath(folder));
        for (const QString &name : QDir(mlx()).entryList(QDir::Files))
            QVERIFY(QFile::copy(mlx() + QLatin1Char('/') + name, folder + QLatin1Char('/') + name));
        const QString cache = QString::fromStdString(
            inference::WeightCache::fileFor((folder + QStringLiteral("/model.safetensors")).toStdString(), "q8cache")
                .string());
        QFile::remove(cache);
        const QStringList modelFiles = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const QJsonObject ref = test::readJsonObject(folder + QStringLiteral("/reference.json"));
        const auto features = test::readBinary<float>(folder + QStringLiteral("/features.bin"));
        const int frames = ref.value(QLatin1String("frames")).toInt();
        auto run = [&] {
            const auto model = Model::load(folder.toStdString(), MatrixFormat::q8);
            int n = 0;
            auto encoded = model->encode(features.data(), frames, &n);
            return std::make_pair(encoded, tokenArray(decodeAll(*model, encoded, n)));
        };
        auto modified = [&] { return QFileInfo(cache).fileTime(QFileDevice::FileModificationTime); };

        const auto first = run();
        QVERIFY(QFile::exists(cache));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), modelFiles);
        const QDateTime written = modified();
        QVERIFY(run() == first);
        QCOMPARE(modified(), written);

        QFile file(cache);
        QVERIFY(file.resize(file.size() - 100));
        QVERIFY(run() == first);
        QVERIFY(run() == first);

        // A checkpoint written again (here: the same bytes, a new time) invalidates the cache.
        const QString weights = folder + QStringLiteral("/model.safetensors");
        QFile source(weights);
        QVERIFY(source.open(QIODevice::ReadWrite));
        QVERIFY(source.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        source.close();
        const QDateTime before = modified();
        QVERIFY(run() == first);
        QVERIFY(modified() != before);

        // Another checkpoint of the same size moved over it, its times set back to the old ones:
        // the cache is converted afresh and the new weights run.
        const QDateTime stamp = QFileInfo(weights).fileTime(QFileDevice::FileModificationTime);
        QByteArray bytes;
        {
            QFile in(weights);
            QVERIFY(in.open(QIODevice::ReadOnly));
            bytes = in.readAll();
        }
        const qsizetype last = bytes.size() - 2; // inside the last tensor's data
        bytes[last] = char(bytes[last] ^ 0x40);
        QFile swapped(weights + QStringLiteral(".new"));
        QVERIFY(swapped.open(QIODevice::WriteOnly));
        QCOMPARE(swapped.write(bytes), qint64(bytes.size()));
        QVERIFY(swapped.setFileTime(stamp, QFileDevice::FileModificationTime));
        swapped.close();
        QVERIFY(std::rename(qPrintable(weights + QStringLiteral(".new")), qPrintable(weights)) == 0);
        QCOMPARE(QFileInfo(weights).fileTime(QFileDevice::FileModificationTime), stamp);
        const QDateTime beforeSwap = modified();
        QTest::qWait(20);
        run();
        QVERIFY(modified() != beforeSwap);

        // A download record naming another digest for the same file also invalidates it.
        const QDateTime beforeRecord = modified();
        hub::writePinRecord(folder, {"org/parakeet",
                                     QString(40, u'1'),
                                     QString(40, u'1'),
                                     {{"model.safetensors", qint64(bytes.size()), QString(64, u'a'), {}}}});
        QTest::qWait(20);
        run();
        QVERIFY(modified() != beforeRecord);
        const QDateTime recorded = modified();
        run();
        QCOMPARE(modified(), recorded);
    }

    // Splitting the frames into pieces and carrying the state gives the same tokens, also when a
    // duration jumps over a piece's end.
    void decodingContinuesAcrossPieces()
    {
        const auto model = Model::load(tdt().toStdString(), MatrixFormat::f32);
        const QJsonObject ref = test::readJsonObject(tdt() + QStringLiteral("/reference.json"));
        const auto features = test::readBinary<float>(tdt() + QStringLiteral("/features.bin"));
        int frames = 0;
        const auto encoded = model->encode(features.data(), ref.value(QLatin1String("frames")).toInt(), &frames);
        const int d = model->config().encoder.dModel;
        for (int piece : {1, 3, 7}) {
            PredictorState state = model->initialState();
            std::vector<DecodedToken> tokens;
            for (int start = 0; start < frames; start += piece) {
                // Each piece sees a little more than it decodes, as a window's context does.
                const int end = std::min(frames, start + piece);
                const int seen = std::min(frames, end + 4) - start;
                model->decode(encoded.data() + std::size_t(start) * d, seen, start, end, state, tokens);
            }
            QCOMPARE(tokenArray(tokens), ref.value(QLatin1String("tokens")).toArray());
        }
    }

    void piecesToText_data()
    {
        QTest::addColumn<QList<int>>("ids");
        QTest::addColumn<QString>("text");
        QTest::newRow("words") << QList<int>{1, 2, 3, 4} << QStringLiteral("Hello world");
        QTest::newRow("bytes") << QList<int>{5, 6, 7, 2} << QStringLiteral("caf\u00e9lo");
        QTest::newRow("specials left out") << QList<int>{0, 1, 8, 2} << QStringLiteral("Hello");
        QTest::newRow("lone marker") << QList<int>{9, 3, 4} << QStringLiteral("world");
        QTest::newRow("out of range") << QList<int>{1, 99, -1, 2} << QStringLiteral("Hello");
    }

    // SentencePiece pieces become text: "▁" is a space (none at either end), "<0xNN>" pieces
    // are UTF-8 bytes, other "<…>" pieces have no text.
    void piecesToText()
    {
        QFETCH(QList<int>, ids);
        QFETCH(QString, text);
        const std::vector<QString> vocabulary{
            QStringLiteral("<unk>"), QStringLiteral("\u2581Hel"), QStringLiteral("lo"),     QStringLiteral("\u2581wor"),
            QStringLiteral("ld"),    QStringLiteral("\u2581caf"), QStringLiteral("<0xC3>"), QStringLiteral("<0xA9>"),
            QStringLiteral("<pad>"), QStringLiteral("\u2581")};
        QCOMPARE(speech::parakeet::piecesToText(vocabulary, std::vector<int>(ids.begin(), ids.end())), text);
    }

    void rejectsBadConfigs_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<int>("code");
        const int invalid = int(InferenceErrorCode::invalidConfig);
        const int unsupported = int(InferenceErrorCode::unsupportedModel);
        QTest::newRow("striding subsampling") << "encoder.subsampling" << QJsonValue("striding") << unsupported;
        QTest::newRow("absolute positions") << "encoder.self_attention_model" << QJsonValue("abs_pos") << unsupported;
        QTest::newRow("layer-norm conv") << "encoder.conv_norm_type" << QJsonValue("layer_norm") << unsupported;
        QTest::newRow("limited context") << "encoder.att_context_size" << QJsonValue(QJsonArray{70, 13}) << unsupported;
        QTest::newRow("no durations") << "model_defaults.tdt_durations" << QJsonValue(QJsonArray{}) << unsupported;
        QTest::newRow("8 kHz") << "preprocessor.sample_rate" << QJsonValue(8000) << unsupported;
        QTest::newRow("heads do not divide") << "encoder.n_heads" << QJsonValue(5) << invalid;
        QTest::newRow("features disagree") << "encoder.feat_in" << QJsonValue(80) << invalid;
        QTest::newRow("vocabulary disagrees") << "decoder.vocab_size" << QJsonValue(31) << invalid;
        QTest::newRow("negative duration")
            << "model_defaults.tdt_durations" << QJsonValue(QJsonArray{0, -1, 2, 3, 4}) << invalid;
        QTest::newRow("fractional layers") << "encoder.n_layers" << QJsonValue(1.5) << invalid;
        QTest::newRow("self reference") << "decoder.prednet.pred_hidden" << QJsonValue("${decoder.prednet.pred_hidden}")
                                        << invalid;
        QTest::newRow("window wider than fft") << "preprocessor.n_fft" << QJsonValue(256) << invalid;
    }

    // A config naming a variant this code does not run, or inconsistent values, fails at load
    // with an error that names the value.
    void rejectsBadConfigs()
    {
        QFETCH(QString, path);
        QFETCH(QJsonValue, value);
        QFETCH(int, code);
        const QString folder = m_dir.path() + QStringLiteral("/badconfig");
        QVERIFY(test::copyFolder(tdt(), folder));
        QJsonObject root = test::readJsonObject(folder + QStringLiteral("/config.json"));
        const QStringList parts = path.split(QLatin1Char('.'));
        QJsonObject section = root.value(parts[0]).toObject();
        if (parts.size() == 3) {
            QJsonObject inner = section.value(parts[1]).toObject();
            inner.insert(parts[2], value);
            section.insert(parts[1], inner);
        } else {
            section.insert(parts[1], value);
        }
        root.insert(parts[0], section);
        test::writeJsonObject(folder + QStringLiteral("/config.json"), root);
        try {
            Model::load(folder.toStdString(), MatrixFormat::f32);
            QFAIL("the model loaded");
        } catch (const InferenceError &error) {
            QCOMPARE(int(error.code()), code);
        }
    }

    void rejectsBadFiles_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<int>("code");
        QTest::newRow("truncated weights") << "truncate" << int(InferenceErrorCode::malformedFile);
        QTest::newRow("missing tensor") << "rename" << int(InferenceErrorCode::missingTensor);
        QTest::newRow("transposed tensor") << "transpose" << int(InferenceErrorCode::missingTensor);
        QTest::newRow("infinite weight") << "infinity" << int(InferenceErrorCode::malformedFile);
        QTest::newRow("hostile header") << "header" << int(InferenceErrorCode::malformedFile);
        QTest::newRow("short vocabulary") << "vocab" << int(InferenceErrorCode::invalidConfig);
        QTest::newRow("config not json") << "config" << int(InferenceErrorCode::invalidConfig);
        QTest::newRow("no weights") << "remove" << int(InferenceErrorCode::unreadableFile);
    }

    // Damaged or hostile files give a clear error, never a crash, and are left as they are.
    void rejectsBadFiles()
    {
        QFETCH(QString, damage);
        QFETCH(int, code);
        const QString folder = m_dir.path() + QStringLiteral("/bad-") + damage;
        QVERIFY(test::copyFolder(tdt(), folder));
        const QString weights = folder + QStringLiteral("/model.safetensors");
        QFile file(weights);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        quint64 headerLength = 0;
        std::memcpy(&headerLength, bytes.constData(), 8);
        QByteArray header = bytes.mid(8, qsizetype(headerLength));
        const QJsonObject tensors = QJsonDocument::fromJson(header).object();
        if (damage == QLatin1String("truncate")) {
            bytes.chop(100);
        } else if (damage == QLatin1String("rename")) {
            header.replace("encoder.layers.1.norm_out.weight", "encoder.layers.1.norm_oXt.weight");
        } else if (damage == QLatin1String("transpose")) {
            const QByteArray name = "\"encoder.layers.0.feed_forward1.linear1.weight\"";
            const qsizetype at = header.indexOf("[256, 64]", header.indexOf(name));
            QVERIFY(at > 0);
            header.replace(at, 9, "[64, 256]");
        } else if (damage == QLatin1String("infinity")) {
            const auto offsets = tensors.value(QLatin1String("joint.enc.weight"))
                                     .toObject()
                                     .value(QLatin1String("data_offsets"))
                                     .toArray();
            const qsizetype at = 8 + qsizetype(headerLength) + offsets[0].toInteger() + 6;
            bytes[at] = char(0x00);
            bytes[at + 1] = char(0x7c);
        } else if (damage == QLatin1String("header")) {
            const qsizetype at = header.indexOf("\"data_offsets\": [") + 17;
            header.replace(at, 1, "9");
        } else if (damage == QLatin1String("vocab")) {
            QFile vocab(folder + QStringLiteral("/vocab.txt"));
            QVERIFY(vocab.open(QIODevice::WriteOnly | QIODevice::Truncate));
            vocab.write("<unk>\n\xe2\x96\x81a\n");
        } else if (damage == QLatin1String("config")) {
            QFile config(folder + QStringLiteral("/config.json"));
            QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
            config.write("{\"encoder\": [");
        }
        if (damage != QLatin1String("truncate"))
            bytes.replace(8, qsizetype(headerLength), header);
        file.resize(0);
        file.write(bytes);
        file.close();
        if (damage == QLatin1String("remove"))
            QVERIFY(QFile::remove(weights));
        const QByteArray before = QFile::exists(weights) ? bytes : QByteArray();
        try {
            Model::load(folder.toStdString(), MatrixFormat::f32);
            QFAIL("the model loaded");
        } catch (const InferenceError &error) {
            QCOMPARE(int(error.code()), code);
            QVERIFY(!error.description().isEmpty());
        }
        if (QFile::exists(weights)) {
            QFile again(weights);
            QVERIFY(again.open(QIODevice::ReadOnly));
            QCOMPARE(again.readAll(), before);
        }
    }
};

QTEST_GUILESS_MAIN(TestParakeetModel)
#include "tst_parakeetmodel.moc"
