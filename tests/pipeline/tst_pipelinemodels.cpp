// Where language-model files come from, and the throughput probe that demotes a slow Quality tier.

#include "PipelineFixture.h"

#include "SharedCore/model/PinnedDownload.h"
#include "SharedCore/settings/QualityThroughputProbe.h"

#include <QDir>
#include <QTest>

using namespace quorvel;
using namespace fixture;
namespace keys = quorvel::settingskeys;

class TestPipelineModels : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void awaitedRevisionsAreThoseOfMissingManifestTiers()
    {
        Rig rig;
        rig.build();
        const QSet<QString> awaited = rig.pipeline->revisionsAwaitingDownload();
        for (LLMModel tier : allCases<LLMModel>()) {
            const auto manifest = pinnedDownload(tier);
            QVERIFY(manifest); // every tier downloads verified
            QCOMPARE(awaited.contains(manifest->revision), !rig.pipeline->isLLMInstalled(tier));
        }
        // A tier the model-hub cache already holds is installed and awaits nothing.
        rig.installTier(LLMModel::gemma4E2B);
        QVERIFY(rig.pipeline->isLLMInstalled(LLMModel::gemma4E2B));
        QVERIFY(!rig.pipeline->revisionsAwaitingDownload().contains(pinnedDownload(LLMModel::gemma4E2B)->revision));
    }

    void prefetchLeavesCachedAndUnpinnedTiersToTheRuntime()
    {
        Rig rig;
        rig.build();
        QCOMPARE(run(rig.pipeline->customPrefetch(LLMModel::smolLM_135m)), std::optional<QString>());
        rig.installTier(LLMModel::gemma4E4B);
        QCOMPARE(run(rig.pipeline->customPrefetch(LLMModel::gemma4E4B)), std::optional<QString>());
        // A failed verified fetch is logged and left to the runtime's own download.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral(
                                                "LLM custom prefetch failed; falling back to #hubDownloader")));
        QCOMPARE(run(rig.pipeline->customPrefetch(LLMModel::qwen2_5_1_5b)), std::optional<QString>());
        QVERIFY(!rig.pipeline->llmDownloadFraction());
    }

    // A speaker-model download that fails is said where speaker separation is switched on (not only
    // logged), and the notice goes once the switch is off.
    void failedSpeakerModelDownloadIsShown()
    {
        Rig rig;
        rig.diarizer->modelNames = {QStringLiteral("segmentation.bin")};
        rig.build();
        QVERIFY(!rig.settings->speakerLabelsOffReason());
        rig.settings->setSpeakerSeparationEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(rig.settings->speakerLabelsOffReason().has_value(), 10000);
        const QString reason = *rig.settings->speakerLabelsOffReason();
        QVERIFY2(reason.startsWith(QStringLiteral("Speaker labels are off")), qPrintable(reason));
        // The cause itself (the rig's hub is not there), not a sentence about refinement.
        QVERIFY2(reason.contains(QStringLiteral("hub.invalid")), qPrintable(reason));
        QCOMPARE(rig.settings->qmlSpeakerLabelsOffReason().toString(), reason);
        rig.settings->setSpeakerSeparationEnabled(false);
        QTRY_VERIFY(!rig.settings->speakerLabelsOffReason());
        QVERIFY(!rig.settings->qmlSpeakerLabelsOffReason().isValid());
    }

    void slowOrTimedOutQualityTierIsDemoted_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("demoted");
        QTest::addRow("two slow clean runs") << "slow" << true;
        QTest::addRow("two time-outs") << "timeout" << true;
        QTest::addRow("two caller cancels") << "cancel" << false;
        QTest::addRow("slow runs of an explicit pick") << "explicit" << false;
    }
    void slowOrTimedOutQualityTierIsDemoted()
    {
        QFETCH(QString, kind);
        QFETCH(bool, demoted);
        Rig rig;
        rig.memoryGiB = 32;
        // 90 s become 450 ms. A cancelled run keeps the full time-out, so that a slow machine's late
        // cancel can never turn into a time-out.
        rig.timeoutScale = kind == QLatin1String("timeout") ? 0.005 : 1.0;
        // On 32 GiB the automatic default is the Quality tier; an explicit pick of it is not.
        rig.pickedTier = kind == QLatin1String("explicit") ? std::optional(LLMModel::gemma4E4B) : std::nullopt;
        rig.build();
        rig.installTier(LLMModel::gemma4E4B);
        run(rig.pipeline->initialize(true));
        QCOMPARE(rig.pipeline->loadedLLMModel(), std::optional(LLMModel::gemma4E4B));
        const QString text = QStringLiteral("the numbers look good");

        // The first generation after a load is the warm-up and is never measured.
        rig.script->set("The numbers look good.");
        run(rig.pipeline->runGemmaRefinement(text, false));
        for (int i = 0; i < 2; ++i) {
            std::stop_source caller;
            if (kind == QLatin1String("timeout")) {
                rig.script->set(QByteArray(400, 'a'), std::chrono::milliseconds(5));
            } else if (kind == QLatin1String("cancel")) {
                rig.script->set(QByteArray(400, 'a'), std::chrono::milliseconds(5));
                QTimer::singleShot(50, [&] { caller.request_stop(); });
            } else {
                // 55 tokens in about 2.5 s: under 25 tokens per second.
                rig.script->set("The numbers look good, and the launch stays on schedule.",
                                std::chrono::milliseconds(45));
            }
            run(rig.pipeline->runGemmaRefinement(text, false, caller.get_token()));
        }
        const auto state = rig.settings->qualityThroughputState();
        QCOMPARE(state.demoted, demoted);
        const QString notice = QualityThroughputProbe::demotionNotice();
        if (kind == QLatin1String("slow")) {
            QCOMPARE(state.recentSamplesTokPerSec.size(), 2);
            QCOMPARE(rig.settings->gemmaDisabledReason(), std::optional(notice));
        } else if (kind == QLatin1String("timeout")) {
            QCOMPARE(rig.pipeline->refinementFallbackMessage(), std::optional(notice));
        } else {
            QCOMPARE(state.consecutiveTimeouts, 0);
            QCOMPARE(state.consecutiveSlowSamples, 0);
        }
    }

private:
    static QString pinOf(LLMModel tier)
    {
        const ModelPins::Pin pins[] = {ModelPins::gemma4E2B,    ModelPins::gemma4E4B,   ModelPins::qwen3_0_6b,
                                       ModelPins::qwen2_5_0_5b, ModelPins::smolLM_135m, ModelPins::qwen2_5_1_5b};
        return QString(pins[int(tier)].revision);
    }
};

QTEST_GUILESS_MAIN(TestPipelineModels)
#include "tst_pipelinemodels.moc"
