#include "platform/speech/ParakeetModel.h"

#include "platform/hub/ModelHub.h"
#include "platform/inference/InferenceError.h"
#include "platform/inference/Kernels.h"
#include "platform/inference/SafeTensors.h"
#include "platform/inference/ThreadPool.h"
#include "platform/inference/WeightCache.h"
#include "support/Async.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvel::speech::parakeet {

using inference::DType;
using inference::InferenceError;
using inference::InferenceErrorCode;
using inference::MatrixFormat;
using inference::QuantizedActivations;
using inference::SafeTensorsFile;
using inference::TensorView;
using inference::ThreadPool;
using inference::WeightMatrix;

namespace {

// ---------------------------------------------------------------------------------------------
// Config

[[noreturn]] void badConfig(const QString &what)
{
    throw InferenceError(InferenceErrorCode::invalidConfig, what);
}

[[noreturn]] void unsupported(const QString &what)
{
    throw InferenceError(InferenceErrorCode::unsupportedModel, what);
}

// Reads values by dotted path, following the "${a.b}" references a saved config may keep.
class ConfigReader
{
public:
    explicit ConfigReader(QJsonObject root)
        : m_root(std::move(root))
    { }

    QJsonValue value(const QString &path, int depth = 0) const
    {
        QJsonValue current = m_root;
        for (const QString &part : path.split(QLatin1Char('.'))) {
            if (!current.isObject())
                return QJsonValue(QJsonValue::Undefined);
            current = current.toObject().value(part);
        }
        const QString text = current.toString();
        if (current.isString() && text.startsWith(QLatin1String("${")) && text.endsWith(QLatin1Char('}'))) {
            if (depth > 8)
                badConfig(QStringLiteral("\"%1\" refers to itself").arg(path));
            return value(text.mid(2, text.size() - 3), depth + 1);
        }
        return current;
    }
    bool has(const QString &path) const
    {
        const QJsonValue v = value(path);
        return !v.isUndefined() && !v.isNull();
    }
    int integer(const QString &path, std::optional<int> fallback = std::nullopt, int minimum = 1,
                int maximum = 1 << 20) const
    {
        const QJsonValue v = value(path);
        if (v.isUndefined() || v.isNull()) {
            if (fallback)
                return *fallback;
            badConfig(QStringLiteral("\"%1\" is missing").arg(path));
        }
        const double d = v.toDouble(std::nan(""));
        if (!v.isDouble() || d != std::floor(d) || d < minimum || d > maximum)
            badConfig(
                QStringLiteral("\"%1\" must be a whole number from %2 to %3").arg(path).arg(minimum).arg(maximum));
        return int(d);
    }
    double number(const QString &path, double fallback) const
    {
        const QJsonValue v = value(path);
        if (v.isUndefined() || v.isNull())
            return fallback;
        if (!v.isDouble() || !std::isfinite(v.toDouble()))
            badConfig(QStringLiteral("\"%1\" must be a number").arg(path));
        return v.toDouble();
    }
    bool boolean(const QString &path, bool fallback) const
    {
        const QJsonValue v = value(path);
        if (v.isUndefined() || v.isNull())
            return fallback;
        if (!v.isBool())
            badConfig(QStringLiteral("\"%1\" must be true or false").arg(path));
        return v.toBool();
    }
    QString string(const QString &path, const QString &fallback) const
    {
        const QJsonValue v = value(path);
        if (v.isUndefined() || v.isNull())
            return fallback;
        if (!v.isString())
            badConfig(QStringLiteral("\"%1\" must be a text").arg(path));
        return v.toString();
    }

private:
    QJsonObject m_root;
};

void expect(bool ok, const QString &what)
{
    if (!ok)
        unsupported(what);
}

// ---------------------------------------------------------------------------------------------
// Numerics

void layerNorm(const float *x, const float *gamma, const float *beta, float *out, int n)
{
    double mean = 0;
    for (int i = 0; i < n; ++i)
        mean += x[i];
    mean /= n;
    double var = 0;
    for (int i = 0; i < n; ++i)
        var += (x[i] - mean) * (x[i] - mean);
    var /= n;
    const float inv = float(1.0 / std::sqrt(var + 1e-5));
    const float m = float(mean);
    for (int i = 0; i < n; ++i)
        out[i] = (x[i] - m) * inv * gamma[i] + beta[i];
}

// Small work costs more to hand out to the pool's threads than to do: it runs on the caller.
ThreadPool &serialPool()
{
    static ThreadPool serial(1); // runs every region inline, so it may be shared between threads
    return serial;
}

ThreadPool &poolFor(double work)
{
    return work < 1e6 ? serialPool() : ThreadPool::shared();
}

inline float sigmoid(float x)
{
    return 1.0f / (1.0f + std::exp(-x));
}

inline float swish(float x)
{
    return x * sigmoid(x);
}

// e^x for 8 lanes, accurate to a few units in the last place (the Cephes polynomial after a
// reduction by ln 2); the encoder takes millions of these per second of audio.
inline __m256 exp8(__m256 x)
{
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.3f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    x = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    const __m256i scale = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(scale));
}

inline __m256 sigmoid8(__m256 x)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// out[i] = swish(x[i] + bias[i]) (no bias when `bias` is null); out may alias x.
void swishRow(const float *x, const float *bias, float *out, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(x + i);
        if (bias)
            v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(v, sigmoid8(v)));
    }
    for (; i < n; ++i)
        out[i] = swish(x[i] + (bias ? bias[i] : 0.0f));
}

// out[c] = (a[c] + ba[c]) · sigmoid(g[c] + bg[c]), the gated linear unit (biases optional).
void gluRow(const float *a, const float *g, const float *ba, const float *bg, float *out, int n)
{
    int c = 0;
    for (; c + 8 <= n; c += 8) {
        __m256 va = _mm256_loadu_ps(a + c);
        __m256 vg = _mm256_loadu_ps(g + c);
        if (ba) {
            va = _mm256_add_ps(va, _mm256_loadu_ps(ba + c));
            vg = _mm256_add_ps(vg, _mm256_loadu_ps(bg + c));
        }
        _mm256_storeu_ps(out + c, _mm256_mul_ps(va, sigmoid8(vg)));
    }
    for (; c < n; ++c)
        out[c] = ba ? (a[c] + ba[c]) * sigmoid(g[c] + bg[c]) : a[c] * sigmoid(g[c]);
}

struct Linear {
    WeightMatrix w;
    std::vector<float> bias; // empty when the layer has none

    int rows() const { return w.rows(); }
    const float *biasData() const { return bias.empty() ? nullptr : bias.data(); }
    /// The product without the bias, for callers that add it in a pass of their own.
    void multiply(const float *x, int batch, float *y, QuantizedActivations &scratch) const
    {
        w.multiply(x, batch, y, w.rows(), poolFor(double(batch) * w.rows() * w.cols()), scratch);
    }
    void apply(const float *x, int batch, float *y, QuantizedActivations &scratch) const
    {
        ThreadPool &pool = poolFor(double(batch) * w.rows() * w.cols());
        w.multiply(x, batch, y, w.rows(), pool, scratch);
        if (!bias.empty()) {
            const int n = w.rows();
            pool.parallelFor(std::size_t(batch), 16, [&](std::size_t b0, std::size_t b1) {
                for (std::size_t m = b0; m < b1; ++m) {
                    float *row = y + m * n;
                    for (int i = 0; i < n; ++i)
                        row[i] += bias[i];
                }
            });
        }
    }
};

struct Norm {
    std::vector<float> gamma, beta;
    void apply(const float *x, float *out, int rows, int n) const
    {
        poolFor(double(rows) * n * 16).parallelFor(std::size_t(rows), 8, [&](std::size_t r0, std::size_t r1) {
            for (std::size_t r = r0; r < r1; ++r)
                layerNorm(x + r * n, gamma.data(), beta.data(), out + r * n, n);
        });
    }
};

QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

std::string shapeText(const std::vector<int64_t> &shape)
{
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

} // namespace

// -------------------------------------------------------------------------------------------------

Config Config::fromJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        badConfig(QStringLiteral("config.json is not a JSON object (%1)").arg(error.errorString()));
    QJsonObject root = document.object();
    // A whole-model config may keep the network under "model" (as training configs do).
    if (!root.contains(QLatin1String("encoder")) && root.value(QLatin1String("model")).isObject())
        root = root.value(QLatin1String("model")).toObject();
    const ConfigReader c(root);
    for (const char *section : {"preprocessor", "encoder", "decoder", "joint"})
        if (!c.value(QLatin1String(section)).isObject())
            badConfig(QStringLiteral("the \"%1\" section is missing").arg(QLatin1String(section)));

    Config config;
    FrontEndConfig &f = config.frontEnd;
    f.sampleRate = c.integer(QStringLiteral("preprocessor.sample_rate"), 16000, 8000, 192000);
    expect(f.sampleRate == 16000, QStringLiteral("a sample rate of %1 Hz (16000 Hz is supported)").arg(f.sampleRate));
    const double windowSeconds = c.number(QStringLiteral("preprocessor.window_size"), 0.025);
    const double strideSeconds = c.number(QStringLiteral("preprocessor.window_stride"), 0.01);
    f.windowLength = int(std::lround(windowSeconds * f.sampleRate));
    f.hopLength = int(std::lround(strideSeconds * f.sampleRate));
    f.nFft = c.integer(QStringLiteral("preprocessor.n_fft"), std::optional<int>(), 16, 1 << 16);
    f.melBins = c.integer(QStringLiteral("preprocessor.features"), 128, 1, 1024);
    if (f.windowLength <= 0 || f.windowLength > f.nFft || f.hopLength <= 0)
        badConfig(QStringLiteral("the window of %1 samples does not fit an FFT of %2").arg(f.windowLength).arg(f.nFft));
    const QJsonValue preemph = c.value(QStringLiteral("preprocessor.preemph"));
    const double preemphasis = preemph.isNull() ? 0.0 : c.number(QStringLiteral("preprocessor.preemph"), 0.97);
    if (preemphasis < 0 || preemphasis >= 1)
        badConfig(QStringLiteral("\"preprocessor.preemph\" must be at least 0 and below 1"));
    f.preemphasis = float(preemphasis);
    expect(c.string(QStringLiteral("preprocessor.window"), QStringLiteral("hann")) == QLatin1String("hann"),
           QStringLiteral("a window other than hann"));
    expect(c.boolean(QStringLiteral("preprocessor.log"), true), QStringLiteral("features without the logarithm"));
    expect(c.integer(QStringLiteral("preprocessor.frame_splicing"), 1) == 1, QStringLiteral("frame splicing"));
    expect(c.number(QStringLiteral("preprocessor.mag_power"), 2.0) == 2.0,
           QStringLiteral("a magnitude power other than 2"));
    expect(c.string(QStringLiteral("preprocessor.log_zero_guard_type"), QStringLiteral("add")) == QLatin1String("add"),
           QStringLiteral("a log guard other than \"add\""));
    f.logGuard = c.number(QStringLiteral("preprocessor.log_zero_guard_value"), 1.0 / (1 << 24));
    expect(!c.boolean(QStringLiteral("preprocessor.exact_pad"), false), QStringLiteral("exact padding"));
    const QString normalize = c.string(QStringLiteral("preprocessor.normalize"), QStringLiteral("per_feature"));
    expect(normalize == QLatin1String("per_feature") || normalize == QLatin1String("NA") ||
               normalize == QLatin1String("none"),
           QStringLiteral("feature normalisation \"%1\"").arg(normalize));
    f.normalizePerFeature = normalize == QLatin1String("per_feature");

    EncoderConfig &e = config.encoder;
    const QString target = c.string(QStringLiteral("encoder._target_"), QStringLiteral("ConformerEncoder"));
    expect(target.endsWith(QLatin1String("ConformerEncoder")), QStringLiteral("the encoder %1").arg(target));
    e.featuresIn = c.integer(QStringLiteral("encoder.feat_in"));
    if (e.featuresIn != f.melBins)
        badConfig(QStringLiteral("the encoder takes %1 features, the preprocessor makes %2")
                      .arg(e.featuresIn)
                      .arg(f.melBins));
    e.layers = c.integer(QStringLiteral("encoder.n_layers"), std::nullopt, 1, 256);
    e.dModel = c.integer(QStringLiteral("encoder.d_model"), std::nullopt, 1, 16384);
    e.heads = c.integer(QStringLiteral("encoder.n_heads"), 4, 1, 256);
    if (e.dModel % e.heads != 0)
        badConfig(QStringLiteral("%1 heads do not divide a width of %2").arg(e.heads).arg(e.dModel));
    e.ffDim = e.dModel * c.integer(QStringLiteral("encoder.ff_expansion_factor"), 4, 1, 64);
    e.convKernel = c.integer(QStringLiteral("encoder.conv_kernel_size"), 31, 1, 1023);
    expect(e.convKernel % 2 == 1, QStringLiteral("an even convolution kernel"));
    e.subsamplingChannels = c.integer(QStringLiteral("encoder.subsampling_conv_channels"), 256, 1, 8192);
    e.subsamplingFactor = c.integer(QStringLiteral("encoder.subsampling_factor"), 8, 2, 64);
    expect((e.subsamplingFactor & (e.subsamplingFactor - 1)) == 0,
           QStringLiteral("a subsampling factor of %1").arg(e.subsamplingFactor));
    e.xscaling = c.boolean(QStringLiteral("encoder.xscaling"), true);
    e.useBias = c.boolean(QStringLiteral("encoder.use_bias"), true);
    const QString subsampling = c.string(QStringLiteral("encoder.subsampling"), QStringLiteral("striding"));
    expect(subsampling == QLatin1String("dw_striding"), QStringLiteral("\"%1\" subsampling").arg(subsampling));
    expect(!c.boolean(QStringLiteral("encoder.causal_downsampling"), false), QStringLiteral("causal subsampling"));
    const QString attention = c.string(QStringLiteral("encoder.self_attention_model"), QStringLiteral("rel_pos"));
    expect(attention == QLatin1String("rel_pos"), QStringLiteral("\"%1\" attention").arg(attention));
    expect(c.boolean(QStringLiteral("encoder.untie_biases"), true), QStringLiteral("tied attention biases"));
    const QString convNorm = c.string(QStringLiteral("encoder.conv_norm_type"), QStringLiteral("batch_norm"));
    expect(convNorm == QLatin1String("batch_norm"), QStringLiteral("\"%1\" in the convolution module").arg(convNorm));
    const QJsonArray context = c.value(QStringLiteral("encoder.att_context_size")).toArray();
    for (const QJsonValue &v : context)
        expect(v.toInt() == -1, QStringLiteral("limited attention context"));
    expect(!c.has(QStringLiteral("encoder.reduction")), QStringLiteral("time reduction inside the encoder"));
    const QJsonValue convContext = c.value(QStringLiteral("encoder.conv_context_size"));
    expect(convContext.toString() != QLatin1String("causal"), QStringLiteral("causal convolutions"));

    DecoderConfig &d = config.decoder;
    d.vocabularySize = c.integer(QStringLiteral("decoder.vocab_size"), std::nullopt, 1, 1 << 20);
    d.predHidden = c.integer(QStringLiteral("decoder.prednet.pred_hidden"), std::nullopt, 1, 16384);
    d.predLayers = c.integer(QStringLiteral("decoder.prednet.pred_rnn_layers"), 1, 1, 16);
    d.jointHidden = c.integer(QStringLiteral("joint.jointnet.joint_hidden"), std::nullopt, 1, 16384);
    const QString activation = c.string(QStringLiteral("joint.jointnet.activation"), QStringLiteral("relu"));
    expect(activation == QLatin1String("relu"), QStringLiteral("a joint activation \"%1\"").arg(activation));
    expect(c.boolean(QStringLiteral("decoder.blank_as_pad"), true), QStringLiteral("a blank outside the vocabulary"));
    if (c.has(QStringLiteral("joint.num_classes")) &&
        c.integer(QStringLiteral("joint.num_classes"), std::nullopt, 1, 1 << 20) != d.vocabularySize)
        badConfig(QStringLiteral("the joint and the decoder disagree on the vocabulary size"));

    QJsonValue durations;
    for (const char *path : {"model_defaults.tdt_durations", "decoding.durations", "loss.tdt_kwargs.durations"}) {
        durations = c.value(QLatin1String(path));
        if (durations.isArray() && !durations.toArray().isEmpty())
            break;
    }
    if (!durations.isArray() || durations.toArray().isEmpty())
        unsupported(QStringLiteral("a transducer without token durations (TDT durations are required)"));
    d.durations.clear();
    bool anyAdvance = false;
    for (const QJsonValue &v : durations.toArray()) {
        const double x = v.toDouble(-1);
        if (!v.isDouble() || x != std::floor(x) || x < 0 || x > 1000)
            badConfig(QStringLiteral("a token duration must be a whole number from 0 to 1000"));
        d.durations.push_back(int(x));
        anyAdvance = anyAdvance || x > 0;
    }
    if (!anyAdvance)
        badConfig(QStringLiteral("every token duration is 0"));
    if (c.has(QStringLiteral("joint.num_extra_outputs")) &&
        c.integer(QStringLiteral("joint.num_extra_outputs"), std::nullopt, 0) != int(d.durations.size()))
        badConfig(QStringLiteral("the joint's extra outputs do not match the token durations"));
    d.maxSymbolsPerFrame = c.integer(QStringLiteral("decoding.greedy.max_symbols"), 10, 1, 1000);
    const QJsonValue vocabulary = c.value(QStringLiteral("joint.vocabulary"));
    if (vocabulary.isArray()) {
        for (const QJsonValue &piece : vocabulary.toArray()) {
            if (!piece.isString())
                badConfig(QStringLiteral("\"joint.vocabulary\" must list texts"));
            config.vocabulary.push_back(piece.toString());
        }
    }
    return config;
}

// -------------------------------------------------------------------------------------------------

struct Model::Weights {
    // Subsampling: first convolution (1 → C), then per stage a depth-wise 3×3 and a point-wise.
    std::vector<float> conv0W, conv0B; // C × 9, C
    struct Stage {
        std::vector<float> dwW, dwB; // C × 9, C
        Linear pw;
    };
    std::vector<Stage> stages;
    Linear subsamplingOut; // columns reordered to (frequency, channel)
    int subsampledFeatures = 0;

    struct Layer {
        Norm ff1Norm, attNorm, convNorm, ff2Norm, outNorm;
        Linear ff1a, ff1b, ff2a, ff2b;
        Linear qkv, out;
        WeightMatrix pos;
        std::vector<float> biasU, biasV; // heads × headDim
        Linear pw1, pw2;
        std::vector<float> dwW, dwB; // dModel × kernel with the batch norm folded in
    };
    std::vector<Layer> layers;

    std::vector<float> embedding; // (vocab + 1) × predHidden
    std::vector<WeightMatrix> lstm; // per layer: 4H × 2H over [input, hidden]
    std::vector<std::vector<float>> lstmBias; // per layer: 4H (both biases)
    Linear jointEnc, jointPred, jointOut;
};

namespace {

class Loader
{
public:
    Loader(const std::filesystem::path &file, MatrixFormat format, inference::WeightCache *cache)
        : m_file(file)
        , m_format(format)
        , m_cache(cache)
    { }

    // A matrix from the cache of converted weights, or converted now (in parallel) and recorded.
    WeightMatrix convert(const std::string &name, int rows, int cols, MatrixFormat format,
                         const std::function<void(int, int, float *)> &source)
    {
        if (m_cache)
            if (auto cached = m_cache->take(name, rows, cols, format, 64))
                return std::move(*cached);
        WeightMatrix result = WeightMatrix::fromRowSource(rows, cols, format, 64, source, &ThreadPool::shared());
        if (m_cache)
            m_cache->add(name, result);
        return result;
    }

    const TensorView &tensor(const std::string &name) const
    {
        const TensorView *view = m_file.find(name);
        if (!view)
            throw InferenceError(InferenceErrorCode::missingTensor, QStringLiteral("\"%1\"").arg(qs(name)));
        return *view;
    }
    bool has(const std::string &name) const { return m_file.find(name) != nullptr; }

    // A convolution kernel with a single input channel or a single tap has the same memory order
    // channels-first ([out, in, k…], PyTorch) and channels-last ([out, k…, in], MLX).
    static std::vector<int64_t> channelsLast(const std::vector<int64_t> &shape)
    {
        std::vector<int64_t> moved(shape);
        if (moved.size() >= 3)
            std::rotate(moved.begin() + 1, moved.begin() + 2, moved.end());
        return moved;
    }

    void checkShape(const TensorView &view, const std::vector<int64_t> &shape) const
    {
        if (view.shape != shape && (shape.size() < 3 || view.shape != channelsLast(shape)))
            throw InferenceError(InferenceErrorCode::missingTensor,
                                 QStringLiteral("\"%1\" has shape %2, expected %3")
                                     .arg(qs(view.name), qs(shapeText(view.shape)), qs(shapeText(shape))));
    }

    static void toFloats(const TensorView &view, std::size_t first, std::size_t n, float *out)
    {
        inference::toFloats(view, first, n, out);
    }

    std::vector<float> floats(const std::string &name, const std::vector<int64_t> &shape)
    {
        const TensorView &view = tensor(name);
        checkShape(view, shape);
        std::vector<float> out(std::size_t(view.elementCount()));
        toFloats(view, 0, out.size(), out.data());
        m_file.release(view);
        return out;
    }

    // A matrix from a [rows, cols, 1…] tensor; `permute` maps a stored column to ours.
    WeightMatrix matrix(const std::string &name, int rows, int cols, std::vector<int64_t> shape = {},
                        const std::function<int(int)> &permute = {})
    {
        const TensorView &view = tensor(name);
        checkShape(view, shape.empty() ? std::vector<int64_t>{rows, cols} : shape);
        MatrixFormat format = m_format;
        if (format != MatrixFormat::f32 && !WeightMatrix::quantizable(cols, 64))
            format = MatrixFormat::f32;
        auto result = convert(name, rows, cols, format, [&](int first, int count, float *out) {
            if (!permute) {
                toFloats(view, std::size_t(first) * cols, std::size_t(count) * cols, out);
                return;
            }
            std::vector<float> row(cols);
            for (int r = 0; r < count; ++r) {
                toFloats(view, std::size_t(first + r) * cols, cols, row.data());
                for (int k = 0; k < cols; ++k)
                    out[std::size_t(r) * cols + permute(k)] = row[k];
            }
        });
        m_file.release(view);
        return result;
    }

    Linear linear(const std::string &prefix, int rows, int cols, bool bias, std::vector<int64_t> shape = {})
    {
        Linear l;
        l.w = matrix(prefix + ".weight", rows, cols, std::move(shape));
        if (bias)
            l.bias = floats(prefix + ".bias", {rows});
        return l;
    }

    Norm norm(const std::string &prefix, int n)
    {
        return Norm{floats(prefix + ".weight", {n}), floats(prefix + ".bias", {n})};
    }

    MatrixFormat format() const { return m_format; }

private:
    SafeTensorsFile m_file;
    MatrixFormat m_format;
    inference::WeightCache *m_cache;
};

} // namespace

Model::~Model() = default;

std::unique_ptr<Model> Model::load(const std::filesystem::path &folder, MatrixFormat format)
{
    const inference::ThreadPool::SleepBetweenRegions quiet;
    QFile configFile(QString::fromStdString((folder / "config.json").string()));
    if (!configFile.open(QIODevice::ReadOnly))
        throw InferenceError(InferenceErrorCode::invalidConfig, QStringLiteral("config.json cannot be read"));
    if (configFile.size() > (64 << 20))
        badConfig(QStringLiteral("config.json is larger than 64 MB"));
    std::unique_ptr<Model> model(new Model);
    const QByteArray configText = configFile.readAll();
    model->m_config = Config::fromJson(configText);
    const Config &c = model->m_config;
    const EncoderConfig &e = c.encoder;
    const DecoderConfig &dc = c.decoder;

    // The vocabulary: one SentencePiece piece per line, optionally followed by a tab and its score;
    // without the file, the pieces the config lists.
    QFile vocabFile(QString::fromStdString((folder / "vocab.txt").string()));
    if (vocabFile.exists()) {
        if (!vocabFile.open(QIODevice::ReadOnly))
            throw InferenceError(InferenceErrorCode::unreadableFile, QStringLiteral("vocab.txt cannot be read"));
        if (vocabFile.size() > (64 << 20))
            throw InferenceError(InferenceErrorCode::malformedFile, QStringLiteral("vocab.txt is larger than 64 MB"));
        const QByteArray vocabText = vocabFile.readAll();
        for (QByteArray line : vocabText.split('\n')) {
            if (line.endsWith('\r'))
                line.chop(1);
            const qsizetype tab = line.indexOf('\t');
            if (tab >= 0)
                line.truncate(tab);
            model->m_vocabulary.push_back(QString::fromUtf8(line));
        }
        while (!model->m_vocabulary.empty() && model->m_vocabulary.back().isEmpty() &&
               int(model->m_vocabulary.size()) > dc.vocabularySize)
            model->m_vocabulary.pop_back();
    } else {
        model->m_vocabulary = c.vocabulary;
    }
    if (int(model->m_vocabulary.size()) != dc.vocabularySize)
        throw InferenceError(InferenceErrorCode::invalidConfig,
                             QStringLiteral("the vocabulary has %1 pieces, the model %2")
                                 .arg(model->m_vocabulary.size())
                                 .arg(dc.vocabularySize));

    // Quantised weights are kept in Quorvel's cache folder once converted (about 0.6 B parameters
    // take seconds to convert even in parallel). The key holds what shapes the conversion.
    std::unique_ptr<inference::WeightCache> cache;
    if (format != MatrixFormat::f32) {
        const QByteArray key =
            QByteArrayLiteral("parakeet-tdt;format=") + QByteArray::number(int(format)) +
            QByteArrayLiteral(";group=64;config=") +
            QCryptographicHash::hash(configText, QCryptographicHash::Sha256).toHex() + QByteArrayLiteral(";weights=") +
            hub::contentDigest(QString::fromStdString(folder.string()), QStringLiteral("model.safetensors"))
                .value_or(QString())
                .toLatin1();
        cache = std::make_unique<inference::WeightCache>(
            inference::WeightCache::fileFor(folder / "model.safetensors",
                                            format == MatrixFormat::q4 ? "q4cache" : "q8cache"),
            folder / "model.safetensors", key);
    }
    Loader l(folder / "model.safetensors", format, cache.get());
    auto w = std::make_unique<Weights>();
    const int C = e.subsamplingChannels;
    const int d = e.dModel;
    int stages = 0;
    for (int f = e.subsamplingFactor; f > 1; f /= 2)
        ++stages;
    w->conv0W = l.floats("encoder.pre_encode.conv.0.weight", {C, 1, 3, 3});
    w->conv0B = l.floats("encoder.pre_encode.conv.0.bias", {C});
    int features = e.featuresIn;
    features = (features - 1) / 2 + 1;
    for (int s = 1; s < stages; ++s) {
        Weights::Stage stage;
        const std::string dw = "encoder.pre_encode.conv." + std::to_string(2 + 3 * (s - 1));
        const std::string pw = "encoder.pre_encode.conv." + std::to_string(3 + 3 * (s - 1));
        stage.dwW = l.floats(dw + ".weight", {C, 1, 3, 3});
        stage.dwB = l.floats(dw + ".bias", {C});
        stage.pw = l.linear(pw, C, C, true, {C, C, 1, 1});
        w->stages.push_back(std::move(stage));
        features = (features - 1) / 2 + 1;
    }
    w->subsampledFeatures = features;
    // Stored columns run channel-major (c·F + f); ours frequency-major (f·C + c).
    const int F = features;
    w->subsamplingOut.w =
        l.matrix("encoder.pre_encode.out.weight", d, C * F, {}, [C, F](int k) { return (k % F) * C + k / F; });
    w->subsamplingOut.bias = l.floats("encoder.pre_encode.out.bias", {d});

    const int heads = e.heads;
    const int headDim = d / heads;
    for (int i = 0; i < e.layers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i) + ".";
        Weights::Layer layer;
        layer.ff1Norm = l.norm(p + "norm_feed_forward1", d);
        layer.ff1a = l.linear(p + "feed_forward1.linear1", e.ffDim, d, e.useBias);
        layer.ff1b = l.linear(p + "feed_forward1.linear2", d, e.ffDim, e.useBias);
        layer.attNorm = l.norm(p + "norm_self_att", d);
        {
            Linear q = l.linear(p + "self_attn.linear_q", d, d, e.useBias);
            Linear k = l.linear(p + "self_attn.linear_k", d, d, e.useBias);
            Linear v = l.linear(p + "self_attn.linear_v", d, d, e.useBias);
            layer.qkv.w = WeightMatrix::concatRows({&q.w, &k.w, &v.w});
            if (e.useBias) {
                layer.qkv.bias = q.bias;
                layer.qkv.bias.insert(layer.qkv.bias.end(), k.bias.begin(), k.bias.end());
                layer.qkv.bias.insert(layer.qkv.bias.end(), v.bias.begin(), v.bias.end());
            }
        }
        layer.out = l.linear(p + "self_attn.linear_out", d, d, e.useBias);
        layer.pos = l.matrix(p + "self_attn.linear_pos.weight", d, d);
        layer.biasU = l.floats(p + "self_attn.pos_bias_u", {heads, headDim});
        layer.biasV = l.floats(p + "self_attn.pos_bias_v", {heads, headDim});
        layer.convNorm = l.norm(p + "norm_conv", d);
        layer.pw1 = l.linear(p + "conv.pointwise_conv1", 2 * d, d, e.useBias, {2 * d, d, 1});
        layer.dwW = l.floats(p + "conv.depthwise_conv.weight", {d, 1, e.convKernel});
        layer.dwB = e.useBias ? l.floats(p + "conv.depthwise_conv.bias", {d}) : std::vector<float>(d, 0.0f);
        {
            // Batch norm at inference is an affine map per channel: fold it into the depth-wise conv.
            const auto gamma = l.floats(p + "conv.batch_norm.weight", {d});
            const auto beta = l.floats(p + "conv.batch_norm.bias", {d});
            const auto mean = l.floats(p + "conv.batch_norm.running_mean", {d});
            const auto var = l.floats(p + "conv.batch_norm.running_var", {d});
            for (int ch = 0; ch < d; ++ch) {
                if (var[ch] < 0)
                    throw InferenceError(
                        InferenceErrorCode::malformedFile,
                        QStringLiteral("\"%1\" holds a negative variance").arg(qs(p + "conv.batch_norm.running_var")));
                const float scale = gamma[ch] / std::sqrt(var[ch] + 1e-5f);
                for (int k = 0; k < e.convKernel; ++k)
                    layer.dwW[std::size_t(ch) * e.convKernel + k] *= scale;
                layer.dwB[ch] = (layer.dwB[ch] - mean[ch]) * scale + beta[ch];
            }
        }
        layer.pw2 = l.linear(p + "conv.pointwise_conv2", d, d, e.useBias, {d, d, 1});
        layer.ff2Norm = l.norm(p + "norm_feed_forward2", d);
        layer.ff2a = l.linear(p + "feed_forward2.linear1", e.ffDim, d, e.useBias);
        layer.ff2b = l.linear(p + "feed_forward2.linear2", d, e.ffDim, e.useBias);
        layer.outNorm = l.norm(p + "norm_out", d);
        w->layers.push_back(std::move(layer));
    }

    const int H = dc.predHidden;
    const int V = dc.vocabularySize;
    w->embedding = l.floats("decoder.prediction.embed.weight", {V + 1, H});
    for (int i = 0; i < dc.predLayers; ++i) {
        const std::string p = "decoder.prediction.dec_rnn.lstm.";
        const std::string n = "_l" + std::to_string(i);
        // MLX keeps one LSTM per layer with the input and hidden weights and a single bias.
        const std::string mlx = p + std::to_string(i) + ".";
        const bool mlxNames = !l.has(p + "weight_ih" + n) && l.has(mlx + "Wx");
        const TensorView &ih = l.tensor(mlxNames ? mlx + "Wx" : p + "weight_ih" + n);
        const TensorView &hh = l.tensor(mlxNames ? mlx + "Wh" : p + "weight_hh" + n);
        l.checkShape(ih, {4 * H, H});
        l.checkShape(hh, {4 * H, H});
        MatrixFormat fmt = format;
        if (fmt != MatrixFormat::f32 && !WeightMatrix::quantizable(2 * H, 64))
            fmt = MatrixFormat::f32;
        w->lstm.push_back(l.convert(p + "layer" + n, 4 * H, 2 * H, fmt, [&](int first, int count, float *out) {
            for (int r = 0; r < count; ++r) {
                Loader::toFloats(ih, std::size_t(first + r) * H, H, out + std::size_t(r) * 2 * H);
                Loader::toFloats(hh, std::size_t(first + r) * H, H, out + std::size_t(r) * 2 * H + H);
            }
        }));
        auto bias = l.floats(mlxNames ? mlx + "bias" : p + "bias_ih" + n, {4 * H});
        if (!mlxNames) {
            const auto bias2 = l.floats(p + "bias_hh" + n, {4 * H});
            for (int k = 0; k < 4 * H; ++k)
                bias[k] += bias2[k];
        }
        w->lstmBias.push_back(std::move(bias));
    }
    const int J = dc.jointHidden;
    w->jointEnc = l.linear("joint.enc", J, d, true);
    w->jointPred = l.linear("joint.pred", J, H, true);
    const int outputs = V + 1 + int(dc.durations.size());
    // With dropout in the joint network the output layer is its third module, otherwise its second.
    const std::string out = l.has("joint.joint_net.2.weight") ? "joint.joint_net.2" : "joint.joint_net.1";
    w->jointOut = l.linear(out, outputs, J, true);
    if (cache)
        cache->commit();
    model->m_w = std::move(w);
    return model;
}

std::size_t Model::weightBytes() const
{
    std::size_t bytes = 0;
    auto lin = [&](const Linear &l) { bytes += l.w.bytes() + l.bias.size() * 4; };
    auto norm = [&](const Norm &n) { bytes += (n.gamma.size() + n.beta.size()) * 4; };
    bytes += (m_w->conv0W.size() + m_w->conv0B.size()) * 4;
    for (const auto &s : m_w->stages) {
        bytes += (s.dwW.size() + s.dwB.size()) * 4;
        lin(s.pw);
    }
    lin(m_w->subsamplingOut);
    for (const auto &layer : m_w->layers) {
        for (const Norm *n : {&layer.ff1Norm, &layer.attNorm, &layer.convNorm, &layer.ff2Norm, &layer.outNorm})
            norm(*n);
        for (const Linear *x :
             {&layer.ff1a, &layer.ff1b, &layer.ff2a, &layer.ff2b, &layer.qkv, &layer.out, &layer.pw1, &layer.pw2})
            lin(*x);
        bytes +=
            layer.pos.bytes() + (layer.biasU.size() + layer.biasV.size() + layer.dwW.size() + layer.dwB.size()) * 4;
    }
    bytes += m_w->embedding.size() * 4;
    for (std::size_t i = 0; i < m_w->lstm.size(); ++i)
        bytes += m_w->lstm[i].bytes() + m_w->lstmBias[i].size() * 4;
    lin(m_w->jointEnc);
    lin(m_w->jointPred);
    lin(m_w->jointOut);
    return bytes;
}

int Model::encodedLength(int featureFrames) const
{
    int t = featureFrames;
    for (int f = m_config.encoder.subsamplingFactor; f > 1; f /= 2)
        t = (t - 1) / 2 + 1;
    return t;
}

namespace {

// A 3×3 stride-2 convolution with padding 1 over [time][freq][channels] (channels last);
// `depthwise` convolves each channel with its own kernel, otherwise the input has one channel.
void conv3x3Stride2(const float *in, int T, int F, int C, bool depthwise, const float *weights, const float *bias,
                    float *out, int outT, int outF, bool relu)
{
    const int inC = depthwise ? C : 1;
    poolFor(double(outT) * outF * C * 9).parallelFor(std::size_t(outT), 1, [&](std::size_t t0, std::size_t t1) {
        std::vector<float> wt(std::size_t(9) * C); // [tap][channel]
        for (int c = 0; c < C; ++c)
            for (int k = 0; k < 9; ++k)
                wt[std::size_t(k) * C + c] = weights[std::size_t(c) * 9 + k];
        for (std::size_t t = t0; t < t1; ++t) {
            for (int f = 0; f < outF; ++f) {
                float *o = out + (t * outF + f) * C;
                std::copy(bias, bias + C, o);
                for (int kt = 0; kt < 3; ++kt) {
                    const int it = int(2 * t) + kt - 1;
                    if (it < 0 || it >= T)
                        continue;
                    for (int kf = 0; kf < 3; ++kf) {
                        const int jf = 2 * f + kf - 1;
                        if (jf < 0 || jf >= F)
                            continue;
                        const float *wk = wt.data() + std::size_t(kt * 3 + kf) * C;
                        const float *x = in + (std::size_t(it) * F + jf) * inC;
                        if (depthwise) {
                            for (int c = 0; c < C; ++c)
                                o[c] += wk[c] * x[c];
                        } else {
                            const float v = x[0];
                            for (int c = 0; c < C; ++c)
                                o[c] += wk[c] * v;
                        }
                    }
                }
                if (relu)
                    for (int c = 0; c < C; ++c)
                        o[c] = std::max(o[c], 0.0f);
            }
        }
    });
}

// x += scale · (y + bias) over rows × n (a residual connection with its layer's bias).
void addResidual(ThreadPool &pool, float *x, const float *y, const float *bias, float scale, int rows, int n)
{
    pool.parallelFor(std::size_t(rows), 4, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            float *xr = x + r * n;
            const float *yr = y + r * n;
            if (bias)
                for (int i = 0; i < n; ++i)
                    xr[i] += scale * (yr[i] + bias[i]);
            else
                for (int i = 0; i < n; ++i)
                    xr[i] += scale * yr[i];
        }
    });
}

// Sinusoids of relative positions T-1 down to -(T-1), as the relative positional encoding builds them.
std::vector<float> relativePositions(int T, int d)
{
    const int n = 2 * T - 1;
    std::vector<float> pe(std::size_t(n) * d);
    poolFor(double(n) * d * 16).parallelFor(std::size_t(n), 16, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            const double pos = double(T - 1) - double(r);
            for (int i = 0; i < d; i += 2) {
                const double div = std::exp(double(i) * -(std::log(10000.0) / d));
                pe[r * d + i] = float(std::sin(pos * div));
                if (i + 1 < d)
                    pe[r * d + i + 1] = float(std::cos(pos * div));
            }
        }
    });
    return pe;
}

} // namespace

std::vector<float> Model::encode(const float *features, int frames, int *outFrames, std::stop_token stop) const
{
    const EncoderConfig &e = m_config.encoder;
    if (frames <= 0)
        throw InferenceError(InferenceErrorCode::invalidArgument, QStringLiteral("no feature frames to encode"));
    ThreadPool &pool = poolFor(double(encodedLength(frames)) * e.dModel * e.dModel);
    QuantizedActivations scratch;
    const int C = e.subsamplingChannels;
    const int d = e.dModel;

    // Subsampling, a slice of time at a time: the stride-2 stack's first stage alone would hold
    // C × frames/2 × features/2 floats (170 MB for a 50 s window). Each slice reaches `factor`
    // input frames beyond the outputs it keeps on either side, so that every kept output sees real
    // input, not the zero padding at the slice's edge; the outputs equal those of one pass.
    const int factor = e.subsamplingFactor;
    const int T = encodedLength(frames);
    std::vector<float> x(std::size_t(T) * d);
    constexpr int sliceOutputs = 32;
    for (int o0 = 0; o0 < T; o0 += sliceOutputs) {
        const int o1 = std::min(T, o0 + sliceOutputs);
        const int begin = std::max(0, (o0 - 1) * factor);
        const int end = std::min(frames, (o1 + 1) * factor);
        int t = end - begin;
        int f = e.featuresIn;
        int nT = (t - 1) / 2 + 1;
        int nF = (f - 1) / 2 + 1;
        std::vector<float> a(std::size_t(nT) * nF * C);
        conv3x3Stride2(features + std::size_t(begin) * e.featuresIn, t, f, C, false, m_w->conv0W.data(),
                       m_w->conv0B.data(), a.data(), nT, nF, true);
        t = nT;
        f = nF;
        for (const auto &stage : m_w->stages) {
            nT = (t - 1) / 2 + 1;
            nF = (f - 1) / 2 + 1;
            std::vector<float> b(std::size_t(nT) * nF * C);
            conv3x3Stride2(a.data(), t, f, C, true, stage.dwW.data(), stage.dwB.data(), b.data(), nT, nF, false);
            a.assign(std::size_t(nT) * nF * C, 0.0f);
            stage.pw.apply(b.data(), nT * nF, a.data(), scratch);
            for (float &v : a)
                v = std::max(v, 0.0f);
            t = nT;
            f = nF;
        }
        const int skip = o0 - begin / factor;
        m_w->subsamplingOut.apply(a.data() + std::size_t(skip) * f * C, o1 - o0, x.data() + std::size_t(o0) * d,
                                  scratch);
    }
    if (e.xscaling) {
        const float scale = std::sqrt(float(d));
        for (float &v : x)
            v *= scale;
    }

    const std::vector<float> positions = relativePositions(T, d);
    const int heads = e.heads;
    const int hd = d / heads;
    const int P = 2 * T - 1;
    const float attScale = 1.0f / std::sqrt(float(hd));
    std::vector<float> h(std::size_t(T) * d);
    std::vector<float> big(std::size_t(T) * std::max(e.ffDim, 3 * d));
    std::vector<float> small(std::size_t(T) * d);
    std::vector<float> posProj(std::size_t(P) * d);
    const int K = e.convKernel;

    auto feedForward = [&](const Norm &norm, const Linear &up, const Linear &down) {
        norm.apply(x.data(), h.data(), T, d);
        up.multiply(h.data(), T, big.data(), scratch);
        const float *b = up.biasData();
        const int n = e.ffDim;
        pool.parallelFor(std::size_t(T), 2, [&](std::size_t t0, std::size_t t1) {
            for (std::size_t t = t0; t < t1; ++t)
                swishRow(big.data() + t * n, b, big.data() + t * n, n);
        });
        down.multiply(big.data(), T, small.data(), scratch);
        addResidual(pool, x.data(), small.data(), down.biasData(), 0.5f, T, d);
    };

    for (const auto &layer : m_w->layers) {
        // A live preview overtaken by the take's own recognition gives the pool back here.
        checkCancellation(stop);
        feedForward(layer.ff1Norm, layer.ff1a, layer.ff1b);

        // Self-attention with relative positions: score(i, j) = (q_i + u)·k_j + (q_i + v)·p(i - j).
        layer.attNorm.apply(x.data(), h.data(), T, d);
        layer.qkv.apply(h.data(), T, big.data(), scratch); // [T][3d]: q, k, v
        layer.pos.multiply(positions.data(), P, posProj.data(), d, pool, scratch);
        constexpr int block = 32;
        const int blocks = (T + block - 1) / block;
        pool.parallelFor(std::size_t(heads) * blocks, 1, [&](std::size_t w0, std::size_t w1) {
            std::vector<float> qu(std::size_t(block) * hd), qv(std::size_t(block) * hd);
            std::vector<float> scores(std::size_t(block) * T);
            std::vector<float> bd(std::size_t(block) * (block + T));
            for (std::size_t w = w0; w < w1; ++w) {
                const int head = int(w / blocks);
                const int i0 = int(w % blocks) * block;
                const int rows = std::min(block, T - i0);
                const float *u = layer.biasU.data() + std::size_t(head) * hd;
                const float *v = layer.biasV.data() + std::size_t(head) * hd;
                for (int r = 0; r < rows; ++r) {
                    const float *q = big.data() + std::size_t(i0 + r) * 3 * d + std::size_t(head) * hd;
                    for (int k = 0; k < hd; ++k) {
                        qu[std::size_t(r) * hd + k] = q[k] + u[k];
                        qv[std::size_t(r) * hd + k] = q[k] + v[k];
                    }
                }
                const float *keys = big.data() + d + std::size_t(head) * hd;
                const float *values = big.data() + 2 * d + std::size_t(head) * hd;
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, T, hd, attScale, qu.data(), hd, keys, 3 * d,
                            0.0f, scores.data(), T);
                // Row i needs positions T-1-i … 2T-2-i; for the block that is pLo … pLo + rows + T - 2.
                const int pLo = T - 1 - (i0 + rows - 1);
                const int pCount = rows + T - 1;
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, pCount, hd, attScale, qv.data(), hd,
                            posProj.data() + std::size_t(pLo) * d + std::size_t(head) * hd, d, 0.0f, bd.data(), pCount);
                for (int r = 0; r < rows; ++r) {
                    float *s = scores.data() + std::size_t(r) * T;
                    const float *b = bd.data() + std::size_t(r) * pCount + (T - 1 - (i0 + r) - pLo);
                    for (int j = 0; j < T; ++j)
                        s[j] += b[j];
                    inference::kernels::softmax(s, T);
                }
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, hd, T, 1.0f, scores.data(), T, values,
                            3 * d, 0.0f, h.data() + std::size_t(i0) * d + std::size_t(head) * hd, d);
            }
        });
        layer.out.multiply(h.data(), T, small.data(), scratch);
        addResidual(pool, x.data(), small.data(), layer.out.biasData(), 1.0f, T, d);

        // Convolution module: point-wise to 2d, GLU, depth-wise over time (batch norm folded), swish,
        // point-wise back.
        layer.convNorm.apply(x.data(), h.data(), T, d);
        layer.pw1.multiply(h.data(), T, big.data(), scratch);
        const float *glu = layer.pw1.biasData();
        pool.parallelFor(std::size_t(T), 8, [&](std::size_t t0, std::size_t t1) {
            for (std::size_t t = t0; t < t1; ++t) {
                const float *g = big.data() + t * 2 * d;
                float *o = h.data() + t * d;
                gluRow(g, g + d, glu, glu ? glu + d : nullptr, o, d);
            }
        });
        pool.parallelFor(std::size_t(T), 8, [&](std::size_t t0, std::size_t t1) {
            std::vector<float> acc(d);
            for (std::size_t t = t0; t < t1; ++t) {
                std::copy(layer.dwB.begin(), layer.dwB.end(), acc.begin());
                for (int k = 0; k < K; ++k) {
                    const int src = int(t) + k - K / 2;
                    if (src < 0 || src >= T)
                        continue;
                    const float *in = h.data() + std::size_t(src) * d;
                    for (int c = 0; c < d; ++c)
                        acc[c] += layer.dwW[std::size_t(c) * K + k] * in[c];
                }
                swishRow(acc.data(), nullptr, small.data() + t * d, d);
            }
        });
        layer.pw2.multiply(small.data(), T, h.data(), scratch);
        addResidual(pool, x.data(), h.data(), layer.pw2.biasData(), 1.0f, T, d);

        feedForward(layer.ff2Norm, layer.ff2a, layer.ff2b);
        layer.outNorm.apply(x.data(), x.data(), T, d);
    }
    *outFrames = T;
    return x;
}

PredictorState Model::initialState() const
{
    const DecoderConfig &dc = m_config.decoder;
    PredictorState s;
    s.hidden.assign(std::size_t(dc.predLayers) * dc.predHidden, 0.0f);
    s.cell.assign(std::size_t(dc.predLayers) * dc.predHidden, 0.0f);
    s.output.assign(dc.predHidden, 0.0f);
    predict(-1, s);
    s.lastToken = -1;
    return s;
}

void Model::predict(int token, PredictorState &state) const
{
    const DecoderConfig &dc = m_config.decoder;
    const int H = dc.predHidden;
    ThreadPool &pool = poolFor(8.0 * H * H);
    QuantizedActivations scratch;
    std::vector<float> input(2 * std::size_t(H));
    std::vector<float> gates(4 * std::size_t(H));
    // The start symbol enters as a zero embedding.
    if (token >= 0)
        std::copy_n(m_w->embedding.data() + std::size_t(token) * H, H, input.begin());
    else
        std::fill_n(input.begin(), H, 0.0f);
    for (int layer = 0; layer < dc.predLayers; ++layer) {
        float *h = state.hidden.data() + std::size_t(layer) * H;
        float *c = state.cell.data() + std::size_t(layer) * H;
        std::copy_n(h, H, input.begin() + H);
        m_w->lstm[layer].multiply(input.data(), 1, gates.data(), 4 * H, pool, scratch);
        const float *b = m_w->lstmBias[layer].data();
        for (int k = 0; k < H; ++k) {
            const float i = sigmoid(gates[k] + b[k]);
            const float f = sigmoid(gates[H + k] + b[H + k]);
            const float g = std::tanh(gates[2 * H + k] + b[2 * H + k]);
            const float o = sigmoid(gates[3 * H + k] + b[3 * H + k]);
            c[k] = f * c[k] + i * g;
            h[k] = o * std::tanh(c[k]);
        }
        std::copy_n(h, H, input.begin());
    }
    std::copy_n(input.begin(), H, state.output.begin());
    state.lastToken = token;
}

std::vector<float> Model::projectEncoder(const float *encoded, int frames) const
{
    std::vector<float> out(std::size_t(frames) * m_config.decoder.jointHidden);
    QuantizedActivations scratch;
    m_w->jointEnc.apply(encoded, frames, out.data(), scratch);
    return out;
}

void Model::joint(const float *encoderProjection, const float *predictorOutput, float *logits) const
{
    const int J = m_config.decoder.jointHidden;
    QuantizedActivations scratch;
    std::vector<float> g(J);
    m_w->jointPred.apply(predictorOutput, 1, g.data(), scratch);
    for (int k = 0; k < J; ++k)
        g[k] = std::max(g[k] + encoderProjection[k], 0.0f);
    m_w->jointOut.apply(g.data(), 1, logits, scratch);
}

void Model::decode(const float *encoded, int frames, int64_t frameOffset, int64_t endFrame, PredictorState &state,
                   std::vector<DecodedToken> &tokens) const
{
    const DecoderConfig &dc = m_config.decoder;
    const int V = dc.vocabularySize;
    const int D = int(dc.durations.size());
    const int J = dc.jointHidden;
    endFrame = std::min<int64_t>(endFrame, frameOffset + frames);
    if (state.nextFrame >= endFrame)
        return;
    const int64_t first = std::max<int64_t>(state.nextFrame, frameOffset);
    const int count = int(endFrame - first);
    const std::vector<float> projected =
        projectEncoder(encoded + (first - frameOffset) * m_config.encoder.dModel, count);
    std::vector<float> logits(std::size_t(V) + 1 + D);
    // The predictor's projection changes only when a token is emitted.
    QuantizedActivations scratch;
    std::vector<float> g(J), hidden(J);
    m_w->jointPred.apply(state.output.data(), 1, g.data(), scratch);

    int64_t t = first;
    while (t < endFrame) {
        const float *f = projected.data() + std::size_t(t - first) * J;
        int symbols = 0;
        bool stay = true;
        while (stay && symbols < dc.maxSymbolsPerFrame) {
            for (int k = 0; k < J; ++k)
                hidden[k] = std::max(g[k] + f[k], 0.0f);
            m_w->jointOut.apply(hidden.data(), 1, logits.data(), scratch);
            const int token = int(std::max_element(logits.begin(), logits.begin() + V + 1) - logits.begin());
            const int best = int(std::max_element(logits.begin() + V + 1, logits.end()) - (logits.begin() + V + 1));
            int skip = dc.durations[best];
            if (token == V) {
                // A blank that does not advance would repeat forever: advance one frame.
                if (skip == 0)
                    skip = 1;
            } else {
                double sum = 0;
                const float top = logits[token];
                for (int k = 0; k <= V; ++k)
                    sum += std::exp(double(logits[k] - top));
                tokens.push_back({token, t, skip, float(1.0 / sum)});
                predict(token, state);
                m_w->jointPred.apply(state.output.data(), 1, g.data(), scratch);
            }
            ++symbols;
            t += skip;
            stay = skip == 0;
        }
        if (stay)
            ++t; // the frame's symbol budget is spent
    }
    state.nextFrame = t;
}

} // namespace quorvel::speech::parakeet
