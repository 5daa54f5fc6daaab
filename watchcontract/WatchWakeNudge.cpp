#include "watchcontract/WatchWakeNudge.h"

#include "watchcontract/WatchMessageKeys.h"

namespace quorvel {

namespace {
std::optional<QString> textEntry(const QVariantMap &map, const QString &key)
{
    const auto it = map.constFind(key);
    if (it == map.constEnd() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}
} // namespace

QVariantMap WatchWakeNudge::envelope() const
{
    return {{WatchWakeNudgeKey::kind, WatchWakeNudgeKey::kindWakeNudge}, {WatchWakeNudgeKey::requestID, requestID}};
}

std::optional<WatchWakeNudge> WatchWakeNudge::fromEnvelope(const QVariantMap &envelope)
{
    if (textEntry(envelope, WatchWakeNudgeKey::kind) != WatchWakeNudgeKey::kindWakeNudge)
        return std::nullopt;
    const auto requestID = textEntry(envelope, WatchWakeNudgeKey::requestID);
    if (!requestID || requestID->isEmpty())
        return std::nullopt;
    return WatchWakeNudge{*requestID};
}

} // namespace quorvel
