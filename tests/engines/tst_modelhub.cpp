#include "platform/hub/HubListing.h"
#include "platform/hub/ModelHub.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;

class TestModelHub : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void endpoint_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("expected");
        const QString hub = QStringLiteral("https://huggingface.co");
        QTest::addRow("unset") << "" << hub;
        QTest::addRow("https mirror") << "https://mirror.example/hub/"
                                      << "https://mirror.example/hub";
        QTest::addRow("plain http refused") << "http://mirror.example" << hub;
        QTest::addRow("not an address") << "mirror example" << hub;
    }
    void endpoint()
    {
        QFETCH(QString, setting);
        QFETCH(QString, expected);
        qputenv("HF_ENDPOINT", setting.toUtf8());
        QCOMPARE(hub::defaultEndpoint(), expected);
        qunsetenv("HF_ENDPOINT");
    }

    // The listing as the hub sends it: large files with their SHA-256, the others with their blob id.
    void treeListing()
    {
        const QByteArray listing = R"([
            {"type":"directory","oid":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":0,"path":"weights"},
            {"type":"file","oid":"ce013625030ba8dba906f756967f9e9ca394464a","size":6,"path":"config.json"},
            {"type":"file","oid":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","size":134,"path":"weights/model.safetensors",
             "lfs":{"oid":"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC","size":2510000000,"pointerSize":134}}
        ])";
        const auto files = hub::parseTreeListing(listing);
        QCOMPARE(files.size(), 2);
        QCOMPARE(files[0], (hub::ListedFile{"config.json", 6, {}, "ce013625030ba8dba906f756967f9e9ca394464a"}));
        QCOMPARE(files[1], (hub::ListedFile{"weights/model.safetensors", 2510000000, QString(64, u'c'), {}}));

        for (const QByteArray &bad :
             {QByteArray("{\"error\":\"x\"}"), QByteArray("[{\"type\":\"file\",\"path\":\"a\"}]"),
              QByteArray("[{\"type\":\"file\",\"path\":\"../a\",\"size\":1}]"),
              QByteArray("[{\"type\":\"file\",\"path\":\"a\",\"size\":-1}]")})
            QVERIFY_THROWS_EXCEPTION(hub::ListingError, hub::parseTreeListing(bad));
        QVERIFY_THROWS_EXCEPTION(hub::ListingError, hub::parseRevisionCommit("{\"sha\":\"main\"}"));
        QCOMPARE(hub::parseRevisionCommit("{\"id\":\"o/r\",\"sha\":\"0123456789abcdef0123456789abcdef01234567\"}"),
                 QStringLiteral("0123456789abcdef0123456789abcdef01234567"));
    }

    void nextPage_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("next");
        QTest::addRow("none") << QByteArray() << "";
        QTest::addRow("next") << QByteArray("<https://hub/api/x?cursor=2>; rel=\"next\"")
                              << "https://hub/api/x?cursor=2";
        QTest::addRow("prev and next") << QByteArray("<https://h/p>; rel=\"prev\", <https://h/n>; rel=\"next\"")
                                       << "https://h/n";
        QTest::addRow("prev only") << QByteArray("<https://h/p>; rel=\"prev\"") << "";
    }
    void nextPage()
    {
        QFETCH(QByteArray, header);
        QFETCH(QString, next);
        QCOMPARE(hub::nextPageAddress(header), next);
    }

    void gitBlobIdIsGitsOwn()
    {
        hub::GitBlobHasher hello(6);
        hello.addData("hello\n");
        QCOMPARE(hello.hexResult(), QStringLiteral("ce013625030ba8dba906f756967f9e9ca394464a"));
        QCOMPARE(hub::GitBlobHasher(0).hexResult(), QStringLiteral("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"));
    }

    void pinRecordRoundTripsAndADamagedOneIsIgnored()
    {
        QTemporaryDir dir;
        const hub::PinRecord record{
            "org/repo",
            QString(40, u'0'),
            QString(40, u'a'),
            {{"config.json", 6, {}, QString(40, u'b')}, {"model.safetensors", 9, QString(64, u'c'), {}}}};
        hub::writePinRecord(dir.path(), record);
        QCOMPARE(hub::readPinRecord(dir.path()), std::optional(record));

        QFile file(dir.filePath(hub::pinRecordName()));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{\"repo\":\"org/repo\",\"pin\":\"x\"");
        file.close();
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("damaged"));
        QVERIFY(!hub::readPinRecord(dir.path()));
    }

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

        // A pin of zeros takes the commit the cache's refs/main names, and nothing without one.
        const QString zeros(40, u'0');
        QVERIFY(!hub::cachedSnapshot("mlx-community/Qwen", zeros, {"config.json"}, root.path()));
        QVERIFY(QDir().mkpath(root.path() + "/models--mlx-community--Qwen/refs"));
        QFile ref(root.path() + "/models--mlx-community--Qwen/refs/main");
        QVERIFY(ref.open(QIODevice::WriteOnly));
        ref.write("../../escape");
        ref.close();
        QVERIFY(!hub::cachedSnapshot("mlx-community/Qwen", zeros, {"config.json"}, root.path()));
        QVERIFY(ref.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ref.write(rev.toLatin1()); // as the hub tools write it, without a line end
        ref.close();
        QCOMPARE(hub::cachedSnapshot("mlx-community/Qwen", zeros, {"config.json"}, root.path()), snapshot);
    }

    // The digest a weight cache is keyed on: the download record's, else the hub cache's blob name.
    void contentDigestOfAFile()
    {
        QTemporaryDir root;
        const QString sha = QString(64, u'a');
        QVERIFY(QDir().mkpath(root.path() + "/blobs"));
        QVERIFY(QDir().mkpath(root.path() + "/snapshot"));
        QFile blob(root.path() + "/blobs/" + sha);
        QVERIFY(blob.open(QIODevice::WriteOnly));
        blob.close();
        QVERIFY(QFile::link("../blobs/" + sha, root.path() + "/snapshot/model.safetensors"));
        QCOMPARE(hub::contentDigest(root.path() + "/snapshot", "model.safetensors"), sha);
        QVERIFY(!hub::contentDigest(root.path() + "/snapshot", "other.bin"));

        const QString recorded = QString(64, u'b');
        hub::writePinRecord(
            root.path() + "/snapshot",
            {"org/repo", QString(40, u'1'), QString(40, u'1'), {{"model.safetensors", 0, recorded, {}}}});
        QCOMPARE(hub::contentDigest(root.path() + "/snapshot", "model.safetensors"), recorded);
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
