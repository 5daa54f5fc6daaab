#include "PipelineTestSupport.h"

#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/pipeline/DictationPipelineDriving.h"
#include "SharedCore/pipeline/ModelLoaderAdapters.h"
#include "SharedCore/pipeline/ModelRuntimeLimits.h"
#include "SharedCore/pipeline/PipelineSetup.h"
#include "platform/llm/LanguageModelError.h"

#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>

using namespace quorvel;
using namespace quorvel::pipeline;

Q_DECLARE_METATYPE(std::optional<LLMModel>)

namespace {

/// Records what the setup sequence asks of the pipeline.
class FakeSetupHost final : public PipelineSetupHost
{
public:
    TranscriptionEngine engine = TranscriptionEngine::parakeet;
    TranscriptionLanguage language = TranscriptionLanguage::english;
    LLMModel selected = LLMModel::qwen2_5_1_5b;
    double ram = 16;
    std::optional<double> disk = 100.0;
    std::optional<LLMModel> loaded;
    bool modelPresent = false;
    std::exception_ptr engineFailure;
    std::exception_ptr tierFailure;
    std::function<void()> afterEngineLoad;
    bool engineLoaded = false;
    std::function<void()> onSelectTier;

    QStringList calls;
    std::optional<bool> loadedWhisper;
    bool transcriptionReady = false;
    bool ready = false;
    QString progress;
    std::optional<QString> initializationError = QStringLiteral("stale");
    std::optional<QString> disabledReason;
    std::optional<LLMModel> loadedForSelection;
    int resets = 0;

    void dispatchLaunchHousekeeping() override { calls << QStringLiteral("housekeeping"); }
    TranscriptionEngine selectedEngine() const override { return engine; }
    TranscriptionLanguage selectedLanguage() const override { return language; }
    LLMModel selectedLLMModel() const override { return selected; }
    QCoro::Task<void> loadTranscriptionEngine(bool whisper, std::stop_token) override
    {
        calls << QStringLiteral("engine");
        loadedWhisper = whisper;
        if (engineFailure)
            std::rethrow_exception(engineFailure);
        if (afterEngineLoad)
            afterEngineLoad();
        co_return;
    }
    bool isTranscriptionEngineLoaded(bool whisper) const override { return engineLoaded && loadedWhisper == whisper; }
    void resetDownloadProgress() override { ++resets; }
    void setTranscriptionReady(bool value) override { transcriptionReady = value; }
    double physicalMemoryGB() const override { return ram; }
    std::optional<double> availableDiskGB() const override { return disk; }
    void setGemmaDisabledReason(const QString &reason) override { disabledReason = reason; }
    bool hasLoadedModel() const override { return modelPresent; }
    std::optional<LLMModel> loadedLLMModel() const override { return loaded; }
    void unloadLanguageModel() override
    {
        calls << QStringLiteral("unload");
        modelPresent = false;
    }
    void setLoadedLLMModel(std::optional<LLMModel> tier) override { loaded = tier; }
    void setLoadedForSelection(std::optional<LLMModel> tier) override { loadedForSelection = tier; }
    QCoro::Task<void> selectLLMTier(LLMModel tier, std::stop_token) override
    {
        calls << QStringLiteral("load ") + rawValue(tier);
        if (onSelectTier)
            onSelectTier();
        if (tierFailure)
            std::rethrow_exception(tierFailure);
        modelPresent = true;
        loaded = tier;
        co_return;
    }
    void setProgressMessage(const QString &message) override { progress = message; }
    void setInitializationErrorMessage(const std::optional<QString> &message) override
    {
        initializationError = message;
    }
    void setReady(bool value) override { ready = value; }
    std::optional<TranscriptionEngine> loadedTranscriptionEngine() const override
    {
        if (!loadedWhisper)
            return std::nullopt;
        return *loadedWhisper ? TranscriptionEngine::whisper : TranscriptionEngine::parakeet;
    }
    void startDiarizerPrefetchIfNeeded() override { calls << QStringLiteral("prefetch"); }
};

/// The smallest driver: every requirement answered, nothing done.
class IdleDriver final : public DictationPipelineDriving
{
public:
    QString transcription, processed, progress;
    std::optional<RefinementStyle> style;
    std::optional<QString> fallback;
    int session = 0;

    bool isReady() const override { return true; }
    QString currentTranscription() const override { return transcription; }
    void setCurrentTranscription(const QString &text) override
    {
        if (text == transcription)
            return;
        transcription = text;
        Q_EMIT currentTranscriptionChanged();
    }
    QString processedText() const override { return processed; }
    void setProcessedText(const QString &text) override { processed = text; }
    QString progressMessage() const override { return progress; }
    void setProgressMessage(const QString &message) override { progress = message; }
    std::optional<RefinementStyle> suggestedStyle() const override { return style; }
    void setSuggestedStyle(std::optional<RefinementStyle> value) override
    {
        style = value;
        Q_EMIT suggestedStyleChanged();
    }
    bool isExternalRefinementActive() const override { return false; }
    bool isGemmaLoaded() const override { return false; }
    std::optional<QString> refinementFallbackMessage() const override { return fallback; }
    void setRefinementFallbackMessage(const std::optional<QString> &message) override { fallback = message; }
    void setLastPersistedEntryID(const std::optional<QUuid> &) override { }
    QCoro::Task<void> initialize(bool, std::stop_token) override { co_return; }
    QCoro::Task<void> emptyAsyncHook() override { co_return; }
    QCoro::Task<void> processRecording(std::vector<float>, std::optional<TranscriptOrigin>, bool,
                                       std::stop_token) override
    {
        co_return;
    }
    QCoro::Task<void> refineExternalText(QString, std::optional<RefinementStyle>) override { co_return; }
    QCoro::Task<void> updateLivePreview(std::vector<float>, int) override { co_return; }
    void cancel() override { ++session; }
    int beginLivePreviewSession() override { return ++session; }
    void endLivePreviewSession() override { ++session; }
};

} // namespace

class TestSetupSequence : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void engineChoice_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<TranscriptionLanguage>("language");
        QTest::addColumn<bool>("whisper");
        QTest::addRow("japanese needs whisper")
            << TranscriptionEngine::parakeet << TranscriptionLanguage::japanese << true;
        QTest::addRow("tamil needs whisper") << TranscriptionEngine::parakeet << TranscriptionLanguage::tamil << true;
        QTest::addRow("russian keeps parakeet")
            << TranscriptionEngine::parakeet << TranscriptionLanguage::russian << false;
        QTest::addRow("auto keeps parakeet") << TranscriptionEngine::parakeet << TranscriptionLanguage::auto_ << false;
        QTest::addRow("whisper chosen") << TranscriptionEngine::whisper << TranscriptionLanguage::english << true;
    }
    void engineChoice()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(TranscriptionLanguage, language);
        QFETCH(bool, whisper);
        FakeSetupHost host;
        host.engine = engine;
        host.language = language;
        testing::run(performSetup(host));
        QCOMPARE(host.loadedWhisper, std::optional(whisper));
    }

    void readyWithModel()
    {
        FakeSetupHost host;
        testing::run(performSetup(host));
        QCOMPARE(host.calls, QStringList({"housekeeping", "engine", "load qwen2_5_1_5b_4bit", "prefetch"}));
        QVERIFY(host.transcriptionReady);
        QVERIFY(host.ready);
        QCOMPARE(host.progress, QStringLiteral("Ready"));
        QCOMPARE(host.initializationError, std::nullopt);
        QCOMPARE(host.disabledReason, std::nullopt);
        QCOMPARE(host.resets, 1);
    }

    void noTierFitsLeavesTranscriptionOnly()
    {
        FakeSetupHost host;
        host.selected = LLMModel::gemma4E2B;
        host.ram = 4;
        host.disk = 1.0;
        host.modelPresent = true;
        host.loaded = LLMModel::gemma4E2B;
        testing::run(performSetup(host));
        const QString message = QStringLiteral("Insufficient resources for any LLM tier. Available: 4 GB RAM, 1.0 GB "
                                               "storage. Minimum: 2.0 GB RAM, 2.0 GB storage. AI Refinement disabled.");
        QVERIFY(host.ready);
        QCOMPARE(host.progress, QStringLiteral("Ready (Transcription only)"));
        QCOMPARE(host.initializationError, std::optional(message));
        QCOMPARE(host.disabledReason, std::optional(message));
        QVERIFY(!host.modelPresent);
        QCOMPARE(host.loaded, std::nullopt);
        QCOMPARE(host.loadedForSelection, std::optional(LLMModel::gemma4E2B));
        QVERIFY(!host.calls.contains(QStringLiteral("prefetch")));
        QCOMPARE(host.resets, 1);
    }

    void tierSwitch_data()
    {
        QTest::addColumn<std::optional<LLMModel>>("loaded");
        QTest::addColumn<QStringList>("calls");
        QTest::addRow("other tier unloaded first")
            << std::optional(LLMModel::smolLM_135m)
            << QStringList({"housekeeping", "engine", "unload", "load qwen2_5_1_5b_4bit", "prefetch"});
        QTest::addRow("same tier kept") << std::optional(LLMModel::qwen2_5_1_5b)
                                        << QStringList(
                                               {"housekeeping", "engine", "load qwen2_5_1_5b_4bit", "prefetch"});
        QTest::addRow("model without a tier unloaded")
            << std::optional<LLMModel>()
            << QStringList({"housekeeping", "engine", "unload", "load qwen2_5_1_5b_4bit", "prefetch"});
    }
    void tierSwitch()
    {
        QFETCH(std::optional<LLMModel>, loaded);
        QFETCH(QStringList, calls);
        FakeSetupHost host;
        host.modelPresent = true;
        host.loaded = loaded;
        testing::run(performSetup(host));
        QCOMPARE(host.calls, calls);
    }

    void downgradeIsExplained()
    {
        FakeSetupHost host;
        host.selected = LLMModel::gemma4E4B;
        host.ram = 7;
        testing::run(performSetup(host));
        QCOMPARE(host.calls.at(2), QStringLiteral("load gemma4_e2b_it_4bit"));
        QCOMPARE(host.disabledReason, std::optional(QStringLiteral(
                                          "Enhanced needs 8 GB RAM; this device has 7 GB. Using Standard instead.")));
        QCOMPARE(host.initializationError, std::nullopt);
    }

    void failuresClearTheDownloadState_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addRow("engine") << "engine";
        QTest::addRow("cancelled after the engine") << "cancel";
    }
    void failuresClearTheDownloadState()
    {
        QFETCH(QString, where);
        FakeSetupHost host;
        std::stop_source stop;
        const auto failure = std::make_exception_ptr(DictationPipelineFailure(
            DictationPipelineError::parakeetModelDownloadFailed, std::make_exception_ptr(std::runtime_error("x"))));
        if (where == u"engine")
            host.engineFailure = failure;
        else
            host.afterEngineLoad = [&] { stop.request_stop(); };
        const auto error = testing::failureOf(performSetup(host, stop.get_token()));
        if (where == u"cancel") {
            QVERIFY(isCancellationError(error));
            QVERIFY(!host.transcriptionReady);
        } else {
            QVERIFY(isPipelineError(error, DictationPipelineError::parakeetModelDownloadFailed));
        }
        QVERIFY(!host.ready);
        QCOMPARE(host.resets, 1);
    }

    // Only the speech engine can keep the pipeline from being ready: refinement off loads no
    // model, a model that fails to load leaves transcription, and a setup that only adds the
    // model leaves a loaded engine alone.
    void transcriptionNeedsOnlyTheEngine_data()
    {
        QTest::addColumn<bool>("refine");
        QTest::addColumn<bool>("modelFails");
        QTest::addColumn<bool>("engineLoaded");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("progress");
        QTest::addRow("refinement off") << false << false << false
                                        << QStringList({"housekeeping", "engine", "prefetch"}) << "Ready";
        QTest::addRow("model fails to load")
            << true << true << false << QStringList({"housekeeping", "engine", "load qwen2_5_1_5b_4bit", "prefetch"})
            << "Ready (Transcription only)";
        QTest::addRow("engine loaded, model added")
            << true << false << true << QStringList({"housekeeping", "load qwen2_5_1_5b_4bit", "prefetch"}) << "Ready";
    }
    void transcriptionNeedsOnlyTheEngine()
    {
        QFETCH(bool, refine);
        QFETCH(bool, modelFails);
        QFETCH(bool, engineLoaded);
        FakeSetupHost host;
        host.engineLoaded = engineLoaded;
        host.loadedWhisper = engineLoaded ? std::optional(false) : std::nullopt;
        if (modelFails)
            host.tierFailure = std::make_exception_ptr(std::runtime_error("chat_template.jinja has no SHA-256 digest"));
        std::optional<bool> readyWhileModelLoads;
        host.onSelectTier = [&] { readyWhileModelLoads = host.ready; };
        testing::run(performSetup(host, {}, refine));
        QTEST(host.calls, "calls");
        QTEST(host.progress, "progress");
        QVERIFY(host.ready);
        QVERIFY(host.transcriptionReady);
        QCOMPARE(host.initializationError, std::nullopt);
        QCOMPARE(host.resets, 1);
        if (refine)
            QCOMPARE(readyWhileModelLoads, std::optional(true));
    }

    void limitsAreLogged()
    {
        testing::LogCapture log;
        setMLXLimits(LLMModel::gemma4E2B);
        QVERIFY(log.contains(QStringLiteral("Standard: cache=512MB memory=3072MB")));
    }

    void repositoryIdentifiers_data()
    {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<bool>("valid");
        QTest::addRow("owner/name") << "mlx-community/Qwen3-0.6B-4bit" << true;
        QTest::addRow("no owner") << "Qwen3" << false;
        QTest::addRow("three parts") << "a/b/c" << false;
        QTest::addRow("empty name") << "owner/" << false;
        QTest::addRow("dot-dot") << "../etc" << false;
        QTest::addRow("url") << "https://example.org/x" << false;
        QTest::addRow("space") << "own er/name" << false;
    }
    void repositoryIdentifiers()
    {
        QFETCH(QString, identifier);
        QFETCH(bool, valid);
        QCOMPARE(HubBridge::parseRepository(identifier).has_value(), valid);
    }

    void hubBridgeRefusesBeforeAnyNetwork()
    {
        int lookups = 0;
        // No downloader at all: a refusal must come before it would be used.
        HubBridge bridge(
            QStringLiteral("/nonexistent"),
            [&](const QString &) -> std::optional<ModelManifest> {
                ++lookups;
                return std::nullopt;
            },
            QStringLiteral("https://hub.invalid"), nullptr);
        const auto codeOf = [&](const QString &repo, const QString &revision) {
            const auto error = testing::failureOf(
                [&]() -> QCoro::Task<void> { co_await bridge.download(repo, revision, {}, {}, {}); }());
            const auto failure = testing::as<llm::LanguageModelException>(error);
            return failure ? int(failure->code()) : -1;
        };
        QCOMPARE(codeOf(QStringLiteral("not-an-id"), QString()),
                 int(llm::LanguageModelError::invalidRepositoryIdentifier));
        QCOMPARE(lookups, 0);
        QCOMPARE(codeOf(QStringLiteral("someone/unpinned"), QString()),
                 int(llm::LanguageModelError::modelNotDownloaded));
        QCOMPARE(lookups, 1);
    }

    void hubBridgeAsksForThePinnedRevision()
    {
        ModelManifest manifest;
        manifest.repo = QStringLiteral("owner/model");
        manifest.revision = QStringLiteral("0123456789012345678901234567890123456789");
        HubBridge bridge(
            QStringLiteral("/nonexistent"), [&](const QString &) { return std::optional(manifest); },
            QStringLiteral("https://hub.invalid"), nullptr);
        const auto error = testing::failureOf([&]() -> QCoro::Task<void> {
            co_await bridge.download(QStringLiteral("owner/model"), QStringLiteral("feature-branch"), {}, {}, {});
        }());
        const auto failure = testing::as<llm::LanguageModelException>(error);
        QVERIFY(failure);
        QCOMPARE(failure->code(), llm::LanguageModelError::modelNotDownloaded);
    }

    void drivingInterfacePublishesItsProperties()
    {
        IdleDriver driver;
        DictationPipelineDriving &driving = driver;
        const QMetaObject *meta = driving.metaObject();
        for (const char *name :
             {"isReady", "currentTranscription", "processedText", "progressMessage", "suggestedStyle",
              "isExternalRefinementActive", "isGemmaLoaded", "refinementFallbackMessage"}) {
            const int index = meta->indexOfProperty(name);
            QVERIFY2(index >= 0, name);
            QVERIFY2(meta->property(index).hasNotifySignal(), name);
            QVERIFY2(driving.property(name).isValid(), name);
        }
        QSignalSpy changed(&driving, &DictationPipelineDriving::currentTranscriptionChanged);
        QVERIFY(driving.setProperty("currentTranscription", QStringLiteral("hello")));
        QCOMPARE(driver.transcription, QStringLiteral("hello"));
        QCOMPARE(changed.count(), 1);
        QVERIFY(driving.setProperty("suggestedStyle",
                                    QVariant::fromValue(std::optional<RefinementStyle>(RefinementStyle::email))));
        QCOMPARE(driver.style, std::optional(RefinementStyle::email));
        testing::run(driving.emptyAsyncHook());
        QCOMPARE(driving.beginLivePreviewSession(), 1);
        QCOMPARE(driving.beginLivePreviewSession(), 2);
    }
};

QTEST_GUILESS_MAIN(TestSetupSequence)
#include "tst_setupsequence.moc"
