// What the launch does with a take file that an earlier run left behind: audio that reads back
// goes into the recovery store, dated to when it was said; an empty or unreadable file is set
// aside; audio older than the store keeps audio is deleted.

#include "SharedCore/coordinator/TakeRecovery.h"
#include "SharedCore/longsession/SessionStore.h"
#include "platform/audio/AudioFileIO.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace quorvel;

namespace {

void writeCaf(const QString &path, double rate, qint64 frames)
{
    auto writer = SndfileAudioFileIO::shared()->createCaf(path, rate, 1);
    std::vector<float> samples(size_t(frames), 0.25f);
    if (frames > 0)
        writer->write(samples.data(), frames);
}

void setLastWrite(const QString &path, const QDateTime &when)
{
    const timespec times[2] = {{when.toSecsSinceEpoch(), 0}, {when.toSecsSinceEpoch(), 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

} // namespace

class TestTakeRecovery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void leftoverTakes_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<qint64>("ageSeconds");
        QTest::addColumn<int>("outcome");
        using O = TakeRecovery::Leftover::Outcome;
        QTest::addRow("two seconds of speech") << "speech" << qint64(60) << int(O::kept);
        QTest::addRow("a header and no audio") << "empty" << qint64(60) << int(O::setAside);
        QTest::addRow("no file of audio") << "garbage" << qint64(60) << int(O::setAside);
        QTest::addRow("cut off in its header") << "truncated" << qint64(60) << int(O::setAside);
        QTest::addRow("not the recording format") << "other rate" << qint64(60) << int(O::setAside);
        QTest::addRow("older than recovery keeps audio") << "speech" << qint64(6 * 3600 + 60) << int(O::expired);
        QTest::addRow("empty and old: still set aside") << "empty" << qint64(6 * 3600 + 60) << int(O::setAside);
    }
    void leftoverTakes()
    {
        QFETCH(QString, file);
        QFETCH(qint64, ageSeconds);
        QFETCH(int, outcome);
        QTemporaryDir dir;
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
        SessionStore store(dir.filePath(u"Sessions"_qs), [now] { return now; }, 3, 259200.0, 21600.0);
        const QString spool = dir.filePath(u"AudioSpool"_qs);
        QDir().mkpath(spool);
        const QString take = spool + u"/spool-1234.caf"_qs;
        if (file == u"speech")
            writeCaf(take, 16000, 32000);
        else if (file == u"empty")
            writeCaf(take, 16000, 0);
        else if (file == u"other rate")
            writeCaf(take, 44100, 44100);
        else if (file == u"truncated") {
            writeCaf(take, 16000, 32000);
            QFile cut(take);
            QVERIFY(cut.resize(12));
        } else {
            QFile junk(take);
            QVERIFY(junk.open(QIODevice::WriteOnly));
            junk.write(QByteArray(5000, 'x'));
        }
        QFile original(take);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray bytes = original.readAll();
        original.close();
        const QDateTime lastWrite = now.addSecs(-ageSeconds);
        setLastWrite(take, lastWrite);
        const QString aside = dir.filePath(u"AudioSpool/Set aside"_qs);

        const TakeRecovery::Leftover result = TakeRecovery::keepLeftoverTake(
            store, *SndfileAudioFileIO::shared(), take, u"polished"_qs, now, aside);
        QCOMPARE(int(result.outcome), outcome);
        QVERIFY(!QFileInfo::exists(take));
        const QList<RecoveredSession> offered = store.recoverableSessions();
        switch (TakeRecovery::Leftover::Outcome(outcome)) {
        case TakeRecovery::Leftover::Outcome::kept: {
            // Offered like a take kept at quit: its audio in the session, dated to its start.
            QCOMPARE(offered.size(), 1);
            QCOMPARE(offered.first().directoryURL, result.where);
            QCOMPARE(offered.first().existingSegmentURLs, QStringList{result.where + u"/spool-1234.caf"_qs});
            QCOMPARE(offered.first().journal.startedAt, lastWrite.addSecs(-2));
            QCOMPARE(offered.first().journal.style, u"polished"_qs);
            QVERIFY(offered.first().journal.chunks.isEmpty());
            // The store's own launch sweep keeps it.
            store.reconcile();
            QCOMPARE(store.recoverableSessions().size(), 1);
            break;
        }
        case TakeRecovery::Leftover::Outcome::setAside: {
            QVERIFY(offered.isEmpty());
            QCOMPARE(result.where, aside);
            QFile kept(aside + u"/spool-1234.caf"_qs);
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), bytes);
            QVERIFY(TakeRecovery::setAsideNotice(aside).contains(aside));
            break;
        }
        case TakeRecovery::Leftover::Outcome::expired:
        case TakeRecovery::Leftover::Outcome::failed:
            QVERIFY(offered.isEmpty());
            QVERIFY(!QFileInfo::exists(aside));
            break;
        }
    }

    // A second file of the same name set aside later keeps the first one.
    void setAsideNeverOverwrites()
    {
        QTemporaryDir dir;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        SessionStore store(dir.filePath(u"Sessions"_qs), [now] { return now; }, 3, 259200.0, 21600.0);
        const QString aside = dir.filePath(u"aside"_qs);
        QDir().mkpath(aside);
        QFile first(aside + u"/spool-1.caf"_qs);
        QVERIFY(first.open(QIODevice::WriteOnly));
        first.write("first");
        first.close();
        const QString take = dir.filePath(u"spool-1.caf"_qs);
        writeCaf(take, 16000, 0);
        const auto result =
            TakeRecovery::keepLeftoverTake(store, *SndfileAudioFileIO::shared(), take, u"polished"_qs, now, aside);
        QCOMPARE(int(result.outcome), int(TakeRecovery::Leftover::Outcome::setAside));
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(first.readAll(), QByteArray("first"));
        QCOMPARE(QDir(aside).entryList(QDir::Files).size(), 2);
    }

    // When the store cannot take it (no room for a session folder), the file stays for the next launch.
    void aTakeThatCannotBeKeptStaysWhereItIs()
    {
        QTemporaryDir dir;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QString root = dir.filePath(u"Sessions"_qs);
        SessionStore store(root, [now] { return now; }, 3, 259200.0, 21600.0);
        QDir(root).removeRecursively();
        QFile blocker(root); // a file where the store's folder should be
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString take = dir.filePath(u"spool-2.caf"_qs);
        writeCaf(take, 16000, 16000);
        const auto result = TakeRecovery::keepLeftoverTake(store, *SndfileAudioFileIO::shared(), take, u"polished"_qs,
                                                           now, dir.filePath(u"aside"_qs));
        QCOMPARE(int(result.outcome), int(TakeRecovery::Leftover::Outcome::failed));
        QVERIFY(QFileInfo::exists(take));
    }
};

QTEST_GUILESS_MAIN(TestTakeRecovery)
#include "tst_takerecovery.moc"
