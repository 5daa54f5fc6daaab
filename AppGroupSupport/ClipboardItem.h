#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QUuid>

namespace quorvel {

/// One entry of the shared clipboard history; identified by `id`, so equal texts stay distinct.
struct ClipboardItem {
    QUuid id;
    QString text;
    QDateTime timestamp;

    /// A new item: a random id and the current time.
    static ClipboardItem make(const QString &text);

    QJsonObject toJson() const;
    static ClipboardItem fromJson(const QJsonObject &object);

    friend bool operator==(const ClipboardItem &, const ClipboardItem &) = default;
};

size_t qHash(const ClipboardItem &item, size_t seed = 0);

} // namespace quorvel
