/*
 * Exercises a JSON-backed settings store through its public calls and checks most results twice:
 * in the object that wrote them and in a second object opened on the same path, which has to read
 * the file. The tests use separate folders under one temporary directory, so leftovers from one do
 * not reach another. The binary also has a second role: started with `--write-and-die` it stores
 * one key and kills itself, and two tests launch it that way to stand in for another process. Full
 * disks, damaged files and abandoned temporaries are set up by hand before the store is opened or
 * written.
 */
#include "platform/defaults/UserDefaults.h"

#include "tests/shared/FullDisk.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <limits>
#include <unistd.h>

using quorvel::UserDefaults;

// Lets the optional travel through the test table, where `addColumn` and `QFETCH` handle values by
// their metatype.
Q_DECLARE_METATYPE(std::optional<qint64>)

class TestUserDefaults : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    // The name picks the folder while the file is `defaults.json` in each, so `signal` gives
    // `<temp>/signal/defaults.json`. The folder is not created here; tests that write the file by
    // hand call `mkpath` first.
    QString path(const QString &name) const { return m_dir.filePath(name + QStringLiteral("/defaults.json")); }

private Q_SLOTS:
    void typedValuesRoundTripThroughRestart()
    {
        const QString file = path(QStringLiteral("roundtrip"));
        // The 250 ms matter: a stored form that kept whole seconds would fail the comparison after
        // reloading.
        const QDateTime when(QDate(2024, 5, 6), QTime(7, 8, 9, 250), Qt::UTC);
        const QVariantMap dictionary{{QStringLiteral("n"), qint64(3)}, {QStringLiteral("s"), QStringLiteral("x")}};
        // The explicit length is needed because the bytes begin with a zero; without it the array
        // would be built as a C string and come out empty.
        const QVariantList array{QStringLiteral("a"), true, 2.5, QByteArray("\x00\x01", 2)};
        {
            // The block destroys the writing object before the file is opened again, so what is
            // compared below has come from disk.
            UserDefaults defaults(file);
            defaults.setBool(QStringLiteral("b"), true);
            // This is 2^53 + 1, which a double cannot hold. Had the number passed through one on
            // its way to or from the file, it would come back as 9007199254740992.
            defaults.setInteger(QStringLiteral("i"), 9007199254740993LL);
            defaults.setDouble(QStringLiteral("d"), 0.125);
            defaults.setString(QStringLiteral("s"), QStringLiteral("héllo 👋"));
            defaults.setDate(QStringLiteral("t"), when);
            // Five bytes: 0xff, which is not valid UTF-8, a zero, then `raw`. They show that data
            // is neither treated as text nor cut at the zero.
            defaults.setData(QStringLiteral("bytes"), QByteArray("\xff\x00raw", 5));
            defaults.set(QStringLiteral("a"), array);
            defaults.set(QStringLiteral("m"), dictionary);
        }
        UserDefaults reloaded(file);
        QCOMPARE(reloaded.boolValue(QStringLiteral("b")), std::optional<bool>(true));
        QCOMPARE(reloaded.integer(QStringLiteral("i")), std::optional<qint64>(9007199254740993LL));
        QCOMPARE(reloaded.doubleValue(QStringLiteral("d")), std::optional<double>(0.125));
        QCOMPARE(reloaded.string(QStringLiteral("s")), std::optional<QString>(QStringLiteral("héllo 👋")));
        QCOMPARE(reloaded.date(QStringLiteral("t")), std::optional<QDateTime>(when));
        QCOMPARE(reloaded.data(QStringLiteral("bytes")), std::optional<QByteArray>(QByteArray("\xff\x00raw", 5)));
        QCOMPARE(reloaded.array(QStringLiteral("a")), std::optional<QVariantList>(array));
        QCOMPARE(reloaded.dictionary(QStringLiteral("m")), std::optional<QVariantMap>(dictionary));
        QCOMPARE(reloaded.type(QStringLiteral("t")), std::optional(UserDefaults::Type::Date));
    }

    void otherTypeReadsAsAbsent_data()
    {
        // The `as…` columns say which readers must find a value. Readers do not convert between
        // kinds: the string "12" is no integer, and `true` is no integer either. The double is the
        // exception, as it also answers `integer`.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("asBool");
        QTest::addColumn<bool>("asInteger");
        QTest::addColumn<bool>("asString");
        QTest::addColumn<bool>("asData");
        QTest::addRow("string") << QVariant(QStringLiteral("12")) << false << false << true << false;
        QTest::addRow("integer") << QVariant(qint64(12)) << false << true << false << false;
        QTest::addRow("double") << QVariant(1.5) << false << true << false << false;
        QTest::addRow("bool") << QVariant(true) << true << false << false << false;
        QTest::addRow("data") << QVariant(QByteArray("12")) << false << false << false << true;
        QTest::addRow("array") << QVariant(QVariantList{1}) << false << false << false << false;
    }
    void otherTypeReadsAsAbsent()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, asBool);
        QFETCH(bool, asInteger);
        QFETCH(bool, asString);
        QFETCH(bool, asData);
        // The rows share one file, and each overwrites `k`, so no cleanup is needed between them.
        UserDefaults defaults(path(QStringLiteral("types")));
        defaults.set(QStringLiteral("k"), stored);
        // The list is built after `set`, so the second object loads the saved value and the same
        // expectations cover memory and disk. Its parent is the test object, which deletes it at
        // the end.
        for (UserDefaults *suite : {&defaults, new UserDefaults(defaults.filePath(), this)}) {
            QCOMPARE(suite->boolValue(QStringLiteral("k")).has_value(), asBool);
            QCOMPARE(suite->integer(QStringLiteral("k")).has_value(), asInteger);
            QCOMPARE(suite->string(QStringLiteral("k")).has_value(), asString);
            QCOMPARE(suite->data(QStringLiteral("k")).has_value(), asData);
        }
    }

    // Numbers in a hand-edited file read as integers only inside the 64-bit range.
    void storedNumbersAsIntegers_data()
    {
        QTest::addColumn<QByteArray>("literal");
        QTest::addColumn<std::optional<qint64>>("integer");
        // Both limits must come back exactly. As a double, 9223372036854775807 rounds up to 2^63,
        // which is already out of range, so this row fails if integers are read by way of doubles.
        QTest::addRow("largest integer") << QByteArray("9223372036854775807")
                                         << std::optional<qint64>(std::numeric_limits<qint64>::max());
        QTest::addRow("smallest integer")
            << QByteArray("-9223372036854775808") << std::optional<qint64>(std::numeric_limits<qint64>::min());
        // The fraction is cut off, not rounded: rounding would give 1501.
        QTest::addRow("fraction dropped") << QByteArray("1500.75") << std::optional<qint64>(1500);
        // One past the largest value reads as absent instead of being clamped. Converting an
        // out-of-range double to a 64-bit integer is undefined in C++, so the range has to be
        // checked before the conversion.
        QTest::addRow("2^63") << QByteArray("9223372036854775808") << std::optional<qint64>();
        QTest::addRow("1e300") << QByteArray("1e300") << std::optional<qint64>();
        QTest::addRow("-1e300") << QByteArray("-1e300") << std::optional<qint64>();
        // 1e19 lies between 2^63 (about 9.2e18) and 2^64 (about 1.8e19), so it would fit an
        // unsigned integer but not the signed one returned here.
        QTest::addRow("1e19") << QByteArray("1e19") << std::optional<qint64>();
    }
    void storedNumbersAsIntegers()
    {
        QFETCH(QByteArray, literal);
        QFETCH(std::optional<qint64>, integer);
        const QString file = path(QStringLiteral("ranges"));
        // `QFile` does not create folders, and no store has been opened on this path yet.
        QDir().mkpath(QFileInfo(file).absolutePath());
        {
            // Leaving the block closes the file and flushes its buffer, which must happen before
            // the store reads it.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("{\"k\": " + literal + "}");
        }
        UserDefaults defaults(file);
        // The key exists and reads as a double in each row, so a missing integer comes from the
        // range rule and not from a file that failed to parse.
        QVERIFY(defaults.contains(QStringLiteral("k")));
        QCOMPARE(defaults.integer(QStringLiteral("k")), integer);
        QVERIFY(defaults.doubleValue(QStringLiteral("k")).has_value());
    }

    void removeAndSignal()
    {
        UserDefaults defaults(path(QStringLiteral("signal")));
        // The spy is attached before the first write so that it counts every announcement from
        // then on.
        QSignalSpy spy(&defaults, &UserDefaults::changed);
        defaults.setString(QStringLiteral("k"), QStringLiteral("v"));
        defaults.remove(QStringLiteral("k"));
        defaults.remove(QStringLiteral("k")); // nothing to remove, nothing announced
        // One signal for `setString` and one for the first `remove`.
        QCOMPARE(spy.count(), 2);
        QVERIFY(!defaults.contains(QStringLiteral("k")));
        // A fresh object reads the file, which shows that the removal was saved as well as applied
        // in memory.
        QVERIFY(!UserDefaults(defaults.filePath()).contains(QStringLiteral("k")));
        defaults.set(QStringLiteral("k"), QVariant::fromValue(QPoint(1, 2))); // refused
        QVERIFY(!defaults.contains(QStringLiteral("k")));
    }

    // A full disk: the write says it failed and why, the file stays as it was, memory keeps the
    // value, and the next write that succeeds carries it, a repeated removal included.
    void failedWriteIsCarriedByTheNextOne()
    {
        UserDefaults defaults(path(QStringLiteral("full")));
        defaults.setString(QStringLiteral("kept"), QStringLiteral("before"));
        defaults.setString(QStringLiteral("gone"), QStringLiteral("soon"));
        QFile file(defaults.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        {
            // Writes fail for as long as this object lives; the end of the block is what lets the
            // later `remove` succeed.
            quorvel::testing::FullDisk full;
            QString error;
            QVERIFY(!defaults.set(QStringLiteral("kept"), QStringLiteral("after"), &error));
            QVERIFY(!error.isEmpty());
            QVERIFY(!defaults.remove(QStringLiteral("gone")));
            QCOMPARE(defaults.string(QStringLiteral("kept")), std::optional(QStringLiteral("after")));
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        file.close();
        // This call has to write although `gone` was already removed once, because that removal
        // did not reach the disk. The same write also carries the pending value of `kept`.
        QVERIFY(defaults.remove(QStringLiteral("gone")));
        UserDefaults reread(defaults.filePath());
        QCOMPARE(reread.string(QStringLiteral("kept")), std::optional(QStringLiteral("after")));
        QVERIFY(!reread.contains(QStringLiteral("gone")));
    }

    void writeSurvivesSigkill()
    {
        const QString file = path(QStringLiteral("durable"));
        // Each round starts a new child on the file its predecessor left behind, so the test
        // covers adding to existing contents as well as creating the file.
        for (int round = 0; round < 5; ++round) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--write-and-die"), file, QStringLiteral("marker%1").arg(round)});
            QVERIFY(child.waitForFinished(10000));
            // A crash exit confirms that the child took the `--write-and-die` branch and was ended
            // by the signal, so no destructor or exit handler could have saved the value late.
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
            UserDefaults next(file);
            // Earlier markers are checked again: after round 2 the file must hold `marker0` to
            // `marker2` with the values 0 to 2.
            for (int seen = 0; seen <= round; ++seen)
                QCOMPARE(next.integer(QStringLiteral("marker%1").arg(seen)), std::optional<qint64>(seen));
        }
    }

    void damagedFileIsKeptAside()
    {
        const QString file = path(QStringLiteral("damaged"));
        QDir().mkpath(QFileInfo(file).absolutePath());
        // JSON cut off in the middle of `true`, as an interrupted write might leave it.
        const QByteArray garbage = "{\"Vostrimane.x\": tru";
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(garbage);
        }
        UserDefaults defaults(file);
        QVERIFY(defaults.keys().isEmpty());
        const auto aside = QDir(QFileInfo(file).absolutePath()).entryList({QStringLiteral("defaults.json.damaged-*")});
        // This also guards the next line, since a failed comparison returns before `first()` is
        // called on an empty list.
        QCOMPARE(aside.size(), 1);
        QFile kept(QFileInfo(file).absolutePath() + QLatin1Char('/') + aside.first());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), garbage);
        // A normal write after the damage must leave the copy that was set aside in place.
        defaults.setBool(QStringLiteral("fresh"), true);
        QVERIFY(kept.exists());
    }

    // Temporaries left by a writer killed between creating and renaming them go when the file is
    // opened; a young one may be another process's write in progress and stays.
    void staleTemporariesAreRemovedOnOpen()
    {
        const QString file = path(QStringLiteral("temporaries"));
        QDir().mkpath(QFileInfo(file).absolutePath());
        const auto make = [&](const QString &name, qint64 ageSeconds) {
            QFile f(QFileInfo(file).absolutePath() + u'/' + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("{}");
            // Without the flush the bytes would still sit in the buffer and be written on closing,
            // which would set the modification time back to now and undo the ageing below.
            f.flush();
            QVERIFY(
                f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
        };
        // The two old files with a six-character suffix should go. The others each break one
        // condition: `young1` is too recent, the `damaged-` copy is not a temporary, and
        // `other.json` belongs to a different file.
        make(QStringLiteral("defaults.json.a1B2c3"), 3600);
        make(QStringLiteral("defaults.json.Zz9yX8"), 3600);
        make(QStringLiteral("defaults.json.young1"), 0);
        make(QStringLiteral("defaults.json.damaged-20240101-000000"), 3600);
        make(QStringLiteral("other.json.a1B2c3"), 3600);
        UserDefaults defaults(file);
        defaults.setBool(QStringLiteral("k"), true);
        QStringList left = QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files);
        // Directory order is not fixed, so both sides are compared in sorted order.
        left.sort();
        QCOMPARE(left,
                 (QStringList{QStringLiteral("defaults.json"), QStringLiteral("defaults.json.damaged-20240101-000000"),
                              QStringLiteral("defaults.json.lock"), QStringLiteral("defaults.json.young1"),
                              QStringLiteral("other.json.a1B2c3")}));
    }

    void processesKeepEachOthersKeys()
    {
        const QString file = path(QStringLiteral("shared"));
        UserDefaults mine(file);
        mine.setString(QStringLiteral("mine"), QStringLiteral("1"));
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--write-and-die"), file, QStringLiteral("marker7")});
        QVERIFY(child.waitForFinished(10000));
        // `mine` loaded its contents before the child added `marker7`, so it must take in what is
        // now on disk when it writes. Saving just its own view would erase the child's key.
        mine.setString(QStringLiteral("mine2"), QStringLiteral("2"));
        UserDefaults after(file);
        QCOMPARE(after.integer(QStringLiteral("marker7")), std::optional<qint64>(7));
        QCOMPARE(after.string(QStringLiteral("mine")), std::optional<QString>(QStringLiteral("1")));
        QCOMPARE(after.string(QStringLiteral("mine2")), std::optional<QString>(QStringLiteral("2")));
    }

    void suitesLiveApart()
    {
        QVERIFY(UserDefaults::standardFilePath().endsWith(QStringLiteral("/Quorvel/defaults.json")));
        QVERIFY(UserDefaults::appGroupFilePath().endsWith(QStringLiteral("/group.com.quorvel/defaults.json")));
        // This writes to the real standard location, which `main` has redirected by turning on the
        // test mode of `QStandardPaths`.
        UserDefaults::standard().setString(QStringLiteral("k"), QStringLiteral("standard"));
        QVERIFY(!UserDefaults::appGroup().contains(QStringLiteral("k")));
    }
};

int main(int argc, char *argv[])
{
    // Handled before Qt Test sees the arguments, since it would reject the unknown option. The
    // path comes from the command line, so this branch needs no test mode.
    if (argc == 4 && qstrcmp(argv[1], "--write-and-die") == 0) {
        QCoreApplication app(argc, argv);
        UserDefaults defaults(QString::fromLocal8Bit(argv[2]));
        const QString key = QString::fromLocal8Bit(argv[3]);
        // `marker` has six letters, so `marker7` stores 7, and the parent can work out the
        // expected value from the key alone. SIGKILL cannot be caught, so nothing after the kill
        // gets a chance to save.
        defaults.setInteger(key, key.mid(6).toLongLong());
        ::kill(::getpid(), SIGKILL);
        return 0;
    }
    // Must come before any standard path is looked up, or the suite test would touch the user's
    // own settings.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    TestUserDefaults test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_userdefaults.moc"
