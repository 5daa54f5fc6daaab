#include "SharedCore/hud/NotchHUDController.h"
#include "SharedCore/hud/NotchHUDSignals.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"

#include <QDir>
#include <QPainter>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvel;

// The pill in its window: the window's flags, its place on the screen, a drag that snaps on
// release, a click that toggles, and a screenshot of every state for review.
class TestHUDScreens : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    static void save(QQuickView *panel, const QString &name)
    {
        QTest::qWait(60); // let a resize reach the screen
        const QImage pill = panel->grabWindow();
        QImage canvas(pill.width() + 40, pill.height() + 40, QImage::Format_ARGB32);
        canvas.fill(QColor(0x5b, 0x6e, 0x86)); // a desktop wallpaper tone
        QPainter(&canvas).drawImage(20, 20, pill);
        const QString dir = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR", QDir::tempPath());
        QDir().mkpath(dir);
        QVERIFY(canvas.save(dir + u"/hud-"_qs + name + u".png"_qs));
    }

private Q_SLOTS:
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("^(qrc|file):"))); }

    void pillWindow()
    {
        UserDefaults defaults(m_dir.filePath(u"d.json"_qs));
        VostrimaneSettings settings(defaults);
        NotchHUDSignals dictation;
        int toggles = 0;
        dictation.toggleRecording = [&] { ++toggles; };
        NotchHUDController hud(dictation, settings, defaults);
        hud.start();
        QQuickView *panel = hud.panel();
        QVERIFY(panel);
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        const Qt::WindowFlags flags = panel->flags();
        QVERIFY(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
        QCOMPARE(panel->flags() & Qt::WindowType_Mask, Qt::Tool);

        QScreen *screen = panel->screen();
        QCOMPARE(QRectF(panel->geometry()), hud.frameOn(screen->geometry(), screen->availableGeometry()));
        QCOMPARE(panel->height(), 14);
        save(panel, u"idle"_qs);

        // A click toggles; a drag does not, and its release snaps to the nearer anchor.
        QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(60, 7));
        QCOMPARE(toggles, 1);
        QTest::mousePress(panel, Qt::LeftButton, {}, QPoint(60, 7));
        for (int step = 1; step <= 10; ++step)
            QTest::mouseMove(panel, QPoint(60 - step * 40, 7 + step * 3));
        QTest::mouseRelease(panel, Qt::LeftButton, {}, QPoint(60 - 400, 37));
        QCOMPARE(toggles, 1);
        QCOMPARE(hud.currentAnchor(), NotchHUDAnchor::leftOfNotch);
        QCOMPARE(defaults.string(NotchHUDController::anchorKey), std::optional<QString>(u"leftOfNotch"_qs));
        QCOMPARE(panel->x(), screen->geometry().x() + 4);
        hud.setAnchor(u"belowNotch"_qs);

        dictation.setRecordingState(true, false, std::nullopt);
        dictation.setRecordingDuration(83);
        for (float level : {0.2f, 0.8f, 0.5f, 0.6f})
            Q_EMIT dictation.audioLevel(level);
        QTRY_COMPARE(panel->height(), 40);
        QCOMPARE(panel->width(), int(std::ceil(hud.activePillWidth() - 1e-6)));
        // Whatever width the label's font gives, the window is the frame, on whole pixels.
        const QRectF activeFrame = hud.frameOn(screen->geometry(), screen->availableGeometry());
        QCOMPARE(QRectF(panel->geometry()), activeFrame);
        auto *label = panel->rootObject()->findChild<QQuickItem *>(u"hud.label"_qs);
        QVERIFY(label);
        QCOMPARE(label->property("text").toString(), hud.shortLabel());
        // The pill's content fits the width the controller gives the window.
        auto *close = panel->rootObject()->findChild<QQuickItem *>(u"hud.close"_qs);
        QVERIFY(close->mapToScene(QPointF(close->width(), 0)).x() <= panel->width());
        save(panel, u"listening"_qs);

        Q_EMIT dictation.silenceCountdown(3);
        QTest::qWait(20);
        save(panel, u"pausing"_qs);
        Q_EMIT dictation.silenceCountdown(0);

        dictation.setRecordingState(false, true, std::nullopt);
        QTest::qWait(20);
        save(panel, u"processing"_qs);
        dictation.setRecordingState(false, false, std::nullopt);
        QTest::qWait(20);
        save(panel, u"done"_qs);
        Q_EMIT dictation.deliveryFailed();
        QCOMPARE(hud.state(), BeaconState::error);
        QTest::qWait(20);
        save(panel, u"error"_qs);

        dictation.setRecordingState(true, false, std::nullopt);
        dictation.setRecordingState(false, true, std::nullopt);
        Q_EMIT dictation.clipboardOnlyDelivery();
        dictation.setRecordingState(false, false, std::nullopt);
        QCOMPARE(hud.state(), BeaconState::clipboardOnly);
        QTest::qWait(20);
        save(panel, u"clipboardOnly"_qs);

        // The close button hides the pill when nothing records; a recording brings it back.
        const QPoint closeCenter = close->mapToScene(QPointF(9, 9)).toPoint();
        QTest::mouseMove(panel, closeCenter);
        QTest::mouseClick(panel, Qt::LeftButton, {}, closeCenter);
        QCOMPARE(toggles, 1); // the close button takes the click
        QVERIFY(!panel->isVisible());
        dictation.setRecordingState(true, false, std::nullopt);
        QVERIFY(panel->isVisible());
    }
};

QTEST_MAIN(TestHUDScreens)
#include "tst_hudscreens.moc"
