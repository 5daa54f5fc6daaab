#pragma once

#include "SharedCore/engines/TimedTranscript.h"

#include <QCoroTask>
#include <QString>

#include <stop_token>
#include <vector>

namespace quorvel {

/// What both speech engines offer: load (fetching the models first when needed), unload, and
/// turning 16 kHz mono samples into text or into word-timed text. `stop` is the calling task's
/// cancellation; a cancelled load ends with CancellationError.
class SpeechTranscriber
{
public:
    virtual ~SpeechTranscriber() = default;
    virtual bool isLoaded() const = 0;
    virtual QCoro::Task<void> load(std::stop_token stop = {}) = 0;
    virtual QCoro::Task<void> unload() = 0;
    virtual QCoro::Task<QString> transcribe(std::vector<float> samples) = 0;
    virtual QCoro::Task<TimedTranscript> transcribeTimed(std::vector<float> samples) = 0;
};

} // namespace quorvel
