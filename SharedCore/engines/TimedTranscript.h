#pragma once

#include "SharedCore/engines/TimedWord.h"

#include <QList>
#include <QString>

#include <optional>

namespace quorvel {

/// A speech engine's whole transcript with its word timings; `words` is absent when the engine
/// gave no timings at all (an empty list means it gave timings but no words).
struct TimedTranscript {
    QString text;
    std::optional<QList<TimedWord>> words;

    bool operator==(const TimedTranscript &) const = default;
};

} // namespace quorvel
