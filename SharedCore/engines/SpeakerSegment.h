#pragma once

#include <QString>

namespace quorvel {

/// One diarizer turn: the diarizer's own speaker identifier and the span in seconds.
struct SpeakerSegment {
    QString speakerId;
    double start = 0;
    double end = 0;

    bool operator==(const SpeakerSegment &) const = default;
};

} // namespace quorvel
