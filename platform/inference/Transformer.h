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

/// The key/value cache and working buffers of one Session.
struct SessionState {
    static constexpr int kMaxBatch = 64;

    int capacity = 0;
    int length = 0;
    std::vector<AlignedBuffer<float>> keys; ///< per layer: [kvHeads][capacity][headDim]
    std::vector<AlignedBuffer<float>> values; ///< same layout
    AlignedBuffer<float> hidden, normed, qkv, attention, projection, gateUp, activation;
    AlignedBuffer<float> ropeCos, ropeSin, logits;
    QuantizedActivations scratch;

    SessionState(const ModelConfig &config, int capacity);
    std::size_t bytes() const;
    static std::size_t bytesFor(const ModelConfig &config, int capacity);
};

/// The weights of one decoder layer. Q, K and V are stacked in one matrix, as are gate and up.
struct DecoderLayer {
    std::vector<float> inputNorm, postAttentionNorm, queryNorm, keyNorm, qkvBias;
    WeightMatrix qkv, output, gateUp, down;
};

/// A decoder-only transformer (Llama, Qwen2, Qwen3 layouts) and its forward pass.
class Transformer
{
public:
    static std::unique_ptr<Transformer> load(const std::filesystem::path &folder, const LoadOptions &options);
    static std::unique_ptr<Transformer> random(const ModelConfig &config, WeightFormat weights, std::uint64_t seed,
                                               int groupSize);

    const ModelConfig &config() const { return m_config; }
    std::size_t weightBytes() const;

    /// Runs `count` (≤ kMaxBatch) tokens at the end of the cache and appends them; writes the
    /// logits of the last one to state.logits when `wantLogits`.
    void forward(SessionState &state, const int32_t *tokens, int count, bool wantLogits) const;

private:
    ModelConfig m_config;
    WeightMatrix m_embedding;
    WeightMatrix m_head; ///< empty when tied to the embedding
    std::vector<float> m_finalNorm;
    std::vector<DecoderLayer> m_layers;

    friend class TransformerLoader;
};

} // namespace quorvel::inference
