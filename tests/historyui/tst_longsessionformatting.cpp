/*
 * Compares the texts of the long-session views with exact strings and steps a log follower through
 * scrolling and content changes. The formatting functions are called with plain numbers, dates and
 * chunks and hold no state between calls, so those checks are independent of each other.
 * AppendLogFollower remembers its last geometry result and content, so in its two tests each call
 * builds on the one before and the order must be kept.
 */
#include "SharedCore/historyui/AppendLogFollower.h"
#include "SharedCore/historyui/LongSessionFormatting.h"

#include <QtTest>

using namespace quorvel;
using namespace quorvel::LongSessionFormatting;

namespace {

// chunkDisplays() accepts this local type, so it must be a template that reads enumerators and
// fields by name; renaming one here can stop the test from compiling.
enum class Status { pending, transcribed, refined, failed };

// The fields of a journal chunk that the views read.
struct Chunk {
    // chunkRows fills this struct by position, so the order of the fields is part of its test
    // data.
    qint64 index = 0;
    double startTime = 0;
    double endTime = 0;
    qint64 wordCount = 0;
    Status status = Status::refined;
    std::optional<QString> rawText;
    std::optional<QString> refinedText;
};

} // namespace

class TestLongSessionFormatting : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clockText_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << u"0:00"_qs;
        QTest::newRow("minutes") << 247.0 << u"4:07"_qs;
        // The value is rounded to a whole second before it is split: 59.5 becomes 60 and then
        // 1:00, and 3599.5 becomes 3600 and then 1:00:00. Splitting first could show 0:60.
        QTest::newRow("rounds down below half") << 59.49 << u"0:59"_qs;
        QTest::newRow("half rounds up") << 59.5 << u"1:00"_qs;
        QTest::newRow("just under an hour") << 3599.4 << u"59:59"_qs;
        QTest::newRow("rounds into the long form") << 3599.5 << u"1:00:00"_qs;
        // 7509 is 2 × 3600 + 5 × 60 + 9. Minutes get two digits once an hour is shown.
        QTest::newRow("hours") << 7509.0 << u"2:05:09"_qs;
        QTest::newRow("hours not capped") << 360000.0 << u"100:00:00"_qs;
        QTest::newRow("negative") << -12.0 << u"0:00"_qs;
        // Converting NaN to an integer is undefined in C++, so it has to be caught before the
        // conversion; like a negative time it shows as zero.
        QTest::newRow("not a number") << std::nan("") << u"0:00"_qs;
    }
    void clockText()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(clock(seconds), text);
    }

    void durations_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        // From one minute up the spare seconds are dropped, not rounded: 119 gives 1 min and 3659
        // gives 1 hr. A part that is zero is left out, so 7200 is 2 hr, and zero or negative input
        // gives an empty text.
        for (auto [n, t] : std::initializer_list<std::pair<qint64, const char *>>{
                 {0, ""}, {-5, ""}, {1, "1 sec"}, {59, "59 sec"}, {60, "1 min"}, {119, "1 min"}, {3599, "59 min"},
                 {3600, "1 hr"}, {3659, "1 hr"}, {3660, "1 hr 1 min"}, {5400, "1 hr 30 min"}, {7200, "2 hr"},
                 {10800, "3 hr"}})
            QTest::addRow("%lld", n) << n << QString::fromUtf8(t);
    }
    void durations()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(durationText(seconds), text);
        // A missing duration is treated like zero and gives no text.
        QVERIFY(durationText(std::nullopt).isEmpty());
    }

    void rangeAndProgressLabels()
    {
        // 302 seconds is 5 × 60 + 2, hence 5:02. Each end is formatted by itself, and the word
        // count is singular just for 1.
        QCOMPARE(rangeLabel(812, 0, 302), u"0:00\u20135:02 \u00B7 812 words"_qs);
        QCOMPARE(rangeLabel(1, 3600, 3899), u"1:00:00\u20131:04:59 \u00B7 1 word"_qs);
        QCOMPARE(rangeLabel(0, 302, 598), u"5:02\u20139:58 \u00B7 0 words"_qs);
        QCOMPARE(rangeLabel(2, 0, 1), u"0:00\u20130:01 \u00B7 2 words"_qs);

        // The first argument counts finished chunks, so the label shows one more, held between 1
        // and the total: 5 of 5 stays at 5 and -3 becomes 1.
        QCOMPARE(progressLabel(0, 5), u"Assembling your session \u2014 chunk 1 of 5\u2026"_qs);
        QCOMPARE(progressLabel(5, 5), u"Assembling your session \u2014 chunk 5 of 5\u2026"_qs);
        QCOMPARE(progressLabel(7, 5), u"Assembling your session \u2014 chunk 5 of 5\u2026"_qs);
        QCOMPARE(progressLabel(-3, 4), u"Assembling your session \u2014 chunk 1 of 4\u2026"_qs);
        // Without a total, or with a total of zero, there is no upper limit to name, so the label
        // shows the finished count plus one and leaves out the "of" part.
        QCOMPARE(progressLabel(2, std::nullopt), u"Finishing your session \u2014 refining chunk 3\u2026"_qs);
        QCOMPARE(progressLabel(3, 0), u"Finishing your session \u2014 refining chunk 4\u2026"_qs);
        // Adding one to the largest value would overflow a signed integer, which is undefined
        // behaviour; the label must still come back with some text.
        QCOMPARE(progressLabel(std::numeric_limits<qint64>::max(), std::nullopt).isEmpty(), false);

        // The index starts at zero and the label at one. The flag changes the wording alone, and a
        // negative index is held at chunk 1.
        QCOMPARE(pendingChunkLabel(0, false), u"Chunk 1 forming as you speak\u2026"_qs);
        QCOMPARE(pendingChunkLabel(0, true), u"Assembling chunk 1\u2026"_qs);
        QCOMPARE(pendingChunkLabel(4, false), u"Chunk 5 forming as you speak\u2026"_qs);
        QCOMPARE(pendingChunkLabel(4, true), u"Assembling chunk 5\u2026"_qs);
        QCOMPARE(pendingChunkLabel(-2, false), u"Chunk 1 forming as you speak\u2026"_qs);
    }

    // Rows come by index, trimmed, refined before raw; empty chunks drop out; the stored word
    // count is shown, and `failed` marks the row whatever text it shows.
    void chunkRows()
    {
        // The chunks are out of order on purpose. Index 3 has no raw text and a refined text of
        // just an em space and a newline, so nothing is left after trimming and its row
        // disappears.
        QList<Chunk> chunks{
            {2, 600, 900, 10, Status::failed, u"raw two"_qs, u"  refined two\n"_qs},
            {0, 0, 302, 812, Status::refined, u"raw zero"_qs, u" \t"_qs},
            {3, 900, 1000, 5, Status::pending, std::nullopt, u"\u2003\n"_qs},
            {1, 302, 600, 1, Status::transcribed, u"\n raw one "_qs, std::nullopt},
        };
        const QList<ChunkDisplay> rows = chunkDisplays(chunks);
        QCOMPARE(rows.size(), 3);
        // The refined text of this chunk is blank, so the raw text is shown. The 812 words come
        // from the stored count; the text itself has two.
        QCOMPARE(rows[0], (ChunkDisplay{0, u"0:00\u20135:02 \u00B7 812 words"_qs, u"raw zero"_qs, false}));
        QCOMPARE(rows[1], (ChunkDisplay{1, u"5:02\u201310:00 \u00B7 1 word"_qs, u"raw one"_qs, false}));
        QCOMPARE(rows[2].text, u"refined two"_qs);
        QVERIFY(rows[2].isFailed);
        QVERIFY(chunkDisplays(QList<Chunk>{}).isEmpty());
    }

    void labelsWithDates()
    {
        QVERIFY(!lastSavedLabel(std::nullopt).has_value());
        const QLocale us(QLocale::English, QLocale::UnitedStates);
        // The time is given as local time, so 15:41 reads 3:41 PM whatever zone the machine is in.
        const QDateTime at(QDate(2026, 3, 4), QTime(15, 41), Qt::LocalTime);
        const QString saved = lastSavedLabel(at, us).value();
        // Start and end are checked apart, because the space before PM is an ordinary or a
        // no-break one depending on the locale data.
        QVERIFY2(saved.startsWith(u"Last saved 3:41"_qs) && saved.endsWith(u"PM"_qs), qPrintable(saved));

        const QString date = abbreviatedDateTime(at, us);
        QVERIFY(date.startsWith(u"Mar 4, 2026 at 3:41"_qs));
        // Without end times, or with less than a whole minute such as 59.9 seconds, the title
        // leaves the length out.
        QCOMPARE(recoveryTitle(at, {}, us), u"We recovered an unfinished session from "_qs + date);
        QCOMPARE(recoveryTitle(at, {59.9}, us), u"We recovered an unfinished session from "_qs + date);
        // The largest end time counts, not the last chunk; minutes never turn into hours.
        QCOMPARE(recoveryTitle(at, {180, 95 * 60 + 59, 120}, us),
                 u"We recovered an unfinished session \u00B7 95 min from "_qs + date);
        QCOMPARE(recoveryTitle(at, {119.9}, us), u"We recovered an unfinished session \u00B7 1 min from "_qs + date);
    }

    // The log follows while its end is within 48 px below the visible area; scrolling further up
    // stops it until the user comes back down or presses the pill.
    void appendLogFollowsTheBottom()
    {
        AppendLogFollower follower;
        QSignalSpy changes(&follower, &AppendLogFollower::followingChanged);
        QVERIFY(follower.following());

        // The first number is the distance from the top of the visible area down to the end of the
        // content and the second is the visible height, so their difference is what lies below.
        follower.reportGeometry(300, 400); // content shorter than the view
        QVERIFY(follower.following());
        follower.reportGeometry(448, 400); // exactly 48 below
        QVERIFY(follower.following());
        QCOMPARE(changes.count(), 0);

        // 448.5 - 400 leaves 48.5 below, just over the limit.
        follower.reportGeometry(448.5, 400); // scrolled up past the slack
        QVERIFY(!follower.following());
        QVERIFY(follower.showsJumpPill());

        follower.reportGeometry(420, 400); // back near the end
        QVERIFY(follower.following());

        follower.reportGeometry(2000, 400);
        QVERIFY(!follower.following());
        // The jump turns following on at once, before a new geometry is reported.
        follower.jumpToLatest();
        QVERIFY(follower.following());
        QVERIFY(!follower.showsJumpPill());
        // The four changes are off at 448.5, on at 420, off at 2000 and on by the jump. Reports
        // that leave the state as it was must not signal.
        QCOMPARE(changes.count(), 4);
    }

    // Only rows or a count that differ from the last ones are new content; the host re-reads an
    // equal list on every change of its own state, and the first rows are only the baseline.
    void appendLogTakesOnlyNewContent()
    {
        // Builds a row with the same keys for each call, so two rows differ just where the
        // arguments differ.
        const auto row = [](const QString &id, const QString &text, bool failed = false) {
            return QVariant(QVariantMap{{u"id"_qs, id},
                                        {u"rangeLabel"_qs, u"0:00–5:00 · 3 words"_qs},
                                        {u"text"_qs, text},
                                        {u"isFailed"_qs, failed}});
        };
        AppendLogFollower follower;
        const QVariantList one{row(u"1"_qs, u"First chunk"_qs)};
        QVERIFY(!follower.acceptContent(one, 1)); // being shown
        QVERIFY(!follower.acceptContent(QVariantList(one), 1)); // an equal copy
        QVERIFY(follower.acceptContent(one, 2)); // the count moved on
        QVERIFY(!follower.acceptContent(one, 2));
        const QVariantList two{row(u"1"_qs, u"First chunk"_qs), row(u"2"_qs, u"Second"_qs)};
        QVERIFY(follower.acceptContent(two, 2)); // a row appended
        // Ids, texts and count are as before, so the failed mark alone has to count as a change.
        QVERIFY(follower.acceptContent({row(u"1"_qs, u"First chunk"_qs), row(u"2"_qs, u"Second"_qs, true)}, 2));
        QVERIFY(follower.acceptContent({row(u"1"_qs, u"First chunk"_qs), row(u"2"_qs, u"Second, refined"_qs)}, 2));
        // An emptied list differs from the previous rows, so it is accepted too.
        QVERIFY(follower.acceptContent({}, 2)); // emptied
    }
};

QTEST_GUILESS_MAIN(TestLongSessionFormatting)
#include "tst_longsessionformatting.moc"
