/*
 * Loads the QML design module into engines and windows and compares what the controls show with
 * the rules held in C++. The gallery test pins the shared appearance, builds a window, grabs it
 * and then walks its item tree; the other tests build small components from inline QML. Each test
 * has its own engine, so each registers the module before loading anything that imports it. QML
 * warnings fail a test through `init`, which Qt Test runs before each test function.
 */
#include "SharedCore/design/Appearance.h"
#include "SharedCore/design/DesignModule.h"
#include "SharedCore/design/DesignTokens.h"

#include <QAccessible>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quorvel::design;

// Renders every shared control in light and dark at two text sizes, keeps the PNGs, and checks what
// a reader would notice: the background colour, that nothing is clipped and that controls keep
// their specified sizes.
class TestDesignScreens : public QObject
{
    Q_OBJECT

    static void collectTexts(QQuickItem *item, QList<QQuickItem *> &texts)
    {
        // The type is matched by name because the class behind `Text` is in Qt's private headers.
        // `isVisible` also takes hidden ancestors into account, so text inside a hidden control is
        // left out. The list holds borrowed pointers that are valid while the view lives.
        if (item->inherits("QQuickText") && item->isVisible())
            texts << item;
        for (QQuickItem *child : item->childItems())
            collectTexts(child, texts);
    }

private Q_SLOTS:
    // A QML error (an unknown name, a failed binding) is a failure, not a warning.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("^(qrc|file):"))); }
    void gallery_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<double>("textScale");
        QTest::addRow("light") << false << 1.0;
        QTest::addRow("dark") << true << 1.0;
        QTest::addRow("light large text") << false << 1.4;
        QTest::addRow("dark large text") << true << 1.4;
    }
    void gallery()
    {
        QFETCH(bool, dark);
        QFETCH(double, textScale);
        // Pinned before the view exists, so that bindings are first evaluated with these values
        // and not with the desktop's settings.
        Appearance::shared()->pinDark(dark);
        Appearance::shared()->pinTextScale(textScale);

        QQuickView view;
        registerDesignModule(*view.engine());
        view.setSource(QUrl::fromLocalFile(QStringLiteral(QUORVEL_SOURCE_DIR "/tests/design/Gallery.qml")));
        // A local file loads synchronously, so the status is already final here and any error can
        // be reported at once.
        QVERIFY2(view.status() == QQuickView::Ready,
                 qPrintable(view.errors().isEmpty() ? QString() : view.errors().first().toString()));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTest::qWait(50);
        const QImage image = view.grabWindow();
        QVERIFY(!image.isNull());
        // The grab is in device pixels: at a ratio of 2 the 900 by 900 window gives 1800 by 1800.
        QCOMPARE(image.size(), QSize(900, 900) * view.devicePixelRatio());

        const QString dir = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR", QDir::tempPath());
        QDir().mkpath(dir);
        // Row names become file names, so `dark large text` is saved as
        // `gallery-dark-large-text.png`.
        const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-');
        QVERIFY(image.save(dir + QStringLiteral("/gallery-%1.png").arg(name)));

        // The paper shows at the bottom-right corner, where no control is drawn.
        const QColor corner = image.pixelColor(image.width() - 3, image.height() - 3);
        const QColor paper = paletteColor(PaletteColor::paper, dark);
        // The tolerance still separates the appearances: the paper's red is about 29 of 255 in
        // dark and 247 in light, far more than 40 apart.
        QVERIFY2(qAbs(corner.red() - paper.red()) < 40 && qAbs(corner.blue() - paper.blue()) < 40,
                 qPrintable(corner.name()));

        // No text is cut short except the document card that asks for four lines.
        QList<QQuickItem *> texts;
        collectTexts(view.rootObject(), texts);
        // Guards the loop below, which would pass without checking anything if the walk found no
        // text.
        QVERIFY(texts.size() > 20);
        for (QQuickItem *text : texts) {
            if (text->property("maximumLineCount").toInt() == 4)
                continue;
            // The message gives the item's width, its implicit width and its content width, which
            // shows how much room the text lacked.
            QVERIFY2(
                !text->property("truncated").toBool(),
                qPrintable(text->property("text").toString() + QStringLiteral(" w=%1 iw=%2 cw=%3")
                                                                   .arg(text->width())
                                                                   .arg(text->implicitWidth())
                                                                   .arg(text->property("contentWidth").toDouble())));
        }
    }

    // A disabled control reads as disabled to assistive technology, and says so when it changes.
    void disabledControlsReadAsDisabled()
    {
        QQuickView view;
        registerDesignModule(*view.engine());
        QQmlComponent component(view.engine());
        // The stock `Button` is the reference for the designed one. The aliases let the loop fetch
        // both by property name.
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Quorvel.Design\n"
                          "Column { property alias plain: plain; property alias designed: designed\n"
                          "  Button { id: plain; text: 'Plain'; Accessible.name: text; enabled: false }\n"
                          "  QuorvelButton { id: designed; text: 'Add'; enabled: false } }",
                          QUrl());
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *column = qobject_cast<QQuickItem *>(root.get());
        // This sets the visual parent and not the owner. `root` keeps ownership and, being
        // declared after `view`, is destroyed before it.
        column->setParentItem(view.contentItem());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        for (const char *name : {"plain", "designed"}) {
            auto *item = root->property(name).value<QQuickItem *>();
            // The interface belongs to Qt's accessibility cache and must not be deleted. It is
            // fetched once and read again after enabling, so its state has to follow the item.
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
            QVERIFY2(iface, name);
            QVERIFY2(iface->state().disabled, name);
            item->setEnabled(true);
            QVERIFY2(!iface->state().disabled, name);
        }
    }

    void recordButtonKeepsItsSize()
    {
        QQmlEngine engine;
        registerDesignModule(engine);
        QQmlComponent component(&engine);
        component.setData("import Quorvel.Design\nRecordButtonView { size: 100 }", QUrl());
        std::unique_ptr<QObject> button(component.create());
        QVERIFY2(button, qPrintable(component.errorString()));
        // The drawing is larger than the requested size to leave room around it: 100 gives 124,
        // the same figure `recordDrawingSide` is tested for.
        QCOMPARE(button->property("implicitWidth").toDouble(), 124.0);
        QCOMPARE(button->property("side").toDouble(), 124.0);
    }

    // The halo the button draws is the design rule's, for every breath, level and motion setting.
    void recordButtonDrawsTheHaloRule()
    {
        QQmlEngine engine;
        registerDesignModule(engine);
        QQmlComponent component(&engine);
        component.setData("import Quorvel.Design\nRecordButtonView { size: 44; isRecording: true; reduceMotion: true }",
                          QUrl());
        std::unique_ptr<QObject> button(component.create());
        QVERIFY2(button, qPrintable(component.errorString()));
        auto *halo = button->findChild<QQuickItem *>(QStringLiteral("record.halo"));
        QVERIFY(halo);
        // Reads the live item and compares it with `recordHalo` for the same inputs, so the button
        // and the rule cannot drift apart unnoticed.
        const auto drawn = [&](double breath, bool reduceMotion, double level) {
            const Halo rule = recordHalo(breath, reduceMotion, level);
            return qAbs(halo->scale() - rule.scale) < 1e-6 && qAbs(halo->opacity() - rule.opacity) < 1e-6;
        };
        // 1.4 is beyond full level, so the button has to agree with the rule's clamping as well.
        for (double level : {0.0, 0.5, 1.4}) {
            button->setProperty("audioLevel", level);
            QVERIFY2(drawn(0, true, level), qPrintable(QString::number(halo->scale())));
        }
        // Still, so the breath is set by hand rather than by the running animation.
        button->setProperty("isRecording", false);
        // The level returns to zero so that the breath is the one input that varies in the loop.
        // At breath 1 the rule gives scale 1.28 and opacity 0.55.
        button->setProperty("audioLevel", 0.0);
        button->setProperty("reduceMotion", false);
        for (double breath : {0.0, 0.4, 1.0}) {
            button->setProperty("breathePhase", breath);
            QVERIFY2(drawn(breath, false, 0), qPrintable(QString::number(halo->scale())));
        }
    }
};

// The tests open windows, so they need the GUI application that this macro creates.
QTEST_MAIN(TestDesignScreens)
#include "tst_designscreens.moc"
