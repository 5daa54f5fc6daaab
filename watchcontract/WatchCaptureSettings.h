#pragma once

#include <QJsonObject>

#include <optional>

namespace quorvel {

/// The capture preferences that travel to the watch.
struct WatchCaptureSettings {
    std::optional<double> autoStopSilenceSeconds;
    bool hapticsEnabled = true;
    double maxCaptureSeconds = 120;

    /// {none, haptics on, 120 s}
    static WatchCaptureSettings defaultValue() { return {}; }

    QJsonObject toJson() const;
    QByteArray encoded() const;
    /// Throws json::DecodingError when "hapticsEnabled" or "maxCaptureSeconds" is missing or wrong.
    static WatchCaptureSettings fromJson(const QJsonObject &object);
    static WatchCaptureSettings decode(const QByteArray &bytes);

    friend bool operator==(const WatchCaptureSettings &, const WatchCaptureSettings &) = default;
};

} // namespace quorvel
