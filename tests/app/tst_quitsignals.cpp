// A logout's SIGTERM, Ctrl+C and a hang-up become a quit request on the event loop, so the
// application ends with its quit duty instead of being killed.

#include "app/QuitSignals.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>

using namespace quorvel;

class TestQuitSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void signalsRequestAQuit_data()
    {
        QTest::addColumn<int>("number");
        QTest::addRow("SIGTERM") << int(SIGTERM);
        QTest::addRow("SIGINT") << int(SIGINT);
        QTest::addRow("SIGHUP") << int(SIGHUP);
    }
    void signalsRequestAQuit()
    {
        QFETCH(int, number);
        QuitSignals signals;
        QSignalSpy spy(&signals, &QuitSignals::quitRequested);
        ::raise(number);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.first().first().toInt(), number);
    }
};

QTEST_GUILESS_MAIN(TestQuitSignals)
#include "tst_quitsignals.moc"
