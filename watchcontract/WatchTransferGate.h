#pragma once

#include <QDateTime>

namespace quorvel {

/// The activation state of the connection between the devices.
enum class WatchSessionActivation { notActivated, inactive, activated };

namespace WatchTransferGate {
/// Only an activated session may start a transfer.
inline bool canStartTransfer(WatchSessionActivation activation)
{
    return activation == WatchSessionActivation::activated;
}
} // namespace WatchTransferGate

namespace WatchStallClock {
/// Stalled once `threshold` seconds (inclusive) have passed since the capture ended.
inline bool isStalled(const QDateTime &captureEndedAt, const QDateTime &now, double threshold)
{
    return double(captureEndedAt.msecsTo(now)) / 1000.0 >= threshold;
}
} // namespace WatchStallClock

} // namespace quorvel
