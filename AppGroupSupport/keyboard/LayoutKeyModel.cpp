#include "AppGroupSupport/keyboard/LayoutKeyModel.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace quorvel {

float LayoutKeyModel::logP(char32_t tappedKey, char32_t intendedKey) const
{
    const auto tapped = keyCenters.constFind(tappedKey);
    const auto intended = keyCenters.constFind(intendedKey);
    if (tapped == keyCenters.cend() || intended == keyCenters.cend())
        return -std::numeric_limits<float>::infinity();
    const float dx = float(tapped->x() - intended->x());
    const float dy = float(tapped->y() - intended->y());
    const float squared = dx * dx + dy * dy;
    return -squared / ((sigmaPts + sigmaPts) * sigmaPts);
}

float LayoutKeyModel::estimateSigma(const QHash<char32_t, QPointF> &keyCenters)
{
    std::vector<double> xs;
    for (const char32_t key : U"qwertyuiop") {
        if (key == 0)
            break;
        const auto found = keyCenters.constFind(key);
        if (found != keyCenters.cend())
            xs.push_back(found->x());
    }
    if (xs.size() < 2)
        return 30.0f;
    std::vector<float> gaps;
    for (std::size_t i = 1; i < xs.size(); ++i)
        gaps.push_back(float(xs[i] - xs[i - 1]));
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2] * 0.35f;
}

} // namespace quorvel
