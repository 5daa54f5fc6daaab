#include "SharedCore/longsession/chunking/ChunkWorker.h"

#include "tests/shared/TestTasks.h"
#include "ScriptedChunkEnvironment.h"

#include <QTest>

using namespace quorvel;

using quorvel::testing::DelegateRecorder;
using quorvel::testing::ScriptedChunkEnvironment;

namespace {

constexpr qint64 kRate = 16000;

ChunkWorkerConfig realConfig()
{
    ChunkWorkerConfig config;
    config.pollIntervalNanos = 1000000; // 1 ms: the test drives the clock through the captured frames
    return config;
}

// One-second chunks for tests that need many of them.
ChunkWorkerConfig smallConfig()
{
    ChunkWorkerConfig config = realConfig();
    config.firstSealFrames = 2 * kRate;
    config.sealIntervalFrames = kRate;
    config.chunkTargetFrames = kRate;
    config.lookBackFrames = kRate / 4;
    config.lookForwardFrames = kRate / 4;
    return config;
}

SessionJournal freshJournal()
{
    SessionJournal journal;
    journal.sessionID = QUuid::createUuid();
    journal.startedAt = QDateTime::currentDateTimeUtc();
    journal.style = u"polished"_qs;
    return journal;
}

std::shared_ptr<ChunkWorker> makeWorker(const std::shared_ptr<ScriptedChunkEnvironment> &env,
                                        const ChunkWorkerConfig &config, DelegateRecorder &recorder, bool timed = false,
                                        RefinementStyle style = RefinementStyle::polished)
{
    const RefinementRouting routing = RefinementRouting::forStyle(style);
    return std::make_shared<ChunkWorker>(env, config, style, routing, routing.perChunkStyle, timed, &recorder, nullptr,
                                         freshJournal());
}

QList<std::pair<qint64, qint64>> ranges(const SessionJournal &journal)
{
    QList<std::pair<qint64, qint64>> out;
    for (const ChunkRecord &r : journal.chunks)
        out.append({r.startFrame, r.endFrame});
    return out;
}

// Lets the polling loop run `count` more passes.
void runPasses(ScriptedChunkEnvironment &env, int count)
{
    const int target = env.passes + count;
    QTRY_VERIFY_WITH_TIMEOUT(env.passes >= target, 20000);
}

std::vector<float> levels(QList<std::pair<int, float>> runs)
{
    std::vector<float> samples;
    for (const auto &[hops, level] : runs)
        samples.insert(samples.end(), size_t(hops) * 1600, level);
    return samples;
}

} // namespace

class TestChunkWorker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void splitsWordsLikeTheSessionCounts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("omitEmpty");
        QTest::addColumn<QStringList>("pieces");
        QTest::addRow("spaces tabs and breaks")
            << u"a b\tc\nd\re\u2028f\u0085g"_qs << -1 << true
            << QStringList{u"a"_qs, u"b"_qs, u"c"_qs, u"d"_qs, u"e"_qs, u"f"_qs, u"g"_qs};
        QTest::addRow("no-break space joins") << u"a\u00A0b c"_qs << -1 << true << QStringList{u"a\u00A0b"_qs, u"c"_qs};
        QTest::addRow("runs collapse") << u"  a   b  "_qs << -1 << true << QStringList{u"a"_qs, u"b"_qs};
        QTest::addRow("empty pieces kept") << u"a  b"_qs << -1 << false << QStringList{u"a"_qs, QString(), u"b"_qs};
        QTest::addRow("split limit") << u"a b c d"_qs << 2 << true << QStringList{u"a"_qs, u"b"_qs, u"c d"_qs};
        QTest::addRow("nothing") << u" \n "_qs << -1 << true << QStringList{};
    }

    void splitsWordsLikeTheSessionCounts()
    {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(bool, omitEmpty);
        QFETCH(QStringList, pieces);
        QCOMPARE(splitOnWhitespace(text, limit, omitEmpty), pieces);
    }

    void cutsAtThePauseNearestTheTarget_data()
    {
        QTest::addColumn<std::vector<float>>("samples");
        QTest::addColumn<qint64>("target");
        QTest::addColumn<qint64>("cut");
        const float loud = 0.3f;
        const float quiet = 0.01f;
        QTest::addRow("15 silent hops is a pause")
            << levels({{10, loud}, {15, quiet}, {30, loud}}) << qint64(1000000) << qint64(1000000 + 10 * 1600 + 12000);
        QTest::addRow("14 silent hops is not")
            << levels({{10, loud}, {14, quiet}, {30, loud}}) << qint64(1000100) << qint64(1000100);
        QTest::addRow("a hop at the threshold is loud")
            << levels({{10, loud}, {7, quiet}, {1, 0.08f}, {7, quiet}, {30, loud}}) << qint64(1000000)
            << qint64(1000000);
        QTest::addRow("equal distances: the earlier pause")
            << levels({{10, loud}, {20, quiet}, {20, loud}, {20, quiet}, {10, loud}}) << qint64(1000000 + 40 * 1600)
            << qint64(1000000 + 20 * 1600);
        QTest::addRow("nearer pause wins") << levels({{5, loud}, {20, quiet}, {30, loud}, {16, quiet}, {5, loud}})
                                           << qint64(1000000 + 60 * 1600) << qint64(1000000 + 55 * 1600 + 8 * 1600);
        QTest::addRow("pause running to the end")
            << levels({{10, loud}, {20, quiet}}) << qint64(1000000) << qint64(1000000 + 20 * 1600);
    }

    void cutsAtThePauseNearestTheTarget()
    {
        QFETCH(std::vector<float>, samples);
        QFETCH(qint64, target);
        QFETCH(qint64, cut);
        QCOMPARE(ChunkWorker::chooseCutFrame(samples, 1000000, target, realConfig()), cut);
        QVERIFY(ChunkWorker::rmsPerHop({}, 1600).empty());
        QCOMPARE(ChunkWorker::rmsPerHop({3, 4, 0}, 2), (std::vector<float>{float(std::sqrt(12.5)), 0}));
    }

    void shortSessionSealsAndCutsNothing()
    {
        auto env = std::make_shared<ScriptedChunkEnvironment>();
        DelegateRecorder recorder;
        auto worker = makeWorker(env, realConfig(), recorder);
        env->captured = 719 * kRate;
        runTask(worker->start());
        runPasses(*env, 3);
        const ChunkWorker::Result result = runTask(worker->finish());
        QCOMPARE(env->seals, 0);
        QVERIFY(!result.producedAnySeal);
        QCOMPARE(result.chunkCount, 0);
        QVERIFY(result.assembledText.isEmpty() && result.rawAssembledText.isEmpty());
        QVERIFY(result.drainComplete);
        QCOMPARE(env->activeCalls, (QList<bool>{true, false}));
        QCOMPARE(recorder.progress.last(), (LongSessionChunkProgress{0, 0}));
    }

    void sealsOnScheduleAndCutsWhenAFullReachIsSealed()
    {
        auto env = std::make_shared<ScriptedChunkEnvironment>();
        DelegateRecorder recorder;
        auto worker = makeWorker(env, realConfig(), recorder);
        runTask(worker->start());
        QCOMPARE(env->writes, 1); // the start autosaves
        env->captured = 720 * kRate;
        QTRY_COMPARE(worker->journal().chunks.size(), 2);
        QCOMPARE(env->seals, 1);
        QCOMPARE(ranges(worker->journal()), (QList<std::pair<qint64, qint64>>{{0, 4800000}, {4800000, 9600000}}));

        env->captured = 1019 * kRate; // 299 s unsealed: not due yet
        runPasses(*env, 3);
        QCOMPARE(env->seals, 1);
        QCOMPARE(worker->journal().chunks.size(), 2);

        env->captured = 1020 * kRate;
        QTRY_COMPARE(worker->journal().chunks.size(), 3);
        QCOMPARE(env->seals, 2);
        QCOMPARE(ranges(worker->journal()).last(), (std::pair<qint64, qint64>{9600000, 14400000}));
        QCOMPARE(env->written.size(), 4); // rewritten after every chunk
        QCOMPARE(env->written.last().chunks.size(), 3);

        const ChunkWorker::Result result = runTask(worker->finish());
        // The rest, 1,920,000 frames, is no longer than a reach: one last chunk up to the end.
        QCOMPARE(ranges(result.journal).last(), (std::pair<qint64, qint64>{14400000, 16320000}));
        QVERIFY(result.drainComplete);
        QCOMPARE(result.chunkCount, 4);
        QCOMPARE(result.assembledText.count(u"\n\n"_qs), 3);
    }

    void extendedRecordingCutsAtOnce()
    {
        auto env = std::make_shared<ScriptedChunkEnvironment>();
        DelegateRecorder recorder;
        auto worker = makeWorker(env, realConfig(), recorder);
        worker->setDidFirstSeal(true);
        env->captured = env->sealed = 600 * kRate;
        // A pause around 290 s.
        env->audio = [](qint64 f) { return f >= 288 * kRate && f < 292 * kRate ? 0.0f : 0.5f; };
        runTask(worker->start());
        QTRY_COMPARE(worker->journal().chunks.size(), 1);
        QCOMPARE(worker->journal().chunks[0].endFrame, 290 * kRate);
        QCOMPARE(env->seals, 0);
        env->captured = 899 * kRate;
        runPasses(*env, 3);
        QCOMPARE(env->seals, 0);
        env->captured = 900 * kRate;
        QTRY_COMPARE(env->seals, 1);
        runTask(worker->cancel());
        QCOMPARE(env->activeCalls.last(), false);
    }

    void autosaveFailuresReportOnceAndStopOnTheThird()
    {
        auto env = std::make_shared<ScriptedChunkEnvironment>();
        DelegateRecorder recorder;
        auto worker = makeWorker(env, smallConfig(), recorder);
        // start, chunk 1, chunk 2 (succeeds), chunks 3, 4, 5
        env->writeFailures = {true, true, false, true, true, true};
        runTask(worker->start());
        env->captured = 10 * kRate;
        QTRY_VERIFY(worker->isStopped());
        QCOMPARE(worker->stopReason(), std::optional(ChunkWorker::StopReason::journalPersistFailed));
        QCOMPARE(recorder.stops, QStringList{ChunkWorker::message(ChunkWorker::StopReason::journalPersistFailed)});
        QList<std::pair<qint64, QString>> sessionIssues;
        for (const auto &issue : recorder.issues) {
            if (issue.first == -1)
                sessionIssues.append(issue);
        }
        QCOMPARE(sessionIssues.size(), 2); // the first failure of each run
        QVERIFY(sessionIssues[0].second.startsWith(u"Couldn't autosave this session for recovery: No space left"_qs));
        QCOMPARE(recorder.autosaves, 1);
        QCOMPARE(worker->journal().chunks.size(), 5);
        QVERIFY(worker->journal().lastAutosaveAt.has_value());
    }

    void capWinsOverLowDiskAndTheFirstReasonStays()
    {
        auto env = std::make_shared<ScriptedChunkEnvironment>();
        DelegateRecorder recorder;
        ChunkWorkerConfig config = realConfig();
        config.sessionCapFrames = 60 * kRate;
        auto worker = makeWorker(env, config, recorder);
        env->captured = 60 * kRate;
        env->diskLow = true;
        runTask(worker->start());
        QTRY_VERIFY(worker->isStopped());
        QCOMPARE(worker->stopReason(), std::optional(ChunkWorker::StopReason::sessionCap));
        worker->requestStop(ChunkWorker::StopReason::diskHeadroomLow, u"again"_qs);
        QCOMPARE(worker->stopReason(), std::optional(ChunkWorker::StopReason::sessionCap));
        QCOMPARE(recorder.stops, QStringList{u"Reached the maximum session length. Finishing up your dictation…"_qs});
        runTask(worker->finish());
    }

    void chunkTextsFollowWhatThePipelineCouldDo()
    {
        auto env = std::make_shared<ScriptedChunkEnvironment>();
        DelegateRecorder recorder;
        auto worker = makeWorker(env, smallConfig(), recorder);
        int call = 0;
        env->transcriptFor = [&call](FrameRange) -> std::optional<QString> {
            switch (call++) {
            case 0:
                return u" \n\t "_qs; // only white space
            case 1:
                return std::nullopt;
            default:
                return u"  plain words here "_qs;
            }
        };
        env->captured = env->sealed = 4 * kRate;
        worker->setDidFirstSeal(true);
        runTask(worker->start());
        QTRY_COMPARE(worker->journal().chunks.size(), 3);
        env->refinementAvailable = true; // a model finished loading
        const ChunkWorker::Result result = runTask(worker->finish());
        const QList<ChunkRecord> &chunks = result.journal.chunks;
        QCOMPARE(chunks.size(), 4);
        QCOMPARE(chunks[0].status, ChunkStatus::transcribed);
        QCOMPARE(chunks[0].rawText, std::optional<QString>(u" \n\t "_qs));
        QCOMPARE(chunks[0].wordCount, 0);
        QCOMPARE(chunks[1].rawText, std::optional<QString>(QString()));
        QCOMPARE(chunks[2].status, ChunkStatus::transcribed);
        QCOMPARE(chunks[2].wordCount, 3);
        QVERIFY(!chunks[2].refinedText);
        QCOMPARE(chunks[3].status, ChunkStatus::refined);
        QCOMPARE(chunks[3].refinedText, std::optional<QString>(u"PLAIN WORDS HERE"_qs));
        QCOMPARE(result.assembledText, u"plain words here\n\nPLAIN WORDS HERE"_qs);
        QCOMPARE(result.rawAssembledText, u"plain words here\n\nplain words here"_qs);
        QCOMPARE(recorder.progress.last(), (LongSessionChunkProgress{4, 4}));
    }

    void wordTimingsAreShiftedOrDroppedWhenIncomplete_data()
    {
        QTest::addColumn<bool>("oneChunkWithout");
        QTest::addRow("every chunk timed") << false;
        QTest::addRow("one chunk without timings") << true;
    }

    void wordTimingsAreShiftedOrDroppedWhenIncomplete()
    {
        QFETCH(bool, oneChunkWithout);
        auto env = std::make_shared<ScriptedChunkEnvironment>();
        DelegateRecorder recorder;
        auto worker = makeWorker(env, smallConfig(), recorder, true);
        env->timedFor = [&](FrameRange r) -> std::optional<TimedTranscript> {
            if (oneChunkWithout && r.lower > 0)
                return TimedTranscript{u"late"_qs, std::nullopt};
            return TimedTranscript{u"word"_qs, QList<TimedWord>{{u"word"_qs, 0.25, 0.5}}};
        };
        env->captured = env->sealed = 2 * kRate;
        worker->setDidFirstSeal(true);
        const ChunkWorker::Result result = runTask(worker->finish());
        QCOMPARE(result.chunkCount, 2);
        if (oneChunkWithout) {
            QVERIFY(!result.timedWords);
        } else {
            QCOMPARE(result.timedWords->size(), 2);
            QCOMPARE(result.timedWords->at(1), (TimedWord{u"word"_qs, 1.25, 1.5}));
        }
    }

    void lowDiskLeavesTheUnsealedTailJournaledForRecovery()
    {
        auto env = std::make_shared<ScriptedChunkEnvironment>();
        DelegateRecorder recorder;
        auto worker = makeWorker(env, smallConfig(), recorder);
        worker->setDidFirstSeal(true);
        env->sealed = 3 * kRate;
        env->captured = 5 * kRate + 500;
        env->diskLow = true;
        runTask(worker->start());
        QTRY_VERIFY(worker->isStopped());
        const ChunkWorker::Result result = runTask(worker->finish());
        QCOMPARE(env->seals, 0); // the final pass does not seal on a full disk
        QVERIFY(!result.drainComplete);
        QCOMPARE(ranges(result.journal).mid(3),
                 (QList<std::pair<qint64, qint64>>{
                     {3 * kRate, 4 * kRate}, {4 * kRate, 5 * kRate}, {5 * kRate, 5 * kRate + 500}}));
        for (const ChunkRecord &tail : result.journal.chunks.mid(3))
            QVERIFY(tail.status == ChunkStatus::failed && !tail.rawText);
        QCOMPARE(env->written.last(), result.journal);
    }

    void finishReprocessesAChunkItCancelled()
    {
        auto env = std::make_shared<ScriptedChunkEnvironment>();
        DelegateRecorder recorder;
        auto worker = makeWorker(env, smallConfig(), recorder);
        worker->setDidFirstSeal(true);
        env->captured = env->sealed = 3 * kRate;
        env->holdNextTranscription = true;
        runTask(worker->start());
        QTRY_VERIFY(env->lastRead.upper > 0);
        const ChunkWorker::Result result = runTask(worker->finish());
        QCOMPARE(result.journal.chunks[0].index, 0);
        QCOMPARE(result.journal.chunks[0].startFrame, 0);
        QCOMPARE(result.chunkCount, 3);
        QCOMPARE(env->transcribed.first(), (FrameRange{0, kRate}));
        QVERIFY(recorder.issues.isEmpty());
    }

    // Cancel Processing during the drain: the chunk in hand gives its index back, nothing more is
    // transcribed, and the audio not yet cut is journaled so the session stays recoverable.
    void cancelledDrainJournalsTheRestForRecovery()
    {
        auto env = std::make_shared<ScriptedChunkEnvironment>();
        DelegateRecorder recorder;
        auto worker = makeWorker(env, smallConfig(), recorder);
        worker->setDidFirstSeal(true);
        env->captured = env->sealed = 3 * kRate;
        env->holdNextTranscription = true;
        std::stop_source cancel;
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            if (env->lastRead.upper > 0)
                cancel.request_stop();
        });
        watcher.start(1);
        const ChunkWorker::Result result = runTask(worker->finish(cancel.get_token()));
        QVERIFY(!result.drainComplete);
        QCOMPARE(ranges(result.journal),
                 (QList<std::pair<qint64, qint64>>{{0, kRate}, {kRate, 2 * kRate}, {2 * kRate, 3 * kRate}}));
        QCOMPARE(result.journal.chunks[0].index, 0);
        for (const ChunkRecord &tail : result.journal.chunks)
            QVERIFY(tail.status == ChunkStatus::failed && !tail.rawText);
        QVERIFY(env->transcribed.isEmpty());
    }

    void failedSealIsReportedAndRecordingGoesOn()
    {
        auto env = std::make_shared<ScriptedChunkEnvironment>();
        DelegateRecorder recorder;
        auto worker = makeWorker(env, smallConfig(), recorder);
        env->sealFails = true;
        env->captured = 3 * kRate;
        runTask(worker->start());
        runPasses(*env, 2);
        QVERIFY(!worker->didFirstSeal());
        QVERIFY(!recorder.issues.isEmpty());
        QCOMPARE(recorder.issues.first(),
                 (std::pair<qint64, QString>{-1, u"Couldn't save an audio checkpoint: The disk is full."_qs}));
        QVERIFY(worker->journal().chunks.isEmpty());
        runTask(worker->cancel());
    }

    void assemblesInIndexOrderPreferringRefinedText()
    {
        const QList<ChunkRecord> records{
            {2, 0, 0, 0, 0, 0, ChunkStatus::failed, u" raw two "_qs, std::nullopt},
            {0, 0, 0, 0, 0, 0, ChunkStatus::refined, u"raw zero"_qs, u"Refined zero."_qs},
            {1, 0, 0, 0, 0, 0, ChunkStatus::failed, std::nullopt, std::nullopt},
        };
        QCOMPARE(ChunkWorker::assembleChunkTexts(records), (QStringList{u"Refined zero."_qs, u"raw two"_qs}));
        QCOMPARE(ChunkWorker::assembleRawText(records), u"raw zero\n\nraw two"_qs);
    }
};

QTEST_GUILESS_MAIN(TestChunkWorker)
#include "tst_chunkworker.moc"
