#include "platform/inference/Gemma4Decoder.h"

#include "platform/inference/InferenceError.h"
#include "platform/inference/Kernels.h"
#include "platform/inference/ThreadPool.h"
#include "platform/inference/Transformer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include <immintrin.h>

namespace quorvel::inference {

namespace {

float floatAt(const TensorView &view, std::size_t index)
{
    const std::byte *p = view.data.data() + index * dtypeSize(view.dtype);
    switch (view.dtype) {
    case DType::f32: {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    case DType::f16: {
        uint16_t h;
        std::memcpy(&h, p, 2);
        return _cvtsh_ss(h);
    }
    case DType::bf16: {
        uint16_t b;
        std::memcpy(&b, p, 2);
        const uint32_t bits = uint32_t(b) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    default:
        return 0.0f;
    }
}

bool isFloat(DType dtype)
{
    return dtype == DType::f32 || dtype == DType::f16 || dtype == DType::bf16;
}

} // namespace

RowTable RowTable::owned(WeightMatrix matrix)
{
    RowTable table;
    table.m_rows = matrix.rows();
    table.m_cols = matrix.cols();
    table.m_matrix = std::move(matrix);
    return table;
}

RowTable RowTable::mapped(std::shared_ptr<const void> files, const TensorView &weight, const TensorView *scales,
                          const TensorView *biases, int rows, int cols)
{
    RowTable table;
    table.m_rows = rows;
    table.m_cols = cols;
    table.m_files = std::move(files);
    table.m_weight = &weight;
    auto wrong = [&](const TensorView &view) {
        return InferenceError(InferenceErrorCode::missingTensor,
                              QStringLiteral("\"%1\" does not hold a table of %2 rows of %3")
                                  .arg(QString::fromStdString(view.name))
                                  .arg(rows)
                                  .arg(cols));
    };
    if (weight.shape.size() != 2 || weight.shape[0] < rows)
        throw wrong(weight);
    if (scales) {
        if (!biases || weight.dtype != DType::u32 || (weight.shape[1] * 32) % cols != 0)
            throw wrong(weight);
        table.m_bits = int(weight.shape[1] * 32 / cols);
        if (scales->shape.size() != 2 || scales->shape[0] != weight.shape[0] || scales->shape[1] <= 0 ||
            cols % scales->shape[1] != 0 || biases->shape != scales->shape || !isFloat(scales->dtype) ||
            !isFloat(biases->dtype))
            throw wrong(*scales);
        table.m_groupSize = cols / int(scales->shape[1]);
        if (table.m_bits != 4 && table.m_bits != 8)
            throw InferenceError(InferenceErrorCode::unsupportedModel, QStringLiteral("\"%1\" is quantised to %2 bits")
                                                                           .arg(QString::fromStdString(weight.name))
                                                                           .arg(table.m_bits));
        table.m_scales = scales;
        table.m_biases = biases;
    } else if (weight.shape[1] != cols || !isFloat(weight.dtype)) {
        throw wrong(weight);
    }
    return table;
}

RowTable RowTable::synthetic(int rows, int cols, std::uint64_t seed)
{
    RowTable table;
    table.m_rows = rows;
    table.m_cols = cols;
    table.m_seed = seed;
    table.m_synthetic = true;
    return table;
}

std::size_t RowTable::bytes() const
{
    if (m_synthetic)
        return 0;
    return m_weight ? 0 : m_matrix.bytes();
}

void RowTable::dequantizeRow(int row, float *out) const
{
    if (m_synthetic) {
        // splitmix64 of (seed, row, column) to a value in [-1, 1)
        for (int j = 0; j < m_cols; ++j) {
            uint64_t z = m_seed + (uint64_t(row) * uint64_t(m_cols) + uint64_t(j) + 1) * 0x9E3779B97F4A7C15ull;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            out[j] = float(z >> 40) / float(1u << 23) - 1.0f;
        }
        return;
    }
    if (!m_weight) {
        m_matrix.dequantizeRow(row, out);
        return;
    }
    const std::size_t first = std::size_t(row) * std::size_t(m_cols);
    if (!m_scales) {
        for (int j = 0; j < m_cols; ++j)
            out[j] = floatAt(*m_weight, first + std::size_t(j));
        return;
    }
    const int perWord = 32 / m_bits;
    const uint32_t mask = (1u << m_bits) - 1;
    const std::size_t wordsPerRow = std::size_t(m_cols) / std::size_t(perWord);
    const std::byte *words = m_weight->data.data() + std::size_t(row) * wordsPerRow * 4;
    const int groups = m_cols / m_groupSize;
    for (int g = 0; g < groups; ++g) {
        const float scale = floatAt(*m_scales, std::size_t(row) * groups + std::size_t(g));
        const float bias = floatAt(*m_biases, std::size_t(row) * groups + std::size_t(g));
        for (int j = g * m_groupSize; j < (g + 1) * m_groupSize; j += perWord) {
            uint32_t word;
            std::memcpy(&word, words + std::size_t(j / perWord) * 4, 4);
            for (int k = 0; k < perWord; ++k)
                out[j + k] = scale * float((word >> (m_bits * k)) & mask) + bias;
        }
    }
}

std::unique_ptr<Gemma4Decoder> Gemma4Decoder::random(const ModelConfig &c, MatrixFormat format, std::uint64_t seed,
                                                     int groupSize)
{
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    auto matrix = [&](int rows, int cols, float range) {
        return WeightMatrix::fromRowSource(rows, cols, format, groupSize, [&](int, int count, float *out) {
            for (std::size_t i = 0; i < std::size_t(count) * cols; ++i)
                out[i] = uniform(engine) * range;
        });
    };
    auto ones = [](int n) { return std::vector<float>(std::size_t(n), 1.0f); };
    const int H = c.hiddenSize;
    const int P = c.gemma.perLayerInputSize;
    const float range = 1.0f / std::sqrt(float(H));

    auto model = std::make_unique<Gemma4Decoder>();
    model->config = c;
    model->embedding = matrix(c.vocabSize, H, range);
    if (!c.tiedEmbeddings)
        model->head = matrix(c.vocabSize, H, range);
    if (P) {
        model->perLayerEmbedding = RowTable::synthetic(c.gemma.perLayerVocabSize, c.layerCount * P, seed);
        model->perLayerModelProjection = matrix(c.layerCount * P, H, range);
        model->perLayerProjectionNorm = ones(P);
    }
    for (int l = 0; l < c.layerCount; ++l) {
        Gemma4Layer layer;
        const int hd = c.layerHeadDim(l);
        const int I = c.layerIntermediateSize(l);
        const bool owner = c.kvSourceLayer(l) == l;
        layer.inputNorm = layer.postAttentionNorm = layer.preFeedforwardNorm = layer.postFeedforwardNorm = ones(H);
        layer.queryNorm = layer.keyNorm = ones(hd);
        layer.qkv = matrix((c.headCount + (owner ? 2 * c.kvHeadCount : 0)) * hd, H, range);
        layer.output = matrix(H, c.headCount * hd, 1.0f / std::sqrt(float(c.headCount * hd)));
        layer.gateUp = matrix(2 * I, H, range);
        layer.down = matrix(H, I, 1.0f / std::sqrt(float(I)));
        if (P) {
            layer.perLayerGate = matrix(P, H, range);
            layer.perLayerProjection = matrix(H, P, 1.0f / std::sqrt(float(P)));
            layer.postPerLayerInputNorm = ones(H);
        }
        model->layers.push_back(std::move(layer));
    }
    model->finalNorm = ones(H);
    return model;
}

std::size_t Gemma4Decoder::weightBytes() const
{
    std::size_t bytes = embedding.bytes() + head.bytes() + perLayerEmbedding.bytes() + perLayerModelProjection.bytes() +
                        (perLayerProjectionNorm.size() + finalNorm.size()) * sizeof(float);
    for (const auto &layer : layers) {
        for (const auto *v :
             {&layer.inputNorm, &layer.postAttentionNorm, &layer.preFeedforwardNorm, &layer.postFeedforwardNorm,
              &layer.queryNorm, &layer.keyNorm, &layer.postPerLayerInputNorm})
            bytes += v->size() * sizeof(float);
        for (const auto *m :
             {&layer.qkv, &layer.output, &layer.gateUp, &layer.down, &layer.perLayerGate, &layer.perLayerProjection})
            bytes += m->bytes();
    }
    return bytes;
}

std::size_t Gemma4Decoder::streamedBytesPerToken() const
{
    return weightBytes() - perLayerEmbedding.bytes();
}

void Gemma4Decoder::forward(SessionState &s, const int32_t *tokens, int n, bool wantLogits) const
{
    const ModelConfig &c = config;
    const Gemma4Config &g = c.gemma;
    ThreadPool &pool = ThreadPool::shared();
    const int H = c.hiddenSize;
    const int P = g.perLayerInputSize;
    const int L = c.layerCount;
    const int p0 = s.length;
    const int groupHeads = c.headCount / c.kvHeadCount;
    const float eps = c.rmsNormEps;
    const int slidingHalf = c.headDim / 2;
    const int globalHalf = g.globalHeadDim / 2;
    const int slidingAngles = int(g.slidingRotaryFactor * float(c.headDim) / 2.0f);
    const int globalAngles = int(g.globalRotaryFactor * float(g.globalHeadDim) / 2.0f);

    float *x = s.hidden.data();
    float *xn = s.normed.data();
    const WeightMatrix &logitMatrix = head.rows() ? head : embedding;
    std::vector<float> wideKeys, wideValues;
    const float embedScale = std::sqrt(float(H));
    pool.forEach(n, [&](int i) {
        float *xi = x + std::size_t(i) * H;
        embedding.dequantizeRow(tokens[i], xi);
        for (int k = 0; k < H; ++k)
            xi[k] *= embedScale;
        // Only the first pairs of a head turn (frequencies of the whole head); the rest stay put.
        kernels::ropeTable(p0 + i, c.headDim, g.slidingRopeTheta, s.ropeCos.data() + std::size_t(i) * slidingHalf,
                           s.ropeSin.data() + std::size_t(i) * slidingHalf, slidingAngles);
        kernels::ropeTable(p0 + i, g.globalHeadDim, g.globalRopeTheta,
                           s.globalRopeCos.data() + std::size_t(i) * globalHalf,
                           s.globalRopeSin.data() + std::size_t(i) * globalHalf, globalAngles);
    });

    // Per-layer inputs: the token's own per-layer embedding plus a projection of its embedding.
    const std::size_t LP = std::size_t(L) * std::size_t(P);
    if (P) {
        float *projected = s.perLayerInputs.data();
        perLayerModelProjection.multiply(x, n, projected, int(LP), pool, s.scratch, &layers.front().qkv);
        const float projectionScale = 1.0f / std::sqrt(float(H));
        const float embeddingScale = std::sqrt(float(P));
        const float mix = 1.0f / std::sqrt(2.0f);
        pool.forEach(n, [&](int i) {
            float *row = projected + std::size_t(i) * LP;
            float *own = s.perLayerScratch.data() + std::size_t(i) * LP;
            if (tokens[i] < perLayerEmbedding.rows())
                perLayerEmbedding.dequantizeRow(tokens[i], own);
            else
                std::fill(own, own + LP, 0.0f);
            for (int l = 0; l < L; ++l) {
                float *segment = row + std::size_t(l) * P;
                const float *mine = own + std::size_t(l) * P;
                for (int k = 0; k < P; ++k)
                    segment[k] *= projectionScale;
                kernels::rmsNorm(segment, perLayerProjectionNorm.data(), segment, P, eps);
                for (int k = 0; k < P; ++k)
                    segment[k] = (segment[k] + mine[k] * embeddingScale) * mix;
            }
        });
    }

    // The last layers read earlier layers' caches and write none of their own, so once the last
    // cache is written a row matters only for its logits: just the last row goes on, and none when
    // no logits are wanted.
    const int owners = L - g.kvSharedLayers;
    int rows = n; // rows still computed
    int base = p0; // the position of the first of them

    for (int l = 0; l < L; ++l) {
        const Gemma4Layer &layer = layers[std::size_t(l)];
        const bool sliding = g.slidingLayers[std::size_t(l)];
        const int hd = c.layerHeadDim(l);
        const int half = hd / 2;
        const int source = c.kvSourceLayer(l);
        const bool owner = source == l;
        const int qd = c.headCount * hd;
        const int kvd = c.kvHeadCount * hd;
        const int width = owner ? qd + 2 * kvd : qd;
        const float *cosTable = sliding ? s.ropeCos.data() : s.globalRopeCos.data();
        const float *sinTable = sliding ? s.ropeSin.data() : s.globalRopeSin.data();
        // The product after this layer: the next layer's, or the vocabulary projection.
        const WeightMatrix *following = l + 1 < L    ? &layers[std::size_t(l + 1)].qkv
                                        : wantLogits ? &logitMatrix
                                                     : nullptr;
        // The norm that next reads this layer's output.
        const std::vector<float> &nextNorm = l + 1 < L ? layers[std::size_t(l + 1)].inputNorm : finalNorm;

        pool.forEach(rows, [&](int i) {
            kernels::rmsNorm(x + std::size_t(i) * H, layer.inputNorm.data(), xn + std::size_t(i) * H, H, eps);
        });
        // The small vectors a serial step reads next are asked for before the product, from which
        // they arrive ahead of the idle threads' prefetch of the product after it: the weights
        // streamed since the last token have evicted them.
        kernels::prefetch(layer.queryNorm);
        kernels::prefetch(layer.keyNorm);
        layer.qkv.multiply(xn, rows, s.qkv.data(), width, pool, s.scratch, &layer.output);

        uint16_t *keys = s.halfKeys[std::size_t(source)].data();
        uint16_t *values = s.halfValues[std::size_t(source)].data();
        const std::size_t headStride = std::size_t(s.reserved[std::size_t(source)]) * hd;
        pool.forEach(rows, [&](int i) {
            float *row = s.qkv.data() + std::size_t(i) * width;
            const float *cosRow = cosTable + std::size_t(i) * half;
            const float *sinRow = sinTable + std::size_t(i) * half;
            for (int h = 0; h < c.headCount; ++h) {
                float *head = row + std::size_t(h) * hd;
                kernels::rmsNorm(head, layer.queryNorm.data(), head, hd, eps);
                kernels::applyRope(head, hd, cosRow, sinRow);
            }
            if (!owner)
                return;
            for (int h = 0; h < c.kvHeadCount; ++h) {
                float *key = row + qd + std::size_t(h) * hd;
                float *value = row + qd + kvd + std::size_t(h) * hd;
                kernels::rmsNorm(key, layer.keyNorm.data(), key, hd, eps);
                kernels::applyRope(key, hd, cosRow, sinRow);
                kernels::rmsNormPlain(value, hd, eps);
                const std::size_t at = std::size_t(h) * headStride + std::size_t(base + i) * hd;
                kernels::toHalf(key, keys + at, hd);
                kernels::toHalf(value, values + at, hd);
            }
        });
        if (l == owners - 1 && (rows > 1 || !wantLogits)) {
            if (!wantLogits)
                break;
            const std::size_t last = std::size_t(rows - 1);
            std::copy_n(s.qkv.data() + last * width, qd, s.qkv.data());
            std::copy_n(x + last * H, H, x);
            std::copy_n(s.perLayerInputs.data() + last * LP, LP, s.perLayerInputs.data());
            std::copy_n(s.ropeCos.data() + last * slidingHalf, slidingHalf, s.ropeCos.data());
            std::copy_n(s.ropeSin.data() + last * slidingHalf, slidingHalf, s.ropeSin.data());
            std::copy_n(s.globalRopeCos.data() + last * globalHalf, globalHalf, s.globalRopeCos.data());
            std::copy_n(s.globalRopeSin.data() + last * globalHalf, globalHalf, s.globalRopeSin.data());
            base += rows - 1;
            rows = 1;
        }

        const int window = sliding ? g.slidingWindow : base + rows;
        if (rows > 1) {
            // A prompt: the visible cache once as fp32, then attended in blocks of queries.
            const int keyStart = std::max(0, base + 1 - window);
            const int visible = base + rows - keyStart;
            const std::size_t headFloats = std::size_t(visible) * hd;
            wideKeys.resize(std::size_t(c.kvHeadCount) * headFloats);
            wideValues.resize(wideKeys.size());
            pool.parallelFor(std::size_t(c.kvHeadCount) * visible, 32, [&](std::size_t begin, std::size_t end) {
                for (std::size_t r = begin; r < end; ++r) {
                    const std::size_t h = r / std::size_t(visible);
                    const std::size_t at = h * headStride + (std::size_t(keyStart) + r % std::size_t(visible)) * hd;
                    kernels::fromHalf(keys + at, wideKeys.data() + r * hd, hd);
                    kernels::fromHalf(values + at, wideValues.data() + r * hd, hd);
                }
            });
            // The norms on queries and keys take the place of the 1/sqrt(d) scale.
            attendPrompt(pool, s.qkv.data(), width, rows, base, c.headCount, groupHeads, wideKeys.data(),
                         wideValues.data(), headFloats, keyStart, hd, window, 1.0f, s.attention.data(), qd);
        } else {
            // One token: the fp16 cache is read directly. The norms on queries and keys take the
            // place of the 1/sqrt(d) scale.
            const int first = std::max(0, base + 1 - window);
            const std::size_t from = std::size_t(first) * hd;
            attendToken(pool, s.qkv.data(), c.headCount, groupHeads, keys + from, values + from, headStride,
                        base + 1 - first, hd, 1.0f, s.attention.data());
        }

        kernels::prefetch(layer.postAttentionNorm);
        kernels::prefetch(layer.preFeedforwardNorm);
        layer.output.multiply(s.attention.data(), rows, s.projection.data(), H, pool, s.scratch, &layer.gateUp, true);
        pool.forEach(rows, [&](int i) {
            float *xi = x + std::size_t(i) * H;
            float *pi = s.projection.data() + std::size_t(i) * H;
            kernels::rmsNorm(pi, layer.postAttentionNorm.data(), pi, H, eps);
            kernels::axpy(1.0f, pi, xi, H);
            kernels::rmsNorm(xi, layer.preFeedforwardNorm.data(), xn + std::size_t(i) * H, H, eps);
        });
        kernels::prefetch(layer.postFeedforwardNorm);
        if (!P)
            kernels::prefetch(nextNorm);
        layer.gateUp.multiplyGated(xn, rows, kernels::geluTanhMul, layer.down, s.projection.data(), H, s.gateUp.data(),
                                   s.activation.data(), pool, s.scratch, s.feedForward,
                                   P ? &layer.perLayerGate : following);
        pool.forEach(rows, [&](int i) {
            float *xi = x + std::size_t(i) * H;
            float *pi = s.projection.data() + std::size_t(i) * H;
            kernels::rmsNorm(pi, layer.postFeedforwardNorm.data(), pi, H, eps);
            kernels::axpy(1.0f, pi, xi, H);
        });

        if (P) {
            float *gate = s.perLayerScratch.data();
            kernels::prefetch({s.perLayerInputs.data() + std::size_t(l) * P, std::size_t(P)});
            layer.perLayerGate.multiply(x, rows, gate, P, pool, s.scratch, &layer.perLayerProjection);
            pool.forEach(rows, [&](int i) {
                float *gi = gate + std::size_t(i) * P;
                kernels::geluTanhMul(gi, s.perLayerInputs.data() + std::size_t(i) * LP + std::size_t(l) * P, gi, P);
            });
            kernels::prefetch(layer.postPerLayerInputNorm);
            kernels::prefetch(nextNorm);
            layer.perLayerProjection.multiply(gate, rows, s.projection.data(), H, pool, s.scratch, following);
            pool.forEach(rows, [&](int i) {
                float *pi = s.projection.data() + std::size_t(i) * H;
                kernels::rmsNorm(pi, layer.postPerLayerInputNorm.data(), pi, H, eps);
                kernels::axpy(1.0f, pi, x + std::size_t(i) * H, H);
            });
        }
        if (layer.layerScalar != 1.0f)
            pool.forEach(rows, [&](int i) {
                float *xi = x + std::size_t(i) * H;
                for (int k = 0; k < H; ++k)
                    xi[k] *= layer.layerScalar;
            });
    }
    s.length = p0 + n;

    if (wantLogits) {
        float *last = s.normed.data();
        kernels::rmsNorm(x + std::size_t(rows - 1) * H, finalNorm.data(), last, H, eps);
        logitMatrix.multiply(last, 1, s.logits.data(), c.vocabSize, pool, s.scratch);
        // A tanh over the whole vocabulary: on the pool, not on the decoding thread alone.
        if (g.finalLogitSoftcap > 0)
            pool.parallelFor(std::size_t(c.vocabSize), 8192, [&](std::size_t begin, std::size_t end) {
                kernels::softcap(s.logits.data() + begin, int(end - begin), g.finalLogitSoftcap);
            });
    }
}

} // namespace quorvel::inference
