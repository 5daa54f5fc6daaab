#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace quorvel::inference {
class Model;
}

namespace quorvel::llm {

/// One decoding stream of a loaded network: its key/value cache. Used by one thread at a time.
class DecodingStream
{
public:
    virtual ~DecodingStream() = default;
    /// Appends the tokens and returns the logits after the last one (valid until the next call).
    virtual std::span<const float> prefill(std::span<const int32_t> tokens, std::stop_token stop) = 0;
    virtual std::span<const float> step(int32_t token) = 0;
    /// Keeps the first `length` positions.
    virtual void truncate(int length) = 0;
    virtual int length() const = 0;
    /// Positions the stream can hold at most; its cache grows up to this as tokens arrive.
    virtual int capacity() const = 0;
    /// Bytes the stream holds now beyond the network's weights.
    virtual std::size_t bytes() const = 0;
    /// Grows the cache now to hold `positions` (e.g. a whole prompt). Throws
    /// LanguageModelException(memoryLimitExceeded) when that does not fit.
    virtual void reserve(int positions) { (void)positions; }
    /// The limit later growth is checked against (0: none).
    virtual void setMemoryLimit(std::size_t bytes) { (void)bytes; }
};

/// A loaded network as the runtime sees it; the inference core behind it (or a test double).
/// Immutable once loaded; streams may be used from any one thread each.
class LanguageModelBackend
{
public:
    virtual ~LanguageModelBackend() = default;
    virtual int vocabularySize() const = 0;
    /// "eos_token_id" of config.json (one or more).
    virtual std::vector<int32_t> endOfSequenceTokens() const = 0;
    /// Longest context the network was trained for (0: not stated).
    virtual int contextLength() const = 0;
    virtual std::size_t weightBytes() const = 0;
    /// Bytes a stream takes with this many positions allocated.
    virtual std::size_t streamBytes(int capacity) const = 0;
    /// A stream of up to `capacity` positions whose cache grows as tokens arrive. Throws
    /// LanguageModelException(memoryLimitExceeded), here or when the cache grows, once weights plus
    /// the stream would exceed `memoryLimit` bytes (0: no limit).
    virtual std::unique_ptr<DecodingStream> openStream(int capacity, std::size_t memoryLimit) const = 0;
};

struct BackendLoadOptions {
    std::size_t memoryLimit = 0; ///< 0: no limit
    std::function<void(double)> progress; ///< fraction of the weights read, on the loading thread
    std::stop_token stop;
};

/// Loads the network of a model folder (config.json + *.safetensors) with the inference core.
/// Throws LanguageModelException (invalidModel, unsupportedModel, memoryLimitExceeded) or
/// CancellationError.
std::shared_ptr<const LanguageModelBackend> loadInferenceBackend(const QString &folder,
                                                                 const BackendLoadOptions &options);
/// An inference-core model already in memory (benchmarks build random ones).
std::shared_ptr<const LanguageModelBackend> wrapInferenceModel(std::shared_ptr<const inference::Model> model);

} // namespace quorvel::llm
