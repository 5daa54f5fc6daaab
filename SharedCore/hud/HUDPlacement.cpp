#include "SharedCore/hud/HUDPlacement.h"

#include <QLineF>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel {

QString caseName(BeaconState state)
{
    switch (state) {
    case BeaconState::idle:
        return QStringLiteral("idle");
    case BeaconState::listening:
        return QStringLiteral("listening");
    case BeaconState::processing:
        return QStringLiteral("processing");
    case BeaconState::done:
        return QStringLiteral("done");
    case BeaconState::error:
        return QStringLiteral("error");
    case BeaconState::clipboardOnly:
        return QStringLiteral("clipboardOnly");
    }
    return {};
}

QString rawValue(NotchHUDAnchor anchor)
{
    return anchor == NotchHUDAnchor::leftOfNotch ? QStringLiteral("leftOfNotch") : QStringLiteral("belowNotch");
}

std::optional<NotchHUDAnchor> notchHUDAnchor(const QString &raw)
{
    if (raw == QLatin1String("belowNotch"))
        return NotchHUDAnchor::belowNotch;
    if (raw == QLatin1String("leftOfNotch"))
        return NotchHUDAnchor::leftOfNotch;
    return std::nullopt;
}

namespace HUDPlacement {

QSizeF pillSize(BeaconState state, bool hovered, double activeWidth)
{
    if (state == BeaconState::idle)
        return {idleWidth, hovered ? idleHoveredHeight : idleHeight};
    return {activeWidth, activeHeight};
}

QPointF anchorOrigin(NotchHUDAnchor anchor, const QRectF &screen, const QRectF &available, const QSizeF &size,
                     bool idle)
{
    // The top panel's height; an auto-hidden or missing panel counts as 24.
    const double reserved = std::max(0.0, available.top() - screen.top());
    const double panel = std::max(reserved, minimumPanelHeight);
    if (anchor == NotchHUDAnchor::leftOfNotch)
        return {screen.left() + margin, screen.top() + panel / 2 - size.height() / 2};
    // Idle (also while hovered, so that it opens downwards from where it was): centred in the
    // reserved strip, or against the top edge without one; never over the windows' content.
    if (idle)
        return {screen.center().x() - size.width() / 2, screen.top() + std::max(0.0, (reserved - idleHeight) / 2)};
    return {screen.center().x() - size.width() / 2, screen.top() + panel + margin};
}

QRectF frame(NotchHUDAnchor anchor, const QRectF &screen, const QRectF &available, const QSizeF &pill, bool idle)
{
    // A window covers whole pixels: a fractional size or origin would make the window a pixel
    // larger than the pill, or shift it by half a pixel, by the way it is rounded later.
    // The size is rounded up (the content never loses a column), the origin to the nearest pixel.
    const auto whole = [](double v) { return std::ceil(v - 1e-6); };
    const QSizeF size(whole(pill.width()), whole(pill.height()));
    QPointF origin = anchorOrigin(anchor, screen, available, size, idle);
    origin.setX(std::max(screen.left() + margin, std::min(screen.right() - size.width() - margin, origin.x())));
    origin.setY(std::min(screen.bottom() - size.height() - margin, std::max(screen.top() + margin, origin.y())));
    return {QPointF(std::round(origin.x()), std::round(origin.y())), size};
}

NotchHUDAnchor nearestAnchor(const QPointF &origin, const QRectF &screen, const QRectF &available, const QSizeF &size)
{
    NotchHUDAnchor best = NotchHUDAnchor::belowNotch;
    double bestDistance = std::numeric_limits<double>::max();
    for (NotchHUDAnchor anchor : {NotchHUDAnchor::belowNotch, NotchHUDAnchor::leftOfNotch}) {
        const double d = QLineF(anchorOrigin(anchor, screen, available, size), origin).length();
        if (d < bestDistance) {
            best = anchor;
            bestDistance = d;
        }
    }
    return best;
}

} // namespace HUDPlacement

} // namespace quorvel
