#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

/// The networks and steps of the Linux speaker diarizer: log mel filter-bank features, a
/// segmentation network with powerset output (bidirectional LSTM stack and linear heads), a
/// ResNet speaker-embedding network with statistics pooling, and clustering of the embeddings.
namespace quorvel::speech::diarizer {

constexpr int sampleRate = 16000;
constexpr int featureHop = 160; ///< 10 ms frames
constexpr int featureWindow = 400;
constexpr int featureFftSize = 512; ///< the 25 ms frame padded at its end
constexpr int melCount = 80;

/// 80 log mel filter-bank energies every 10 ms in Kaldi's way (25 ms frames inside the signal,
/// samples on the 16-bit scale), frames × 80 row-major; frameCount gets the number of frames.
std::vector<float> filterBank(std::span<const float> samples, int &frameCount);

/// Speaker activity per frame over one chunk of 16 kHz audio: a learnable band-pass filter bank
/// and two convolutions (each max-pooled, instance-normalised, leaky-ReLU), a bidirectional LSTM
/// stack and linear heads, giving log probabilities of the powerset classes (no speaker, each
/// speaker alone, each pair...).
class SegmentationNetwork
{
public:
    /// Loads sincnet.{wav_norm1d, conv1d.<k>, norm1d.<k>}, lstm.{weight,bias}_{ih,hh}_l<k>[_reverse],
    /// linear.<k> and classifier tensors, with or without a "model." prefix, from safetensors or a
    /// PyTorch checkpoint. Throws InferenceError on missing tensors or wrong shapes.
    static std::unique_ptr<SegmentationNetwork> load(const std::filesystem::path &file, int speakers,
                                                     int maxSimultaneous);
    ~SegmentationNetwork();

    int classCount() const;
    int speakerCount() const;
    /// For each class, the set of speakers it stands for (bit mask).
    const std::vector<unsigned> &classSpeakers() const;
    /// Output frames for this many samples (0 when shorter than one receptive field).
    int frameCount(std::size_t samples) const;
    /// Samples between two output frames, and the samples one output frame sees.
    int frameStep() const;
    int receptiveField() const;
    /// samples → frameCount(samples) × classCount log probabilities.
    std::vector<float> forward(std::span<const float> samples) const;

private:
    struct Impl;
    explicit SegmentationNetwork(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

/// A ResNet over (frequency, time) of filter-bank features with batch norm, residual blocks,
/// mean-and-standard-deviation pooling over time and a linear embedding layer.
class EmbeddingNetwork
{
public:
    /// Loads conv1, bn1, layer<L>.<B>.{conv1,bn1,conv2,bn2,shortcut.0,shortcut.1} and seg_1, with or
    /// without a "resnet." prefix, from safetensors or a PyTorch checkpoint. Throws InferenceError
    /// on missing tensors or wrong shapes.
    static std::unique_ptr<EmbeddingNetwork> load(const std::filesystem::path &file);
    ~EmbeddingNetwork();

    int featureSize() const;
    int embeddingSize() const;
    /// frames × featureSize features (mean-normalised over time here) → one embedding.
    std::vector<float> forward(std::span<const float> features, int frames) const;

private:
    struct Impl;
    explicit EmbeddingNetwork(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

struct ClusteringOptions {
    /// Average-linkage merging stops when the closest clusters are further apart (1 - cosine).
    double threshold = 0.6;
    /// Members are moved to the nearest cluster centroid this many times after merging.
    int reassignmentPasses = 2;
};

/// Agglomerative clustering of embeddings (count × dimension) under cosine distance, then members
/// reassigned to the nearest centroid. Labels are numbered by first appearance.
std::vector<int> clusterEmbeddings(std::span<const float> embeddings, int count, int dimension,
                                   const ClusteringOptions &options = {});

struct PipelineOptions {
    double chunkSeconds = 10; ///< the segmentation network sees the recording this much at a time
    int minEmbeddingFrames = 30; ///< a chunk's speaker with less speech (10 ms filter-bank frames) gets no embedding (and no turns)
    int maxEmbeddingFrames = 300; ///< filter-bank frames spread over the speaker's speech in a chunk
    double joinGapSeconds = 0.1; ///< a speaker's turns closer than this become one
    ClusteringOptions clustering;
};

/// One turn of one speaker, numbered by first appearance.
struct Turn {
    int speaker = 0;
    double start = 0; ///< seconds
    double end = 0;
};

/// The whole diarization of 16 kHz mono samples on the inference core's thread pool: chunks are
/// segmented, each chunk's speakers embedded, the embeddings clustered and the frames of each
/// cluster joined into turns, sorted by start. Throws std::invalid_argument for empty or
/// non-finite audio, CancellationError when `stop` is requested.
std::vector<Turn> diarize(const SegmentationNetwork &segmentation, const EmbeddingNetwork &embedding,
                          std::span<const float> samples, const PipelineOptions &options = {},
                          std::stop_token stop = {});

} // namespace quorvel::speech::diarizer
