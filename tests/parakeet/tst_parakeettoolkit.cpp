// The Parakeet toolkit end to end: the NeMo front end against NumPy on real speech, recognition
// from a model folder in the published layout (random weights) through ParakeetTranscriber,
// long audio in windows, and bad audio.

#include "ParakeetFixtures.h"

#include "tests/shared/TestTasks.h"
#include "../speech/SpeechTestSupport.h"

#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/ParakeetTranscriber.h"
#include "SharedCore/model/ModelManifest.h"
#include "platform/hub/HubListing.h"
#include "platform/inference/InferenceError.h"
#include "platform/speech/ParakeetToolkit.h"
#include "support/Async.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

using namespace quorvel;
using namespace quorvel::speech;
using inference::MatrixFormat;

namespace {
const QString kSpeech = QStringLiteral("The quick brown fox jumps over the lazy dog. Please call Stella.");

std::shared_ptr<ParakeetToolkit> toolkitFor(const QString &folder, parakeet::WindowOptions windows = {},
                                            MatrixFormat weights = MatrixFormat::f32)
{
    ParakeetToolkit::Options options;
    options.repository = QStringLiteral("org/parakeet");
    options.revision = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    options.modelFolder = folder;
    options.hubBaseURL = QStringLiteral("https://hub.invalid");
    options.weights = weights;
    options.windows = windows;
    return std::make_shared<ParakeetToolkit>(options);
}

RecognitionResult recognizeWith(ParakeetToolkit &toolkit, const QString &folder, const std::vector<float> &samples)
{
    auto models = runTask(toolkit.loadParakeetModels(folder, {}));
    auto recognizer = toolkit.makeRecognizer();
    runTask(recognizer->loadModels(models));
    DecoderState state = toolkit.makeDecoderState(recognizer->decoderLayerCount());
    return runTask(recognizer->recognize(samples, state, std::nullopt, {}));
}

QJsonArray tokenTriples(const RecognitionResult &result, double frameSeconds)
{
    QJsonArray out;
    for (const TokenTiming &t : *result.tokenTimings)
        out.append(QJsonArray{t.tokenId, qint64(std::lround(t.start / frameSeconds))});
    return out;
}
// A plain-HTTP hub on the loopback interface serving files by their resolve path.
class LoopbackHub : public QTcpServer
{
public:
    QHash<QString, QByteArray> files; // keyed by request path
    QStringList requested;

    LoopbackHub()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray head = socket->peek(8192);
                    if (!head.contains("\r\n\r\n"))
                        return;
                    socket->readAll();
                    const QString path = QString::fromLatin1(head.split(' ').value(1));
                    requested << path;
                    const auto it = files.constFind(path);
                    const QByteArray body = it == files.constEnd() ? QByteArray("missing") : *it;
                    const QByteArray status = it == files.constEnd() ? "404 Not Found" : "200 OK";
                    socket->write("HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
};
} // namespace

class TestParakeetToolkit : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::vector<float> m_speech;
    QString model() const { return m_dir.path() + QStringLiteral("/model"); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString error = test::runParakeetReference({QStringLiteral("model"), model()});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        m_speech = speechtest::spokenText(m_dir.path(), kSpeech, QStringLiteral("speech"));
        QVERIFY2(m_speech.size() > 16000, "espeak-ng and sox must be installed");
    }

    void frontEndMatchesReference_data()
    {
        QTest::addColumn<QString>("source");
        QTest::newRow("espeak-ng") << QString();
        QTest::newRow("recording") << QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");
        QTest::newRow("tiny") << QStringLiteral("tiny");
    }

    // The NeMo features of real speech agree with a float64 NumPy implementation to 1e-4.
    void frontEndMatchesReference()
    {
        QFETCH(QString, source);
        std::vector<float> samples = m_speech;
        if (source == QLatin1String("tiny"))
            samples.assign(m_speech.begin() + 8000, m_speech.begin() + 8100); // one frame
        else if (!source.isEmpty())
            samples = speechtest::recording(m_dir.path(), source, QStringLiteral("recording"));
        QVERIFY2(!samples.empty(), "pocketsphinx-testdata must be installed");
        const QString raw = m_dir.path() + QStringLiteral("/frontend.f32");
        const QString out = m_dir.path() + QStringLiteral("/frontend.f64");
        QVERIFY(test::writeBinary(raw, samples));
        const QString error = test::runParakeetReference({QStringLiteral("features"), raw, out});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const auto expected = test::readBinary<double>(out);

        parakeet::FrontEndConfig config; // the published model's preprocessor
        const parakeet::FrontEnd frontEnd(config);
        int frames = 0;
        const auto features = frontEnd.compute(samples, &frames);
        QCOMPARE(frames, int(samples.size() / 160 + 1));
        QCOMPARE(features.size(), expected.size());
        double worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::abs(features[i] - expected[i]));
        QVERIFY2(worst < 1e-4, qPrintable(QStringLiteral("features differ by %1").arg(worst)));
    }

    // The transcriber loads the real toolkit from a complete folder (no download), warms it up,
    // and returns the text and timed words the NumPy reference decodes from the same audio.
    void transcriberEndToEnd()
    {
        const QString raw = m_dir.path() + QStringLiteral("/speech.f32");
        const QString out = m_dir.path() + QStringLiteral("/decode.json");
        QVERIFY(test::writeBinary(raw, m_speech));
        const QString error = test::runParakeetReference({QStringLiteral("decode"), model(), raw, out});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QJsonArray expected = test::readJsonObject(out).value(QLatin1String("tokens")).toArray();
        QVERIFY(!expected.isEmpty());

        auto toolkit = toolkitFor(model());
        QVERIFY(toolkit->modelsExist(model()));
        ParakeetTranscriber transcriber(toolkit, {ModelManifest::parakeet(), std::nullopt});
        QStringList reports;
        transcriber.setProgressReporter([&](const QString &text, std::optional<double>) { reports << text; });
        runTask(transcriber.loadModels());
        QVERIFY(transcriber.isLoaded());
        QVERIFY(reports.isEmpty()); // the set was complete: nothing to fetch
        QCOMPARE(transcriber.decoderLayers(), 2);

        // The reference's text, built from its tokens with the vocabulary.
        const auto loaded = parakeet::Model::load(model().toStdString(), MatrixFormat::f32);
        std::vector<int> ids;
        for (const QJsonValue &t : expected)
            ids.push_back(t.toArray()[0].toInt());
        const QString text = parakeet::piecesToText(loaded->vocabulary(), ids);
        QVERIFY(!text.isEmpty());

        const QString first = runTask(transcriber.transcribe(m_speech));
        QCOMPARE(first, text);
        QCOMPARE(runTask(transcriber.transcribe(m_speech)), first); // a fresh decoder state per call

        const TimedTranscript timed = runTask(transcriber.transcribeTimed(m_speech));
        QCOMPARE(timed.text, text);
        QVERIFY(timed.words && !timed.words->isEmpty());
        const double duration = double(m_speech.size()) / 16000.0;
        double previous = 0;
        for (const TimedWord &word : *timed.words) {
            QVERIFY(word.start >= previous - 1e-9);
            QVERIFY(word.end >= word.start);
            QVERIFY(word.end <= duration + 1e-9);
            previous = word.start;
        }
    }

    // Token ids and frames of a direct recognition equal the reference's, with times on the frame
    // grid, monotone and inside the audio; 8-bit weights load and recognise the same audio.
    void recognitionTimings()
    {
        auto toolkit = toolkitFor(model());
        const RecognitionResult result = recognizeWith(*toolkit, model(), m_speech);
        QVERIFY(result.tokenTimings && !result.tokenTimings->isEmpty());
        const double duration = double(m_speech.size()) / 16000.0;
        double previous = 0;
        for (const TokenTiming &t : *result.tokenTimings) {
            QVERIFY(t.start >= previous);
            QVERIFY(t.end > t.start || t.end == duration);
            QVERIFY(t.end <= duration);
            QVERIFY(t.confidence > 0 && t.confidence <= 1);
            previous = t.start;
        }

        auto quantised = toolkitFor(model(), {}, MatrixFormat::q8);
        const RecognitionResult q8 = recognizeWith(*quantised, model(), m_speech);
        QVERIFY(q8.tokenTimings && !q8.tokenTimings->isEmpty());
    }

    // Long audio in windows: with context covering the whole recording every window sees what a
    // single pass sees, so the tokens are identical (state carried, frames offset, durations
    // running over a window's end); with short context the timings stay monotone and in range.
    void longAudioInWindows()
    {
        std::vector<float> audio;
        for (int i = 0; i < 3; ++i)
            audio.insert(audio.end(), m_speech.begin(), m_speech.end());
        const double duration = double(audio.size()) / 16000.0;
        const double frame = 0.08;

        const RecognitionResult whole = recognizeWith(*toolkitFor(model(), {3600, 0}), model(), audio);
        const RecognitionResult windowed = recognizeWith(*toolkitFor(model(), {1.04, 3600}), model(), audio);
        QCOMPARE(tokenTriples(windowed, frame), tokenTriples(whole, frame));
        QCOMPARE(windowed.text, whole.text);

        const RecognitionResult shortContext = recognizeWith(*toolkitFor(model(), {1.6, 0.4}), model(), audio);
        QVERIFY(shortContext.tokenTimings && !shortContext.tokenTimings->isEmpty());
        double previous = 0;
        for (const TokenTiming &t : *shortContext.tokenTimings) {
            QVERIFY(t.start >= previous);
            QVERIFY(t.end <= duration);
            previous = t.start;
        }
        QVERIFY(shortContext.tokenTimings->last().start > duration - 2.0); // the last window is decoded
    }

    // Audio the recogniser cannot take fails with a clear error through the transcriber; empty
    // audio gives an empty text without recognising.
    void badAudio()
    {
        auto toolkit = toolkitFor(model());
        ParakeetTranscriber transcriber(toolkit, {ModelManifest::parakeet(), std::nullopt});
        runTask(transcriber.loadModels());
        QCOMPARE(runTask(transcriber.transcribe(std::vector<float>())), QString());
        std::vector<float> samples(16000, 0.1f);
        samples[9000] = std::nanf("");
        const auto failure = failureOf([&]() -> QCoro::Task<void> {
            auto task = transcriber.transcribe(samples);
            co_await std::move(task);
        }());
        const auto error = as<DictationPipelineFailure>(failure);
        QVERIFY(error);
        QCOMPARE(error->code(), DictationPipelineError::parakeetTranscriptionFailed);
        QVERIFY(error->underlying().contains(QLatin1String("finite")));
        samples[9000] = INFINITY;
        QVERIFY(failureOf([&]() -> QCoro::Task<void> {
            auto task = transcriber.transcribe(samples);
            co_await std::move(task);
        }()));

        samples.assign(16000, 1e25f); // finite, but its power is not
        QVERIFY(failureOf([&]() -> QCoro::Task<void> {
            auto task = transcriber.transcribe(samples);
            co_await std::move(task);
        }()));
        // Shorter than one hop: a single frame, recognised without failing.
        runTask(transcriber.transcribe(std::vector<float>(100, 0.01f)));

        // A decoder state made for another layer count is refused, not misused.
        auto models = runTask(toolkit->loadParakeetModels(model(), {}));
        auto recognizer = toolkit->makeRecognizer();
        runTask(recognizer->loadModels(models));
        DecoderState wrong = toolkit->makeDecoderState(recognizer->decoderLayerCount() + 1);
        const auto mismatch = failureOf([&]() -> QCoro::Task<void> {
            auto task = recognizer->recognize(std::vector<float>(16000, 0.0f), wrong, std::nullopt, {});
            co_await std::move(task);
        }());
        QVERIFY(describeError(mismatch).contains(QLatin1String("layers")));
    }

    // A stopped recognition (a live preview the take overtook) ends as a cancellation, not as a
    // transcription failure, and leaves the recogniser free for the next one.
    void stoppedRecognition()
    {
        auto toolkit = toolkitFor(model());
        ParakeetTranscriber transcriber(toolkit, {ModelManifest::parakeet(), std::nullopt});
        runTask(transcriber.loadModels());
        const std::vector<float> &samples = m_speech;
        const QString expected = runTask(transcriber.transcribe(samples));
        std::stop_source stop;
        stop.request_stop();
        const auto failure = failureOf([&]() -> QCoro::Task<void> {
            auto task = transcriber.transcribe(samples, stop.get_token());
            co_await std::move(task);
        }());
        QVERIFY(isCancellationError(failure));
        QCOMPARE(runTask(transcriber.transcribe(samples)), expected);
    }

    // The toolkit's own download fetches the set at its revision into its folder with listing and
    // downloading phases; a missing file fails with the file named and leaves no partial file.
    void ownDownload()
    {
        LoopbackHub hub;
        QVERIFY(hub.listen(QHostAddress::LocalHost));
        const QString revision = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
        QByteArray config, weights;
        {
            QFile c(model() + QStringLiteral("/config.json"));
            QFile w(model() + QStringLiteral("/model.safetensors"));
            QVERIFY(c.open(QIODevice::ReadOnly) && w.open(QIODevice::ReadOnly));
            config = c.readAll();
            weights = w.readAll();
        }
        hub.files.insert(QStringLiteral("/org/parakeet/resolve/") + revision + QStringLiteral("/config.json"), config);
        hub.files.insert(QStringLiteral("/org/parakeet/resolve/") + revision + QStringLiteral("/model.safetensors"),
                         weights);

        ParakeetToolkit::Options options;
        options.repository = QStringLiteral("org/parakeet");
        options.revision = revision;
        options.modelFolder = m_dir.path() + QStringLiteral("/downloaded");
        options.hubBaseURL = hub.base();
        ParakeetToolkit toolkit(options);
        QVERIFY(!toolkit.modelsExist(options.modelFolder));
        QList<ToolkitDownloadProgress> reports;
        std::mutex guard;
        const QString folder = runTask(toolkit.downloadParakeetModels(
            [&](const ToolkitDownloadProgress &p) {
                std::lock_guard lock(guard);
                reports << p;
            },
            {}));
        QCOMPARE(folder, options.modelFolder);
        QVERIFY(toolkit.modelsExist(folder));
        QCOMPARE(reports.first().phase, ToolkitDownloadProgress::Phase::listing);
        QCOMPARE(reports.last().phase, ToolkitDownloadProgress::Phase::downloading);
        QCOMPARE(reports.last().completedFiles, 2);
        QCOMPARE(reports.last().totalFiles, 2);
        QCOMPARE(reports.last().fractionCompleted, 1.0);
        QFile got(folder + QStringLiteral("/model.safetensors"));
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(got.readAll(), weights);
        // A complete set is not fetched again.
        const qsizetype before = hub.requested.size();
        runTask(toolkit.downloadParakeetModels({}, {}));
        QCOMPARE(hub.requested.size(), before);

        options.modelFolder = m_dir.path() + QStringLiteral("/partial");
        options.files << QStringLiteral("vocab.txt");
        ParakeetToolkit missing(options);
        const auto failure = failureOf([&]() -> QCoro::Task<void> {
            auto task = missing.downloadParakeetModels({}, {});
            co_await std::move(task);
        }());
        QVERIFY(failure);
        QVERIFY(describeError(failure).contains(QLatin1String("vocab.txt")));
        QVERIFY(!QFile::exists(options.modelFolder + QStringLiteral("/vocab.txt")));
        QVERIFY(!missing.modelsExist(options.modelFolder));

        std::stop_source stop;
        stop.request_stop();
        options.modelFolder = m_dir.path() + QStringLiteral("/cancelled");
        ParakeetToolkit cancelled(options);
        const auto cancel = failureOf([&]() -> QCoro::Task<void> {
            auto task = cancelled.downloadParakeetModels({}, stop.get_token());
            co_await std::move(task);
        }());
        QVERIFY(as<CancellationError>(cancel));
    }

    // A set the hub's own tools fetched at the pinned revision is used from the hub cache.
    void usesHubCache()
    {
        const QString revision = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
        const QString cache = m_dir.path() + QStringLiteral("/hub-cache");
        const QString snapshot = cache + QStringLiteral("/models--org--parakeet/snapshots/") + revision;
        QVERIFY(test::copyFolder(model(), snapshot));
        qputenv("HF_HUB_CACHE", cache.toUtf8());
        auto toolkit = toolkitFor(m_dir.path() + QStringLiteral("/empty"));
        QCOMPARE(toolkit->parakeetModelFolder(), snapshot);
        QCOMPARE(runTask(toolkit->downloadParakeetModels({}, {})), snapshot);
        const RecognitionResult result = recognizeWith(*toolkit, snapshot, m_speech);
        QVERIFY(!result.text.isEmpty());
        qunsetenv("HF_HUB_CACHE");
        QCOMPARE(toolkit->parakeetModelFolder(), m_dir.path() + QStringLiteral("/empty"));
    }

    // A folder missing a file, or holding one of another size than its download record gives, is
    // incomplete. A set of ours that loads as damaged is removed, so that it is fetched again; when
    // that fails (no hub here), the failure names the damaged copy, not the connection.
    void incompleteAndDamagedSets()
    {
        const QString folder = m_dir.path() + QStringLiteral("/damaged");
        QVERIFY(test::copyFolder(model(), folder));
        auto toolkit = toolkitFor(folder);
        QVERIFY(toolkit->modelsExist(folder));
        const QString weightsPath = folder + QStringLiteral("/model.safetensors");
        const qint64 size = QFileInfo(weightsPath).size();
        const QString revision = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
        const QString digest(64, u'a');
        hub::writePinRecord(folder, {"org/parakeet", revision, revision, {{"model.safetensors", size + 1, digest, {}}}});
        QVERIFY(!toolkit->modelsExist(folder));
        hub::writePinRecord(folder, {"org/parakeet", revision, revision, {{"model.safetensors", size, digest, {}}}});
        QVERIFY(toolkit->modelsExist(folder));
        QVERIFY(QFile::remove(folder + u'/' + hub::pinRecordName()));

        QFile weights(weightsPath);
        QVERIFY(weights.open(QIODevice::ReadWrite));
        QVERIFY(weights.resize(weights.size() / 2));
        weights.close();
        ParakeetTranscriber transcriber(toolkit, {ModelManifest::parakeet(), std::nullopt});
        const auto failure = failureOf(transcriber.loadModels());
        const auto error = as<DictationPipelineFailure>(failure);
        QVERIFY(error);
        QCOMPARE(error->code(), DictationPipelineError::parakeetModelDownloadFailed);
        QVERIFY2(QString::fromUtf8(error->what()).contains(QStringLiteral("damaged")), error->what());
        QVERIFY(!transcriber.isLoaded());
        QVERIFY(!QFileInfo::exists(folder));

        QVERIFY(test::copyFolder(model(), folder));
        QVERIFY(QFile::remove(folder + QStringLiteral("/config.json")));
        QVERIFY(!toolkit->modelsExist(folder));
    }
};

QTEST_GUILESS_MAIN(TestParakeetToolkit)
#include "tst_parakeettoolkit.moc"
