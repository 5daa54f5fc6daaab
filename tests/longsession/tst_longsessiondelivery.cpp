#include "SharedCore/longsession/chunking/LongSessionDelivery.h"

#include "tests/shared/TestTasks.h"

#include "platform/audio/AudioFileIO.h"
#include "support/Async.h"

#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;
using namespace quorvel::LongSessionNotes;


namespace {

ChunkRecord chunk(qint64 index, ChunkStatus status, std::optional<QString> raw, std::optional<QString> refined,
                  double endTime = 0)
{
    return {index, index * 100, index * 100 + 100, 0, endTime, 0, status, raw, refined};
}

SessionJournal journalOf(QList<ChunkRecord> chunks, const QString &style = u"polished"_qs)
{
    SessionJournal journal;
    journal.sessionID = QUuid::createUuid();
    journal.startedAt = QDateTime::currentDateTimeUtc();
    journal.style = style;
    journal.chunks = chunks;
    return journal;
}

// Everything the finish and the recovery tell the coordinator, recorded.
struct Recorder {
    QString progress;
    std::optional<QString> lastError;
    std::optional<QString> infoMessage;
    QList<bool> phases;
    QList<TranscriptEntry> history;
    QStringList clipboard;
    QStringList announcements;
    QString processedText;
    QList<std::pair<std::optional<qint64>, std::optional<QString>>> speakerLabels;

    LongSessionDeliveryHost host(FinalPassRefining *pass)
    {
        LongSessionDeliveryHost h;
        h.setSpeakerLabels = [this](std::optional<qint64> count, std::optional<QString> text) {
            speakerLabels.append({count, text});
        };
        h.setProgressMessage = [this](const QString &t) { progress = t; };
        h.setLastError = [this](const QString &t) { lastError = t; };
        h.setInfoMessage = [this](const QString &t) { infoMessage = t; };
        h.setReviewingCoherence = [this](bool on) { phases.append(on); };
        h.publishTexts = [this](const QString &, const QString &processed) { processedText = processed; };
        h.addToHistory = [this](const TranscriptEntry &e) { history.append(e); };
        h.copyToClipboard = [this](const QString &t) { clipboard.append(t); };
        h.announce = [this](const QString &t) { announcements.append(t); };
        h.finalPass = pass;
        return h;
    }
};

class ScriptedFinalPass : public FinalPassRefining
{
public:
    enum class Mode { smooth, blank, fail };
    Mode mode = Mode::smooth;
    QList<RefinementRouting> routings;
    QCoro::Task<FinalPassResult> runLongSessionFinalPass(QString assembled, QStringList, QString, qint64,
                                                         std::optional<SpeakerSeparationResult>,
                                                         RefinementRouting routing, std::stop_token stop) override
    {
        routings.append(routing);
        if (stop.stop_requested())
            throw CancellationError();
        if (mode == Mode::fail)
            throw std::runtime_error("The model stopped.");
        if (mode == Mode::blank)
            co_return FinalPassResult{u"  "_qs, u"ignored"_qs};
        co_return FinalPassResult{assembled.replace(u"\n\n"_qs, u" "_qs), std::nullopt};
    }
};

class ScriptedRefiner : public RecoverySegmentRefining
{
public:
    QList<qsizetype> transcribed;
    int failAt = -1;
    QCoro::Task<QString> transcribeSegment(std::vector<float> samples) override
    {
        if (transcribed.size() == failAt) {
            transcribed.append(-1);
            throw std::runtime_error("The engine failed.");
        }
        transcribed.append(qsizetype(samples.size()));
        co_return QStringLiteral("heard %1 frames").arg(samples.size());
    }
    QCoro::Task<QString> refineSegment(QString text, RefinementStyle) override { co_return text; }
};

// Serves any range as silence-free samples.
class EndlessReader : public RecoverySegmentReading
{
public:
    int reads = 0;
    QCoro::Task<std::optional<std::vector<float>>> readSamples(qint64 lower, qint64 upper) override
    {
        ++reads;
        co_return std::vector<float>(size_t(upper - lower), 0.5f);
    }
};

class Finalizer : public RecoverySessionFinalizing
{
public:
    QList<QUuid> finalized;
    void finalizeSession(const QUuid &id) override { finalized.append(id); }
};

ChunkWorker::Result resultOf(const SessionJournal &journal, bool drainComplete = true)
{
    ChunkWorker::Result result;
    result.journal = journal;
    result.assembledText = ChunkWorker::assembleChunkTexts(journal.chunks).join(u"\n\n"_qs);
    result.rawAssembledText = ChunkWorker::assembleRawText(journal.chunks);
    result.chunkCount = journal.chunks.size();
    result.producedAnySeal = true;
    result.routing = RefinementRouting::forStyle(sessionStyle(journal));
    result.drainComplete = drainComplete;
    return result;
}

} // namespace

class TestLongSessionDelivery : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void notes_data()
    {
        QTest::addColumn<QList<ChunkRecord>>("chunks");
        QTest::addColumn<int>("untranscribed");
        QTest::addColumn<bool>("keptRaw");
        QTest::addRow("all refined") << QList<ChunkRecord>{chunk(0, ChunkStatus::refined, u"a"_qs, u"A"_qs)} << 0
                                     << false;
        QTest::addRow("none refined") << QList<ChunkRecord>{chunk(0, ChunkStatus::transcribed, u"a"_qs, {})} << 0
                                      << false;
        QTest::addRow("mixed, one failed without text")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::refined, u"a"_qs, u"A"_qs),
                                  chunk(1, ChunkStatus::failed, u"b"_qs, {}),
                                  chunk(2, ChunkStatus::failed, u" "_qs, {})}
            << 1 << true;
    }

    void notes()
    {
        QFETCH(QList<ChunkRecord>, chunks);
        QFETCH(int, untranscribed);
        QFETCH(bool, keptRaw);
        const SessionJournal journal = journalOf(chunks);
        QCOMPARE(untranscribedChunkCount(journal), untranscribed);
        QCOMPARE(hasChunksKeptRaw(journal), keptRaw);
        QCOMPARE(longSessionResultNote(false, true, journal), std::nullopt);
        if (keptRaw)
            QCOMPARE(longSessionResultNote(true, true, journal), std::optional(untranscribedNote + u' ' + keptRawNote));
    }

    void durationRoundsHalvesAway()
    {
        QCOMPARE(duration({chunk(0, ChunkStatus::refined, {}, {}, 5400.4)}), std::optional<qint64>(5400));
        QCOMPARE(duration({chunk(0, ChunkStatus::refined, {}, {}, 5400.5)}), std::optional<qint64>(5401));
        QCOMPARE(duration({}), std::nullopt);
    }

    void finishDeliversAndDecidesWhatToKeep_data()
    {
        QTest::addColumn<QList<ChunkRecord>>("chunks");
        QTest::addColumn<QString>("style");
        QTest::addColumn<int>("passMode");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("delivered");
        QTest::addColumn<QString>("messageEnd"); // of infoMessage, or the lastError when nothing is delivered
        using M = ScriptedFinalPass::Mode;
        const int cancelled = -1; // the user's Cancel Processing reaches the pass
        const QString ready = u" words copied to the clipboard. Press Ctrl+V to paste."_qs;
        QTest::addRow("smoothed and removed")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::refined, u"a"_qs, u"two words"_qs),
                                  chunk(1, ChunkStatus::refined, u"b"_qs, u"third"_qs, 65)}
            << u"polished"_qs << int(M::smooth) << false << u"two words third"_qs << u"— 3"_qs + ready;
        QTest::addRow("a chunk without text keeps the session")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::refined, u"a"_qs, u"Kept."_qs),
                                  chunk(1, ChunkStatus::failed, {}, {})}
            << u"polished"_qs << int(M::smooth) << true << u"Kept."_qs << untranscribedNote;
        QTest::addRow("blank refinements with raw text: kept, nothing delivered")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::refined, u"raw"_qs, u" "_qs)} << u"polished"_qs
            << int(M::smooth) << true << QString() << keptForRetryMessage;
        QTest::addRow("chunks without any speech: removed")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::transcribed, u""_qs, {})} << u"polished"_qs << int(M::smooth)
            << false << QString() << noSpeechMessage;
        QTest::addRow("failed final pass delivers the chunks")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::refined, u"a"_qs, u"One."_qs),
                                  chunk(1, ChunkStatus::refined, u"b"_qs, u"Two."_qs)}
            << u"email"_qs << int(M::fail) << false << u"One.\n\nTwo."_qs << u"— 2"_qs + ready;
        QTest::addRow("cancelled final pass delivers the chunks without an error")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::refined, u"a"_qs, u"One."_qs),
                                  chunk(1, ChunkStatus::refined, u"b"_qs, u"Two."_qs)}
            << u"email"_qs << cancelled << false << u"One.\n\nTwo."_qs << u"— 2"_qs + ready;
        QTest::addRow("blank final pass delivers the chunks")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::refined, u"a"_qs, u"One."_qs)} << u"polished"_qs
            << int(M::blank) << false << u"One."_qs << u"— 1"_qs + ready;
        QTest::addRow("code comment has no final pass")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::refined, u"a"_qs, u"// x"_qs),
                                  chunk(1, ChunkStatus::refined, u"b"_qs, u"// y"_qs)}
            << u"codeComment"_qs << int(M::smooth) << false << u"// x\n\n// y"_qs << u"— 4"_qs + ready;
        QTest::addRow("some chunks kept raw")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::refined, u"a"_qs, u"One."_qs),
                                  chunk(1, ChunkStatus::failed, u"two"_qs, {})}
            << u"verbatim"_qs << int(M::smooth) << false << u"One. two"_qs << keptRawNote;
    }

    void finishDeliversAndDecidesWhatToKeep()
    {
        QFETCH(QList<ChunkRecord>, chunks);
        QFETCH(QString, style);
        QFETCH(int, passMode);
        QFETCH(bool, kept);
        QFETCH(QString, delivered);
        QFETCH(QString, messageEnd);
        SessionStore store(
            m_dir.filePath(u"Sessions"_qs), [] { return QDateTime::currentDateTimeUtc(); }, 3, 259200, 21600);
        const SessionHandle handle = store.createSession(style, QDateTime::currentDateTimeUtc());
        ScriptedFinalPass pass;
        pass.mode = passMode < 0 ? ScriptedFinalPass::Mode::smooth : ScriptedFinalPass::Mode(passMode);
        Recorder recorder;
        LongSessionFinishRequest request;
        request.result = resultOf(journalOf(chunks, style));
        request.handle = handle;
        request.languageModelLoaded = true;
        std::stop_source cancel;
        if (passMode < 0)
            cancel.request_stop();
        request.stop = cancel.get_token();
        if (passMode == int(ScriptedFinalPass::Mode::fail))
            QTest::ignoreMessage(
                QtCriticalMsg,
                "Long-session final pass failed — delivering the per-chunk assembly: The model stopped.");
        if (kept)
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Long session KEPT for recovery"_qs));
        const LongSessionFinishOutcome outcome = runTask(finishLongSession(request, recorder.host(&pass), store));

        QCOMPARE(outcome.kept, kept);
        QCOMPARE(QFileInfo::exists(handle.directoryURL), kept);
        QCOMPARE(outcome.deliveredText, delivered);
        if (delivered.isEmpty()) {
            QCOMPARE(recorder.lastError, std::optional(messageEnd));
            QVERIFY(recorder.history.isEmpty() && recorder.clipboard.isEmpty());
        } else {
            QCOMPARE(recorder.clipboard, QStringList{delivered});
            QCOMPARE(recorder.history.size(), 1);
            QCOMPARE(recorder.history[0].refinedText, delivered);
            QCOMPARE(recorder.history[0].style, fromRaw<RefinementStyle>(style).value());
            QVERIFY2(recorder.infoMessage->startsWith(u"Long session ready — "_qs), qPrintable(*recorder.infoMessage));
            QVERIFY2(recorder.infoMessage->endsWith(messageEnd), qPrintable(*recorder.infoMessage));
            QCOMPARE(recorder.announcements, QStringList{u"Long session transcript ready"_qs});
        }
        const bool passRuns = style != u"codeComment"_qs && !request.result.assembledText.isEmpty();
        QCOMPARE(recorder.phases, passRuns ? (QList<bool>{true, false}) : QList<bool>{});
        if (passMode == int(ScriptedFinalPass::Mode::fail))
            QCOMPARE(recorder.lastError, std::optional(finalPassFailedMessage));
        if (passMode < 0)
            QCOMPARE(recorder.lastError, std::nullopt);
    }

    // A final pass that fails leaves the per-chunk text; that is an error for the user only when a
    // language model could have run it. Without one the per-chunk text simply is the result.
    void failedFinalPassIsAnErrorOnlyWithAModel_data()
    {
        QTest::addColumn<bool>("recovery");
        QTest::addColumn<bool>("modelLoaded");
        QTest::addRow("finish, model loaded") << false << true;
        QTest::addRow("finish, no model") << false << false;
        QTest::addRow("recovery, model loaded") << true << true;
        QTest::addRow("recovery, no model") << true << false;
    }
    void failedFinalPassIsAnErrorOnlyWithAModel()
    {
        QFETCH(bool, recovery);
        QFETCH(bool, modelLoaded);
        const SessionJournal journal = journalOf({chunk(0, ChunkStatus::refined, u"a"_qs, u"One."_qs),
                                                  chunk(1, ChunkStatus::refined, u"b"_qs, u"Two."_qs, 65)});
        ScriptedFinalPass pass;
        pass.mode = ScriptedFinalPass::Mode::fail;
        Recorder recorder;
        if (modelLoaded)
            QTest::ignoreMessage(
                QtCriticalMsg,
                "Long-session final pass failed — delivering the per-chunk assembly: The model stopped.");
        else
            QTest::ignoreMessage(QtInfoMsg,
                                 QRegularExpression(u"^Long-session final pass not run — no language "
                                                    u"model is loaded; delivering the per-chunk transcript"_qs));
        if (recovery) {
            RecoveredSession session{QUuid::createUuid(), m_dir.filePath(u"x"_qs), journal, {}};
            EndlessReader reader;
            ScriptedRefiner refiner;
            Finalizer finalizer;
            runTask(recoverSession(session, reader, refiner, modelLoaded, recorder.host(&pass), finalizer));
        } else {
            SessionStore store(
                m_dir.filePath(u"Pass"_qs), [] { return QDateTime::currentDateTimeUtc(); }, 3, 259200, 21600);
            LongSessionFinishRequest request;
            request.result = resultOf(journal);
            request.handle = store.createSession(u"polished"_qs, QDateTime::currentDateTimeUtc());
            request.languageModelLoaded = modelLoaded;
            runTask(finishLongSession(request, recorder.host(&pass), store));
        }
        QCOMPARE(pass.routings.size(), 1);
        QCOMPARE(recorder.clipboard, QStringList{u"One.\n\nTwo."_qs});
        QCOMPARE(recorder.history.size(), 1);
        QCOMPARE(recorder.lastError, modelLoaded ? std::optional(finalPassFailedMessage) : std::nullopt);
    }

    // A session's entry is stored as rewritten only when a language model rewrote its text (its
    // chunks, or the final pass): a pass that only joined raw chunks, one that could not run, and
    // a model that handed back the same words leave no refined text. The raw text always stays.
    void storedAsRewrittenOnlyWhenAModelRewrote_data()
    {
        QTest::addColumn<bool>("recovery");
        QTest::addColumn<bool>("modelLoaded");
        QTest::addColumn<QList<ChunkRecord>>("chunks");
        QTest::addColumn<int>("passMode");
        QTest::addColumn<QString>("stored");
        using M = ScriptedFinalPass::Mode;
        const QList<ChunkRecord> raw{chunk(0, ChunkStatus::transcribed, u"a"_qs, {}),
                                     chunk(1, ChunkStatus::transcribed, u"b"_qs, {}, 65)};
        const QList<ChunkRecord> refined{chunk(0, ChunkStatus::refined, u"a"_qs, u"One."_qs),
                                         chunk(1, ChunkStatus::refined, u"b"_qs, u"Two."_qs, 65)};
        const QList<ChunkRecord> single{chunk(0, ChunkStatus::transcribed, u"same words"_qs, {}, 30)};
        QTest::addRow("finish, no model, a pass that only joined")
            << false << false << raw << int(M::smooth) << QString();
        QTest::addRow("recovery, no model, a pass that only joined")
            << true << false << raw << int(M::smooth) << QString();
        QTest::addRow("finish, no model, pass not run") << false << false << raw << int(M::fail) << QString();
        QTest::addRow("recovery, no model, pass not run") << true << false << raw << int(M::fail) << QString();
        QTest::addRow("finish, the model rewrote it") << false << true << raw << int(M::smooth) << u"a b"_qs;
        QTest::addRow("recovery, the model rewrote it") << true << true << raw << int(M::smooth) << u"a b"_qs;
        QTest::addRow("finish, refined chunks, pass failed")
            << false << true << refined << int(M::fail) << u"One.\n\nTwo."_qs;
        QTest::addRow("recovery without a model of chunks refined before")
            << true << false << refined << int(M::fail) << u"One.\n\nTwo."_qs;
        QTest::addRow("finish, the model changed nothing") << false << true << single << int(M::smooth) << QString();
        QTest::addRow("recovery, the model changed nothing") << true << true << single << int(M::smooth) << QString();
    }
    void storedAsRewrittenOnlyWhenAModelRewrote()
    {
        QFETCH(bool, recovery);
        QFETCH(bool, modelLoaded);
        QFETCH(QList<ChunkRecord>, chunks);
        QFETCH(int, passMode);
        QFETCH(QString, stored);
        const SessionJournal journal = journalOf(chunks);
        ScriptedFinalPass pass;
        pass.mode = ScriptedFinalPass::Mode(passMode);
        Recorder recorder;
        if (modelLoaded && pass.mode == ScriptedFinalPass::Mode::fail)
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Long-session final pass failed"_qs));
        if (recovery) {
            RecoveredSession session{QUuid::createUuid(), m_dir.filePath(u"x"_qs), journal, {}};
            EndlessReader reader;
            ScriptedRefiner refiner;
            Finalizer finalizer;
            runTask(recoverSession(session, reader, refiner, modelLoaded, recorder.host(&pass), finalizer));
        } else {
            SessionStore store(
                m_dir.filePath(u"Stored"_qs), [] { return QDateTime::currentDateTimeUtc(); }, 3, 259200, 21600);
            LongSessionFinishRequest request;
            request.result = resultOf(journal);
            request.handle = store.createSession(u"polished"_qs, QDateTime::currentDateTimeUtc());
            request.languageModelLoaded = modelLoaded;
            runTask(finishLongSession(request, recorder.host(&pass), store));
        }
        QCOMPARE(recorder.history.size(), 1);
        QCOMPARE(recorder.history[0].rawTranscript, ChunkWorker::assembleRawText(chunks));
        QCOMPARE(recorder.history[0].refinedText, stored);
        QVERIFY(!recorder.history[0].refinedByUser);
        // What was delivered reaches the clipboard either way.
        QCOMPARE(recorder.clipboard.size(), 1);
        QVERIFY(!recorder.clipboard[0].isEmpty());
    }

    // Separation runs for sessions of 10 s to 5,400 s; the labels reach the history and the
    // pipeline, except a meeting-notes session's when its pass did not apply.
    void speakerLabels_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<double>("endTime");
        QTest::addColumn<int>("passMode");
        QTest::addColumn<bool>("separates");
        QTest::addColumn<bool>("labelsKept");
        QTest::addColumn<qint64>("pipelineCount"); // -1: none
        using M = ScriptedFinalPass::Mode;
        QTest::addRow("meeting notes ending at 5,400.4 s") << u"meetingNotes"_qs << 5400.4 << int(M::smooth) << true
                                                          << true << qint64(2);
        QTest::addRow("meeting notes ending at 5,400.5 s") << u"meetingNotes"_qs << 5400.5 << int(M::smooth) << false
                                                          << false << qint64(-1);
        QTest::addRow("meeting notes whose pass failed") << u"meetingNotes"_qs << 120.0 << int(M::fail) << true
                                                        << false << qint64(-1);
        QTest::addRow("polished: labels kept, no pipeline count")
            << u"polished"_qs << 120.0 << int(M::smooth) << true << true << qint64(-1);
        QTest::addRow("9 s is too short") << u"polished"_qs << 9.0 << int(M::smooth) << false << false << qint64(-1);
    }
    void speakerLabels()
    {
        QFETCH(QString, style);
        QFETCH(double, endTime);
        QFETCH(int, passMode);
        QFETCH(bool, separates);
        QFETCH(bool, labelsKept);
        QFETCH(qint64, pipelineCount);
        SessionStore store(
            m_dir.filePath(u"Labels"_qs), [] { return QDateTime::currentDateTimeUtc(); }, 3, 259200, 21600);
        LongSessionFinishRequest request;
        request.result = resultOf(journalOf({chunk(0, ChunkStatus::refined, u"a b"_qs, u"A b."_qs, endTime)}, style));
        request.result.timedWords = QList<TimedWord>{{u"a"_qs, 0, 1}, {u"b"_qs, 1, 2}};
        request.handle = store.createSession(style, QDateTime::currentDateTimeUtc());
        request.speakerSeparationEnabled = true;
        request.languageModelLoaded = true;
        const QString labeled = u"Speaker 1: a\n\nSpeaker 2: b"_qs;
        bool separated = false;
        request.separateSpeakers = [&](QList<TimedWord>) -> QCoro::Task<std::optional<SpeakerSeparationResult>> {
            separated = true;
            co_return SpeakerSeparationResult{labeled, {u"1"_qs, u"2"_qs}, 2};
        };
        ScriptedFinalPass pass;
        pass.mode = ScriptedFinalPass::Mode(passMode);
        if (pass.mode == ScriptedFinalPass::Mode::fail)
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Long-session final pass failed"_qs));
        Recorder recorder;
        runTask(finishLongSession(request, recorder.host(&pass), store));

        QCOMPARE(separated, separates);
        QCOMPARE(recorder.history.size(), 1);
        QCOMPARE(recorder.history[0].speakerCount, labelsKept ? std::optional<qint64>(2) : std::nullopt);
        QCOMPARE(recorder.history[0].labeledRawText, labelsKept ? std::optional(labeled) : std::nullopt);
        // Cleared when the finish begins, set with the delivered text.
        QCOMPARE(recorder.speakerLabels.size(), 2);
        QCOMPARE(recorder.speakerLabels[0], (std::pair<std::optional<qint64>, std::optional<QString>>{}));
        QCOMPARE(recorder.speakerLabels[1].first,
                 pipelineCount < 0 ? std::nullopt : std::optional<qint64>(pipelineCount));
        QCOMPARE(recorder.speakerLabels[1].second, labelsKept ? std::optional(labeled) : std::nullopt);
        if (style == u"meetingNotes"_qs && separates && !labelsKept)
            QVERIFY(recorder.infoMessage->endsWith(u' ' + noSpeakerLabelsNote));
    }

    void meetingNotesWithoutModelSaysLabelsWereUnavailable()
    {
        SessionStore store(
            m_dir.filePath(u"Meeting"_qs), [] { return QDateTime::currentDateTimeUtc(); }, 3, 259200, 21600);
        const SessionHandle handle = store.createSession(u"meetingNotes"_qs, QDateTime::currentDateTimeUtc());
        LongSessionFinishRequest request;
        request.result =
            resultOf(journalOf({chunk(0, ChunkStatus::refined, u"a"_qs, u"Notes."_qs, 120)}, u"meetingNotes"_qs));
        request.result.timedWords = QList<TimedWord>{{u"a"_qs, 0, 1}};
        request.handle = handle;
        request.speakerSeparationEnabled = true;
        request.languageModelLoaded = false;
        bool separated = false;
        request.separateSpeakers = [&](QList<TimedWord>) -> QCoro::Task<std::optional<SpeakerSeparationResult>> {
            separated = true;
            co_return std::nullopt;
        };
        ScriptedFinalPass pass;
        Recorder recorder;
        runTask(finishLongSession(request, recorder.host(&pass), store));
        QVERIFY(!separated);
        QVERIFY(recorder.infoMessage->endsWith(u' ' + noSpeakerLabelsNote));
        QVERIFY(!recorder.history[0].speakerCount);
    }

    void recoveryRebuildsTheText_data()
    {
        QTest::addColumn<QList<ChunkRecord>>("chunks");
        QTest::addColumn<QString>("style");
        QTest::addColumn<int>("failTranscriptionAt");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<int>("reads");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("infoEnd");
        QTest::addRow("no chunks: nothing to recover")
            << QList<ChunkRecord>{} << u"polished"_qs << -1 << true << 0
            << u"Couldn't recover this session — its audio was already cleared and no text had been saved."_qs
            << QString();
        QTest::addRow("all refined: no audio read")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::refined, u"a"_qs, u"One."_qs),
                                  chunk(1, ChunkStatus::refined, u"b"_qs, u"Two."_qs)}
            << u"polished"_qs << -1 << true << 0 << QString() << u"— copied to the clipboard. Press Ctrl+V to paste."_qs;
        QTest::addRow("a failed transcription keeps the session")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::failed, {}, {}), chunk(1, ChunkStatus::failed, {}, {})}
            << u"polished"_qs << 0 << false << 2 << QString() << u' ' + untranscribedNote;
        QTest::addRow("every transcription fails")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::failed, {}, {})} << u"polished"_qs << 0 << false << 1
            << u"Couldn't transcribe the recovered audio just now — your recording is safe. Click Transcribe to try again."_qs
            << QString();
        QTest::addRow("unknown style reads as polished")
            << QList<ChunkRecord>{chunk(0, ChunkStatus::failed, u"raw"_qs, {})} << u"sonnet"_qs << -1 << true << 0
            << QString() << u"Press Ctrl+V to paste."_qs;
    }

    void recoveryRebuildsTheText()
    {
        QFETCH(QList<ChunkRecord>, chunks);
        QFETCH(QString, style);
        QFETCH(int, failTranscriptionAt);
        QFETCH(bool, removed);
        QFETCH(int, reads);
        QFETCH(QString, error);
        QFETCH(QString, infoEnd);
        RecoveredSession session{QUuid::createUuid(), m_dir.filePath(u"x"_qs), journalOf(chunks, style), {}};
        EndlessReader reader;
        ScriptedRefiner refiner;
        refiner.failAt = failTranscriptionAt;
        if (failTranscriptionAt >= 0)
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Recovery re-transcribe failed for chunk 0: "_qs));
        ScriptedFinalPass pass;
        Recorder recorder;
        Finalizer finalizer;
        const SessionRecoveryOutcome outcome =
            runTask(recoverSession(session, reader, refiner, false, recorder.host(&pass), finalizer));
        QCOMPARE(outcome.removed, removed);
        QCOMPARE(finalizer.finalized, removed ? QList<QUuid>{session.id} : QList<QUuid>{});
        QCOMPARE(reader.reads, reads);
        if (!error.isEmpty())
            QCOMPARE(recorder.lastError, std::optional(error));
        if (!infoEnd.isEmpty()) {
            QVERIFY(recorder.infoMessage->startsWith(u"Recovered "_qs));
            QVERIFY2(recorder.infoMessage->endsWith(infoEnd), qPrintable(*recorder.infoMessage));
            QCOMPARE(recorder.history.size(), 1);
            QCOMPARE(recorder.history[0].style, fromRaw<RefinementStyle>(style).value_or(RefinementStyle::polished));
            QCOMPARE(pass.routings, QList<RefinementRouting>{RefinementRouting::forStyle(recorder.history[0].style)});
        }
    }

    // Audio that reached the disk after the last journaled chunk is part of the recovered text.
    void recoveryTranscribesAudioPastTheJournal()
    {
        QTemporaryDir dir;
        auto writer = SndfileAudioFileIO::shared()->createCaf(dir.filePath(u"spool-A.caf"_qs), 16000, 1);
        const std::vector<float> samples(size_t(16000 * 7), 0.4f);
        writer->write(samples.data(), qint64(samples.size()));
        writer.reset();
        RecoveredSession session{QUuid::createUuid(),
                                 dir.path(),
                                 journalOf({{0, 0, 16000 * 2, 0, 2, 1, ChunkStatus::transcribed, u"first"_qs, {}}}),
                                 {dir.filePath(u"spool-A.caf"_qs)}};
        RecoverySegmentReader reader(session.existingSegmentURLs);
        ScriptedRefiner refiner;
        Recorder recorder;
        Finalizer finalizer;
        runTask(recoverSession(session, reader, refiner, false, recorder.host(nullptr), finalizer));
        QCOMPARE(refiner.transcribed, QList<qsizetype>{16000 * 5});
        QCOMPARE(recorder.clipboard, QStringList{u"first\n\nheard 80000 frames"_qs});
        QCOMPARE(recorder.history[0].durationSeconds, std::optional<qint64>(7));
    }
};

QTEST_GUILESS_MAIN(TestLongSessionDelivery)
#include "tst_longsessiondelivery.moc"
