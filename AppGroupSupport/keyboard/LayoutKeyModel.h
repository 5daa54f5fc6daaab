#pragma once

#include <QHash>
#include <QPointF>

namespace quorvel {

/// The spatial half of the noisy channel: key centres of the current layout (lower-case letter →
/// centre in points) and a spread σ; scores how likely a tap meant for one key lands on another.
struct LayoutKeyModel {
    QHash<char32_t, QPointF> keyCenters;
    float sigmaPts = 30.0f;

    /// −(dx² + dy²) / (2σ²); −infinity when a key has no centre.
    float logP(char32_t tappedKey, char32_t intendedKey) const;
    /// 35 % of the median horizontal gap between the top-row letter keys; 30 with fewer than two.
    static float estimateSigma(const QHash<char32_t, QPointF> &keyCenters);
};

} // namespace quorvel
