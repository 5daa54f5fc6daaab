// The application's adapter between long sessions and the concrete pipeline: the coordinator finds
// every long-session service through it, so each forward must reach the pipeline's own operation.

#include "PipelineFixture.h"
#include "app/PipelineLongSessionServices.h"
#include "app/PipelineSpeakerBackfill.h"
#include "SharedCore/history/TranscriptHistory.h"

#include <QTest>

using namespace quorvel;
using namespace fixture;

class TestLongSessionAdapter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void chunksAndRecoveryReachThePipeline()
    {
        Rig rig;
        rig.buildReady();
        PipelineLongSessionServices services(*rig.pipeline);
        QVERIFY(services.isRefinementAvailable());
        const std::vector<float> speech(32'000, 0.1f);
        QCOMPARE(run(services.transcribeChunk(speech, {})), std::optional<QString>(QStringLiteral("the meeting is at noon tomorrow")));
        QCOMPARE(run(services.transcribeSegment(speech)), QStringLiteral("the meeting is at noon tomorrow"));
        rig.script->set(QByteArrayLiteral("The meeting is at noon tomorrow."));
        QCOMPARE(run(services.refineSegment(QStringLiteral("the meeting is at noon tomorrow"), RefinementStyle::polished)),
                 QStringLiteral("The meeting is at noon tomorrow."));
        // Speaker separation is off in the fixture: no labels, not an empty labelling.
        QCOMPARE(run(services.separateSpeakers(speech, {})), std::nullopt);
        services.setChunkedSessionActive(true);
        services.setChunkedSessionActive(false);
    }

    // The routing's final pass reaches the pipeline with the style it names.
    void finalPassRouting()
    {
        Rig rig;
        rig.buildReady();
        PipelineLongSessionServices services(*rig.pipeline);
        const QString text = QStringLiteral("first point second point third point");
        const auto none = run(services.runLongSessionFinalPass(text, {text}, text, 12, std::nullopt,
                                                               RefinementRouting::forStyle(RefinementStyle::codeComment), {}));
        QCOMPARE(none.text, text);
        rig.script->set(QByteArrayLiteral("- First point\n- Second point\n- Third point"));
        const int before = rig.script->steps;
        const auto bullets = run(services.runLongSessionFinalPass(text, {text}, text, 12, std::nullopt,
                                                                  RefinementRouting::forStyle(RefinementStyle::bullets), {}));
        QVERIFY(rig.script->steps > before);
        QVERIFY(bullets.text.contains(QStringLiteral("Second point")));

        // Cancel Processing reaches the pipeline's pass.
        std::stop_source cancel;
        cancel.request_stop();
        const auto cancelled = failureOf(services.runLongSessionFinalPass(
            text, {text}, text, 12, std::nullopt, RefinementRouting::forStyle(RefinementStyle::bullets), cancel.get_token()));
        QVERIFY(isCancellationError(cancelled));
        QVERIFY(!rig.pipeline->isRefining());
    }

    // A finished session's labels, and the backfill's, are the pipeline's published state.
    void speakerLabelsReachThePipeline()
    {
        Rig rig;
        rig.build();
        PipelineLongSessionServices services(*rig.pipeline);
        services.setSessionSpeakerLabels(3, QStringLiteral("Speaker 1: hi"));
        QCOMPARE(rig.pipeline->speakerCount(), std::optional<int>(3));
        QCOMPARE(rig.pipeline->currentLabeledRawText(), std::optional<QString>(QStringLiteral("Speaker 1: hi")));
        services.setSessionSpeakerLabels(std::nullopt, std::nullopt);
        QCOMPARE(rig.pipeline->speakerCount(), std::nullopt);
        QCOMPARE(rig.pipeline->currentLabeledRawText(), std::nullopt);

        PipelineSpeakerBackfill backfill(*rig.pipeline, *rig.history);
        backfill.setCurrentLabeledRawText(QStringLiteral("Speaker 2: yes"));
        QCOMPARE(rig.pipeline->currentLabeledRawText(), std::optional<QString>(QStringLiteral("Speaker 2: yes")));
    }
};

QTEST_MAIN(TestLongSessionAdapter)
#include "tst_longsessionadapter.moc"
