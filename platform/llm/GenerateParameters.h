#pragma once

#include <cstdint>
#include <optional>

namespace quorvel::llm {

/// How a chat session samples its answer. The defaults are the runtime's own.
struct GenerateParameters {
    /// Most tokens to generate; none: until an end-of-turn token (or the context is full).
    std::optional<int> maxTokens;
    /// 0 picks the likeliest token every time.
    float temperature = 0.6f;
    /// Nucleus sampling: the smallest set of likeliest tokens whose probabilities reach this.
    float topP = 1.0f;
    /// Divides positive and multiplies negative logits of recently seen tokens; none: off.
    std::optional<float> repetitionPenalty;
    /// How many of the latest tokens (prompt included) the penalty looks at.
    int repetitionContextSize = 20;
    /// Prompt tokens evaluated per batch.
    int prefillStepSize = 512;
    /// Seed of the random source; none: seeded from the system.
    std::optional<uint64_t> seed;
};

} // namespace quorvel::llm
