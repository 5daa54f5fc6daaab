#pragma once

#include <QDateTime>
#include <QJsonObject>

namespace quorvel {

/// A watch recording waiting to be transcribed; its audio is `audioFileName` in "PendingWatchAudio".
struct PendingWatchTranscription {
    QString requestID;
    QString audioFileName;
    QDateTime capturedAt;
    bool userStopped = false;

    QJsonObject toJson() const;
    static PendingWatchTranscription fromJson(const QJsonObject &object);

    friend bool operator==(const PendingWatchTranscription &, const PendingWatchTranscription &) = default;
};

} // namespace quorvel
