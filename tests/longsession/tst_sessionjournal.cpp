#include "SharedCore/longsession/SessionJournal.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <csignal>
#include <optional>

using namespace quorvel;

namespace {

QString fixture(const QString &name)
{
    return QStringLiteral(QUORVEL_TEST_DATA_DIR "/longsession/") + name;
}

QDateTime referenceDate(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(qint64((seconds + 978307200.0) * 1000.0), Qt::UTC);
}

SessionJournal sampleJournal()
{
    SessionJournal journal;
    journal.sessionID = QUuid::createUuid();
    journal.startedAt = referenceDate(787650000.5);
    journal.style = QStringLiteral("polished");
    journal.chunks = {
        {0, 0, 4800000, 0, 300, 5, ChunkStatus::refined, u"so we agreed"_qs, u"So we agreed."_qs},
        {1, 4800000, 9600000, 300, 600, 0, ChunkStatus::transcribed, u"  "_qs, std::nullopt},
        {2, 9600000, 9600321, 600, 600.0200625, 0, ChunkStatus::failed, std::nullopt, std::nullopt},
    };
    journal.lastAutosaveAt = referenceDate(787654321.123);
    return journal;
}

} // namespace

class TestSessionJournal : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writesSortedKeysAndLeavesOutAbsentMembers()
    {
        QTemporaryDir dir;
        SessionJournal journal = sampleJournal();
        journal.chunks.resize(1);
        journal.chunks[0].refinedText.reset();
        const QString path = dir.filePath(u"journal.json"_qs);
        journal.write(path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY2(text.contains(u'\n'), "pretty-printed");

        QStringList keys;
        static const QRegularExpression key(QStringLiteral("\"(\\w+)\":"));
        for (auto it = key.globalMatch(text); it.hasNext();)
            keys.append(it.next().captured(1));
        QCOMPARE(keys,
                 (QStringList{u"chunks"_qs, u"endFrame"_qs, u"endTime"_qs, u"index"_qs, u"rawText"_qs, u"startFrame"_qs,
                              u"startTime"_qs, u"status"_qs, u"wordCount"_qs, u"finalized"_qs, u"lastAutosaveAt"_qs,
                              u"schemaVersion"_qs, u"sessionID"_qs, u"startedAt"_qs, u"style"_qs}));
        QVERIFY(text.contains(journal.sessionID.toString(QUuid::WithoutBraces).toUpper()));

        SessionJournal bare = sampleJournal();
        bare.chunks.clear();
        bare.lastAutosaveAt.reset();
        bare.write(path);
        file.close();
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString bareText = QString::fromUtf8(file.readAll());
        QVERIFY(bareText.contains(QRegularExpression(QStringLiteral("\"chunks\": \\[\\s*\\]"))));
        QVERIFY(!bareText.contains(u"lastAutosaveAt"_qs));
        QCOMPARE(SessionJournal::read(path), bare);
    }

    void roundTripsEveryField()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"journal.json"_qs);
        const SessionJournal journal = sampleJournal();
        journal.write(path);
        const SessionJournal back = SessionJournal::read(path);
        QCOMPARE(back, journal);
        QCOMPARE(back.lastActivityDate(), *journal.lastAutosaveAt);
        QVERIFY(!QFileInfo::exists(path + u".tmp"_qs));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{u"journal.json"_qs});
    }

    void readsStoredFixture()
    {
        const SessionJournal journal = SessionJournal::read(fixture(u"journal-full.json"_qs));
        QCOMPARE(journal.sessionID, QUuid(u"6F9619FF-8B86-D011-B42D-00C04FC964FF"_qs));
        QCOMPARE(journal.startedAt, referenceDate(787650000.5));
        QCOMPARE(journal.lastAutosaveAt, std::optional<QDateTime>(referenceDate(787654321.25)));
        QCOMPARE(journal.style, u"meetingNotes"_qs);
        QCOMPARE(journal.chunks.size(), 3);
        QCOMPARE(journal.chunks[0].status, ChunkStatus::refined);
        QCOMPARE(journal.chunks[0].refinedText, std::optional<QString>(u"So we agreed on the budget."_qs));
        QCOMPARE(journal.chunks[1].status, ChunkStatus::failed);
        QCOMPARE(journal.chunks[1].rawText, std::optional<QString>(u"and then the schedule"_qs));
        QVERIFY(!journal.chunks[1].refinedText);
        QCOMPARE(journal.chunks[2].startFrame, 9120000);
        QCOMPARE(journal.chunks[2].endTime, 870.0);
    }

    void readsLeniently()
    {
        const SessionJournal empty = SessionJournal::read(fixture(u"journal-empty-object.json"_qs));
        QVERIFY(!empty.sessionID.isNull());
        QCOMPARE(empty.startedAt, QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
        QCOMPARE(empty.style, QString());
        QVERIFY(empty.chunks.isEmpty());
        QVERIFY(!empty.finalized);
        QVERIFY(!empty.lastAutosaveAt);
        QCOMPARE(empty.schemaVersion, 1);
        QVERIFY(SessionJournal::read(fixture(u"journal-empty-object.json"_qs)).sessionID != empty.sessionID);

        const SessionJournal lenient = SessionJournal::read(fixture(u"journal-lenient-chunk.json"_qs));
        QCOMPARE(lenient.sessionID, QUuid(u"6F9619FF-8B86-D011-B42D-00C04FC964FF"_qs));
        QCOMPARE(lenient.style, QString());
        QCOMPARE(lenient.chunks.size(), 2);
        QCOMPARE(lenient.chunks[0].index, 3);
        QCOMPARE(lenient.chunks[0].status, ChunkStatus::pending); // an unknown status
        QVERIFY(!lenient.chunks[0].rawText);
        QCOMPARE(lenient.chunks[1], ChunkRecord{});
    }

    void failsWithItsDescription_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("prefix");
        const QString decode = u"Couldn't decode the session journal: "_qs;
        QTest::addRow("status is a number")
            << fixture(u"journal-status-number.json"_qs) << int(SessionJournalError::decodeFailed) << decode;
        QTest::addRow("identifier not a UUID")
            << fixture(u"journal-bad-uuid.json"_qs) << int(SessionJournalError::decodeFailed) << decode;
        QTest::addRow("wrong type") << fixture(u"journal-wrong-type.json"_qs) << int(SessionJournalError::decodeFailed)
                                    << decode;
        QTest::addRow("cut short") << fixture(u"journal-truncated.json"_qs) << int(SessionJournalError::decodeFailed)
                                   << decode;
        QTest::addRow("missing file") << fixture(u"no-such-journal.json"_qs) << int(SessionJournalError::readFailed)
                                      << u"Couldn't read the session journal from disk: "_qs;
    }

    void failsWithItsDescription()
    {
        QFETCH(QString, path);
        QFETCH(int, code);
        QFETCH(QString, prefix);
        try {
            SessionJournal::read(path);
            QFAIL("read succeeded");
        } catch (const SessionJournalException &error) {
            QCOMPARE(int(error.code()), code);
            QVERIFY2(error.description().startsWith(prefix), qPrintable(error.description()));
            QVERIFY(error.description().size() > prefix.size());
        }
    }

    void writeIntoRemovedFolderFailsAndCreatesNothing()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"gone"_qs);
        try {
            sampleJournal().write(folder + u"/journal.json"_qs);
            QFAIL("write succeeded");
        } catch (const SessionJournalException &error) {
            QCOMPARE(error.code(), SessionJournalError::writeFailed);
            QVERIFY(error.description().startsWith(u"Couldn't write the session journal to disk: "_qs));
        }
        QVERIFY(!QFileInfo::exists(folder));
    }

    // A disk that fills up halfway through the write: the previous journal stays whole and no
    // temporary is left beside it. The file-size limit cuts the write short for root as well.
    void failedWriteKeepsThePreviousFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"journal.json"_qs);
        const SessionJournal first = sampleJournal();
        first.write(path);
        SessionJournal second = first;
        second.style = u"email"_qs;
        for (auto &chunk : second.chunks)
            chunk.rawText = QString(4096, u'x');

        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = 1024;
        const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        std::optional<SessionJournalException> failure;
        try {
            second.write(path);
        } catch (const SessionJournalException &error) {
            failure = error;
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previousHandler);

        QVERIFY(failure);
        QCOMPARE(failure->code(), SessionJournalError::writeFailed);
        QCOMPARE(SessionJournal::read(path), first);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"journal.json"_qs});
    }

    void equalityComparesEveryField()
    {
        const SessionJournal a = sampleJournal();
        SessionJournal b = a;
        QCOMPARE(a, b);
        b.chunks[2].refinedText = QString();
        QVERIFY(a != b);
        b = a;
        b.lastAutosaveAt.reset();
        QVERIFY(a != b);
        b = a;
        b.chunks[0].endTime += 0.5;
        QVERIFY(a != b);
    }
};

QTEST_GUILESS_MAIN(TestSessionJournal)
#include "tst_sessionjournal.moc"
