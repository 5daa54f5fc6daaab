#include "platform/hub/ModelHub.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;

class TestModelHub : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void cacheDirectory_data()
    {
        QTest::addColumn<QString>("hubCache");
        QTest::addColumn<QString>("hfHome");
        QTest::addColumn<QString>("expected"); // "~" stands for the home folder

        QTest::addRow("hub cache wins") << "/srv/hub"
                                        << "/srv/home"
                                        << "/srv/hub";
        QTest::addRow("home plus hub") << ""
                                       << "/srv/home/"
                                       << "/srv/home/hub";
        QTest::addRow("tilde expanded") << "~/models"
                                        << ""
                                        << "~/models";
        QTest::addRow("default") << ""
                                 << ""
                                 << QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                                        "/huggingface/hub";
    }
    void cacheDirectory()
    {
        QFETCH(QString, hubCache);
        QFETCH(QString, hfHome);
        QFETCH(QString, expected);
        qputenv("HF_HUB_CACHE", hubCache.toUtf8());
        qputenv("HF_HOME", hfHome.toUtf8());
        expected.replace(u'~', QDir::homePath());
        QCOMPARE(hub::cacheDirectory(), expected);
        qunsetenv("HF_HUB_CACHE");
        qunsetenv("HF_HOME");
    }

    void cachedSnapshotNeedsEveryFile()
    {
        QTemporaryDir root;
        const QString rev = QStringLiteral("8b403126fc14f14cfc99bb4cfa72ecbc129ea677");
        const QString snapshot = hub::snapshotDirectory(root.path(), "mlx-community/Qwen", rev);
        QCOMPARE(snapshot, root.path() + "/models--mlx-community--Qwen/snapshots/" + rev);
        QVERIFY(QDir().mkpath(snapshot + "/sub"));
        QFile blob(root.path() + "/blob");
        QVERIFY(blob.open(QIODevice::WriteOnly));
        blob.close();
        QVERIFY(QFile::link(root.path() + "/blob", snapshot + "/config.json")); // the hub tools link to blobs
        QFile plain(snapshot + "/sub/a.bin");
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();

        QCOMPARE(hub::cachedSnapshot("mlx-community/Qwen", rev, {"config.json", "sub/a.bin"}, root.path()), snapshot);
        QVERIFY(!hub::cachedSnapshot("mlx-community/Qwen", rev, {"config.json", "missing.bin"}, root.path()));
        QVERIFY(!hub::cachedSnapshot("mlx-community/Qwen", rev, {"../../blob"}, root.path()));
        QVERIFY(!hub::cachedSnapshot("mlx-community/Qwen", "other", {"config.json"}, root.path()));
        QVERIFY(!hub::cachedSnapshot("../x", rev, {"config.json"}, root.path()));
    }

    void safePaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        QTest::addRow("plain") << "a/b.json" << true;
        QTest::addRow("dots in a name") << "a/..b" << true;
        QTest::addRow("parent") << "a/../b" << false;
        QTest::addRow("absolute") << "/etc/passwd" << false;
        QTest::addRow("empty segment") << "a//b" << false;
        QTest::addRow("backslash") << "a\\b" << false;
        QTest::addRow("empty") << "" << false;
    }
    void safePaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        QCOMPARE(hub::isSafeRelativePath(path), safe);
    }

    void resolveAddressEncodesPath()
    {
        QCOMPARE(hub::resolveAddress("https://h", "o/r", "abc", "d e/f%g.json"),
                 QStringLiteral("https://h/o/r/resolve/abc/d%20e/f%25g.json"));
    }
};

QTEST_GUILESS_MAIN(TestModelHub)
#include "tst_modelhub.moc"
