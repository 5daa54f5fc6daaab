#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QUuid>

#include <optional>

namespace quorvel {

/// A finished dictation offered to the phone keyboard for insertion.
struct PendingDictationResult {
    QString text;
    QDateTime createdAt;
    bool autoInsertAllowed = false;
    std::optional<QUuid> recordingNonce;

    QJsonObject toJson() const;
    /// A missing or null "autoInsertAllowed" reads as false. Throws json::DecodingError.
    static PendingDictationResult fromJson(const QJsonObject &object);

    friend bool operator==(const PendingDictationResult &, const PendingDictationResult &) = default;
};

} // namespace quorvel
