#pragma once

#include <QString>

namespace quorvel {

/// One recognised word with its time span, in seconds from the first transcribed sample.
struct TimedWord {
    QString text;
    double start = 0;
    double end = 0;

    bool operator==(const TimedWord &) const = default;
};

} // namespace quorvel
