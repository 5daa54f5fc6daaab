// The held modifier keys that the push-to-talk chord reads: raw key events, settled by the
// server's key state so that a lost release cannot leave a key held for ever; and the keys the
// Latin letters are engraved on, used where no layout types them.

#include "platform/input/LatinKeyPositions.h"
#include "platform/input/X11KeyEventSource.h"

#include <QTest>

#include <xkbcommon/xkbcommon.h>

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

    // The table against the system's own US keymap (evdev rules, the X server's keycodes).
    void latinKeysLieWhereTheUSLayoutHasThem()
    {
        xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        QVERIFY(context);
        const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        xkb_keymap *keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        auto release = qScopeGuard([&] {
            xkb_keymap_unref(keymap);
            xkb_context_unref(context);
        });
        QVERIFY2(keymap, "no US keymap (xkb-data)");
        QStringList wrong;
        for (const char c : QByteArrayLiteral("abcdefghijklmnopqrstuvwxyz0123456789")) {
            const uint32_t keycode = latinkeys::keycodeOf(uint32_t(c));
            const xkb_keysym_t *syms = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(keymap, keycode, 0, 0, &syms);
            if (count != 1 || syms[0] != xkb_keysym_t(c) || latinkeys::keysymAt(keycode) != uint32_t(c))
                wrong << QString(QLatin1Char(c));
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u' ')));
        QCOMPARE(latinkeys::keycodeOf(';'), 0u);
        QCOMPARE(latinkeys::keysymAt(47), 0u); // the US semicolon's key
    }
};

QTEST_GUILESS_MAIN(TestX11KeyState)
#include "tst_x11keystate.moc"
