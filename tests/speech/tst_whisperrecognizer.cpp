#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/WhisperCheckpoints.h"
#include "SharedCore/engines/WhisperTranscriber.h"
#include "support/Async.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/inference/InferenceError.h"
#include "platform/inference/ThreadPool.h"
#include "platform/speech/LinuxWhisperToolkit.h"
#include "platform/speech/WhisperEngine.h"
#include "SpeechTestSupport.h"
#include "../engines/LoopbackHubServer.h"
#include "tests/shared/TestTasks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <filesystem>
#include <limits>

using namespace quorvel;
using namespace quorvel::speech;
using quorvel::inference::InferenceError;
using quorvel::inference::InferenceErrorCode;
using namespace speechtest;

namespace {
const QString kTiny = QStringLiteral("openai_whisper-tiny");

void copyFolder(const QString &from, const QString &to, bool withReference = false)
{
    QDir().mkpath(to);
    for (const QString &name : QDir(from).entryList(QDir::Files))
        QFile::copy(from + u'/' + name, to + u'/' + name);
    if (withReference)
        std::filesystem::copy((from + QStringLiteral("/reference")).toStdString(),
                              (to + QStringLiteral("/reference")).toStdString());
}
} // namespace

// The Whisper transcriber running the real recogniser on a tiny random model in the published
// layout: from a remembered folder, from the toolkit's own cache, and downloaded from a hub.
class TestWhisperRecognizer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_models;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<VostrimaneSettings> m_settings;
    std::vector<float> m_audio;

    QString modelFolder() const { return m_models.filePath(QStringLiteral("tiny-f16")); }

    LinuxWhisperToolkit::Settings toolkitSettings(const QString &endpoint = {}) const
    {
        LinuxWhisperToolkit::Settings settings;
        settings.downloadBase = m_dir->filePath(QStringLiteral("models"));
        settings.endpoint = endpoint;
        settings.checkpoints.insert(kTiny, WhisperCheckpoint{QStringLiteral("org/repo"), kRevision, {}});
        return settings;
    }

    // What the engine gives for the transcriber's own options.
    WhisperResult expected(bool words) const
    {
        auto model = WhisperEncoderDecoder::load(modelFolder().toStdString());
        WhisperEngine engine(model, WhisperVocabulary::load(modelFolder(), model->config()));
        return engine.transcribe(m_audio, WhisperTranscriber::decodingOptions(words));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        inference::ThreadPool::setThreadBudget(4);
        QVERIFY(m_models.isValid());
        const auto error = run(referencePython(), {script("make_whisper.py"), m_models.path()});
        QVERIFY2(!error, qPrintable(error.value_or(QString())));
        m_audio = readRaw<float>(modelFolder() + QStringLiteral("/reference/audio.f32"));
        QVERIFY(!m_audio.empty());
    }
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_defaults = std::make_unique<UserDefaults>(m_dir->path() + "/defaults.json");
        m_settings = std::make_unique<VostrimaneSettings>(*m_defaults, m_defaults.get(), 16.0);
        m_settings->setWhisperModel(quorvel::WhisperModel::tiny);
    }

    void transcribesFromARememberedFolder()
    {
        QVERIFY(WhisperTranscriber::isCompleteBundle(modelFolder()));
        m_settings->setCachedWhisperModelPath({{kTiny, modelFolder()}});
        WhisperTranscriber transcriber(std::make_shared<LinuxWhisperToolkit>(toolkitSettings()), *m_settings);
        runTask(transcriber.load());
        QVERIFY(transcriber.isLoaded());
        QCOMPARE(transcriber.recognizer()->modelFolder(), std::optional<QString>(modelFolder()));

        const QString text = runTask(transcriber.transcribe(m_audio));
        QVERIFY(!text.isEmpty());
        QCOMPARE(text, expected(false).text.trimmed());

        const TimedTranscript timed = runTask(transcriber.transcribeTimed(m_audio));
        QVERIFY(timed.words.has_value() && !timed.words->isEmpty());
        double previous = 0;
        for (const TimedWord &word : *timed.words) {
            QVERIFY(word.start >= previous - 1e-3 && word.end >= word.start);
            previous = word.start;
        }
        // Empty audio is a result with no text, not an error.
        QCOMPARE(runTask(transcriber.transcribe({})), QString());
    }

    void recognizerOffersTokenizerAndSegmentCallback()
    {
        LinuxWhisperToolkit toolkit(toolkitSettings());
        WhisperConfiguration configuration;
        configuration.modelFolder = modelFolder();
        const auto recognizer = runTask(toolkit.create(configuration, {}));
        const auto tokenizer = recognizer->tokenizer();
        QVERIFY(tokenizer);
        const QList<int> prompt = tokenizer->encode(QStringLiteral(" the cat, <|en|>"));
        QVERIFY(!prompt.isEmpty());
        QCOMPARE(tokenizer->decode(prompt), QStringLiteral(" the cat, <|en|>")); // marker text stays text
        QVERIFY(!prompt.contains(*tokenizer->tokenId(QStringLiteral("<|en|>"))));

        QList<int> seen;
        recognizer->setSegmentCallback([&](const QList<WhisperSegment> &segments) { seen.append(int(segments.size())); });
        DecodingOptions options = WhisperTranscriber::decodingOptions(false);
        options.promptTokens = prompt;
        const auto results = runTask(recognizer->transcribe(m_audio, options));
        QCOMPARE(results.size(), 1);
        QVERIFY(!seen.isEmpty());
        QCOMPARE(seen.last(), int(results.first().segments.size()));
        QVERIFY(!results.first().text.contains(QStringLiteral(" the cat,"))); // the prompt is not output
    }

    void nonFiniteAudioFailsClearly()
    {
        m_settings->setCachedWhisperModelPath({{kTiny, modelFolder()}});
        WhisperTranscriber transcriber(std::make_shared<LinuxWhisperToolkit>(toolkitSettings()), *m_settings);
        runTask(transcriber.load());
        std::vector<float> broken(m_audio);
        broken[100] = std::numeric_limits<float>::infinity();
        const auto failure = failureOf([&]() -> QCoro::Task<void> { co_await transcriber.transcribe(broken); }());
        const auto error = as<DictationPipelineFailure>(failure);
        QVERIFY(error);
        QCOMPARE(error->code(), DictationPipelineError::transcriptionFailed);
        QVERIFY2(describeError(failure).contains(QStringLiteral("finite")), qPrintable(describeError(failure)));
    }

    void loadsAnIdentifierFromTheModelCache()
    {
        auto toolkit = std::make_shared<LinuxWhisperToolkit>(toolkitSettings());
        copyFolder(modelFolder(), toolkit->modelCacheFolder(kTiny));
        WhisperTranscriber transcriber(toolkit, *m_settings);
        runTask(transcriber.load());
        QVERIFY(transcriber.isLoaded());
        QCOMPARE(m_settings->cachedWhisperModelPath().value(kTiny), toolkit->modelCacheFolder(kTiny));
        QCOMPARE(runTask(toolkit->fetchAvailableModels(toolkit->modelRepository(), {QStringLiteral("openai_whisper-t*")})),
                 QStringList{kTiny});
    }

    // The hub cache's copy (stored once under its SHA-256, as the hub tools keep it) is used only
    // when its stored weights match that digest, whether found there or remembered from an earlier
    // launch; a swapped one is left alone and Quorvel's own copy is used.
    void hubCacheCopyIsUsedOnlyWhenItsWeightsMatch_data()
    {
        QTest::addColumn<bool>("swapped");
        QTest::addColumn<bool>("remembered");
        QTest::addRow("intact, found in the cache") << false << false;
        QTest::addRow("swapped, found in the cache") << true << false;
        QTest::addRow("swapped, remembered folder") << true << true;
    }
    void hubCacheCopyIsUsedOnlyWhenItsWeightsMatch()
    {
        QFETCH(bool, swapped);
        QFETCH(bool, remembered);
        const QString cache = m_dir->filePath(QStringLiteral("hf-cache"));
        const QString repo = cache + QStringLiteral("/models--org--repo");
        const QString snapshot = repo + QStringLiteral("/snapshots/") + kRevision;
        copyFolder(modelFolder(), snapshot);
        QVERIFY(QDir().mkpath(repo + QStringLiteral("/blobs")));
        QFile weights(snapshot + QStringLiteral("/model.safetensors"));
        QVERIFY(weights.open(QIODevice::ReadOnly));
        QByteArray bytes = weights.readAll();
        weights.close();
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        if (swapped)
            bytes[bytes.size() - 5] = char(bytes[bytes.size() - 5] ^ 0x10);
        QFile blob(repo + QStringLiteral("/blobs/") + sha);
        QVERIFY(blob.open(QIODevice::WriteOnly) && blob.write(bytes) == bytes.size());
        blob.close();
        QVERIFY(QFile::remove(weights.fileName()));
        QVERIFY(QFile::link(QStringLiteral("../../blobs/") + sha, weights.fileName()));
        qputenv("HF_HUB_CACHE", cache.toUtf8());
        const auto unset = qScopeGuard([] { qunsetenv("HF_HUB_CACHE"); });

        auto toolkit = std::make_shared<LinuxWhisperToolkit>(toolkitSettings());
        copyFolder(modelFolder(), toolkit->modelCacheFolder(kTiny)); // Quorvel's own copy
        if (remembered)
            m_settings->setCachedWhisperModelPath({{kTiny, snapshot}});
        WhisperTranscriber transcriber(toolkit, *m_settings);
        runTask(transcriber.load());
        QVERIFY(transcriber.isLoaded());
        QCOMPARE(transcriber.recognizer()->modelFolder(),
                 std::optional<QString>(swapped ? toolkit->modelCacheFolder(kTiny) : snapshot));
        QCOMPARE(QFileInfo(blob.fileName()).size(), qint64(bytes.size())); // the hub tools' file stays
    }

    void everyPinnedVariantHasACheckpoint()
    {
        const auto settings = linuxWhisperToolkitSettings();
        for (const auto variant : {quorvel::WhisperModel::tiny, quorvel::WhisperModel::base,
                                   quorvel::WhisperModel::small, quorvel::WhisperModel::largeV3Turbo})
            for (const QString &identifier : modelIdentifierCandidates(variant)) {
                QVERIFY2(settings.checkpoints.contains(identifier), qPrintable(identifier));
                const WhisperCheckpoint &checkpoint = settings.checkpoints.value(identifier);
                QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")).match(checkpoint.revision).hasMatch());
                QCOMPARE(checkpoint.files.size(), LinuxWhisperToolkit::requiredFiles().size());
            }
        QCOMPARE(settings.checkpoints.value(QStringLiteral("openai_whisper-large-v3_turbo")).repository,
                 QStringLiteral("openai/whisper-large-v3-turbo"));
    }

    void refusesWhatItCannotLoad()
    {
        LinuxWhisperToolkit toolkit(toolkitSettings());
        WhisperConfiguration offline;
        offline.model = kTiny;
        offline.download = false;
        auto error = as<InferenceError>(failureOf([&]() -> QCoro::Task<void> { co_await toolkit.create(offline, {}); }()));
        QVERIFY(error && error->code() == InferenceErrorCode::unreadableFile);

        WhisperConfiguration unknown;
        unknown.model = QStringLiteral("openai_whisper-huge");
        error = as<InferenceError>(failureOf([&]() -> QCoro::Task<void> { co_await toolkit.create(unknown, {}); }()));
        QVERIFY(error && error->code() == InferenceErrorCode::unsupportedModel);

        WhisperConfiguration incomplete;
        incomplete.modelFolder = m_dir->path();
        error = as<InferenceError>(failureOf([&]() -> QCoro::Task<void> { co_await toolkit.create(incomplete, {}); }()));
        QVERIFY(error);
    }

    // A checkpoint is fetched through the verifying downloader: checked against the hub's list,
    // installed whole or not at all.
    void downloadsFromTheHub_data()
    {
        QTest::addColumn<bool>("damaged");
        QTest::addRow("verified") << false;
        QTest::addRow("wrong byte in the weights") << true;
    }
    void downloadsFromTheHub()
    {
        QFETCH(bool, damaged);
        LoopbackHubServer server;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        QVERIFY(startWithTestAuthority(server, m_dir->path(), tls));

        PinnedModelDownloader::Session session;
        session.tls = tls;
        LinuxWhisperToolkit::Settings settings = linuxWhisperToolkitSettings(session);
        const LinuxWhisperToolkit::Settings own = toolkitSettings(server.base());
        settings.downloadBase = own.downloadBase;
        settings.endpoint = own.endpoint;
        settings.checkpoints = own.checkpoints;
        QStringList phases;
        settings.progress = [&](const QString &phase, double) { phases.append(phase); };
        QList<HubFile> published{{QStringLiteral("README.md"), "# tiny"}};
        for (const QString &name : LinuxWhisperToolkit::requiredFiles()) {
            QFile file(modelFolder() + u'/' + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            published.append({name, file.readAll(), name.endsWith(QStringLiteral(".safetensors"))});
        }
        server.publish(QStringLiteral("org/repo"), kRevision, published);
        if (damaged)
            server.routes[server.contentPathOf(QStringLiteral("model.safetensors"))].body[100] ^= 1;
        LinuxWhisperToolkit toolkit(settings);
        WhisperConfiguration configuration;
        configuration.model = kTiny;
        const auto target = toolkit.modelCacheFolder(kTiny);
        if (damaged) {
            const auto error = as<PinnedModelDownloader::DownloadError>(
                failureOf([&]() -> QCoro::Task<void> { co_await toolkit.create(configuration, {}); }()));
            QVERIFY(error && error->kind() == PinnedModelDownloader::ErrorKind::hashMismatch);
            QVERIFY(!QFileInfo::exists(target));
            return;
        }
        const auto recognizer = runTask(toolkit.create(configuration, {}));
        QCOMPARE(recognizer->modelFolder(), std::optional<QString>(target));
        QVERIFY(LinuxWhisperToolkit::isCompleteModelFolder(target));
        QVERIFY(!QFileInfo::exists(target + QStringLiteral("/README.md"))); // only what the recogniser reads
        QCOMPARE(phases.first(), QStringLiteral("Downloading ") + kTiny);
        QCOMPARE(phases.last(), QStringLiteral("Downloaded"));
        // A second creation finds the files and asks the hub for nothing more.
        const auto requests = server.seen.size();
        runTask(toolkit.create(configuration, {}));
        QCOMPARE(server.seen.size(), requests);
    }

    void withoutAFetcherNothingIsDownloaded()
    {
        LinuxWhisperToolkit toolkit(toolkitSettings(QStringLiteral("https://127.0.0.1:9")));
        WhisperConfiguration configuration;
        configuration.model = kTiny;
        const auto error = as<InferenceError>(
            failureOf([&]() -> QCoro::Task<void> { co_await toolkit.create(configuration, {}); }()));
        QVERIFY(error && error->code() == InferenceErrorCode::unreadableFile);
    }
};

QTEST_GUILESS_MAIN(TestWhisperRecognizer)
#include "tst_whisperrecognizer.moc"
