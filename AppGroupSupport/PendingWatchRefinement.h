#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QUuid>

#include <optional>

namespace quorvel {

/// A raw watch transcript waiting for its refinement, keyed by the watch request.
struct PendingWatchRefinement {
    QString requestID;
    QString raw;
    std::optional<QUuid> historyEntryID;
    QDateTime capturedAt;

    QJsonObject toJson() const;
    static PendingWatchRefinement fromJson(const QJsonObject &object);

    friend bool operator==(const PendingWatchRefinement &, const PendingWatchRefinement &) = default;
};

} // namespace quorvel
