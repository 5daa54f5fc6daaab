#include "app/CommandLine.h"
#include "app/SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel;
using Action = SingleInstance::Action;

class TestSingleInstance : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime;
    QString socketName() const { return m_runtime.filePath(QStringLiteral("quorvel.socket")); }

    /// Sends raw bytes as a later start would and answers what the instance replied.
    QByteArray exchange(const QByteArray &bytes)
    {
        QLocalSocket socket;
        socket.connectToServer(socketName());
        if (!socket.waitForConnected(2000))
            return "not connected";
        socket.write(bytes);
        socket.flush();
        QByteArray reply;
        while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(5000))
            reply += socket.readAll();
        return reply + socket.readAll();
    }

private Q_SLOTS:
    void parsesTheCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("isError");
        QTest::addRow("nothing") << QStringList{} << int(Action::activate) << false;
        QTest::addRow("toggle") << QStringList{"--toggle"} << int(Action::toggle) << false;
        QTest::addRow("start") << QStringList{"--start"} << int(Action::start) << false;
        QTest::addRow("stop") << QStringList{"--stop"} << int(Action::stop) << false;
        QTest::addRow("cancel") << QStringList{"--cancel"} << int(Action::cancel) << false;
        QTest::addRow("same action twice") << QStringList{"--stop", "--stop"} << int(Action::stop) << false;
        QTest::addRow("two actions") << QStringList{"--start", "--stop"} << 0 << true;
        QTest::addRow("unknown option") << QStringList{"--frobnicate"} << 0 << true;
        QTest::addRow("activate is not an option") << QStringList{"--activate"} << 0 << true;
        QTest::addRow("single dash") << QStringList{"-toggle"} << 0 << true;
        QTest::addRow("bare word") << QStringList{"toggle"} << 0 << true;
        QTest::addRow("empty") << QStringList{""} << 0 << true;
        QTest::addRow("relaunch") << QStringList{"--relaunch"} << int(Action::activate) << false;
        QTest::addRow("relaunch with an action") << QStringList{"--relaunch", "--toggle"} << 0 << true;
    }
    void parsesTheCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, isError);
        const CommandLine line = CommandLine::parse(arguments);
        QCOMPARE(!line.error.isEmpty(), isError);
        if (!isError)
            QTEST(int(line.action), "action");
        QVERIFY(CommandLine::usage().startsWith(QLatin1String("Usage: quorvel ")));
    }

    void helpAndVersionAreNotActions()
    {
        QVERIFY(CommandLine::parse({"--help"}).showHelp);
        QVERIFY(CommandLine::parse({"-h"}).showHelp);
        QVERIFY(CommandLine::parse({"--version"}).showVersion);
        QVERIFY(CommandLine::help().contains(QLatin1String("--cancel")));
        QVERIFY(CommandLine::parse({"--relaunch"}).relaunch);
        QVERIFY(!CommandLine::parse({}).relaunch);
    }

    // The socket's folder must be this user's alone: anything else is refused, and the next
    // candidate is tried.
    void folderMustBePrivate_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("otherOwner"); // checked as if another user were asking
        QTest::addColumn<QString>("refusal"); // empty: accepted
        QTest::addRow("private folder") << "0700" << false << "";
        QTest::addRow("open to others") << "0755" << false << "others may enter it (mode 0755)";
        QTest::addRow("open to the group") << "0770" << false << "others may enter it (mode 0770)";
        QTest::addRow("world-writable with sticky bit") << "1777" << false << "others may enter it (mode 1777)";
        QTest::addRow("another user's folder") << "0700" << true << "it belongs to user";
        QTest::addRow("symbolic link to a private folder") << "link" << false << "it is a symbolic link";
        QTest::addRow("a file") << "file" << false << "it is not a folder";
        QTest::addRow("missing") << "missing" << false << "it cannot be read";
    }
    void folderMustBePrivate()
    {
        QFETCH(QString, kind);
        QFETCH(bool, otherOwner);
        QFETCH(QString, refusal);
        QTemporaryDir root;
        const QString folder = root.filePath(QStringLiteral("run"));
        if (kind == u"link") {
            QVERIFY(QDir().mkdir(root.filePath(QStringLiteral("target"))));
            QVERIFY(::chmod(QFile::encodeName(root.filePath(QStringLiteral("target"))).constData(), 0700) == 0);
            QVERIFY(QFile::link(root.filePath(QStringLiteral("target")), folder));
        } else if (kind == u"file") {
            QFile file(folder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (kind != u"missing") {
            QVERIFY(QDir().mkdir(folder));
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), kind.toUInt(nullptr, 8)) == 0);
        }
        const uint owner = otherOwner ? getuid() + 1 : getuid();
        const std::optional<QString> answer = SingleInstance::folderRefusal(folder, owner);
        if (refusal.isEmpty()) {
            QCOMPARE(answer, std::nullopt);
            QCOMPARE(SingleInstance::serverNameIn({folder}, owner), folder + QStringLiteral("/quorvel.socket"));
        } else {
            QVERIFY2(answer && answer->startsWith(refusal), qPrintable(answer.value_or(QStringLiteral("accepted"))));
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("^Not placing the single-instance socket")));
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No private folder")));
            QVERIFY(SingleInstance::serverNameIn({folder}, owner).startsWith(u'@'));
        }
    }

    // A folder that really belongs to someone else (root can make one), as a squatter would leave it.
    void refusesAFolderOfAnotherUser()
    {
        if (geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QTemporaryDir root;
        const QString folder = root.filePath(QStringLiteral("squatted"));
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
        QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
        QCOMPARE(SingleInstance::folderRefusal(folder, getuid()),
                 std::optional<QString>(QStringLiteral("it belongs to user 65534")));
    }

    // A runtime folder that others may enter is passed over for Quorvel's own folder in the
    // cache, made private; with no private folder at all, every start runs on its own.
    void fallsBackToItsOwnFolder()
    {
        QTemporaryDir root;
        const QString runtime = root.filePath(QStringLiteral("run"));
        QVERIFY(QDir().mkdir(runtime));
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0755) == 0);
        const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR"), savedCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(root.filePath(QStringLiteral("cache"))));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(
                                 "^Not placing the single-instance socket in .*/run because others may enter it")));
        const QString name = SingleInstance::defaultServerName();
        const QString own = root.filePath(QStringLiteral("cache/Quorvel/instance"));
        QCOMPARE(name, own + QStringLiteral("/quorvel.socket"));
        QCOMPARE(SingleInstance::folderRefusal(own, getuid()), std::nullopt);
        {
            SingleInstance first(name);
            QVERIFY(first.claim());
            SingleInstance second(name);
            QFuture<bool> handed = QtConcurrent::run([&second] { return second.handOver(Action::activate); });
            QTRY_VERIFY(handed.isFinished());
            QVERIFY(handed.result());
        }
        QVERIFY(!QFile::exists(runtime + QStringLiteral("/quorvel.socket")));

        // Neither folder is private: an abstract address stands in (the cases are below).
        QVERIFY(::chmod(QFile::encodeName(own).constData(), 0711) == 0);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Not placing the single-instance socket")));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Not placing the single-instance socket")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No private folder")));
        QVERIFY(SingleInstance::defaultServerName().startsWith(u'@'));
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        qputenv("XDG_CACHE_HOME", savedCache);
    }

    // With no private folder to be had the first start is still found, at an abstract address:
    // a second start hands its action over instead of running beside it, a relaunch waits for
    // it, and a session with another cache folder (another HOME) is not joined.
    void findsTheFirstWithoutAPrivateFolder_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addRow("symbolic link planted at the cache folder") << "link";
        QTest::addRow("cache folder open to others") << "open";
        QTest::addRow("home too long for a socket path") << "long";
        QTest::addRow("a file where the folder belongs") << "file";
    }
    void findsTheFirstWithoutAPrivateFolder()
    {
        QFETCH(QString, fault);
        QTemporaryDir root;
        QString cache = root.filePath(QStringLiteral("cache"));
        if (fault == u"long")
            cache = root.filePath(QString(120, u'h') + QStringLiteral("/.cache"));
        const QString own = cache + QStringLiteral("/Quorvel/instance");
        QVERIFY(QDir().mkpath(cache + QStringLiteral("/Quorvel")));
        if (fault == u"link") {
            const QString elsewhere = root.filePath(QStringLiteral("planted"));
            QVERIFY(QDir().mkdir(elsewhere));
            QVERIFY(::chmod(QFile::encodeName(elsewhere).constData(), 0700) == 0);
            QVERIFY(QFile::link(elsewhere, own));
        } else if (fault == u"open") {
            QVERIFY(QDir().mkdir(own));
            QVERIFY(::chmod(QFile::encodeName(own).constData(), 0777) == 0);
        } else if (fault == u"file") {
            QFile file(own);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR"), savedCache = qgetenv("XDG_CACHE_HOME");
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Not placing the single-instance socket")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No private folder")));
        const QString name = SingleInstance::defaultServerName();
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        qputenv("XDG_CACHE_HOME", savedCache);
        QVERIFY2(name.startsWith(QStringLiteral("@quorvel-%1-").arg(getuid())), qPrintable(name));
        QVERIFY(!QFile::exists(own + QStringLiteral("/quorvel.socket")));

        auto first = std::make_unique<SingleInstance>(name);
        QVERIFY(first->claim());
        QSignalSpy actions(first.get(), &SingleInstance::actionRequested);
        SingleInstance second(name);
        QFuture<bool> claimed = QtConcurrent::run([&second] { return second.claim(Action::toggle); });
        QTRY_VERIFY(claimed.isFinished());
        QVERIFY2(!claimed.result(), "the second start would run beside the first");
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions.at(0).at(0).value<Action>(), Action::toggle);

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No private folder")));
        const QString otherSession = SingleInstance::serverNameIn({root.filePath(QStringLiteral("other"))}, getuid());
        QVERIFY(otherSession.startsWith(u'@'));
        QVERIFY(otherSession != name);
        QVERIFY(!SingleInstance(otherSession).handOver(Action::toggle));

        QVERIFY(!second.waitUntilReleased(200));
        first.reset();
        QVERIFY(second.waitUntilReleased(5000));
        QVERIFY(!second.handOver(Action::activate));
    }

    // A relaunch waits for the instance that started it to let the socket go; a socket file left
    // by one that died is free at once.
    void relaunchWaitsForTheSocket()
    {
        auto first = std::make_unique<SingleInstance>(socketName());
        QVERIFY(first->claim());
        SingleInstance relaunched(socketName());
        QFuture<bool> early = QtConcurrent::run([&relaunched] { return relaunched.waitUntilReleased(300); });
        QTRY_VERIFY(early.isFinished());
        QVERIFY(!early.result());
        QFuture<bool> waited = QtConcurrent::run([&relaunched] { return relaunched.waitUntilReleased(10000); });
        QTest::qWait(300);
        QVERIFY(!waited.isFinished());
        first.reset();
        QTRY_VERIFY(waited.isFinished());
        QVERIFY(waited.result());
        QVERIFY(!relaunched.handOver(Action::activate));

        // A socket file with nobody behind it.
        QFile stale(socketName());
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(relaunched.waitUntilReleased(5000));
        QVERIFY(clock.elapsed() < 2000);
        QVERIFY(relaunched.claim());
    }

    // A later start hands every action over and learns that it was taken; the first start
    // acts on it once.
    void handsActionsToTheRunningInstance_data()
    {
        QTest::addColumn<int>("action");
        for (Action action : {Action::activate, Action::toggle, Action::start, Action::stop, Action::cancel})
            QTest::addRow("%s", SingleInstance::verb(action).constData()) << int(action);
    }
    void handsActionsToTheRunningInstance()
    {
        QFETCH(int, action);
        SingleInstance first(socketName());
        QVERIFY(first.claim());
        QSignalSpy activations(&first, &SingleInstance::activationRequested);
        QSignalSpy actions(&first, &SingleInstance::actionRequested);
        // The later start blocks on its socket, so it runs beside this event loop.
        SingleInstance second(socketName());
        QFuture<bool> handed = QtConcurrent::run([&second, action] { return second.handOver(Action(action)); });
        QTRY_VERIFY(handed.isFinished());
        QVERIFY(handed.result());
        if (Action(action) == Action::activate) {
            QCOMPARE(activations.size(), 1);
            QCOMPARE(actions.size(), 0);
        } else {
            QCOMPARE(activations.size(), 0);
            QCOMPARE(actions.size(), 1);
            QCOMPARE(actions.at(0).at(0).value<Action>(), Action(action));
        }
    }

    void noRunningInstanceMeansNoHandOver()
    {
        SingleInstance lone(socketName() + QStringLiteral(".absent"));
        QVERIFY(!lone.handOver(Action::toggle));
    }

    // What arrives on the socket is checked: only known words, one short line.
    void refusesWhatItDoesNotKnow_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("reply");
        QTest::addRow("known word") << QByteArray("toggle\n") << QByteArray("ok\n");
        QTest::addRow("unknown word") << QByteArray("format-disk\n") << QByteArray("refused\n");
        QTest::addRow("word with trailing space") << QByteArray("toggle \n") << QByteArray("refused\n");
        QTest::addRow("upper case") << QByteArray("TOGGLE\n") << QByteArray("refused\n");
        QTest::addRow("nul inside") << QByteArray("tog\0gle\n", 8) << QByteArray("refused\n");
        QTest::addRow("oversized") << QByteArray(4096, 'a') + '\n' << QByteArray();
    }
    void refusesWhatItDoesNotKnow()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, reply);
        SingleInstance first(socketName());
        QVERIFY(first.claim());
        QSignalSpy actions(&first, &SingleInstance::actionRequested);
        QSignalSpy activations(&first, &SingleInstance::activationRequested);
        QFuture<QByteArray> answer = QtConcurrent::run([this, bytes] { return exchange(bytes); });
        QTRY_VERIFY(answer.isFinished());
        QCOMPARE(answer.result(), reply);
        QCOMPARE(actions.size(), reply == "ok\n" ? 1 : 0);
        QCOMPARE(activations.size(), 0);
    }
};

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
