#include "platform/kvstore/KeyValueStore.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using quorvel::KeyValueStore;

class TestKeyValueStore : public QObject
{
    Q_OBJECT

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void valuesRoundTripAndStayInsideTheFolder_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addRow("plain") << QStringLiteral("Vostrimane.vocabularyDocument.v1");
        QTest::addRow("slashes") << QStringLiteral("../../etc/passwd");
        QTest::addRow("dots only") << QStringLiteral("..");
        QTest::addRow("unicode") << QStringLiteral("Wörter 👋");
    }
    void valuesRoundTripAndStayInsideTheFolder()
    {
        QFETCH(QString, key);
        QTemporaryDir dir;
        KeyValueStore store(dir.filePath(QStringLiteral("kv")));
        QCOMPARE(store.dataForKey(key), std::nullopt);
        store.setDataForKey(QByteArray("{\"a\":1}"), key);
        QCOMPARE(store.dataForKey(key), std::optional<QByteArray>("{\"a\":1}"));
        const QFileInfo file(store.filePath(key));
        QCOMPARE(file.absolutePath(), QDir(dir.filePath(QStringLiteral("kv"))).absolutePath());
        QVERIFY(!file.fileName().startsWith(QLatin1Char('.')));
        KeyValueStore reopened(dir.filePath(QStringLiteral("kv")));
        QCOMPARE(reopened.dataForKey(key), std::optional<QByteArray>("{\"a\":1}"));
        store.setDataForKey(std::nullopt, key);
        QCOMPARE(store.dataForKey(key), std::nullopt);
    }

    void anotherStoreOnTheSameFolderSeesTheChangeButTheWriterDoesNot()
    {
        QTemporaryDir dir;
        KeyValueStore a(dir.path());
        KeyValueStore b(dir.path());
        QSignalSpy aSpy(&a, &KeyValueStore::didChangeExternally);
        QSignalSpy bSpy(&b, &KeyValueStore::didChangeExternally);

        a.setDataForKey(QByteArray("one"), QStringLiteral("k"));
        QVERIFY(bSpy.wait(3000));
        QCOMPARE(bSpy.takeFirst().at(0).toStringList(), QStringList{QStringLiteral("k")});
        QCOMPARE(b.dataForKey(QStringLiteral("k")), std::optional<QByteArray>("one"));
        QTest::qWait(400);
        QCOMPARE(aSpy.count(), 0);

        // The same bytes again are no change for anyone.
        a.setDataForKey(QByteArray("one"), QStringLiteral("k"));
        QTest::qWait(400);
        QCOMPARE(bSpy.count(), 0);
        QCOMPARE(aSpy.count(), 0);

        // A removal by the other side is announced too.
        b.setDataForKey(std::nullopt, QStringLiteral("k"));
        QVERIFY(aSpy.wait(3000));
        QCOMPARE(aSpy.takeFirst().at(0).toStringList(), QStringList{QStringLiteral("k")});
    }

    void aFileRewrittenInPlaceBySyncToolIsAnnounced()
    {
        QTemporaryDir dir;
        KeyValueStore store(dir.path());
        store.setDataForKey(QByteArray("mine"), QStringLiteral("k"));
        QSignalSpy spy(&store, &KeyValueStore::didChangeExternally);
        QTest::qWait(300);
        QCOMPARE(spy.count(), 0);
        writeFile(store.filePath(QStringLiteral("k")), "theirs");
        QVERIFY(spy.wait(3000));
        QCOMPARE(store.dataForKey(QStringLiteral("k")), std::optional<QByteArray>("theirs"));
        // Temporary files of sync tools are not values.
        writeFile(dir.filePath(QStringLiteral(".syncthing.k.value.tmp")), "partial");
        writeFile(store.filePath(QStringLiteral("k")) + QStringLiteral(".Ab12Cd"), "partial");
        QTest::qWait(400);
        QCOMPARE(spy.count(), 1);
    }

    void oversizedValuesAreNeitherWrittenNorRead()
    {
        QTemporaryDir dir;
        KeyValueStore store(dir.path());
        const QByteArray big(KeyValueStore::maxValueBytes + 1, 'x');
        store.setDataForKey(big, QStringLiteral("big"));
        QVERIFY(!QFile::exists(store.filePath(QStringLiteral("big"))));
        writeFile(store.filePath(QStringLiteral("big")), big);
        QCOMPARE(store.dataForKey(QStringLiteral("big")), std::nullopt);
        const QByteArray atLimit(KeyValueStore::maxValueBytes, 'y');
        store.setDataForKey(atLimit, QStringLiteral("limit"));
        QCOMPARE(store.dataForKey(QStringLiteral("limit")), std::optional<QByteArray>(atLimit));
    }
};

QTEST_GUILESS_MAIN(TestKeyValueStore)
#include "tst_keyvaluestore.moc"
