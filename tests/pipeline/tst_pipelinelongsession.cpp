// The long-session passes on the real runtime: segment refinement, seam smoothing and the final
// pass that a session's style selects.

#include "PipelineFixture.h"

#include <QTest>

using namespace quorvel;
using namespace fixture;
using Mode = FinalPassMode;
// Drives the pipeline's segment, seam and final-pass calls through a scripted model, then compares
// the returned text, the error or note that goes with it, and the flags left behind. A test builds
// its own rig, gives rig.script an answer and a delay per step, starts a pipeline call and waits
// for it with run, or with failureOf where an error may come. The script has to be set before the
// call starts, because the answer is streamed while the call is in progress. Calls that use the
// model exclude one another, which the busy cases show by leaving one call unfinished while a
// second is tried.
Q_DECLARE_METATYPE(FinalPassMode)

namespace {

// Puts single spaces between the copies and none at either end, so results can be compared
// character by character and word counts are exact. A count of 0 gives an empty string.
QString words(const QString &word, int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(word);
    return list.join(u' ');
}

// UTF-8 carries characters outside ASCII, such as the U+E000 seam marker, intact into the script's
// bytes.
QByteArray answerOf(const QString &text)
{
    return text.toUtf8();
}

} // namespace

class TestPipelineLongSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void seamRewriteMayChangeTheJoinByAQuarter_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("rewritten");
        QTest::addColumn<bool>("accepted");
        const QString gamma = QStringLiteral("gamma");
        // The bounds are inclusive. A quarter of the 300-word join is 75, so 225 to 375 words are
        // taken and 224 or 376 are refused; the rows sit on both sides of either bound.
        QTest::addRow("375 of 300") << gamma << 375 << true;
        QTest::addRow("376 of 300") << gamma << 376 << false;
        QTest::addRow("225 of 300") << gamma << 225 << true;
        QTest::addRow("224 of 300") << gamma << 224 << false;
        // Only spaces part words: 300 words that each hold a line break are 300 words, not 600.
        QTest::addRow("newline inside a word") << QStringLiteral("gam\nma") << 300 << true;
    }
    void seamRewriteMayChangeTheJoinByAQuarter()
    {
        QFETCH(QString, word);
        QFETCH(int, rewritten);
        QFETCH(bool, accepted);
        Rig rig;
        rig.buildReady();
        // Two spaces in a row and the seam marker do not make words of their own.
        rig.script->set(answerOf(words(word, rewritten - 1) + QStringLiteral("  ") + QChar(0xE000) + word));
        // Chunks of 300 words give the join 150 words from each side; the rest is kept untouched.
        const QString first = words(QStringLiteral("alpha"), 300);
        const QString second = words(QStringLiteral("beta"), 300);
        // The blank chunk must be dropped before seams are formed. Neither expected text shows a
        // trace of it, so alpha and beta meet at a single seam.
        const QStringList chunks{first, QStringLiteral("  "), second};
        const QString result = run(rig.pipeline->smoothSeams(chunks, RefinementStyle::polished));
        // When accepted, the answer replaces the last 150 alphas and the first 150 betas: 375
        // gammas give 150 + 375 + 150 = 675 words. When refused, both chunks come back whole with
        // one space between them.
        QCOMPARE(result, accepted ? words(QStringLiteral("alpha"), 150) + u' ' + words(word, rewritten) + u' ' +
                                        words(QStringLiteral("beta"), 150)
                                  : first + u' ' + second);
    }

    // Only the joins are rewritten: a paragraph break inside a chunk's untouched middle survives,
    // and so does the white space on either side of the join.
    void seamSmoothingKeepsTheChunksOwnBreaks()
    {
        Rig rig;
        rig.buildReady();
        // 300 words for a 300-word join are well inside the allowed quarter, so this rewrite is
        // taken.
        rig.script->set(answerOf(words(QStringLiteral("gamma"), 300)));
        // Of the chunk's 300 words, the seam window covers the last 150, which are b's. The 50
        // a's, the paragraph break and the first 100 b's lie outside it. The second chunk mirrors
        // this.
        const QString first = words(QStringLiteral("a"), 50) + QStringLiteral("\n\n") + words(QStringLiteral("b"), 250);
        const QString second = words(QStringLiteral("c"), 250) + QStringLiteral("\n\n") + words(QStringLiteral("d"), 50);
        const QString result = run(rig.pipeline->smoothSeams({first, second}, RefinementStyle::verbatim));
        QCOMPARE(result, words(QStringLiteral("a"), 50) + QStringLiteral("\n\n") + words(QStringLiteral("b"), 100) +
                             u' ' + words(QStringLiteral("gamma"), 300) + u' ' + words(QStringLiteral("c"), 100) +
                             QStringLiteral("\n\n") + words(QStringLiteral("d"), 50));
    }

    void singleChunkNeedsNoModel()
    {
        Rig rig;
        // Unlike buildReady, build leaves the model uninitialized. The second half of the test
        // depends on that.
        rig.build();
        // The blank entry leaves one real chunk, so there is no seam and no need for a model. The
        // text is still tidied: the outer spaces go and three dots become one ellipsis character.
        const QStringList one{QStringLiteral("  Wait... here  "), QStringLiteral("\n")};
        QCOMPARE(run(rig.pipeline->smoothSeams(one, RefinementStyle::polished)), QStringLiteral("Wait… here"));
        // Two real chunks make a seam, so the same rig now fails instead of quietly returning the
        // plain join.
        const QStringList two{QStringLiteral("one"), QStringLiteral("two")};
        const auto failure = failureOf(rig.pipeline->smoothSeams(two, RefinementStyle::polished));
        QCOMPARE(codeOf(failure), std::optional(DictationPipelineError::notInitialized));
    }

    void segmentRefinement_data()
    {
        QTest::addColumn<QString>("chunk");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("stepDelay");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("result");
        // Holds -1 for success and -2 for a cancellation, which is told apart by
        // isCancellationError and not by a pipeline code. Other values are the
        // DictationPipelineError number, cast back in the test.
        QTest::addColumn<int>("error");
        const QString chunk = QStringLiteral("the budget is approved");
        QTest::addRow("refined") << chunk << QByteArray("The budget is approved.") << 0 << false
                                 << "The budget is approved." << -1;
        QTest::addRow("blank chunk") << QStringLiteral(" \n ") << QByteArray("x") << 0 << false << "" << -1;
        // Once the second marker, Output:, has arrived the answer counts as an echo loop, and the
        // text is cut back to what stood before Input:.
        QTest::addRow("echo loop") << chunk
                                   << QByteArray(
                                          "The budget is approved.\nInput: more\nOutput: the budget is approved again")
                                   << 0 << false << "The budget is approved." << -1;
        // 400 one-letter pieces reach the cap. The cut-off answer is dropped and the chunk comes
        // back as it was, without an error. The next two rows use 300 pieces to stay under the
        // cap, so that the time-out or the cancel is what ends the stream.
        QTest::addRow("cap reached") << chunk << QByteArray(400, 'a') << 0 << false << chunk << -1;
        QTest::addRow("time-out") << chunk << QByteArray(300, 'a') << 5 << false << ""
                                  << int(DictationPipelineError::refinementTimeout);
        QTest::addRow("caller cancels") << chunk << QByteArray(300, 'a') << 5 << true << "" << -2;
    }
    void segmentRefinement()
    {
        QFETCH(QString, chunk);
        QFETCH(QByteArray, answer);
        QFETCH(int, stepDelay);
        QFETCH(bool, cancel);
        QFETCH(QString, result);
        QFETCH(int, error);
        Rig rig;
        // The shortened time-out must end a stream of 300 pieces at 5 ms, about 1.5 s, yet leave
        // room for the 50 ms cancel to come first.
        rig.timeoutScale = 0.02;
        rig.buildReady();
        rig.script->set(answer, std::chrono::milliseconds(stepDelay));
        std::stop_source caller;
        // The timer can fire because run keeps the event loop going while it waits. At 5 ms a
        // step, the stop arrives roughly ten steps into the stream.
        if (cancel)
            QTimer::singleShot(50, [&] { caller.request_stop(); });
        QString text;
        std::exception_ptr failure;
        // Some rows expect an error, so the outcome is caught here and judged below. A row that
        // expects success then fails at its own check and not through an escaping exception.
        try {
            text = run(rig.pipeline->refineSegment(chunk, RefinementStyle::polished, caller.get_token()));
        } catch (...) {
            failure = std::current_exception();
        }
        if (error == -1) {
            QVERIFY(!failure);
            QCOMPARE(text, result);
        } else if (error == -2) {
            QVERIFY(isCancellationError(failure));
        } else {
            QCOMPARE(codeOf(failure), std::optional(DictationPipelineError(error)));
        }
        // Success, time-out and cancel must all give the model back, or the next call would be
        // refused as busy.
        QVERIFY(!rig.pipeline->isRefining());
        // boolKey gives an optional, so this asks for the key to be absent, not merely false.
        QVERIFY(!rig.boolKey(settingskeys::gemmaGenerationInProgress));
    }

    void segmentRefinementRefusesWhileAnotherGenerationRuns()
    {
        Rig rig;
        rig.buildReady();
        rig.script->set(QByteArray(200, 'a'), std::chrono::milliseconds(5));
        // Kept without waiting for it: 200 pieces at 5 ms hold the model for about a second, long
        // enough for the second call to find it taken.
        auto running = rig.pipeline->refineSegment(QStringLiteral("first chunk"), RefinementStyle::polished);
        const auto failure =
            failureOf(rig.pipeline->refineSegment(QStringLiteral("second chunk"), RefinementStyle::polished));
        // The second call is refused at once and not queued, and its refusal must not release the
        // first call's hold on the model.
        QCOMPARE(codeOf(failure), std::optional(DictationPipelineError::busy));
        QVERIFY(rig.pipeline->isRefining());
        // Letting the first call finish shows that the refused one did not disturb it, since run
        // would pass on an error.
        run(std::move(running));
        QVERIFY(!rig.pipeline->isRefining());
    }

    void finalPassRouting_data()
    {
        // QtTest stores column values by meta type, so this column needs the Q_DECLARE_METATYPE at
        // the top of the file.
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<RefinementStyle>("style");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QString>("labeled");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("generates");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("note");

        const QString ten = words(QStringLiteral("word"), 10);
        // Seven words against the ten of the usual text pass the length checks on a rewrite, so
        // the rows that pair the two test the routing alone.
        const QString rewrite = QStringLiteral("A tidy rewrite of the words here.");
        // This text and the next sit on either side of the single-pass limit of 4000 words.
        const QString w4000 = words(QStringLiteral("item"), 4000);
        const QString w4001 = words(QStringLiteral("item"), 4001);
        const QString bullets = QStringLiteral("- item one\n- item two");
        auto reformat = [](RefinementStyle style) {
            return QStringLiteral("Couldn't reformat this long session into a ") + displayName(style) +
                   QStringLiteral(" — delivered the cleaned transcript instead.");
        };

        // Blank text ends the pass before the mode or the style matters: no model step, empty text
        // and no note.
        QTest::addRow("blank session") << Mode::structural(RefinementStyle::email) << RefinementStyle::email
                                       << QStringLiteral(" \n ") << 5 << QString() << rewrite << false << QString()
                                       << QString();
        QTest::addRow("code comment: no pass")
            << Mode::none() << RefinementStyle::codeComment << QStringLiteral("  keep this  ") << 5 << QString()
            << rewrite << false << QStringLiteral("keep this") << QString();
        // Labels outrank the mode. The speakers' turns are rewritten separately and keep their
        // labels, so the script's one answer appears under both speakers.
        QTest::addRow("labelled session: speaker pass even in seam mode")
            << Mode::seamSmoothing() << RefinementStyle::polished << ten << 5
            << QStringLiteral("Speaker 1: word word word\n\nSpeaker 2: word word") << QStringLiteral("Words.") << true
            << QStringLiteral("Speaker 1: Words.\n\nSpeaker 2: Words.") << QString();
        QTest::addRow("email rewritten") << Mode::structural(RefinementStyle::email) << RefinementStyle::email << ten
                                         << 5 << QString() << rewrite << true << rewrite << QString();
        // 19 words for 10 is 1.9 times the length. The answer is dropped, and the text is
        // delivered unchanged with a note.
        QTest::addRow("1.8x the words rejected")
            << Mode::structural(RefinementStyle::email) << RefinementStyle::email << ten << 5 << QString()
            << words(QStringLiteral("more"), 19) << true << ten << reformat(RefinementStyle::email);
        // Three words out of 40 are 7.5 percent, which is taken as lost content and not as a
        // tidier text.
        QTest::addRow("collapse to 3 words rejected")
            << Mode::structural(RefinementStyle::email) << RefinementStyle::email << words(QStringLiteral("w"), 40) << 5
            << QString() << QStringLiteral("Just three words") << true << words(QStringLiteral("w"), 40)
            << reformat(RefinementStyle::email);
        // This pass allows far more output than the 400 pieces of a segment, so it takes 3072 to
        // reach its cap. The cut-off answer is treated like a rejected rewrite.
        QTest::addRow("token cap keeps the text")
            << Mode::structural(RefinementStyle::email) << RefinementStyle::email << ten << 5 << QString()
            << QString(3072, u'a') << true << ten << reformat(RefinementStyle::email);
        QTest::addRow("social post of 5 minutes rewritten")
            << Mode::structural(RefinementStyle::socialPost) << RefinementStyle::socialPost << ten << 5 << QString()
            << rewrite << true << rewrite << QString();
        // The words are the same as in the row above. The sixth minute alone turns the pass off
        // before the model takes a step.
        QTest::addRow("social post of 6 minutes kept")
            << Mode::structural(RefinementStyle::socialPost) << RefinementStyle::socialPost << ten << 6 << QString()
            << rewrite << false << ten
            << QStringLiteral("This session is long for a single social post — delivered as a cleaned, concise "
                              "transcript.");
        QTest::addRow("4000-word bullets: one pass")
            << Mode::structural(RefinementStyle::bullets) << RefinementStyle::bullets << w4000 << 30 << QString()
            << bullets << true << bullets << QString();
        // One word over the limit, bullets are folded and not given up. The script repeats its
        // answer however many calls the fold makes, yet the two bullets must appear once.
        QTest::addRow("4001-word bullets: folded")
            << Mode::structural(RefinementStyle::bullets) << RefinementStyle::bullets << w4001 << 30 << QString()
            << bullets << true << bullets << QString();
        // Numbered lines do not count as bullets, so the fold has nothing to deliver and the whole
        // text comes back with a note.
        QTest::addRow("4001-word bullets: fold finds no bullets")
            << Mode::structural(RefinementStyle::bullets) << RefinementStyle::bullets << w4001 << 30 << QString()
            << QStringLiteral("1. item one\n2. item two") << true << w4001
            << QStringLiteral("Couldn't reliably structure this long session into ") +
                   displayName(RefinementStyle::bullets) +
                   QStringLiteral(" — delivered the cleaned transcript instead.");
        // Names the session never said are taken off bullet labels and the attendees line.
        const QString meeting = QStringLiteral("alice will send the deck and carol books the room");
        // Bob is not in the raw text: he leaves the attendees line, and his bullet loses its label
        // but keeps its task. Alice and Carol stay although the text has them in lower case. The
        // folded row below has 10 + 4000 = 4010 words and also loses the attendees line, which is
        // no bullet.
        QTest::addRow("bullets grounded in the raw text")
            << Mode::structural(RefinementStyle::bullets) << RefinementStyle::bullets << meeting << 5 << QString()
            << QStringLiteral("Attendees: Alice, Bob; Carol\n- Bob: will send the deck\n- Alice: books the room")
            << true << QStringLiteral("Attendees: Alice, Carol\n- will send the deck\n- Alice: books the room")
            << QString();
        // The fold of a long bullets session grounds its labels in the session's own words too.
        QTest::addRow("4001-word bullets: the fold grounds names")
            << Mode::structural(RefinementStyle::bullets) << RefinementStyle::bullets << meeting + u' ' + w4000 << 30
            << QString() << QStringLiteral("Attendees: Alice, Bob; Carol\n- Bob: will send the deck\n- Alice: books the room")
            << true << QStringLiteral("- will send the deck\n- Alice: books the room") << QString();
        // Email has no fold. One word past 4000 keeps the text without a model step, where bullets
        // of the same length are still structured.
        QTest::addRow("4001-word email kept")
            << Mode::structural(RefinementStyle::email) << RefinementStyle::email << w4001 << 30 << QString() << rewrite
            << false << w4001
            << QStringLiteral("This session was too long to reformat into a single ") +
                   displayName(RefinementStyle::email) + QStringLiteral(" — delivered as a cleaned transcript.");
    }
    void finalPassRouting()
    {
        QFETCH(Mode, mode);
        QFETCH(RefinementStyle, style);
        QFETCH(QString, text);
        QFETCH(int, minutes);
        QFETCH(QString, labeled);
        QFETCH(QString, answer);
        QFETCH(bool, generates);
        QFETCH(QString, expected);
        QFETCH(QString, note);
        Rig rig;
        rig.buildReady();
        rig.script->set(answer.toUtf8());
        // Getting the rig ready may already have run the script, so the count is taken right
        // before the call and compared as a difference.
        const int before = rig.script->steps;
        // An empty column stands for no value, here for the labels and below for the note.
        const std::optional<QString> labels = labeled.isEmpty() ? std::nullopt : std::optional<QString>(labeled);
        // The text is passed twice, as the session's text and as the raw words that names are
        // checked against. An empty chunk list will do, because no row here gets as far as
        // smoothing seams.
        const auto result =
            run(rig.pipeline->runLongSessionFinalPass(text, QStringList(), style, mode, text, minutes, labels));
        QCOMPARE(result.text, expected);
        QCOMPARE(result.note, note.isEmpty() ? std::optional<QString>() : std::optional<QString>(note));
        QCOMPARE(rig.script->steps > before, generates);
        QVERIFY(!rig.pipeline->isRefining());
        QVERIFY(!rig.boolKey(settingskeys::gemmaGenerationInProgress));
        // A rewrite that was tried and dropped is also published as the pipeline's fallback
        // message. Other notes are not compared with it here.
        if (note.startsWith(QStringLiteral("Couldn't reformat")))
            QCOMPARE(rig.pipeline->refinementFallbackMessage(), std::optional(note));
    }

    // The final pass the coordinator runs on a session's chunks: the gaps at the joins become single
    // spaces, while a chunk's own paragraph breaks outside the seam windows stay, and a short middle
    // chunk is split between the two seams around it.
    void seamPassOverTheSessionsChunks_data()
    {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("expected");
        const QString a = words(QStringLiteral("a"), 50), b = words(QStringLiteral("b"), 250);
        const QString c = words(QStringLiteral("c"), 250), d = words(QStringLiteral("d"), 50);
        const QStringList broken{a + QStringLiteral("\n\n") + b, c + QStringLiteral("\n\n") + d};
        // One word for a 300-word join is far below the minimum of 225, so the rewrite is refused.
        QTest::addRow("rewrite refused: the join flattened, the chunks' breaks kept")
            << broken << QStringLiteral("x") << a + QStringLiteral("\n\n") + b + u' ' + c + QStringLiteral("\n\n") + d;
        QTest::addRow("rewrite taken: only the join changes")
            << broken << words(QStringLiteral("gamma"), 300)
            << a + QStringLiteral("\n\n") + words(QStringLiteral("b"), 100) + u' ' + words(QStringLiteral("gamma"), 300) +
                   u' ' + words(QStringLiteral("c"), 100) + QStringLiteral("\n\n") + d;
        const QString left = words(QStringLiteral("l"), 400), right = words(QStringLiteral("r"), 400);
        // The break comes after three of the six middle words, where the chunk is split between
        // its two seams. It lies in neither window and survives, while the gaps to the left and
        // right chunks become single spaces.
        QTest::addRow("short middle chunk shared by two seams")
            << QStringList{left, QStringLiteral("m0 m1 m2\n\nm3 m4 m5"), right} << QStringLiteral("x")
            << left + QStringLiteral(" m0 m1 m2\n\nm3 m4 m5 ") + right;
    }
    void seamPassOverTheSessionsChunks()
    {
        QFETCH(QStringList, chunks);
        QFETCH(QString, answer);
        QFETCH(QString, expected);
        Rig rig;
        rig.buildReady();
        rig.script->set(answerOf(answer));
        // The chunks are joined here by paragraph breaks, yet the expected texts have single
        // spaces at the joins. The result must therefore be built from the chunks and not from
        // this text.
        const QString assembled = chunks.join(QStringLiteral("\n\n"));
        const auto result = run(rig.pipeline->runLongSessionFinalPass(
            assembled, chunks, RefinementStyle::verbatim, Mode::seamSmoothing(), assembled, 20, std::nullopt));
        QCOMPARE(result.text, expected);
        // A refused seam rewrite is not reported to the user, so the note is empty in those rows
        // too.
        QCOMPARE(result.note, std::nullopt);
    }

    void finalPassTimeOutAndBusy()
    {
        Rig rig;
        rig.timeoutScale = 0.005; // 90.6 s becomes about 450 ms
        rig.buildReady();
        // 400 pieces at 5 ms need about 2 s, well past the shortened time-out, and are too few for
        // this pass's cap of 3072.
        rig.script->set(QByteArray(400, 'a'), std::chrono::milliseconds(5));
        const QString ten = words(QStringLiteral("word"), 10);
        // Starts a new call whenever it is invoked, so the same request can meet a free model
        // first and a taken one later.
        auto timing = [&] {
            return rig.pipeline->runLongSessionFinalPass(ten, QStringList(), RefinementStyle::email,
                                                         Mode::structural(RefinementStyle::email), ten, 5,
                                                         std::nullopt);
        };
        // A time-out reaches the caller as an error, unlike a rejected rewrite, which returns the
        // text with a note.
        QCOMPARE(codeOf(failureOf(timing())), std::optional(DictationPipelineError::refinementTimeout));
        QVERIFY(!rig.pipeline->isRefining());
        QVERIFY(!rig.boolKey(settingskeys::gemmaGenerationInProgress));

        // The segment can take the model because the timed-out pass gave it back. It is left
        // running so that the next final pass finds the model taken.
        auto segment = rig.pipeline->refineSegment(QStringLiteral("a chunk"), RefinementStyle::polished);
        QCOMPARE(codeOf(failureOf(timing())), std::optional(DictationPipelineError::busy));
        // Waits for the segment so that it ends before the rig is destroyed. With so short a
        // time-out it may fail, so its outcome is ignored.
        failureOf(std::move(segment));
    }
};

// Timers and waits need an event loop but no window, so a core application is enough. The moc
// include below is needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestPipelineLongSession)
#include "tst_pipelinelongsession.moc"
