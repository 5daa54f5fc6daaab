#pragma once

#include "platform/llm/GenerateParameters.h"

#include <cstdint>
#include <deque>
#include <random>
#include <span>
#include <vector>

namespace quorvel::llm {

/// Picks the next token from a row of logits: repetition penalty over the latest tokens, then
/// greedy (temperature 0) or temperature + top-p sampling from a seeded source.
class Sampler
{
public:
    explicit Sampler(const GenerateParameters &parameters);

    /// Remembers tokens the repetition penalty looks at (the prompt, then each generated token).
    void observe(std::span<const int32_t> tokens);
    void observe(int32_t token) { observe(std::span<const int32_t>(&token, 1)); }

    /// `logits` is modified in place (penalty, temperature).
    int32_t sample(std::span<float> logits);

private:
    GenerateParameters m_parameters;
    std::deque<int32_t> m_recent;
    std::mt19937_64 m_random;
    std::vector<std::pair<float, int32_t>> m_scratch;
};

/// The HF/CTRL penalty: a positive logit is divided by `penalty`, a negative one multiplied, once
/// per distinct token in `recent`.
void applyRepetitionPenalty(std::span<float> logits, std::span<const int32_t> recent, float penalty);

} // namespace quorvel::llm
