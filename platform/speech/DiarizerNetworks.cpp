/*
 * Turns a mono recording into a list of speaker turns. diarize() cuts the samples into chunks,
 * lets the segmentation network mark which local speakers are active in each frame, and turns each
 * local speaker's filter-bank frames into a voice vector with the embedding network.
 * clusterEmbeddings() then groups the vectors of all chunks, so that local speakers sharing a
 * group become one global speaker whose frames are joined into turns. Both networks take their
 * layer sizes from the tensor shapes found by load(), and their const forward() keeps nothing
 * between calls, so the worker threads share one instance. Blocks are row-major floats: time is
 * the last axis in the convolutions and the first in the recurrent and dense layers.
 */
#include "platform/speech/DiarizerNetworks.h"

#include "platform/inference/InferenceError.h"
#include "platform/inference/SafeTensors.h"
#include "platform/inference/TorchCheckpoint.h"
#include "platform/speech/Spectrogram.h"
#include "platform/inference/ThreadPool.h"
#include "support/Async.h"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <stdexcept>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <string>

namespace quorvel::speech::diarizer {

using inference::InferenceError;
using inference::InferenceErrorCode;
using inference::TensorFile;
using inference::TensorView;

namespace {

// Being noreturn, it lets callers use a pointer straight after checking it for null, without a
// return of their own.
[[noreturn]] void fail(InferenceErrorCode code, const std::string &text)
{
    throw InferenceError(code, QString::fromStdString(text));
}

/// A tensor converted to float32, checked against the expected shape (-1: any).
std::vector<float> tensor(const TensorFile &file, const std::string &name, std::vector<int64_t> shape,
                          std::vector<int64_t> *actual = nullptr)
{
    const TensorView *view = file.find(name);
    if (!view)
        fail(InferenceErrorCode::missingTensor, file.path().filename().string() + ": no tensor " + name);
    // The rank is compared first, because the loop reads view->shape at each expected index and
    // would run past a tensor with fewer dimensions. An expected {-1, 60, -1} accepts 60x60x5 but
    // neither 60x60 nor 60x80x5.
    bool matches = view->shape.size() == shape.size();
    for (std::size_t i = 0; matches && i < shape.size(); ++i)
        matches = shape[i] < 0 || shape[i] == view->shape[i];
    if (!matches) {
        std::string text;
        for (int64_t d : view->shape)
        {
            if (!text.empty())
                text += 'x';
            text += std::to_string(d);
        }
        fail(InferenceErrorCode::missingTensor,
             file.path().filename().string() + ": tensor " + name + " has the wrong shape (" + text + ")");
    }
    // Hands the real sizes back to the load functions, which derive layer widths from the
    // dimensions they passed as -1.
    if (actual)
        *actual = view->shape;
    return inference::toFloats(*view);
}

// Passing an error_code makes a path that cannot be examined count as missing instead of throwing
// filesystem_error; a folder is refused as well.
std::unique_ptr<TensorFile> open(const std::filesystem::path &path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        fail(InferenceErrorCode::unreadableFile, path.string() + " is missing");
    return inference::openTensorFile(path);
}

/// The mean of n values and the sum of their squared distances from it.
std::pair<double, double> meanAndSquares(const float *x, int n)
{
    // Summed in double because a row can be a whole chunk of samples, where a float sum would lose
    // precision. n must be positive, since the mean divides by it.
    double mean = 0;
    for (int i = 0; i < n; ++i)
        mean += x[i];
    mean /= n;
    double squares = 0;
    for (int i = 0; i < n; ++i)
        squares += (x[i] - mean) * (x[i] - mean);
    // The squares stay undivided because the callers differ: instanceNorm() divides by n, the
    // pooling of the embedding network by n - 1.
    return {mean, squares};
}

/// out (rows × n) = in (rows × k) · weightᵀ (weight n × k) + bias
void linear(const float *in, int rows, int k, const std::vector<float> &weight, const std::vector<float> &bias, int n,
            float *out)
{
    // Each output row starts as a copy of the bias and the product is added on top (the second
    // 1.0f is the factor on `out`), so earlier contents of `out` do not matter.
    for (int r = 0; r < rows; ++r)
        std::memcpy(out + std::size_t(r) * n, bias.data(), std::size_t(n) * 4);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, n, k, 1.0f, in, k, weight.data(), k, 1.0f, out, n);
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Features

std::vector<float> filterBank(std::span<const float> samples, int &frameCount)
{
    // Kaldi's fbank as the published embedding networks were trained on: 25 ms frames inside the
    // signal, DC removed, pre-emphasis 0.97, a Hamming window, 512-point power spectrum, 80 mel
    // triangles from 20 Hz to Nyquist laid out on the mel scale, log floored at float epsilon.
    static const auto fbank = [] {
        // The tables are built on the first call and reused afterwards. Initialisation of a
        // function-local static runs once even when several worker threads arrive together; the
        // others wait for it.
        struct Front {
            std::unique_ptr<PowerSpectrogram> spectrogram;
            std::vector<float> window;
            std::vector<float> filters; // bins × mels (transposed for the product)
            int bins = 0;
        } front;
        StftOptions stft;
        stft.fftSize = featureFftSize;
        // With hop equal to the FFT size and no padding, spectrogram frame f covers exactly the
        // f-th prepared block. The window is all ones because the Hamming window has already been
        // applied to the samples.
        stft.hopLength = featureFftSize; // frames are prepared here, one after another
        stft.window.assign(featureFftSize, 1.0f);
        stft.padding = StftOptions::Padding::none;
        front.spectrogram = std::make_unique<PowerSpectrogram>(stft);
        front.bins = front.spectrogram->binCount();
        front.window.resize(featureWindow);
        // The symmetric form, divided by length - 1, so both ends come to 0.54 - 0.46 = 0.08 and
        // the middle to 1.
        for (int n = 0; n < featureWindow; ++n)
            front.window[n] = float(0.54 - 0.46 * std::cos(2 * M_PI * n / (featureWindow - 1)));
        auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
        // A triangle spans two steps of `delta` and neighbours overlap by one, so melCount
        // triangles need melCount + 1 steps: 80 triangles share 81 steps between 20 Hz and
        // Nyquist.
        const double low = mel(20.0), high = mel(sampleRate / 2.0), delta = (high - low) / (melCount + 1);
        front.filters.assign(std::size_t(front.bins) * melCount, 0.0f);
        for (int m = 0; m < melCount; ++m) {
            const double left = low + m * delta, centre = left + delta, right = centre + delta;
            for (int b = 0; b < featureFftSize / 2; ++b) { // the Nyquist bin gets no weight
                const double at = mel(double(b) * sampleRate / featureFftSize);
                // The lower of the rising and the falling slope, measured in mel rather than
                // hertz. Halfway up the left side it is min(0.5, 1.5) = 0.5, at the centre 1, and
                // outside the triangle it is negative, which the test below leaves at zero.
                const double weight = std::min((at - left) / (centre - left), (right - at) / (right - centre));
                if (weight > 0)
                    front.filters[std::size_t(b) * melCount + m] = float(weight);
            }
        }
        return front;
    }();
    // The length is compared before subtracting because size() is unsigned and would wrap around
    // for a short signal. For a window of 400 and a hop of 160, 720 samples give 1 + 320 / 160 = 3
    // frames; samples after the last full window are ignored.
    frameCount = samples.size() < std::size_t(featureWindow) ? 0 : 1 + int((samples.size() - featureWindow) / featureHop);
    if (frameCount <= 0) {
        frameCount = 0;
        return {};
    }
    // Zero-filled, so the part of each block behind the window is the zero padding up to the FFT
    // size.
    std::vector<float> frames(std::size_t(frameCount) * featureFftSize, 0.0f);
    for (int f = 0; f < frameCount; ++f) {
        const float *in = samples.data() + std::size_t(f) * featureHop;
        float *out = frames.data() + std::size_t(f) * featureFftSize;
        double mean = 0;
        for (int n = 0; n < featureWindow; ++n)
            mean += in[n];
        mean /= featureWindow;
        // The 16-bit scale keeps the log energies in the range the published networks expect.
        float previous = float((in[0] - mean) * 32768.0);
        // `previous` holds the sample before windowing, so pre-emphasis works on the plain signal.
        // It starts as the first sample itself, which makes the first output 0.03 times that
        // sample.
        for (int n = 0; n < featureWindow; ++n) {
            const float x = float((in[n] - mean) * 32768.0);
            out[n] = (x - 0.97f * previous) * fbank.window[n];
            previous = x;
        }
    }
    const std::vector<float> power = fbank.spectrogram->compute(frames);
    std::vector<float> out(std::size_t(frameCount) * melCount);
    // power (frames × bins) times filters (bins × mels) gives one row of band energies per frame,
    // the layout EmbeddingNetwork::forward() takes.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, frameCount, melCount, fbank.bins, 1.0f, power.data(),
                fbank.bins, fbank.filters.data(), melCount, 0.0f, out.data(), melCount);
    // Without the floor, digital silence would give log(0) = -infinity and spoil the band means
    // taken later; with it, the lowest value is about -15.9.
    for (float &v : out)
        v = std::log(std::max(v, std::numeric_limits<float>::epsilon()));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Segmentation

namespace {
// Added to the variance so that a constant row, such as pure silence, is not divided by zero.
constexpr float instanceNormEpsilon = 1e-5f;

/// Each row (channel) of a channels × frames block normalised over time, then scaled and shifted.
void instanceNorm(float *x, int channels, int frames, const std::vector<float> &weight, const std::vector<float> &bias)
{
    // Folds (x - mean) / sqrt(var + epsilon) · weight + bias into one scale and one shift per row.
    // The statistics cover the whole row, so the result for a frame depends on all the audio
    // passed in together with it.
    for (int c = 0; c < channels; ++c) {
        float *row = x + std::size_t(c) * frames;
        const auto [mean, squares] = meanAndSquares(row, frames);
        const double var = squares / frames;
        const float scale = float(weight[std::size_t(c)] / std::sqrt(var + instanceNormEpsilon));
        const float shift = float(bias[std::size_t(c)] - mean * scale);
        for (int t = 0; t < frames; ++t)
            row[t] = row[t] * scale + shift;
    }
}

// Positive values pass unchanged and the others are multiplied by 0.01: -2 becomes -0.02.
void leakyRelu(float *x, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        x[i] = x[i] > 0 ? x[i] : 0.01f * x[i];
}

/// Non-overlapping max over `pool` frames of every row; a remainder at the end is dropped.
std::vector<float> maxPool(const std::vector<float> &x, int channels, int frames, int pool, int &pooled)
{
    // Integer division: 10 frames with a pool of 3 give 3, and frame 9 is ignored. Fewer frames
    // than `pool` give 0 and an empty result, which frontEnd() checks for.
    pooled = frames / pool;
    std::vector<float> out(std::size_t(channels) * pooled);
    for (int c = 0; c < channels; ++c) {
        const float *row = x.data() + std::size_t(c) * frames;
        float *dst = out.data() + std::size_t(c) * pooled;
        for (int t = 0; t < pooled; ++t)
            dst[t] = *std::max_element(row + t * pool, row + t * pool + pool);
    }
    return out;
}
} // namespace

struct SegmentationNetwork::Impl {
    // One reading direction of a recurrent layer. weightIh is 4·hidden × input and weightHh
    // 4·hidden × hidden, with the four gates stacked in the order runDirection() unpacks them. The
    // two biases can be summed at load time because both are added to the same gate values.
    struct Direction {
        std::vector<float> weightIh, weightHh, bias; // bias = bias_ih + bias_hh
    };
    // Both directions read the same input and write side by side into one row, so the next layer's
    // input is 2·hidden wide.
    struct Layer {
        int input = 0;
        Direction forward, backward;
    };
    // The weight is out × in, as linear() expects it.
    struct Dense {
        std::vector<float> weight, bias;
        int in = 0, out = 0;
    };
    /// A convolution over time of a channels × frames block, without padding.
    struct Conv1d {
        int in = 0, out = 0, kernel = 0, stride = 1;
        std::vector<float> weight; // out × (in·kernel)
        std::vector<float> bias;
        // Instance normalisation of this convolution's output, one value per output channel,
        // applied after the pooling.
        std::vector<float> normWeight, normBias;
    };
    static constexpr int pool = 3;
    static constexpr int sincStride = 10;

    std::vector<float> waveNormWeight, waveNormBias;
    std::vector<Conv1d> convs; // the band-pass filter bank first
    int hidden = 0;
    std::vector<Layer> layers;
    std::vector<Dense> heads;
    Dense classifier;
    int speakers = 0;
    // Entry k is the bit mask of the speakers active in class k (bit s for speaker s), in the same
    // order as the classifier's outputs.
    std::vector<unsigned> classSpeakers;

    /// Band-pass filters from their learned edges, as the filter bank was trained: windowed
    /// sinc differences, a cosine (even) and a sine (odd) filter per band, each scaled by its width.
    static std::vector<float> bandPassFilters(const std::vector<float> &lowHz, const std::vector<float> &bandHz, int kernel)
    {
        // The learned edges may have either sign; their absolute values are added to these
        // minimums. Learned values of 30 and -100 give low = 50 + 30 = 80 Hz and high = 80 + 50 +
        // 100 = 230 Hz, a band of 150 Hz.
        constexpr double minLowHz = 50, minBandHz = 50;
        const int bands = int(lowHz.size());
        const int half = kernel / 2;
        std::vector<float> filters(std::size_t(2 * bands) * kernel);
        for (int b = 0; b < bands; ++b) {
            const double low = minLowHz + std::abs(double(lowHz[std::size_t(b)]));
            const double high = std::clamp(low + minBandHz + std::abs(double(bandHz[std::size_t(b)])), minLowHz, sampleRate / 2.0);
            const double band = high - low;
            // The even filters of all bands come first, then the odd ones, so band b fills output
            // channels b and bands + b.
            float *even = filters.data() + std::size_t(b) * kernel;
            float *odd = filters.data() + std::size_t(bands + b) * kernel;
            // Only the left half is computed and then mirrored, with the sign flipped for the odd
            // filter. The loop stops before the middle, where n is 0 and the quotient would be 0 /
            // 0; the limits there are written in by hand below.
            for (int j = 0; j < half; ++j) {
                const double n = 2 * M_PI * (j - half) / sampleRate;
                const double window = 0.54 - 0.46 * std::cos(2 * M_PI * j / (kernel - 1));
                const double left = (std::sin(high * n) - std::sin(low * n)) / (n / 2) * window / (2 * band);
                const double leftOdd = (std::cos(low * n) - std::cos(high * n)) / (n / 2) * window / (2 * band);
                even[j] = float(left);
                even[kernel - 1 - j] = float(left);
                odd[j] = float(leftOdd);
                odd[kernel - 1 - j] = float(-leftOdd);
            }
            even[half] = 1.0f; // 2·band / (2·band)
            odd[half] = 0.0f;
        }
        return filters;
    }

    /// in (conv.in × frames) → conv.out × outFrames, computed a block of output frames at a time
    /// so the unfolded input stays small.
    static std::vector<float> convolve(const Conv1d &conv, const std::vector<float> &in, int frames, int &outFrames)
    {
        // Only positions where the kernel fits entirely count: 991 frames with kernel 251 and
        // stride 10 give 740 / 10 + 1 = 75. A shorter input gives 0 frames and an empty result.
        outFrames = frames < conv.kernel ? 0 : (frames - conv.kernel) / conv.stride + 1;
        std::vector<float> out(std::size_t(conv.out) * outFrames);
        const int depth = conv.in * conv.kernel;
        // Bounds the unfolded block to about 131072 floats: with 60 input channels and a kernel of
        // 5, depth is 300 and 436 output frames are done at a time. At least one frame is taken,
        // so the loop advances.
        const int block = std::max(1, (1 << 17) / depth);
        std::vector<float> columns;
        for (int t0 = 0; t0 < outFrames; t0 += block) {
            const int cols = std::min(block, outFrames - t0);
            columns.resize(std::size_t(depth) * cols);
            // Unfolds the input so that column t holds the samples under the kernel at output
            // frame t0 + t, ordered by channel and then kernel position like a row of `weight`.
            // The convolution thereby becomes one matrix product.
            for (int c = 0; c < conv.in; ++c)
                for (int k = 0; k < conv.kernel; ++k) {
                    const float *src = in.data() + std::size_t(c) * frames + std::size_t(t0) * conv.stride + k;
                    float *dst = columns.data() + std::size_t(c * conv.kernel + k) * cols;
                    for (int t = 0; t < cols; ++t)
                        dst[t] = src[std::size_t(t) * conv.stride];
                }
            // The product below adds to `out`, so the bias goes in first. The filter bank has an
            // empty bias and starts from zero.
            for (int o = 0; o < conv.out; ++o)
                std::fill_n(out.data() + std::size_t(o) * outFrames + t0, cols, conv.bias.empty() ? 0.0f : conv.bias[std::size_t(o)]);
            // The leading dimension is outFrames while only `cols` columns are written: each block
            // fills its own slice, from t0 on, of every output channel.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, conv.out, cols, depth, 1.0f, conv.weight.data(), depth,
                        columns.data(), cols, 1.0f, out.data() + t0, outFrames);
        }
        return out;
    }

    /// The filter bank and convolutions: samples → features × frames.
    std::vector<float> frontEnd(std::span<const float> samples, int &frames) const
    {
        // Works on a copy, since the normalisation changes the samples in place and the caller's
        // span is read-only.
        std::vector<float> x(samples.begin(), samples.end());
        instanceNorm(x.data(), 1, int(x.size()), waveNormWeight, waveNormBias);
        int length = int(x.size());
        for (std::size_t k = 0; k < convs.size(); ++k) {
            int convolved = 0, pooled = 0;
            std::vector<float> y = convolve(convs[k], x, length, convolved);
            // Only the band-pass outputs are rectified, and this must happen before the pooling,
            // which would otherwise keep just the positive peaks.
            if (k == 0)
                for (float &v : y)
                    v = std::abs(v);
            x = maxPool(y, convs[k].out, convolved, pool, pooled);
            length = pooled;
            // Stops before instanceNorm() divides by a length of zero. forward() recognises the
            // case by `frames` being 0.
            if (length <= 0)
                break;
            instanceNorm(x.data(), convs[k].out, length, convs[k].normWeight, convs[k].normBias);
            leakyRelu(x.data(), x.size());
        }
        frames = std::max(0, length);
        return x;
    }

    // Runs one direction of an LSTM layer over all frames. The state starts at zero and passes
    // from frame to frame, while each result goes to the row of its own frame t, so both
    // directions line up in time. outStride is the full row width, which leaves room for the other
    // direction beside it.
    void runDirection(const Direction &d, const float *in, int frames, int input, bool reverse, float *out,
                      int outStride) const
    {
        const int gates = 4 * hidden;
        std::vector<float> projected(std::size_t(frames) * gates);
        // The input's share of the gates does not depend on the state, so it is computed for all
        // frames in one product. The state's share has to be added frame by frame, because it
        // needs the previous h.
        linear(in, frames, input, d.weightIh, d.bias, gates, projected.data());
        std::vector<float> h(hidden, 0.0f), c(hidden, 0.0f);
        for (int step = 0; step < frames; ++step) {
            const int t = reverse ? frames - 1 - step : step;
            float *g = projected.data() + std::size_t(t) * gates;
            // Adds weightHh · h to the gate values already in g. It must finish before the loop
            // below, which overwrites h.
            cblas_sgemv(CblasRowMajor, CblasNoTrans, gates, hidden, 1.0f, d.weightHh.data(), hidden, h.data(), 1,
                        1.0f, g, 1);
            // The gates lie in four runs of `hidden` values: input, forget, candidate cell,
            // output. The cell is updated before h because h is read from the new cell: with f =
            // 0.5, c = 2, i = 1 and a candidate of 0.5, c becomes 1.5 and h = o · tanh(1.5).
            for (int j = 0; j < hidden; ++j) {
                const float i = sigmoid(g[j]);
                const float f = sigmoid(g[hidden + j]);
                const float cell = std::tanh(g[2 * hidden + j]);
                const float o = sigmoid(g[3 * hidden + j]);
                c[j] = f * c[j] + i * cell;
                h[j] = o * std::tanh(c[j]);
            }
            std::memcpy(out + std::size_t(t) * outStride, h.data(), std::size_t(hidden) * 4);
        }
    }
};

SegmentationNetwork::SegmentationNetwork(std::unique_ptr<Impl> impl)
    : m(std::move(impl))
{ }
// Defined here, where Impl is complete, as the unique_ptr member needs the full type to delete it.
SegmentationNetwork::~SegmentationNetwork() = default;

// Builds the network from the file, taking each layer's input width from the output of the layer
// before, so a file whose layers do not fit together is refused here rather than failing in
// forward(). The speaker counts come from the caller and must agree with the classifier's size.
std::unique_ptr<SegmentationNetwork> SegmentationNetwork::load(const std::filesystem::path &path, int speakers,
                                                               int maxSimultaneous)
{
    const auto file = open(path);
    auto impl = std::make_unique<Impl>();
    // The limit of 8 keeps the enumeration below to at most 256 masks, each fitting easily in an
    // unsigned.
    if (speakers < 1 || speakers > 8 || maxSimultaneous < 1 || maxSimultaneous > speakers)
        fail(InferenceErrorCode::invalidConfig, "the segmentation speaker counts are out of range");
    impl->speakers = speakers;
    for (int size = 0; size <= maxSimultaneous; ++size) // classes ordered by set size, then lexicographically
        for (unsigned mask = 0; mask < (1u << speakers); ++mask)
            if (std::popcount(mask) == size)
                impl->classSpeakers.push_back(mask);
    // Lexicographic order of combinations within a size: sort by the speakers' indices.
    auto begin = impl->classSpeakers.begin();
    for (int size = 0; size <= maxSimultaneous; ++size) {
        auto end = std::find_if(begin, impl->classSpeakers.end(),
                                [size](unsigned m) { return std::popcount(m) != size; });
        // Masks are compared at the lowest speaker index where they differ, and the one holding
        // that speaker comes first. Plain numeric order is not enough: for pairs out of four
        // speakers it gives 3, 5, 6, 9, 10, 12, but {0,3} = 9 belongs before {1,2} = 6, so the
        // result is 3, 5, 9, 6, 10, 12.
        std::sort(begin, end, [](unsigned a, unsigned b) {
            for (int s = 0; s < 32; ++s) {
                const bool inA = a & (1u << s), inB = b & (1u << s);
                if (inA != inB)
                    return inA;
            }
            return false;
        });
        begin = end;
    }

    // Checkpoints converted for other trainers keep the network under "model.".
    const std::string p = file->find("model.sincnet.wav_norm1d.weight") ? "model." : "";
    std::vector<int64_t> shape;
    impl->waveNormWeight = tensor(*file, p + "sincnet.wav_norm1d.weight", {1});
    impl->waveNormBias = tensor(*file, p + "sincnet.wav_norm1d.bias", {1});
    {
        const std::string bank = p + "sincnet.conv1d.0.filterbank.";
        const auto low = tensor(*file, bank + "low_hz_", {-1, 1}, &shape);
        // Must come after the low edges, whose count is now in `shape`: there has to be one width
        // per band.
        const auto band = tensor(*file, bank + "band_hz_", {shape[0], 1});
        int kernel = 251;
        if (const TensorView *n = file->find(bank + "n_"); n && n->shape.size() == 2 && n->shape[1] > 0 && n->shape[1] < 4096)
            kernel = int(2 * n->shape[1] + 1); // the half time axis the filters were trained with
        Impl::Conv1d sinc;
        sinc.in = 1;
        // Two filters per band, the even and the odd one.
        sinc.out = int(2 * shape[0]);
        sinc.kernel = kernel;
        sinc.stride = Impl::sincStride;
        sinc.weight = Impl::bandPassFilters(low, band, kernel);
        impl->convs.push_back(std::move(sinc));
    }
    // Convolutions are numbered from 1 in the file, as 0 is the filter bank, and the first missing
    // number ends the list. Their stride stays at the default of 1.
    for (int k = 1; file->find(p + "sincnet.conv1d." + std::to_string(k) + ".weight"); ++k) {
        Impl::Conv1d conv;
        const std::string name = p + "sincnet.conv1d." + std::to_string(k);
        conv.in = impl->convs.back().out;
        conv.weight = tensor(*file, name + ".weight", {-1, conv.in, -1}, &shape);
        conv.out = int(shape[0]);
        conv.kernel = int(shape[2]);
        if (conv.kernel <= 0 || conv.kernel > 64)
            fail(InferenceErrorCode::missingTensor, name + ".weight has the wrong shape");
        conv.bias = tensor(*file, name + ".bias", {conv.out});
        impl->convs.push_back(std::move(conv));
    }
    // Normalisation k belongs to convolution k with the filter bank as number 0, so this waits
    // until all convolutions are known.
    for (std::size_t k = 0; k < impl->convs.size(); ++k) {
        const std::string name = p + "sincnet.norm1d." + std::to_string(k);
        impl->convs[k].normWeight = tensor(*file, name + ".weight", {impl->convs[k].out});
        impl->convs[k].normBias = tensor(*file, name + ".bias", {impl->convs[k].out});
    }

    for (int layer = 0;; ++layer) {
        const std::string suffix = "_l" + std::to_string(layer);
        if (!file->find(p + "lstm.weight_ih" + suffix))
            break;
        Impl::Layer l;
        for (int reverse = 0; reverse < 2; ++reverse) {
            const std::string s = suffix + (reverse ? "_reverse" : "");
            auto &d = reverse ? l.backward : l.forward;
            // The first layer reads the convolution channels, later ones both directions of the
            // layer before. `hidden` is still 0 on the first pass, which is why it is not used
            // there.
            const int input = layer == 0 ? impl->convs.back().out : 2 * impl->hidden;
            d.weightIh = tensor(*file, p + "lstm.weight_ih" + s, {-1, input}, &shape);
            // The four gates are stacked in the first dimension, so it must be a multiple of 4:
            // 512 rows mean a hidden size of 128. The first forward weight settles `hidden`, and
            // the remaining weights are checked against it.
            if (layer == 0 && !reverse) {
                if (shape[0] % 4 != 0 || shape[0] == 0)
                    fail(InferenceErrorCode::missingTensor, "lstm.weight_ih_l0 has the wrong shape");
                impl->hidden = int(shape[0] / 4);
            }
            if (shape[0] != 4 * impl->hidden)
                fail(InferenceErrorCode::missingTensor, "lstm.weight_ih" + s + " has the wrong shape");
            l.input = input;
            d.weightHh = tensor(*file, p + "lstm.weight_hh" + s, {4 * impl->hidden, impl->hidden});
            d.bias = tensor(*file, p + "lstm.bias_ih" + s, {4 * impl->hidden});
            const auto b = tensor(*file, p + "lstm.bias_hh" + s, {4 * impl->hidden});
            for (std::size_t i = 0; i < b.size(); ++i)
                d.bias[i] += b[i];
        }
        impl->layers.push_back(std::move(l));
    }
    if (impl->layers.empty())
        fail(InferenceErrorCode::missingTensor, path.filename().string() + ": no tensor " + p + "lstm.weight_ih_l0");
    // Carried through the dense layers so that each is checked against the output size of the one
    // before, and the classifier against the last. Without dense layers the classifier reads the
    // recurrent output directly.
    int width = 2 * impl->hidden;
    for (int k = 0; file->find(p + "linear." + std::to_string(k) + ".weight"); ++k) {
        Impl::Dense dense;
        const std::string name = p + "linear." + std::to_string(k);
        dense.weight = tensor(*file, name + ".weight", {-1, width}, &shape);
        dense.in = width;
        dense.out = int(shape[0]);
        dense.bias = tensor(*file, name + ".bias", {dense.out});
        width = dense.out;
        impl->heads.push_back(std::move(dense));
    }
    // The output count must equal the number of speaker sets: 3 speakers with at most 2 at once
    // need 1 + 3 + 3 = 7. Other counts passed to load() are refused here instead of mislabelling
    // frames.
    impl->classifier.weight = tensor(*file, p + "classifier.weight", {int64_t(impl->classSpeakers.size()), width});
    impl->classifier.bias = tensor(*file, p + "classifier.bias", {int64_t(impl->classSpeakers.size())});
    impl->classifier.in = width;
    impl->classifier.out = int(impl->classSpeakers.size());
    return std::unique_ptr<SegmentationNetwork>(new SegmentationNetwork(std::move(impl)));
}

int SegmentationNetwork::classCount() const { return m->classifier.out; }
int SegmentationNetwork::speakerCount() const { return m->speakers; }
const std::vector<unsigned> &SegmentationNetwork::classSpeakers() const { return m->classSpeakers; }

// Repeats the length arithmetic of convolve() and maxPool() without running them, and has to stay
// in step with them: diarize() sizes its activity by this number and reads that many rows of
// forward(). For kernels 251, 5, 5, 991 samples go 75, 25, 21, 7, 3 and end at 1.
int SegmentationNetwork::frameCount(std::size_t samples) const
{
    int64_t length = int64_t(samples);
    for (const auto &conv : m->convs) {
        length = length < conv.kernel ? 0 : (length - conv.kernel) / conv.stride + 1;
        length /= Impl::pool;
    }
    return int(std::max<int64_t>(0, length));
}

// Samples between the starts of neighbouring output frames: the product of all strides and pools.
// The filter bank and two further convolutions give 10·3 · 3 · 3 = 270.
int SegmentationNetwork::frameStep() const
{
    int step = 1;
    for (const auto &conv : m->convs)
        step *= conv.stride * Impl::pool;
    return step;
}

// Samples that one output frame covers, found by walking back from a single frame and undoing the
// pooling before the convolution. With kernels 251, 5, 5 this goes 1, 3, 7, 21, 25, 75, 991. It is
// also the shortest input for which frameCount() gives 1.
int SegmentationNetwork::receptiveField() const
{
    int field = 1;
    for (auto it = m->convs.rbegin(); it != m->convs.rend(); ++it) {
        field = (field - 1) * Impl::pool + Impl::pool;
        field = (field - 1) * it->stride + it->kernel;
    }
    return field;
}

// Returns frames × classes natural-log probabilities. The whole input is seen at once by the
// normalisation and the backward layers, so splitting it elsewhere changes the values.
std::vector<float> SegmentationNetwork::forward(std::span<const float> samples) const
{
    int frames = 0;
    const std::vector<float> features = m->frontEnd(samples, frames);
    if (frames <= 0)
        throw std::invalid_argument("the audio is shorter than the segmentation network's receptive field");
    // channels × frames → frames × channels for the recurrent layers
    int width = m->convs.back().out;
    std::vector<float> current(std::size_t(frames) * width);
    for (int c = 0; c < width; ++c)
        for (int t = 0; t < frames; ++t)
            current[std::size_t(t) * width + c] = features[std::size_t(c) * frames + t];
    std::vector<float> next;
    for (const auto &layer : m->layers) {
        next.assign(std::size_t(frames) * 2 * m->hidden, 0.0f);
        m->runDirection(layer.forward, current.data(), frames, width, false, next.data(), 2 * m->hidden);
        // Starts `hidden` floats into the rows, so that each frame holds the forward state
        // followed by the backward state.
        m->runDirection(layer.backward, current.data(), frames, width, true, next.data() + m->hidden, 2 * m->hidden);
        current.swap(next);
        width = 2 * m->hidden;
    }
    for (const auto &dense : m->heads) {
        next.assign(std::size_t(frames) * dense.out, 0.0f);
        linear(current.data(), frames, dense.in, dense.weight, dense.bias, dense.out, next.data());
        leakyRelu(next.data(), next.size());
        current.swap(next);
    }
    const int classes = classCount();
    next.assign(std::size_t(frames) * classes, 0.0f);
    linear(current.data(), frames, m->classifier.in, m->classifier.weight, m->classifier.bias, classes, next.data());
    for (int t = 0; t < frames; ++t) {
        float *row = next.data() + std::size_t(t) * classes;
        // Log-softmax. The largest value is subtracted before exponentiating, so the exponents are
        // at most 0 and cannot overflow. A row {2, 2} gives sum = 2 and logSum = 2.693, leaving
        // -0.693 for each class, a probability of one half.
        const float top = *std::max_element(row, row + classes);
        double sum = 0;
        for (int k = 0; k < classes; ++k)
            sum += std::exp(double(row[k] - top));
        const float logSum = top + float(std::log(sum));
        for (int k = 0; k < classes; ++k)
            row[k] -= logSum;
    }
    return next;
}

// ---------------------------------------------------------------------------------------------
// Embedding

namespace {
// A two-dimensional convolution with zero padding. The batch normalisation that followed it in
// training is already part of its weight and bias, so apply() is a single matrix product.
struct Conv {
    int in = 0, out = 0, kernel = 3, stride = 1, pad = 1;
    std::vector<float> weight; // out × (in·k·k), batch norm folded in
    std::vector<float> bias;

    /// input: in × height × width → output: out × ho × wo
    std::vector<float> apply(const std::vector<float> &input, int height, int width, int &ho, int &wo,
                             std::vector<float> &columns) const
    {
        // With kernel 3 and pad 1, as with kernel 1 and pad 0, this is (height - 1) / stride + 1:
        // 80 rows become 80 at stride 1 and 40 at stride 2.
        ho = (height + 2 * pad - kernel) / stride + 1;
        wo = (width + 2 * pad - kernel) / stride + 1;
        std::vector<float> output(std::size_t(out) * ho * wo);
        const int depth = in * kernel * kernel;
        // Output rows a block at a time keep the unfolded input small.
        const int rowsPerBlock = std::max(1, int(std::size_t(1) << 18) / std::max(1, depth * wo));
        for (int r0 = 0; r0 < ho; r0 += rowsPerBlock) {
            const int rows = std::min(rowsPerBlock, ho - r0);
            const int cols = rows * wo;
            // Refilled with zeros for each block: the loops below skip positions outside the
            // image, and those must read as padding rather than as values left by an earlier
            // block. The buffer comes from the caller so that its memory is reused between layers.
            columns.assign(std::size_t(depth) * cols, 0.0f);
            for (int c = 0; c < in; ++c)
                for (int ky = 0; ky < kernel; ++ky)
                    for (int kx = 0; kx < kernel; ++kx) {
                        float *dst = columns.data() + std::size_t((c * kernel + ky) * kernel + kx) * cols;
                        for (int r = 0; r < rows; ++r) {
                            const int y = (r0 + r) * stride - pad + ky;
                            if (y < 0 || y >= height)
                                continue;
                            const float *src = input.data() + (std::size_t(c) * height + y) * width;
                            float *line = dst + std::size_t(r) * wo;
                            for (int x = 0; x < wo; ++x) {
                                const int sx = x * stride - pad + kx;
                                if (sx >= 0 && sx < width)
                                    line[x] = src[sx];
                            }
                        }
                    }
            for (int o = 0; o < out; ++o)
                std::fill_n(output.data() + std::size_t(o) * ho * wo + std::size_t(r0) * wo, cols, bias[o]);
            // A row of the output matrix is a whole channel of ho · wo values, and the block fills
            // `cols` of them starting at output row r0.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out, cols, depth, 1.0f, weight.data(), depth,
                        columns.data(), cols, 1.0f, output.data() + std::size_t(r0) * wo, ho * wo);
        }
        return output;
    }
};

// Loads a convolution together with its batch normalisation. At inference the latter is the linear
// map gamma · (y - mean) / sqrt(var + 1e-5) + beta, so it can be folded into the weights and a
// bias.
Conv loadConv(const TensorFile &file, const std::string &conv, const std::string &norm, int in, int kernel,
              int stride)
{
    std::vector<int64_t> shape;
    Conv c;
    c.weight = tensor(file, conv + ".weight", {-1, in, kernel, kernel}, &shape);
    c.in = in;
    c.out = int(shape[0]);
    c.kernel = kernel;
    c.stride = stride;
    // Keeps the image size at stride 1 for odd kernels: pad 1 for a kernel of 3, none for 1.
    c.pad = kernel / 2;
    const auto gamma = tensor(file, norm + ".weight", {c.out});
    const auto beta = tensor(file, norm + ".bias", {c.out});
    const auto mean = tensor(file, norm + ".running_mean", {c.out});
    const auto var = tensor(file, norm + ".running_var", {c.out});
    c.bias.resize(c.out);
    const int depth = in * kernel * kernel;
    for (int o = 0; o < c.out; ++o) {
        if (var[o] < 0)
            fail(InferenceErrorCode::malformedFile, norm + ".running_var is negative");
        // With gamma 2, var 4, mean 3 and beta 1, scale is about 1 and the bias 1 - 3 · 1 = -2. A
        // negative variance is refused beforehand, since its root would generally turn the channel
        // into NaN.
        const float scale = gamma[o] / std::sqrt(var[o] + 1e-5f);
        for (int i = 0; i < depth; ++i)
            c.weight[std::size_t(o) * depth + i] *= scale;
        c.bias[o] = beta[o] - mean[o] * scale;
    }
    return c;
}
} // namespace

struct EmbeddingNetwork::Impl {
    // A residual block: two convolutions whose result is added to the block's input. The shortcut
    // brings the input to the same shape where stride or channel count change; without it the
    // input is added as it is.
    struct Block {
        Conv conv1, conv2;
        std::optional<Conv> shortcut;
    };
    Conv stem;
    std::vector<Block> blocks;
    int features = 0;
    // Channels × remaining frequency rows at the end of the blocks: the number of time series that
    // are averaged.
    int pooledChannels = 0;
    std::vector<float> projection, projectionBias;
    int embedding = 0;
};

EmbeddingNetwork::EmbeddingNetwork(std::unique_ptr<Impl> impl)
    : m(std::move(impl))
{ }
EmbeddingNetwork::~EmbeddingNetwork() = default;

// Follows the residual layers as far as their names go on in the file, then checks the projection
// against what those layers produce. Shapes that do not fit raise InferenceError.
std::unique_ptr<EmbeddingNetwork> EmbeddingNetwork::load(const std::filesystem::path &path)
{
    const auto file = open(path);
    const std::string prefix = file->find("resnet.conv1.weight") ? "resnet." : "";
    auto impl = std::make_unique<Impl>();
    impl->stem = loadConv(*file, prefix + "conv1", prefix + "bn1", 1, 3, 1);
    int channels = impl->stem.out;
    int downsampling = 1;
    for (int layer = 1; file->find(prefix + "layer" + std::to_string(layer) + ".0.conv1.weight"); ++layer) {
        for (int block = 0;; ++block) {
            const std::string name = prefix + "layer" + std::to_string(layer) + "." + std::to_string(block);
            if (!file->find(name + ".conv1.weight"))
                break;
            // Each layer after the first halves frequency and time in its first block.
            // `downsampling` collects these strides, so four layers give 8.
            const int stride = (block == 0 && layer > 1) ? 2 : 1;
            Impl::Block b;
            b.conv1 = loadConv(*file, name + ".conv1", name + ".bn1", channels, 3, stride);
            b.conv2 = loadConv(*file, name + ".conv2", name + ".bn2", b.conv1.out, 3, 1);
            if (file->find(name + ".shortcut.0.weight"))
                b.shortcut = loadConv(*file, name + ".shortcut.0", name + ".shortcut.1", channels, 1, stride);
            else if (stride != 1 || b.conv1.out != channels)
                fail(InferenceErrorCode::missingTensor, path.filename().string() + ": no tensor " + name + ".shortcut.0.weight");
            if (b.conv2.out != b.conv1.out)
                fail(InferenceErrorCode::missingTensor, name + ".conv2.weight has the wrong shape");
            channels = b.conv1.out;
            downsampling *= stride;
            impl->blocks.push_back(std::move(b));
        }
    }
    std::vector<int64_t> shape;
    impl->projection = tensor(*file, prefix + "seg_1.weight", {-1, -1}, &shape);
    impl->embedding = int(shape[0]);
    impl->projectionBias = tensor(*file, prefix + "seg_1.bias", {shape[0]});
    // seg_1 takes mean and deviation of every channel × pooled frequency: that fixes the feature size.
    const int64_t pooled = shape[1] / 2;
    if (shape[1] % 2 != 0 || pooled % channels != 0)
        fail(InferenceErrorCode::missingTensor, prefix + "seg_1.weight has the wrong shape");
    impl->pooledChannels = int(pooled);
    impl->features = int(pooled / channels) * downsampling;
    if (impl->features != melCount)
        fail(InferenceErrorCode::unsupportedModel,
             path.filename().string() + ": the embedding network expects " + std::to_string(impl->features) +
                 " filter-bank bands, not " + std::to_string(melCount));
    return std::unique_ptr<EmbeddingNetwork>(new EmbeddingNetwork(std::move(impl)));
}

int EmbeddingNetwork::featureSize() const { return m->features; }
int EmbeddingNetwork::embeddingSize() const { return m->embedding; }

// Takes frames × bands as filterBank() lays them out and returns one vector for the whole stretch.
// The vector is not scaled to unit length; clusterEmbeddings() does that itself.
std::vector<float> EmbeddingNetwork::forward(std::span<const float> features, int frames) const
{
    const int bands = m->features;
    if (frames <= 0 || features.size() != std::size_t(frames) * bands)
        throw std::invalid_argument("embedding input has the wrong size");
    // (frequency, time) image of the mean-normalised features
    std::vector<float> x(std::size_t(bands) * frames);
    // Subtracting each band's mean over time removes a constant colouring of the recording, such
    // as that of a microphone. The values are transposed on the way, so that time becomes the
    // image's width.
    for (int f = 0; f < bands; ++f) {
        double mean = 0;
        for (int t = 0; t < frames; ++t)
            mean += features[std::size_t(t) * bands + f];
        mean /= frames;
        for (int t = 0; t < frames; ++t)
            x[std::size_t(f) * frames + t] = float(features[std::size_t(t) * bands + f] - mean);
    }
    std::vector<float> columns;
    int height = bands, width = frames, ho = 0, wo = 0;
    x = m->stem.apply(x, height, width, ho, wo, columns);
    for (float &v : x)
        v = std::max(v, 0.0f);
    height = ho;
    width = wo;
    for (const auto &block : m->blocks) {
        int h1, w1, h2, w2;
        auto y = block.conv1.apply(x, height, width, h1, w1, columns);
        for (float &v : y)
            v = std::max(v, 0.0f);
        y = block.conv2.apply(y, h1, w1, h2, w2, columns);
        if (block.shortcut) {
            int hs, ws;
            // Reads x, the block's untouched input, which is why the main path writes to y. A 1 ×
            // 1 kernel with the same stride gives the same size as the two 3 × 3 convolutions, so
            // the sums line up.
            const auto s = block.shortcut->apply(x, height, width, hs, ws, columns);
            for (std::size_t i = 0; i < y.size(); ++i)
                y[i] += s[i];
        } else {
            for (std::size_t i = 0; i < y.size(); ++i)
                y[i] += x[i];
        }
        // The rectifier comes after the addition here, unlike after the first convolution, so the
        // second convolution can also lower the input's values.
        for (float &v : y)
            v = std::max(v, 0.0f);
        x.swap(y);
        height = h2;
        width = w2;
    }
    // Channels and frequency rows are taken together as independent time series, each `width` long
    // in memory, which lets the pooling go row by row.
    const int rows = m->blocks.empty() ? m->stem.out * height : m->blocks.back().conv2.out * height;
    if (rows != m->pooledChannels)
        throw std::invalid_argument("embedding network shapes do not line up");
    std::vector<float> stats(std::size_t(2) * rows);
    for (int r = 0; r < rows; ++r) {
        const auto [mean, squares] = meanAndSquares(x.data() + std::size_t(r) * width, width);
        const double var = width > 1 ? squares / (width - 1) : 0.0; // unbiased, as the pooling layer was trained
        // All means come first, then all deviations, the order the projection reads them in. The
        // small constant keeps the root above zero for a row without variation or with a single
        // frame.
        stats[r] = float(mean);
        stats[rows + r] = float(std::sqrt(var + 1e-7));
    }
    std::vector<float> embedding(m->embedding);
    linear(stats.data(), 1, 2 * rows, m->projection, m->projectionBias, m->embedding, embedding.data());
    return embedding;
}

// ---------------------------------------------------------------------------------------------
// Clustering

std::vector<int> clusterEmbeddings(std::span<const float> embeddings, int count, int dimension,
                                   const ClusteringOptions &options)
{
    // No embeddings is a normal case, a recording in which nobody was found, and gives no labels.
    if (count <= 0)
        return {};
    if (dimension <= 0 || embeddings.size() != std::size_t(count) * dimension)
        throw std::invalid_argument("embedding matrix has the wrong size");
    std::vector<double> unit(std::size_t(count) * dimension);
    for (int i = 0; i < count; ++i) {
        double norm = 0;
        for (int d = 0; d < dimension; ++d)
            norm += double(embeddings[std::size_t(i) * dimension + d]) * embeddings[std::size_t(i) * dimension + d];
        norm = std::sqrt(norm);
        // Scaled to unit length so that a dot product is the cosine. A zero vector stays zero and
        // ends up at distance 1 from all others instead of producing NaN.
        for (int d = 0; d < dimension; ++d)
            unit[std::size_t(i) * dimension + d] = norm > 0 ? embeddings[std::size_t(i) * dimension + d] / norm : 0.0;
    }
    auto cosine = [&](const double *a, const double *b) {
        double s = 0;
        for (int d = 0; d < dimension; ++d)
            s += a[d] * b[d];
        return s;
    };
    // Average linkage through the Lance-Williams update of a full distance matrix.
    std::vector<double> distance(std::size_t(count) * count);
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j)
            distance[std::size_t(i) * count + j] = 1.0 - cosine(&unit[std::size_t(i) * dimension], &unit[std::size_t(j) * dimension]);
    std::vector<int> size(count, 1), owner(count);
    std::iota(owner.begin(), owner.end(), 0);
    std::vector<char> alive(count, 1);
    for (;;) {
        int bi = -1, bj = -1;
        // Starts at the threshold, so pairs further apart are not considered and merging ends once
        // none is left.
        double best = options.threshold;
        for (int i = 0; i < count; ++i) {
            if (!alive[i])
                continue;
            for (int j = i + 1; j < count; ++j)
                if (alive[j] && distance[std::size_t(i) * count + j] <= best) {
                    // The first candidate is accepted even at exactly the threshold; after that
                    // only a strictly smaller distance replaces it, so among equal pairs the
                    // earliest wins and the result is repeatable.
                    if (bi < 0 || distance[std::size_t(i) * count + j] < best) {
                        best = distance[std::size_t(i) * count + j];
                        bi = i;
                        bj = j;
                    }
                }
        }
        if (bi < 0)
            break;
        for (int k = 0; k < count; ++k) {
            if (!alive[k] || k == bi || k == bj)
                continue;
            // The average over all member pairs follows from the two old averages weighted by
            // cluster size: sizes 2 and 1 at distances 0.3 and 0.6 give (0.6 + 0.6) / 3 = 0.4.
            // Both halves of the matrix are written, since later scans read one and this update
            // the other.
            const double d = (size[bi] * distance[std::size_t(k) * count + bi] +
                              size[bj] * distance[std::size_t(k) * count + bj]) / (size[bi] + size[bj]);
            distance[std::size_t(k) * count + bi] = distance[std::size_t(bi) * count + k] = d;
        }
        // Must follow the update above, which needs the sizes from before the merge. As bi < bj, a
        // cluster keeps the lowest index of its members as its label.
        size[bi] += size[bj];
        alive[bj] = 0;
        for (int &o : owner)
            if (o == bj)
                o = bi;
    }
    // Reassignment: every member moves to the centroid it is closest to.
    for (int pass = 0; pass < options.reassignmentPasses; ++pass) {
        // Rebuilt from the current owners in each pass, so a cluster that lost all its members
        // disappears. The centroids then stay fixed while members move, and the order of the
        // members has no influence.
        std::map<int, std::vector<double>> centroids;
        for (int i = 0; i < count; ++i) {
            auto &c = centroids[owner[i]];
            c.resize(dimension, 0.0);
            for (int d = 0; d < dimension; ++d)
                c[d] += unit[std::size_t(i) * dimension + d];
        }
        for (auto &[label, c] : centroids) {
            double norm = std::sqrt(cosine(c.data(), c.data()));
            for (double &v : c)
                v = norm > 0 ? v / norm : 0.0;
        }
        bool moved = false;
        for (int i = 0; i < count; ++i) {
            int bestLabel = owner[i];
            double bestScore = cosine(&unit[std::size_t(i) * dimension], centroids[owner[i]].data());
            for (const auto &[label, c] : centroids) {
                const double score = cosine(&unit[std::size_t(i) * dimension], c.data());
                // The small margin keeps a member where it is when two centroids are equally close
                // up to rounding; otherwise it could move back and forth and use up all passes.
                if (score > bestScore + 1e-12) {
                    bestScore = score;
                    bestLabel = label;
                }
            }
            moved |= bestLabel != owner[i];
            owner[i] = bestLabel;
        }
        if (!moved)
            break;
    }
    std::map<int, int> numbering;
    std::vector<int> labels(count);
    for (int i = 0; i < count; ++i) {
        // Labels are renumbered in order of first appearance, without holes: owners 0, 3, 0, 5
        // become 0, 1, 0, 2. The map's size is read before the insertion, so it is the next free
        // number.
        auto it = numbering.try_emplace(owner[i], int(numbering.size())).first;
        labels[i] = it->second;
    }
    return labels;
}

// ---------------------------------------------------------------------------------------------
// Pipeline

namespace {
// A speaker as heard within one chunk. The number is the segmentation network's bit position and
// means nothing in other chunks; clustering the embeddings is what links them.
struct LocalSpeaker {
    int chunk = 0;
    int speaker = 0;
    std::vector<float> embedding;
};
// What one worker leaves behind for one chunk. Frame t starts at firstSample + t · frameStep().
struct ChunkResult {
    std::size_t firstSample = 0;
    int frames = 0;                 // segmentation frames
    std::vector<unsigned> activity; // per segmentation frame: bit mask of the chunk's speakers
    std::vector<LocalSpeaker> speakers;
};
} // namespace

// Turns come back sorted by start, with speakers numbered from 0; turns of different speakers may
// overlap. Empty audio, non-finite samples and an embedding network of the wrong input size are
// refused with std::invalid_argument before any work is started.
std::vector<Turn> diarize(const SegmentationNetwork &segmentation, const EmbeddingNetwork &embedding,
                          std::span<const float> samples, const PipelineOptions &options, std::stop_token stop)
{
    if (samples.empty())
        throw std::invalid_argument("There is no audio to diarize.");
    for (float v : samples)
        if (!std::isfinite(v))
            throw std::invalid_argument("The audio holds samples that are not finite numbers.");
    if (embedding.featureSize() != melCount)
        throw std::invalid_argument("The embedding network does not take " + std::to_string(melCount) +
                                    " filter-bank bands.");
    const int step = segmentation.frameStep();
    const int field = segmentation.receptiveField();
    // A chunk is at least one receptive field long, so a full chunk yields at least one
    // segmentation frame however small chunkSeconds is.
    const std::size_t chunkSamples =
        std::max<std::size_t>(std::size_t(field), std::size_t(std::llround(options.chunkSeconds * sampleRate)));
    // Rounds up, so the rest at the end gets a chunk of its own: 25 s in chunks of 10 s are 3
    // chunks, the last 5 s long. Chunks do not overlap.
    const std::size_t chunkCount = (samples.size() + chunkSamples - 1) / chunkSamples;
    std::vector<ChunkResult> chunks(chunkCount);
    const auto &classes = segmentation.classSpeakers();
    const int speakers = segmentation.speakerCount();

    // Each chunk writes only to its own, already allocated entry of `chunks`, so no lock is needed
    // and the result does not depend on the order in which the workers finish.
    inference::ThreadPool::shared().parallelFor(chunkCount, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            // Looked at once per chunk; the networks do not take the token, so a chunk under way
            // is finished first.
            checkCancellation(stop);
            ChunkResult &chunk = chunks[c];
            chunk.firstSample = c * chunkSamples;
            const std::size_t length = std::min(chunkSamples, samples.size() - chunk.firstSample);
            // A short last piece is padded with silence up to one frame of either network.
            std::vector<float> piece(std::max({length, std::size_t(field), std::size_t(featureWindow)}), 0.0f);
            std::copy_n(samples.begin() + std::ptrdiff_t(chunk.firstSample), length, piece.begin());
            // The padding guarantees at least one frame here and one filter-bank frame below,
            // which the clamp to chunk.frames - 1 relies on.
            chunk.frames = segmentation.frameCount(piece.size());
            const std::vector<float> logProbabilities = segmentation.forward(piece);
            const int classCount = segmentation.classCount();
            chunk.activity.resize(std::size_t(chunk.frames));
            for (int t = 0; t < chunk.frames; ++t) {
                const float *row = logProbabilities.data() + std::size_t(t) * classCount;
                // Frames centred in the padding hear no speech of the recording.
                const bool inside = double(t) * step + field / 2.0 < double(length);
                chunk.activity[std::size_t(t)] = inside ? classes[std::size_t(std::max_element(row, row + classCount) - row)] : 0u;
            }
            int featureFrames = 0;
            const std::vector<float> features = filterBank(piece, featureFrames);
            // The segmentation frame nearest to each filter-bank frame's centre.
            std::vector<unsigned> featureActivity(std::size_t(featureFrames), 0u);
            for (int f = 0; f < featureFrames; ++f) {
                const double centre = double(f) * featureHop + featureWindow / 2.0;
                // Inverts centre = t · step + field / 2. With step 270 and field 991, a
                // filter-bank frame centred on sample 1000 gives (1000 - 495.5) / 270 = 1.87 and
                // so frame 2. Centres before the first or behind the last frame take the nearest
                // one.
                const long t = std::lround((centre - field / 2.0) / step);
                featureActivity[std::size_t(f)] = chunk.activity[std::size_t(std::clamp<long>(t, 0, chunk.frames - 1))];
            }
            for (int s = 0; s < speakers; ++s) {
                std::vector<int> alone, any;
                for (int f = 0; f < featureFrames; ++f) {
                    if (featureActivity[std::size_t(f)] & (1u << s)) {
                        any.push_back(f);
                        if (featureActivity[std::size_t(f)] == (1u << s))
                            alone.push_back(f);
                    }
                }
                // Overlapped speech mixes two voices: embed the speaker's own frames when there are enough.
                const std::vector<int> &chosen = int(alone.size()) >= options.minEmbeddingFrames ? alone : any;
                if (int(chosen.size()) < options.minEmbeddingFrames) {
                    // Too little speech for a usable voice vector, so the speaker is dropped from
                    // the chunk and adds nothing to the turns. Only chunk.activity is cleared:
                    // featureActivity still holds the bit, so the frames shared with this speaker
                    // still count as overlapped for the others.
                    for (unsigned &mask : chunk.activity)
                        mask &= ~(1u << s);
                    continue;
                }
                const int take = std::min<int>(int(chosen.size()), options.maxEmbeddingFrames);
                std::vector<float> selected(std::size_t(take) * melCount);
                for (int k = 0; k < take; ++k) {
                    // Spreads the picks evenly over the chosen frames instead of cutting off the
                    // end: 4 out of 10 takes positions 0, 2, 5 and 7. When nothing has to be left
                    // out, each frame is taken once.
                    const int f = chosen[std::size_t(std::int64_t(k) * chosen.size() / take)];
                    std::copy_n(features.begin() + std::ptrdiff_t(f) * melCount, melCount,
                                selected.begin() + std::ptrdiff_t(k) * melCount);
                }
                chunk.speakers.push_back({int(c), s, embedding.forward(selected, take)});
            }
        }
    });
    checkCancellation(stop);

    // Ordered by chunk, then by local speaker. labels[i] belongs to all[i], and the loop over the
    // chunks below depends on this order. The pointers stay valid because `chunks` is not changed
    // any more.
    std::vector<const LocalSpeaker *> all;
    for (const auto &chunk : chunks)
        for (const auto &speaker : chunk.speakers)
            all.push_back(&speaker);
    const int dimension = embedding.embeddingSize();
    std::vector<float> matrix;
    matrix.reserve(all.size() * dimension);
    for (const auto *speaker : all)
        matrix.insert(matrix.end(), speaker->embedding.begin(), speaker->embedding.end());
    const std::vector<int> labels = clusterEmbeddings(matrix, int(all.size()), dimension, options.clustering);

    // Runs of frames per global speaker; a run continues across a gap shorter than the join gap,
    // which also carries it over a chunk boundary.
    const double duration = double(samples.size()) / sampleRate;
    std::vector<Turn> turns;
    std::map<int, std::size_t> open; // global speaker → index of its latest turn
    std::size_t next = 0;
    for (const auto &chunk : chunks) {
        // Two speakers of one chunk may be one voice: their frames join under the global speaker.
        std::map<int, std::vector<char>> active;
        // `next` moves through `all` once over the whole loop, taking the entries that belong to
        // this chunk; the chunk's index is its distance from the start of the vector.
        for (; next < all.size() && all[next]->chunk == &chunk - chunks.data(); ++next) {
            auto &frames = active[labels[next]];
            frames.resize(std::size_t(chunk.frames), 0);
            for (int t = 0; t < chunk.frames; ++t)
                frames[std::size_t(t)] |= char((chunk.activity[std::size_t(t)] >> all[next]->speaker) & 1u);
        }
        for (const auto &[global, frames] : active) {
            for (int t = 0; t < chunk.frames; ++t) {
                if (!frames[std::size_t(t)])
                    continue;
                // A frame stands for the step around the centre of what it hears.
                const double centre = (double(chunk.firstSample) + double(t) * step + field / 2.0) / sampleRate;
                // Neighbouring frames of a chunk meet exactly, as each spans one step. With step
                // 270 and field 991 the first frame covers samples 360.5 to 630.5, not the very
                // beginning. What lies beyond the recording is clamped away and skipped if nothing
                // remains.
                const double start = std::clamp(centre - 0.5 * step / sampleRate, 0.0, duration);
                const double end = std::clamp(centre + 0.5 * step / sampleRate, 0.0, duration);
                if (end <= start)
                    continue;
                auto it = open.find(global);
                // The tiny allowance absorbs rounding when the gap equals the limit. At a chunk
                // boundary there is a gap of at least field - step samples even in steady speech:
                // with step 270, field 991 and chunks of 160000 samples it is 970, so the join gap
                // has to exceed that for a turn to carry on.
                if (it != open.end() && start - turns[it->second].end <= options.joinGapSeconds + 1e-9) {
                    turns[it->second].end = std::max(turns[it->second].end, end);
                } else {
                    turns.push_back({global, start, end});
                    open[global] = turns.size() - 1;
                }
            }
        }
    }
    // Turns were added chunk by chunk and speaker by speaker, so they are not yet in time order.
    // The indices in `open` refer to the old order and are of no use after this.
    std::stable_sort(turns.begin(), turns.end(), [](const Turn &a, const Turn &b) {
        return a.start != b.start ? a.start < b.start : a.speaker < b.speaker;
    });
    // Speakers numbered by their first turn.
    std::map<int, int> numbering;
    // Has to follow the sort, which decides who speaks first. Cluster numbers may have holes here,
    // for instance if all of a speaker's frames were clamped away; the new numbers have none.
    for (auto &turn : turns)
        turn.speaker = numbering.try_emplace(turn.speaker, int(numbering.size())).first->second;
    return turns;
}

} // namespace quorvel::speech::diarizer
