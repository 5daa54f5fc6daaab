#pragma once

#include "platform/inference/AlignedBuffer.h"
#include "platform/inference/Model.h"
#include "platform/inference/ModelConfig.h"
#include "platform/inference/WeightMatrix.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace quorvel::inference {

/// The key/value cache and working buffers of one Session. The cache grows in blocks of
/// kGrowthStep positions as tokens arrive, up to `capacity`. Layers that read another layer's
/// keys and values (Gemma 4) hold no cache of their own.
struct SessionState {
    // Tokens of a prompt run together: each pass reads every weight once and joins the pool about
    // twenty times per layer, so larger batches spend less on both (the working buffers grow by
    // about 300 KB per token of batch for Gemma 4 E2B, 80 KB for Qwen2.5-0.5B).
    static constexpr int kMaxBatch = 256;
    static constexpr int kGrowthStep = 256;

    int capacity = 0;
    int length = 0;
    int kvHeads = 0;
    bool half = false; ///< fp16 cache (halfKeys/halfValues) instead of fp32 (keys/values)
    std::vector<int> layerDims; ///< per layer: head size of its cache, 0 when it has none
    std::vector<AlignedBuffer<float>> keys; ///< per layer: [kvHeads][reserved[layer]][headDim]
    std::vector<AlignedBuffer<float>> values; ///< same layout
    std::vector<AlignedBuffer<std::uint16_t>> halfKeys, halfValues; ///< same layout, fp16
    /// Positions allocated per layer; equal unless an allocation failed halfway through a growth.
    std::vector<int> reserved;
    AlignedBuffer<float> hidden, normed, qkv, attention, projection, gateUp, activation;
    AlignedBuffer<float> ropeCos, ropeSin, logits;
    // Gemma 4: the rotary table of the global layers and the per-layer inputs.
    AlignedBuffer<float> globalRopeCos, globalRopeSin, perLayerInputs, perLayerScratch;
    QuantizedActivations scratch;
    QuantizedActivations feedForward; ///< the feed-forward's hidden row, quantised as it is computed

    /// Allocates the working buffers and a cache of `initial` positions.
    SessionState(const ModelConfig &config, int capacity, int initial);
    std::size_t bytes() const;
    /// Positions every layer can hold.
    int allocated() const;
    /// Grows every layer to hold `positions`, keeping the cached ones.
    void grow(int positions);
    /// Working buffers plus a cache of `positions` positions.
    static std::size_t bytesFor(const ModelConfig &config, int positions);
};

/// The weights of one decoder layer. Q, K and V are stacked in one matrix, as are gate and up.
struct DecoderLayer {
    std::vector<float> inputNorm, postAttentionNorm, queryNorm, keyNorm, qkvBias;
    WeightMatrix qkv, output, gateUp, down;
};

class ThreadPool;

/// Causal attention of a prompt's `n` query rows (the first at `position`; heads `headDim` apart in
/// rows `queryStride` apart) over fp32 caches of each key/value head (`headStride` floats apart,
/// rows `headDim` apart, the first row at position `keyStart`), on the pool. Each query sees the
/// last `window` positions up to its own; `groupHeads` query heads share a key/value head.
void attendPrompt(ThreadPool &pool, const float *queries, std::size_t queryStride, int n, int position, int heads,
                  int groupHeads, const float *keys, const float *values, std::size_t headStride, int keyStart,
                  int headDim, int window, float scale, float *out, std::size_t outStride);

/// Attention of one decoded token's `heads` query heads (`headDim` apart) over `length` cached
/// positions of fp32 or fp16 caches (each key/value head `headStride` elements apart, rows
/// `headDim` apart, `keys` and `values` pointing at the first visible row); `groupHeads` query
/// heads share a key/value head. A long cache is split into slices of positions that threads
/// attend for all heads of a group at once, so each reads a share of the cache and not all of it.
void attendToken(ThreadPool &pool, const float *query, int heads, int groupHeads, const float *keys,
                 const float *values, std::size_t headStride, int length, int headDim, float scale, float *out);
void attendToken(ThreadPool &pool, const float *query, int heads, int groupHeads, const std::uint16_t *keys,
                 const std::uint16_t *values, std::size_t headStride, int length, int headDim, float scale, float *out);

/// A decoder-only transformer (Llama, Qwen2, Qwen3 layouts) and its forward pass.
class Gemma4Decoder;

class Transformer
{
public:
    Transformer();
    ~Transformer();

    static std::unique_ptr<Transformer> load(const std::filesystem::path &folder, const LoadOptions &options);
    static std::unique_ptr<Transformer> random(const ModelConfig &config, WeightFormat weights, std::uint64_t seed,
                                               int groupSize);

    const ModelConfig &config() const { return m_config; }
    std::size_t weightBytes() const;
    /// Bytes of weights one decoded token reads (all of them but a table read one row at a time).
    std::size_t streamedBytesPerToken() const;

    /// Runs `count` (≤ kMaxBatch) tokens at the end of the cache and appends them; writes the
    /// logits of the last one to state.logits when `wantLogits`.
    void forward(SessionState &state, const int32_t *tokens, int count, bool wantLogits) const;

private:
    ModelConfig m_config;
    WeightMatrix m_embedding;
    WeightMatrix m_head; ///< empty when tied to the embedding
    std::vector<float> m_finalNorm;
    std::vector<DecoderLayer> m_layers;
    std::unique_ptr<Gemma4Decoder> m_gemma; ///< set for Gemma 4, which has its own layout

    friend class TransformerLoader;
};

} // namespace quorvel::inference
