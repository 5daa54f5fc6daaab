#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QUuid>

#include <optional>

namespace quorvel {

/// A request to refine a text in a style, handed from one application of the group to another.
/// `style` is passed through unchecked.
struct PendingRefinementPayload {
    std::optional<QUuid> token;
    QString text;
    QString style;
    QDateTime createdAt;

    QJsonObject toJson() const;
    static PendingRefinementPayload fromJson(const QJsonObject &object);
};

} // namespace quorvel
