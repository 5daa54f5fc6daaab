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

// Rows [rowBegin, rowEnd) for every activation row, four activation rows at a time so that each
// unpacked weight block is used four times. GroupsPerBlock < 1 means two groups of 32 per block.
template <int Bits, bool HalfGroups>
QV_AVX512 void affineKernel(const uint8_t *codes, const float *scales, const float *biases, int cols,
                            int groupSize, const QuantizedActivations &a, int rowBegin, int rowEnd,
                            float *y, int ldy)
{
    const int blocks = cols / kBlock;
    const int groups = cols / groupSize;
    const std::size_t rowBytes = std::size_t(cols) * Bits / 8;
    const int blockBytes = kBlock * Bits / 8;
    const int blocksPerGroup = HalfGroups ? 1 : groupSize / kBlock;
    for (int r = rowBegin; r < rowEnd; ++r) {
        const uint8_t *rowCodes = codes + std::size_t(r) * rowBytes;
        const float *s = scales + std::size_t(r) * groups;
        const float *b = biases + std::size_t(r) * groups;
        for (int m0 = 0; m0 < a.rows; m0 += 4) {
            const int mc = std::min(4, a.rows - m0);
            __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                             _mm512_setzero_ps()};
            const int8_t *xq[4];
            const float *dx[4];
            for (int j = 0; j < 4; ++j) {
                const int m = m0 + std::min(j, mc - 1);
                xq[j] = a.codes.data() + std::size_t(m) * cols;
                dx[j] = a.scales.data() + std::size_t(m) * blocks;
            }
            for (int blk = 0; blk < blocks; ++blk) {
                const __m512i w = loadCodes<Bits>(rowCodes + std::size_t(blk) * blockBytes);
                __m512 sv;
                if constexpr (HalfGroups)
                    sv = _mm512_mask_blend_ps(0xFF00, _mm512_set1_ps(s[2 * blk]), _mm512_set1_ps(s[2 * blk + 1]));
                else
                    sv = _mm512_set1_ps(s[blk / blocksPerGroup]);
                const __m512i zero = _mm512_setzero_si512();
                if (mc == 4) {
#pragma GCC unroll 4
                    for (int j = 0; j < 4; ++j) {
                        const __m512i d = _mm512_dpbusd_epi32(zero, w, _mm512_loadu_si512(xq[j] + blk * kBlock));
                        acc[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), _mm512_mul_ps(sv, _mm512_set1_ps(dx[j][blk])), acc[j]);
                    }
                } else {
                    for (int j = 0; j < mc; ++j) {
                        const __m512i d = _mm512_dpbusd_epi32(zero, w, _mm512_loadu_si512(xq[j] + blk * kBlock));
                        acc[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), _mm512_mul_ps(sv, _mm512_set1_ps(dx[j][blk])), acc[j]);
                    }
                }
            }
            for (int j = 0; j < mc; ++j) {
                const float *sums = a.groupSums.data() + std::size_t(m0 + j) * groups;
                float bias = 0;
                for (int g = 0; g < groups; ++g)
                    bias += b[g] * sums[g];
                y[std::size_t(m0 + j) * ldy + r] = _mm512_reduce_add_ps(acc[j]) + bias;
            }
        }
    }
}

} // namespace

void QuantizedActivations::quantize(const float *x, int rowCount, int colCount, int groups)
{
    rows = rowCount;
    cols = colCount;
    groupSize = groups;
    const std::size_t n = std::size_t(rows) * cols;
    if (codes.size() < n)
        codes.resize(n);
    if (scales.size() < n / kBlock)
        scales.resize(n / kBlock);
    if (groupSums.size() < n / groupSize)
        groupSums.resize(n / groupSize);
    for (int m = 0; m < rows; ++m) {
        const float *row = x + std::size_t(m) * cols;
        for (int blk = 0; blk < cols / kBlock; ++blk) {
            const float *v = row + blk * kBlock;
            float amax = 0;
            for (int i = 0; i < kBlock; ++i)
                amax = std::max(amax, std::fabs(v[i]));
            const float d = amax / 127.0f;
            const float inv = d > 0 ? 1.0f / d : 0.0f;
            int8_t *q = codes.data() + std::size_t(m) * cols + blk * kBlock;
            for (int i = 0; i < kBlock; ++i)
                q[i] = int8_t(std::lrintf(v[i] * inv));
            scales[std::size_t(m) * (cols / kBlock) + blk] = d;
        }
        for (int g = 0; g < cols / groupSize; ++g) {
            float sum = 0;
            for (int i = 0; i < groupSize; ++i)
                sum += row[g * groupSize + i];
            groupSums[std::size_t(m) * (cols / groupSize) + g] = sum;
        }
    }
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
            if (!(scale > 0))
                scale = 1.0f;
            const float bias = *lo;
            matrix.m_scales[std::size_t(r) * groups + g] = scale;
            matrix.m_biases[std::size_t(r) * groups + g] = bias;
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
    std::memcpy(matrix.m_scales.data(), scales.data(), groupCount * sizeof(float));
    std::memcpy(matrix.m_biases.data(), biases.data(), groupCount * sizeof(float));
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
        out[j] = m_scales[g] * float(code) + m_biases[g];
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
    scratch.quantize(x, batch, m_cols, m_groupSize);
    pool.parallelFor(std::size_t(m_rows), 8, [&](std::size_t begin, std::size_t end) {
        multiplyRows(scratch, int(begin), int(end), y, ldy);
    });
}

} // namespace quorvel::inference
