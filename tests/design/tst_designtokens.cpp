#include "SharedCore/design/Appearance.h"
#include "SharedCore/design/DesignTokens.h"
#include "SharedCore/design/Symbols.h"

#include <QFile>
#include <cmath>
#include <QRegularExpression>
#include <QtTest>

using namespace quorvel::design;

namespace {

// WCAG relative luminance and contrast ratio; a translucent colour is first laid over `under`.
QColor over(const QColor &top, const QColor &under)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + under.redF() * (1 - a)), float(top.greenF() * a + under.greenF() * (1 - a)),
                            float(top.blueF() * a + under.blueF() * (1 - a)));
}
double luminance(const QColor &c)
{
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(const QColor &text, const QColor &background)
{
    const double a = luminance(over(text, background)), b = luminance(background);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

} // namespace

class TestDesignTokens : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every text/background pair whose colours are ours to choose reads at 4.5:1 or more (WCAG AA)
    // in both appearances. Backgrounds are laid over the paper colour as the screens draw them.
    void textContrast_data()
    {
        QTest::addColumn<int>("text");       // a DesktopColor, or -1 for primary text, -2 for white
        QTest::addColumn<int>("background"); // -1 paper, -2 glass card, -3 accent tint (highlighted row),
                                             // -4 info banner tint, or a DesktopColor fill
        QTest::addColumn<double>("fillOpacity");
        const int secondary = int(DesktopColor::secondaryLabel), fill = int(DesktopColor::accentFill);
        for (bool dark : {false, true}) {
            const char *tone = dark ? "dark" : "light";
            QTest::addRow("primary text, highlighted drop-down row, %s", tone) << -1 << -3 << 1.0;
            QTest::addRow("caption on paper, %s", tone) << secondary << -1 << 1.0;
            QTest::addRow("caption on a card, %s", tone) << secondary << -2 << 1.0;
            QTest::addRow("caption in a highlighted row, %s", tone) << secondary << -3 << 1.0;
            QTest::addRow("banner text on its tint, %s", tone) << secondary << -4 << 1.0;
            QTest::addRow("white on a filled button, %s", tone) << -2 << fill << 1.0;
            QTest::addRow("white on the button gradient's end, %s", tone) << -2 << fill << 0.85;
        }
    }
    void textContrast()
    {
        QFETCH(int, text);
        QFETCH(int, background);
        QFETCH(double, fillOpacity);
        const bool dark = QByteArray(QTest::currentDataTag()).endsWith("dark");
        const QColor paper = paletteColor(PaletteColor::paper, dark);
        const QColor ember = paletteColor(PaletteColor::ember, dark);
        const auto tint = [&](double a) {
            QColor c = ember;
            c.setAlphaF(float(a));
            return over(c, paper);
        };
        QColor under = paper;
        if (background == -2)
            under = over(paletteColor(PaletteColor::glassFill, dark), paper);
        else if (background == -3)
            under = tint(0.16);
        else if (background == -4)
            under = tint(0.10);
        else if (background >= 0) {
            QColor c = desktopColor(DesktopColor(background), dark);
            c.setAlphaF(float(fillOpacity));
            under = over(c, paper);
        }
        const QColor fore = text == -1 ? paletteColor(PaletteColor::textPrimary, dark)
                            : text == -2 ? QColor(Qt::white)
                                         : desktopColor(DesktopColor(text), dark);
        const double ratio = contrast(fore, under);
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1:1").arg(ratio, 0, 'f', 2)));
    }

    // The oracle itself: black on white is 21:1, and the accent reads at the figure design tools give.
    void contrastFormula()
    {
        QCOMPARE(qRound(contrast(Qt::black, Qt::white) * 100), 2100);
        QCOMPARE(qRound(contrast(Qt::white, paletteColor(PaletteColor::ember, false)) * 100), 765);
    }

    void typeScaleBands_data()
    {
        QTest::addColumn<int>("role");
        QTest::addColumn<double>("size");
        QTest::addColumn<int>("style");
        QTest::addRow("display 34") << int(FontRole::display) << 34.0 << int(TextStyle::largeTitle);
        QTest::addRow("display 33.9") << int(FontRole::display) << 33.9 << int(TextStyle::title);
        QTest::addRow("display 21") << int(FontRole::display) << 21.0 << int(TextStyle::title2);
        QTest::addRow("display 18") << int(FontRole::display) << 18.0 << int(TextStyle::title3);
        QTest::addRow("display 17.9") << int(FontRole::display) << 17.9 << int(TextStyle::headline);
        QTest::addRow("interface 17") << int(FontRole::interface) << 17.0 << int(TextStyle::body);
        QTest::addRow("interface 15") << int(FontRole::interface) << 15.0 << int(TextStyle::callout);
        QTest::addRow("interface 13") << int(FontRole::interface) << 13.0 << int(TextStyle::footnote);
        QTest::addRow("interface 12.9") << int(FontRole::interface) << 12.9 << int(TextStyle::caption);
        QTest::addRow("mono 11") << int(FontRole::mono) << 11.0 << int(TextStyle::caption2);
        QTest::addRow("mono 11.5") << int(FontRole::mono) << 11.5 << int(TextStyle::caption);
        QTest::addRow("mono 13") << int(FontRole::mono) << 13.0 << int(TextStyle::caption);
        QTest::addRow("mono 13.01") << int(FontRole::mono) << 13.01 << int(TextStyle::footnote);
    }
    void typeScaleBands()
    {
        QFETCH(int, role);
        QFETCH(double, size);
        QFETCH(int, style);
        QCOMPARE(int(textStyleFor(FontRole(role), size)), style);
    }

    void paletteFollowsAppearance()
    {
        const QColor darkPaper = paletteColor(PaletteColor::paper, true);
        const QColor lightPaper = paletteColor(PaletteColor::paper, false);
        QCOMPARE(qRound(darkPaper.redF() * 1000), 114);
        QCOMPARE(qRound(darkPaper.greenF() * 1000), 90);
        QCOMPARE(qRound(lightPaper.redF() * 1000), 969);
        QCOMPARE(paletteColor(PaletteColor::warningTone, true), paletteColor(PaletteColor::warningTone, false));
        // The light hairline is the light accent at one tenth.
        const QColor hairline = paletteColor(PaletteColor::hairline, false);
        const QColor ember = paletteColor(PaletteColor::ember, false);
        QCOMPARE(hairline.rgb(), ember.rgb());
        QCOMPARE(qRound(hairline.alphaF() * 100), 10);
        QCOMPARE(paletteColor(PaletteColor::muted, true), paletteColor(PaletteColor::neutralTone, true));
        QVERIFY(paletteColor(PaletteColor::muted, false) != paletteColor(PaletteColor::neutralTone, false));
    }

    void portalColourScheme()
    {
        QCOMPARE(Appearance::darkFromPortalScheme(1), std::optional<bool>(true));
        QCOMPARE(Appearance::darkFromPortalScheme(2), std::optional<bool>(false));
        QCOMPARE(Appearance::darkFromPortalScheme(0), std::optional<bool>());
    }

    void waveformGeometry_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("level");
        QTest::addColumn<double>("barWidth");
        QTest::addColumn<double>("middle");
        QTest::addColumn<double>("outer");
        QTest::addRow("silence") << 80.0 << 18.0 << 0.0 << 8.0 << 2.16 << 2.16;
        QTest::addRow("full") << 80.0 << 18.0 << 1.0 << 8.0 << 18.0 << 7.704;
        QTest::addRow("over full clamps") << 80.0 << 18.0 << 3.0 << 8.0 << 18.0 << 7.704;
        QTest::addRow("negative clamps") << 80.0 << 18.0 << -0.5 << 8.0 << 2.16 << 2.16;
        QTest::addRow("narrow keeps 2 px bars") << 30.0 << 18.0 << 0.0 << 2.0 << 2.16 << 2.16;
        QTest::addRow("short view keeps 18 high") << 80.0 << 10.0 << 1.0 << 8.0 << 18.0 << 7.704;
    }
    void waveformGeometry()
    {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(double, level);
        const WaveformBars bars = waveformBars(width, height, level);
        QTEST(bars.barWidth, "barWidth");
        QFETCH(double, middle);
        QFETCH(double, outer);
        QVERIFY(qAbs(bars.heights[3] - middle) < 1e-9);
        QVERIFY(qAbs(bars.heights[0] - outer) < 1e-9);
        QVERIFY(qAbs(bars.heights[6] - outer) < 1e-9);
    }

    void recordHaloAndSize_data()
    {
        QTest::addColumn<double>("breath");
        QTest::addColumn<bool>("reduceMotion");
        QTest::addColumn<double>("level");
        QTest::addColumn<double>("scale");
        QTest::addColumn<double>("opacity");
        QTest::addRow("rest") << 0.0 << false << 0.0 << 1.18 << 0.9;
        QTest::addRow("breathed in") << 1.0 << false << 0.0 << 1.28 << 0.55;
        QTest::addRow("half a breath") << 0.5 << false << 0.0 << 1.23 << 0.725;
        QTest::addRow("breathed in at full level") << 1.0 << false << 1.0 << 1.46 << 0.55;
        QTest::addRow("level above one") << 0.0 << false << 1.7 << 1.36 << 0.9;
        QTest::addRow("negative level") << 0.0 << false << -1.0 << 1.18 << 0.9;
        QTest::addRow("reduce motion") << 1.0 << true << 0.5 << 1.31 << 0.9;
    }
    void recordHaloAndSize()
    {
        QFETCH(double, breath);
        QFETCH(bool, reduceMotion);
        QFETCH(double, level);
        QFETCH(double, scale);
        QFETCH(double, opacity);
        const Halo halo = recordHalo(breath, reduceMotion, level);
        QVERIFY2(qAbs(halo.scale - scale) < 1e-9, qPrintable(QString::number(halo.scale)));
        QVERIFY2(qAbs(halo.opacity - opacity) < 1e-9, qPrintable(QString::number(halo.opacity)));
        QCOMPARE(recordDrawingSide(44), 80.0);
        QCOMPARE(recordDrawingSide(56), 80.0);
        QCOMPARE(recordDrawingSide(100), 124.0);
    }

    void liquidPositions_data()
    {
        QTest::addColumn<int>("disc");
        QTest::addColumn<double>("t");
        QTest::addColumn<QPointF>("centre");
        QTest::addRow("disc 1 at 0") << 0 << 0.0 << QPointF(0.5, 1.0);
        QTest::addRow("disc 2 at 0") << 1 << 0.0 << QPointF(0.9316, 0.6529);
        QTest::addRow("disc 3 at 0") << 2 << 0.0 << QPointF(0.0642, 0.0935);
        QTest::addRow("disc 1 at 10") << 0 << 10.0 << QPointF(0.9207, 0.8374);
        QTest::addRow("disc 2 at 10") << 1 << 10.0 << QPointF(0.3246, 0.1240);
        QTest::addRow("disc 3 at 10") << 2 << 10.0 << QPointF(0.3603, 0.1785);
    }
    void liquidPositions()
    {
        QFETCH(int, disc);
        QFETCH(double, t);
        QFETCH(QPointF, centre);
        const QPointF got = liquidDiscCentre(disc, t);
        QVERIFY2(qAbs(got.x() - centre.x()) < 5e-5 && qAbs(got.y() - centre.y()) < 5e-5,
                 qPrintable(QStringLiteral("%1, %2").arg(got.x()).arg(got.y())));
    }

    void cardLabels()
    {
        QCOMPARE(documentCardAccessibilityLabel(QStringLiteral("Email"), 3), QStringLiteral("Refined document, Email style, 3 speakers"));
        QCOMPARE(documentCardAccessibilityLabel(QString(), 1), QStringLiteral("Refined document"));
        QCOMPARE(documentCardAccessibilityLabel(std::nullopt, 2), QStringLiteral("Refined document, 2 speakers"));
        QVERIFY(!documentCardShowsHeader(QString(), 1));
        QVERIFY(!documentCardShowsHeader(std::nullopt, std::nullopt));
        QVERIFY(documentCardShowsHeader(std::nullopt, 3));
        QCOMPARE(pickerCardAccessibilityLabel(QStringLiteral("A"), QString(), QStringLiteral("1 GB"), true),
                 QStringLiteral("A, , 1 GB, Recommended"));
        QCOMPARE(pickerCardAccessibilityLabel(QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("c"), false),
                 QStringLiteral("A, b, c"));
    }

    // Every mapped symbol names a glyph the installed icon font really has, at the code point we use.
    void symbolTableMatchesTheFont()
    {
        QFile map(QStringLiteral("/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss"));
        if (!map.open(QIODevice::ReadOnly))
            QSKIP("icon font package not installed");
        const QString text = QString::fromUtf8(map.readAll());
        for (const QString &symbol : Symbols::knownSymbols()) {
            const QString name = Symbols::glyphName(symbol);
            const QRegularExpression entry(QStringLiteral("\"%1\": ([0-9a-f]+)").arg(name));
            const auto match = entry.match(text);
            QVERIFY2(match.hasMatch(), qPrintable(symbol));
            const QString glyph = Symbols::glyph(symbol);
            QCOMPARE(glyph.toUcs4().value(0), match.captured(1).toUInt(nullptr, 16));
        }
        QVERIFY(Symbols::glyph(QStringLiteral("no.such.symbol")).isEmpty());
    }
};

QTEST_MAIN(TestDesignTokens)
#include "tst_designtokens.moc"
