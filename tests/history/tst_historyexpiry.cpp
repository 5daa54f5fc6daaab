#include "SharedCore/history/TranscriptHistory.h"
#include "platform/defaults/UserDefaults.h"

#include "HistoryFixtures.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;
using namespace fixtures;

// Runs with TZ=Europe/Berlin: a calendar week across a daylight-saving change is not 7 x 86,400 s.
class TestHistoryExpiry : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void weekAcrossDaylightSavingChange_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("cutoff");
        // Spring forward on 29 March 2026; fall back on 25 October 2026.
        QTest::addRow("spring") << QDateTime(QDate(2026, 3, 30), QTime(10, 0), Qt::UTC)
                                << QDateTime(QDate(2026, 3, 23), QTime(11, 0), Qt::UTC);
        QTest::addRow("autumn") << QDateTime(QDate(2026, 10, 26), QTime(11, 0), Qt::UTC)
                                << QDateTime(QDate(2026, 10, 19), QTime(10, 0), Qt::UTC);
    }
    void weekAcrossDaylightSavingChange()
    {
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, cutoff);
        QCOMPARE(QDateTime::currentDateTime().timeZoneAbbreviation().isEmpty(), false);
        QVERIFY(std::abs(now.secsTo(cutoff) + 7 * 86400) == 3600);
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(u"d.json"_qs));
        TranscriptHistory history(
            defaults, [] { return 0; }, [&] { return now; });
        history.setEntries({entry(u"at cutoff"_qs, cutoff), entry(u"second before"_qs, cutoff.addSecs(-1)),
                            entry(u"seven times 86400 s"_qs, now.addSecs(-7 * 86400))});
        history.purgeExpired(7);
        QStringList kept;
        for (const auto &e : history.entries())
            kept << e.rawTranscript;
        QStringList expected{u"at cutoff"_qs};
        if (now.addSecs(-7 * 86400) >= cutoff)
            expected << u"seven times 86400 s"_qs;
        QCOMPARE(kept, expected);
    }
};

QTEST_GUILESS_MAIN(TestHistoryExpiry)
#include "tst_historyexpiry.moc"
