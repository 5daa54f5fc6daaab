#include "SharedCore/design/DesignTokens.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace quorvel::design {

QColor QuorvelLayout::Elevation::shadowColor()
{
    static const QColor color = QColor::fromRgbF(120 / 255.0f, 40 / 255.0f, 20 / 255.0f, 0.4f);
    return color;
}

TextStyle textStyleFor(FontRole role, double size)
{
    switch (role) {
    case FontRole::display:
        if (size >= 34)
            return TextStyle::largeTitle;
        if (size >= 26)
            return TextStyle::title;
        if (size >= 21)
            return TextStyle::title2;
        if (size >= 18)
            return TextStyle::title3;
        return TextStyle::headline;
    case FontRole::interface:
        if (size >= 17)
            return TextStyle::body;
        if (size >= 15)
            return TextStyle::callout;
        if (size >= 13)
            return TextStyle::footnote;
        return TextStyle::caption;
    case FontRole::mono:
        if (size <= 11)
            return TextStyle::caption2;
        if (size <= 13)
            return TextStyle::caption;
        return TextStyle::footnote;
    }
    return TextStyle::body;
}

double baseSize(TextStyle style)
{
    // Desktop sizes: a little larger than a phone's, so body text matches a 10 pt desktop font.
    switch (style) {
    case TextStyle::largeTitle:
        return 28;
    case TextStyle::title:
        return 24;
    case TextStyle::title2:
        return 19;
    case TextStyle::title3:
        return 17;
    case TextStyle::headline:
        return 14;
    case TextStyle::body:
        return 14;
    case TextStyle::callout:
        return 13;
    case TextStyle::subheadline:
        return 12;
    case TextStyle::footnote:
        return 12;
    case TextStyle::caption:
        return 11;
    case TextStyle::caption2:
        return 10.5;
    }
    return 14;
}

QColor paletteColor(PaletteColor color, bool dark)
{
    struct Pair {
        double d[4];
        double l[4];
    };
    static constexpr Pair table[] = {
        {{0.835, 0.400, 0.329, 1}, {0.604, 0.169, 0.133, 1}}, // ember
        {{0.870, 0.730, 0.420, 1}, {0.796, 0.647, 0.322, 1}}, // gold
        {{0.114, 0.090, 0.071, 1}, {0.969, 0.945, 0.902, 1}}, // paper
        {{1, 1, 1, 0.04}, {1, 1, 1, 0.55}}, // glassFill
        {{1, 1, 1, 0.06}, {0.604, 0.169, 0.133, 0.10}}, // hairline
        {{0.941, 0.906, 0.847, 1}, {0.165, 0.125, 0.102, 1}}, // textPrimary
        {{0.616, 0.561, 0.490, 1}, {0.659, 0.592, 0.498, 1}}, // muted
        {{0.660, 0.529, 0.458, 1}, {0.648, 0.507, 0.425, 1}}, // textSecondary
        {{0.498, 0.816, 0.643, 1}, {0.122, 0.541, 0.357, 1}}, // privacyGreen
        {{0.616, 0.561, 0.490, 1}, {0.549, 0.490, 0.424, 1}}, // neutralTone
        {{0.753, 0.224, 0.169, 1}, {0.753, 0.224, 0.169, 1}}, // warningTone
    };
    const Pair &pair = table[static_cast<int>(color)];
    const double *v = dark ? pair.d : pair.l;
    return QColor::fromRgbF(float(v[0]), float(v[1]), float(v[2]), float(v[3]));
}

namespace {
double relativeLuminance(const QColor &c)
{
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
QColor laidOver(const QColor &top, const QColor &under)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + under.redF() * (1 - a)),
                            float(top.greenF() * a + under.greenF() * (1 - a)),
                            float(top.blueF() * a + under.blueF() * (1 - a)));
}
QColor withAlpha(QColor c, double a)
{
    c.setAlphaF(float(a));
    return c;
}
} // namespace

double contrastRatio(const QColor &text, const QColor &background)
{
    const double a = relativeLuminance(laidOver(text, background)), b = relativeLuminance(background);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor windowFieldSurface(const QList<PaletteColor> &discs, bool dark)
{
    QColor surface = paletteColor(PaletteColor::paper, dark);
    for (PaletteColor disc : discs)
        surface = laidOver(withAlpha(paletteColor(disc, dark), windowFieldIntensity), surface);
    return surface;
}

QList<QColor> textSurfaces(bool dark)
{
    const QColor paper = paletteColor(PaletteColor::paper, dark);
    const QColor glass = paletteColor(PaletteColor::glassFill, dark);
    const QColor ember = paletteColor(PaletteColor::ember, dark);
    QList<QColor> surfaces{paper, laidOver(glass, paper), laidOver(withAlpha(ember, 0.16), paper),
                           laidOver(withAlpha(paletteColor(PaletteColor::gold, dark), 0.16), paper),
                           laidOver(withAlpha(paletteColor(PaletteColor::privacyGreen, dark), 0.14), paper)};
    // The main window's field shows through its translucent cards and sidebar, its discs alone or
    // overlapping.
    static const QList<QList<PaletteColor>> discs{
        {PaletteColor::ember},
        {PaletteColor::gold},
        {PaletteColor::privacyGreen},
        {PaletteColor::ember, PaletteColor::gold},
        {PaletteColor::ember, PaletteColor::privacyGreen},
        {PaletteColor::gold, PaletteColor::privacyGreen},
        {PaletteColor::ember, PaletteColor::gold, PaletteColor::privacyGreen}};
    for (const QList<PaletteColor> &under : discs) {
        const QColor field = windowFieldSurface(under, dark);
        const QColor pane = laidOver(glass, field); // a pane's card, the sidebar
        const QColor card = laidOver(glass, pane); // an option card on a pane's card
        surfaces << field << pane << card << laidOver(withAlpha(ember, selectedCardTint), card)
                 << laidOver(withAlpha(ember, 0.14), pane); // the selected sidebar row
    }
    return surfaces;
}

QColor readableTextColor(const QColor &base, bool dark)
{
    const auto surfaces = textSurfaces(dark);
    const auto reads = [&](const QColor &c) {
        // A little above 4.5 so that eight-bit rounding on screen cannot take it below.
        return std::all_of(surfaces.begin(), surfaces.end(),
                           [&](const QColor &s) { return contrastRatio(c, s) >= 4.6; });
    };
    QColor result = base;
    float h = 0, sat = 0, l = 0, a = 0;
    base.getHslF(&h, &sat, &l, &a);
    for (int step = 1; !reads(result) && step <= 200; ++step) {
        const float moved = std::clamp(l + (dark ? 0.005f : -0.005f) * float(step), 0.0f, 1.0f);
        result = QColor::fromHslF(h, sat, moved, a);
    }
    return result;
}

QColor fillUnderWhiteText(const QColor &base)
{
    QColor result = base;
    float h = 0, sat = 0, l = 0, a = 0;
    base.getHslF(&h, &sat, &l, &a);
    for (int step = 1; contrastRatio(Qt::white, result) < 4.6 && step <= 200; ++step)
        result = QColor::fromHslF(h, sat, std::clamp(l - 0.005f * float(step), 0.0f, 1.0f), a);
    return result;
}

QColor readableTextColor(PaletteColor color, bool dark)
{
    static constexpr int count = int(PaletteColor::warningTone) + 1;
    static std::array<std::optional<QColor>, 2 * count> cache;
    std::optional<QColor> &slot = cache[size_t(int(color) * 2 + (dark ? 1 : 0))];
    if (!slot)
        slot = readableTextColor(paletteColor(color, dark), dark);
    return *slot;
}

QColor desktopColor(DesktopColor color, bool dark)
{
    switch (color) {
    case DesktopColor::secondaryLabel: // the muted tone, darkened (light) or lightened (dark) to 4.5:1 on tints
        return dark ? QColor::fromRgbF(0.70f, 0.65f, 0.58f) : QColor::fromRgbF(0.40f, 0.34f, 0.29f);
    case DesktopColor::accentFill: // the accent itself in light; a deeper ember under white text in dark
        return dark ? QColor::fromRgbF(0.70f, 0.27f, 0.21f) : paletteColor(PaletteColor::ember, false);
    }
    return {};
}

WaveformBars waveformBars(double width, double height, double level)
{
    static constexpr std::array<double, 7> weights{0.35, 0.55, 0.78, 1.0, 0.78, 0.55, 0.35};
    const double h = std::max(height, 18.0);
    const double l = level <= 0 ? 0 : (level > 1 ? 1 : level);
    WaveformBars bars;
    bars.barWidth = std::max(2.0, (width - 24) / 7);
    for (size_t i = 0; i < weights.size(); ++i)
        bars.heights[i] = std::max(2.0, h * (0.12 + 0.88 * l * weights[i]));
    return bars;
}

Halo recordHalo(double breath, bool reduceMotion, double audioLevel)
{
    const double b = std::clamp(breath, 0.0, 1.0);
    const double base = reduceMotion ? 1.22 : 1.18 + 0.10 * b;
    const double boost = audioLevel > 0 ? std::min(audioLevel, 1.0) * 0.18 : 0;
    const double opacity = reduceMotion ? 0.9 : 0.9 - 0.35 * b;
    return {base + boost, opacity};
}

double recordDrawingSide(double size)
{
    return size <= 56 ? 80 : size + 24;
}

QPointF liquidDiscCentre(int index, double t)
{
    static constexpr double k[] = {0.10, 0.14, 0.18};
    static constexpr double phi[] = {0, 2.1, 4.2};
    static constexpr double psi[] = {0, 1.26, 2.52};
    const int i = std::clamp(index, 0, 2);
    return {0.5 + 0.5 * std::sin(k[i] * t + phi[i]), 0.5 + 0.5 * std::cos(0.83 * k[i] * t + psi[i])};
}

bool documentCardShowsHeader(const std::optional<QString> &styleName, std::optional<int> speakerCount)
{
    return (styleName && !styleName->isEmpty()) || (speakerCount && *speakerCount >= 2);
}

QString documentCardAccessibilityLabel(const std::optional<QString> &styleName, std::optional<int> speakerCount)
{
    QString label = QStringLiteral("Refined document");
    if (styleName && !styleName->isEmpty())
        label += QStringLiteral(", ") + *styleName + QStringLiteral(" style");
    if (speakerCount && *speakerCount >= 2)
        label += QStringLiteral(", %1 speakers").arg(*speakerCount);
    return label;
}

QString pickerCardAccessibilityLabel(const QString &title, const QString &tradeoff, const QString &cost,
                                     bool recommended)
{
    QStringList parts{title, tradeoff, cost};
    if (recommended)
        parts << QStringLiteral("Recommended");
    return parts.join(QStringLiteral(", "));
}

} // namespace quorvel::design
