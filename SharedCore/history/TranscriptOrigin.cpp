#include "SharedCore/history/TranscriptOrigin.h"

#include <array>

namespace quorvel {

namespace {
struct Row {
    TranscriptOrigin value;
    const char *raw;
};
constexpr std::array<Row, 3> kRows{{
    {TranscriptOrigin::iphone, "iphone"},
    {TranscriptOrigin::watch, "watch"},
    {TranscriptOrigin::macOS, "mac"},
}};
} // namespace

QString rawValue(TranscriptOrigin origin)
{
    return QString::fromUtf8(rowFor(kRows, origin).raw);
}

template <> std::optional<TranscriptOrigin> fromRaw<TranscriptOrigin>(const QString &raw)
{
    return lookupRaw<TranscriptOrigin>(kRows, raw);
}

template <> QList<TranscriptOrigin> allCases<TranscriptOrigin>()
{
    return casesOf<TranscriptOrigin>(kRows);
}

} // namespace quorvel
