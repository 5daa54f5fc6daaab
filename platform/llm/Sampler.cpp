/*
 * Picks a token id from a row of logits, either the largest one or a random draw weighted by
 * probability. Callers feed tokens to observe, which keeps a bounded window; sample first adjusts
 * the logits of tokens in that window, returns early for greedy picking, and otherwise builds
 * candidate weights in m_scratch, trims them by top-p and draws. Draws advance the generator, so a
 * fixed seed repeats its results for the same sequence of calls.
 */
#include "platform/llm/Sampler.h"

#include "platform/inference/Kernels.h"

#include <algorithm>
#include <cmath>

#include <QtGlobal>
#include <unordered_set>

namespace quorvel::llm {

namespace {

int32_t argmax(std::span<const float> logits)
{
    return inference::kernels::argmax(logits.data(), int(logits.size()));
}

} // namespace

void applyRepetitionPenalty(std::span<float> logits, std::span<const int32_t> recent, float penalty)
{
    std::unordered_set<int32_t> seen;
    for (int32_t token : recent) {
        // The range test comes first, so a foreign id reaches neither the set nor the index below.
        if (token < 0 || size_t(token) >= logits.size() || !seen.insert(token).second)
            continue;
        float &logit = logits[size_t(token)];
        // With a penalty of 1.25 both branches lower the score: 2.0 becomes 1.6 and -2.0 becomes
        // -2.5.
        logit = logit > 0 ? logit / penalty : logit * penalty;
    }
}

Sampler::Sampler(const GenerateParameters &parameters)
    : m_parameters(parameters)
    , m_random(parameters.seed ? *parameters.seed : std::random_device{}())
{ }

void Sampler::observe(std::span<const int32_t> tokens)
{
    const auto keep = size_t(std::max(0, m_parameters.repetitionContextSize));
    for (int32_t token : tokens) {
        m_recent.push_back(token);
        // With a context size of 0 a token is dropped right after it is added, which leaves the
        // penalty off.
        if (m_recent.size() > keep)
            m_recent.pop_front();
    }
}

int32_t Sampler::sample(std::span<float> logits)
{
    if (logits.empty())
        return 0;
    if (m_parameters.repetitionPenalty && *m_parameters.repetitionPenalty != 1.0f && !m_recent.empty()) {
        const std::vector<int32_t> recent(m_recent.begin(), m_recent.end());
        applyRepetitionPenalty(logits, recent, *m_parameters.repetitionPenalty);
    }

    if (m_parameters.temperature <= 0.0f)
        return argmax(logits);

    const float inverse = 1.0f / m_parameters.temperature;
    const float top = logits[size_t(argmax(logits))];
    if (!std::isfinite(top))
        return argmax(logits);
    m_scratch.clear();
    m_scratch.reserve(logits.size());
    double total = 0;
    for (size_t i = 0; i < logits.size(); ++i) {
        // Measured from the top logit the exponent is at most 0, so exp cannot overflow.
        const float scaled = (logits[i] - top) * inverse;
        if (!(scaled > -40.0f)) // below e^-40 of the top token: never drawn in practice
            continue;
        const float p = std::exp(scaled);
        {
            m_scratch.emplace_back(p, int32_t(i));
            total += p;
        }
    }

    size_t count = m_scratch.size();
    if (m_parameters.topP > 0.0f && m_parameters.topP < 1.0f) {
        // Only the head of the distribution matters: select a growing head (linear time) until
        // it holds the mass, and order just that head.
        const auto byProbability = [](const auto &a, const auto &b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        };
        // The weights are not normalised, so the goal scales with their sum: weights 1, 0.5, 0.25
        // and 0.25 with topP 0.7 want 1.4, which the first two reach.
        const double wanted = m_parameters.topP * total;
        size_t head = std::min<size_t>(m_scratch.size(), 64);
        for (;;) {
            std::nth_element(m_scratch.begin(), m_scratch.begin() + qsizetype(head) - 1, m_scratch.end(),
                             byProbability);
            double headMass = 0;
            for (size_t i = 0; i < head; ++i)
                headMass += m_scratch[i].first;
            if (headMass >= wanted || head == m_scratch.size())
                break;
            head = std::min(m_scratch.size(), head * 4);
        }
        std::sort(m_scratch.begin(), m_scratch.begin() + qsizetype(head), byProbability);
        const double target = wanted;
        double mass = 0;
        count = 0;
        while (count < m_scratch.size()) {
            mass += m_scratch[count].first;
            ++count;
            if (mass >= target)
                break;
        }
        // The draw below must span the kept weights alone.
        total = mass;
    }
    std::uniform_real_distribution<double> uniform(0.0, total);
    double pick = uniform(m_random);
    for (size_t i = 0; i < count; ++i) {
        pick -= m_scratch[i].first;
        if (pick < 0)
            return m_scratch[i].second;
    }
    // Rounding in the subtractions can leave pick at or just above 0 after the last candidate.
    return m_scratch[count - 1].second;
}

} // namespace quorvel::llm
