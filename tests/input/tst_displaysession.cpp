// Which sessions global keys and synthetic paste can work in, and the one status line for each.

#include "platform/input/DisplaySession.h"

#include <QTest>

using namespace quorvel;

// Three table-driven checks of the DisplaySession functions. Qt Test calls each `_data` slot
// first, then runs the slot of the same name once per row, and QFETCH reads the row's cells by
// column name, so the names and types in both must match. The first two checks build an
// environment from the row and compare what is detected. The last one skips detection and passes
// hand-made Paths straight to the status line. No state is carried from one row to the next.
class TestDisplaySession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void detect_data()
    {
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("wayland");
        QTest::addColumn<QString>("sessionType");
        QTest::addColumn<DisplaySession::Kind>("kind");
        QTest::addColumn<bool>("hasMessage");
        using K = DisplaySession::Kind;
        QTest::addRow("X11 session") << ":0"
                                     << ""
                                     << "x11" << K::x11 << false;
        QTest::addRow("Wayland with XWayland") << ":0"
                                               << "wayland-0"
                                               << "wayland" << K::waylandWithX << true;
        // WAYLAND_DISPLAY stays unset here, so the session type alone has to keep a set DISPLAY
        // from being taken for a plain X11 session.
        QTest::addRow("Wayland type, no socket name") << ":1"
                                                      << ""
                                                      << "wayland" << K::waylandWithX << true;
        QTest::addRow("Wayland without X") << ""
                                           << "wayland-0"
                                           << "wayland" << K::waylandOnly << true;
        QTest::addRow("no display at all") << ""
                                           << ""
                                           << "tty" << K::none << true;
    }
    void detect()
    {
        QFETCH(QString, display);
        QFETCH(QString, wayland);
        QFETCH(QString, sessionType);
        QFETCH(DisplaySession::Kind, kind);
        // Starts empty instead of copying the process environment, so the result does not depend
        // on the desktop the test runs on.
        QProcessEnvironment env;
        // An empty cell means the variable is absent, not present with an empty value.
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        if (!wayland.isEmpty())
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), wayland);
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), sessionType);
        QCOMPARE(DisplaySession::detect(env), kind);
        // Reached only when the detected kind equals the expected one, since a failed QCOMPARE
        // returns from the slot. Of the four kinds in the table, only x11 must have no message.
        QTEST(DisplaySession::statusMessage(kind).has_value(), "hasMessage");
    }

    void detectDesktop_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<DisplaySession::Desktop>("desktop");
        using D = DisplaySession::Desktop;
        QTest::addRow("sway socket") << "SWAYSOCK"
                                     << "/run/user/1000/sway-ipc.sock" << D::sway;
        QTest::addRow("Hyprland") << "HYPRLAND_INSTANCE_SIGNATURE"
                                  << "abc" << D::hyprland;
        // The value is a colon-separated list with GNOME in second place, so comparing the whole
        // string with one name would miss it.
        QTest::addRow("Ubuntu's GNOME") << "XDG_CURRENT_DESKTOP"
                                        << "ubuntu:GNOME" << D::gnome;
        QTest::addRow("Plasma") << "XDG_CURRENT_DESKTOP"
                                << "KDE" << D::kde;
        QTest::addRow("unknown") << "XDG_CURRENT_DESKTOP"
                                 << "Weston" << D::other;
        QTest::addRow("nothing set") << ""
                                     << "" << D::other;
    }
    void detectDesktop()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QProcessEnvironment env;
        // The "nothing set" row has no variable name and so tests a completely empty environment.
        if (!variable.isEmpty())
            env.insert(variable, value);
        QTEST(DisplaySession::detectDesktop(env), "desktop");
    }

    // One plain line: silent when all works; the exact binding line where the desktop gives no
    // global shortcuts; the Ctrl+V advice where no paste keys can be sent.
    void statusLine_data()
    {
        QTest::addColumn<DisplaySession::Paths>("paths");
        QTest::addColumn<QStringList>("contains");
        using namespace DisplaySession;
        // Derives xwayland from the kind, so a row cannot contradict itself: waylandWithX gives
        // true, waylandOnly and x11 give false.
        const auto paths = [](Kind kind, Desktop desktop, KeysPath keys, PastePath paste) {
            Paths p;
            p.kind = kind;
            p.desktop = desktop;
            p.keys = keys;
            p.paste = paste;
            p.xwayland = kind == Kind::waylandWithX;
            return p;
        };
        QTest::addRow("X11") << paths(Kind::x11, Desktop::other, KeysPath::x11, PastePath::x11) << QStringList{};
        QTest::addRow("Plasma with both portals")
            << paths(Kind::waylandOnly, Desktop::kde, KeysPath::globalShortcutsPortal, PastePath::remoteDesktopPortal)
            << QStringList{};
        QTest::addRow("sway") << paths(Kind::waylandOnly, Desktop::sway, KeysPath::desktopBindings,
                                       PastePath::virtualKeyboard)
                              << QStringList{"bindsym --no-repeat Mod4+Shift+d exec quorvel --toggle",
                                             "bindsym --no-repeat Mod4+Control_L exec quorvel --start",
                                             "bindsym --release"};
        // The kind waylandWithX sets xwayland, and this row also expects the limit to X11 windows
        // to be named, next to the shortcut advice and the paste advice.
        QTest::addRow("older GNOME, paste refused")
            << paths(Kind::waylandWithX, Desktop::gnome, KeysPath::desktopBindings, PastePath::clipboardOnly)
            << QStringList{"Custom Shortcuts", "quorvel --toggle", "only X11 windows", "Ctrl+V"};
        QTest::addRow("portal shortcuts, no paste keys")
            << paths(Kind::waylandOnly, Desktop::other, KeysPath::globalShortcutsPortal, PastePath::clipboardOnly)
            << QStringList{"Ctrl+V to paste"};
    }
    void statusLine()
    {
        QFETCH(DisplaySession::Paths, paths);
        QFETCH(QStringList, contains);
        const QString line = DisplaySession::statusLine(paths);
        // Ties silence to an empty list in both directions. Without it, a row with no fragments
        // would pass whatever the line said, because the loop below would have nothing to check.
        QCOMPARE(line.isEmpty(), contains.isEmpty());
        // Fragments may appear in any order, and a failure prints the whole line.
        for (const QString &part : contains)
            QVERIFY2(line.contains(part), qPrintable(line));
        QVERIFY(!line.contains(QLatin1Char('\n')));
    }
};

// Runs on a QCoreApplication, so the tests need no display server.
QTEST_GUILESS_MAIN(TestDisplaySession)
#include "tst_displaysession.moc"
