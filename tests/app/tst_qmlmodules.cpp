#include "SharedCore/design/DesignModule.h"
#include "SharedCore/historyui/HistoryUIModule.h"
#include "SharedCore/hud/HUDModule.h"
#include "SharedCore/mainwindow/MainWindowModule.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "SharedCore/settingsui/SettingsUIModule.h"
#include "SharedCore/shell/ShellModule.h"

#include <QDirIterator>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QtTest>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

using namespace quorvel;

// Every QML file of every module loads with the Qt modules that scripts/setup installs, and the
// vocabulary import's file dialog opens and cancels on a real X server (where no desktop offers a
// native dialog, so Qt Quick's own serves).
class TestQmlModules : public QObject
{
    Q_OBJECT

    static void registerModules(QQmlEngine &engine)
    {
        design::registerDesignModule(engine);
        registerShellModule(engine);
        registerSettingsUIModule(engine);
        registerMainWindowModule(engine);
        registerHistoryUIModule(engine);
        registerHUDModule(engine);
    }

private Q_SLOTS:
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }

    void everyFileLoads_data()
    {
        QTest::addColumn<QUrl>("url");
        QDirIterator it(QStringLiteral(":/qt/qml/Quorvel"), {QStringLiteral("*.qml")}, QDir::Files,
                        QDirIterator::Subdirectories);
        QStringList paths;
        while (it.hasNext())
            paths << it.next();
        paths.sort();
        for (const QString &path : paths)
            QTest::addRow("%s", qPrintable(path.mid(QStringLiteral(":/qt/qml/Quorvel/").size())))
                << QUrl(QStringLiteral("qrc") + path);
        QVERIFY(paths.size() > 40);
    }
    void everyFileLoads()
    {
        QFETCH(QUrl, url);
        QQmlEngine engine;
        registerModules(engine);
        QQmlComponent component(&engine, url);
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    }

    void importDialogOpensAndCancels()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs Xvfb");
        QQuickView view;
        registerModules(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/SettingsUI/qml/SettingsView.qml")));
        QCOMPARE(view.status(), QQuickView::Ready);
        view.resize(900, 700);
        QObject *model = view.rootObject()->property("model").value<QObject *>();
        QVERIFY(model);
        QMetaObject::invokeMethod(model, "selectCategory", Q_ARG(QString, QStringLiteral("vocabulary")));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        QObject *button = nullptr;
        QTRY_VERIFY((button = view.rootObject()->findChild<QObject *>(QStringLiteral("settings.vocabulary.import"))));
        QVERIFY(QMetaObject::invokeMethod(button, "clicked"));
        QObject *dialog = view.rootObject()->findChild<QObject *>(QStringLiteral("settings.vocabulary.importDialog"));
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("visible").toBool());
        // The dialog is up (in the window, or a window of its own): a frame later it is cancelled.
        QTest::qWait(100);
        QVERIFY(QMetaObject::invokeMethod(dialog, "reject"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(model->property("lastImportSummary").isNull());
        QVERIFY(model->property("lastImportError").isNull());
    }
};

// Starts its own Xvfb when installed (the display number it picks is read back); offscreen, where
// the dialog test is skipped, otherwise.
int main(int argc, char **argv)
{
    QProcess server;
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    int fds[2];
    if (!xvfb.isEmpty() && pipe(fds) == 0) {
        server.setChildProcessModifier([fds] {
            ::close(fds[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM); // gone with us, even if we crash
        });
        server.start(xvfb, {QStringLiteral("-displayfd"), QString::number(fds[1]), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")});
        ::close(fds[1]);
        QByteArray number;
        char c;
        while (server.waitForStarted() && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.isEmpty()) {
            qputenv("DISPLAY", ":" + number);
            qputenv("QT_QPA_PLATFORM", "xcb");
        }
    }
    int result = 0;
    {
        QGuiApplication app(argc, argv);
        TestQmlModules test;
        result = QTest::qExec(&test, argc, argv);
    }
    server.kill();
    server.waitForFinished();
    return result;
}

#include "tst_qmlmodules.moc"
