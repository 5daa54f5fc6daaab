// The held modifier keys that the push-to-talk chord reads: raw key events, settled by the
// server's key state so that a lost release cannot leave a key held for ever.

#include "platform/input/X11KeyEventSource.h"

#include <QTest>

using namespace quorvel;

namespace {
constexpr int ctrl = 37;
constexpr int super = 133;
constexpr int shift = 50;
} // namespace

class TestX11KeyState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void heldAfter_data()
    {
        QTest::addColumn<QList<int>>("before");
        QTest::addColumn<int>("keycode");
        QTest::addColumn<bool>("down");
        QTest::addColumn<QList<int>>("server");
        QTest::addColumn<QList<int>>("after");
        QTest::addRow("press") << QList<int>{ctrl} << super << true << QList<int>{ctrl, super}
                               << QList<int>{ctrl, super};
        QTest::addRow("release in either order")
            << QList<int>{ctrl, super} << ctrl << false << QList<int>{super} << QList<int>{super};
        // Super+Shift+D typed quickly; Shift's release never came: Ctrl+Super must still form.
        QTest::addRow("lost release settled")
            << QList<int>{shift, super} << ctrl << true << QList<int>{ctrl, super} << QList<int>{ctrl, super};
        QTest::addRow("lost release on a release")
            << QList<int>{shift, ctrl, super} << super << false << QList<int>{ctrl} << QList<int>{ctrl};
        // The server may not show the event's own key yet: the event counts.
        QTest::addRow("own press before the server shows it")
            << QList<int>{} << ctrl << true << QList<int>{} << QList<int>{ctrl};
        QTest::addRow("own release while the server still shows it")
            << QList<int>{ctrl, super} << super << false << QList<int>{ctrl, super} << QList<int>{ctrl};
        QTest::addRow("repeat of a held key")
            << QList<int>{ctrl, super} << super << true << QList<int>{ctrl, super} << QList<int>{ctrl, super};
    }
    void heldAfter()
    {
        QFETCH(QList<int>, before);
        QFETCH(int, keycode);
        QFETCH(bool, down);
        QFETCH(QList<int>, server);
        QFETCH(QList<int>, after);
        const QSet<int> held = X11KeyEventSource::heldAfter(QSet<int>(before.begin(), before.end()), keycode, down,
                                                            [&](int key) { return server.contains(key); });
        QCOMPARE(held, QSet<int>(after.begin(), after.end()));
    }
};

QTEST_GUILESS_MAIN(TestX11KeyState)
#include "tst_x11keystate.moc"
