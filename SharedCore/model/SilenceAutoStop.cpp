#include "SharedCore/model/SilenceAutoStop.h"

#include <array>

namespace quorvel {

namespace {
struct Row {
    SilenceAutoStop value;
    const char *raw;
    const char *displayName;
    double seconds; // 0: none
    const char *summary;
};
constexpr std::array<Row, 4> kRows{{
    {SilenceAutoStop::off, "off", "Off", 0, "Recording continues until you click Stop."},
    {SilenceAutoStop::relaxed, "relaxed", "Relaxed", 2.5, "Stops after about 2.5 seconds of silence."},
    {SilenceAutoStop::balanced, "balanced", "Balanced", 1.5, "Stops after about 1.5 seconds of silence."},
    {SilenceAutoStop::quick, "quick", "Quick", 0.8, "Stops after about 0.8 seconds of silence."},
}};
} // namespace

QString rawValue(SilenceAutoStop mode)
{
    return QString::fromUtf8(rowFor(kRows, mode).raw);
}

QString displayName(SilenceAutoStop mode)
{
    return QString::fromUtf8(rowFor(kRows, mode).displayName);
}

QString summary(SilenceAutoStop mode)
{
    return QString::fromUtf8(rowFor(kRows, mode).summary);
}

std::optional<double> silenceSeconds(SilenceAutoStop mode)
{
    const double seconds = rowFor(kRows, mode).seconds;
    if (seconds <= 0)
        return std::nullopt;
    return seconds;
}

template <> std::optional<SilenceAutoStop> fromRaw<SilenceAutoStop>(const QString &raw)
{
    return lookupRaw<SilenceAutoStop>(kRows, raw);
}

template <> QList<SilenceAutoStop> allCases<SilenceAutoStop>()
{
    return casesOf<SilenceAutoStop>(kRows);
}

} // namespace quorvel
