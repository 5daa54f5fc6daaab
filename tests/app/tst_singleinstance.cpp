#include "app/CommandLine.h"
#include "app/SingleInstance.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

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
