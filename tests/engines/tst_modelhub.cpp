#include "platform/hub/CachedBlobs.h"
#include "platform/hub/HubListing.h"
#include "platform/hub/ModelHub.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QCryptographicHash>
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
        // Kept as set, never replaced by the public hub: the downloader refuses them, saying why.
        QTest::addRow("plain http") << "http://mirror.example" << "http://mirror.example";
        QTest::addRow("not an address") << "mirror example" << "mirror example";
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

    // The hub cache's stored weights are trusted only once their bytes match the SHA-256 they are
    // stored under; the outcome is kept by the file's identity, so each file is hashed once, and a
    // file put in its place is checked afresh.
    void cachedBlobsAreCheckedOnce_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("good");
        QTest::addRow("intact") << "" << true;
        QTest::addRow("another model's bytes under its name") << "swapped" << false;
        QTest::addRow("one byte changed") << "flipped" << false;
        QTest::addRow("cut short") << "cut" << false;
    }
    void cachedBlobsAreCheckedOnce()
    {
        QFETCH(QString, damage);
        QFETCH(bool, good);
        QTemporaryDir dir;
        const QString memory = dir.filePath("checked.json");
        const QByteArray weights(3 * 1024 * 1024 + 17, 'w');
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(weights, QCryptographicHash::Sha256).toHex());
        const QString snapshot = dir.filePath("models--org--repo/snapshots/" + QString(40, u'7'));
        QVERIFY(QDir().mkpath(snapshot));
        QVERIFY(QDir().mkpath(dir.filePath("models--org--repo/blobs")));
        const QString blobPath = dir.filePath("models--org--repo/blobs/" + sha);
        const auto write = [](const QString &path, const QByteArray &bytes) {
            QFile out(path);
            return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
        };
        QByteArray stored = weights;
        if (damage == u"swapped")
            stored = QByteArray(weights.size(), 'o');
        else if (damage == u"flipped")
            stored[stored.size() / 2] = 'x';
        else if (damage == u"cut")
            stored.chop(1000);
        QVERIFY(write(blobPath, stored));
        QVERIFY(QFile::link("../../blobs/" + sha, snapshot + "/model.safetensors"));
        QVERIFY(write(snapshot + "/config.json", "{}")); // a plain file: nothing to check it against

        const QStringList files{"config.json", "model.safetensors"};
        const QList<hub::CachedBlob> blobs = hub::cachedBlobs(snapshot, files);
        QCOMPARE(blobs.size(), 1);
        QCOMPARE(blobs[0].sha256, sha);
        QVERIFY(hub::isHubCacheSnapshot(snapshot));
        QCOMPARE(hub::blobVerdict(blobs[0], memory), hub::BlobVerdict::unknown);

        QList<double> reports;
        const auto progress = [&reports](double fraction) { reports.append(fraction); };
        const auto damaged = hub::firstDamagedBlob(snapshot, files, progress, {}, memory);
        QCOMPARE(damaged.has_value(), !good);
        QVERIFY(!reports.isEmpty());
        QCOMPARE(reports.last(), 1.0);
        const hub::BlobVerdict expected = good ? hub::BlobVerdict::verified : hub::BlobVerdict::rejected;
        QCOMPARE(hub::blobVerdict(blobs[0], memory), expected);
        QCOMPARE(hub::hasRejectedBlob(snapshot, files, memory), !good);

        // Known now: not read again.
        reports.clear();
        QCOMPARE(hub::verifyBlob(blobs[0], progress, {}, memory), expected);
        QVERIFY(reports.isEmpty());
        // Left as it was: the hub tools' file is never changed or removed.
        QFile kept(blobPath);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), stored);
        kept.close();

        // Another file moved into its place is checked afresh.
        QVERIFY(write(blobPath + ".new", good ? QByteArray(weights.size(), 'o') : weights));
        QVERIFY(QFile::remove(blobPath));
        QVERIFY(QFile::rename(blobPath + ".new", blobPath));
        QCOMPARE(hub::blobVerdict(blobs[0], memory), hub::BlobVerdict::unknown);
        QCOMPARE(hub::firstDamagedBlob(snapshot, files, {}, {}, memory).has_value(), good);

        // A copy that failed to load is not offered again.
        if (!good) {
            hub::rejectBlob(blobs[0], memory);
            QVERIFY(hub::hasRejectedBlob(snapshot, files, memory));
        }
    }
};

QTEST_GUILESS_MAIN(TestModelHub)
#include "tst_modelhub.moc"
