#include "PipelineTestSupport.h"

#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/pipeline/ExternalRefinement.h"
#include "SharedCore/settings/SettingsKeys.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;
using namespace quorvel::pipeline;
using testing::ScriptedBackend;

namespace {

/// The pipeline's state as the refinement sees it, with a scripted on-demand labelling.
class FakeHost final : public ExternalRefinementHost
{
public:
    FakeHost(VostrimaneSettings &settings, TranscriptHistory &history)
        : m_settings(settings)
        , m_history(history)
    { }

    bool coordinatorBusy = false;
    bool chunkedSession = false;
    bool refining = false;
    bool externalActive = false;
    QString transcription;
    QString processed;
    QStringList processedHistory;
    QString progress;
    std::optional<QString> fallback;
    std::optional<int> speakers;
    std::optional<QString> labeledRaw;
    LoadedModel model;
    OnDemandLabels labels;
    int labelRequests = 0;
    std::function<void()> onProcessed;

    bool isCoordinatorBusy() const override { return coordinatorBusy; }
    bool isChunkedSessionActive() const override { return chunkedSession; }
    bool isRefining() const override { return refining; }
    void setRefining(bool value) override { refining = value; }
    bool isExternalRefinementActive() const override { return externalActive; }
    void setExternalRefinementActive(bool value) override { externalActive = value; }
    QString currentTranscription() const override { return transcription; }
    void setCurrentTranscription(const QString &text) override { transcription = text; }
    void setProcessedText(const QString &text) override
    {
        processed = text;
        processedHistory.append(text);
        if (onProcessed)
            onProcessed();
    }
    QString progressMessage() const override { return progress; }
    void setProgressMessage(const QString &message) override { progress = message; }
    std::optional<QString> refinementFallbackMessage() const override { return fallback; }
    void setRefinementFallbackMessage(const std::optional<QString> &message) override { fallback = message; }
    void setSpeakerCount(std::optional<int> count) override { speakers = count; }
    std::optional<QString> currentLabeledRawText() const override { return labeledRaw; }
    void setCurrentLabeledRawText(const std::optional<QString> &text) override { labeledRaw = text; }
    LoadedModel loadedModel() const override { return model; }
    VostrimaneSettings &settings() override { return m_settings; }
    TranscriptHistory &history() override { return m_history; }
    QCoro::Task<OnDemandLabels> labelRetainedTakeOnDemand() override
    {
        ++labelRequests;
        OnDemandLabels result = labels;
        co_return result;
    }

private:
    VostrimaneSettings &m_settings;
    TranscriptHistory &m_history;
};

VocabularyTerm term(const QString &text, const QStringList &aliases)
{
    VocabularyTerm t;
    t.term = text;
    t.aliases = aliases;
    return t;
}

/// Short time-outs so that the stalled-model paths run in a fraction of a second.
ExternalTierParameters quickParameters(std::optional<LLMModel> tier)
{
    ExternalTierParameters p = externalTierParameters(tier);
    p.timeoutSeconds = 0.3;
    return p;
}

const QString kRaw = QStringLiteral("we met on friday and agreed on the budget");

} // namespace

class TestExternalRefinement : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<VostrimaneSettings> m_settings;
    std::unique_ptr<TranscriptHistory> m_history;
    std::unique_ptr<FakeHost> m_host;
    std::shared_ptr<ScriptedBackend> m_backend;
    QString m_scriptedFolder;

    std::shared_ptr<llm::ModelContainer> scripted(std::function<QByteArray(int)> answer,
                                                  std::chrono::milliseconds stepDelay = {})
    {
        m_backend = std::make_shared<ScriptedBackend>();
        m_backend->answerFor = std::move(answer);
        m_backend->stepDelay = stepDelay;
        return testing::loadContainer(m_scriptedFolder, m_backend);
    }

    void useModel(std::shared_ptr<llm::ModelContainer> container, std::optional<LLMModel> tier)
    {
        m_host->model = LoadedModel{std::move(container), tier};
    }

    void refine(ExternalRefinement &refinement, const QString &text,
                std::optional<RefinementStyle> style = RefinementStyle::polished)
    {
        testing::run(refinement.refineExternalText(text, style));
    }

    void verifyIdle()
    {
        QVERIFY(!m_host->externalActive);
        QVERIFY(!m_host->refining);
        QVERIFY(m_host->progress != QStringLiteral("Refining…"));
    }

    void verifyCrashMarkerCleared()
    {
        QVERIFY(!m_defaults->contains(settingskeys::gemmaGenerationInProgress));
        QVERIFY(!m_defaults->contains(settingskeys::gemmaGenerationWasWatchRelay));
        QCOMPARE(m_defaults->integer(settingskeys::gemmaGenerationCrashStreak), std::optional<qint64>(0));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_scriptedFolder = m_dir.filePath(QStringLiteral("scripted"));
        tiny::writeModel(m_scriptedFolder, tiny::Family::smolLM, {});
    }

    void init()
    {
        static int round = 0;
        m_defaults = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults-%1.json").arg(++round)));
        m_settings = std::make_unique<VostrimaneSettings>(*m_defaults, m_defaults.get(), 16.0);
        m_history = std::make_unique<TranscriptHistory>(*m_defaults, [] { return qint64(0); });
        m_host = std::make_unique<FakeHost>(*m_settings, *m_history);
    }

    void cleanup()
    {
        m_host.reset();
        m_history.reset();
        m_settings.reset();
        m_defaults.reset();
    }

    void blankTextDoesNothing()
    {
        ExternalRefinement refinement(*m_host);
        m_host->transcription = QStringLiteral("earlier take");
        m_host->coordinatorBusy = true; // blank text returns before the busy check
        refine(refinement, QStringLiteral(" \n\t\u2028"));
        QCOMPARE(m_host->transcription, QStringLiteral("earlier take"));
        QVERIFY(m_host->processedHistory.isEmpty());
        QCOMPARE(refinement.externalRefineGeneration(), 0);
        QVERIFY(m_history->entries().isEmpty());
    }

    void busyRefusesAndChangesNothing_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addRow("coordinator records or processes") << "coordinator";
        QTest::addRow("another external refinement") << "external";
        QTest::addRow("long session") << "chunked";
        QTest::addRow("dictation refinement") << "refining";
    }
    void busyRefusesAndChangesNothing()
    {
        QFETCH(QString, reason);
        m_host->coordinatorBusy = reason == u"coordinator";
        m_host->externalActive = reason == u"external";
        m_host->chunkedSession = reason == u"chunked";
        m_host->refining = reason == u"refining";
        m_host->transcription = QStringLiteral("earlier take");
        ExternalRefinement refinement(*m_host);
        const auto error = testing::failureOf(refinement.refineExternalText(kRaw, std::nullopt));
        QVERIFY(isPipelineError(error, DictationPipelineError::busy));
        QCOMPARE(m_host->externalActive, reason == u"external");
        QCOMPARE(m_host->refining, reason == u"refining");
        QCOMPARE(m_host->transcription, QStringLiteral("earlier take"));
        QCOMPARE(refinement.externalRefineGeneration(), 0);
        QVERIFY(m_history->entries().isEmpty());
    }

    void withoutModelTheVocabularyTextIsDelivered()
    {
        m_settings->setCustomVocabulary({term(QStringLiteral("Quorvel"), {QStringLiteral("core vel")})});
        ExternalRefinement refinement(*m_host);
        refine(refinement, QStringLiteral("  ship core vel today \n"), std::nullopt);
        const QString working = QStringLiteral("ship Quorvel today");
        QCOMPARE(m_host->transcription, working);
        QCOMPARE(m_host->processed, working);
        QCOMPARE(m_host->fallback, std::nullopt);
        QCOMPARE(m_history->entries().size(), 1);
        const TranscriptEntry entry = m_history->entries().first();
        QCOMPARE(entry.rawTranscript, working);
        // No model rewrote it: the entry keeps no refined text.
        QCOMPARE(entry.refinedText, QString());
        QCOMPARE(entry.style, m_settings->style());
        QCOMPARE(entry.origin, std::optional(TranscriptOrigin::macOS));
        QCOMPARE(refinement.externalRefineGeneration(), 1);
        verifyIdle();
    }

    void answerIsDeliveredAndStored_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<std::optional<LLMModel>>("tier");
        QTest::addColumn<QString>("delivered");
        const QString finishedRaw = QStringLiteral("We met on friday and agreed on the budget.");
        QTest::addRow("plain answer") << QByteArray("We met on Friday and agreed on the budget.")
                                      << std::optional(LLMModel::qwen2_5_0_5b)
                                      << QStringLiteral("We met on Friday and agreed on the budget.");
        QTest::addRow("thinking removed for qwen3")
            << QByteArray("<think>\nplan\n</think>\n\nWe met on Friday.") << std::optional(LLMModel::qwen3_0_6b)
            << QStringLiteral("We met on Friday.");
        QTest::addRow("unicode answer") << QByteArray("Мы встретились в пятницу — שלום ✓")
                                        << std::optional(LLMModel::smolLM_135m)
                                        << QStringLiteral("Мы встретились в пятницу — שלום ✓");
        QTest::addRow("chat opener falls back") << QByteArray("Sure, I will refine the text. We met on Friday.")
                                                << std::optional(LLMModel::qwen2_5_0_5b) << finishedRaw;
        QTest::addRow("echo stopped mid-stream falls back")
            << QByteArray("I will rewrite the text for you now and then some more words follow here.")
            << std::optional(LLMModel::gemma4E2B) << finishedRaw;
        QTest::addRow("blank answer gives the working text")
            << QByteArray(" \n ") << std::optional(LLMModel::qwen2_5_1_5b) << finishedRaw;
        QTest::addRow("no recorded tier")
            << QByteArray("Budget agreed.") << std::optional<LLMModel>() << QStringLiteral("Budget agreed.");
    }
    void answerIsDeliveredAndStored()
    {
        QFETCH(QByteArray, answer);
        QFETCH(std::optional<LLMModel>, tier);
        QFETCH(QString, delivered);
        useModel(scripted([answer](int) { return answer; }), tier);
        ExternalRefinement refinement(*m_host);
        refine(refinement, kRaw, RefinementStyle::email);
        QCOMPARE(m_host->processed, delivered);
        QCOMPARE(m_host->progress, QStringLiteral("Done"));
        QCOMPARE(m_host->fallback, std::nullopt);
        QCOMPARE(m_host->speakers, std::nullopt);
        QCOMPARE(m_history->entries().size(), 1);
        QCOMPARE(m_history->entries().first().rawTranscript, kRaw);
        QCOMPARE(m_history->entries().first().refinedText, delivered);
        QCOMPARE(m_history->entries().first().style, RefinementStyle::email);
        verifyIdle();
        verifyCrashMarkerCleared();
    }

    void echoStopCutsLoops_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("delivered");
        QTest::addColumn<bool>("logged");
        QTest::addRow("two markers, long tail")
            << QByteArray("Budget agreed.\nInput: next thing to do now\nOutput: more")
            << QStringLiteral("Budget agreed.") << true;
        QTest::addRow("two markers, 16-character tail")
            << QByteArray("Budget agreed.\nInput:\nOutput:12") << QStringLiteral("Budget agreed.") << false;
        QTest::addRow("one marker cuts nothing")
            << QByteArray("Budget agreed.\nOutput: fine") << QStringLiteral("Budget agreed.\nOutput: fine") << false;
    }
    void echoStopCutsLoops()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, delivered);
        QFETCH(bool, logged);
        // "\nInput:" + "\nOutput:12" trimmed is 16 characters.
        useModel(scripted([answer](int) { return answer; }), LLMModel::qwen2_5_0_5b);
        ExternalRefinement refinement(*m_host);
        testing::LogCapture log;
        refine(refinement, kRaw);
        QCOMPARE(m_host->processed, delivered);
        QCOMPARE(log.contains(QStringLiteral("Echo-stop guard (external) truncated a refinement loop")), logged);
    }

    void stalledModelTimesOutToTheRawText()
    {
        useModel(scripted([](int) { return QByteArray(4000, 'a'); }, std::chrono::milliseconds(20)),
                 LLMModel::qwen2_5_0_5b);
        ExternalRefinement refinement(*m_host, quickParameters);
        testing::LogCapture log;
        refine(refinement, kRaw); // does not throw
        QCOMPARE(m_host->processed, kRaw);
        QCOMPARE(m_host->fallback, QStringLiteral("AI refinement timed out — used the raw transcript instead."));
        QCOMPARE(m_host->progress, QStringLiteral("Done"));
        QCOMPARE(m_history->entries().size(), 1);
        QCOMPARE(m_history->entries().first().rawTranscript, kRaw);
        QCOMPARE(m_history->entries().first().refinedText, QString());
        QVERIFY(log.contains(QStringLiteral("External refine timed out")));
        QVERIFY(m_backend->steps < 100);
        verifyIdle();
        verifyCrashMarkerCleared();
    }

    void userCancelThrowsAndStoresNothing()
    {
        useModel(scripted([](int) { return QByteArray(4000, 'a'); }, std::chrono::milliseconds(5)),
                 LLMModel::qwen2_5_0_5b);
        ExternalRefinement refinement(*m_host);
        m_host->onProcessed = [&] {
            if (!m_host->processed.isEmpty() && refinement.hasRunningTask())
                refinement.cancelExternalRefine();
        };
        const auto error = testing::failureOf(refinement.refineExternalText(kRaw, std::nullopt));
        QVERIFY(isCancellationError(error));
        QCOMPARE(refinement.userCancelledRefineGeneration(), std::optional(1));
        QVERIFY(m_history->entries().isEmpty());
        QVERIFY(!m_host->processed.isEmpty()); // the partial text stays
        verifyIdle();
        verifyCrashMarkerCleared();
    }

    void onlyTheLatestGenerationFinishes()
    {
        useModel(scripted([](int n) { return n == 0 ? QByteArray(4000, 'a') : QByteArray("Second."); },
                          std::chrono::milliseconds(5)),
                 LLMModel::qwen2_5_0_5b);
        ExternalRefinement refinement(*m_host);
        std::exception_ptr firstError;
        bool firstDone = false;
        bool secondActiveWhenFirstEnded = false;
        // Named, so that the coroutine's captures outlive this statement.
        auto firstRun = [&]() -> QCoro::Task<void> {
            try {
                co_await refinement.refineExternalText(QStringLiteral("first text"), std::nullopt);
            } catch (...) {
                firstError = std::current_exception();
            }
            secondActiveWhenFirstEnded = m_host->externalActive;
            firstDone = true;
        };
        auto first = firstRun();
        // The user cancels the first and asks again before the first has wound down.
        QTRY_VERIFY(!m_host->processed.isEmpty());
        refinement.cancelExternalRefine();
        QVERIFY(!m_host->externalActive);
        auto second = refinement.refineExternalText(QStringLiteral("second text"), std::nullopt);
        QCOMPARE(refinement.externalRefineGeneration(), 2);
        QVERIFY(m_host->externalActive);
        testing::run(std::move(second));
        QTRY_VERIFY(firstDone);
        QVERIFY(isCancellationError(firstError));
        QCOMPARE(m_host->processed, QStringLiteral("Second."));
        QCOMPARE(m_history->entries().size(), 1);
        verifyIdle();
        Q_UNUSED(secondActiveWhenFirstEnded);
    }

    void firstCancelDoesNotEndASecondRun()
    {
        useModel(scripted([](int) { return QByteArray(4000, 'a'); }, std::chrono::milliseconds(5)),
                 LLMModel::qwen2_5_0_5b);
        ExternalRefinement refinement(*m_host);
        bool firstDone = false;
        bool activeAfterFirst = false;
        auto firstRun = [&]() -> QCoro::Task<void> {
            try {
                co_await refinement.refineExternalText(QStringLiteral("first text"), std::nullopt);
            } catch (...) { }
            activeAfterFirst = m_host->externalActive;
            firstDone = true;
        };
        auto first = firstRun();
        QTRY_VERIFY(!m_host->processed.isEmpty());
        refinement.cancelExternalRefine();
        bool secondDone = false;
        auto secondRun = [&]() -> QCoro::Task<void> {
            try {
                co_await refinement.refineExternalText(QStringLiteral("second text"), std::nullopt);
            } catch (...) { }
            secondDone = true;
        };
        auto second = secondRun();
        QTRY_VERIFY(firstDone);
        // The overtaken run left the flags to the newer one.
        QVERIFY(activeAfterFirst);
        QVERIFY(m_host->refining);
        refinement.cancelExternalRefine();
        QTRY_VERIFY(secondDone);
    }

    void modelFailureIsRefinementFailed()
    {
        // A real tiny model under a memory limit too small for any decoding stream: the runtime refuses.
        const QString folder = m_dir.filePath(QStringLiteral("tiny-real"));
        tiny::writeModel(folder, tiny::Family::qwen25, {});
        useModel(testing::loadContainer(folder), LLMModel::qwen2_5_0_5b);
        ExternalRefinement refinement(*m_host);
        llm::LanguageModelRuntime::setMemoryLimit(1);
        const auto error = testing::failureOf(refinement.refineExternalText(kRaw, RefinementStyle::email));
        llm::LanguageModelRuntime::setMemoryLimit(0);
        QVERIFY(isPipelineError(error, DictationPipelineError::refinementFailed));
        QVERIFY(m_history->entries().isEmpty());
        verifyIdle();
        verifyCrashMarkerCleared();
    }

    void realTinyModelRefines()
    {
        const QString folder = m_dir.filePath(QStringLiteral("tiny-long"));
        tiny::writeModel(folder, tiny::Family::qwen3, {});
        testing::widenContext(folder);
        useModel(testing::loadContainer(folder), LLMModel::qwen3_0_6b);
        ExternalRefinement refinement(*m_host);
        refine(refinement, kRaw, RefinementStyle::custom);
        QCOMPARE(m_history->entries().size(), 1);
        QCOMPARE(m_history->entries().first().refinedText, m_host->processed);
        QVERIFY(!m_host->processed.trimmed().isEmpty());
        QVERIFY(!m_host->processed.contains(QStringLiteral("<think>")));
        QCOMPARE(m_host->progress, QStringLiteral("Done"));
        verifyIdle();
    }

    void meetingNotesSources_data()
    {
        QTest::addColumn<QString>("lastTake");
        QTest::addColumn<QString>("labeled");
        QTest::addColumn<bool>("speakerPath");
        QTest::addColumn<int>("labelRequests");
        QTest::addColumn<std::optional<QString>>("fallback");
        const QString labeled = QStringLiteral("Speaker 1: we met on friday\n\nSpeaker 2: and agreed on the budget");
        const QString unavailable =
            QStringLiteral("Refined without speaker labels — speaker separation was unavailable.");
        QTest::addRow("labels of the last take") << kRaw << labeled << true << 0 << std::optional<QString>();
        QTest::addRow("labels below 70 percent ask for new ones")
            << kRaw << QStringLiteral("Speaker 1: we met") << false << 1 << std::optional(unavailable);
        QTest::addRow("another text drops the labels")
            << QStringLiteral("something else") << labeled << false << 0 << std::optional(unavailable);
    }
    void meetingNotesSources()
    {
        QFETCH(QString, lastTake);
        QFETCH(QString, labeled);
        QFETCH(bool, speakerPath);
        QFETCH(int, labelRequests);
        QFETCH(std::optional<QString>, fallback);
        useModel(scripted([](int) { return QByteArray("Refined."); }), LLMModel::qwen2_5_0_5b);
        m_host->transcription = lastTake;
        m_host->labeledRaw = labeled;
        m_host->labels.kind = OnDemandLabels::Kind::unavailable;
        ExternalRefinement refinement(*m_host);
        refine(refinement, kRaw, RefinementStyle::meetingNotes);
        QCOMPARE(m_host->labelRequests, labelRequests);
        QCOMPARE(m_host->fallback, fallback);
        QCOMPARE(m_history->entries().size(), 1);
        const TranscriptEntry entry = m_history->entries().first();
        if (speakerPath) {
            QCOMPARE(m_host->speakers, std::optional(2));
            QCOMPARE(entry.speakerCount, std::optional<qint64>(2));
            QCOMPARE(entry.labeledRawText, std::optional(labeled));
            QCOMPARE(m_backend->streamsOpened.load(), 2); // one window per speaker
            QCOMPARE(m_host->processed, QStringLiteral("Speaker 1: Refined.\n\nSpeaker 2: Refined."));
        } else {
            QCOMPARE(m_host->speakers, std::nullopt);
            QCOMPARE(entry.labeledRawText, std::nullopt);
            QCOMPARE(m_host->processed, QStringLiteral("Refined."));
        }
        if (lastTake != kRaw)
            QCOMPARE(m_host->labeledRaw, std::nullopt);
        verifyIdle();
    }

    void onDemandLabelsTakeTheSpeakerPath()
    {
        useModel(scripted([](int) { return QByteArray("Refined."); }), LLMModel::qwen2_5_0_5b);
        m_host->transcription = kRaw;
        m_host->labels.kind = OnDemandLabels::Kind::labeled;
        m_host->labels.labeledText = QStringLiteral("Speaker 1: we met on friday and agreed on the budget");
        ExternalRefinement refinement(*m_host);
        refine(refinement, kRaw, RefinementStyle::meetingNotes);
        const std::optional<QString> labeled(m_host->labels.labeledText);
        QCOMPARE(m_host->labeledRaw, labeled);
        QCOMPARE(m_host->speakers, std::optional(1));
        QCOMPARE(m_history->entries().first().labeledRawText, labeled);
    }

    // The re-style's source: labels that keep at least 70 % of the raw words, for meeting notes only.
    void restyleSourceRefusesThinLabels_data()
    {
        QTest::addColumn<int>("labeledWords");
        QTest::addColumn<bool>("usesLabels");
        QTest::addRow("69 of 100") << 69 << false;
        QTest::addRow("70 of 100") << 70 << true;
    }
    void restyleSourceRefusesThinLabels()
    {
        QFETCH(int, labeledWords);
        QFETCH(bool, usesLabels);
        const auto repeated = [](const QString &word, int count) {
            QStringList list;
            for (int i = 0; i < count; ++i)
                list.append(word);
            return list.join(u' ');
        };
        const QString raw = repeated(QStringLiteral("raw"), 100);
        const QString labeled = repeated(QStringLiteral("lab"), labeledWords);
        if (!usesLabels)
            QTest::ignoreMessage(QtCriticalMsg,
                                 QRegularExpression(QStringLiteral("^restyleSource: labeled source below 70%")));
        const RestyleSource source = restyleSource(RefinementStyle::meetingNotes, labeled, raw);
        QCOMPARE(source.speakerPath, usesLabels);
        QCOMPARE(source.text, usesLabels ? labeled : raw);
        QCOMPARE(restyleSource(RefinementStyle::email, labeled, raw).speakerPath, false);
        QCOMPARE(restyleSource(RefinementStyle::meetingNotes, QStringLiteral("  "), raw).text, raw);
    }
};

QTEST_GUILESS_MAIN(TestExternalRefinement)
#include "tst_externalrefinement.moc"
