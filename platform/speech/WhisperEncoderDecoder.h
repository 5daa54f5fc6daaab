#pragma once

#include "platform/inference/AlignedBuffer.h"
#include "platform/inference/Model.h"
#include "platform/inference/WeightMatrix.h"
#include "platform/speech/WhisperFrontEnd.h"

#include <QByteArray>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::speech {

/// The hyper-parameters of a Whisper checkpoint in the hub's transformers layout: config.json plus
/// the decoding facts of generation_config.json.
struct WhisperConfig {
    int melCount = 80;
    int width = 0; ///< "d_model"
    int encoderLayers = 0;
    int encoderHeads = 0;
    int encoderFfn = 0;
    int decoderLayers = 0;
    int decoderHeads = 0;
    int decoderFfn = 0;
    int vocabSize = 0;
    int sourcePositions = 1500; ///< encoder positions; a window is twice as many mel frames
    int targetPositions = 448;
    bool scaleEmbedding = false;

    // generation_config.json (all optional)
    std::vector<std::pair<int, int>> alignmentHeads; ///< (decoder layer, head)
    std::map<std::string, int32_t> languageTokens; ///< "<|en|>" → id
    std::map<std::string, int32_t> taskTokens; ///< "transcribe" → id
    std::optional<int32_t> noTimestampsToken;
    std::optional<int32_t> startToken; ///< "decoder_start_token_id"
    std::optional<int32_t> endToken; ///< "eos_token_id"
    std::optional<bool> multilingual;
    std::vector<int32_t> suppressTokens;
    std::vector<int32_t> beginSuppressTokens;
    std::optional<int> maxInitialTimestampIndex;

    int windowFrames() const { return 2 * sourcePositions; }
    /// Parses and checks both files (`generation` may be empty); throws InferenceError
    /// (invalidConfig, unsupportedModel).
    static WhisperConfig fromJson(const QByteArray &config, const QByteArray &generation = {});
};

struct WhisperLayer {
    std::vector<float> attentionNorm, attentionNormBias;
    inference::WeightMatrix qkv; ///< q, k, v stacked (k has no bias)
    std::vector<float> qkvBias;
    inference::WeightMatrix output;
    std::vector<float> outputBias;
    // Decoder only: cross-attention over the encoder output.
    std::vector<float> crossNorm, crossNormBias;
    inference::WeightMatrix crossQuery, crossKeyValue; ///< keys and values stacked
    std::vector<float> crossQueryBias, crossKeyValueBias, crossOutputBias;
    inference::WeightMatrix crossOutput;
    std::vector<float> mlpNorm, mlpNormBias;
    inference::WeightMatrix fc1, fc2;
    std::vector<float> fc1Bias, fc2Bias;
};

class WhisperEncoderDecoder;

/// The decoder's caches for one audio window: the cross-attention keys and values of the encoder
/// output and the self-attention cache of the tokens so far.
class WhisperDecoderState
{
public:
    int length() const { return m_length; }
    /// Drops cached tokens from position `length` on (a new decoding of the same window).
    void truncate(int length);
    std::size_t bytes() const;

private:
    friend class WhisperEncoderDecoder;
    int m_length = 0;
    int m_sourceLength = 0;
    /// Per layer: fp32 [source][2·width] for a float model, else fp16 [2][head][source][headDim]
    /// (half the reads of every step, each head's in one piece).
    std::vector<inference::AlignedBuffer<float>> m_crossKeyValues;
    std::vector<inference::AlignedBuffer<std::uint16_t>> m_crossKeyValuesHalf;
    std::vector<inference::AlignedBuffer<float>> m_selfKeys, m_selfValues; ///< per layer [target][width]
};

/// A loaded Whisper encoder–decoder, immutable once loaded and shared by every decoding.
class WhisperEncoderDecoder
{
public:
    /// Loads a folder holding config.json, generation_config.json (optional) and *.safetensors.
    /// Float weights are quantised to 8 bits under `automatic`. Throws InferenceError for missing,
    /// damaged, misshapen or unsupported files, CancellationError when the stop token fires.
    static std::shared_ptr<const WhisperEncoderDecoder> load(const std::filesystem::path &folder,
                                                    const inference::LoadOptions &options = {});
    /// Random weights of the given shape (benchmarks).
    static std::shared_ptr<const WhisperEncoderDecoder> random(const WhisperConfig &config, inference::WeightFormat weights,
                                                      std::uint64_t seed = 1);

    ~WhisperEncoderDecoder();
    const WhisperConfig &config() const { return m_config; }
    std::size_t weightBytes() const;

    /// Runs the encoder over one window (melCount × windowFrames()); returns
    /// [sourcePositions][width].
    std::vector<float> encode(const LogMel &mel) const;

    /// A decoder state for one encoded window (computes every layer's cross-attention keys and values).
    std::unique_ptr<WhisperDecoderState> startDecoding(const std::vector<float> &encoded) const;

    /// Appends `count` tokens to the state and writes logits: of every new token when
    /// `allLogits` ([count][vocab]), else of the last one only ([vocab]). When `crossAttention`
    /// is given it receives, for each alignment head, the pre-softmax cross-attention scores of
    /// each new token: [head][count][sourcePositions]. Throws InferenceError(invalidArgument) on
    /// a token out of range or a full cache.
    void decode(WhisperDecoderState &state, const int32_t *tokens, int count, float *logits, bool allLogits,
                std::vector<float> *crossAttention = nullptr) const;

private:
    WhisperEncoderDecoder() = default;
    friend class WhisperLoader;

    WhisperConfig m_config;
    inference::WeightMatrix m_conv1, m_conv2; ///< [width][channels·3]
    std::vector<float> m_conv1Bias, m_conv2Bias;
    std::vector<float> m_encoderPositions; ///< [sourcePositions][width]
    std::vector<WhisperLayer> m_encoder;
    std::vector<float> m_encoderNorm, m_encoderNormBias;
    inference::WeightMatrix m_embedding; ///< [vocab][width], also the output head
    std::vector<float> m_decoderPositions; ///< [targetPositions][width]
    std::vector<WhisperLayer> m_decoder;
    std::vector<float> m_decoderNorm, m_decoderNormBias;
};

} // namespace quorvel::speech
