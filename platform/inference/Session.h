#pragma once

#include "platform/inference/Model.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace quorvel::inference {

struct SessionState;

/// One decoding stream over a Model: its key/value cache and working buffers. Not thread-safe;
/// use one Session per thread. The numeric work runs on the core's shared ThreadPool.
class Session
{
public:
    /// A session whose cache holds up to `capacity` positions. The cache starts with one block of
    /// positions (less when the limit allows less) and grows as tokens arrive; model weights plus
    /// what the session holds must stay within `memoryLimit` bytes (0: no limit). Throws
    /// InferenceError(memoryLimit) when not even one position fits, and
    /// InferenceError(invalidArgument) for a capacity below 1.
    Session(std::shared_ptr<const Model> model, int capacity, std::size_t memoryLimit = 0);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /// Appends `tokens` to the cache (in batches) and returns the logits of the last one
    /// (vocabSize floats, valid until the next call). Throws InferenceError(invalidArgument) for an
    /// empty list, a token out of range or a cache overflow, InferenceError(memoryLimit) when the
    /// cache cannot grow to hold them within the memory limit (nothing is appended in these cases),
    /// and CancellationError when `stop` fires between batches (the cache keeps the batches done).
    std::span<const float> prefill(std::span<const int32_t> tokens, std::stop_token stop = {});
    /// Appends one token and returns its logits.
    std::span<const float> step(int32_t token);

    /// Grows the cache now to hold `positions` (at most the capacity), e.g. a whole prompt before
    /// it is prefilled in parts. Throws InferenceError(memoryLimit) when that does not fit.
    void reserve(int positions);
    /// The limit later growth is checked against (0: none).
    void setMemoryLimit(std::size_t memoryLimit);
    std::size_t memoryLimit() const;

    /// Forgets every position. The allocated cache is kept for reuse.
    void reset();
    /// Keeps the first `length` positions (no-op when already shorter). The allocated cache is kept.
    void truncate(int length);

    int length() const; ///< positions in the cache
    int capacity() const; ///< positions the cache can hold at most
    int allocated() const; ///< positions the cache holds memory for now
    /// Bytes this session holds (allocated cache plus working buffers), not counting the model's
    /// weights.
    std::size_t bytes() const;
    /// Weights plus this session: what decoding with it keeps in memory.
    std::size_t totalBytes() const;

    const Model &model() const;

private:
    void ensureRoom(int positions);
    /// Up to `wanted` positions within the memory limit; throws when `needed` do not fit.
    int positionsToAllocate(int needed, int wanted) const;

    std::shared_ptr<const Model> m_model;
    std::unique_ptr<SessionState> m_state;
    std::size_t m_memoryLimit = 0;
};

} // namespace quorvel::inference
