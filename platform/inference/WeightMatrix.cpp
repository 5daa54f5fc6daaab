#include "platform/inference/WeightMatrix.h"

#include "platform/inference/InferenceError.h"
#include "platform/inference/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <cblas.h>
#include <immintrin.h>

// GCC 12 reports the intentionally undefined upper lanes of AVX-512 casts as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quorvel::inference {

namespace {

constexpr int kBlock = 64;

int levels(MatrixFormat format)
{
    return format == MatrixFormat::q4 ? 15 : 255;
}

// Position of code j (within a row) in the repacked 4-bit layout: byte and nibble shift.
inline void q4Position(int j, std::size_t &byte, int &shift)
{
    const int block = j / kBlock;
    const int inBlock = j % kBlock;
    byte = std::size_t(block) * 32 + std::size_t(inBlock % 32);
    shift = inBlock < 32 ? 0 : 4;
}

inline uint16_t toHalf(float value)
{
    return uint16_t(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT));
}

inline float fromHalf(uint16_t value)
{
    return _cvtsh_ss(value);
}

bool cpuHasVnni()
{
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")
        && __builtin_cpu_supports("avx512vnni");
    return has;
}

#define QV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")))

template <int Bits>
QV_AVX512 inline __m512i loadCodes(const uint8_t *p)
{
    if constexpr (Bits == 8) {
        return _mm512_loadu_si512(p);
    } else {
        const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i mask = _mm256_set1_epi8(0x0F);
        const __m256i lo = _mm256_and_si256(packed, mask);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), mask);
        return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
    }
}

// Σ half[i] · b[i]
QV_AVX512 inline float dotHalfAvx512(const uint16_t *a, const float *b, int n)
{
    __m512 acc = _mm512_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16)
        acc = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i))),
                              _mm512_loadu_ps(b + i), acc);
    if (i < n) {
        const __mmask16 mask = __mmask16((1u << (n - i)) - 1);
        acc = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, a + i)), _mm512_maskz_loadu_ps(mask, b + i), acc);
    }
    return _mm512_reduce_add_ps(acc);
}

template <bool HalfGroups>
QV_AVX512 inline __m512 scaleOf(const uint16_t *s, int blk, int shift)
{
    if constexpr (HalfGroups)
        return _mm512_mask_blend_ps(0xFF00, _mm512_set1_ps(_cvtsh_ss(s[2 * blk])), _mm512_set1_ps(_cvtsh_ss(s[2 * blk + 1])));
    else
        return _mm512_set1_ps(_cvtsh_ss(s[blk >> shift]));
}

// One weight row against MC activation rows (MC ≤ 4): each unpacked weight block is used MC
// times, and every accumulator stays in a register.
template <int Bits, bool HalfGroups, int MC>
QV_AVX512 inline void affineRow(const uint8_t *rowCodes, const uint16_t *s, const uint16_t *b, int blocks,
                                int groups, int shift, const int8_t *const *xq, const float *const *dx,
                                const float *const *sums, float *const *out)
{
    constexpr int blockBytes = kBlock * Bits / 8;
    const __m512i zero = _mm512_setzero_si512();
    __m512 acc[MC];
    __m512 odd[MC];
#pragma GCC unroll 4
    for (int j = 0; j < MC; ++j) {
        acc[j] = _mm512_setzero_ps();
        odd[j] = _mm512_setzero_ps();
    }
    int blk = 0;
    // Two blocks per step into separate accumulators, so that the FMA latency is hidden even for
    // a single activation row.
    for (; blk + 2 <= blocks; blk += 2) {
        const __m512i w0 = loadCodes<Bits>(rowCodes + std::size_t(blk) * blockBytes);
        const __m512i w1 = loadCodes<Bits>(rowCodes + std::size_t(blk + 1) * blockBytes);
        const __m512 s0 = scaleOf<HalfGroups>(s, blk, shift);
        const __m512 s1 = scaleOf<HalfGroups>(s, blk + 1, shift);
#pragma GCC unroll 4
        for (int j = 0; j < MC; ++j) {
            const __m512i p0 = _mm512_dpbusd_epi32(zero, w0, _mm512_loadu_si512(xq[j] + blk * kBlock));
            const __m512i p1 = _mm512_dpbusd_epi32(zero, w1, _mm512_loadu_si512(xq[j] + (blk + 1) * kBlock));
            const __m512 t0 = _mm512_mul_ps(_mm512_cvtepi32_ps(p0), _mm512_set1_ps(dx[j][blk]));
            const __m512 t1 = _mm512_mul_ps(_mm512_cvtepi32_ps(p1), _mm512_set1_ps(dx[j][blk + 1]));
            acc[j] = _mm512_fmadd_ps(t0, s0, acc[j]);
            odd[j] = _mm512_fmadd_ps(t1, s1, odd[j]);
        }
    }
    if (blk < blocks) {
        const __m512i w = loadCodes<Bits>(rowCodes + std::size_t(blk) * blockBytes);
        const __m512 sv = scaleOf<HalfGroups>(s, blk, shift);
#pragma GCC unroll 4
        for (int j = 0; j < MC; ++j) {
            const __m512i p = _mm512_dpbusd_epi32(zero, w, _mm512_loadu_si512(xq[j] + blk * kBlock));
            acc[j] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(p), _mm512_set1_ps(dx[j][blk])), sv, acc[j]);
        }
    }
#pragma GCC unroll 4
    for (int j = 0; j < MC; ++j)
        *out[j] = _mm512_reduce_add_ps(_mm512_add_ps(acc[j], odd[j])) + dotHalfAvx512(b, sums[j], groups);
}

// Rows [rowBegin, rowEnd) for every activation row, four activation rows at a time.
template <int Bits, bool HalfGroups>
QV_AVX512 void affineKernel(const uint8_t *codes, const uint16_t *scales, const uint16_t *biases, int cols,
                            int groupSize, const QuantizedActivations &a, int rowBegin, int rowEnd,
                            float *y, int ldy)
{
    const int blocks = cols / kBlock;
    const int groups = cols / groupSize;
    const std::size_t rowBytes = std::size_t(cols) * Bits / 8;
    const int shift = groupSize == 128 ? 1 : 0; // blocks per group: 1 or 2
    // A few weight rows stay in L1 while every activation tile passes over them.
    constexpr int kRowTile = 8;
    for (int r0 = rowBegin; r0 < rowEnd; r0 += kRowTile) {
        const int r1 = std::min(rowEnd, r0 + kRowTile);
        for (int m0 = 0; m0 < a.rows; m0 += 4) {
            const int mc = std::min(4, a.rows - m0);
            const int8_t *xq[4];
            const float *dx[4];
            const float *sums[4];
            float *out[4];
            for (int j = 0; j < mc; ++j) {
                xq[j] = a.codes.data() + std::size_t(m0 + j) * cols;
                dx[j] = a.scales.data() + std::size_t(m0 + j) * blocks;
                sums[j] = a.groupSums.data() + std::size_t(m0 + j) * groups;
            }
            for (int r = r0; r < r1; ++r) {
                const uint8_t *rowCodes = codes + std::size_t(r) * rowBytes;
                const uint16_t *s = scales + std::size_t(r) * groups;
                const uint16_t *b = biases + std::size_t(r) * groups;
                for (int j = 0; j < mc; ++j)
                    out[j] = y + std::size_t(m0 + j) * ldy + r;
                switch (mc) {
                case 4:
                    affineRow<Bits, HalfGroups, 4>(rowCodes, s, b, blocks, groups, shift, xq, dx, sums, out);
                    break;
                case 3:
                    affineRow<Bits, HalfGroups, 3>(rowCodes, s, b, blocks, groups, shift, xq, dx, sums, out);
                    break;
                case 2:
                    affineRow<Bits, HalfGroups, 2>(rowCodes, s, b, blocks, groups, shift, xq, dx, sums, out);
                    break;
                default:
                    affineRow<Bits, HalfGroups, 1>(rowCodes, s, b, blocks, groups, shift, xq, dx, sums, out);
                    break;
                }
            }
        }
    }
}

} // namespace

namespace {

// One activation row: int8 codes and a scale per block of 64, and the sum of the rounded values
// of each half block (32 inputs).
void quantizeRowPortable(const float *v, int cols, int8_t *q, float *d, float *halfSums)
{
    for (int blk = 0; blk < cols / kBlock; ++blk) {
        const float *x = v + blk * kBlock;
        float amax = 0;
        for (int i = 0; i < kBlock; ++i)
            amax = std::max(amax, std::fabs(x[i]));
        const float scale = amax / 127.0f;
        const float inv = scale > 0 ? 1.0f / scale : 0.0f;
        int sums[2] = {0, 0};
        for (int i = 0; i < kBlock; ++i) {
            const int code = int(std::nearbyint(x[i] * inv));
            q[blk * kBlock + i] = int8_t(code);
            sums[i / 32] += code;
        }
        d[blk] = scale;
        halfSums[2 * blk] = float(sums[0]) * scale;
        halfSums[2 * blk + 1] = float(sums[1]) * scale;
    }
}

QV_AVX512 void quantizeRowAvx512(const float *v, int cols, int8_t *q, float *d, float *halfSums)
{
    const __m512 signMask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
    for (int blk = 0; blk < cols / kBlock; ++blk) {
        const float *x = v + blk * kBlock;
        __m512 parts[4];
        __m512 amax = _mm512_setzero_ps();
        for (int i = 0; i < 4; ++i) {
            parts[i] = _mm512_loadu_ps(x + 16 * i);
            amax = _mm512_max_ps(amax, _mm512_and_ps(parts[i], signMask));
        }
        const float scale = _mm512_reduce_max_ps(amax) / 127.0f;
        const __m512 inv = _mm512_set1_ps(scale > 0 ? 1.0f / scale : 0.0f);
        __m512i sums[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
        for (int i = 0; i < 4; ++i) {
            // Round to nearest even, as nearbyint does in the portable path.
            const __m512i codes = _mm512_cvtps_epi32(_mm512_mul_ps(parts[i], inv));
            sums[i / 2] = _mm512_add_epi32(sums[i / 2], codes);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q + blk * kBlock + 16 * i), _mm512_cvtsepi32_epi8(codes));
        }
        d[blk] = scale;
        halfSums[2 * blk] = float(_mm512_reduce_add_epi32(sums[0])) * scale;
        halfSums[2 * blk + 1] = float(_mm512_reduce_add_epi32(sums[1])) * scale;
    }
}

} // namespace

void QuantizedActivations::quantize(const float *x, int rowCount, int colCount, int groups, ThreadPool *pool)
{
    rows = rowCount;
    cols = colCount;
    groupSize = groups;
    const std::size_t n = std::size_t(rows) * cols;
    if (codes.size() < n)
        codes.resize(n);
    if (scales.size() < n / kBlock)
        scales.resize(n / kBlock);
    if (groupSums.size() < n / 32)
        groupSums.resize(n / 32);
    // Sums of the rounded activations, not the exact ones: then code and bias terms together are
    // the product with the rounded inputs, whose error scales with w, not with w - bias.
    auto quantizeRows = [&](std::size_t begin, std::size_t end) {
        std::vector<float> halves(std::size_t(cols) / 32);
        for (std::size_t m = begin; m < end; ++m) {
            int8_t *q = codes.data() + m * cols;
            float *d = scales.data() + m * (cols / kBlock);
            if (cpuHasVnni())
                quantizeRowAvx512(x + m * cols, cols, q, d, halves.data());
            else
                quantizeRowPortable(x + m * cols, cols, q, d, halves.data());
            const int perGroup = groupSize / 32;
            float *sums = groupSums.data() + m * (cols / groupSize);
            for (int g = 0; g < cols / groupSize; ++g) {
                float sum = 0;
                for (int h = 0; h < perGroup; ++h)
                    sum += halves[std::size_t(g * perGroup + h)];
                sums[g] = sum;
            }
        }
    };
    if (pool && rows > 1)
        pool->parallelFor(std::size_t(rows), 1, quantizeRows);
    else
        quantizeRows(0, std::size_t(rows));
}

bool WeightMatrix::quantizable(int cols, int groupSize)
{
    return (groupSize == 32 || groupSize == 64 || groupSize == 128) && cols > 0 && cols % kBlock == 0
        && cols % groupSize == 0;
}

bool WeightMatrix::hasFastKernels()
{
    return cpuHasVnni();
}

std::size_t WeightMatrix::rowCodeBytes() const
{
    return m_format == MatrixFormat::q4 ? std::size_t(m_cols) / 2 : std::size_t(m_cols);
}

std::size_t WeightMatrix::bytes() const
{
    return m_weights.bytes() + m_codes.bytes() + m_scales.bytes() + m_biases.bytes();
}

WeightMatrix WeightMatrix::fromFloat(const float *weights, int rows, int cols, MatrixFormat format,
                                     int groupSize)
{
    WeightMatrix matrix;
    matrix.m_format = format;
    matrix.m_rows = rows;
    matrix.m_cols = cols;
    const std::size_t count = std::size_t(rows) * cols;
    if (format == MatrixFormat::f32) {
        matrix.m_weights.resize(count);
        std::memcpy(matrix.m_weights.data(), weights, count * sizeof(float));
        return matrix;
    }
    if (!quantizable(cols, groupSize))
        throw InferenceError(InferenceErrorCode::unsupportedModel,
                             QStringLiteral("%1 columns cannot be quantised in groups of %2").arg(cols).arg(groupSize));
    matrix.m_groupSize = groupSize;
    const int groups = cols / groupSize;
    const int top = levels(format);
    matrix.m_codes.resize(count * (format == MatrixFormat::q4 ? 1 : 2) / 2);
    if (format == MatrixFormat::q4)
        std::memset(matrix.m_codes.data(), 0, matrix.m_codes.size());
    matrix.m_scales.resize(std::size_t(rows) * groups);
    matrix.m_biases.resize(std::size_t(rows) * groups);
    for (int r = 0; r < rows; ++r) {
        const float *row = weights + std::size_t(r) * cols;
        uint8_t *rowCodes = matrix.m_codes.data() + std::size_t(r) * matrix.rowCodeBytes();
        for (int g = 0; g < groups; ++g) {
            const float *w = row + g * groupSize;
            const auto [lo, hi] = std::minmax_element(w, w + groupSize);
            float scale = (*hi - *lo) / float(top);
            if (!(fromHalf(toHalf(scale)) > 0))
                scale = 1.0f;
            // Codes are chosen against the stored (fp16) scale and bias.
            matrix.m_scales[std::size_t(r) * groups + g] = toHalf(scale);
            matrix.m_biases[std::size_t(r) * groups + g] = toHalf(*lo);
            scale = fromHalf(matrix.m_scales[std::size_t(r) * groups + g]);
            const float bias = fromHalf(matrix.m_biases[std::size_t(r) * groups + g]);
            for (int i = 0; i < groupSize; ++i) {
                const int j = g * groupSize + i;
                const int code = std::clamp(int(std::lrintf((w[i] - bias) / scale)), 0, top);
                if (format == MatrixFormat::q8) {
                    rowCodes[j] = uint8_t(code);
                } else {
                    std::size_t byte;
                    int shift;
                    q4Position(j, byte, shift);
                    rowCodes[byte] |= uint8_t(code << shift);
                }
            }
        }
    }
    return matrix;
}

WeightMatrix WeightMatrix::fromMlx(std::span<const uint32_t> packed, std::span<const float> scales,
                                   std::span<const float> biases, int rows, int cols, int bits,
                                   int groupSize)
{
    if ((bits != 4 && bits != 8) || !quantizable(cols, groupSize))
        throw InferenceError(InferenceErrorCode::unsupportedModel,
                             QStringLiteral("%1-bit groups of %2 over %3 columns").arg(bits).arg(groupSize).arg(cols));
    const std::size_t words = std::size_t(rows) * cols * bits / 32;
    const std::size_t groupCount = std::size_t(rows) * (cols / groupSize);
    if (packed.size() != words || scales.size() != groupCount || biases.size() != groupCount)
        throw InferenceError(InferenceErrorCode::missingTensor, QStringLiteral("quantised weight of the wrong size"));
    WeightMatrix matrix;
    matrix.m_format = bits == 4 ? MatrixFormat::q4 : MatrixFormat::q8;
    matrix.m_rows = rows;
    matrix.m_cols = cols;
    matrix.m_groupSize = groupSize;
    matrix.m_scales.resize(groupCount);
    matrix.m_biases.resize(groupCount);
    for (std::size_t i = 0; i < groupCount; ++i) {
        matrix.m_scales[i] = toHalf(scales[i]);
        matrix.m_biases[i] = toHalf(biases[i]);
    }
    matrix.m_codes.resize(words * 4);
    if (bits == 8) {
        for (std::size_t i = 0; i < words; ++i) {
            const uint32_t word = packed[i];
            for (int k = 0; k < 4; ++k)
                matrix.m_codes[i * 4 + k] = uint8_t(word >> (8 * k));
        }
        return matrix;
    }
    std::memset(matrix.m_codes.data(), 0, matrix.m_codes.size());
    const std::size_t wordsPerRow = std::size_t(cols) / 8;
    for (int r = 0; r < rows; ++r) {
        uint8_t *rowCodes = matrix.m_codes.data() + std::size_t(r) * matrix.rowCodeBytes();
        for (int j = 0; j < cols; ++j) {
            const uint32_t word = packed[std::size_t(r) * wordsPerRow + std::size_t(j) / 8];
            const int code = int((word >> (4 * (j % 8))) & 0xF);
            std::size_t byte;
            int shift;
            q4Position(j, byte, shift);
            rowCodes[byte] |= uint8_t(code << shift);
        }
    }
    return matrix;
}

WeightMatrix WeightMatrix::concatRows(const std::vector<const WeightMatrix *> &parts)
{
    WeightMatrix matrix;
    const WeightMatrix &first = *parts.front();
    matrix.m_format = first.m_format;
    matrix.m_cols = first.m_cols;
    matrix.m_groupSize = first.m_groupSize;
    for (const WeightMatrix *part : parts) {
        if (part->m_format != first.m_format || part->m_cols != first.m_cols
            || part->m_groupSize != first.m_groupSize)
            throw InferenceError(InferenceErrorCode::unsupportedModel,
                                 QStringLiteral("projections stored in different formats"));
        matrix.m_rows += part->m_rows;
    }
    auto stack = [&](auto member) {
        std::size_t total = 0;
        for (const WeightMatrix *part : parts)
            total += (part->*member).size();
        auto &target = matrix.*member;
        target.resize(total);
        std::size_t offset = 0;
        for (const WeightMatrix *part : parts) {
            const auto &source = part->*member;
            if (source.size())
                std::memcpy(target.data() + offset, source.data(), source.bytes());
            offset += source.size();
        }
    };
    stack(&WeightMatrix::m_weights);
    stack(&WeightMatrix::m_codes);
    stack(&WeightMatrix::m_scales);
    stack(&WeightMatrix::m_biases);
    return matrix;
}

void WeightMatrix::dequantizeRow(int row, float *out) const
{
    if (m_format == MatrixFormat::f32) {
        std::memcpy(out, m_weights.data() + std::size_t(row) * m_cols, std::size_t(m_cols) * sizeof(float));
        return;
    }
    const int groups = m_cols / m_groupSize;
    const uint8_t *codes = m_codes.data() + std::size_t(row) * rowCodeBytes();
    for (int j = 0; j < m_cols; ++j) {
        int code;
        if (m_format == MatrixFormat::q8) {
            code = codes[j];
        } else {
            std::size_t byte;
            int shift;
            q4Position(j, byte, shift);
            code = (codes[byte] >> shift) & 0xF;
        }
        const std::size_t g = std::size_t(row) * groups + std::size_t(j / m_groupSize);
        out[j] = fromHalf(m_scales[g]) * float(code) + fromHalf(m_biases[g]);
    }
}

std::vector<uint32_t> WeightMatrix::mlxPacked() const
{
    if (m_format == MatrixFormat::f32)
        return {};
    const int bits = m_format == MatrixFormat::q4 ? 4 : 8;
    const int perWord = 32 / bits;
    std::vector<uint32_t> words(std::size_t(m_rows) * m_cols / perWord, 0);
    for (int r = 0; r < m_rows; ++r) {
        const uint8_t *codes = m_codes.data() + std::size_t(r) * rowCodeBytes();
        for (int j = 0; j < m_cols; ++j) {
            uint32_t code;
            if (bits == 8) {
                code = codes[j];
            } else {
                std::size_t byte;
                int shift;
                q4Position(j, byte, shift);
                code = (codes[byte] >> shift) & 0xF;
            }
            words[(std::size_t(r) * m_cols + j) / perWord] |= code << (bits * (j % perWord));
        }
    }
    return words;
}

void WeightMatrix::multiplyReference(const float *x, int batch, float *y, int ldy) const
{
    std::vector<float> row(m_cols);
    for (int n = 0; n < m_rows; ++n) {
        dequantizeRow(n, row.data());
        for (int m = 0; m < batch; ++m) {
            double sum = 0;
            for (int k = 0; k < m_cols; ++k)
                sum += double(row[k]) * x[std::size_t(m) * m_cols + k];
            y[std::size_t(m) * ldy + n] = float(sum);
        }
    }
}

void WeightMatrix::multiplyRows(const QuantizedActivations &a, int rowBegin, int rowEnd, float *y,
                                int ldy) const
{
    if (cpuHasVnni()) {
        const bool half = m_groupSize == 32;
        if (m_format == MatrixFormat::q4) {
            if (half)
                affineKernel<4, true>(m_codes.data(), m_scales.data(), m_biases.data(), m_cols, m_groupSize, a, rowBegin, rowEnd, y, ldy);
            else
                affineKernel<4, false>(m_codes.data(), m_scales.data(), m_biases.data(), m_cols, m_groupSize, a, rowBegin, rowEnd, y, ldy);
        } else {
            if (half)
                affineKernel<8, true>(m_codes.data(), m_scales.data(), m_biases.data(), m_cols, m_groupSize, a, rowBegin, rowEnd, y, ldy);
            else
                affineKernel<8, false>(m_codes.data(), m_scales.data(), m_biases.data(), m_cols, m_groupSize, a, rowBegin, rowEnd, y, ldy);
        }
    }
}

void WeightMatrix::multiply(const float *x, int batch, float *y, int ldy, ThreadPool &pool,
                            QuantizedActivations &scratch) const
{
    if (m_format == MatrixFormat::f32) {
        pool.parallelFor(std::size_t(m_rows), 16, [&](std::size_t begin, std::size_t end) {
            const int n = int(end - begin);
            const float *w = m_weights.data() + begin * m_cols;
            if (batch == 1)
                cblas_sgemv(CblasRowMajor, CblasNoTrans, n, m_cols, 1.0f, w, m_cols, x, 1, 0.0f, y + begin, 1);
            else
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, batch, n, m_cols, 1.0f, x, m_cols, w,
                            m_cols, 0.0f, y + begin, ldy);
        });
        return;
    }
    if (!cpuHasVnni()) {
        pool.parallelFor(std::size_t(m_rows), 16, [&](std::size_t begin, std::size_t end) {
            std::vector<float> row(m_cols);
            for (std::size_t n = begin; n < end; ++n) {
                dequantizeRow(int(n), row.data());
                for (int m = 0; m < batch; ++m) {
                    const float *xm = x + std::size_t(m) * m_cols;
                    float sum = 0;
                    for (int k = 0; k < m_cols; ++k)
                        sum += row[k] * xm[k];
                    y[std::size_t(m) * ldy + n] = sum;
                }
            }
        });
        return;
    }
    scratch.quantize(x, batch, m_cols, m_groupSize, &pool);
    pool.parallelFor(std::size_t(m_rows), 8, [&](std::size_t begin, std::size_t end) {
        multiplyRows(scratch, int(begin), int(end), y, ldy);
    });
}

} // namespace quorvel::inference
