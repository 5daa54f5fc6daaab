#include "../shared/AccessibleActions.h"
#include "SharedCore/design/Appearance.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/historyui/HistoryUIModule.h"
#include "platform/defaults/UserDefaults.h"

#include <QAccessible>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvel;

// Renders the history window in its states, light and dark, keeps the PNGs for review and checks
// what a user would notice: which content shows, the banners, Escape going back.
class TestHistoryScreens : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    static TranscriptEntry entry(const QString &raw, const QString &refined, int day)
    {
        TranscriptEntry e;
        e.id = QUuid::createUuid();
        e.date = QDateTime(QDate(2026, 6, day), QTime(9 + day, 15), Qt::UTC);
        e.rawTranscript = raw;
        e.refinedText = refined;
        return e;
    }

    // Walks the visual tree too: list delegates and popups are not QObject children of the window.
    static QQuickItem *findItem(QQuickItem *item, const QString &name)
    {
        if (item->objectName() == name)
            return item;
        for (QQuickItem *child : item->childItems())
            if (QQuickItem *found = findItem(child, name))
                return found;
        return nullptr;
    }
    static QQuickItem *find(QObject *root, const char *name)
    {
        if (auto *found = root->findChild<QQuickItem *>(QString::fromLatin1(name)))
            return found;
        auto *window = qobject_cast<QQuickWindow *>(root);
        return window ? findItem(window->contentItem(), QString::fromLatin1(name)) : nullptr;
    }

    // Loads one of this folder's screens into `engine` and waits for its window; null when it fails.
    static QQuickWindow *showScreen(QQmlApplicationEngine &engine, const char *file)
    {
        registerHistoryUIModule(engine);
        engine.load(QUrl::fromLocalFile(QStringLiteral(QUORVEL_SOURCE_DIR "/tests/historyui/") + QLatin1String(file)));
        if (engine.rootObjects().size() != 1)
            return nullptr;
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
    }

private Q_SLOTS:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("^(qrc|file):"))); }

    void screens_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("dark");
        for (const char *state : {"list", "empty", "noMatch"})
            for (bool dark : {false, true})
                QTest::addRow("%s %s", state, dark ? "dark" : "light") << QString::fromLatin1(state) << dark;
    }
    void screens()
    {
        QFETCH(QString, state);
        QFETCH(bool, dark);
        design::Appearance::shared()->pinDark(dark);
        UserDefaults defaults(m_dir.filePath(state + u".json"_qs));
        TranscriptHistory history(defaults, [] { return qint64(0); });
        TranscriptHistory::setShared(&history);
        if (state != u"empty"_qs) {
            TranscriptEntry first = entry(u"so the plan is we ship the beta on friday and then collect feedback"_qs,
                                          u"The plan: ship the beta on Friday, then collect feedback over the "
                                          u"weekend and triage on Monday."_qs,
                                          3);
            first.durationSeconds = 125;
            first.isFavorite = true;
            first.style = RefinementStyle::meetingNotes;
            TranscriptEntry second = entry(u"remind me to call the dentist tomorrow morning"_qs, QString(), 2);
            history.setEntries({first, second});
            history.setHistoryLoadFailed(true);
            history.setLastCorruptSidecarURL(
                QUrl::fromLocalFile(u"/home/user/.local/share/Quorvel/history backup.json"_qs));
        }

        QQmlApplicationEngine engine;
        QQuickWindow *window = showScreen(engine, "HistoryScreen.qml");
        QVERIFY(window);
        QObject *model = find(window, "historyView")->property("model").value<QObject *>();
        if (state == u"noMatch"_qs)
            model->setProperty("searchText", u"zebra"_qs);
        QTest::qWait(50);

        QCOMPARE(model->property("content").toString(), state);
        QCOMPARE(find(window, "history.list")->isVisible(), state == u"list"_qs);
        QCOMPARE(find(window, "history.empty")->isVisible(), state == u"empty"_qs);
        QCOMPARE(find(window, "history.noMatch")->isVisible(), state == u"noMatch"_qs);
        QCOMPARE(find(window, "banner.load")->isVisible(), state != u"empty"_qs);
        QVERIFY(!find(window, "banner.save")->isVisible());
        QVERIFY(find(window, "history.back")->isVisible());
        QVERIFY(!find(window, "history.done")->isVisible());

        const QImage image = window->grabWindow();
        const QString dir = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR", QDir::tempPath());
        QDir().mkpath(dir);
        QVERIFY(image.save(dir + u"/history-"_qs + state + (dark ? u"-dark.png"_qs : u"-light.png"_qs)));

        if (state == u"list"_qs) {
            // The edit sheet of the first row, over the list.
            auto *edit = find(window, "row.edit");
            QVERIFY(edit);
            QTest::mouseClick(window, Qt::LeftButton, {}, edit->mapToScene(QPointF(18, 18)).toPoint());
            QTRY_VERIFY(find(window, "edit.text"));
            QTest::qWait(300);
            QCOMPARE(find(window, "edit.text")->property("text").toString(), history.entries().first().refinedText);
            QVERIFY(window->grabWindow().save(dir + u"/history-edit"_qs + (dark ? u"-dark.png"_qs : u"-light.png"_qs)));
            QTest::keyClick(window, Qt::Key_Escape); // closes the sheet, not the screen
            QTRY_VERIFY(!find(window, "edit.text"));
            QCOMPARE(window->property("backCount").toInt(), 0);
        }
        QTest::keyClick(window, Qt::Key_Escape);
        QCOMPARE(window->property("backCount").toInt(), 1);

        // Pressed as assistive technology presses them, the controls do what a click does.
        const QStringList idle = testing::controlsWhoseActionDoesNothing(window->contentItem());
        QVERIFY2(idle.isEmpty(), qPrintable(idle.join(u", ")));
        TranscriptHistory::setShared(nullptr);
    }

    // The list's delete gesture from the keyboard: Delete on a row's button, or its menu opened
    // with the menu key or Shift+F10, removes that row and leaves the keyboard in the list.
    void keyboardDeletesARow_data()
    {
        QTest::addColumn<QList<QKeyCombination>>("keys");
        QTest::addRow("Delete") << QList<QKeyCombination>{Qt::Key_Delete};
        QTest::addRow("menu key") << QList<QKeyCombination>{Qt::Key_Menu, Qt::Key_Return};
        QTest::addRow("Shift+F10") << QList<QKeyCombination>{Qt::ShiftModifier | Qt::Key_F10, Qt::Key_Return};
    }
    void keyboardDeletesARow()
    {
        QFETCH(QList<QKeyCombination>, keys);
        UserDefaults defaults(m_dir.filePath(QStringLiteral("keyboard-delete.json")));
        TranscriptHistory history(defaults, [] { return qint64(0); });
        TranscriptHistory::setShared(&history);
        const QList<TranscriptEntry> stored{entry(u"first"_qs, QString(), 3), entry(u"second"_qs, QString(), 2)};
        history.setEntries(stored);

        QQmlApplicationEngine engine;
        QQuickWindow *window = showScreen(engine, "HistoryScreen.qml");
        QVERIFY(window);
        window->requestActivate();
        QTRY_VERIFY(find(window, "row.favorite"));

        // Only an open menu has its items in the window's scene (in the overlay).
        auto menuOpen = [&] {
            QQuickItem *item = findItem(window->contentItem(), u"row.delete"_qs);
            return item && item->isVisible();
        };
        auto deleteFocusedRow = [&] {
            for (const QKeyCombination key : keys) {
                QTest::keyClick(window, key.key(), key.keyboardModifiers());
                if (key.key() == Qt::Key_Menu || key.key() == Qt::Key_F10)
                    QTRY_VERIFY(menuOpen());
            }
        };
        find(window, "row.favorite")->forceActiveFocus(Qt::TabFocusReason);
        deleteFocusedRow();
        QTRY_COMPARE(history.entries().size(), 1);
        QCOMPARE(history.entries().first().id, stored.at(1).id);
        // The row that moved up has the keyboard, so the next press deletes it too.
        QTRY_COMPARE(window->activeFocusItem() ? window->activeFocusItem()->objectName() : QString(),
                     u"row.favorite"_qs);
        deleteFocusedRow();
        QTRY_VERIFY(history.entries().isEmpty());
        QTRY_COMPARE(window->activeFocusItem() ? window->activeFocusItem()->objectName() : QString(),
                     u"history.search"_qs);
        TranscriptHistory::setShared(nullptr);
    }

    // A second copy within 1.5 s keeps the check mark, which goes 1.5 s after the first copy.
    void copyMarkKeepsItsFirstTimer()
    {
        QQmlEngine engine;
        registerHistoryUIModule(engine);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/HistoryUI/qml/HistoryEntryRow.qml")));
        const QVariantMap entry{{QStringLiteral("dateText"), QStringLiteral("Jun 1, 2026")},
                                {QStringLiteral("durationText"), QString()},
                                {QStringLiteral("isFavorite"), false},
                                {QStringLiteral("isRefined"), true},
                                {QStringLiteral("shownText"), QStringLiteral("Hello")},
                                {QStringLiteral("styleName"), QStringLiteral("Polished")}};
        std::unique_ptr<QObject> row(component.createWithInitialProperties({{QStringLiteral("entry"), entry}}));
        QVERIFY2(row, qPrintable(component.errorString()));
        QElapsedTimer clock;
        clock.start();
        QMetaObject::invokeMethod(row.get(), "copyNow");
        QVERIFY(row->property("copied").toBool());
        QTest::qWait(1000);
        if (!row->property("copied").toBool() || clock.elapsed() > 1300)
            QSKIP("the machine stalled past the first copy's timer");
        QMetaObject::invokeMethod(row.get(), "copyNow");
        // Cleared about 0.5 s after the second copy; a restarted timer would take 1.5 s.
        QTRY_VERIFY_WITH_TIMEOUT(!row->property("copied").toBool(), 1200);
    }

    void longSessionViews_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addRow("light") << false;
        QTest::addRow("dark") << true;
    }
    void longSessionViews()
    {
        QFETCH(bool, dark);
        design::Appearance::shared()->pinDark(dark);
        QQmlApplicationEngine engine;
        QQuickWindow *window = showScreen(engine, "LongSessionScreen.qml");
        QVERIFY(window);
        QTest::qWait(100);
        QVERIFY(find(window, "recovery.title")
                    ->property("text")
                    .toString()
                    .startsWith(u"We recovered an unfinished session \u00B7 95 min from Mar 4, 2026"_qs));
        QVERIFY(find(window, "recovery.caption")->isVisible());
        const QString dir = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR", QDir::tempPath());
        QVERIFY(window->grabWindow().save(dir + u"/longsession"_qs + (dark ? u"-dark.png"_qs : u"-light.png"_qs)));

        auto *recoveryButton = find(window, "recovery.transcribe");
        QTest::mouseClick(window, Qt::LeftButton, {}, recoveryButton->mapToScene(QPointF(10, 10)).toPoint());
        QCOMPARE(window->property("transcribes").toInt(), 1);
        QCOMPARE(window->property("discards").toInt(), 0);
        // The button promises a refinement only when recovering runs the language model.
        QAccessibleInterface *transcribe = QAccessible::queryAccessibleInterface(recoveryButton);
        QVERIFY(transcribe);
        QCOMPARE(transcribe->text(QAccessible::Description), u"Rebuilds and refines the recovered session"_qs);
        find(window, "recovery")->setProperty("refines", false);
        QCOMPARE(transcribe->text(QAccessible::Description), u"Rebuilds the recovered session's transcript"_qs);
        // From the keyboard: Space, Return and Enter press the focused button alike.
        int presses = 1;
        for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
            recoveryButton->forceActiveFocus(Qt::TabFocusReason);
            QTest::keyClick(window, key);
            QVERIFY2(window->property("transcribes").toInt() == ++presses, qPrintable(QString::number(key, 16)));
        }
        auto *discardButton = find(window, "recovery.discard");
        discardButton->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Return);
        QCOMPARE(window->property("discards").toInt(), 1);

        // A long session's worth of chunks: more than the log can show.
        QObject *log = window->property("log").value<QObject *>();
        const auto chunks = [](int count) {
            QVariantList list;
            for (int i = 0; i < count; ++i)
                list << QVariantMap{
                    {u"id"_qs, QString::number(i)},
                    {u"rangeLabel"_qs, u"%1:00\u2013%2:00 \u00B7 120 words"_qs.arg(i * 5).arg(i * 5 + 5)},
                    {u"text"_qs, u"Chunk %1. We went through the open items one by one and agreed who takes "
                                 u"each of them before the next review."_qs.arg(i + 1)},
                    {u"isFailed"_qs, false}};
            return list;
        };
        auto *flick = find(window, "appendLog.flick");
        auto *jump = find(window, "appendLog.jump");
        const auto bottom = [flick] { return flick->property("contentHeight").toDouble() - flick->height(); };
        const auto contentY = [flick] { return flick->property("contentY").toDouble(); };
        log->setProperty("chunks", chunks(14));
        log->setProperty("completed", 14);
        QTRY_VERIFY2(bottom() > 300, qPrintable(QString::number(bottom())));
        QTRY_COMPARE(contentY(), bottom()); // following: new chunks bring the end into view
        QVERIFY(!jump->isVisible());

        // Scrolled up past the slack (to the middle): the pill shows; an equal list handed over
        // again and a new chunk leave the view where it is.
        const double middle = std::round(bottom() / 2);
        flick->setProperty("contentY", middle);
        QTRY_VERIFY(jump->isVisible());
        log->setProperty("chunks", chunks(14));
        log->setProperty("completed", 14);
        QTest::qWait(300);
        QCOMPARE(contentY(), middle);
        log->setProperty("chunks", chunks(15));
        log->setProperty("completed", 15);
        QTest::qWait(300);
        QCOMPARE(contentY(), middle);
        QVERIFY(jump->isVisible());

        // The pill, pressed as assistive technology presses it, brings the newest chunk back.
        QAccessibleInterface *pill = QAccessible::queryAccessibleInterface(jump);
        QVERIFY(pill && pill->actionInterface());
        QCOMPARE(pill->text(QAccessible::Name), u"Jump to latest"_qs);
        pill->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_COMPARE(contentY(), bottom());
        QTRY_VERIFY(!jump->isVisible());

        // Near the end (within the slack) the log follows: an equal list never moves it, a new
        // chunk scrolls to the end.
        const double nearEnd = bottom() - 30;
        flick->setProperty("contentY", nearEnd);
        QVERIFY(!jump->isVisible());
        log->setProperty("chunks", chunks(15));
        QTest::qWait(300);
        QCOMPARE(contentY(), nearEnd);
        log->setProperty("chunks", chunks(16));
        log->setProperty("completed", 16);
        QTRY_COMPARE(contentY(), bottom());
    }
};

QTEST_MAIN(TestHistoryScreens)
#include "tst_historyscreens.moc"
