/*
 * Checks the design rules as plain functions, against tables of inputs and expected results,
 * without opening a window. The largest part is the contrast test: its data function names a text
 * colour and a surface, and the test rebuilds that surface layer by layer from the bottom up and
 * measures the ratio. The helpers that blend and measure are written out here, apart from the
 * design code, and `contrastFormula` checks them against known figures. The remaining tests cover
 * type sizes, waveform bars, the record button's halo, moving discs, accessibility labels and the
 * icon font.
 */
#include "SharedCore/design/Appearance.h"
#include "SharedCore/design/DesignTokens.h"
#include "SharedCore/design/Symbols.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>
#include <cmath>

using namespace quorvel::design;

namespace {

// WCAG relative luminance and contrast ratio; a translucent colour is first laid over `under`.
QColor over(const QColor &top, const QColor &under)
{
    // Ordinary source-over blending: black at half alpha over white gives 0.5 in each channel. The
    // alpha of `under` is ignored and the result is opaque, so stacked layers have to be combined
    // from the bottom up.
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + under.redF() * (1 - a)),
                            float(top.greenF() * a + under.greenF() * (1 - a)),
                            float(top.blueF() * a + under.blueF() * (1 - a)));
}
double luminance(const QColor &c)
{
    // Undoes the sRGB encoding, because luminance is a sum of linear light. Near black the curve
    // is a straight line, so 0.03 becomes about 0.0023; above the limit it is a power curve.
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The weights add up to 1, so white has luminance 1 and black 0. Alpha plays no part, so a
    // translucent colour has to be blended before it gets here.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(const QColor &text, const QColor &background)
{
    // The text is blended with the background first, but the background is used as it is and must
    // already be opaque.
    const double a = luminance(over(text, background)), b = luminance(background);
    // Taking the lighter one as numerator makes the ratio at least 1 whichever side is darker. The
    // 0.05 keeps the divisor above zero and caps the result at 1.05 / 0.05 = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

} // namespace

// Slots ending in `_data` fill the table for the slot of the same name, which Qt Test then runs
// once per row.
class TestDesignTokens : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every text/background pair a screen draws reads at 4.5:1 or more (WCAG AA; 3:1 for large
    // text and for the outlines and marks of controls) in both appearances. Translucent
    // backgrounds are laid over the paper colour as the screens draw them.
    void textContrast_data()
    {
        // Colours are passed as names because their values depend on the appearance and are looked
        // up in `textContrast`. A new name has to be added to the maps there, or its rows fail as
        // unknown tokens.
        QTest::addColumn<QString>("foreground");
        QTest::addColumn<QString>("background");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<double>("threshold");
        struct Pair {
            const char *what, *foreground, *background;
            double threshold;
        };
        // Some colour pairs appear more than once, such as white on `accentFill` for buttons and
        // for the history chip. The row name tells which place on screen a failure concerns.
        static const Pair pairs[] = {
            {"primary text on the window", "textPrimary", "paper", 4.5},
            {"primary text on a card", "textPrimary", "glass", 4.5},
            {"primary text in a selected row or highlighted drop-down row", "textPrimary", "emberTint16", 4.5},
            {"primary text on a gold-tinted card", "textPrimary", "goldTint16", 4.5},
            {"raw transcript, record-bar status, footer hint, subtitles on the window", "muted", "paper", 4.5},
            {"secondary text on a card", "muted", "glass", 4.5},
            {"sidebar subtitle in the selected row", "muted", "emberTint16", 4.5},
            {"secondary text on an information banner", "muted", "emberTint10", 4.5},
            {"tier trade-off on a selected picker card", "muted", "goldTint16", 4.5},
            {"captions, dates, first-run descriptions on the window", "textSecondary", "paper", 4.5},
            {"captions on a card", "textSecondary", "glass", 4.5},
            {"captions in a selected row", "textSecondary", "emberTint16", 4.5},
            {"desktop secondary label on the window", "secondaryLabel", "paper", 4.5},
            {"desktop secondary label on a card", "secondaryLabel", "glass", 4.5},
            {"desktop secondary label in a highlighted row", "secondaryLabel", "emberTint16", 4.5},
            {"banner text on its tint", "secondaryLabel", "emberTint10", 4.5},
            {"style chip, style tags and the Recommended badge on their gold tint", "goldText", "goldTint14", 4.5},
            {"style chip text on a card", "goldText", "glass", 4.5},
            {"engine chip and speaker badge on their accent tint", "emberText", "emberTint12", 4.5},
            {"links and the sidebar's back entry", "emberText", "glass", 4.5},
            {"deferred-reload note on the window", "emberText", "paper", 4.5},
            {"privacy pill on its green tint", "privacyGreenText", "greenTint12", 4.5},
            {"error captions and error banners on the window", "warningText", "paper", 4.5},
            {"error captions on a card", "warningText", "glass", 4.5},
            {"white on a filled button (Add, Save, Get Started)", "white", "accentFill", 4.5},
            {"white on the filled button gradient's end", "white", "accentFill85", 4.5},
            {"white on a selected history scope chip", "white", "accentFill", 4.5},
            {"white on the recording-limit countdown's orange", "white", "countdownOrange", 4.5},
            {"the chunk log's amber \"kept raw\" tag on a card", "keptRawAmber", "glass", 4.5},
            {"pane titles (large) on the window", "textPrimary", "paper", 3.0},
            {"focus ring on the window", "ember", "paper", 3.0},
            {"focus ring on a card", "ember", "glass", 3.0},
            {"focus ring around a selected row", "ember", "emberTint16", 3.0},
            {"symbols in secondary text colour on a card", "muted", "glass", 3.0},
            {"focus ring around buttons, style chips and the long-session switch", "goldText", "paper", 3.0},
            {"focus ring around buttons on a card", "goldText", "glass", 3.0},
            {"first-run \"Granted\" badge on its green tint", "grantedText", "grantedTint12", 4.5},
        };
        // The same text on the main window, whose background field shows through the cards and the
        // sidebar: under each of its discs (ember, gold, green) and where all three overlap.
        static const Pair onField[] = {
            {"secondary text on a pane's card", "muted", "card", 4.5},
            {"tier trade-off on the selected option card", "muted", "selectedCard", 4.5},
            {"tier size badge on an option card", "textPrimary", "costBadge", 4.5},
            {"tier size badge on the selected option card", "textPrimary", "selectedCostBadge", 4.5},
            {"\"Recommended\" on its gold tint on the selected option card", "goldText", "recommended", 4.5},
            {"engine chip (\"Parakeet\") in the sidebar", "emberText", "engineChip", 4.5},
            {"style chip in the sidebar", "goldText", "styleChip", 4.5},
            {"captions on a pane's card", "textSecondary", "card", 4.5},
            {"links on a pane's card", "emberText", "card", 4.5},
            {"sidebar subtitle in the selected row", "muted", "selectedRow", 4.5},
        };
        // Each pair becomes two rows, one per appearance, with the appearance in the row name to
        // keep the names distinct.
        for (bool dark : {false, true})
            for (const Pair &pair : pairs)
                QTest::addRow("%s, %s", pair.what, dark ? "dark" : "light")
                    << QString::fromLatin1(pair.foreground) << QString::fromLatin1(pair.background) << dark
                    << pair.threshold;
        // The ten pairs are repeated for four disc choices and two appearances, which makes 80
        // rows. The surface and disc are joined by `@`, as in `card@gold`, and that spelling must
        // match the keys `textContrast` builds.
        for (bool dark : {false, true})
            for (const char *disc : {"ember", "gold", "green", "all three"})
                for (const Pair &pair : onField)
                    QTest::addRow("%s, under the field's %s disc(s), %s", pair.what, disc, dark ? "dark" : "light")
                        << QString::fromLatin1(pair.foreground)
                        << QString::fromLatin1(pair.background) + u'@' + QString::fromLatin1(disc) << dark
                        << pair.threshold;
    }
    void textContrast()
    {
        QFETCH(QString, foreground);
        QFETCH(QString, background);
        QFETCH(bool, dark);
        QFETCH(double, threshold);
        const QColor paper = paletteColor(PaletteColor::paper, dark);
        // Sets the alpha outright, whatever the palette colour had, and lays the result over the
        // paper. `on` further down scales the alpha instead.
        const auto tint = [&](PaletteColor color, double a) {
            QColor c = paletteColor(color, dark);
            c.setAlphaF(float(a));
            return over(c, paper);
        };
        // Every entry is the finished, opaque result of its layers, as `contrast` requires of a
        // background.
        QHash<QString, QColor> backgrounds{
            {u"paper"_qs, paper},
            {u"glass"_qs, over(paletteColor(PaletteColor::glassFill, dark), paper)},
            {u"emberTint16"_qs, tint(PaletteColor::ember, 0.16)},
            {u"emberTint12"_qs, tint(PaletteColor::ember, 0.12)},
            {u"emberTint10"_qs, tint(PaletteColor::ember, 0.10)},
            {u"goldTint16"_qs, tint(PaletteColor::gold, 0.16)},
            {u"goldTint14"_qs, tint(PaletteColor::gold, 0.14)},
            {u"greenTint12"_qs, tint(PaletteColor::privacyGreen, 0.12)},
            {u"accentFill"_qs, desktopColor(DesktopColor::accentFill, dark)},
            {u"countdownOrange"_qs, fillUnderWhiteText(QColor(0xff, 0x95, 0x00))},
            {u"accentFill85"_qs,
             [&] {
                 // The gradient's end is the same fill at 85 % opacity, so a little of the paper
                 // shows through and shifts the contrast of white text.
                 QColor c = desktopColor(DesktopColor::accentFill, dark);
                 c.setAlphaF(0.85f);
                 return over(c, paper);
             }()},
        };
        // The main window's cards over the paper under one disc of its field, as the panes lay them.
        const QColor glass = paletteColor(PaletteColor::glassFill, dark);
        // Multiplies the colour's own alpha, which matters for the hairline: in light it already
        // has alpha 0.10, so 0.5 here gives 0.05. Setting the alpha as `tint` does would paint it
        // ten times as strong.
        const auto on = [&](PaletteColor color, double a, const QColor &under) {
            QColor c = paletteColor(color, dark);
            c.setAlphaF(float(c.alphaF() * a));
            return over(c, under);
        };
        // The names must equal the disc strings in `textContrast_data`, including the space in
        // `all three`.
        const QList<std::pair<QString, QList<PaletteColor>>> discs{
            {u"ember"_qs, {PaletteColor::ember}},
            {u"gold"_qs, {PaletteColor::gold}},
            {u"green"_qs, {PaletteColor::privacyGreen}},
            {u"all three"_qs, {PaletteColor::ember, PaletteColor::gold, PaletteColor::privacyGreen}}};
        for (const auto &[name, disc] : discs) {
            // The field under this disc is the bottom layer; all the surfaces below are stacked on
            // it.
            const QColor field = windowFieldSurface(disc, dark);
            const QColor sidebar = over(glass, field);
            const QColor card = over(glass, over(glass, field)); // an option card on a pane's card
            // The selected card is the option card with an ember tint on top, so its badges
            // further down are laid over three layers above the field.
            const QColor selected = on(PaletteColor::ember, selectedCardTint, card);
            // One layer of glass, the pane's own card. The local `card` has two and serves as the
            // base for the option card's entries, so the two must not be swapped.
            backgrounds.insert(u"card@"_qs + name, over(glass, field));
            backgrounds.insert(u"selectedCard@"_qs + name, selected);
            // The same badge is computed over the plain and the selected option card, since the
            // ember tint beneath it changes the final colour.
            backgrounds.insert(u"costBadge@"_qs + name, on(PaletteColor::hairline, 0.5, card));
            backgrounds.insert(u"selectedCostBadge@"_qs + name, on(PaletteColor::hairline, 0.5, selected));
            backgrounds.insert(u"recommended@"_qs + name, on(PaletteColor::gold, 0.05, selected));
            // Both chips sit in the sidebar, so they are tinted over its single layer of glass and
            // not over a card.
            backgrounds.insert(u"engineChip@"_qs + name, on(PaletteColor::ember, 0.08, sidebar));
            backgrounds.insert(u"styleChip@"_qs + name, on(PaletteColor::gold, 0.08, sidebar));
            backgrounds.insert(u"selectedRow@"_qs + name, on(PaletteColor::ember, 0.14, sidebar));
        }
        // The first-run badges' green (FirstRunPermissionsView.qml) as text, on a card.
        const QColor granted(0x30, 0xa4, 0x6c);
        // Three layers: paper, then the card's glass, then the green at 12 %. The text is judged
        // against that mix and not against the bare paper.
        backgrounds.insert(u"grantedTint12"_qs, [&] {
            QColor c = granted;
            c.setAlphaF(0.12f);
            return over(c, over(glass, paper));
        }());
        // What QML's QuorvelColor gives each name: the text tones are the readable ones.
        const QHash<QString, QColor> foregrounds{
            {u"textPrimary"_qs, paletteColor(PaletteColor::textPrimary, dark)},
            {u"muted"_qs, readableTextColor(PaletteColor::muted, dark)},
            {u"textSecondary"_qs, readableTextColor(PaletteColor::textSecondary, dark)},
            {u"secondaryLabel"_qs, desktopColor(DesktopColor::secondaryLabel, dark)},
            {u"goldText"_qs, readableTextColor(PaletteColor::gold, dark)},
            {u"emberText"_qs, readableTextColor(PaletteColor::ember, dark)},
            {u"privacyGreenText"_qs, readableTextColor(PaletteColor::privacyGreen, dark)},
            {u"warningText"_qs, readableTextColor(PaletteColor::warningTone, dark)},
            {u"ember"_qs, paletteColor(PaletteColor::ember, dark)},
            {u"white"_qs, QColor(Qt::white)},
            {u"keptRawAmber"_qs, readableTextColor(QColor(0xf5, 0x9e, 0x0b), dark)},
            {u"grantedText"_qs, readableTextColor(granted, dark)},
        };
        // Checked before the lookups because `QHash` returns a default colour for a missing key,
        // so a misspelt name would be measured as if it were a real colour.
        QVERIFY2(foregrounds.contains(foreground) && backgrounds.contains(background), "unknown token");
        const double ratio = contrast(foregrounds[foreground], backgrounds[background]);
        // The comparison uses the exact ratio while the message rounds to two decimals, so 4.497
        // fails a threshold of 4.5 although it prints as 4.50:1.
        QVERIFY2(ratio >= threshold, qPrintable(QStringLiteral("%1:1").arg(ratio, 0, 'f', 2)));
    }

    // Moving a tone's lightness keeps its hue, and a colour that already reads is left as it is.
    void readableTextKeepsHue_data()
    {
        QTest::addColumn<int>("color");
        QTest::addColumn<bool>("dark");
        // The tones that `readableTextColor` adjusts for text, each in both appearances. They go
        // through the table as integers and are cast back in the test.
        for (PaletteColor c : {PaletteColor::muted, PaletteColor::textSecondary, PaletteColor::gold,
                               PaletteColor::ember, PaletteColor::privacyGreen, PaletteColor::warningTone})
            for (bool dark : {false, true})
                QTest::addRow("%d %s", int(c), dark ? "dark" : "light") << int(c) << dark;
    }
    void readableTextKeepsHue()
    {
        QFETCH(int, color);
        QFETCH(bool, dark);
        const QColor base = paletteColor(PaletteColor(color), dark);
        const QColor text = readableTextColor(PaletteColor(color), dark);
        // Hue and saturation are fractions from 0 to 1, so 0.01 of hue is 3.6 degrees. The slack
        // allows for rounding when a colour is converted to HSL and back.
        QVERIFY(std::abs(text.hslHueF() - base.hslHueF()) < 0.01);
        QVERIFY(std::abs(text.hslSaturationF() - base.hslSaturationF()) < 0.01);
        // Lightness may move just one way, away from the paper: lighter in dark, darker in light.
        // The 1e-6 lets a tone that needed no change pass.
        if (dark)
            QVERIFY(text.lightnessF() >= base.lightnessF() - 1e-6);
        else
            QVERIFY(text.lightnessF() <= base.lightnessF() + 1e-6);
        const QColor textPrimary = paletteColor(PaletteColor::textPrimary, dark);
        // Primary text already has enough contrast, so it must come back exactly equal, without
        // even a rounding difference from a conversion.
        QCOMPARE(readableTextColor(textPrimary, dark), textPrimary);
    }

    // The oracle itself: black on white is 21:1, and the accent reads at the figure design tools give.
    void contrastFormula()
    {
        // Ratios are scaled by 100 and rounded, so two decimals can be compared as whole numbers.
        QCOMPARE(qRound(contrast(Qt::black, Qt::white) * 100), 2100);
        // White on the light accent is 7.65:1.
        QCOMPARE(qRound(contrast(Qt::white, paletteColor(PaletteColor::ember, false)) * 100), 765);
    }

    void typeScaleBands_data()
    {
        QTest::addColumn<int>("role");
        QTest::addColumn<double>("size");
        QTest::addColumn<int>("style");
        // For display and interface text a band starts at its lower bound: 34 is already a large
        // title, while 33.9 falls to the next style. The rows therefore sit on a bound or just
        // below it.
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
        // Mono bands include their upper bound instead: 13 is still a caption and 13.01 becomes a
        // footnote. Interface text at 13 is a footnote, so the two roles cannot share one set of
        // limits.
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
        // Thousandths are fine enough to notice a change of one 8-bit step, which is about 0.0039.
        QCOMPARE(qRound(darkPaper.redF() * 1000), 114);
        QCOMPARE(qRound(darkPaper.greenF() * 1000), 90);
        QCOMPARE(qRound(lightPaper.redF() * 1000), 969);
        // The warning tone is the same in both appearances; making it readable as text is left to
        // `readableTextColor`.
        QCOMPARE(paletteColor(PaletteColor::warningTone, true), paletteColor(PaletteColor::warningTone, false));
        // The light hairline is the light accent at one tenth.
        const QColor hairline = paletteColor(PaletteColor::hairline, false);
        const QColor ember = paletteColor(PaletteColor::ember, false);
        // `rgb()` ignores alpha, so this compares the hue alone and the next line checks the
        // transparency.
        QCOMPARE(hairline.rgb(), ember.rgb());
        QCOMPARE(qRound(hairline.alphaF() * 100), 10);
        // The two names share a value in dark but differ in light, so one cannot replace the
        // other.
        QCOMPARE(paletteColor(PaletteColor::muted, true), paletteColor(PaletteColor::neutralTone, true));
        QVERIFY(paletteColor(PaletteColor::muted, false) != paletteColor(PaletteColor::neutralTone, false));
    }

    void portalColourScheme()
    {
        // In the desktop portal's colour-scheme setting, 1 means prefer dark, 2 prefer light and 0
        // no preference. No preference gives an empty optional, which keeps it distinct from a
        // choice of light.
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
        // At silence the bars do not vanish: 2.16 is 12 % of the 18 px height, and middle and
        // outer bars are equal.
        QTest::addRow("silence") << 80.0 << 18.0 << 0.0 << 8.0 << 2.16 << 2.16;
        // At full level the middle bar fills the height while the outer ones reach 7.704, which is
        // 42.8 % of it. Levels outside 0 to 1 give the same result as the nearer end.
        QTest::addRow("full") << 80.0 << 18.0 << 1.0 << 8.0 << 18.0 << 7.704;
        QTest::addRow("over full clamps") << 80.0 << 18.0 << 3.0 << 8.0 << 18.0 << 7.704;
        QTest::addRow("negative clamps") << 80.0 << 18.0 << -0.5 << 8.0 << 2.16 << 2.16;
        QTest::addRow("narrow keeps 2 px bars") << 30.0 << 18.0 << 0.0 << 2.0 << 2.16 << 2.16;
        // The view is 10 high, yet the bars are worked out for 18, so they may be taller than the
        // view.
        QTest::addRow("short view keeps 18 high") << 80.0 << 10.0 << 1.0 << 8.0 << 18.0 << 7.704;
    }
    void waveformGeometry()
    {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(double, level);
        const WaveformBars bars = waveformBars(width, height, level);
        // `QTEST` compares with the named column directly, which is why `barWidth` has no
        // `QFETCH`.
        QTEST(bars.barWidth, "barWidth");
        QFETCH(double, middle);
        QFETCH(double, outer);
        // Index 3 is the middle of the bars 0 to 6. Checking both ends also shows that they are
        // equal.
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
        // With motion allowed, the rows fit scale = 1.18 + 0.10 × breath + 0.18 × level, with the
        // level held within 0 to 1, and opacity = 0.9 − 0.35 × breath. Breathed in at full level
        // this gives 1.18 + 0.10 + 0.18 = 1.46 and 0.55.
        QTest::addRow("rest") << 0.0 << false << 0.0 << 1.18 << 0.9;
        QTest::addRow("breathed in") << 1.0 << false << 0.0 << 1.28 << 0.55;
        QTest::addRow("half a breath") << 0.5 << false << 0.0 << 1.23 << 0.725;
        QTest::addRow("breathed in at full level") << 1.0 << false << 1.0 << 1.46 << 0.55;
        QTest::addRow("level above one") << 0.0 << false << 1.7 << 1.36 << 0.9;
        QTest::addRow("negative level") << 0.0 << false << -1.0 << 1.18 << 0.9;
        // The breath of 1 must not show here: the formula for the other rows would give 1.37 and
        // 0.55, but the opacity stays at its resting 0.9 and the scale is 1.31.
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
        // These figures fit size plus 24 with a floor of 80: 44 would give 68 and is raised, 56
        // lands exactly on 80, and 100 gives 124.
        QCOMPARE(recordDrawingSide(44), 80.0);
        QCOMPARE(recordDrawingSide(56), 80.0);
        QCOMPARE(recordDrawingSide(100), 124.0);
    }

    void liquidPositions_data()
    {
        QTest::addColumn<int>("disc");
        QTest::addColumn<double>("t");
        QTest::addColumn<QPointF>("centre");
        // Row names count discs from 1, while the function takes an index from 0. The same discs
        // at two times show that each of them moves.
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
        // The expected centres are written to four decimals, so the tolerance is half a unit of
        // the last one.
        QVERIFY2(qAbs(got.x() - centre.x()) < 5e-5 && qAbs(got.y() - centre.y()) < 5e-5,
                 qPrintable(QStringLiteral("%1, %2").arg(got.x()).arg(got.y())));
    }

    void cardLabels()
    {
        // Parts without information are left out: an empty or missing style, and a speaker count
        // of 1.
        QCOMPARE(documentCardAccessibilityLabel(QStringLiteral("Email"), 3),
                 QStringLiteral("Refined document, Email style, 3 speakers"));
        QCOMPARE(documentCardAccessibilityLabel(QString(), 1), QStringLiteral("Refined document"));
        QCOMPARE(documentCardAccessibilityLabel(std::nullopt, 2), QStringLiteral("Refined document, 2 speakers"));
        // One speaker and no style leave nothing to put in a header. Three speakers are enough to
        // show it even without a style.
        QVERIFY(!documentCardShowsHeader(QString(), 1));
        QVERIFY(!documentCardShowsHeader(std::nullopt, std::nullopt));
        QVERIFY(documentCardShowsHeader(std::nullopt, 3));
        // Unlike the document label, this one keeps an empty part, which is why two commas stand
        // next to each other.
        QCOMPARE(pickerCardAccessibilityLabel(QStringLiteral("A"), QString(), QStringLiteral("1 GB"), true),
                 QStringLiteral("A, , 1 GB, Recommended"));
        QCOMPARE(pickerCardAccessibilityLabel(QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("c"), false),
                 QStringLiteral("A, b, c"));
    }

    // Every mapped symbol names a glyph the installed icon font really has, at the code point we use.
    void symbolTableMatchesTheFont()
    {
        QFile map(QStringLiteral("/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss"));
        // Without the font package there is nothing to compare with, so the test is skipped
        // instead of failing on such machines.
        if (!map.open(QIODevice::ReadOnly))
            QSKIP("icon font package not installed");
        const QString text = QString::fromUtf8(map.readAll());
        for (const QString &symbol : Symbols::knownSymbols()) {
            const QString name = Symbols::glyphName(symbol);
            // The quotes around the name make the match exact, so `mic` cannot match inside
            // `mic_off`. The captured group is the code point in hexadecimal.
            const QRegularExpression entry(QStringLiteral("\"%1\": ([0-9a-f]+)").arg(name));
            const auto match = entry.match(text);
            QVERIFY2(match.hasMatch(), qPrintable(symbol));
            const QString glyph = Symbols::glyph(symbol);
            // `toUcs4` yields whole code points, even those stored as two UTF-16 units. `value(0)`
            // gives 0 for an empty glyph, so a missing one fails the comparison instead of reading
            // past the end.
            QCOMPARE(glyph.toUcs4().value(0), match.captured(1).toUInt(nullptr, 16));
        }
        // An unknown symbol gives an empty string, which callers can test for.
        QVERIFY(Symbols::glyph(QStringLiteral("no.such.symbol")).isEmpty());
    }
};

QTEST_MAIN(TestDesignTokens)
#include "tst_designtokens.moc"
