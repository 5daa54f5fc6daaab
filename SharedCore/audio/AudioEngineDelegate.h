#pragma once

#include <vector>

namespace quorvel {

class AudioEngine;

/// Receives every converted block (16 kHz mono float) on the capture thread, in capture order.
/// It must return at once: the capture thread never waits. The engine holds it weakly.
class AudioEngineDelegate
{
public:
    virtual ~AudioEngineDelegate() = default;
    virtual void audioEngineDidCapture(AudioEngine &engine, const std::vector<float> &samples) = 0;
};

} // namespace quorvel
