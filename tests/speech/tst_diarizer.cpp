#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/SpeakerDiarizer.h"
#include "platform/inference/InferenceError.h"
#include "platform/speech/DiarizerNetworks.h"
#include "platform/speech/LinuxDiarizerToolkit.h"
#include "support/Async.h"
#include "SpeechTestSupport.h"
#include "tests/shared/TestTasks.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>
#include <random>

using namespace quorvel;
using namespace quorvel::speech;
using inference::InferenceError;

class TestDiarizer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_random, m_vad;

    QString makeModels(const QString &mode)
    {
        const QString folder = m_dir.path() + u'/' + mode + QStringLiteral("/speaker-diarization-linux");
        if (auto error = speechtest::run(speechtest::referencePython(),
                                         {speechtest::script("make_diarizer.py"), mode, folder}))
            qFatal("make_diarizer.py %s failed: %s", qPrintable(mode), qPrintable(*error));
        return folder;
    }

    static std::vector<float> fileOf(const QString &path) { return speechtest::readRaw<float>(path); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_random = makeModels(QStringLiteral("random"));
        m_vad = makeModels(QStringLiteral("vad"));
    }

    // The features against a float64 NumPy filter bank, silence included.
    void filterBankMatchesReference()
    {
        const QString folder = m_dir.path() + QStringLiteral("/fbank");
        QVERIFY(!speechtest::run(speechtest::referencePython(), {speechtest::script("make_diarizer.py"), QStringLiteral("fbank"), folder}));
        const auto signal = fileOf(folder + QStringLiteral("/signal.f32"));
        const auto expected = speechtest::readRaw<double>(folder + QStringLiteral("/fbank.f64"));
        int frames = 0;
        const auto features = diarizer::filterBank(signal, frames);
        QCOMPARE(frames, 1 + (int(signal.size()) - 400) / 160);
        QCOMPARE(features.size(), expected.size());
        double worst = 0;
        for (std::size_t i = 0; i < features.size(); ++i)
            worst = std::max(worst, std::abs(features[i] - expected[i]));
        QVERIFY2(worst < 2e-3, qPrintable(QStringLiteral("log energies differ by %1").arg(worst)));
        QCOMPARE(diarizer::filterBank(std::vector<float>(399, 0.1f), frames).size(), std::size_t(0));
        QCOMPARE(frames, 0);
    }

    void networksMatchReference_data()
    {
        QTest::addColumn<QString>("segmentationFile");
        QTest::newRow("converted checkpoint (model. prefix)") << QStringLiteral("segmentation/model.safetensors");
        QTest::newRow("original layout") << QStringLiteral("reference/segmentation-plain.safetensors");
    }

    // Both networks on tiny random weights in the published tensor layouts against float64 NumPy.
    void networksMatchReference()
    {
        QFETCH(QString, segmentationFile);
        const auto segmentation =
            diarizer::SegmentationNetwork::load((m_random + u'/' + segmentationFile).toStdString(), 3, 2);
        QCOMPARE(segmentation->classCount(), 7);
        QCOMPARE(segmentation->classSpeakers(), (std::vector<unsigned>{0b000, 0b001, 0b010, 0b100, 0b011, 0b101, 0b110}));
        // 251-tap filters at a stride of 10, two 5-tap convolutions, three poolings by 3.
        QCOMPARE(segmentation->frameStep(), 270);
        QCOMPARE(segmentation->receptiveField(), 991);
        QCOMPARE(segmentation->frameCount(160000), 589);
        QCOMPARE(segmentation->frameCount(990), 0);
        QCOMPARE(segmentation->frameCount(991), 1);

        const auto waveform = fileOf(m_random + QStringLiteral("/reference/waveform.f32"));
        const auto expectedSegmentation = speechtest::readRaw<double>(m_random + QStringLiteral("/reference/segmentation.f64"));
        const auto logProbabilities = segmentation->forward(waveform);
        QCOMPARE(int(logProbabilities.size()), segmentation->frameCount(waveform.size()) * 7);
        QCOMPARE(logProbabilities.size(), expectedSegmentation.size());
        double worst = 0;
        for (std::size_t i = 0; i < logProbabilities.size(); ++i)
            worst = std::max(worst, std::abs(logProbabilities[i] - expectedSegmentation[i]));
        QVERIFY2(worst < 1e-3, qPrintable(QStringLiteral("segmentation differs by %1").arg(worst)));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, segmentation->forward(std::vector<float>(990, 0.1f)));

        const auto embedding = diarizer::EmbeddingNetwork::load(
            (m_random + u'/' + LinuxDiarizerToolkit::embeddingFile).toStdString());
        const auto features = fileOf(m_random + QStringLiteral("/reference/features.f32"));
        const int frames = int(features.size() / diarizer::melCount);
        QCOMPARE(frames, 37);
        const auto expectedEmbedding = speechtest::readRaw<double>(m_random + QStringLiteral("/reference/embedding.f64"));
        const auto vector = embedding->forward(features, frames);
        QCOMPARE(vector.size(), expectedEmbedding.size());
        double scale = 0;
        worst = 0;
        for (std::size_t i = 0; i < vector.size(); ++i) {
            scale = std::max(scale, std::abs(expectedEmbedding[i]));
            worst = std::max(worst, std::abs(vector[i] - expectedEmbedding[i]));
        }
        QVERIFY2(worst < 1e-4 * scale, qPrintable(QStringLiteral("embedding differs by %1 of %2").arg(worst).arg(scale)));
    }

    void clustering_data()
    {
        QTest::addColumn<QList<int>>("speakers"); // the true speaker of each embedding, in order
        QTest::newRow("two speakers alternating") << QList<int>{0, 1, 0, 1, 0, 1, 1, 0};
        QTest::newRow("three speakers") << QList<int>{0, 1, 2, 0, 2, 1, 1, 0, 2};
        QTest::newRow("one speaker") << QList<int>{0, 0, 0, 0, 0, 0};
        QTest::newRow("a speaker who talks once") << QList<int>{0, 1, 0, 1, 2, 0, 1};
        QTest::newRow("a single embedding") << QList<int>{0};
    }

    // Noisy embeddings around one direction per speaker: each speaker one label, numbered in order.
    void clustering()
    {
        QFETCH(QList<int>, speakers);
        const int dimension = 32;
        std::mt19937 random(7);
        std::normal_distribution<float> normal;
        std::vector<std::vector<float>> centres(3, std::vector<float>(dimension));
        for (auto &centre : centres)
            for (float &v : centre)
                v = normal(random);
        std::vector<float> matrix;
        for (int speaker : speakers)
            for (int d = 0; d < dimension; ++d)
                matrix.push_back(centres[speaker][d] + 0.35f * normal(random));
        const auto labels = diarizer::clusterEmbeddings(matrix, int(speakers.size()), dimension);
        QCOMPARE(int(labels.size()), int(speakers.size()));
        QList<int> expected; // true speakers renumbered by first appearance
        QMap<int, int> numbering;
        for (int speaker : speakers)
            expected.append(numbering.contains(speaker) ? numbering[speaker] : (numbering[speaker] = int(numbering.size())));
        QCOMPARE(QList<int>(labels.begin(), labels.end()), expected);
    }

    void badModelFiles_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<int>("code");
        QTest::newRow("missing") << QStringLiteral("missing") << int(inference::InferenceErrorCode::unreadableFile);
        QTest::newRow("truncated") << QStringLiteral("truncated") << int(inference::InferenceErrorCode::malformedFile);
        QTest::newRow("garbage") << QStringLiteral("garbage") << int(inference::InferenceErrorCode::malformedFile);
        QTest::newRow("wrong shape") << QStringLiteral("wrongshape") << int(inference::InferenceErrorCode::missingTensor);
    }

    // A damaged folder fails the load with the core's error; SpeakerDiarizer reports a load failure
    // and leaves the files where they are.
    void badModelFiles()
    {
        QFETCH(QString, damage);
        QFETCH(int, code);
        QTemporaryDir cache;
        const QString folder = cache.path() + QStringLiteral("/speaker-diarization-linux");
        if (damage == QStringLiteral("wrongshape")) {
            QVERIFY(!speechtest::run(speechtest::referencePython(),
                                     {speechtest::script("make_diarizer.py"), damage, folder}));
        } else {
            for (const QString &name : {LinuxDiarizerToolkit::segmentationFile, LinuxDiarizerToolkit::embeddingFile}) {
                QVERIFY(QDir().mkpath(QFileInfo(folder + u'/' + name).path()));
                QVERIFY(QFile::copy(m_random + u'/' + name, folder + u'/' + name));
            }
            const QString victim = folder + u'/' + LinuxDiarizerToolkit::embeddingFile;
            QFile file(victim);
            if (damage == QStringLiteral("missing")) {
                QVERIFY(file.remove());
            } else if (damage == QStringLiteral("truncated")) {
                QVERIFY(file.resize(file.size() / 2));
            } else {
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(QByteArray(4096, '\xff'));
            }
        }
        try {
            diarizer::SegmentationNetwork::load((folder + u'/' + LinuxDiarizerToolkit::segmentationFile).toStdString(), 3, 2);
            diarizer::EmbeddingNetwork::load((folder + u'/' + LinuxDiarizerToolkit::embeddingFile).toStdString());
            QFAIL("the damaged folder loaded");
        } catch (const InferenceError &error) {
            QCOMPARE(int(error.code()), code);
        }

        if (damage == QStringLiteral("missing"))
            return; // a missing file makes SpeakerDiarizer download, which other tests cover
        LinuxDiarizerToolkit::Settings settings;
        settings.cacheFolder = cache.path();
        SpeakerDiarizer speakerDiarizer(std::make_shared<LinuxDiarizerToolkit>(settings));
        const QStringList before = QDir(folder + QStringLiteral("/embedding")).entryList(QDir::Files);
        try {
            runTask(speakerDiarizer.diarize(std::vector<float>(16000, 0.1f)));
            QFAIL("diarized with a damaged model");
        } catch (const Error<DictationPipelineError> &error) {
            QCOMPARE(error.code(), DictationPipelineError::diarizerModelLoadFailed);
        }
        QCOMPARE(QDir(folder + QStringLiteral("/embedding")).entryList(QDir::Files), before);
    }

    void badAudio_data()
    {
        QTest::addColumn<std::vector<float>>("samples");
        std::vector<float> nan(16000, 0.1f), inf(16000, 0.1f);
        nan[8000] = std::numeric_limits<float>::quiet_NaN();
        inf.back() = std::numeric_limits<float>::infinity();
        QTest::newRow("empty") << std::vector<float>{};
        QTest::newRow("not a number") << nan;
        QTest::newRow("infinite") << inf;
    }

    void badAudio()
    {
        QFETCH(std::vector<float>, samples);
        const auto segmentation =
            diarizer::SegmentationNetwork::load((m_random + u'/' + LinuxDiarizerToolkit::segmentationFile).toStdString(), 3, 2);
        const auto embedding =
            diarizer::EmbeddingNetwork::load((m_random + u'/' + LinuxDiarizerToolkit::embeddingFile).toStdString());
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, diarizer::diarize(*segmentation, *embedding, samples));
        if (samples.empty())
            return; // SpeakerDiarizer answers no segments without asking the toolkit
        LinuxDiarizerToolkit::Settings settings;
        settings.cacheFolder = QFileInfo(m_random).path();
        SpeakerDiarizer speakerDiarizer(std::make_shared<LinuxDiarizerToolkit>(settings));
        try {
            runTask(speakerDiarizer.diarize(samples));
            QFAIL("diarized non-finite audio");
        } catch (const Error<DictationPipelineError> &error) {
            QCOMPARE(error.code(), DictationPipelineError::diarizationFailed);
        }
    }

    // A stop requested before the work ends it with a cancellation, not a failure; the loaded
    // diarizer stays usable.
    void stopEndsDiarization()
    {
        LinuxDiarizerToolkit::Settings settings;
        settings.cacheFolder = QFileInfo(m_random).path();
        SpeakerDiarizer speakerDiarizer(std::make_shared<LinuxDiarizerToolkit>(settings));
        runTask(speakerDiarizer.ensureLoaded());
        std::stop_source stop;
        stop.request_stop();
        QVERIFY_THROWS_EXCEPTION(CancellationError, runTask(speakerDiarizer.diarize(std::vector<float>(32000, 0.1f), stop.get_token())));
        QVERIFY(speakerDiarizer.isLoaded());
        runTask(speakerDiarizer.diarize(std::vector<float>(32000, 0.1f)));
    }

    // Two espeak-ng voices take turns, with pauses, across a chunk boundary. The segmentation
    // network here is built by hand to mark stretches louder than silence as one speaker, and the embedding network
    // has random weights: the test shows that turns come back through SpeakerDiarizer from a model
    // folder, inside the recording, in order, and lined up with the sentences within a few frames.
    // It cannot show that the voices are told apart: that takes trained weights.
    void twoVoicesEndToEnd()
    {
        const QStringList sentences = {
            QStringLiteral("The weather today is cold and windy near the harbour."),
            QStringLiteral("I would rather stay inside with a good book."),
            QStringLiteral("Then we should meet again tomorrow morning at nine."),
            QStringLiteral("That suits me well, see you then."),
        };
        const QStringList voices = {QStringLiteral("en-us+m3"), QStringLiteral("en-gb+f4")};
        std::vector<float> audio(8000, 0.0f); // half a second of silence first
        QList<QPair<double, double>> spoken;
        for (int i = 0; i < sentences.size(); ++i) {
            const QString wav = m_dir.path() + QStringLiteral("/sentence%1.wav").arg(i);
            const QString raw = m_dir.path() + QStringLiteral("/sentence%1.f32").arg(i);
            if (speechtest::run(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), voices[i % 2], QStringLiteral("-w"), wav, sentences[i]}) ||
                speechtest::run(QStringLiteral("sox"), {wav, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                                                        QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-e"), QStringLiteral("floating-point"),
                                                        QStringLiteral("-b"), QStringLiteral("32"), raw}))
                QSKIP("espeak-ng or sox is not available");
            const auto samples = speechtest::readRaw<float>(raw);
            QVERIFY(!samples.empty());
            std::size_t first = 0, last = samples.size();
            while (first < samples.size() && std::abs(samples[first]) < 1e-3f)
                ++first;
            while (last > first && std::abs(samples[last - 1]) < 1e-3f)
                --last;
            spoken.append({double(audio.size() + first) / 16000, double(audio.size() + last) / 16000});
            audio.insert(audio.end(), samples.begin() + std::ptrdiff_t(first), samples.begin() + std::ptrdiff_t(last));
            spoken.last() = {double(audio.size() - (last - first)) / 16000, double(audio.size()) / 16000};
            audio.insert(audio.end(), 12000, 0.0f); // 0.75 s pause
        }
        const double duration = double(audio.size()) / 16000;
        QVERIFY2(duration > 10.5, "the recording should cross the first chunk boundary");

        LinuxDiarizerToolkit::Settings settings;
        settings.cacheFolder = QFileInfo(m_vad).path();
        SpeakerDiarizer speakerDiarizer(std::make_shared<LinuxDiarizerToolkit>(settings));
        QList<SpeakerSegment> segments;
        try {
            segments = runTask(speakerDiarizer.diarize(audio));
        } catch (const DictationPipelineFailure &failure) {
            QFAIL(qPrintable(describeError(failure.underlyingError())));
        }
        QVERIFY(speakerDiarizer.isLoaded());
        QVERIFY(!segments.isEmpty());

        static const QRegularExpression identifier(QStringLiteral("^SPEAKER_\\d\\d$"));
        for (qsizetype i = 0; i < segments.size(); ++i) {
            const auto &segment = segments[i];
            QVERIFY2(identifier.match(segment.speakerId).hasMatch(), qPrintable(segment.speakerId));
            QVERIFY(segment.start >= 0 && segment.start < segment.end && segment.end <= duration + 1e-6);
            if (i > 0)
                QVERIFY(segments[i - 1].start <= segment.start);
        }
        QCOMPARE(segments.first().speakerId, QStringLiteral("SPEAKER_00"));
        // Every turn lies inside one sentence, and the turns of each sentence cover it.
        const double slack = 0.06;
        for (const auto &[start, end] : spoken) {
            double covered = 0, first = end, last = start;
            for (const auto &segment : segments) {
                if (segment.end <= start - slack || segment.start >= end + slack)
                    continue;
                QVERIFY2(segment.start >= start - slack && segment.end <= end + slack,
                         qPrintable(QStringLiteral("turn %1-%2 crosses a pause around %3-%4")
                                        .arg(segment.start).arg(segment.end).arg(start).arg(end)));
                covered += segment.end - segment.start;
                first = std::min(first, segment.start);
                last = std::max(last, segment.end);
            }
            QVERIFY2(first - start < 0.15 && end - last < 0.15,
                     qPrintable(QStringLiteral("sentence %1-%2 found as %3-%4").arg(start).arg(end).arg(first).arg(last)));
            QVERIFY2(covered > 0.7 * (end - start), qPrintable(QStringLiteral("only %1 s of %2 s").arg(covered).arg(end - start)));
        }
    }
};

QTEST_GUILESS_MAIN(TestDiarizer)
#include "tst_diarizer.moc"
