#pragma once

#include <QRectF>
#include <QString>

#include <optional>

namespace quorvel {

enum class BeaconState { idle, listening, processing, done, error, clipboardOnly };
QString caseName(BeaconState state);

/// Where the pill sits: centred under the top panel, or at the left end of it.
enum class NotchHUDAnchor { belowNotch, leftOfNotch };
QString rawValue(NotchHUDAnchor anchor);
std::optional<NotchHUDAnchor> notchHUDAnchor(const QString &raw);

/// The pill's geometry on one screen (top-left origin, y downward). Linux screens have no camera
/// notch, so the layout is always the one for a screen without it: the active pill hangs 4 px
/// under the top panel (at least 24 px tall) or sits in that panel's height at the left edge; the
/// idle pill stays where no window content is, inside the panel's reserved strip, or at the very
/// top of a screen without a panel (where at most a title bar's centred title lies).
namespace HUDPlacement {

constexpr double margin = 4;
constexpr double minimumPanelHeight = 24;
constexpr double idleWidth = 132;
constexpr double idleHeight = 14;
constexpr double idleHoveredHeight = 64;
constexpr double activeHeight = 40;

/// The pill's size in a state.
QSizeF pillSize(BeaconState state, bool hovered, double activeWidth);
/// The origin the anchor gives, before clamping into the screen.
QPointF anchorOrigin(NotchHUDAnchor anchor, const QRectF &screen, const QRectF &available, const QSizeF &size,
                     bool idle = false);
/// The frame: the anchor's origin clamped into the screen with 4 px margins (left and bottom win
/// on a screen too small for the pill), on whole pixels: the pill's size rounded up, the origin
/// to the nearest pixel.
QRectF frame(NotchHUDAnchor anchor, const QRectF &screen, const QRectF &available, const QSizeF &size,
             bool idle = false);
/// The anchor whose origin is nearest to `origin`; a tie keeps `belowNotch`.
NotchHUDAnchor nearestAnchor(const QPointF &origin, const QRectF &screen, const QRectF &available, const QSizeF &size);

} // namespace HUDPlacement

} // namespace quorvel
