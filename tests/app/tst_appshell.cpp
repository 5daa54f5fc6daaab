#include "app/AppShell.h"

#include <QApplication>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

class TestAppShell : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void mainWindowRendersAndQuits()
    {
        quorvel::AppShell shell;
        QVERIFY(shell.start());
        QQuickWindow *window = shell.mainWindow();
        QVERIFY(window);
        QCOMPARE(window->objectName(), QStringLiteral("main"));
        QCOMPARE(window->minimumSize(), QSize(800, 560));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(window->width() >= 800 && window->height() >= 560);

        const QImage image = window->grabWindow();
        QVERIFY(image.width() >= 800 && image.height() >= 560);
        QTemporaryDir dir;
        QVERIFY(image.save(dir.filePath(QStringLiteral("main.png"))));

        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCOMPARE(qApp->exec(), 0);
    }
};

QTEST_MAIN(TestAppShell)
#include "tst_appshell.moc"
