// The text injector's paths to the clipboard and the paste chord, on fake windows, keys, clipboard
// and clock.

#include "CoordinatorDoubles.h"

#include "SharedCore/coordinator/TextInjector.h"

#include <QSignalSpy>
#include <QTest>

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

struct Rig {
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakeKeySynthesizer> keys = std::make_shared<FakeKeySynthesizer>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    ManualSleeper clock;
    std::unique_ptr<TextInjector> injector;
    QList<QString> clipboardAtPaste;

    explicit Rig(bool pasteAtOnceWhenInFront = false)
    {
        TextInjector::Environment env;
        env.pasteAtOnceWhenInFront = pasteAtOnceWhenInFront;
        env.pasteboard = pasteboard;
        env.keys = keys;
        env.workspace = workspace;
        env.isOwnApplication = [](const RunningApplication &a) { return a.processIdentifier == 1; };
        env.sleep = clock.function();
        injector = std::make_unique<TextInjector>(env);
        pasteboard->items = {{QStringLiteral("text/html"), QByteArrayLiteral("<b>old</b>")}};
        workspace->front = app(50, QStringLiteral("other"));
        keys->onPost = [this] { clipboardAtPaste.append(pasteboard->text()); };
    }
};

} // namespace

class TestTextInjector : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pastesIntoTheTargetWithItsChord_data()
    {
        QTest::addColumn<QString>("windowClass");
        QTest::addColumn<PasteKeys>("keys");
        QTest::addRow("editor") << "gedit" << PasteKeys::ctrlV;
        QTest::addRow("browser") << "firefox" << PasteKeys::ctrlV;
        // xterm and rxvt bind no Ctrl+Shift+V: Shift+Insert pastes PRIMARY there.
        QTest::addRow("xterm") << "XTerm" << PasteKeys::shiftInsert;
        QTest::addRow("uxterm") << "UXTerm" << PasteKeys::shiftInsert;
        QTest::addRow("urxvt") << "URxvt" << PasteKeys::shiftInsert;
        QTest::addRow("rxvt") << "Rxvt" << PasteKeys::shiftInsert;
        QTest::addRow("rxvt-unicode") << "rxvt-unicode" << PasteKeys::shiftInsert;
        QTest::addRow("gnome terminal") << "Gnome-terminal" << PasteKeys::ctrlShiftV;
        QTest::addRow("konsole") << "konsole" << PasteKeys::ctrlShiftV;
        QTest::addRow("kitty") << "kitty" << PasteKeys::ctrlShiftV;
        // Wayland app ids of the front window.
        QTest::addRow("konsole app id") << "org.kde.konsole" << PasteKeys::ctrlShiftV;
        QTest::addRow("konsole desktop file") << "org.kde.konsole.desktop" << PasteKeys::ctrlShiftV;
        QTest::addRow("gnome terminal app id") << "org.gnome.Terminal" << PasteKeys::ctrlShiftV;
        QTest::addRow("tilix app id") << "com.gexperts.Tilix" << PasteKeys::ctrlShiftV;
        QTest::addRow("yakuake app id") << "org.kde.yakuake" << PasteKeys::ctrlShiftV;
        QTest::addRow("foot app id") << "foot" << PasteKeys::ctrlShiftV;
        QTest::addRow("footclient app id") << "footclient" << PasteKeys::ctrlShiftV;
        QTest::addRow("alacritty app id") << "Alacritty" << PasteKeys::ctrlShiftV;
        QTest::addRow("wezterm app id") << "org.wezfurlong.wezterm" << PasteKeys::ctrlShiftV;
        QTest::addRow("gnome text editor app id") << "org.gnome.TextEditor" << PasteKeys::ctrlV;
    }
    void pastesIntoTheTargetWithItsChord()
    {
        QFETCH(QString, windowClass);
        QFETCH(PasteKeys, keys);
        Rig rig;
        const RunningApplication target = app(77, windowClass);
        rig.injector->inject(QStringLiteral("hello world"), target);
        QCOMPARE(rig.pasteboard->text(), QStringLiteral("hello world"));
        QCOMPARE(rig.workspace->activated, QList<RunningApplication>{target});
        QVERIFY(rig.injector->hasPendingPaste());
        QCOMPARE(rig.injector->savedOriginal()->items.size(), 1);

        rig.clock.advance(79ms);
        QVERIFY(rig.keys->chords.isEmpty());
        rig.clock.advance(1ms);
        QCOMPARE(rig.keys->chords, QList<PasteKeys>{keys});
        QCOMPARE(rig.pasteboard->primary,
                 keys == PasteKeys::shiftInsert ? std::optional(QStringLiteral("hello world")) : std::nullopt);
        QCOMPARE(rig.clipboardAtPaste, QStringList{QStringLiteral("hello world")});
        QVERIFY(rig.injector->hasPendingPaste());
        rig.clock.advance(700ms);
        QVERIFY(!rig.injector->hasPendingPaste());
        QVERIFY(!rig.injector->savedOriginal());
        // The dictated text stays; the old clipboard is not written back.
        QCOMPARE(rig.pasteboard->text(), QStringLiteral("hello world"));
        QCOMPARE(rig.pasteboard->writes.size(), 1);
    }

    void pastesAtOnceIntoTheWindowStillInFront_data()
    {
        QTest::addColumn<bool>("atOnce");
        QTest::addColumn<QString>("front");
        QTest::addColumn<bool>("postFails");
        QTest::addColumn<bool>("activates");
        QTest::addRow("target in front") << true << "target" << false << false;
        QTest::addRow("target in front, keys refused") << true << "target" << true << false;
        QTest::addRow("target in front, not allowed here") << false << "target" << false << true;
        QTest::addRow("another application in front") << true << "other" << false << true;
        QTest::addRow("another window of the target in front") << true << "sibling" << false << true;
        QTest::addRow("no window in front") << true << "none" << false << true;
    }
    void pastesAtOnceIntoTheWindowStillInFront()
    {
        QFETCH(bool, atOnce);
        QFETCH(QString, front);
        QFETCH(bool, postFails);
        QFETCH(bool, activates);
        Rig rig(atOnce);
        const RunningApplication target = app(77, QStringLiteral("gedit"));
        if (front == QLatin1String("target"))
            rig.workspace->front = target;
        else if (front == QLatin1String("sibling"))
            rig.workspace->front = app(77, QStringLiteral("gedit"), 999);
        else if (front == QLatin1String("none"))
            rig.workspace->front.reset();
        rig.keys->failPosting = postFails;
        rig.injector->inject(QStringLiteral("hello world"), target);
        if (activates) {
            QCOMPARE(rig.workspace->activated, QList<RunningApplication>{target});
            QVERIFY(rig.keys->chords.isEmpty());
            rig.clock.advance(80ms);
        } else {
            QVERIFY(rig.workspace->activated.isEmpty());
        }
        if (postFails) {
            QVERIFY(rig.keys->chords.isEmpty());
            QVERIFY(rig.injector->lastInjectionFailed());
            QVERIFY(!rig.injector->hasPendingPaste());
            QVERIFY(!rig.injector->savedOriginal());
            return;
        }
        QCOMPARE(rig.keys->chords, QList<PasteKeys>{PasteKeys::ctrlV});
        QCOMPARE(rig.clipboardAtPaste, QStringList{QStringLiteral("hello world")});
        QVERIFY(!rig.injector->lastInjectionFailed());
        // The paste task still runs its course; a new injection meanwhile keeps the first clipboard.
        QVERIFY(rig.injector->hasPendingPaste());
        rig.clock.advance(700ms);
        QVERIFY(!rig.injector->hasPendingPaste());
        QVERIFY(!rig.injector->savedOriginal());
    }

    void keepsTheTextOnTheClipboardWhenItCannotPaste_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("denied");
        QTest::addColumn<int>("pulses");
        QTest::addRow("no XTest") << "untrusted" << true << true << 0;
        QTest::addRow("no target") << "no target" << false << false << 1;
        QTest::addRow("our own window") << "own" << false << false << 1;
        QTest::addRow("target quit during activation") << "quit" << false << false << 1;
        QTest::addRow("another window stayed in front") << "not front" << false << false << 1;
        QTest::addRow("key events refused") << "post fails" << true << false << 0;
    }
    void keepsTheTextOnTheClipboardWhenItCannotPaste()
    {
        QFETCH(QString, situation);
        Rig rig;
        QSignalSpy failed(rig.injector.get(), &TextInjector::lastInjectionFailedChanged);
        QSignalSpy denied(rig.injector.get(), &TextInjector::lastInjectionAccessibilityDeniedChanged);
        QSignalSpy pulses(rig.injector.get(), &TextInjector::lastInjectionWasClipboardOnlyChanged);
        std::optional<RunningApplication> target = app(77, QStringLiteral("gedit"));
        if (situation == QLatin1String("untrusted"))
            rig.keys->available = false;
        else if (situation == QLatin1String("no target"))
            target.reset();
        else if (situation == QLatin1String("own"))
            target = app(1, QStringLiteral("Quorvel"));
        else if (situation == QLatin1String("not front"))
            rig.workspace->activationWorks = false;
        else if (situation == QLatin1String("post fails"))
            rig.keys->failPosting = true;
        rig.injector->inject(QStringLiteral("words"), target);
        if (situation == QLatin1String("quit"))
            rig.workspace->terminated.append(77);
        rig.clock.advance(1s);

        QCOMPARE(rig.pasteboard->text(), QStringLiteral("words"));
        QVERIFY(rig.keys->chords.isEmpty());
        QTEST(rig.injector->lastInjectionFailed(), "failed");
        QTEST(rig.injector->lastInjectionAccessibilityDenied(), "denied");
        QTEST(int(pulses.size()), "pulses");
        QVERIFY(!rig.injector->hasPendingPaste());
        QVERIFY(!rig.injector->savedOriginal());
        if (situation == QLatin1String("untrusted")) {
            // Both flags publish, the denial first, so a reader of the failure sees the reason.
            QCOMPARE(denied.size(), 1);
            QCOMPARE(failed.size(), 1);
        }
    }

    void noFrontWindowStillPastes()
    {
        Rig rig;
        rig.workspace->activationWorks = false;
        rig.workspace->front.reset();
        rig.injector->inject(QStringLiteral("words"), app(77, QStringLiteral("gedit")));
        rig.clock.advance(80ms);
        QCOMPARE(rig.keys->chords.size(), 1);
    }

    void emptyTextChangesNothing()
    {
        Rig rig;
        QSignalSpy failed(rig.injector.get(), &TextInjector::lastInjectionFailedChanged);
        QSignalSpy pulses(rig.injector.get(), &TextInjector::lastInjectionWasClipboardOnlyChanged);
        rig.injector->inject(QString(), app(77, QStringLiteral("gedit")));
        rig.injector->deliverViaClipboard(QString());
        QVERIFY(rig.pasteboard->writes.isEmpty());
        QVERIFY(rig.workspace->activated.isEmpty());
        QCOMPARE(failed.size() + pulses.size(), 0);
    }

    void overlappingInjections_data()
    {
        QTest::addColumn<int>("gapMs");
        QTest::addColumn<QStringList>("pasted");
        QTest::addRow("50 ms apart: only the second") << 50 << QStringList{QStringLiteral("second")};
        QTest::addRow("300 ms apart: both") << 300 << QStringList{QStringLiteral("first"), QStringLiteral("second")};
    }
    void overlappingInjections()
    {
        QFETCH(int, gapMs);
        Rig rig;
        const auto original = rig.pasteboard->items;
        rig.injector->inject(QStringLiteral("first"), app(77, QStringLiteral("gedit")));
        rig.clock.advance(std::chrono::milliseconds(gapMs));
        rig.injector->inject(QStringLiteral("second"), app(77, QStringLiteral("gedit")));
        // The snapshot is still the clipboard from before the first injection.
        QCOMPARE(rig.injector->savedOriginal()->items.first().representations, original);
        rig.clock.advance(2s);
        QTEST(rig.clipboardAtPaste, "pasted");
        QCOMPARE(rig.pasteboard->text(), QStringLiteral("second"));
        QVERIFY(!rig.injector->hasPendingPaste());
    }

    // Without a PRIMARY selection Shift+Insert would paste an older text into xterm: nothing is
    // pasted, and the delivery says the text is on the clipboard.
    void xtermWithoutPrimaryKeepsTheTextOnTheClipboard()
    {
        Rig rig;
        rig.pasteboard->primarySupported = false;
        QSignalSpy pulses(rig.injector.get(), &TextInjector::lastInjectionWasClipboardOnlyChanged);
        rig.injector->inject(QStringLiteral("ls -la"), app(77, QStringLiteral("XTerm")));
        rig.clock.advance(2s);
        QVERIFY(rig.keys->chords.isEmpty());
        QCOMPARE(pulses.size(), 1);
        QCOMPARE(rig.pasteboard->text(), QStringLiteral("ls -la"));
        QVERIFY(!rig.injector->hasPendingPaste());
    }

    void clipboardDeliveriesPulseOncePerDelivery()
    {
        Rig rig;
        QSignalSpy pulses(rig.injector.get(), &TextInjector::lastInjectionWasClipboardOnlyChanged);
        rig.injector->inject(QStringLiteral("pending"), app(77, QStringLiteral("gedit")));
        for (const char *text : {"a", "b", "c"})
            rig.injector->deliverViaClipboard(QString::fromLatin1(text));
        QCOMPARE(pulses.size(), 3);
        QCOMPARE(pulses.at(0).at(0).toBool(), true);
        QCOMPARE(pulses.at(1).at(0).toBool(), false);
        QCOMPARE(pulses.at(2).at(0).toBool(), true);
        // The clipboard delivery cancelled the pending paste: "pending" is never pasted.
        rig.clock.advance(2s);
        QVERIFY(rig.keys->chords.isEmpty());
        QCOMPARE(rig.pasteboard->text(), QStringLiteral("c"));
    }

    void unreadableClipboardMakesAnIncompleteSnapshot()
    {
        Rig rig;
        rig.pasteboard->readable = false;
        rig.injector->inject(QStringLiteral("x"), app(77, QStringLiteral("gedit")));
        QVERIFY(!rig.injector->savedOriginal()->isComplete);
    }
};

QTEST_GUILESS_MAIN(TestTextInjector)
#include "tst_textinjector.moc"
