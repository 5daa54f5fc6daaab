#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace quorvel {

/// A wake nudge for one watch request.
struct WatchWakeNudge {
    QString requestID;

    /// {"kind": "watch.dictation.wake", "requestID": id}
    QVariantMap envelope() const;
    /// A nudge when "kind" is the wake kind and "requestID" a non-empty text; none otherwise.
    static std::optional<WatchWakeNudge> fromEnvelope(const QVariantMap &envelope);

    friend bool operator==(const WatchWakeNudge &, const WatchWakeNudge &) = default;
};

} // namespace quorvel
