// A take from samples to a stored entry: the noise gate, the low-voice boost and retry on real
// speech, the refinement run's guards and fallbacks on the real runtime, the meeting-notes short
// path's length limit, and the relay entry points.

#include "PipelineFixture.h"

#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/audio/AudioSpoolFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTest>

using namespace quorvel;
using namespace fixture;

namespace {

// Sends takes of constant samples or synthetic speech through processRecording, and relayed text
// through the watch entry points, then checks the stored entry, the text and messages shown, and
// the flags left behind. A test sets the recognizer, the diarizer or the scripted answer it needs
// before it starts the call. When the model is missing, busy, too slow or gives an unusable
// answer, the raw transcript is still stored and the entry's refined text stays empty; a cancel by
// the caller stores nothing. The sweep test must stay first, as it depends on work done once per
// process, while the other tests stand on their own.
const QString transcript = QStringLiteral("the meeting is at noon tomorrow");
// This message and the next are compared word for word with what the pipeline publishes, so a
// change of wording there has to be made here too.
const QString busyMessage = QStringLiteral("AI refinement was busy — used the raw transcript instead.");
const QString timedOutMessage = QStringLiteral("AI refinement timed out — used the raw transcript instead.");

// The last copy is cut wherever the size falls. With a 33-byte unit, 399 bytes are twelve copies
// and the first three letters of a thirteenth. The unit must not be empty, or the loop would not
// end, and should be ASCII so that the cut cannot split a character.
QByteArray repeatTo(const QByteArray &unit, int size)
{
    QByteArray text;
    while (text.size() < size)
        text += unit;
    return text.left(size);
}

} // namespace

class TestPipelineProcessing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // First: the launch housekeeping runs once per process.
    void launchSweepSparesTheTakeBeingRecorded()
    {
        const QString folder = AudioEngine::defaultSpoolDirectory();
        QDir(folder).removeRecursively(); // nothing left from an earlier run
        QDir().mkpath(folder);
        const QString orphan = folder + QStringLiteral("/spool-orphan.caf");
        // The temporary closes the file at the end of the statement, which leaves an empty file
        // that no recorder holds open.
        QFile(orphan).open(QIODevice::WriteOnly);
        // Stays in scope until the end of the test, so its file belongs to a take still being
        // recorded when the sweep runs.
        AudioSpoolFile live(folder, 16'000 * 60);
        live.append(std::vector<float>(1600, 0.1f));
        // Listed before the pipeline below is initialized, so the orphan and the live file are
        // both still there to be counted.
        const QStringList before = QDir(folder).entryList({QStringLiteral("*.caf")}, QDir::Files);
        QVERIFY(before.size() >= 2);

        Rig rig;
        rig.build();
        // The rig lends its settings, history and fake engines, but the pipeline under test is put
        // together here by hand so that its sweep is not replaced.
        DictationPipeline::Dependencies deps;
        deps.settings = rig.settings.get();
        deps.history = rig.history.get();
        deps.speechToolkit = rig.speech;
        deps.applicationSupportDirectory = rig.dir.filePath(QStringLiteral("support"));
        deps.physicalMemoryGiB = [] { return 16.0; };
        deps.freeStorageGiB = [] { return std::optional<double>(100.0); };
        deps.backendLoader = rig.backendLoader;
        // Built from nothing and not copied from the process, so the model cache setting of the
        // machine that runs the test cannot leak in.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("HF_HUB_CACHE"), rig.hubCache());
        deps.environment = environment;
        deps.reconcileSessions = [] {};
        DictationPipeline pipeline(deps); // the product's own spool sweep
        run(pipeline.initialize(true));
        // Polls, because the sweep may still be at work when initialize returns.
        QTRY_VERIFY(!QFile::exists(orphan));
        const QStringList after = QDir(folder).entryList({QStringLiteral("*.caf")}, QDir::Files);
        // Exactly one file is gone. Since the orphan is known to be missing, the live spool must
        // have been spared.
        QCOMPARE(after.size(), before.size() - 1);
    }
    void noiseGate_data()
    {
        QTest::addColumn<float>("level");
        QTest::addColumn<bool>("gate");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("passes");
        // The threshold is inclusive: 0.002 passes, and 0.00199 is turned away before recognition.
        QTest::addRow("exactly at the threshold") << 0.002f << true << true << "Done" << 1;
        QTest::addRow("just below") << 0.00199f << true << false
                                    << "Didn't catch anything — check your mic isn't muted, then try again." << 0;
        QTest::addRow("gate off, digital silence")
            << 0.0f << false << false
            << "No speech detected. Try again — speak near the phone and watch for "
               "the waveform while recording."
            << 1;
    }
    void noiseGate()
    {
        // The samples all have this one value, so the take's peak and its RMS are the same number.
        QFETCH(float, level);
        QFETCH(bool, gate);
        QFETCH(bool, stored);
        QFETCH(QString, message);
        QFETCH(int, passes);
        Rig rig;
        rig.buildReady();
        rig.settings->setNoiseGateEnabled(gate);
        // The engine hears anything above 0.001, so it would accept 0.00199 as well. If that take
        // is not stored, the gate is the reason and not the engine.
        rig.speech->recognition = [](const std::vector<float> &samples) {
            const bool heard = peakOf(samples) > 0.001f;
            return speech::RecognitionResult{heard ? transcript : QString(), std::nullopt};
        };
        rig.script->set("The meeting is at noon tomorrow.");
        // Getting ready may already have used the recognizer, so passes are counted from here.
        const int before = rig.speech->recognizeCalls;
        // At 16,000 samples a second this take lasts one second.
        run(rig.pipeline->processRecording(std::vector<float>(16'000, level), std::nullopt, true));
        QCOMPARE(rig.history->entries().size(), stored ? 1 : 0);
        QCOMPARE(rig.pipeline->progressMessage(), message);
        // Digital silence gets neither a boost nor a retry; a gated take reaches no engine.
        QCOMPARE(rig.speech->recognizeCalls - before, passes);
        // The lifetime count grows with stored takes alone; a gated or silent one must not raise
        // it.
        QCOMPARE(rig.settings->lifetimeDictationSessions(), stored ? 1 : 0);
    }

    void lowVoiceBoostAndRetryOnSpeech_data()
    {
        QTest::addColumn<float>("peak");
        QTest::addColumn<bool>("retryThrows");
        QTest::addColumn<int>("passes");
        QTest::addColumn<QString>("outcome");
        // The rows bracket the boost. A peak of 0.03 must reach 0.7, which takes a gain of about
        // 23.3 or more, while 0.025 must stay below 0.7, which means a gain under 28. Either way
        // the quiet rows need two passes.
        QTest::addRow("normal level") << 0.8f << false << 1 << "stored";
        QTest::addRow("quiet: the retry hears it") << 0.03f << false << 2 << "stored";
        QTest::addRow("quiet: the retry fails") << 0.03f << true << 2 << "blankRetryFailed";
        QTest::addRow("too quiet even boosted") << 0.025f << false << 2 << "no speech";
    }
    void lowVoiceBoostAndRetryOnSpeech()
    {
        QFETCH(float, peak);
        QFETCH(bool, retryThrows);
        QFETCH(int, passes);
        QFETCH(QString, outcome);
        Rig rig;
        rig.buildReady();
        std::vector<float> speech = fixture::speech(rig.dir.path(), QStringLiteral("The meeting is at noon tomorrow."));
        // The speech is synthesized by outside tools, so a machine without them skips the test and
        // does not fail it.
        if (speech.empty())
            QSKIP("espeak-ng and sox are needed for the speech fixture");
        // Scaling sets the peak to the row's value, so the same sentence can be tried at different
        // levels.
        speech = scaledTo(std::move(speech), peak);
        // The engine hears the words only at a usable level.
        rig.speech->recognition = [retryThrows](const std::vector<float> &samples) {
            const float level = peakOf(samples);
            // Throws solely above 0.7. The quiet first pass therefore returns the blank marker as
            // usual, and it is the retry that fails.
            if (retryThrows && level > 0.7f)
                throw std::runtime_error("decoder failed");
            // The blank marker has to be treated as no speech: it leads to a retry and must not be
            // stored as a transcript.
            return speech::RecognitionResult{level >= 0.7f ? transcript : QStringLiteral("[BLANK_AUDIO]"),
                                             std::nullopt};
        };
        rig.script->set("The meeting is at noon tomorrow.");
        const int before = rig.speech->recognizeCalls;
        // A null result means that the call succeeded, so one statement serves the rows that fail
        // and those that do not.
        const auto failure = failureOf(rig.pipeline->processRecording(speech, std::nullopt, false));
        QCOMPARE(rig.speech->recognizeCalls - before, passes);
        if (outcome == QLatin1String("stored")) {
            QVERIFY(!failure);
            QCOMPARE(rig.history->entries().size(), 1);
            QCOMPARE(rig.history->entries().first().rawTranscript, transcript);
        } else if (outcome == QLatin1String("blankRetryFailed")) {
            QCOMPARE(codeOf(failure), std::optional(DictationPipelineError::blankRetryFailed));
            QVERIFY(rig.history->entries().isEmpty());
        } else {
            QVERIFY(!failure);
            QVERIFY(rig.history->entries().isEmpty());
            QVERIFY(rig.pipeline->progressMessage().startsWith(QStringLiteral("No speech detected.")));
        }
    }

    void refinementOutcomes_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("stepDelay");
        QTest::addColumn<QString>("refined");
        QTest::addColumn<QString>("fallback");
        // Whether the entry stores the text as rewritten: a fallback is no rewrite, even cleaned up.
        QTest::addColumn<bool>("rewritten");
        // 32 characters long. With the space added in the rows below it makes a unit of 33.
        const QByteArray clean = "The meeting is at noon tomorrow.";
        QTest::addRow("clean rewrite") << clean << 0 << QString(clean) << QString() << true;
        // Input: alone could be part of a real answer. When Output: follows, the text is cut back
        // to before the first marker, and what is left still counts as a rewrite.
        QTest::addRow("echo loop cut at the second marker")
            << clean + "\nInput: the meeting is at noon\nOutput: The meeting is at noon, again and again." << 0
            << QString(clean) << QString() << true;
        QTest::addRow("one marker keeps streaming")
            << clean + "\nInput: noted" << 0 << QString(clean + "\nInput: noted") << QString() << true;
        QTest::addRow("399 pieces are under the cap")
            << repeatTo(clean + " ", 399) << 0 << QString(repeatTo(clean + " ", 399)).trimmed() << QString() << true;
        // One piece more than the row above and the answer is dropped. The raw transcript is
        // delivered as it is, without a fallback message.
        QTest::addRow("400 pieces reach the cap")
            << repeatTo(clean + " ", 400) << 0 << transcript << QString() << false;
        // A leak or an empty answer gives the transcript with its capital and full stop added,
        // unlike the cap and time-out rows, which give it untouched. It still does not count as a
        // rewrite.
        QTest::addRow("leak caught after the stream")
            << QByteArray("I am a language model and cannot attend meetings.") << 0
            << QStringLiteral("The meeting is at noon tomorrow.") << QString() << false;
        QTest::addRow("empty output") << QByteArray() << 0 << QStringLiteral("The meeting is at noon tomorrow.")
                                      << QString() << false;
        // Slow enough tokens that the main thread stays free for the time-out's timer even on a
        // loaded machine under the sanitizers.
        QTest::addRow("time-out") << repeatTo(clean + " ", 100) << 20 << transcript << timedOutMessage << false;
    }
    void refinementOutcomes()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, stepDelay);
        QFETCH(QString, refined);
        QFETCH(QString, fallback);
        QFETCH(bool, rewritten);
        Rig rig;
        rig.timeoutScale = 0.02; // the tier's 15 s become 300 ms
        rig.buildReady();
        rig.script->set(answer, std::chrono::milliseconds(stepDelay));
        // Attached before the run, so that text delivered along the way is counted.
        QSignalSpy streamed(rig.pipeline.get(), &DictationPipelineDriving::processedTextChanged);
        run(rig.pipeline->processRecording(std::vector<float>(16'000, 0.1f), std::nullopt, true));
        QCOMPARE(rig.history->entries().size(), 1);
        const TranscriptEntry entry = rig.history->entries().first();
        // The rig's recognizer was not replaced here, so its standard answer is this transcript.
        QCOMPARE(entry.rawTranscript, transcript);
        // The text shown and the text stored can differ: a fallback appears in processedText below
        // but leaves this field empty.
        QCOMPARE(entry.refinedText, rewritten ? refined : QString());
        QCOMPARE(entry.origin, std::optional(TranscriptOrigin::macOS));
        QCOMPARE(rig.pipeline->processedText(), refined);
        QCOMPARE(rig.pipeline->progressMessage(), QStringLiteral("Done"));
        QCOMPARE(rig.pipeline->refinementFallbackMessage(),
                 fallback.isEmpty() ? std::optional<QString>() : std::optional<QString>(fallback));
        QCOMPARE(rig.pipeline->lastPersistedEntryID(), std::optional(entry.id));
        // Learning gets the raw transcript, once, whether or not the rewrite was accepted.
        QCOMPARE(rig.learned, QStringList{transcript});
        QVERIFY(!rig.pipeline->isRefining());
        // Fallback rows must announce their text as well, or a view that listens for the signal
        // would stay empty.
        QVERIFY(streamed.count() >= 1);
    }

    // Without a language model nothing is rewritten: the transcript is delivered, and its entry
    // keeps no refined text, so no view can label it with a style.
    void takeWithoutALanguageModelIsStoredRaw()
    {
        Rig rig;
        rig.build();
        // The pipeline must become ready without a language model, since speech recognition is
        // enough to deliver a take.
        run(rig.pipeline->initialize(false));
        QVERIFY(rig.pipeline->isReady());
        QVERIFY(!rig.pipeline->isGemmaLoaded());
        run(rig.pipeline->processRecording(std::vector<float>(16'000, 0.1f), std::nullopt, true));
        QCOMPARE(rig.history->entries().size(), 1);
        const TranscriptEntry entry = rig.history->entries().first();
        QCOMPARE(entry.rawTranscript, transcript);
        QCOMPARE(entry.refinedText, QString());
        QCOMPARE(rig.pipeline->processedText(), transcript);
        QCOMPARE(rig.pipeline->lastPersistedEntryID(), std::optional(entry.id));
        // Learning depends on the transcript and not on the model, so it happens here too.
        QCOMPARE(rig.learned, QStringList{transcript});
    }

    void callerCancelDuringRefinementStoresNothing()
    {
        Rig rig;
        rig.buildReady();
        // 300 pieces at 10 ms would stream for about 3 s, so the stop after 100 ms lands in the
        // middle of the refinement.
        rig.script->set(repeatTo("Noon tomorrow. ", 300), std::chrono::milliseconds(10));
        std::stop_source caller;
        QTimer::singleShot(100, [&] { caller.request_stop(); });
        const auto failure = failureOf(
            rig.pipeline->processRecording(std::vector<float>(16'000, 0.1f), std::nullopt, true, caller.get_token()));
        // Unlike a time-out, which falls back to the raw transcript and stores it, a cancel by the
        // caller is passed on as an error. The message shown is nevertheless the time-out one.
        QVERIFY(isCancellationError(failure));
        QVERIFY(rig.history->entries().isEmpty());
        QCOMPARE(rig.pipeline->refinementFallbackMessage(), std::optional(timedOutMessage));
        QVERIFY(!rig.pipeline->isRefining());
    }

    void busyModelDeliversTheRawTranscript()
    {
        Rig rig;
        rig.buildReady();
        rig.script->set(repeatTo("Noon tomorrow. ", 200), std::chrono::milliseconds(5));
        // Holds the model for about a second, 200 pieces at 5 ms, while a whole take is processed
        // beside it.
        auto segment = rig.pipeline->refineSegment(QStringLiteral("noon tomorrow"), RefinementStyle::polished);
        // Checked without waiting in between: refineSegment takes the model during the call
        // itself, which is what makes the take below find it busy.
        QVERIFY(rig.pipeline->isRefining());
        // Cancelling a re-style that does not run must not free the model the segment holds.
        rig.pipeline->cancelExternalRefine();
        QVERIFY(rig.pipeline->isRefining());
        // The take completes normally although the model is taken. It does not wait for the
        // segment and does not fail.
        run(rig.pipeline->processRecording(std::vector<float>(16'000, 0.1f), std::nullopt, false));
        // The transcript handed back by a fallback is no rewrite: the entry keeps no refined text.
        QCOMPARE(rig.pipeline->processedText(), transcript);
        QCOMPARE(rig.history->entries().first().rawTranscript, transcript);
        QCOMPARE(rig.history->entries().first().refinedText, QString());
        QCOMPARE(rig.pipeline->refinementFallbackMessage(), std::optional(busyMessage));
        // The key may still be set here, but solely while the segment is running. Once the model
        // is free it must be gone.
        QVERIFY(!rig.boolKey(settingskeys::gemmaGenerationInProgress).has_value() || rig.pipeline->isRefining());
        // The segment has to end well after all this, and only then is the model released.
        run(std::move(segment));
        QVERIFY(!rig.pipeline->isRefining());
    }

    void meetingNotesShortPathStartsAtTenSeconds_data()
    {
        QTest::addColumn<int>("samples");
        QTest::addColumn<bool>("shortPath");
        QTest::addColumn<QString>("fallback");
        // At 16,000 samples a second, 159,840 samples are 9.99 s and 160,000 are exactly 10 s. The
        // limit is inclusive, and the two messages tell a take that was too short from one where
        // separation was tried and failed.
        QTest::addRow("9.99 s") << 159'840 << false << DictationPipeline::tooBriefMessage;
        QTest::addRow("10.0 s") << 160'000 << true << DictationPipeline::separationUnavailableMessage;
    }
    void meetingNotesShortPathStartsAtTenSeconds()
    {
        QFETCH(int, samples);
        QFETCH(bool, shortPath);
        QFETCH(QString, fallback);
        Rig rig;
        rig.buildReady();
        rig.settings->setStyle(RefinementStyle::meetingNotes);
        rig.settings->setSpeakerSeparationEnabled(true);
        rig.speech->recognition = [](const std::vector<float> &) {
            // The mark before a token shows where a word begins, so these two tokens make two
            // words that follow each other without a gap.
            QList<speech::TokenTiming> timings{{QStringLiteral("▁the"), 1, 0.0, 0.4, 0.9},
                                               {QStringLiteral("▁meeting"), 2, 0.4, 1.0, 0.9}};
            return speech::RecognitionResult{QStringLiteral("the meeting"), timings};
        };
        // The diarizer's models are in place and it finds nobody: separation is unavailable.
        rig.diarizer->modelNames = {QStringLiteral("segmentation.bin")};
        const QString models = rig.diarizer->cacheFolder + u'/' + rig.diarizer->repoFolderName;
        QDir().mkpath(models);
        // An empty file under the listed name is enough for the models to count as present, so no
        // download starts.
        QFile(models + QStringLiteral("/segmentation.bin")).open(QIODevice::WriteOnly);
        rig.script->set("The meeting.");
        run(rig.pipeline->processRecording(std::vector<float>(size_t(samples), 0.1f), std::nullopt, false));
        QCOMPARE(rig.pipeline->diarizeAttemptedThisRun(), shortPath);
        QCOMPARE(rig.pipeline->refinementFallbackMessage(), std::optional(fallback));
        // Below the limit the diarizer must not be called, not even to have its result thrown
        // away.
        QCOMPARE(rig.diarizer->processCalls, shortPath ? 1 : 0);
        QCOMPARE(rig.history->entries().size(), 1);
        // Losing the speakers does not lose the notes: both rows still store the ordinary rewrite.
        QCOMPARE(rig.history->entries().first().refinedText, QStringLiteral("The meeting."));
    }

    void meetingNotesOfTwoSpeakersAreLabelled()
    {
        Rig rig;
        rig.buildReady();
        rig.settings->setStyle(RefinementStyle::meetingNotes);
        rig.settings->setSpeakerSeparationEnabled(true);
        // Eight words, one a second, the speakers taking turns.
        const QStringList spoken{QStringLiteral("budget"), QStringLiteral("looks"),  QStringLiteral("fine"),
                                 QStringLiteral("agreed"), QStringLiteral("launch"), QStringLiteral("monday"),
                                 QStringLiteral("sounds"), QStringLiteral("good")};
        // Word i runs from i to i + 0.9 seconds. "looks", for example, lasts from 1.0 to 1.9.
        rig.speech->recognition = [spoken](const std::vector<float> &) {
            QList<speech::TokenTiming> timings;
            for (int i = 0; i < spoken.size(); ++i)
                timings.append({QChar(0x2581) + spoken[i], i + 1, double(i), double(i) + 0.9, 0.9f});
            return speech::RecognitionResult{spoken.join(u' '), timings};
        };
        rig.diarizer->modelNames = {QStringLiteral("segmentation.bin")};
        const QString models = rig.diarizer->cacheFolder + u'/' + rig.diarizer->repoFolderName;
        QDir().mkpath(models);
        QFile(models + QStringLiteral("/segmentation.bin")).open(QIODevice::WriteOnly);
        // Segment i runs from i to i + 1, with A on the even seconds and B on the odd ones. Each
        // word lies within one segment, so "looks" falls to B and no word is contested.
        rig.diarizer->processing = [](const std::vector<float> &) {
            speech::DiarizationResult result;
            for (int i = 0; i < 8; ++i)
                result.segments.append({i % 2 ? QStringLiteral("B") : QStringLiteral("A"), float(i), float(i + 1)});
            return result;
        };
        rig.script->set("Notes.");
        // 160,000 samples are 10 s, just enough for the short path.
        run(rig.pipeline->processRecording(std::vector<float>(160'000, 0.1f), std::nullopt, false));
        QVERIFY(rig.pipeline->diarizeAttemptedThisRun());
        QCOMPARE(rig.pipeline->speakerCount(), std::optional(2));
        // Speakers are renamed by number. A speaks first, so the first label is Speaker 1 and not
        // the diarizer's own letter.
        QVERIFY(rig.pipeline->currentLabeledRawText()->startsWith(QStringLiteral("Speaker 1: budget")));
        QVERIFY(!rig.pipeline->refinementFallbackMessage());
        const TranscriptEntry entry = rig.history->entries().first();
        QCOMPARE(entry.speakerCount, std::optional<qint64>(2));
        QCOMPARE(entry.labeledRawText, rig.pipeline->currentLabeledRawText());
        // The raw transcript stays free of labels; the labelled form is kept in a field of its
        // own.
        QCOMPARE(entry.rawTranscript, spoken.join(u' '));
        QVERIFY(!entry.refinedText.isEmpty());
        QVERIFY(!rig.pipeline->isRefining());
        QVERIFY(!rig.boolKey(settingskeys::gemmaGenerationInProgress));
    }

    void storedIdNamesTheRowThatHoldsTheResult()
    {
        Rig rig;
        rig.buildReady();
        rig.script->set("The meeting is at noon tomorrow.");
        // A take that repeats the newest entry's raw text merges into that row.
        run(rig.pipeline->processRecording(std::vector<float>(16'000, 0.1f), std::nullopt, false));
        const QUuid first = rig.history->entries().first().id;
        // The second, identical take must give back the first row's id, since a new id would point
        // to a row that does not exist.
        run(rig.pipeline->processRecording(std::vector<float>(16'000, 0.1f), std::nullopt, false));
        QCOMPARE(rig.history->entries().size(), 1);
        QCOMPARE(rig.pipeline->lastPersistedEntryID(), std::optional(first));

        // A relayed result whose request was stored earlier (not the newest row) merges there.
        const auto [relayed, copy] = rig.pipeline->recordRelayResult(
            QStringLiteral("watch words"), std::nullopt, TranscriptOrigin::watch, QStringLiteral("request-1"));
        QVERIFY(copy);
        // Puts a newer row on top, so that the request below can no longer be matched by looking
        // at the newest entry. Its blank refinement counts as none, and its missing origin is
        // stored as macOS.
        rig.pipeline->recordRelayResult(QStringLiteral("other words"), QStringLiteral("  "), std::nullopt,
                                        std::nullopt);
        // A relayed result without a refinement is the raw transcript, not a rewrite.
        QCOMPARE(rig.history->entries().first().rawTranscript, QStringLiteral("other words"));
        QCOMPARE(rig.history->entries().first().refinedText, QString());
        QCOMPARE(rig.history->entries().first().origin, std::optional(TranscriptOrigin::macOS));
        // The raw words differ from those stored earlier, so the request id alone leads back to
        // the row.
        const auto [merged, copyAgain] =
            rig.pipeline->recordRelayResult(QStringLiteral("watch words again"), QStringLiteral("Watch words again."),
                                            TranscriptOrigin::watch, QStringLiteral("request-1"));
        Q_UNUSED(copyAgain);
        QCOMPARE(merged, relayed);
        // The merge changes the older row in place and does not move it to the top.
        QVERIFY(merged != rig.history->entries().first().id);
    }

    void relayRefinementReportsEveryFallback_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("stepDelay");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<bool>("refined");
        QTest::addRow("refined") << QByteArray("The meeting is at noon tomorrow.") << 0 << true << true;
        QTest::addRow("no model") << QByteArray() << 0 << false << false;
        // 400 bytes reach the cap, while the time-out row stays under it with 300 and needs about
        // 1.5 s at 5 ms a piece.
        QTest::addRow("token cap") << repeatTo("Noon. ", 400) << 0 << true << false;
        QTest::addRow("leak") << QByteArray("I am a language model and cannot attend meetings.") << 0 << true << false;
        QTest::addRow("empty output") << QByteArray() << 0 << true << false;
        QTest::addRow("time-out") << repeatTo("Noon. ", 300) << 5 << true << false;
    }
    void relayRefinementReportsEveryFallback()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, stepDelay);
        QFETCH(bool, loaded);
        QFETCH(bool, refined);
        Rig rig;
        rig.timeoutScale = 0.02;
        // The row without a model uses a pipeline that was built but not initialized. It must
        // still answer with the text and not with an error.
        if (loaded)
            rig.buildReady();
        else
            rig.build();
        rig.script->set(answer, std::chrono::milliseconds(stepDelay));
        const auto [text, wasRefined] = run(rig.pipeline->refineForWatchRelay(transcript));
        QCOMPARE(wasRefined, refined);
        // The relay hands back the transcript unchanged, even for a leak or an empty answer, where
        // a take on this machine would get a tidied one.
        if (!refined)
            QCOMPARE(text, transcript);
        // A relay runs on behalf of the watch, so it must leave this machine's shown text and
        // messages alone, whatever the outcome.
        QVERIFY(rig.pipeline->processedText().isEmpty());
        QVERIFY(!rig.pipeline->refinementFallbackMessage());
        // The mark for a relay generation must be removed at the end, even when the generation
        // timed out.
        QVERIFY(!rig.boolKey(settingskeys::gemmaGenerationWasWatchRelay));
    }

    void relayWaitsForTheTakeToEnd()
    {
        Rig rig;
        rig.buildReady();
        bool busy = true;
        // The probe reads the local variable by reference, so changing busy further down is enough
        // to change its answer.
        rig.pipeline->setCoordinatorActivityProbe([&] { return busy; });
        rig.script->set("The meeting is at noon tomorrow.");
        const int before = rig.script->steps;
        auto relay = rig.pipeline->refineForWatchRelay(transcript);
        // Gives the relay time to start if it were going to; the unchanged step count then shows
        // that it is really waiting.
        QTest::qWait(100);
        QCOMPARE(rig.script->steps.load(), before);
        // Nothing tells the pipeline about this change, so the waiting relay has to ask the probe
        // again by itself.
        busy = false;
        const auto [text, refined] = run(std::move(relay));
        QVERIFY(refined);
        QCOMPARE(text, QStringLiteral("The meeting is at noon tomorrow."));
        // Blank text comes back empty and unrefined.
        QCOMPARE(run(rig.pipeline->refineForWatchRelay(QStringLiteral("  "))), std::pair(QString(), false));
    }

    void backgroundCancelDeliversRawTranscripts()
    {
        Rig rig;
        rig.buildReady();
        rig.pipeline->cancelWatchRelayStreamsForBackground(); // nothing in flight: nothing happens
        rig.script->set(repeatTo("Noon. ", 300), std::chrono::milliseconds(5));
        auto relay = rig.pipeline->refineForWatchRelay(transcript);
        // Waits until the generation is counted. A cancel sent sooner would find nothing in flight
        // and the stream would run on.
        QTRY_COMPARE(rig.pipeline->watchRelayGenerationsInFlight(), 1);
        rig.pipeline->cancelWatchRelayStreamsForBackground();
        // The cancel does not surface as an error: the watch gets its raw transcript, marked as
        // not refined.
        const auto [text, refined] = run(std::move(relay));
        QVERIFY(!refined);
        QCOMPARE(text, transcript);
        // The count must return to zero, or a later cancel would take the finished relay for a
        // running one.
        QCOMPARE(rig.pipeline->watchRelayGenerationsInFlight(), 0);
    }
};

// The pipeline's timers and the waits need an event loop but no window. The moc include below
// belongs to the Q_OBJECT class defined in this source file.
QTEST_GUILESS_MAIN(TestPipelineProcessing)
#include "tst_pipelineprocessing.moc"
