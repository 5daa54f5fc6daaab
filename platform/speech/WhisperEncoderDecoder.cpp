#include "platform/speech/WhisperEncoderDecoder.h"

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

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <immintrin.h>

namespace quorvel::speech {

using inference::AlignedBuffer;
using inference::InferenceError;
using inference::InferenceErrorCode;
using inference::MatrixFormat;
using inference::QuantizedActivations;
using inference::ThreadPool;
using inference::WeightFormat;
using inference::WeightMatrix;
namespace kernels = inference::kernels;

namespace {

constexpr float kLayerNormEps = 1e-5f;

QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

// ---- configuration ----

int positiveInt(const QJsonObject &o, const char *key, int maximum, std::optional<int> fallback = std::nullopt)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() && fallback)
        return *fallback;
    const double d = v.toDouble(-1);
    if (!v.isDouble() || d != std::floor(d) || d < 1 || d > maximum)
        throw InferenceError(InferenceErrorCode::invalidConfig,
                             QStringLiteral("\"%1\" must be a whole number from 1 to %2").arg(QLatin1String(key)).arg(maximum));
    return int(d);
}

std::optional<int32_t> optionalToken(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isArray() && !v.toArray().isEmpty())
        return optionalToken(QJsonObject{{QLatin1String(key), v.toArray().first()}}, key);
    if (!v.isDouble() || v.toDouble() < 0 || v.toDouble() > 1e7 || v.toDouble() != std::floor(v.toDouble()))
        return std::nullopt;
    return int32_t(v.toDouble());
}

std::vector<int32_t> tokenList(const QJsonObject &o, const char *key)
{
    std::vector<int32_t> out;
    for (const QJsonValue &v : o.value(QLatin1String(key)).toArray())
        if (v.isDouble() && v.toDouble() >= 0 && v.toDouble() < 1e7)
            out.push_back(int32_t(v.toDouble()));
    return out;
}

} // namespace

WhisperConfig WhisperConfig::fromJson(const QByteArray &config, const QByteArray &generation)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(config, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw InferenceError(InferenceErrorCode::invalidConfig,
                             QStringLiteral("config.json is not a JSON object: %1").arg(error.errorString()));
    const QJsonObject o = document.object();
    const QString type = o.value(QLatin1String("model_type")).toString();
    if (type != QLatin1String("whisper"))
        throw InferenceError(InferenceErrorCode::unsupportedModel,
                             QStringLiteral("model type \"%1\" is not a Whisper model").arg(type));
    const QString activation = o.value(QLatin1String("activation_function")).toString(QStringLiteral("gelu"));
    if (activation != QLatin1String("gelu"))
        throw InferenceError(InferenceErrorCode::unsupportedModel,
                             QStringLiteral("activation \"%1\" is not supported").arg(activation));

    WhisperConfig c;
    c.width = positiveInt(o, "d_model", 8192);
    c.melCount = positiveInt(o, "num_mel_bins", 512);
    c.encoderLayers = positiveInt(o, "encoder_layers", 256);
    c.encoderHeads = positiveInt(o, "encoder_attention_heads", 256);
    c.encoderFfn = positiveInt(o, "encoder_ffn_dim", 65536);
    c.decoderLayers = positiveInt(o, "decoder_layers", 256);
    c.decoderHeads = positiveInt(o, "decoder_attention_heads", 256);
    c.decoderFfn = positiveInt(o, "decoder_ffn_dim", 65536);
    c.vocabSize = positiveInt(o, "vocab_size", 1 << 20);
    c.sourcePositions = positiveInt(o, "max_source_positions", 1 << 16, 1500);
    c.targetPositions = positiveInt(o, "max_target_positions", 1 << 16, 448);
    c.scaleEmbedding = o.value(QLatin1String("scale_embedding")).toBool(false);
    if (c.width % c.encoderHeads || c.width % c.decoderHeads)
        throw InferenceError(InferenceErrorCode::invalidConfig,
                             QStringLiteral("d_model is not a multiple of the attention head count"));
    c.startToken = optionalToken(o, "decoder_start_token_id");
    c.endToken = optionalToken(o, "eos_token_id");
    c.suppressTokens = tokenList(o, "suppress_tokens");
    c.beginSuppressTokens = tokenList(o, "begin_suppress_tokens");

    if (generation.isEmpty())
        return c;
    const QJsonDocument genDocument = QJsonDocument::fromJson(generation, &error);
    if (error.error != QJsonParseError::NoError || !genDocument.isObject())
        throw InferenceError(InferenceErrorCode::invalidConfig,
                             QStringLiteral("generation_config.json is not a JSON object: %1").arg(error.errorString()));
    const QJsonObject g = genDocument.object();
    for (const QJsonValue &pair : g.value(QLatin1String("alignment_heads")).toArray()) {
        const QJsonArray a = pair.toArray();
        const int layer = a.size() == 2 ? a[0].toInt(-1) : -1;
        const int head = a.size() == 2 ? a[1].toInt(-1) : -1;
        if (layer < 0 || layer >= c.decoderLayers || head < 0 || head >= c.decoderHeads)
            throw InferenceError(InferenceErrorCode::invalidConfig,
                                 QStringLiteral("an alignment head lies outside the decoder"));
        c.alignmentHeads.emplace_back(layer, head);
    }
    const QJsonObject languages = g.value(QLatin1String("lang_to_id")).toObject();
    for (auto it = languages.begin(); it != languages.end(); ++it)
        if (it.value().isDouble() && it.value().toInt(-1) >= 0 && it.value().toInt() < c.vocabSize)
            c.languageTokens[it.key().toStdString()] = it.value().toInt();
    const QJsonObject tasks = g.value(QLatin1String("task_to_id")).toObject();
    for (auto it = tasks.begin(); it != tasks.end(); ++it)
        if (it.value().isDouble() && it.value().toInt(-1) >= 0 && it.value().toInt() < c.vocabSize)
            c.taskTokens[it.key().toStdString()] = it.value().toInt();
    c.noTimestampsToken = optionalToken(g, "no_timestamps_token_id");
    if (auto t = optionalToken(g, "decoder_start_token_id"))
        c.startToken = t;
    if (auto t = optionalToken(g, "eos_token_id"))
        c.endToken = t;
    if (g.value(QLatin1String("is_multilingual")).isBool())
        c.multilingual = g.value(QLatin1String("is_multilingual")).toBool();
    if (g.contains(QLatin1String("suppress_tokens")))
        c.suppressTokens = tokenList(g, "suppress_tokens");
    if (g.contains(QLatin1String("begin_suppress_tokens")))
        c.beginSuppressTokens = tokenList(g, "begin_suppress_tokens");
    if (auto index = optionalToken(g, "max_initial_timestamp_index"))
        c.maxInitialTimestampIndex = *index;
    return c;
}

// ---- numeric helpers ----

namespace {

void layerNorm(const float *x, const float *weight, const float *bias, float *out, int n)
{
    double mean = 0;
    for (int i = 0; i < n; ++i)
        mean += x[i];
    mean /= n;
    double variance = 0;
    for (int i = 0; i < n; ++i)
        variance += (x[i] - mean) * (x[i] - mean);
    variance /= n;
    const float inv = float(1.0 / std::sqrt(variance + kLayerNormEps));
    const float m = float(mean);
    for (int i = 0; i < n; ++i)
        out[i] = (x[i] - m) * inv * weight[i] + bias[i];
}

void layerNormRows(const float *x, const std::vector<float> &weight, const std::vector<float> &bias, float *out,
                   int rows, int n, ThreadPool &pool)
{
    pool.parallelFor(std::size_t(rows), 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r)
            layerNorm(x + r * n, weight.data(), bias.data(), out + r * n, n);
    });
}

QuantizedActivations &threadScratch()
{
    thread_local QuantizedActivations scratch;
    return scratch;
}

// y[r] = W x[r] (+ bias) for `rows` rows, row tiles spread over the pool (each tile's product
// runs inline on its thread).
void linear(const WeightMatrix &w, const float *x, int rows, float *y, const std::vector<float> &bias,
            ThreadPool &pool)
{
    const int n = w.rows();
    if (rows <= 4) {
        w.multiply(x, rows, y, n, pool, threadScratch());
    } else {
        constexpr int kTile = 32;
        const int tiles = (rows + kTile - 1) / kTile;
        pool.parallelFor(std::size_t(tiles), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) {
                const int first = int(t) * kTile;
                const int count = std::min(kTile, rows - first);
                w.multiply(x + std::size_t(first) * w.cols(), count, y + std::size_t(first) * n, n, pool,
                           threadScratch());
            }
        });
    }
    if (!bias.empty())
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < n; ++i)
                y[std::size_t(r) * n + i] += bias[i];
}

void gelu(float *x, std::size_t n, ThreadPool &pool)
{
    pool.parallelFor(n, 4096, [&](std::size_t begin, std::size_t end) { kernels::geluErf(x + begin, int(end - begin)); });
}

} // namespace

// ---- loading ----

namespace {

std::string shapeText(const std::vector<int64_t> &shape)
{
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

} // namespace

/// Reads the tensors of a transformers-layout Whisper folder, or makes random ones.
class WhisperLoader
{
public:
    WhisperLoader(const inference::LoadOptions &options)
        : m_options(options)
    {
    }

    void open(const std::filesystem::path &folder)
    {
        auto read = [&](const char *name, bool required) {
            QFile file(QString::fromStdString((folder / name).string()));
            if (!file.open(QIODevice::ReadOnly)) {
                if (required)
                    throw InferenceError(InferenceErrorCode::invalidConfig,
                                         QStringLiteral("%1 cannot be read in %2").arg(QLatin1String(name), qs(folder.string())));
                return QByteArray();
            }
            return file.readAll();
        };
        const QByteArray config = read("config.json", true);
        const QByteArray generation = read("generation_config.json", false);
        m_config = WhisperConfig::fromJson(config, generation);

        std::error_code error;
        std::vector<std::filesystem::path> paths;
        for (const auto &entry : std::filesystem::directory_iterator(folder, error))
            if (entry.path().extension() == ".safetensors")
                paths.push_back(entry.path());
        if (error || paths.empty())
            throw InferenceError(InferenceErrorCode::unreadableFile,
                                 QStringLiteral("no .safetensors file in %1").arg(qs(folder.string())));
        std::sort(paths.begin(), paths.end());
        for (const auto &path : paths) {
            m_files.push_back(std::make_unique<inference::SafeTensorsFile>(path));
            for (const auto &[name, view] : m_files.back()->tensors())
                if (!m_index.emplace(name, std::make_pair(m_files.back().get(), &view)).second)
                    throw InferenceError(InferenceErrorCode::malformedFile,
                                         QStringLiteral("tensor \"%1\" appears twice").arg(qs(name)));
        }
        // WhisperForConditionalGeneration writes "model.encoder…", WhisperEncoderDecoder "encoder…".
        m_prefix = m_index.count("model.encoder.conv1.weight") ? "model." : "";

        // Quantised weights of a one-file checkpoint are kept in Quorvel's cache folder, keyed as
        // Parakeet's are: the conversion settings, the config and the content digest the checkpoint
        // was verified with.
        if (m_options.weights != WeightFormat::float32 && paths.size() == 1 &&
            paths.front().filename() == "model.safetensors") {
            const bool q4 = m_options.weights == WeightFormat::int4;
            const QByteArray key =
                QByteArrayLiteral("whisper;format=") + QByteArray::number(q4 ? 4 : 8) + QByteArrayLiteral(";group=") +
                QByteArray::number(m_options.groupSize) + QByteArrayLiteral(";config=") +
                QCryptographicHash::hash(config, QCryptographicHash::Sha256).toHex() + QByteArrayLiteral(";weights=") +
                hub::contentDigest(QString::fromStdString(folder.string()), QStringLiteral("model.safetensors"))
                    .value_or(QString())
                    .toLatin1();
            m_cache = std::make_unique<inference::WeightCache>(
                inference::WeightCache::fileFor(paths.front(), q4 ? "q4cache" : "q8cache"), paths.front(), key);
        }
    }

    void makeRandom(const WhisperConfig &config, WeightFormat format, std::uint64_t seed)
    {
        m_config = config;
        m_random = true;
        m_seed = seed;
        m_options.weights = format;
    }

    std::shared_ptr<const WhisperEncoderDecoder> build()
    {
        auto model = std::shared_ptr<WhisperEncoderDecoder>(new WhisperEncoderDecoder());
        const WhisperConfig &c = m_config;
        model->m_config = c;
        const int d = c.width;
        m_totalSteps = c.encoderLayers + c.decoderLayers + 2;

        const std::string e = m_prefix + "encoder.";
        model->m_conv1 = matrix(e + "conv1.weight", {d, c.melCount, 3}, d, c.melCount * 3);
        model->m_conv1Bias = vector(e + "conv1.bias", d);
        model->m_conv2 = matrix(e + "conv2.weight", {d, d, 3}, d, d * 3);
        model->m_conv2Bias = vector(e + "conv2.bias", d);
        model->m_encoderPositions = m_random || m_index.count(e + "embed_positions.weight")
            ? floats(e + "embed_positions.weight", {c.sourcePositions, d})
            : sinusoids(c.sourcePositions, d);
        advance();
        for (int i = 0; i < c.encoderLayers; ++i) {
            model->m_encoder.push_back(layer(e + "layers." + std::to_string(i) + ".", c.encoderFfn, false));
            advance();
        }
        model->m_encoderNorm = vector(e + "layer_norm.weight", d);
        model->m_encoderNormBias = vector(e + "layer_norm.bias", d);

        const std::string dec = m_prefix + "decoder.";
        model->m_embedding = matrix(dec + "embed_tokens.weight", {c.vocabSize, d}, c.vocabSize, d);
        model->m_decoderPositions = floats(dec + "embed_positions.weight", {c.targetPositions, d});
        for (int i = 0; i < c.decoderLayers; ++i) {
            model->m_decoder.push_back(layer(dec + "layers." + std::to_string(i) + ".", c.decoderFfn, true));
            advance();
        }
        model->m_decoderNorm = vector(dec + "layer_norm.weight", d);
        model->m_decoderNormBias = vector(dec + "layer_norm.bias", d);
        advance();
        if (m_options.memoryLimit && model->weightBytes() > m_options.memoryLimit)
            throw InferenceError(InferenceErrorCode::memoryLimit,
                                 QStringLiteral("%1 bytes of weights").arg(model->weightBytes()));
        if (m_cache)
            m_cache->commit();
        return model;
    }

private:
    inference::LoadOptions m_options;
    WhisperConfig m_config;
    std::vector<std::unique_ptr<inference::SafeTensorsFile>> m_files;
    std::map<std::string, std::pair<inference::SafeTensorsFile *, const inference::TensorView *>> m_index;
    std::string m_prefix;
    bool m_random = false;
    std::unique_ptr<inference::WeightCache> m_cache;
    std::uint64_t m_seed = 1;
    int m_steps = 0;
    int m_totalSteps = 1;

    void advance()
    {
        checkCancellation(m_options.stopToken);
        ++m_steps;
        if (m_options.progress)
            m_options.progress(double(m_steps) / double(m_totalSteps));
    }

    const inference::TensorView &tensor(const std::string &name, const std::vector<int64_t> &shape)
    {
        const auto it = m_index.find(name);
        if (it == m_index.end())
            throw InferenceError(InferenceErrorCode::missingTensor, QStringLiteral("tensor \"%1\" is absent").arg(qs(name)));
        const inference::TensorView &view = *it->second.second;
        if (view.shape != shape)
            throw InferenceError(InferenceErrorCode::missingTensor,
                                 QStringLiteral("tensor \"%1\" has shape %2, expected %3")
                                     .arg(qs(name), qs(shapeText(view.shape)), qs(shapeText(shape))));
        return view;
    }

    // Deterministic random values for a named tensor (benchmarks): uniform in ±scale.
    void randomFill(const std::string &name, std::size_t first, std::size_t n, float *out, float scale) const
    {
        std::mt19937_64 engine(m_seed ^ std::hash<std::string>{}(name) ^ (first * 0x9E3779B97F4A7C15ull));
        std::uniform_real_distribution<float> uniform(-scale, scale);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = uniform(engine);
    }

    std::vector<float> floats(const std::string &name, const std::vector<int64_t> &shape)
    {
        std::size_t n = 1;
        for (int64_t s : shape)
            n *= std::size_t(s);
        std::vector<float> out(n);
        if (m_random) {
            const bool isNormWeight = name.find("norm.weight") != std::string::npos;
            randomFill(name, 0, n, out.data(), 0.1f);
            if (isNormWeight)
                for (float &v : out)
                    v += 1.0f;
            return out;
        }
        const auto &view = tensor(name, shape);
        inference::toFloats(view, 0, n, out.data());
        return out;
    }

    std::vector<float> vector(const std::string &name, int n) { return floats(name, {n}); }

    // The encoder's fixed sinusoidal positions, for checkpoints that do not store them.
    static std::vector<float> sinusoids(int length, int channels)
    {
        std::vector<float> out(std::size_t(length) * channels);
        const int half = channels / 2;
        const double increment = std::log(10000.0) / std::max(1, half - 1);
        for (int t = 0; t < length; ++t)
            for (int i = 0; i < half; ++i) {
                const double angle = t * std::exp(-increment * i);
                out[std::size_t(t) * channels + i] = float(std::sin(angle));
                out[std::size_t(t) * channels + half + i] = float(std::cos(angle));
            }
        return out;
    }

    WeightMatrix matrix(const std::string &name, const std::vector<int64_t> &shape, int rows, int cols)
    {
        MatrixFormat format = MatrixFormat::q8;
        if (m_options.weights == WeightFormat::float32)
            format = MatrixFormat::f32;
        else if (m_options.weights == WeightFormat::int4)
            format = MatrixFormat::q4;
        const int groupSize = m_options.groupSize;
        if (format != MatrixFormat::f32 && !WeightMatrix::quantizable(cols, groupSize))
            format = MatrixFormat::f32; // e.g. the first convolution over 80 × 3 inputs
        if (m_random) {
            const float scale = 1.0f / std::sqrt(float(cols));
            return WeightMatrix::fromRowSource(rows, cols, format, groupSize, [&](int first, int count, float *out) {
                randomFill(name, std::size_t(first), std::size_t(count) * cols, out, scale);
            });
        }
        if (m_cache)
            if (auto cached = m_cache->take(name, rows, cols, format, groupSize)) {
                it_release(name);
                return std::move(*cached);
            }
        const auto &view = tensor(name, shape);
        // Slices of rows are converted in parallel, as Parakeet's are (the random weights above
        // stay serial: their values depend on where a slice starts).
        auto result = WeightMatrix::fromRowSource(
            rows, cols, format, groupSize,
            [&](int first, int count, float *out) {
                inference::toFloats(view, std::size_t(first) * cols, std::size_t(count) * cols, out);
            },
            &ThreadPool::shared());
        it_release(name);
        if (m_cache)
            m_cache->add(name, result);
        return result;
    }

    void it_release(const std::string &name)
    {
        const auto it = m_index.find(name);
        if (it != m_index.end())
            it->second.first->release(*it->second.second);
    }

    void attention(const std::string &p, WhisperLayer &layer, bool cross)
    {
        const int d = m_config.width;
        WeightMatrix q = matrix(p + "q_proj.weight", {d, d}, d, d);
        const WeightMatrix k = matrix(p + "k_proj.weight", {d, d}, d, d);
        const WeightMatrix v = matrix(p + "v_proj.weight", {d, d}, d, d);
        std::vector<float> qb = vector(p + "q_proj.bias", d);
        std::vector<float> vb = vector(p + "v_proj.bias", d);
        if (!cross) {
            layer.qkv = WeightMatrix::concatRows({&q, &k, &v});
            layer.qkvBias = qb;
            layer.qkvBias.resize(2 * std::size_t(d), 0.0f);
            layer.qkvBias.insert(layer.qkvBias.end(), vb.begin(), vb.end());
            layer.output = matrix(p + "out_proj.weight", {d, d}, d, d);
            layer.outputBias = vector(p + "out_proj.bias", d);
        } else {
            layer.crossQuery = std::move(q);
            layer.crossQueryBias = qb;
            layer.crossKeyValue = WeightMatrix::concatRows({&k, &v});
            layer.crossKeyValueBias.assign(std::size_t(d), 0.0f);
            layer.crossKeyValueBias.insert(layer.crossKeyValueBias.end(), vb.begin(), vb.end());
            layer.crossOutput = matrix(p + "out_proj.weight", {d, d}, d, d);
            layer.crossOutputBias = vector(p + "out_proj.bias", d);
        }
    }

    WhisperLayer layer(const std::string &p, int ffn, bool decoder)
    {
        const int d = m_config.width;
        WhisperLayer layer;
        layer.attentionNorm = vector(p + "self_attn_layer_norm.weight", d);
        layer.attentionNormBias = vector(p + "self_attn_layer_norm.bias", d);
        attention(p + "self_attn.", layer, false);
        if (decoder) {
            layer.crossNorm = vector(p + "encoder_attn_layer_norm.weight", d);
            layer.crossNormBias = vector(p + "encoder_attn_layer_norm.bias", d);
            attention(p + "encoder_attn.", layer, true);
        }
        layer.mlpNorm = vector(p + "final_layer_norm.weight", d);
        layer.mlpNormBias = vector(p + "final_layer_norm.bias", d);
        layer.fc1 = matrix(p + "fc1.weight", {ffn, d}, ffn, d);
        layer.fc1Bias = vector(p + "fc1.bias", ffn);
        layer.fc2 = matrix(p + "fc2.weight", {d, ffn}, d, ffn);
        layer.fc2Bias = vector(p + "fc2.bias", d);
        return layer;
    }
};

std::shared_ptr<const WhisperEncoderDecoder> WhisperEncoderDecoder::load(const std::filesystem::path &folder,
                                                       const inference::LoadOptions &options)
{
    WhisperLoader loader(options);
    loader.open(folder);
    return loader.build();
}

std::shared_ptr<const WhisperEncoderDecoder> WhisperEncoderDecoder::random(const WhisperConfig &config, WeightFormat weights,
                                                         std::uint64_t seed)
{
    WhisperLoader loader({});
    loader.makeRandom(config, weights, seed);
    return loader.build();
}

WhisperEncoderDecoder::~WhisperEncoderDecoder() = default;

std::size_t WhisperEncoderDecoder::weightBytes() const
{
    auto vec = [](const std::vector<float> &v) { return v.size() * sizeof(float); };
    auto layerBytes = [&](const WhisperLayer &l) {
        return l.qkv.bytes() + l.output.bytes() + l.crossQuery.bytes() + l.crossKeyValue.bytes() + l.crossOutput.bytes()
            + l.fc1.bytes() + l.fc2.bytes() + vec(l.qkvBias) + vec(l.fc1Bias) + vec(l.fc2Bias) + 8 * vec(l.attentionNorm);
    };
    std::size_t total = m_conv1.bytes() + m_conv2.bytes() + m_embedding.bytes() + vec(m_encoderPositions)
        + vec(m_decoderPositions);
    for (const auto &l : m_encoder)
        total += layerBytes(l);
    for (const auto &l : m_decoder)
        total += layerBytes(l);
    return total;
}

// ---- encoder ----

std::vector<float> WhisperEncoderDecoder::encode(const LogMel &mel) const
{
    const WhisperConfig &c = m_config;
    const int frames = c.windowFrames();
    if (mel.melCount != c.melCount || mel.frames != frames || mel.values.size() != std::size_t(frames) * c.melCount)
        throw InferenceError(InferenceErrorCode::invalidArgument,
                             QStringLiteral("the encoder takes %1 × %2 features, got %3 × %4")
                                 .arg(c.melCount)
                                 .arg(frames)
                                 .arg(mel.melCount)
                                 .arg(mel.frames));
    ThreadPool &pool = ThreadPool::shared();
    const int d = c.width;
    const int n = c.sourcePositions;

    // conv1 (kernel 3, padding 1) as a product over gathered columns: [frames][channels·3].
    std::vector<float> columns(std::size_t(frames) * c.melCount * 3);
    pool.parallelFor(std::size_t(frames), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            float *col = columns.data() + t * c.melCount * 3;
            for (int ch = 0; ch < c.melCount; ++ch)
                for (int k = 0; k < 3; ++k) {
                    const int64_t s = int64_t(t) + k - 1;
                    col[ch * 3 + k] = s < 0 || s >= frames ? 0.0f : mel.values[std::size_t(ch) * frames + s];
                }
        }
    });
    std::vector<float> conv1(std::size_t(frames) * d);
    linear(m_conv1, columns.data(), frames, conv1.data(), m_conv1Bias, pool);
    gelu(conv1.data(), conv1.size(), pool);

    // conv2 (kernel 3, stride 2, padding 1).
    columns.assign(std::size_t(n) * d * 3, 0.0f);
    pool.parallelFor(std::size_t(n), 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            float *col = columns.data() + t * d * 3;
            for (int k = 0; k < 3; ++k) {
                const int64_t s = 2 * int64_t(t) + k - 1;
                if (s < 0 || s >= frames)
                    continue;
                const float *src = conv1.data() + std::size_t(s) * d;
                for (int ch = 0; ch < d; ++ch)
                    col[ch * 3 + k] = src[ch];
            }
        }
    });
    std::vector<float> x(std::size_t(n) * d);
    linear(m_conv2, columns.data(), n, x.data(), m_conv2Bias, pool);
    std::vector<float>().swap(columns);
    std::vector<float>().swap(conv1);
    gelu(x.data(), x.size(), pool);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += m_encoderPositions[i];

    const int heads = c.encoderHeads;
    const int hd = d / heads;
    const float scale = 1.0f / std::sqrt(float(hd));
    std::vector<float> normed(std::size_t(n) * d), qkv(std::size_t(n) * 3 * d), attended(std::size_t(n) * d),
        projected(std::size_t(n) * d);
    for (const WhisperLayer &layer : m_encoder) {
        layerNormRows(x.data(), layer.attentionNorm, layer.attentionNormBias, normed.data(), n, d, pool);
        linear(layer.qkv, normed.data(), n, qkv.data(), layer.qkvBias, pool);
        constexpr int kBlock = 64;
        const int blocks = (n + kBlock - 1) / kBlock;
        pool.parallelFor(std::size_t(heads) * blocks, 1, [&](std::size_t begin, std::size_t end) {
            thread_local std::vector<float> scores;
            scores.resize(std::size_t(kBlock) * n);
            for (std::size_t task = begin; task < end; ++task) {
                const int h = int(task) / blocks;
                const int first = (int(task) % blocks) * kBlock;
                const int rows = std::min(kBlock, n - first);
                const float *q = qkv.data() + std::size_t(first) * 3 * d + h * hd;
                const float *k = qkv.data() + d + h * hd;
                const float *v = qkv.data() + 2 * d + h * hd;
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, n, hd, scale, q, 3 * d, k, 3 * d, 0.0f,
                            scores.data(), n);
                for (int r = 0; r < rows; ++r)
                    kernels::softmax(scores.data() + std::size_t(r) * n, n);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, hd, n, 1.0f, scores.data(), n, v, 3 * d,
                            0.0f, attended.data() + std::size_t(first) * d + h * hd, d);
            }
        });
        linear(layer.output, attended.data(), n, projected.data(), layer.outputBias, pool);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += projected[i];

        layerNormRows(x.data(), layer.mlpNorm, layer.mlpNormBias, normed.data(), n, d, pool);
        std::vector<float> hidden(std::size_t(n) * c.encoderFfn);
        linear(layer.fc1, normed.data(), n, hidden.data(), layer.fc1Bias, pool);
        gelu(hidden.data(), hidden.size(), pool);
        linear(layer.fc2, hidden.data(), n, projected.data(), layer.fc2Bias, pool);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += projected[i];
    }
    layerNormRows(x.data(), m_encoderNorm, m_encoderNormBias, x.data(), n, d, pool);
    return x;
}

// ---- decoder ----

namespace {

// Cross-attention of the new tokens over the encoded window. Each head's source positions are
// split into blocks, so that a single decoded token spreads over the whole pool (a token has only
// as many heads as a model is wide); the blocks' partial softmaxes are merged by their maxima.
struct CrossAttention {
    const float *queries; ///< [count][width]
    int count, heads, hd, d, source;
    float scale;
    const std::vector<int> &recorded; ///< alignment-head slot of each head, or -1
    std::vector<float> *crossAttention;
    float *attended; ///< [count][width]

    /// Key t of head h at keys + h·headStride + t·rowStride; values likewise.
    template <typename T>
    void run(const T *keyBase, const T *valueBase, std::size_t headStride, std::size_t rowStride, ThreadPool &pool) const
    {
        const int units = count * heads;
        // About two tasks per thread, blocks of at least 64 positions.
        const int split = std::clamp((2 * pool.threadCount() + units - 1) / units, 1, std::max(1, source / 64));
        const int blockLength = (source + split - 1) / split;
        const int blocks = (source + blockLength - 1) / blockLength;
        const int stride = hd + 2; // partial output, maximum, sum
        std::vector<float> partial(std::size_t(units) * blocks * stride);
        pool.parallelFor(std::size_t(units) * blocks, 1, [&](std::size_t begin, std::size_t end) {
            thread_local std::vector<float> scores;
            scores.resize(std::size_t(blockLength));
            for (std::size_t task = begin; task < end; ++task) {
                const int unit = int(task) / blocks;
                const int i = unit / heads;
                const int h = unit % heads;
                const int first = (int(task) % blocks) * blockLength;
                const int length = std::min(blockLength, source - first);
                const float *q = queries + std::size_t(i) * d + h * hd;
                const std::size_t at = std::size_t(h) * headStride + std::size_t(first) * rowStride;
                kernels::scoreKeys(q, keyBase + at, rowStride, length, hd, scale, scores.data());
                if (recorded[h] >= 0)
                    std::copy_n(scores.data(), length,
                                crossAttention->data() + (std::size_t(recorded[h]) * count + i) * source + first);
                float *out = partial.data() + task * stride;
                out[hd] = kernels::expShifted(scores.data(), length, &out[hd + 1]);
                kernels::weightedSum(scores.data(), valueBase + at, rowStride, length, hd, out);
            }
        });
        for (int unit = 0; unit < units; ++unit) {
            const float *first = partial.data() + std::size_t(unit) * blocks * stride;
            float top = first[hd];
            for (int b = 1; b < blocks; ++b)
                top = std::max(top, first[std::size_t(b) * stride + hd]);
            float *out = attended + std::size_t(unit / heads) * d + (unit % heads) * hd;
            std::fill(out, out + hd, 0.0f);
            float sum = 0;
            for (int b = 0; b < blocks; ++b) {
                const float *block = first + std::size_t(b) * stride;
                const float weight = std::exp(block[hd] - top);
                sum += weight * block[hd + 1];
                kernels::axpy(weight, block, out, hd);
            }
            const float inv = 1.0f / sum;
            for (int j = 0; j < hd; ++j)
                out[j] *= inv;
        }
    }
};

} // namespace

void WhisperDecoderState::truncate(int length)
{
    m_length = std::clamp(length, 0, m_length);
}

std::size_t WhisperDecoderState::bytes() const
{
    std::size_t total = 0;
    for (const auto &b : m_crossKeyValues)
        total += b.bytes();
    for (const auto &b : m_crossKeyValuesHalf)
        total += b.bytes();
    for (const auto &b : m_selfKeys)
        total += b.bytes();
    for (const auto &b : m_selfValues)
        total += b.bytes();
    return total;
}

std::unique_ptr<WhisperDecoderState> WhisperEncoderDecoder::startDecoding(const std::vector<float> &encoded) const
{
    const WhisperConfig &c = m_config;
    const int n = c.sourcePositions;
    const int d = c.width;
    if (encoded.size() != std::size_t(n) * d)
        throw InferenceError(InferenceErrorCode::invalidArgument, QStringLiteral("the encoder output has the wrong size"));
    ThreadPool &pool = ThreadPool::shared();
    auto state = std::unique_ptr<WhisperDecoderState>(new WhisperDecoderState());
    state->m_sourceLength = n;
    // A quantised model keeps the keys and values in fp16, as its weights already round more than
    // that; a float model keeps full precision. The fp16 form is computed a slice of source
    // positions at a time, so that no fp32 copy of a whole layer's keys and values is ever held
    // beside it. Each head's keys (then values) lie together, [2][head][source][headDim]: a decoded
    // token then streams through contiguous memory.
    constexpr int kSlice = 64;
    AlignedBuffer<float> slice;
    for (const WhisperLayer &layer : m_decoder) {
        if (layer.crossKeyValue.format() == MatrixFormat::f32) {
            AlignedBuffer<float> kv(std::size_t(n) * 2 * d);
            linear(layer.crossKeyValue, encoded.data(), n, kv.data(), layer.crossKeyValueBias, pool);
            state->m_crossKeyValues.push_back(std::move(kv));
        } else {
            const int heads = c.decoderHeads;
            const int hd = d / heads;
            if (slice.size() == 0)
                slice = AlignedBuffer<float>(std::size_t(std::min(n, kSlice)) * 2 * d);
            AlignedBuffer<std::uint16_t> half(std::size_t(n) * 2 * d);
            for (int t0 = 0; t0 < n; t0 += kSlice) {
                const int rows = std::min(kSlice, n - t0);
                linear(layer.crossKeyValue, encoded.data() + std::size_t(t0) * d, rows, slice.data(),
                       layer.crossKeyValueBias, pool);
                pool.parallelFor(std::size_t(rows), 16, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t r = begin; r < end; ++r)
                        for (int part = 0; part < 2; ++part)
                            for (int h = 0; h < heads; ++h)
                                kernels::toHalf(slice.data() + r * 2 * d + std::size_t(part) * d + std::size_t(h) * hd,
                                                half.data() + ((std::size_t(part) * heads + h) * n + t0 + r) * hd, hd);
                });
            }
            state->m_crossKeyValuesHalf.push_back(std::move(half));
        }
        state->m_selfKeys.emplace_back(std::size_t(c.targetPositions) * d);
        state->m_selfValues.emplace_back(std::size_t(c.targetPositions) * d);
    }
    return state;
}

void WhisperEncoderDecoder::decode(WhisperDecoderState &state, const int32_t *tokens, int count, float *logits, bool allLogits,
                          std::vector<float> *crossAttention) const
{
    const WhisperConfig &c = m_config;
    const int d = c.width;
    const int heads = c.decoderHeads;
    const int hd = d / heads;
    const int source = state.m_sourceLength;
    if (count < 1)
        return;
    if (state.m_length + count > c.targetPositions)
        throw InferenceError(InferenceErrorCode::invalidArgument,
                             QStringLiteral("the decoder holds at most %1 tokens").arg(c.targetPositions));
    for (int i = 0; i < count; ++i)
        if (tokens[i] < 0 || tokens[i] >= c.vocabSize)
            throw InferenceError(InferenceErrorCode::invalidArgument,
                                 QStringLiteral("token %1 lies outside the vocabulary").arg(tokens[i]));
    ThreadPool &pool = ThreadPool::shared();
    const int start = state.m_length;
    const float embedScale = c.scaleEmbedding ? std::sqrt(float(d)) : 1.0f;

    std::vector<float> x(std::size_t(count) * d);
    for (int i = 0; i < count; ++i) {
        float *row = x.data() + std::size_t(i) * d;
        m_embedding.dequantizeRow(tokens[i], row);
        const float *position = m_decoderPositions.data() + std::size_t(start + i) * d;
        for (int j = 0; j < d; ++j)
            row[j] = row[j] * embedScale + position[j];
    }
    if (crossAttention)
        crossAttention->assign(c.alignmentHeads.size() * std::size_t(count) * source, 0.0f);

    const float scale = 1.0f / std::sqrt(float(hd));
    std::vector<float> normed(std::size_t(count) * d), qkv(std::size_t(count) * 3 * d), attended(std::size_t(count) * d),
        projected(std::size_t(count) * d), hidden(std::size_t(count) * c.decoderFfn);
    for (int l = 0; l < c.decoderLayers; ++l) {
        const WhisperLayer &layer = m_decoder[l];
        float *keys = state.m_selfKeys[l].data();
        float *values = state.m_selfValues[l].data();

        // Self-attention over the cache and the new tokens (causal).
        layerNormRows(x.data(), layer.attentionNorm, layer.attentionNormBias, normed.data(), count, d, pool);
        linear(layer.qkv, normed.data(), count, qkv.data(), layer.qkvBias, pool);
        for (int i = 0; i < count; ++i) {
            std::memcpy(keys + std::size_t(start + i) * d, qkv.data() + std::size_t(i) * 3 * d + d, sizeof(float) * d);
            std::memcpy(values + std::size_t(start + i) * d, qkv.data() + std::size_t(i) * 3 * d + 2 * d,
                        sizeof(float) * d);
        }
        auto selfAttend = [&](std::size_t begin, std::size_t end) {
            thread_local std::vector<float> scores;
            scores.resize(std::size_t(c.targetPositions));
            for (std::size_t task = begin; task < end; ++task) {
                const int i = int(task) / heads;
                const int h = int(task) % heads;
                kernels::attend(qkv.data() + std::size_t(i) * 3 * d + h * hd, keys + h * hd, values + h * hd,
                                start + i + 1, hd, d, scale, scores.data(), attended.data() + std::size_t(i) * d + h * hd);
            }
        };
        // A single token over a short cache is less work than handing it to the pool.
        if (std::size_t(count) * heads * std::size_t(start + count) * hd < 65536)
            selfAttend(0, std::size_t(count) * heads);
        else
            pool.parallelFor(std::size_t(count) * heads, 4, selfAttend);
        linear(layer.output, attended.data(), count, projected.data(), layer.outputBias, pool);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += projected[i];

        // Cross-attention over the encoded window.
        layerNormRows(x.data(), layer.crossNorm, layer.crossNormBias, normed.data(), count, d, pool);
        linear(layer.crossQuery, normed.data(), count, qkv.data(), layer.crossQueryBias, pool);
        std::vector<int> recorded(heads, -1); // alignment-head slot of each head of this layer
        if (crossAttention)
            for (std::size_t a = 0; a < c.alignmentHeads.size(); ++a)
                if (c.alignmentHeads[a].first == l)
                    recorded[c.alignmentHeads[a].second] = int(a);
        const CrossAttention cross{qkv.data(), count, heads, hd, d, source, scale, recorded, crossAttention,
                                   attended.data()};
        if (state.m_crossKeyValuesHalf.empty()) {
            const float *kv = state.m_crossKeyValues[l].data();
            cross.run(kv, kv + d, std::size_t(hd), std::size_t(2) * d, pool);
        } else {
            const std::uint16_t *kv = state.m_crossKeyValuesHalf[l].data();
            cross.run(kv, kv + std::size_t(source) * d, std::size_t(source) * hd, std::size_t(hd), pool);
        }
        linear(layer.crossOutput, attended.data(), count, projected.data(), layer.crossOutputBias, pool);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += projected[i];

        layerNormRows(x.data(), layer.mlpNorm, layer.mlpNormBias, normed.data(), count, d, pool);
        linear(layer.fc1, normed.data(), count, hidden.data(), layer.fc1Bias, pool);
        gelu(hidden.data(), hidden.size(), pool);
        linear(layer.fc2, hidden.data(), count, projected.data(), layer.fc2Bias, pool);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += projected[i];
    }
    state.m_length = start + count;

    const int first = allLogits ? 0 : count - 1;
    const int rows = count - first;
    layerNormRows(x.data() + std::size_t(first) * d, m_decoderNorm, m_decoderNormBias, normed.data(), rows, d, pool);
    linear(m_embedding, normed.data(), rows, logits, {}, pool);
}

} // namespace quorvel::speech
