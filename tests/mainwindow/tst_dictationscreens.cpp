#include "ScriptedDictationSource.h"

#include "../shared/AccessibleActions.h"
#include "SharedCore/design/Appearance.h"
#include "SharedCore/design/DesignTokens.h"
#include "SharedCore/mainwindow/DictationViewModel.h"
#include "SharedCore/mainwindow/MainWindowModule.h"

#include <QAccessible>
#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quorvel;
using Snapshot = DictationViewSource::Snapshot;

namespace {

QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

bool shown(QQuickItem *item)
{
    for (QQuickItem *i = item; i; i = i->parentItem()) {
        if (!i->isVisible() || i->opacity() == 0)
            return false;
    }
    return true;
}

void collect(QQuickItem *item, QList<QQuickItem *> &out)
{
    out << item;
    for (QQuickItem *child : item->childItems())
        collect(child, out);
}

bool isControl(QQuickItem *item)
{
    return item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextEdit")
        || item->inherits("QQuickTextArea") || item->objectName() == QLatin1String("record.button");
}

} // namespace

// The dictation screen rendered offscreen in its main states, light and dark, from a scripted
// coordinator and pipeline: PNGs kept in the build tree, no QML warnings, the right parts showing,
// every control named for assistive technology, and the keys doing what they say.
class TestDictationScreens : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScreenFixture> f;
    std::unique_ptr<DictationViewModel> vm;
    std::unique_ptr<QQuickView> view;

    void open(bool dark, QSize size = QSize(900, 680))
    {
        design::Appearance::shared()->pinDark(dark);
        design::Appearance::shared()->pinReduceMotion(true);
        view = std::make_unique<QQuickView>();
        registerMainWindowModule(*view->engine());
        view->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(vm.get())}});
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(size);
        view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/MainWindow/qml/DictationView.qml")));
        QVERIFY2(view->status() == QQuickView::Ready,
                 qPrintable(view->errors().isEmpty() ? QString() : view->errors().first().toString()));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    }
    QQuickItem *item(const QString &name) { return findItem(view->contentItem(), name); }

    void script(const QString &state)
    {
        auto &s = f->source;
        if (state == "idle")
            return;
        if (state == "recording") {
            s.set([](Snapshot &x) {
                x.isRecording = true;
                x.recordingDuration = 14.2;
                x.currentTranscription = QStringLiteral("so the plan for thursday is to move the launch review");
            });
            for (int i = 0; i < 30; ++i)
                s.level(0.15f + 0.7f * float((i * 7) % 10) / 10.0f);
        } else if (state == "processing") {
            s.set([](Snapshot &x) { x.isRecording = true; });
            s.set([](Snapshot &x) {
                x.isRecording = false;
                x.isProcessing = true;
                x.progressMessage = QStringLiteral("Refining…");
                x.currentTranscription = QStringLiteral("so the plan for thursday is to move the launch review to friday morning and invite the design team");
                x.processedText = QStringLiteral("So the plan for Thursday is to move the launch");
            });
        } else if (state == "raw result") {
            // Refinement off: the take was stored without refined text.
            f->settings.setHasCompletedFirstDictation(true);
            f->settings.setGemmaEnabled(false);
            f->settings.setStyle(RefinementStyle::email);
            TranscriptEntry entry;
            entry.id = QUuid::createUuid();
            entry.date = QDateTime::currentDateTimeUtc();
            entry.rawTranscript =
                QStringLiteral("so the plan for thursday is to move the launch review to friday morning");
            f->history.add(entry);
            s.set([](Snapshot &x) { x.isRecording = true; });
            s.set([&](Snapshot &x) {
                x.isRecording = false;
                x.currentTranscription = entry.rawTranscript;
                x.processedText = entry.rawTranscript;
                x.lastPersistedEntryID = entry.id;
            });
        } else if (state == "result" || state == "editing") {
            f->settings.setHasCompletedFirstDictation(true);
            f->settings.setStyle(RefinementStyle::email);
            s.set([](Snapshot &x) { x.isRecording = true; });
            s.set([](Snapshot &x) {
                x.isRecording = false;
                x.currentTranscription = QStringLiteral("so the plan for thursday is to move the launch review to friday morning and invite the design team with kuber netties notes");
                x.processedText = QStringLiteral("Hi team,\n\nWe're moving Thursday's launch review to Friday morning. Please bring your Kubernetes notes; the design team will join us.\n\nThanks!");
                x.didJustCopy = true;
                x.suggestedStyle = RefinementStyle::meetingNotes;
            });
            if (state == "editing") {
                s.set([](Snapshot &x) {
                    x.currentTranscription = QStringLiteral("bring your kuber netties notes to the review on friday");
                    x.processedText = QStringLiteral("Bring your kuber netties notes to the review on Friday.");
                    x.suggestedStyle.reset();
                });
                vm->beginEditing();
                vm->setEditedRefinedText(QStringLiteral("Bring your Kubernetes notes to the review on Friday."));
                QTRY_VERIFY(!vm->aliasSuggestions().isEmpty());
            }
        } else if (state == "error") {
            s.set([](Snapshot &x) {
                x.lastError = QStringLiteral("Paste needs key access. The text is on the clipboard.");
                x.infoMessage = QStringLiteral("Your text is on the clipboard — press Ctrl+V to paste it.");
                x.restoredStyleBannerText = QStringLiteral("Restored Email for this app.");
            });
            f->settings.setWhisperModelDowngradeNotice(QStringLiteral("Switched to the Small speech model: this machine has too little memory for Large v3 Turbo."));
        } else if (state == "custom style") {
            f->settings.setCustomInstruction(QStringLiteral("Keep my wording; fix punctuation and split long sentences."));
            vm->chooseStyle(QStringLiteral("custom"));
        } else if (state == "recovered") {
            const QDateTime started(QDate(2026, 12, 17), QTime(9, 30));
            s.sessions = {{QUuid::createUuid(), s.storeRoot + "/a", started, {301, 1205.5}, false},
                          {QUuid::createUuid(), s.storeRoot + "/b", started.addDays(-1), {}, true},
                          {QUuid::createUuid(), s.storeRoot + "/c", started.addDays(-2), {5760}, false}};
            f->standard.setBool(QStringLiteral("Vostrimane.longSessionModeEnabled"), true);
            f->settings.setHasCompletedFirstDictation(true);
        } else if (state == "download") {
            s.set([](Snapshot &x) {
                x.isReady = false;
                x.modelDownloadInProgress = true;
                x.parakeetDownloadFraction = 0.42;
                x.progressMessage = QStringLiteral("Downloading speech model… 42%");
            });
        } else if (state == "long session") {
            s.chunks = {{QStringLiteral("1"), QStringLiteral("0:00 – 5:02"), QStringLiteral("Welcome everyone to the quarterly planning session. Today we cover the roadmap, hiring and the budget."), false},
                        {QStringLiteral("2"), QStringLiteral("5:02 – 10:11"), QStringLiteral("On the roadmap, the offline mode ships first, then the keyboard."), false}};
            s.set([](Snapshot &x) {
                x.isRecording = true;
                x.recordingDuration = 7141.3;
                x.activeLongSession = true;
                x.activeSessionFolder = QStringLiteral("/sessions/a");
                x.longSessionCompleted = 2;
                x.longSessionDidAutoExtend = true;
                x.longSessionLastAutosave = QDateTime(QDate(2026, 12, 18), QTime(14, 5));
                x.currentTranscription = QStringLiteral("and for hiring we have two open roles");
            });
            f->standard.setBool(QStringLiteral("Vostrimane.longSessionModeEnabled"), true);
            s.set([](Snapshot &x) { x.recordingDuration = 7142; });
        }
    }

private Q_SLOTS:
    void init()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^(qrc|file):")));
        f = std::make_unique<ScreenFixture>();
        f->source.set([](Snapshot &s) { s.isReady = true; });
        vm = std::make_unique<DictationViewModel>(f->source, f->settings, f->history);
    }
    void cleanup()
    {
        view.reset();
        vm.reset();
        f.reset();
    }

    void states_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QStringList>("visible");
        QTest::addColumn<QStringList>("hidden");
        const QStringList states = {"idle",  "recording", "processing",   "result",       "raw result", "editing",
                                    "error", "download",  "long session", "custom style", "recovered"};
        const QMap<QString, QStringList> visible = {
            {"idle", {"centre.hint", "gemmaRefinedText", "longSession.toggle", "style.rail"}},
            {"recording", {"centre.indicator", "record.status", "recording.levels"}},
            {"processing", {"record.cancel", "gemmaRefinedText"}},
            {"result", {"result.actions", "banner.suggestedStyle", "raw.copy"}},
            {"raw result", {"result.actions", "result.notRewritten", "raw.copy"}},
            {"editing", {"gemmaRefinedEditor", "result.editorActions", "result.aliasSuggestions", "result.alias.0"}},
            {"custom style", {"style.custom.editor", "style.custom.apply", "style.custom.cancel"}},
            {"recovered", {"centre.recovered", "recovered.0", "recovered.2"}},
            {"error",
             {"banner.error", "banner.error.relaunch", "banner.info", "banner.restoredStyle", "banner.downgrade"}},
            {"download", {"banner.download", "modelDownloadProgressBar"}},
            {"long session",
             {"centre.longSession", "banner.countdown", "longSession.chunkLog", "longSession.autoExtendNotice",
              "raw.autosave"}}};
        const QMap<QString, QStringList> hidden = {
            {"idle", {"record.cancel", "result.actions", "banner.error", "raw.copy"}},
            {"recording", {"centre.hint", "longSession.toggle", "banner.countdown"}},
            {"processing", {"longSession.toggle", "centre.hint"}},
            {"result", {"centre.hint", "record.cancel", "result.notRewritten"}},
            {"editing", {"result.actions"}},
            {"error", {"banner.error.retry"}},
            {"download", {"centre.hint"}},
            {"long session", {"centre.idle", "centre.hint"}}};
        for (const QString &state : states) {
            for (bool dark : {false, true})
                QTest::addRow("%s %s", qPrintable(state), dark ? "dark" : "light")
                    << state << dark << visible.value(state) << hidden.value(state);
        }
    }
    void states()
    {
        QFETCH(QString, state);
        QFETCH(bool, dark);
        QFETCH(QStringList, visible);
        QFETCH(QStringList, hidden);
        script(state);
        open(dark);
        QTest::qWait(80);

        const QImage image = view->grabWindow();
        QVERIFY(!image.isNull());
        const QString dir = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR", QDir::tempPath());
        QDir().mkpath(dir);
        QVERIFY(image.save(dir + QStringLiteral("/dictation-%1.png").arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'))));

        for (const QString &name : visible) {
            QQuickItem *i = item(name);
            QVERIFY2(i && shown(i), qPrintable(name + " should show"));
        }
        for (const QString &name : hidden) {
            QQuickItem *i = item(name);
            QVERIFY2(!i || !shown(i), qPrintable(name + " should be hidden"));
        }

        // Every control that shows carries a role and a name for assistive technology.
        QList<QQuickItem *> items;
        collect(view->contentItem(), items);
        int controls = 0;
        for (QQuickItem *i : items) {
            if (!isControl(i) || !shown(i))
                continue;
            ++controls;
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(i);
            QVERIFY2(iface, qPrintable(i->objectName()));
            QVERIFY2(iface->role() != QAccessible::NoRole, qPrintable(i->objectName()));
            QVERIFY2(!iface->text(QAccessible::Name).isEmpty(),
                     qPrintable(QStringLiteral("no accessible name: %1 (%2)").arg(i->objectName(), i->metaObject()->className())));
        }
        QVERIFY(controls > 10);

        // The background is the paper with the liquid tint, not an empty window.
        const QColor corner = image.pixelColor(image.width() - 2, image.height() / 2);
        const QColor paper = design::paletteColor(design::PaletteColor::paper, dark);
        QVERIFY2(qAbs(corner.lightness() - paper.lightness()) < 70, qPrintable(corner.name()));

        // Pressed as assistive technology presses them, the controls do what a click does.
        const QStringList idle = testing::controlsWhoseActionDoesNothing(view->contentItem());
        QVERIFY2(idle.isEmpty(), qPrintable(idle.join(u", ")));
    }

    // The background drifts only while something happens: still when idle, moving while recording
    // or processing; and never in a window that is not active (offscreen windows never are).
    void backgroundMovesOnlyWhileBusy()
    {
        open(false);
        QQuickItem *background = item(QStringLiteral("dictation.background"));
        QVERIFY(background);
        QCOMPARE(background->property("animating").toBool(), false);
        script(QStringLiteral("recording"));
        QCOMPARE(background->property("animating").toBool(), true);
        QCOMPARE(background->property("moving").toBool(), false);
        script(QStringLiteral("processing"));
        QCOMPARE(background->property("animating").toBool(), true);
        f->source.set([](Snapshot &x) { x.isProcessing = false; });
        QTRY_COMPARE(background->property("animating").toBool(), false);
    }

    // The smallest window (a 1080p screen at 2x offers 540 logical pixels) keeps the record bar in
    // view, and the style rail scrolls to its last chip, in a result with a long transcript.
    void compactWindow_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addRow("light") << false;
        QTest::addRow("dark") << true;
    }
    void compactWindow()
    {
        QFETCH(bool, dark);
        open(dark, QSize(800, 460));
        script(QStringLiteral("result"));
        f->source.set([](Snapshot &x) { x.processedText = QString(QStringLiteral("A long refined paragraph. ")).repeated(60); });
        QTest::qWait(50);
        const QString dir = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR", QDir::tempPath());
        QVERIFY(view->grabWindow().save(dir + QStringLiteral("/dictation-compact-%1.png").arg(QLatin1String(QTest::currentDataTag()))));
        QQuickItem *record = item(QStringLiteral("record.button"));
        QVERIFY(record && shown(record));
        const QRectF button = record->mapRectToScene(QRectF(0, 0, record->width(), record->height()));
        QVERIFY2(button.bottom() <= view->height() && button.top() >= 0, qPrintable(QString::number(button.bottom())));
        // The refined text stays inside the centre column.
        QQuickItem *card = item(QStringLiteral("gemmaRefinedText"));
        QQuickItem *centre = item(QStringLiteral("dictation.centre"));
        QVERIFY(card && centre);
        QVERIFY(card->mapRectToItem(centre, QRectF(0, 0, card->width(), card->height())).right() <= centre->width());
        QQuickItem *last = item(QStringLiteral("style.chip.academicAbstract"));
        QVERIFY(last);
        auto *rail = qobject_cast<QQuickItem *>(last->parentItem());
        while (rail && !rail->inherits("QQuickFlickable"))
            rail = rail->parentItem();
        QVERIFY2(rail, "the rail is not scrollable");
        QVERIFY(rail->property("contentHeight").toReal() > rail->height());
    }

    // Keyboard focus is always visible: Tab walks the toolbar and the record button, and each
    // shows its ring while it holds the focus (the toolbar's icon buttons have no background).
    void focusRings()
    {
        open(false);
        QSet<QString> ringed;
        const QStringList names = {"toolbar.history", "toolbar.settings", "record.button"};
        for (int i = 0; i < 60 && ringed.size() < names.size(); ++i) {
            QTest::keyClick(view.get(), Qt::Key_Tab);
            for (const QString &name : names) {
                QQuickItem *control = item(name);
                QVERIFY2(control, qPrintable(name));
                QQuickItem *ring = item(name + QStringLiteral(".focusRing"));
                QVERIFY2(ring, qPrintable(name));
                QCOMPARE(shown(ring), control->hasActiveFocus());
                if (control->hasActiveFocus()) {
                    ringed << name;
                    const QString dir = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR", QDir::tempPath());
                    QVERIFY(view->grabWindow().save(dir + QStringLiteral("/dictation-focus-%1.png").arg(name)));
                }
            }
        }
        QCOMPARE(ringed.size(), names.size());
    }

    // Keyboard: Tab reaches the record button and Space starts a take; Escape cancels the edit
    // before anything else; Escape while recording cancels the recording; the custom style sheet
    // applies on Return.
    void keyboard()
    {
        open(false);
        QQuickItem *record = item(QStringLiteral("record.button"));
        QVERIFY(record);
        for (int i = 0; i < 40 && !record->hasActiveFocus(); ++i)
            QTest::keyClick(view.get(), Qt::Key_Tab);
        QVERIFY(record->hasActiveFocus());
        QTest::keyClick(view.get(), Qt::Key_Space);
        QCOMPARE(f->source.calls, (QStringList{"initialize", "toggleRecording"}));

        f->source.set([](Snapshot &s) { s.isRecording = true; });
        QTest::keyClick(view.get(), Qt::Key_Escape);
        QCOMPARE(f->source.calls.last(), QStringLiteral("cancelRecording"));
        // In a long session the first Escape only asks; Escape again keeps the session.
        f->source.set([](Snapshot &s) { s.activeLongSession = true; });
        const int callsBefore = f->source.calls.size();
        QTest::keyClick(view.get(), Qt::Key_Escape);
        QTRY_VERIFY(item(QStringLiteral("longSession.discardDialog.keep")) && item(QStringLiteral("longSession.discardDialog.keep"))->isVisible());
        QTest::keyClick(view.get(), Qt::Key_Escape);
        QTRY_VERIFY(!vm->confirmingLongSessionDiscard());
        QCOMPARE(f->source.calls.size(), callsBefore);
        f->source.set([](Snapshot &s) {
            s.activeLongSession = false;
            s.isRecording = false;
            s.processedText = QStringLiteral("Hello.");
        });

        vm->beginEditing();
        QTRY_VERIFY(item(QStringLiteral("gemmaRefinedEditor"))->isVisible());
        QTest::keyClick(view.get(), Qt::Key_Escape);
        QVERIFY(!vm->isEditingRefined());

        f->settings.setCustomInstruction(QStringLiteral("Write like a pirate"));
        vm->chooseStyle(QStringLiteral("custom"));
        QTRY_VERIFY(item(QStringLiteral("style.custom.editor")) == nullptr
                    || QGuiApplication::focusObject() != nullptr);
        QQuickItem *editor = nullptr;
        QTRY_VERIFY((editor = qobject_cast<QQuickItem *>(QGuiApplication::focusObject()))
                    && editor->objectName() == QStringLiteral("style.custom.editor"));
        QTest::keyClick(view.get(), Qt::Key_Exclam);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QVERIFY(!vm->customSheetOpen());
        QCOMPARE(f->settings.customInstruction(), QStringLiteral("Write like a pirate!"));
        QCOMPARE(f->source.calls.last(), QStringLiteral("selectStyle:custom"));
    }
};

QTEST_MAIN(TestDictationScreens)
#include "tst_dictationscreens.moc"
