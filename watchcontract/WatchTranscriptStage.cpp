#include "watchcontract/WatchTranscriptStage.h"

namespace quorvel {

QString rawValue(WatchTranscriptStage stage)
{
    return stage == WatchTranscriptStage::interim ? QStringLiteral("interim") : QStringLiteral("final");
}

template <> std::optional<WatchTranscriptStage> fromRaw<WatchTranscriptStage>(const QString &raw)
{
    if (raw == QLatin1String("interim"))
        return WatchTranscriptStage::interim;
    if (raw == QLatin1String("final"))
        return WatchTranscriptStage::final_;
    return std::nullopt;
}

template <> QList<WatchTranscriptStage> allCases<WatchTranscriptStage>()
{
    return {WatchTranscriptStage::interim, WatchTranscriptStage::final_};
}

} // namespace quorvel
