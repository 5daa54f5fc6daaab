#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QString>

#include <array>
#include <optional>

namespace quorvel::design {

/// Corner radii, spacing and the card elevation shadow, in logical pixels.
namespace QuorvelLayout {
namespace Radius {
inline constexpr double small = 7;
inline constexpr double medium = 12;
inline constexpr double large = 16;
inline constexpr double pill = 999;
} // namespace Radius
namespace Spacing {
inline constexpr double xsmall = 4;
inline constexpr double small = 12;
inline constexpr double medium = 16;
inline constexpr double large = 20;
} // namespace Spacing
namespace Elevation {
QColor shadowColor();
inline constexpr double shadowRadius = 18;
inline constexpr double shadowX = 0;
inline constexpr double shadowY = 16;
} // namespace Elevation
} // namespace QuorvelLayout

/// The text styles the type scale chooses from; each has a base size that the desktop's text size
/// scales.
enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    body,
    callout,
    subheadline,
    footnote,
    caption,
    caption2
};

enum class FontRole { display, interface, mono };

/// Which text style a requested point size selects for a role (first match wins, thresholds
/// inclusive).
TextStyle textStyleFor(FontRole role, double requestedSize);
/// The style's size in logical pixels at the default text size.
double baseSize(TextStyle style);

/// The eleven palette colours, each with a dark and a light value.
enum class PaletteColor {
    ember,
    gold,
    paper,
    glassFill,
    hairline,
    textPrimary,
    muted,
    textSecondary,
    privacyGreen,
    neutralTone,
    warningTone
};
QColor paletteColor(PaletteColor color, bool dark);

/// WCAG contrast ratio of `text` on `background` (a translucent text colour laid over it first).
double contrastRatio(const QColor &text, const QColor &background);
/// How strongly the main window's background field lays each of its discs (ember, gold, privacy
/// green) over the paper; where they overlap, one over the other.
inline constexpr double windowFieldIntensity = 0.07;
/// How strongly a selected option card is tinted with the accent.
inline constexpr double selectedCardTint = 0.06;
/// The surfaces the screens lay text on, opaque: the paper, a glass card on it, and the accent,
/// gold and privacy tints of selected rows, chips and banners; and the paper under the main
/// window's background field (one disc or overlapping ones), with a card, an option card, a
/// selected option card and a selected sidebar row on it.
QList<QColor> textSurfaces(bool dark);
/// The paper under these discs of the main window's background field (ember, gold, privacyGreen).
QColor windowFieldSurface(const QList<PaletteColor> &discs, bool dark);
/// The palette colour as text: hue and saturation kept, lightness moved (darker in the light
/// appearance, lighter in the dark) until it reads at 4.5:1 or more on every text surface; a
/// colour that already does is returned unchanged.
QColor readableTextColor(PaletteColor color, bool dark);
/// The same for any colour (a tint a caller chose).
QColor readableTextColor(const QColor &base, bool dark);
/// A fill that carries white text: the colour's hue and saturation kept, its lightness lowered
/// until white on it reads at 4.5:1 or more (the system orange of the countdown banner).
QColor fillUnderWhiteText(const QColor &base);

/// Colours the screens need where their design names only "the desktop's" colour (its secondary
/// label colour, the fill of a control that carries white text); chosen here to keep text at
/// 4.5:1 or more in both appearances.
enum class DesktopColor { secondaryLabel, accentFill };
QColor desktopColor(DesktopColor color, bool dark);

/// Seven-bar level meter: the bar width and each bar's height for a view of width x height.
struct WaveformBars {
    double barWidth = 0;
    std::array<double, 7> heights{};
};
WaveformBars waveformBars(double width, double height, double level);

/// The record button's halo: scale and opacity for the current state.
struct Halo {
    double scale = 1;
    double opacity = 1;
};
/// `breath` runs from 0 (at rest) to 1 (breathed in); the breathing animation passes through the
/// values between. `audioLevel` is the level as shown (after its own smoothing).
Halo recordHalo(double breath, bool reduceMotion, double audioLevel);
/// Side of the record button's drawing square for a disc diameter.
double recordDrawingSide(double size);

/// Centre of disc `index` (0-2) of the drifting background as fractions of width and height, at
/// `t` seconds since 2001-01-01 UTC.
QPointF liquidDiscCentre(int index, double t);

/// Accessibility label of a document card: "Refined document[, <style> style][, <n> speakers]".
QString documentCardAccessibilityLabel(const std::optional<QString> &styleName, std::optional<int> speakerCount);
/// Whether a document card shows its badge header.
bool documentCardShowsHeader(const std::optional<QString> &styleName, std::optional<int> speakerCount);
/// Accessibility label of a picker card: title, trade-off and cost (and "Recommended"), joined by ", ".
QString pickerCardAccessibilityLabel(const QString &title, const QString &tradeoff, const QString &cost,
                                     bool recommended);

} // namespace quorvel::design
