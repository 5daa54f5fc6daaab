#include "SharedCore/design/Appearance.h"
#include "SharedCore/design/DesignModule.h"
#include "SharedCore/history/VocabularyTerm.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "SharedCore/settingsui/SettingsUIModule.h"
#include "SharedCore/settingsui/SettingsViewModel.h"
#include "SharedCore/shell/ShellModule.h"

#include <QAccessible>
#include <QDir>
#include <QSignalSpy>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quorvel;

// Renders each settings pane in light and dark and keeps the PNGs; a QML error fails the test.
class TestSettingsScreens : public QObject
{
    Q_OBJECT

    static QList<VocabularyTerm> sampleTerms()
    {
        // Fixed ids: the shared settings merge synced vocabulary by id, so each row shows these four.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const auto id = [](int n) { return QUuid(QStringLiteral("00000000-0000-4000-8000-00000000000%1").arg(n)); };
        return {VocabularyTerm(id(1), QStringLiteral("Vostrimane"), {QStringLiteral("vostra main"), QStringLiteral("vos tri mane")},
                               QStringLiteral("The internal name for our quarterly plan."), VocabularyTerm::Category::name, now),
                VocabularyTerm(id(2), QStringLiteral("OKR"), {}, std::nullopt, VocabularyTerm::Category::acronym, now),
                VocabularyTerm(id(3), QStringLiteral("protobuf"), {QStringLiteral("proto buff")}, std::nullopt,
                               VocabularyTerm::Category::technical, now),
                VocabularyTerm(id(4), QStringLiteral("Thursday stand-up"), {}, QStringLiteral("Weekly team sync."),
                               VocabularyTerm::Category::other, now)};
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The application's pill and a downloaded Whisper cache, so the General pane shows both rows.
        const QString cache = QDir::homePath() + QStringLiteral("/.local/share/Quorvel/models/quorvel/whisper-linux");
        QDir().mkpath(cache);
        SettingsViewModel::setDefaultEnvironment([cache] {
            SettingsViewModel::Environment environment;
            environment.hudAnchor = [] { return 0; };
            environment.chooseHudAnchor = [](int) {};
            environment.resetHudAnchor = [] {};
            environment.whisperCacheDirectory = [cache] { return cache; };
            // No speech model and no network: the Transcription pane shows the model's state,
            // the failure and Retry download.
            environment.speechModel = [] {
                SpeechModelInfo model;
                model.name = QStringLiteral("Parakeet");
                model.placeFolder = QStringLiteral("/home/user/.cache/huggingface/hub");
                model.failure = QStringLiteral(
                    "Couldn't set up speech recognition — no speech model is on this computer and the model hub "
                    "can't be reached. Check your connection and click Retry.");
                return model;
            };
            return environment;
        });
    }
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("^(qrc|file):"))); }

    void panes_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("category");
        QTest::addColumn<bool>("terms");  // a few custom terms in the vocabulary
        QTest::addColumn<bool>("editor"); // the term editor open on the first term
        QTest::addColumn<int>("height");
        for (const char *category : {"transcription", "refinement", "general", "vocabulary", "triggers"}) {
            const int height = qstrcmp(category, "triggers") == 0 || qstrcmp(category, "general") == 0 ? 1150 : 680;
            QTest::addRow("%s light", category) << false << QString::fromLatin1(category) << false << false << height;
            QTest::addRow("%s dark", category) << true << QString::fromLatin1(category) << false << false << height;
        }
        for (bool dark : {false, true}) {
            const char *tone = dark ? "dark" : "light";
            QTest::addRow("vocabulary-terms %s", tone) << dark << QStringLiteral("vocabulary") << true << false << 680;
            QTest::addRow("term-editor %s", tone) << dark << QStringLiteral("vocabulary") << true << true << 680;
        }
    }
    void panes()
    {
        QFETCH(bool, dark);
        QFETCH(QString, category);
        QFETCH(bool, terms);
        QFETCH(bool, editor);
        QFETCH(int, height);
        // The QML singleton is the shared instance. Its vocabulary syncs through this test's home,
        // so earlier terms are deleted (tombstoned), not just replaced.
        VostrimaneSettings &settings = VostrimaneSettings::shared();
        for (const VocabularyTerm &term : settings.customVocabulary())
            settings.deleteVocabularyTerm(term.id);
        if (terms)
            settings.setCustomVocabulary(sampleTerms());
        design::Appearance::shared()->pinDark(dark);
        QQuickView view;
        design::registerDesignModule(*view.engine());
        registerShellModule(*view.engine());
        registerSettingsUIModule(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setColor(dark ? QColor(29, 23, 18) : QColor(247, 241, 230));
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/SettingsUI/qml/SettingsView.qml")));
        QVERIFY(view.status() == QQuickView::Ready);
        view.resize(900, height);
        QObject *model = view.rootObject()->property("model").value<QObject *>();
        QVERIFY(model);
        QMetaObject::invokeMethod(model, "selectCategory", Q_ARG(QString, category));
        if (editor)
            QMetaObject::invokeMethod(model, "editTerm", Q_ARG(int, 0));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTest::qWait(50);
        const QImage image = view.grabWindow();
        const QString dir = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR", QDir::tempPath());
        QDir().mkpath(dir);
        QCOMPARE(VostrimaneSettings::shared().customVocabulary().size(), terms ? 4 : 0);
        QVERIFY(image.save(dir + QStringLiteral("/settings-%1.png").arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'))));
        if (editor) {
            // Closing the sheet in any way ends the editing.
            QObject *sheet = view.rootObject()->findChild<QObject *>(QStringLiteral("termEditor.sheet"));
            if (!sheet) // popups live under the window's overlay
                for (QObject *object : view.findChildren<QObject *>())
                    if (object->objectName() == u"termEditor.sheet")
                        sheet = object;
            QVERIFY(sheet);
            QMetaObject::invokeMethod(sheet, "reject");
            QTRY_VERIFY(model->property("termEditor").value<QObject *>() == nullptr);
        }
    }

    // A pane opens at its top, whatever the previous pane was scrolled to.
    void paneOpensAtTop()
    {
        QQuickView view;
        design::registerDesignModule(*view.engine());
        registerShellModule(*view.engine());
        registerSettingsUIModule(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/SettingsUI/qml/SettingsView.qml")));
        QVERIFY(view.status() == QQuickView::Ready);
        view.resize(900, 460);
        QObject *model = view.rootObject()->property("model").value<QObject *>();
        QMetaObject::invokeMethod(model, "selectCategory", Q_ARG(QString, QStringLiteral("triggers")));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *pane = view.rootObject()->findChild<QQuickItem *>(QStringLiteral("settings.paneScroll"));
        QVERIFY(pane);
        auto *scroll = pane->property("contentItem").value<QQuickItem *>();
        QVERIFY(scroll && scroll->property("contentHeight").toReal() > scroll->height() + 300);
        scroll->setProperty("contentY", 300);
        QMetaObject::invokeMethod(model, "selectCategory", Q_ARG(QString, QStringLiteral("general")));
        QTRY_COMPARE(scroll->property("contentY").toReal(), 0.0);
    }

    // A picker shows the stored choice again when the application takes a pick back (a Whisper
    // size that could not load returns to the one in use), also after the user's own pick.
    void pickerFollowsAChoiceTakenBack()
    {
        VostrimaneSettings &settings = VostrimaneSettings::shared();
        settings.setTranscriptionEngine(TranscriptionEngine::whisper);
        settings.setWhisperModel(WhisperModel::tiny);
        QQuickView view;
        design::registerDesignModule(*view.engine());
        registerShellModule(*view.engine());
        registerSettingsUIModule(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/SettingsUI/qml/SettingsView.qml")));
        QVERIFY(view.status() == QQuickView::Ready);
        view.resize(900, 680);
        QObject *model = view.rootObject()->property("model").value<QObject *>();
        QMetaObject::invokeMethod(model, "selectCategory", Q_ARG(QString, QStringLiteral("transcription")));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *picker =
            view.rootObject()->findChild<QQuickItem *>(QStringLiteral("settings.transcription.whisperModel"));
        QVERIFY(picker);
        QQuickItem *box = nullptr;
        for (QQuickItem *child : picker->childItems())
            if (QByteArray(child->metaObject()->className()).contains("ComboBox"))
                box = child;
        QVERIFY(box);
        QCOMPARE(box->property("displayText").toString(), displayName(WhisperModel::tiny));

        box->forceActiveFocus();
        QTest::keyClick(&view, Qt::Key_Down); // the user picks Base
        QTRY_COMPARE(settings.whisperModel(), WhisperModel::base);
        QCOMPARE(box->property("displayText").toString(), displayName(WhisperModel::base));
        settings.setWhisperModel(WhisperModel::tiny); // Base could not load
        QTRY_COMPARE(box->property("displayText").toString(), displayName(WhisperModel::tiny));
        settings.setTranscriptionEngine(TranscriptionEngine::parakeet);
    }

    // A switch toggled and a button pressed as a screen reader does it do what a click does: the
    // pane's handlers run (toggled / clicked), not only the indicator.
    void accessibleActionsReachTheHandlers_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addRow("triggers") << QStringLiteral("triggers");
        QTest::addRow("general") << QStringLiteral("general");
    }
    void accessibleActionsReachTheHandlers()
    {
        QFETCH(QString, category);
        QQuickView view;
        design::registerDesignModule(*view.engine());
        registerShellModule(*view.engine());
        registerSettingsUIModule(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/SettingsUI/qml/SettingsView.qml")));
        QVERIFY(view.status() == QQuickView::Ready);
        view.resize(900, 2400);
        QObject *model = view.rootObject()->property("model").value<QObject *>();
        QMetaObject::invokeMethod(model, "selectCategory", Q_ARG(QString, category));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        int switches = 0;
        for (QQuickItem *item : view.rootObject()->findChildren<QQuickItem *>()) {
            if (!item->isVisible() || !item->isEnabled() || !item->inherits("QQuickSwitch"))
                continue;
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
            QVERIFY(iface && iface->actionInterface());
            const bool before = item->property("checked").toBool();
            QSignalSpy toggled(item, SIGNAL(toggled()));
            iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
            QVERIFY2(toggled.count() == 1, qPrintable(iface->text(QAccessible::Name)));
            QCOMPARE(item->property("checked").toBool(), !before);
            iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
            QCOMPARE(item->property("checked").toBool(), before);
            ++switches;
        }
        QVERIFY(switches > 0);
        if (category == u"triggers") {
            auto *recorder = view.rootObject()->findChild<QQuickItem *>(QStringLiteral("settings.triggers.shortcut"));
            QVERIFY(recorder);
            QSignalSpy clicked(recorder, SIGNAL(clicked()));
            QAccessible::queryAccessibleInterface(recorder)->actionInterface()->doAction(
                QAccessibleActionInterface::pressAction());
            QCOMPARE(clicked.count(), 1);
        }
    }
};

QTEST_MAIN(TestSettingsScreens)
#include "tst_settingsscreens.moc"
