#include "SharedCore/longsession/SessionStore.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using quorvel::SessionStore;

class TestSessionStorePurge : public QObject
{
    Q_OBJECT

    static void touch(const QString &path)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
    }

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void defaultRootIsUnderApplicationSupportAndNotCreated()
    {
        const QString root = SessionStore::defaultRoot();
        QDir(root).removeRecursively(); // left by an earlier run
        QCOMPARE(root, QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/Quorvel/Sessions"_qs);
        QVERIFY(!QFileInfo::exists(root));
        QCOMPARE(SessionStore::shared().root(), root);
        QCOMPARE(SessionStore::shared().countCap(), 3);
        QCOMPARE(SessionStore::shared().textTTL(), 259200.0);
        QCOMPARE(SessionStore::shared().audioTTL(), 21600.0);
        QVERIFY(QFileInfo(root).isDir());
    }

    void purgeRemovesEverythingButTheActiveSession()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(u"Sessions"_qs);
        const QString outside = dir.filePath(u"outside/keep.txt"_qs);
        touch(outside);
        SessionStore store(
            root, [] { return QDateTime::currentDateTimeUtc(); }, 3, 259200, 21600);
        const QUuid finished = QUuid::createUuid();
        const QUuid active = QUuid::createUuid();
        touch(root + u'/' + finished.toString(QUuid::WithoutBraces).toUpper() + u"/journal.json"_qs);
        touch(root + u'/' + active.toString(QUuid::WithoutBraces).toUpper() + u"/journal.json"_qs);
        touch(root + u'/' + active.toString(QUuid::WithoutBraces).toUpper() + u"/spool-seg-001.caf"_qs);
        touch(root + u"/not-a-session/file"_qs);
        touch(root + u"/stray.txt"_qs);
        touch(root + u"/.hidden"_qs);
        QVERIFY(QFile::link(dir.filePath(u"outside"_qs), root + u"/link"_qs));

        store.setActiveSessionID(active);
        store.purgeAll();
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{active.toString(QUuid::WithoutBraces).toUpper()});
        QVERIFY(QFileInfo::exists(outside)); // a link is removed, never followed

        store.setActiveSessionID(std::nullopt);
        store.purgeAll();
        QVERIFY(QDir(root).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    }

    void purgeOfAMissingRootDoesNothing()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(u"Sessions"_qs);
        SessionStore store(
            root, [] { return QDateTime::currentDateTimeUtc(); }, 3, 259200, 21600);
        QVERIFY(QDir(root).removeRecursively());
        store.purgeAll();
        QVERIFY(!QFileInfo::exists(root));
    }
};

QTEST_GUILESS_MAIN(TestSessionStorePurge)
#include "tst_sessionstorepurge.moc"
