#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QByteArray;

namespace quorvel::inference {

/// The decoder-only families this core runs.
enum class Architecture {
    llama, ///< SmolLM and other Llama-layout models ("llama")
    qwen2, ///< Qwen2 / Qwen2.5: bias on the Q, K and V projections ("qwen2")
    qwen3, ///< Qwen3: per-head RMSNorm on queries and keys ("qwen3")
};

/// Affine group quantisation as written by MLX: w = scale * code + bias per group of weights.
struct QuantizationConfig {
    int groupSize = 64;
    int bits = 4;
    bool operator==(const QuantizationConfig &) const = default;
};

/// The hyper-parameters of a model, read from its config.json.
struct ModelConfig {
    Architecture architecture = Architecture::llama;
    std::string modelType; ///< config.json "model_type" as written
    int hiddenSize = 0;
    int intermediateSize = 0;
    int layerCount = 0;
    int headCount = 0;
    int kvHeadCount = 0;
    int headDim = 0; ///< "head_dim", or hidden / heads when absent
    int vocabSize = 0;
    int maxPositions = 0; ///< "max_position_embeddings" (0 when absent)
    float rmsNormEps = 1e-6f;
    float ropeTheta = 10000.0f;
    bool tiedEmbeddings = false; ///< the output head reuses the token embedding
    bool attentionBias = false; ///< Q/K/V projections carry a bias (always for qwen2)
    bool qkNorm = false; ///< per-head RMSNorm of Q and K (qwen3)
    std::optional<int32_t> bosTokenId;
    std::vector<int32_t> eosTokenIds;
    std::optional<QuantizationConfig> quantization; ///< present for MLX-quantised folders

    /// Parses and checks config.json; throws InferenceError(invalidConfig / unsupportedModel).
    static ModelConfig fromJson(const QByteArray &json);

    /// Adds the end-of-sequence ids of a generation_config.json (chat models list their
    /// end-of-turn token there). The file is optional: unreadable content or ids outside the
    /// vocabulary are ignored.
    void mergeGenerationConfig(const QByteArray &json);

    /// Bytes of key/value cache one position takes (fp32 keys and values for every layer).
    std::size_t kvBytesPerPosition() const;

    bool operator==(const ModelConfig &) const = default;
};

} // namespace quorvel::inference
