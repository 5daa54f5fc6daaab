#pragma once

#include "platform/inference/WeightMatrix.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

/// Parakeet TDT: a FastConformer encoder, an LSTM prediction network and a joint network that
/// predicts a token and how many encoder frames to advance (Token-and-Duration Transducer), read
/// from a NeMo checkpoint's parameters in safetensors form.
namespace quorvel::speech::parakeet {

/// The preprocessor section of the checkpoint's config.
struct FrontEndConfig {
    int sampleRate = 16000;
    int nFft = 512;
    int windowLength = 400; ///< samples
    int hopLength = 160; ///< samples
    int melBins = 128;
    float preemphasis = 0.97f;
    double logGuard = 1.0 / (1 << 24); ///< added before the logarithm
    bool normalizePerFeature = true;
};

struct EncoderConfig {
    int featuresIn = 128;
    int layers = 24;
    int dModel = 1024;
    int heads = 8;
    int ffDim = 4096;
    int convKernel = 9;
    int subsamplingChannels = 256;
    int subsamplingFactor = 8; ///< a power of two; one stride-2 stage per factor of two
    bool xscaling = true; ///< inputs scaled by sqrt(dModel) before the first layer
    bool useBias = true;
};

struct DecoderConfig {
    int vocabularySize = 8192; ///< without the blank, which takes the next index
    int predHidden = 640;
    int predLayers = 2;
    int jointHidden = 640;
    std::vector<int> durations{0, 1, 2, 3, 4};
    int maxSymbolsPerFrame = 10;
};

struct Config {
    FrontEndConfig frontEnd;
    EncoderConfig encoder;
    DecoderConfig decoder;
    /// The pieces the config lists itself ("joint.vocabulary"), if any.
    std::vector<QString> vocabulary;

    /// Reads the checkpoint's config in JSON form. Throws InferenceError(invalidConfig) for a
    /// missing or inconsistent value and (unsupportedModel) for a variant this code does not run.
    static Config fromJson(const QByteArray &json);
    /// Seconds per encoder frame.
    double frameSeconds() const { return double(frontEnd.hopLength) * encoder.subsamplingFactor / frontEnd.sampleRate; }
    int samplesPerFrame() const { return frontEnd.hopLength * encoder.subsamplingFactor; }
};

/// One decoded token: its id, the encoder frame it was emitted at, the frames it covers
/// (its predicted duration) and the probability of the chosen token.
struct DecodedToken {
    int id = 0;
    int64_t frame = 0;
    int duration = 0;
    float confidence = 0;
};

/// The prediction network's state between decoding steps, carried across windows of long audio.
struct PredictorState {
    std::vector<float> hidden; ///< layers × predHidden
    std::vector<float> cell;
    std::vector<float> output; ///< the last layer's output for `lastToken`
    int lastToken = -1; ///< -1 before the first token
    int64_t nextFrame = 0; ///< the frame decoding continues at (TDT may skip past a window)
};

class Model
{
public:
    ~Model();

    /// Loads config.json and model.safetensors from `folder`, with the vocabulary of vocab.txt or,
    /// without one, of the config. Matrices are kept as `format` (8-bit groups by default; fp32
    /// for reference checks). Convolution weights may be stored channels-first (PyTorch) or
    /// channels-last (MLX); the LSTM as PyTorch or MLX names it.
    static std::unique_ptr<Model> load(const std::filesystem::path &folder,
                                       inference::MatrixFormat format = inference::MatrixFormat::q8);

    const Config &config() const { return m_config; }
    /// SentencePiece pieces by id ("▁the", "s", …).
    const std::vector<QString> &vocabulary() const { return m_vocabulary; }
    int blankId() const { return m_config.decoder.vocabularySize; }
    std::size_t weightBytes() const;

    /// The encoder: features [frames][melBins] in, [returned frames][dModel] out. A stop request
    /// is noticed between layers (CancellationError).
    std::vector<float> encode(const float *features, int frames, int *outFrames, std::stop_token stop = {}) const;
    /// Encoder frames for `featureFrames` feature frames.
    int encodedLength(int featureFrames) const;

    PredictorState initialState() const;
    /// One step of the prediction network: feeds `token` (or the start symbol for -1) and
    /// updates the state's hidden, cell and output.
    void predict(int token, PredictorState &state) const;
    /// The joint network's logits (tokens, blank, then durations) for one encoder frame's
    /// projection and one predictor output.
    void joint(const float *encoderProjection, const float *predictorOutput, float *logits) const;
    /// The joint network's encoder projection of `frames` encoder frames ([frames][jointHidden]).
    std::vector<float> projectEncoder(const float *encoded, int frames) const;

    /// Greedy TDT decoding of encoder frames [firstFrame, endFrame) of `encoded`, whose row 0 is
    /// frame `frameOffset` of the whole recording. Continues from `state` and appends tokens.
    void decode(const float *encoded, int frames, int64_t frameOffset, int64_t endFrame, PredictorState &state,
                std::vector<DecodedToken> &tokens) const;

private:
    Model() = default;
    struct Weights;
    Config m_config;
    std::vector<QString> m_vocabulary;
    std::unique_ptr<Weights> m_w;
};

} // namespace quorvel::speech::parakeet
