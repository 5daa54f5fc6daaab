#include "platform/inference/Transformer.h"

#include "platform/inference/Gemma4Decoder.h"
#include "platform/inference/InferenceError.h"
#include "platform/inference/Kernels.h"
#include "platform/inference/SafeTensors.h"
#include "platform/inference/ThreadPool.h"
#include "support/Async.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <type_traits>

#include <immintrin.h>

namespace quorvel::inference {

namespace {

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

MatrixFormat targetFormat(WeightFormat weights)
{
    switch (weights) {
    case WeightFormat::float32:
        return MatrixFormat::f32;
    case WeightFormat::int4:
        return MatrixFormat::q4;
    case WeightFormat::automatic:
    case WeightFormat::int8:
        return MatrixFormat::q8;
    }
    return MatrixFormat::q8;
}

} // namespace

/// Reads every tensor the architecture needs out of a folder's safetensors files.
class TransformerLoader
{
public:
    TransformerLoader(const std::filesystem::path &folder, const LoadOptions &options)
        : m_options(options)
    {
        QFile configFile(QString::fromStdString((folder / "config.json").string()));
        if (!configFile.open(QIODevice::ReadOnly))
            throw InferenceError(InferenceErrorCode::invalidConfig,
                                 QStringLiteral("config.json cannot be read in %1").arg(qs(folder.string())));
        m_config = ModelConfig::fromJson(configFile.readAll());
        QFile generationFile(QString::fromStdString((folder / "generation_config.json").string()));
        if (generationFile.open(QIODevice::ReadOnly))
            m_config.mergeGenerationConfig(generationFile.readAll());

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
            m_files->push_back(std::make_unique<SafeTensorsFile>(path));
            const auto &file = m_files->back();
            for (const auto &[name, view] : file->tensors()) {
                if (!m_index.emplace(name, std::make_pair(file.get(), &view)).second)
                    throw InferenceError(InferenceErrorCode::malformedFile,
                                         QStringLiteral("tensor \"%1\" appears twice").arg(qs(name)));
            }
        }
    }

    std::unique_ptr<Transformer> build()
    {
        auto model = std::make_unique<Transformer>();
        model->m_config = m_config;
        if (m_config.isGemma4()) {
            model->m_gemma = buildGemma4();
            return model;
        }
        const ModelConfig &c = m_config;
        const int qd = c.headCount * c.headDim;
        const int kvd = c.kvHeadCount * c.headDim;
        m_totalSteps = c.layerCount + 2;

        model->m_embedding = matrix("model.embed_tokens", c.vocabSize, c.hiddenSize);
        advance();
        for (int i = 0; i < c.layerCount; ++i) {
            const std::string p = "model.layers." + std::to_string(i) + ".";
            DecoderLayer layer;
            layer.inputNorm = vector(p + "input_layernorm.weight", c.hiddenSize);
            layer.postAttentionNorm = vector(p + "post_attention_layernorm.weight", c.hiddenSize);
            if (c.qkNorm) {
                layer.queryNorm = vector(p + "self_attn.q_norm.weight", c.headDim);
                layer.keyNorm = vector(p + "self_attn.k_norm.weight", c.headDim);
            }
            {
                const WeightMatrix q = matrix(p + "self_attn.q_proj", qd, c.hiddenSize);
                const WeightMatrix k = matrix(p + "self_attn.k_proj", kvd, c.hiddenSize);
                const WeightMatrix v = matrix(p + "self_attn.v_proj", kvd, c.hiddenSize);
                layer.qkv = WeightMatrix::concatRows({&q, &k, &v});
            }
            if (c.attentionBias) {
                layer.qkvBias = vector(p + "self_attn.q_proj.bias", qd);
                const auto kb = vector(p + "self_attn.k_proj.bias", kvd);
                const auto vb = vector(p + "self_attn.v_proj.bias", kvd);
                layer.qkvBias.insert(layer.qkvBias.end(), kb.begin(), kb.end());
                layer.qkvBias.insert(layer.qkvBias.end(), vb.begin(), vb.end());
            }
            layer.output = matrix(p + "self_attn.o_proj", c.hiddenSize, qd);
            {
                const WeightMatrix gate = matrix(p + "mlp.gate_proj", c.intermediateSize, c.hiddenSize);
                const WeightMatrix up = matrix(p + "mlp.up_proj", c.intermediateSize, c.hiddenSize);
                layer.gateUp = WeightMatrix::concatRows({&gate, &up});
            }
            layer.down = matrix(p + "mlp.down_proj", c.hiddenSize, c.intermediateSize);
            model->m_layers.push_back(std::move(layer));
            advance();
        }
        model->m_finalNorm = vector("model.norm.weight", c.hiddenSize);
        if (!c.tiedEmbeddings)
            model->m_head = matrix("lm_head", c.vocabSize, c.hiddenSize);
        advance();
        return model;
    }

private:
    using Files = std::vector<std::unique_ptr<SafeTensorsFile>>;
    LoadOptions m_options;
    ModelConfig m_config;
    std::shared_ptr<Files> m_files = std::make_shared<Files>();
    std::map<std::string, std::pair<SafeTensorsFile *, const TensorView *>> m_index;
    std::size_t m_bytes = 0;
    int m_steps = 0;
    int m_totalSteps = 1;

    std::unique_ptr<Gemma4Decoder> buildGemma4()
    {
        const ModelConfig &c = m_config;
        const int H = c.hiddenSize;
        const int P = c.gemma.perLayerInputSize;
        auto model = std::make_unique<Gemma4Decoder>();
        model->config = c;
        // The multimodal checkpoint files its text decoder under "language_model."
        const std::string root =
            m_index.count("language_model.model.embed_tokens.weight") ? "language_model.model." : "model.";
        m_totalSteps = c.layerCount + 2;
        for (int l = 0; l < c.layerCount; ++l)
            if (c.layerHeadDim(l) % 8 != 0)
                throw InferenceError(InferenceErrorCode::unsupportedModel,
                                     QStringLiteral("head size %1").arg(c.layerHeadDim(l)));

        model->embedding = matrix(root + "embed_tokens", c.vocabSize, H, true);
        if (P) {
            const std::string name = root + "embed_tokens_per_layer";
            const int cols = c.layerCount * P;
            const TensorView &weight = tensor(name + ".weight");
            const bool quantised = m_index.count(name + ".scales") != 0;
            model->perLayerEmbedding =
                RowTable::mapped(m_files, weight, quantised ? &tensor(name + ".scales") : nullptr,
                                 quantised ? &tensor(name + ".biases") : nullptr, c.gemma.perLayerVocabSize, cols);
            model->perLayerModelProjection = matrix(root + "per_layer_model_projection", cols, H);
            model->perLayerProjectionNorm = vector(root + "per_layer_projection_norm.weight", P);
        }
        advance();
        for (int l = 0; l < c.layerCount; ++l) {
            const std::string p = root + "layers." + std::to_string(l) + ".";
            const int hd = c.layerHeadDim(l);
            const int I = c.layerIntermediateSize(l);
            Gemma4Layer layer;
            layer.inputNorm = vector(p + "input_layernorm.weight", H);
            layer.postAttentionNorm = vector(p + "post_attention_layernorm.weight", H);
            layer.preFeedforwardNorm = vector(p + "pre_feedforward_layernorm.weight", H);
            layer.postFeedforwardNorm = vector(p + "post_feedforward_layernorm.weight", H);
            layer.queryNorm = vector(p + "self_attn.q_norm.weight", hd);
            const WeightMatrix q = matrix(p + "self_attn.q_proj", c.headCount * hd, H);
            if (c.kvSourceLayer(l) == l) {
                layer.keyNorm = vector(p + "self_attn.k_norm.weight", hd);
                const WeightMatrix k = matrix(p + "self_attn.k_proj", c.kvHeadCount * hd, H);
                const WeightMatrix v = matrix(p + "self_attn.v_proj", c.kvHeadCount * hd, H);
                layer.qkv = WeightMatrix::concatRows({&q, &k, &v});
            } else {
                layer.qkv = WeightMatrix::concatRows({&q});
            }
            layer.output = matrix(p + "self_attn.o_proj", H, c.headCount * hd);
            {
                const WeightMatrix gate = matrix(p + "mlp.gate_proj", I, H);
                const WeightMatrix up = matrix(p + "mlp.up_proj", I, H);
                layer.gateUp = WeightMatrix::concatRows({&gate, &up});
            }
            layer.down = matrix(p + "mlp.down_proj", H, I);
            if (P) {
                layer.perLayerGate = matrix(p + "per_layer_input_gate", P, H);
                layer.perLayerProjection = matrix(p + "per_layer_projection", H, P);
                layer.postPerLayerInputNorm = vector(p + "post_per_layer_input_norm.weight", H);
            }
            if (m_index.count(p + "layer_scalar"))
                layer.layerScalar = vector(p + "layer_scalar", 1).front();
            model->layers.push_back(std::move(layer));
            advance();
        }
        model->finalNorm = vector(root + "norm.weight", H);
        if (!c.tiedEmbeddings)
            model->head = matrix(std::string(root == "model." ? "" : "language_model.") + "lm_head", c.vocabSize, H);
        advance();
        return model;
    }

    void advance()
    {
        checkCancellation(m_options.stopToken);
        ++m_steps;
        if (m_options.progress)
            m_options.progress(double(m_steps) / double(m_totalSteps));
    }

    const TensorView &tensor(const std::string &name, SafeTensorsFile **file = nullptr)
    {
        const auto it = m_index.find(name);
        if (it == m_index.end())
            throw InferenceError(InferenceErrorCode::missingTensor, QStringLiteral("\"%1\"").arg(qs(name)));
        if (file)
            *file = it->second.first;
        return *it->second.second;
    }

    [[noreturn]] void wrongShape(const TensorView &view, const std::string &expected)
    {
        throw InferenceError(InferenceErrorCode::missingTensor,
                             QStringLiteral("\"%1\" has shape %2, expected %3")
                                 .arg(qs(view.name), qs(shapeText(view.shape)), qs(expected)));
    }

    void account(std::size_t bytes)
    {
        m_bytes += bytes;
        if (m_options.memoryLimit && m_bytes > m_options.memoryLimit)
            throw InferenceError(InferenceErrorCode::memoryLimit,
                                 QStringLiteral("the weights need more than %1 MB").arg(m_options.memoryLimit >> 20));
    }

    std::vector<float> vector(const std::string &name, int size)
    {
        SafeTensorsFile *file = nullptr;
        const TensorView &view = tensor(name, &file);
        if (view.shape != std::vector<int64_t>{size})
            wrongShape(view, shapeText({size}));
        auto values = toFloats(view);
        file->release(view);
        account(values.size() * sizeof(float));
        return values;
    }

    /// The first `rows` rows of a matrix stored with more (a vocabulary padded past the model's).
    static TensorView firstRows(const TensorView &view, int rows, bool allowed)
    {
        if (!allowed || view.shape.size() != 2 || view.shape[0] <= rows)
            return view;
        TensorView head = view;
        head.shape[0] = rows;
        head.data = view.data.first(std::size_t(rows) * std::size_t(view.shape[1]) * dtypeSize(view.dtype));
        return head;
    }

    WeightMatrix matrix(const std::string &prefix, int rows, int cols, bool extraRows = false)
    {
        SafeTensorsFile *file = nullptr;
        const TensorView weight = firstRows(tensor(prefix + ".weight", &file), rows, extraRows);
        WeightMatrix result;
        if (m_index.count(prefix + ".scales")) {
            SafeTensorsFile *scalesFile = nullptr;
            SafeTensorsFile *biasesFile = nullptr;
            const TensorView scalesView = firstRows(tensor(prefix + ".scales", &scalesFile), rows, extraRows);
            const TensorView biasesView = firstRows(tensor(prefix + ".biases", &biasesFile), rows, extraRows);
            if (scalesView.shape.size() != 2 || scalesView.shape[0] != rows || scalesView.shape[1] <= 0 ||
                cols % scalesView.shape[1] != 0)
                wrongShape(scalesView, "[" + std::to_string(rows) + ", groups]");
            if (biasesView.shape != scalesView.shape)
                wrongShape(biasesView, shapeText(scalesView.shape));
            const int groupSize = cols / int(scalesView.shape[1]);
            if (weight.dtype != DType::u32 || weight.shape.size() != 2 || weight.shape[0] != rows ||
                (weight.shape[1] * 32) % cols != 0)
                wrongShape(weight, "[" + std::to_string(rows) + ", packed] of U32");
            const int bits = int(weight.shape[1] * 32 / cols);
            if ((bits != 4 && bits != 8) || !WeightMatrix::quantizable(cols, groupSize))
                throw InferenceError(InferenceErrorCode::unsupportedModel,
                                     QStringLiteral("\"%1\" is quantised to %2 bits in groups of %3")
                                         .arg(qs(prefix))
                                         .arg(bits)
                                         .arg(groupSize));
            const std::vector<float> scales = toFloats(scalesView);
            const std::vector<float> biases = toFloats(biasesView);
            // Read in place when the data is 4-byte aligned (as MLX writes it); safetensors does not
            // promise that, so otherwise through a copy.
            const std::size_t words = std::size_t(weight.elementCount());
            std::vector<uint32_t> copy;
            const uint32_t *packed = reinterpret_cast<const uint32_t *>(weight.data.data());
            if (reinterpret_cast<uintptr_t>(packed) % alignof(uint32_t) != 0) {
                copy.resize(words);
                std::memcpy(copy.data(), weight.data.data(), words * 4);
                packed = copy.data();
            }
            result = WeightMatrix::fromMlx({packed, words}, scales, biases, rows, cols, bits, groupSize);
            if (m_options.weights == WeightFormat::float32) {
                const WeightMatrix quantised = std::move(result);
                result = WeightMatrix::fromRowSource(
                    rows, cols, MatrixFormat::f32, 0, [&](int first, int count, float *out) {
                        for (int r = 0; r < count; ++r)
                            quantised.dequantizeRow(first + r, out + std::size_t(r) * cols);
                    });
            }
            scalesFile->release(scalesView);
            biasesFile->release(biasesView);
        } else {
            if (weight.shape != std::vector<int64_t>{rows, cols})
                wrongShape(weight, shapeText({rows, cols}));
            MatrixFormat format = targetFormat(m_options.weights);
            if (format != MatrixFormat::f32 && !WeightMatrix::quantizable(cols, m_options.groupSize))
                format = MatrixFormat::f32;
            result = WeightMatrix::fromRowSource(
                rows, cols, format, m_options.groupSize, [&](int first, int count, float *out) {
                    toFloats(weight, std::size_t(first) * cols, std::size_t(count) * cols, out);
                });
        }
        file->release(weight);
        account(result.bytes());
        return result;
    }
};

std::unique_ptr<Transformer> Transformer::load(const std::filesystem::path &folder, const LoadOptions &options)
{
    TransformerLoader loader(folder, options);
    return loader.build();
}

std::unique_ptr<Transformer> Transformer::random(const ModelConfig &config, WeightFormat weights, std::uint64_t seed,
                                                 int groupSize)
{
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const MatrixFormat format = targetFormat(weights);
    auto matrix = [&](int rows, int cols, float range) {
        return WeightMatrix::fromRowSource(rows, cols, format, groupSize, [&](int, int count, float *out) {
            for (std::size_t i = 0; i < std::size_t(count) * cols; ++i)
                out[i] = uniform(engine) * range;
        });
    };
    auto ones = [](int n) { return std::vector<float>(std::size_t(n), 1.0f); };

    auto model = std::make_unique<Transformer>();
    model->m_config = config;
    if (config.isGemma4()) {
        model->m_gemma = Gemma4Decoder::random(config, format, seed, groupSize);
        return model;
    }
    const int qd = config.headCount * config.headDim;
    const int kvd = config.kvHeadCount * config.headDim;
    const float range = 1.0f / std::sqrt(float(config.hiddenSize));
    model->m_embedding = matrix(config.vocabSize, config.hiddenSize, 1.0f);
    for (int i = 0; i < config.layerCount; ++i) {
        DecoderLayer layer;
        layer.inputNorm = ones(config.hiddenSize);
        layer.postAttentionNorm = ones(config.hiddenSize);
        if (config.qkNorm) {
            layer.queryNorm = ones(config.headDim);
            layer.keyNorm = ones(config.headDim);
        }
        layer.qkv = matrix(qd + 2 * kvd, config.hiddenSize, range);
        if (config.attentionBias)
            layer.qkvBias.assign(std::size_t(qd + 2 * kvd), 0.01f);
        layer.output = matrix(config.hiddenSize, qd, range);
        layer.gateUp = matrix(2 * config.intermediateSize, config.hiddenSize, range);
        layer.down =
            matrix(config.hiddenSize, config.intermediateSize, 1.0f / std::sqrt(float(config.intermediateSize)));
        model->m_layers.push_back(std::move(layer));
    }
    model->m_finalNorm = ones(config.hiddenSize);
    if (!config.tiedEmbeddings)
        model->m_head = matrix(config.vocabSize, config.hiddenSize, range);
    return model;
}

std::size_t Transformer::weightBytes() const
{
    if (m_gemma)
        return m_gemma->weightBytes();
    std::size_t bytes = m_embedding.bytes() + m_head.bytes() + m_finalNorm.size() * sizeof(float);
    for (const auto &layer : m_layers) {
        bytes += (layer.inputNorm.size() + layer.postAttentionNorm.size() + layer.queryNorm.size() +
                  layer.keyNorm.size() + layer.qkvBias.size()) *
                 sizeof(float);
        bytes += layer.qkv.bytes() + layer.output.bytes() + layer.gateUp.bytes() + layer.down.bytes();
    }
    return bytes;
}

std::size_t Transformer::streamedBytesPerToken() const
{
    if (m_gemma)
        return m_gemma->streamedBytesPerToken();
    // The head reads the whole embedding when tied; otherwise the embedding gives one row.
    return weightBytes() - (m_head.rows() ? m_embedding.bytes() : 0);
}

namespace {

// Sizes (in floats) of the working buffers, shared by the allocation and the estimate.
struct BufferSizes {
    std::size_t hidden, normed, qkv, attention, projection, gateUp, activation, rope, globalRope, logits;
    std::size_t perLayer, perLayerScratch;
    std::size_t scratchInputs; ///< widest input of a quantised product, times the batch
    std::size_t hiddenInputs; ///< the feed-forward's widest hidden row

    explicit BufferSizes(const ModelConfig &c)
    {
        const std::size_t B = SessionState::kMaxBatch;
        const std::size_t H = std::size_t(c.hiddenSize);
        std::size_t I = 0;
        int widestHead = c.headDim;
        for (int l = 0; l < c.layerCount; ++l) {
            I = std::max(I, std::size_t(c.layerIntermediateSize(l)));
            widestHead = std::max(widestHead, c.layerHeadDim(l));
        }
        const std::size_t qd = std::size_t(c.headCount) * std::size_t(widestHead);
        const std::size_t kvd = std::size_t(c.kvHeadCount) * std::size_t(widestHead);
        const std::size_t P = std::size_t(c.gemma.perLayerInputSize);
        hidden = B * H;
        normed = B * std::max(H, qd);
        qkv = B * (qd + 2 * kvd);
        attention = B * qd;
        projection = B * H;
        gateUp = B * 2 * I;
        activation = B * I;
        rope = B * std::size_t(c.headDim / 2);
        globalRope = c.isGemma4() ? B * std::size_t(c.gemma.globalHeadDim / 2) : 0;
        logits = std::size_t(c.vocabSize);
        perLayer = c.isGemma4() ? B * std::size_t(c.layerCount) * P : 0;
        perLayerScratch = c.isGemma4() ? B * std::max(std::size_t(c.layerCount) * P, H) : 0;
        scratchInputs = B * std::max({H, qd, I});
        hiddenInputs = I;
    }

    std::size_t bytes() const
    {
        const std::size_t floats = hidden + normed + qkv + attention + projection + gateUp + activation + 2 * rope +
                                   2 * globalRope + logits + perLayer + perLayerScratch;
        return floats * sizeof(float) + QuantizedActivations::bytesFor(scratchInputs) +
               QuantizedActivations::bytesFor(hiddenInputs);
    }
};

} // namespace

SessionState::SessionState(const ModelConfig &c, int cap, int initial)
    : capacity(cap)
    , kvHeads(c.kvHeadCount)
    , half(c.kvElementBytes() == 2)
{
    for (int l = 0; l < c.layerCount; ++l)
        layerDims.push_back(c.kvSourceLayer(l) == l ? c.layerHeadDim(l) : 0);
    keys.resize(std::size_t(c.layerCount));
    values.resize(std::size_t(c.layerCount));
    halfKeys.resize(std::size_t(c.layerCount));
    halfValues.resize(std::size_t(c.layerCount));
    reserved.assign(std::size_t(c.layerCount), 0);
    grow(initial);
    const BufferSizes sizes(c);
    hidden.resize(sizes.hidden);
    normed.resize(sizes.normed);
    qkv.resize(sizes.qkv);
    attention.resize(sizes.attention);
    projection.resize(sizes.projection);
    gateUp.resize(sizes.gateUp);
    activation.resize(sizes.activation);
    ropeCos.resize(sizes.rope);
    ropeSin.resize(sizes.rope);
    globalRopeCos.resize(sizes.globalRope);
    globalRopeSin.resize(sizes.globalRope);
    perLayerInputs.resize(sizes.perLayer);
    perLayerScratch.resize(sizes.perLayerScratch);
    logits.resize(sizes.logits);
    // Group size 32 needs the most room; quantize() and prepare() set the real shape.
    scratch.prepare(1, int(sizes.scratchInputs), 32);
    feedForward.prepare(1, int(sizes.hiddenInputs), 32);
}

std::size_t SessionState::bytesFor(const ModelConfig &c, int positions)
{
    return c.kvBytesPerPosition() * std::size_t(positions) + BufferSizes(c).bytes();
}

int SessionState::allocated() const
{
    int least = capacity;
    for (std::size_t l = 0; l < reserved.size(); ++l)
        if (layerDims[l])
            least = std::min(least, reserved[l]);
    return least;
}

namespace {

template <typename T>
void growLayer(AlignedBuffer<T> &keys, AlignedBuffer<T> &values, int kvHeads, int dim, int old, int positions,
               int length)
{
    const std::size_t rowElements = std::size_t(dim);
    AlignedBuffer<T> newKeys(std::size_t(kvHeads) * std::size_t(positions) * rowElements);
    AlignedBuffer<T> newValues(newKeys.size());
    const std::size_t kept = std::size_t(std::min(length, old)) * rowElements * sizeof(T);
    for (int h = 0; h < kvHeads && kept; ++h) {
        const std::size_t from = std::size_t(h) * std::size_t(old) * rowElements;
        const std::size_t to = std::size_t(h) * std::size_t(positions) * rowElements;
        std::memcpy(newKeys.data() + to, keys.data() + from, kept);
        std::memcpy(newValues.data() + to, values.data() + from, kept);
    }
    keys = std::move(newKeys);
    values = std::move(newValues);
}

} // namespace

void SessionState::grow(int positions)
{
    // One layer at a time, so that a growth briefly needs one layer's cache twice, not all of it.
    for (std::size_t l = 0; l < reserved.size(); ++l) {
        const int old = reserved[l];
        if (old >= positions || !layerDims[l])
            continue;
        if (half)
            growLayer(halfKeys[l], halfValues[l], kvHeads, layerDims[l], old, positions, length);
        else
            growLayer(keys[l], values[l], kvHeads, layerDims[l], old, positions, length);
        reserved[l] = positions;
    }
}

std::size_t SessionState::bytes() const
{
    std::size_t total = 0;
    for (const auto *buffers : {&keys, &values})
        for (const auto &b : *buffers)
            total += b.bytes();
    for (const auto *buffers : {&halfKeys, &halfValues})
        for (const auto &b : *buffers)
            total += b.bytes();
    for (const auto *b : {&hidden, &normed, &qkv, &attention, &projection, &gateUp, &activation, &ropeCos, &ropeSin,
                          &globalRopeCos, &globalRopeSin, &perLayerInputs, &perLayerScratch, &logits})
        total += b->bytes();
    return total + scratch.bytes() + feedForward.bytes();
}

Transformer::Transformer() = default;
Transformer::~Transformer() = default;

void attendPrompt(ThreadPool &pool, const float *queries, std::size_t queryStride, int n, int position, int heads,
                  int groupHeads, const float *keys, const float *values, std::size_t headStride, int keyStart,
                  int headDim, int window, float scale, float *out, std::size_t outStride)
{
    // Blocks of queries of one key/value group's heads are attended together, about 128 rows a
    // product, in enough blocks to share out; the largest (latest) go first.
    const int kvHeads = heads / groupHeads;
    int block = std::clamp(128 / groupHeads, 4, 16);
    while (block > 4 && (n + block - 1) / block * kvHeads < 3 * pool.threadCount())
        block /= 2;
    const int blocks = (n + block - 1) / block;
    pool.parallelFor(std::size_t(blocks) * kvHeads, 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> scores;
        for (std::size_t item = begin; item < end; ++item) {
            const int i0 = (blocks - 1 - int(item / std::size_t(kvHeads))) * block;
            const int kvh = int(item % std::size_t(kvHeads));
            const int h = kvh * groupHeads;
            const int count = std::min(block, n - i0);
            const std::size_t kv = std::size_t(kvh) * headStride;
            scores.resize(kernels::attendBlockScratch(count, position + i0, window, groupHeads, headDim));
            kernels::attendBlock(queries + std::size_t(i0) * queryStride + std::size_t(h) * headDim, queryStride,
                                 count, position + i0, keys + kv, values + kv, std::size_t(headDim), keyStart, headDim,
                                 window, scale, scores.data(),
                                 out + std::size_t(i0) * outStride + std::size_t(h) * headDim, outStride, groupHeads);
        }
    });
}

namespace {

// Slices of positions of a decoded token's attention: at least this long, and at most this many.
constexpr int kMinSlice = 128;
constexpr int kMaxSlices = 64;

void attendHead(const float *query, const float *keys, const float *values, int length, int headDim, float scale,
                float *scores, float *out)
{
    kernels::attend(query, keys, values, length, headDim, std::size_t(headDim), scale, scores, out);
}

void attendHead(const float *query, const std::uint16_t *keys, const std::uint16_t *values, int length, int headDim,
                float scale, float *scores, float *out)
{
    kernels::attendHalf(query, keys, values, length, headDim, std::size_t(headDim), scale, scores, out);
}

template <typename Cache>
void attendTokenImpl(ThreadPool &pool, const float *query, int heads, int groupHeads, const Cache *keys,
                     const Cache *values, std::size_t headStride, int length, int headDim, float scale, float *out)
{
    const int kvHeads = heads / groupHeads;
    const int threads = std::min(pool.threadCount(), kMaxSlices);
    if (threads == 1 || std::size_t(heads) * std::size_t(length) * std::size_t(headDim) < 65536) {
        // A short cache: on this thread, head by head.
        thread_local std::vector<float> scores;
        if (scores.size() < std::size_t(length))
            scores.resize(std::size_t(length));
        for (int h = 0; h < heads; ++h)
            attendHead(query + std::size_t(h) * headDim, keys + std::size_t(h / groupHeads) * headStride,
                       values + std::size_t(h / groupHeads) * headStride, length, headDim, scale, scores.data(),
                       out + std::size_t(h) * headDim);
        return;
    }
    // Work items of a few heads of one group over one slice of positions, as many as fill the
    // threads: a slice reads its share of the cache once for all its heads. Slices are long enough
    // that the merge, which reads every slice's partial sums back, stays small beside them.
    const int slices = std::clamp(std::min(threads / kvHeads, length / kMinSlice), 1, threads);
    const int wantedParts = std::clamp(threads / (kvHeads * slices), 1, groupHeads);
    const int partHeads = (groupHeads + wantedParts - 1) / wantedParts;
    const int parts = (groupHeads + partHeads - 1) / partHeads;
    const std::size_t items = std::size_t(kvHeads) * std::size_t(parts) * std::size_t(slices);

    // Each slice leaves, per head, its unnormalised weighted sum with the largest score and the sum
    // of exponentials taken against it; the thread that finishes a part's last slice rescales them
    // into one softmax.
    thread_local std::vector<float> partial, maxima, sums;
    thread_local std::unique_ptr<std::atomic<int>[]> finished;
    thread_local std::size_t finishedCapacity = 0;
    if (slices > 1) {
        const std::size_t pieces = std::size_t(heads) * std::size_t(slices);
        partial.resize(pieces * std::size_t(headDim));
        maxima.resize(pieces);
        sums.resize(pieces);
        const std::size_t groups = std::size_t(kvHeads) * std::size_t(parts);
        if (finishedCapacity < groups) {
            finished = std::make_unique<std::atomic<int>[]>(groups);
            finishedCapacity = groups;
        }
        for (std::size_t g = 0; g < groups; ++g)
            finished[g].store(0, std::memory_order_relaxed);
    }
    float *partials = partial.data();
    float *tops = maxima.data();
    float *totals = sums.data();
    std::atomic<int> *done = finished.get();
    auto merge = [&](int firstHead, int endHead) {
        for (int h = firstHead; h < endHead; ++h) {
            const std::size_t base = std::size_t(h) * std::size_t(slices);
            const float top = *std::max_element(tops + base, tops + base + slices);
            float weights[kMaxSlices];
            float total = 0;
            for (int k = 0; k < slices; ++k) {
                weights[k] = std::exp(tops[base + k] - top);
                total += weights[k] * totals[base + k];
            }
            float *o = out + std::size_t(h) * headDim;
            std::fill(o, o + headDim, 0.0f);
            for (int k = 0; k < slices; ++k)
                kernels::axpy(weights[k] / total, partials + (base + k) * std::size_t(headDim), o, headDim);
        }
    };
    pool.parallelFor(items, 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> scores;
        for (std::size_t item = begin; item < end; ++item) {
            const int slice = int(item % std::size_t(slices));
            const int part = int(item / std::size_t(slices)); // over all groups
            const int group = part / parts;
            const int firstHead = group * groupHeads + (part % parts) * partHeads;
            const int endHead = std::min(firstHead + partHeads, (group + 1) * groupHeads);
            const int from = int(std::int64_t(length) * slice / slices);
            const int count = int(std::int64_t(length) * (slice + 1) / slices) - from;
            if (scores.size() < std::size_t(count))
                scores.resize(std::size_t(count));
            const std::size_t at = std::size_t(group) * headStride + std::size_t(from) * std::size_t(headDim);
            for (int h = firstHead; h < endHead; ++h) {
                const float *q = query + std::size_t(h) * headDim;
                if (slices == 1) {
                    attendHead(q, keys + at, values + at, count, headDim, scale, scores.data(),
                               out + std::size_t(h) * headDim);
                    continue;
                }
                const std::size_t piece = std::size_t(h) * std::size_t(slices) + std::size_t(slice);
                kernels::scoreKeys(q, keys + at, std::size_t(headDim), count, headDim, scale, scores.data());
                tops[piece] = kernels::expShifted(scores.data(), count, &totals[piece]);
                kernels::weightedSum(scores.data(), values + at, std::size_t(headDim), count, headDim,
                                     partials + piece * std::size_t(headDim));
            }
            if (slices > 1 && done[part].fetch_add(1, std::memory_order_acq_rel) == slices - 1)
                merge(firstHead, endHead);
        }
    });
}

} // namespace

void attendToken(ThreadPool &pool, const float *query, int heads, int groupHeads, const float *keys,
                 const float *values, std::size_t headStride, int length, int headDim, float scale, float *out)
{
    attendTokenImpl(pool, query, heads, groupHeads, keys, values, headStride, length, headDim, scale, out);
}

void attendToken(ThreadPool &pool, const float *query, int heads, int groupHeads, const std::uint16_t *keys,
                 const std::uint16_t *values, std::size_t headStride, int length, int headDim, float scale, float *out)
{
    attendTokenImpl(pool, query, heads, groupHeads, keys, values, headStride, length, headDim, scale, out);
}

void Transformer::forward(SessionState &s, const int32_t *tokens, int n, bool wantLogits) const
{
    if (m_gemma) {
        m_gemma->forward(s, tokens, n, wantLogits);
        return;
    }
    const ModelConfig &c = m_config;
    ThreadPool &pool = ThreadPool::shared();
    const int H = c.hiddenSize;
    const int hd = c.headDim;
    const int half = hd / 2;
    const int qd = c.headCount * hd;
    const int kvd = c.kvHeadCount * hd;
    const int qkvWidth = qd + 2 * kvd;
    const int p0 = s.length;
    const int groupHeads = c.headCount / c.kvHeadCount;
    const float scale = 1.0f / std::sqrt(float(hd));

    float *x = s.hidden.data();
    float *xn = s.normed.data();
    const WeightMatrix &logitMatrix = m_head.rows() ? m_head : m_embedding;
    pool.forEach(n, [&](int i) {
        m_embedding.dequantizeRow(tokens[i], x + std::size_t(i) * H);
        kernels::ropeTable(p0 + i, hd, c.ropeTheta, s.ropeCos.data() + std::size_t(i) * half,
                           s.ropeSin.data() + std::size_t(i) * half);
        kernels::rmsNorm(x + std::size_t(i) * H, m_layers.front().inputNorm.data(), xn + std::size_t(i) * H, H,
                         c.rmsNormEps);
    });

    int rows = n; // rows still computed
    int base = p0; // the position of the first of them
    for (std::size_t l = 0; l < m_layers.size(); ++l) {
        const DecoderLayer &layer = m_layers[l];
        // The small vectors a serial step reads next are asked for before the product, from which
        // they arrive ahead of the idle threads' prefetch of the product after it: the weights
        // streamed since the last token have evicted them.
        kernels::prefetch(layer.qkvBias);
        kernels::prefetch(layer.queryNorm);
        kernels::prefetch(layer.keyNorm);
        layer.qkv.multiply(xn, rows, s.qkv.data(), qkvWidth, pool, s.scratch, &layer.output);

        float *keys = s.keys[l].data();
        float *values = s.values[l].data();
        const std::size_t headStride = std::size_t(s.reserved[l]) * hd;
        pool.forEach(rows, [&](int i) {
            float *row = s.qkv.data() + std::size_t(i) * qkvWidth;
            if (!layer.qkvBias.empty())
                kernels::axpy(1.0f, layer.qkvBias.data(), row, qkvWidth);
            const float *cosRow = s.ropeCos.data() + std::size_t(i) * half;
            const float *sinRow = s.ropeSin.data() + std::size_t(i) * half;
            for (int h = 0; h < c.headCount + c.kvHeadCount; ++h) {
                float *head = row + std::size_t(h) * hd;
                if (c.qkNorm)
                    kernels::rmsNorm(head, h < c.headCount ? layer.queryNorm.data() : layer.keyNorm.data(), head, hd,
                                     c.rmsNormEps);
                kernels::applyRope(head, hd, cosRow, sinRow);
            }
            for (int h = 0; h < c.kvHeadCount; ++h) {
                const std::size_t at = std::size_t(h) * headStride + std::size_t(base + i) * hd;
                std::memcpy(keys + at, row + qd + std::size_t(h) * hd, std::size_t(hd) * sizeof(float));
                std::memcpy(values + at, row + qd + kvd + std::size_t(h) * hd, std::size_t(hd) * sizeof(float));
            }
        });

        // Once the last cache is written a row matters only for its logits.
        if (l + 1 == m_layers.size() && (rows > 1 || !wantLogits)) {
            if (!wantLogits)
                break;
            const std::size_t last = std::size_t(rows - 1);
            std::copy_n(s.qkv.data() + last * qkvWidth, qd, s.qkv.data());
            std::copy_n(x + last * H, H, x);
            base += rows - 1;
            rows = 1;
        }
        if (rows > 1) {
            attendPrompt(pool, s.qkv.data(), qkvWidth, rows, base, c.headCount, groupHeads, keys, values, headStride, 0,
                         hd, base + rows, scale, s.attention.data(), qd);
        } else {
            attendToken(pool, s.qkv.data(), c.headCount, groupHeads, keys, values, headStride, base + 1, hd, scale,
                        s.attention.data());
        }

        kernels::prefetch(layer.postAttentionNorm);
        layer.output.multiply(s.attention.data(), rows, s.projection.data(), H, pool, s.scratch, &layer.gateUp, true);
        pool.forEach(rows, [&](int i) {
            float *xi = x + std::size_t(i) * H;
            kernels::axpy(1.0f, s.projection.data() + std::size_t(i) * H, xi, H);
            kernels::rmsNorm(xi, layer.postAttentionNorm.data(), xn + std::size_t(i) * H, H, c.rmsNormEps);
        });
        // The product after this layer: the next layer's, or the vocabulary projection.
        const WeightMatrix *following = l + 1 < m_layers.size() ? &m_layers[l + 1].qkv
                                        : wantLogits            ? &logitMatrix
                                                                : nullptr;
        kernels::prefetch(l + 1 < m_layers.size() ? m_layers[l + 1].inputNorm : m_finalNorm);
        layer.gateUp.multiplyGated(xn, rows, kernels::siluMul, layer.down, s.projection.data(), H, s.gateUp.data(),
                                   s.activation.data(), pool, s.scratch, s.feedForward, following);
        // The residual, then the next layer's input norm (or nothing after the last layer).
        const float *nextNorm = l + 1 < m_layers.size() ? m_layers[l + 1].inputNorm.data() : nullptr;
        pool.forEach(rows, [&](int i) {
            float *xi = x + std::size_t(i) * H;
            kernels::axpy(1.0f, s.projection.data() + std::size_t(i) * H, xi, H);
            if (nextNorm)
                kernels::rmsNorm(xi, nextNorm, xn + std::size_t(i) * H, H, c.rmsNormEps);
        });
    }
    s.length = p0 + n;

    if (wantLogits) {
        float *last = s.normed.data();
        kernels::rmsNorm(x + std::size_t(rows - 1) * H, m_finalNorm.data(), last, H, c.rmsNormEps);
        logitMatrix.multiply(last, 1, s.logits.data(), c.vocabSize, pool, s.scratch);
    }
}

} // namespace quorvel::inference
