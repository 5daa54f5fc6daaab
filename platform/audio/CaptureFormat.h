#pragma once

#include <QString>

namespace quorvel {

/// The shortest decimal form of a rate that reads back as the same double, with at least one
/// fractional digit: 44100.0, 0.0, -1.0, 22050.5.
QString formatSampleRate(double rate);

/// A PCM format of 32-bit float samples: rate, channel count and sample layout.
struct CaptureFormat {
    double sampleRate = 0;
    int channelCount = 0;
    bool interleaved = true;

    /// "<44100.0 Hz, 2 ch, Float32, interleaved>"
    QString description() const;
    bool operator==(const CaptureFormat &) const = default;
};

} // namespace quorvel
