/*
 * Stores a weight matrix as plain floats or as 4- or 8-bit codes in panels of 16 rows, and
 * multiplies it by activations that are themselves rounded to int8. Builders such as
 * fromRowSource() and fromMlx() hand slices of codes with fp16 scales and biases to packRows(),
 * which interleaves them into the one layout that both the AVX-512 and the AVX2 kernels read. A
 * quantised product first fills the caller's QuantizedActivations, then pool threads run a kernel
 * over disjoint panels or rows of it. That scratch object must therefore stay unchanged until the
 * parallel region ends.
 */
#include "platform/inference/WeightMatrix.h"

#include "platform/inference/InferenceError.h"
#include "platform/inference/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include <cblas.h>
#include <immintrin.h>

// GCC 12 reports the intentionally undefined upper lanes of AVX-512 casts as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quorvel::inference {

namespace {

// Inputs that share one activation scale. A quantised matrix has a column count divisible by it,
// so the kernels need no tail loop over columns, and a sub-block of min(groupSize, 64) inputs lies
// within one activation block and one weight group.
constexpr int kBlock = 64;

// The highest code of a format, which is also the number of steps between a group's minimum and
// maximum: 16 codes span 15 steps. Whatever is not q4 gets the 8-bit value, so f32 has to be dealt
// with before calling this.
int levels(MatrixFormat format)
{
    return format == MatrixFormat::q4 ? 15 : 255;
}

// Rounds to nearest, so a scale of 0.2 is stored as about 0.19995. Code that chooses codes has to
// work with the value read back through fromHalf(), not with the original float.
inline uint16_t toHalf(float value)
{
    return uint16_t(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT));
}

inline float fromHalf(uint16_t value)
{
    return _cvtsh_ss(value);
}

// The static makes the query run once, on the first call. The list has to cover each AVX-512
// extension named in QV_AVX512, since a kernel built with that attribute can stop on an illegal
// instruction where one of them is absent.
bool cpuHasVnni()
{
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512vnni");
    return has;
}

// Enables these instruction sets function by function, so that code without the attribute does not
// get AVX-512 from it. The panel and tile functions marked with it are entered only where
// useVnni() has returned true.
#define QV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")))

// Four consecutive activation codes as one word, ready to be broadcast to the rows of a panel.
// memcpy keeps the read valid for an address that is not a multiple of 4 and for the change of
// type.
inline int32_t load32(const int8_t *p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Where one tile of activation rows [m0, m0 + count) (at most 8) reads its inputs and writes the
// outputs of the panels from `panel` on.
struct RowTile {
    // The constructor does not check `count` against this limit, so a new tile height must stay
    // within it. The tallest tile in use is the 6 rows of the batched AVX2 kernel.
    static constexpr int kMaxRows = 8;
    const int8_t *xq[kMaxRows];
    const float *dx[kMaxRows];
    const float *sums[kMaxRows];
    const int32_t *codeSums[kMaxRows];
    float *out[kMaxRows];

    // Fills the first `count` entries and leaves the rest uninitialised. The strides come from
    // cols and groupSize, so `a` must have been quantised with the same ones. With 256 columns in
    // groups of 32, row 3 starts at code 768, scale 12, group sum 24 and code sum 24.
    RowTile(const QuantizedActivations &a, int cols, int groupSize, int m0, int count, int panel, float *y, int ldy)
    {
        for (int t = 0; t < count; ++t) {
            const std::size_t m = std::size_t(m0 + t);
            xq[t] = a.codes.data() + m * cols;
            dx[t] = a.scales.data() + m * (cols / kBlock);
            sums[t] = a.groupSums.data() + m * (cols / groupSize);
            codeSums[t] = a.codeSums.data() + m * (cols / 32);
            out[t] = y + m * ldy + std::size_t(panel) * 16;
        }
    }
};

// One panel of 16 rows against MC activation rows (MC ≤ 4). Integer sums run over a sub-block of
// min(groupSize, 64) inputs, then are scaled by the 16 rows' group scales and the activations'
// block scale; the affine bias term is added at the end. Two integer accumulators per activation
// row hide the latency of the multiply-accumulate.
template <int Bits, int MC>
QV_AVX512 void panelKernel(const uint8_t *panel, const uint16_t *scales, const uint16_t *biases, int cols,
                           int groupSize, const int8_t *const *xq, const float *const *dx, const float *const *sums,
                           float *const *out, __mmask16 mask)
{
    // One product of weight scale and activation scale covers a whole sub-block. With groups of 32
    // two sub-blocks share an activation scale; with groups of 128 two share a weight scale. The
    // integer sums cannot overflow: 64 · 255 · 127 is 2072640, which a float also holds exactly.
    const int step = std::min(groupSize, kBlock);
    const int groups = cols / groupSize;
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    __m512 acc[MC];
#pragma GCC unroll 4
    for (int t = 0; t < MC; ++t)
        acc[t] = _mm512_setzero_ps();
    for (int k0 = 0; k0 < cols; k0 += step) {
        __m512i even[MC];
        __m512i odd[MC];
#pragma GCC unroll 4
        for (int t = 0; t < MC; ++t) {
            even[t] = _mm512_setzero_si512();
            odd[t] = _mm512_setzero_si512();
        }
        if constexpr (Bits == 8) {
            // Four inputs take 64 bytes, four codes for each of the 16 rows, so k0 = 64 starts at
            // byte 1024. Taking two such vectors a turn leaves no remainder, because step / 4 is 8
            // or 16.
            const uint8_t *w = panel + std::size_t(k0 / 4) * 64;
            for (int q = 0; q < step / 4; q += 2) {
                const __m512i w0 = _mm512_loadu_si512(w + q * 64);
                const __m512i w1 = _mm512_loadu_si512(w + (q + 1) * 64);
#pragma GCC unroll 4
                for (int t = 0; t < MC; ++t) {
                    even[t] = _mm512_dpbusd_epi32(even[t], w0, _mm512_set1_epi32(load32(xq[t] + k0 + 4 * q)));
                    odd[t] = _mm512_dpbusd_epi32(odd[t], w1, _mm512_set1_epi32(load32(xq[t] + k0 + 4 * q + 4)));
                }
            }
        } else {
            const uint8_t *w = panel + std::size_t(k0 / 8) * 64;
            for (int o = 0; o < step / 8; ++o) {
                const __m512i v = _mm512_loadu_si512(w + o * 64);
                // Inputs 0 to 3 of an octet sit in the low nibbles and 4 to 7 in the high ones.
                // AVX-512 has no shift of single bytes, so the 16-bit shift drags in bits of the
                // neighbouring byte, and the mask clears them.
                const __m512i lo = _mm512_and_si512(v, nibble);
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
#pragma GCC unroll 4
                for (int t = 0; t < MC; ++t) {
                    even[t] = _mm512_dpbusd_epi32(even[t], lo, _mm512_set1_epi32(load32(xq[t] + k0 + 8 * o)));
                    odd[t] = _mm512_dpbusd_epi32(odd[t], hi, _mm512_set1_epi32(load32(xq[t] + k0 + 8 * o + 4)));
                }
            }
        }
        // Scales are stored 16 to a group, one for each row of the panel. With groups of 128, k0 =
        // 0 and k0 = 64 both load those of group 0.
        const __m512 sc = _mm512_cvtph_ps(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(scales + std::size_t(k0 / groupSize) * 16)));
#pragma GCC unroll 4
        for (int t = 0; t < MC; ++t) {
            const __m512 sum = _mm512_cvtepi32_ps(_mm512_add_epi32(even[t], odd[t]));
            acc[t] = _mm512_fmadd_ps(sum, _mm512_mul_ps(sc, _mm512_set1_ps(dx[t][k0 / kBlock])), acc[t]);
        }
    }
    // A weight is code · scale + bias, so each group still owes its bias times the sum of its
    // rounded inputs. sums[t][g] already carries the activation scale, which is why dx does not
    // appear here.
    for (int g = 0; g < groups; ++g) {
        const __m512 b =
            _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(biases + std::size_t(g) * 16)));
#pragma GCC unroll 4
        for (int t = 0; t < MC; ++t)
            acc[t] = _mm512_fmadd_ps(b, _mm512_set1_ps(sums[t][g]), acc[t]);
    }
#pragma GCC unroll 4
    // Lanes beyond the matrix's last row hold no result; storing them could overwrite the next row
    // of y or run past its end.
    for (int t = 0; t < MC; ++t)
        _mm512_mask_storeu_ps(out[t], mask, acc[t]);
}

template <int Bits>
QV_AVX512 void panelRange(const uint8_t *codes, const uint16_t *scales, const uint16_t *biases, int rows, int cols,
                          int groupSize, const QuantizedActivations &a, int panelBegin, int panelEnd, float *y, int ldy)
{
    const int groups = cols / groupSize;
    const std::size_t panelBytes = std::size_t(cols) * 16 * Bits / 8;
    for (int p = panelBegin; p < panelEnd; ++p) {
        const uint8_t *panel = codes + std::size_t(p) * panelBytes;
        const uint16_t *ps = scales + std::size_t(p) * groups * 16;
        const uint16_t *pb = biases + std::size_t(p) * groups * 16;
        // The rows of this panel that exist. A matrix of 20 rows has 4 in its second panel, which
        // gives mask 0x000F. A full panel shifts by 16 in a 32-bit value and gives 0xFFFF.
        const int live = std::min(16, rows - 16 * p);
        const __mmask16 mask = __mmask16((1u << live) - 1);
        for (int m0 = 0; m0 < a.rows; m0 += 4) {
            const int mc = std::min(4, a.rows - m0);
            const RowTile r(a, cols, groupSize, m0, mc, p, y, ldy);
            // The number of activation rows is a template argument, so each case has a fixed set
            // of accumulators that can stay in registers. A batch of 7 rows runs as 4 and then 3.
            switch (mc) {
            case 4:
                panelKernel<Bits, 4>(panel, ps, pb, cols, groupSize, r.xq, r.dx, r.sums, r.out, mask);
                break;
            case 3:
                panelKernel<Bits, 3>(panel, ps, pb, cols, groupSize, r.xq, r.dx, r.sums, r.out, mask);
                break;
            case 2:
                panelKernel<Bits, 2>(panel, ps, pb, cols, groupSize, r.xq, r.dx, r.sums, r.out, mask);
                break;
            default:
                panelKernel<Bits, 1>(panel, ps, pb, cols, groupSize, r.xq, r.dx, r.sums, r.out, mask);
                break;
            }
        }
    }
}

// vpdpbusd with the four activation bytes at `x` broadcast from memory: no separate broadcast
// instruction competing with the multiply-accumulates for the vector pipes.
QV_AVX512 inline __m512i dpbusdBroadcast(__m512i acc, __m512i weights, const int8_t *x)
{
    // The operand is declared as a 4-byte memory read, so the compiler knows which bytes are used
    // and x needs four readable ones. The percent signs before the braces keep them literal
    // instead of marking alternative assembler dialects.
    __asm__("vpdpbusd %2%{1to16%}, %1, %0" : "+v"(acc) : "v"(weights), "m"(*reinterpret_cast<const int32_t *>(x)));
    return acc;
}

// NP panels (16·NP rows) against MC activation rows of a batch: each unpacked weight vector
// serves MC rows and each activation word NP panels. One integer accumulator per (panel, row);
// float accumulators take the scaled sums after every sub-block of min(groupSize, 64) inputs.
template <int Bits, int MC, int NP>
QV_AVX512 void tileKernel(const uint8_t *panel, std::size_t panelBytes, const uint16_t *scales,
                          const uint16_t *biases, std::size_t groupStride, int cols, int groupSize,
                          const int8_t *const *xq, const float *const *dx, const float *const *sums, float *const *out,
                          __mmask16 lastMask)
{
    const int step = std::min(groupSize, kBlock);
    const int groups = cols / groupSize;
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    // Two panels by four rows make eight float and eight integer accumulators. Together with the
    // unpacked weight vectors they fit the 32 registers of AVX-512; a larger tile has to be
    // counted against that limit.
    __m512 acc[NP][MC];
    for (int p = 0; p < NP; ++p)
        for (int t = 0; t < MC; ++t)
            acc[p][t] = _mm512_setzero_ps();
    for (int k0 = 0; k0 < cols; k0 += step) {
        __m512i sum[NP][MC];
        for (int p = 0; p < NP; ++p)
            for (int t = 0; t < MC; ++t)
                sum[p][t] = _mm512_setzero_si512();
        if constexpr (Bits == 8) {
            const uint8_t *w = panel + std::size_t(k0 / 4) * 64;
            for (int q = 0; q < step / 4; ++q) {
                // panelBytes leads to the same inputs in the next panel, just as groupStride leads
                // to that panel's scales and biases further down.
                __m512i v[NP];
                for (int p = 0; p < NP; ++p)
                    v[p] = _mm512_loadu_si512(w + p * panelBytes + q * 64);
                for (int t = 0; t < MC; ++t)
                    for (int p = 0; p < NP; ++p)
                        sum[p][t] = dpbusdBroadcast(sum[p][t], v[p], xq[t] + k0 + 4 * q);
            }
        } else {
            const uint8_t *w = panel + std::size_t(k0 / 8) * 64;
            for (int o = 0; o < step / 8; ++o) {
                __m512i lo[NP];
                __m512i hi[NP];
                for (int p = 0; p < NP; ++p) {
                    const __m512i v = _mm512_loadu_si512(w + p * panelBytes + o * 64);
                    lo[p] = _mm512_and_si512(v, nibble);
                    hi[p] = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
                }
                for (int t = 0; t < MC; ++t)
                    for (int p = 0; p < NP; ++p) {
                        sum[p][t] = dpbusdBroadcast(sum[p][t], lo[p], xq[t] + k0 + 8 * o);
                        sum[p][t] = dpbusdBroadcast(sum[p][t], hi[p], xq[t] + k0 + 8 * o + 4);
                    }
            }
        }
        for (int p = 0; p < NP; ++p) {
            const __m512 sc = _mm512_cvtph_ps(_mm256_loadu_si256(
                reinterpret_cast<const __m256i *>(scales + p * groupStride + std::size_t(k0 / groupSize) * 16)));
            // The integer sums are exact, so rounding depends on the float steps alone. These are
            // the steps of panelKernel() in the same order, which makes a row's result the same in
            // a batch as on its own.
            for (int t = 0; t < MC; ++t)
                acc[p][t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum[p][t]),
                                            _mm512_mul_ps(sc, _mm512_set1_ps(dx[t][k0 / kBlock])), acc[p][t]);
        }
    }
    for (int g = 0; g < groups; ++g)
        for (int p = 0; p < NP; ++p) {
            const __m512 b = _mm512_cvtph_ps(
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(biases + p * groupStride + std::size_t(g) * 16)));
            for (int t = 0; t < MC; ++t)
                acc[p][t] = _mm512_fmadd_ps(b, _mm512_set1_ps(sums[t][g]), acc[p][t]);
        }
    // Only the last panel of the matrix can be partly filled, and it is also the last one of its
    // pair. So lastMask applies to panel NP - 1, and a panel before it stores all 16 rows.
    for (int p = 0; p < NP; ++p)
        for (int t = 0; t < MC; ++t)
            _mm512_mask_storeu_ps(out[t] + 16 * p, p == NP - 1 ? lastMask : __mmask16(0xFFFF), acc[p][t]);
}

// Rows [rowBegin, rowEnd) of a batch in tiles of up to kTileRows against one panel pair (the last
// pair may hold one panel).
constexpr int kTileRows = 4;
// The most multiply-accumulates of one work item of a batched product: about 0.2 ms of a core.
constexpr std::size_t kItemMultiplies = std::size_t(40) << 20;

// The blocks of a batch's rows that the items of a batched product take, against units of weights
// of `unitMultiplies` multiply-accumulates per row. Wide inputs make the blocks shorter, so that
// no item is long enough to keep the other threads waiting at the region's end (one pair of
// 12288 inputs against 512 rows is about a millisecond of a core); a matrix of few units is cut
// into enough items to give every thread a few.
struct RowBlocks {
    int count = 1;
    int rows = 0;
    // For panel pairs of 12288 inputs a unit costs 32 · 12288 = 393216 multiplies per batch row,
    // so `longest` is 106 rows and a batch of 512 needs 5 blocks. `units` and `unitMultiplies` are
    // divisors and must not be zero.
    RowBlocks(int batch, std::size_t unitMultiplies, int units, int threads, int tileRows)
    {
        const int longest = std::max(4 * tileRows, int(kItemMultiplies / unitMultiplies));
        // Units times blocks should come to about four items per thread: 10 units on 16 threads
        // ask for 7 blocks. The cap of batch / (4 · tileRows) in the next step keeps this wish
        // from cutting blocks shorter than about four tiles.
        const int wanted = (4 * threads + units - 1) / units;
        count = std::max((batch + longest - 1) / longest, std::min(wanted, std::max(1, batch / (4 * tileRows))));
        // Rounds up to whole tiles, so that short tiles occur only at the end of the batch: 512
        // rows in 5 blocks give 103, rounded to 104. Rounding can use up the rows early: 97 rows
        // in 6 blocks of 20 are gone after the fifth. The sixth then begins past its end, and the
        // row loops do nothing.
        rows = ((batch + count - 1) / count + tileRows - 1) / tileRows * tileRows;
    }
};

template <int Bits>
QV_AVX512 void tileRange(const uint8_t *codes, const uint16_t *scales, const uint16_t *biases, int rows, int cols,
                         int groupSize, const QuantizedActivations &a, int pair, int rowBegin, int rowEnd, float *y,
                         int ldy)
{
    const int groups = cols / groupSize;
    const std::size_t panelBytes = std::size_t(cols) * 16 * Bits / 8;
    const std::size_t groupStride = std::size_t(groups) * 16;
    // A matrix of 40 rows has 3 panels: pair 0 holds two of them, and pair 1 starts at panel 2
    // with np = 1, 8 live rows and mask 0x00FF. Looking at the pair's last panel is enough,
    // because the first is full whenever a second one exists.
    const int p = 2 * pair;
    const int np = std::min(2, (rows + 15) / 16 - p);
    const int live = std::min(16, rows - 16 * (p + np - 1));
    const __mmask16 mask = __mmask16((1u << live) - 1);
    const uint8_t *panel = codes + std::size_t(p) * panelBytes;
    const uint16_t *ps = scales + std::size_t(p) * groupStride;
    const uint16_t *pb = biases + std::size_t(p) * groupStride;
    for (int m0 = rowBegin; m0 < rowEnd;) {
        const int left = rowEnd - m0;
        // Only tiles of 4, 2 and 1 rows are built, so a rest of 3 runs as 2 and then 1.
        const int mc = left >= kTileRows ? kTileRows : left >= 2 ? 2 : 1;
        const RowTile r(a, cols, groupSize, m0, mc, p, y, ldy);
        // Turns the tile height and panel count, known only at run time, into template arguments.
        // MC has no function argument to be deduced from, hence the explicit operator() calls
        // below.
        auto run = [&]<int MC>() {
            if (np == 2)
                tileKernel<Bits, MC, 2>(panel, panelBytes, ps, pb, groupStride, cols, groupSize, r.xq, r.dx, r.sums,
                                        r.out, mask);
            else
                tileKernel<Bits, MC, 1>(panel, panelBytes, ps, pb, groupStride, cols, groupSize, r.xq, r.dx, r.sums,
                                        r.out, mask);
        };
        if (mc == kTileRows)
            run.template operator()<kTileRows>();
        else if (mc == 2)
            run.template operator()<2>();
        else
            run.template operator()<1>();
        m0 += mc;
    }
}

// The same panels on AVX2 (every CPU this library runs on has it), as two halves of 8 rows.
// vpmaddubsw multiplies unsigned codes by signed activations and adds pairs into 16 bits, which
// must not saturate: 4-bit pairs reach 2·15·127, so four octets of columns add up in 16 bits; an
// 8-bit code is taken as code − 128 (its absolute value times the activation's sign, at most
// 2·128·127 a pair) and 128 · Σ activations is added back per sub-block.
template <int Bits, int MC>
void panelKernelAvx2(const uint8_t *panel, const uint16_t *scales, const uint16_t *biases, int cols, int groupSize,
                     const int8_t *const *xq, const float *const *dx, const float *const *sums,
                     const int32_t *const *codeSums, float *const *out, int live)
{
    // The two halves of a 16-row panel. Eight rows fill one vector of 32-bit sums, and the second
    // half's codes lie 32 bytes after the first's within each 64-byte step.
    constexpr int H = 2;
    const int step = std::min(groupSize, kBlock);
    const int groups = cols / groupSize;
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc[H][MC];
    for (int h = 0; h < H; ++h)
        for (int t = 0; t < MC; ++t)
            acc[h][t] = _mm256_setzero_ps();
    for (int k0 = 0; k0 < cols; k0 += step) {
        __m256i sum[H][MC];
        for (int h = 0; h < H; ++h)
            for (int t = 0; t < MC; ++t)
                sum[h][t] = _mm256_setzero_si256();
        // For 4-bit codes 32 inputs are as many as can be summed before widening: each 16-bit lane
        // takes eight pair sums of at most 3810, together 30480, and the limit is 32767. A fifth
        // octet could pass it.
        for (int c = k0; c < k0 + step; c += 32) {
            if constexpr (Bits == 4) {
                const __m256i nibble = _mm256_set1_epi8(0x0F);
                const uint8_t *w = panel + std::size_t(c / 8) * 64;
                __m256i part[H][MC];
                for (int h = 0; h < H; ++h)
                    for (int t = 0; t < MC; ++t)
                        part[h][t] = _mm256_setzero_si256();
                for (int o = 0; o < 4; ++o) {
                    __m256i lo[H];
                    __m256i hi[H];
                    for (int h = 0; h < H; ++h) {
                        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + o * 64 + h * 32));
                        lo[h] = _mm256_and_si256(v, nibble);
                        hi[h] = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
                    }
                    for (int t = 0; t < MC; ++t) {
                        const __m256i xl = _mm256_set1_epi32(load32(xq[t] + c + 8 * o));
                        const __m256i xh = _mm256_set1_epi32(load32(xq[t] + c + 8 * o + 4));
                        for (int h = 0; h < H; ++h)
                            part[h][t] = _mm256_add_epi16(
                                part[h][t],
                                _mm256_add_epi16(_mm256_maddubs_epi16(lo[h], xl), _mm256_maddubs_epi16(hi[h], xh)));
                    }
                }
                // Multiplying by ones adds neighbouring 16-bit sums into 32-bit ones, which leaves
                // one lane for each row.
                for (int h = 0; h < H; ++h)
                    for (int t = 0; t < MC; ++t)
                        sum[h][t] = _mm256_add_epi32(sum[h][t], _mm256_madd_epi16(part[h][t], ones));
            } else {
                // Flipping the top bit turns an unsigned code into code − 128 as a signed byte.
                // For code 28 and activation 3 the magnitude is 100 and the activation becomes −3,
                // which gives −300; the 128 · 3 added back later makes it 84, which is 28 · 3.
                const __m256i flip = _mm256_set1_epi8(char(0x80));
                const uint8_t *w = panel + std::size_t(c / 4) * 64;
                for (int q = 0; q < 8; ++q) {
                    __m256i centred[H];
                    __m256i magnitude[H];
                    for (int h = 0; h < H; ++h) {
                        centred[h] = _mm256_xor_si256(
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + q * 64 + h * 32)), flip);
                        // The absolute value of −128 stays 0x80, which vpmaddubsw reads as
                        // unsigned 128, so code 0 needs no special case. The sign goes to the
                        // activation instead, which can be negated without overflow because it
                        // stays within ±127.
                        magnitude[h] = _mm256_abs_epi8(centred[h]);
                    }
                    for (int t = 0; t < MC; ++t) {
                        const __m256i x = _mm256_set1_epi32(load32(xq[t] + c + 4 * q));
                        for (int h = 0; h < H; ++h)
                            sum[h][t] = _mm256_add_epi32(
                                sum[h][t],
                                _mm256_madd_epi16(_mm256_maddubs_epi16(magnitude[h], _mm256_sign_epi8(x, centred[h])),
                                                  ones));
                    }
                }
            }
        }
        if constexpr (Bits == 8) {
            for (int t = 0; t < MC; ++t) {
                // One entry of codeSums covers 32 inputs, so a sub-block needs one or two of them.
                // The correction does not depend on the weights, so a single value serves all rows
                // of the panel.
                int32_t codeSum = 0;
                for (int c = k0; c < k0 + step; c += 32)
                    codeSum += codeSums[t][c / 32];
                const __m256i back = _mm256_set1_epi32(128 * codeSum);
                for (int h = 0; h < H; ++h)
                    sum[h][t] = _mm256_add_epi32(sum[h][t], back);
            }
        }
        for (int h = 0; h < H; ++h) {
            const __m256 sc = _mm256_cvtph_ps(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(scales + std::size_t(k0 / groupSize) * 16 + 8 * h)));
            for (int t = 0; t < MC; ++t)
                acc[h][t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[h][t]),
                                            _mm256_mul_ps(sc, _mm256_set1_ps(dx[t][k0 / kBlock])), acc[h][t]);
        }
    }
    for (int g = 0; g < groups; ++g)
        for (int h = 0; h < H; ++h) {
            const __m256 b = _mm256_cvtph_ps(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(biases + std::size_t(g) * 16 + 8 * h)));
            for (int t = 0; t < MC; ++t)
                acc[h][t] = _mm256_fmadd_ps(b, _mm256_set1_ps(sums[t][g]), acc[h][t]);
        }
    for (int h = 0; h < H; ++h) {
        // With 11 live rows the first half stores 8 values and the second 3: its mask is set in
        // the lanes where 3 is greater than the lane number, that is 0, 1 and 2. A half with no
        // live rows is not written at all.
        const int count = std::clamp(live - 8 * h, 0, 8);
        if (count == 8) {
            for (int t = 0; t < MC; ++t)
                _mm256_storeu_ps(out[t] + 8 * h, acc[h][t]);
        } else if (count > 0) {
            const __m256i mask =
                _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            for (int t = 0; t < MC; ++t)
                _mm256_maskstore_ps(out[t] + 8 * h, mask, acc[h][t]);
        }
    }
}

// Panels [panelBegin, panelEnd) against every row of the activations, two rows at a time (more
// would not fit AVX2's sixteen registers; one half panel by four rows measured slower).
template <int Bits>
void panelRangeAvx2(const uint8_t *codes, const uint16_t *scales, const uint16_t *biases, int rows, int cols,
                    int groupSize, const QuantizedActivations &a, int panelBegin, int panelEnd, float *y, int ldy)
{
    const int groups = cols / groupSize;
    const std::size_t panelBytes = std::size_t(cols) * 16 * Bits / 8;
    for (int p = panelBegin; p < panelEnd; ++p) {
        const uint8_t *panel = codes + std::size_t(p) * panelBytes;
        const uint16_t *ps = scales + std::size_t(p) * groups * 16;
        const uint16_t *pb = biases + std::size_t(p) * groups * 16;
        const int live = std::min(16, rows - 16 * p);
        for (int m0 = 0; m0 < a.rows; m0 += 2) {
            const int mc = std::min(2, a.rows - m0);
            // The 8-bit kernel needs r.codeSums to undo its shift by 128. The 4-bit one multiplies
            // the unsigned codes as they are and leaves them unread.
            const RowTile r(a, cols, groupSize, m0, mc, p, y, ldy);
            if (mc == 2)
                panelKernelAvx2<Bits, 2>(panel, ps, pb, cols, groupSize, r.xq, r.dx, r.sums, r.codeSums, r.out, live);
            else
                panelKernelAvx2<Bits, 1>(panel, ps, pb, cols, groupSize, r.xq, r.dx, r.sums, r.codeSums, r.out, live);
        }
    }
}

// Four activation bytes in every 32-bit lane, with vbroadcastss: it runs on the load ports only,
// where vpbroadcastd also takes a vector pipe from the multiply-adds.
inline __m256i broadcast32(const int8_t *p)
{
    // The float only carries the four bytes. No arithmetic is done on it, so codes that happen to
    // form a NaN pass through unchanged.
    float v;
    std::memcpy(&v, p, 4);
    return _mm256_castps_si256(_mm256_set1_ps(v));
}

// acc + vpmaddubsw(w, x) in 16 bits. The add is opaque to the compiler: left to itself it regroups
// the sums, which needs registers the tile below does not have, and spills them instead.
inline __m256i addProducts(__m256i acc, __m256i w, __m256i x)
{
    // The 16-bit add that follows wraps around on overflow. The caller has to widen its sums after
    // at most four octets of 4-bit codes, as tileKernelAvx2Q4() does.
    const __m256i products = _mm256_maddubs_epi16(w, x);
    __asm__("vpaddw %1, %0, %0" : "+x"(acc) : "x"(products));
    return acc;
}

// A 4-bit panel with its codes unpacked to one per byte, for the batched AVX2 kernel: per octet
// of inputs, the low nibbles of both halves (8 rows each, 32 bytes), then the high nibbles.
// Unpacked once per panel, not once per tile of rows.
constexpr std::size_t kUnpackedOctet = 128;

// A byte 0xB5 becomes 5 in the first 64 bytes of its octet and 11 at the same place in the second
// 64. The output takes twice the packed size, 16 · cols bytes, and must be aligned to 32 bytes,
// because the stores are of the aligned kind.
void unpackPanelQ4(const uint8_t *panel, int cols, uint8_t *unpacked)
{
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    for (int o = 0; o < cols / 8; ++o)
        for (int h = 0; h < 2; ++h) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(panel + o * 64 + h * 32));
            uint8_t *out = unpacked + std::size_t(o) * kUnpackedOctet + h * 32;
            _mm256_store_si256(reinterpret_cast<__m256i *>(out), _mm256_and_si256(v, nibble));
            _mm256_store_si256(reinterpret_cast<__m256i *>(out + 64),
                               _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
        }
}

// One unpacked 4-bit panel (16 rows, as two halves of 8) against MC activation rows of a batch:
// each weight vector serves MC rows and each broadcast activation word both halves. The 16-bit
// sums of 32 inputs stay in registers (2·MC of them); the float accumulators, touched once per
// sub-block, live in memory. The same integer sums and the same float steps in the same order as
// panelKernelAvx2, so that a batch and its rows one at a time agree exactly.
template <int MC>
void tileKernelAvx2Q4(const uint8_t *unpacked, const uint16_t *scales, const uint16_t *biases, int cols, int groupSize,
                      const int8_t *const *xq, const float *const *dx, const float *const *sums, float *const *out,
                      int live)
{
    constexpr int H = 2;
    const int step = std::min(groupSize, kBlock);
    const int groups = cols / groupSize;
    // Holds only for powers of two: groups of 128 give a shift of 7, so k0 = 192 reads the scales
    // of group 1.
    const int groupShift = __builtin_ctz(unsigned(groupSize)); // 32, 64 or 128
    const __m256i ones = _mm256_set1_epi16(1);
    // The alignment is needed by the aligned loads and stores that move each vector of eight sums
    // in and out.
    alignas(32) float acc[H][MC][8];
    for (int h = 0; h < H; ++h)
        for (int t = 0; t < MC; ++t)
            _mm256_store_ps(acc[h][t], _mm256_setzero_ps());
    for (int k0 = 0; k0 < cols; k0 += step) {
        __m256i sum[H][MC];
        for (int c = k0; c < k0 + step; c += 32) {
            const uint8_t *w = unpacked + std::size_t(c / 8) * kUnpackedOctet;
            // 4-bit pairs reach 2·15·127: eight products of a lane add up in 16 bits.
            __m256i part[H][MC];
            for (int h = 0; h < H; ++h)
                for (int t = 0; t < MC; ++t)
                    part[h][t] = _mm256_setzero_si256();
#pragma GCC unroll 1
            for (int o = 0; o < 4; ++o)
                for (int j = 0; j < 2; ++j) { // low nibbles: inputs 8o…8o+3; high: 8o+4…8o+7
                    __m256i wv[H];
                    for (int h = 0; h < H; ++h)
                        wv[h] = _mm256_load_si256(
                            reinterpret_cast<const __m256i *>(w + o * kUnpackedOctet + j * 64 + h * 32));
                    for (int t = 0; t < MC; ++t) {
                        const __m256i x = broadcast32(xq[t] + c + 8 * o + 4 * j);
                        for (int h = 0; h < H; ++h)
                            part[h][t] = addProducts(part[h][t], wv[h], x);
                    }
                }
            for (int h = 0; h < H; ++h)
                for (int t = 0; t < MC; ++t) {
                    const __m256i wide = _mm256_madd_epi16(part[h][t], ones);
                    // The first 32 inputs of a sub-block start the sum instead of adding to it,
                    // which is why `sum` is not set to zero beforehand.
                    sum[h][t] = c == k0 ? wide : _mm256_add_epi32(sum[h][t], wide);
                }
        }
        for (int h = 0; h < H; ++h) {
            const __m256 sc = _mm256_cvtph_ps(_mm_loadu_si128(
                reinterpret_cast<const __m128i *>(scales + std::size_t(k0 >> groupShift) * 16 + 8 * h)));
            for (int t = 0; t < MC; ++t)
                _mm256_store_ps(acc[h][t], _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[h][t]),
                                                           _mm256_mul_ps(sc, _mm256_set1_ps(dx[t][k0 / kBlock])),
                                                           _mm256_load_ps(acc[h][t])));
        }
    }
    for (int g = 0; g < groups; ++g)
        for (int h = 0; h < H; ++h) {
            const __m256 b = _mm256_cvtph_ps(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(biases + std::size_t(g) * 16 + 8 * h)));
            for (int t = 0; t < MC; ++t)
                _mm256_store_ps(acc[h][t], _mm256_fmadd_ps(b, _mm256_set1_ps(sums[t][g]), _mm256_load_ps(acc[h][t])));
        }
    for (int h = 0; h < H; ++h) {
        const int count = std::clamp(live - 8 * h, 0, 8);
        if (count == 8) {
            for (int t = 0; t < MC; ++t)
                _mm256_storeu_ps(out[t] + 8 * h, _mm256_load_ps(acc[h][t]));
        } else if (count > 0) {
            const __m256i mask =
                _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            for (int t = 0; t < MC; ++t)
                _mm256_maskstore_ps(out[t] + 8 * h, mask, _mm256_load_ps(acc[h][t]));
        }
    }
}

// Rows of a batch per tile: 6 fill the sixteen registers (12 sums, 2 weight vectors, an activation
// word and a product); 4 measured 10-15 % slower, 8 (one half panel) slower still.
constexpr int kTileRowsAvx2 = 6;

// Unpacked panels a tile of rows runs over in turn: its activations are then read from memory once
// for all of them, and its outputs are written a few lines at a time rather than one line per
// 64 KB of output row. Up to 192 KB of unpacked panels, so that they stay in L2.
int panelGroupAvx2Q4(int cols)
{
    // 1024 columns would allow 12 panels and are held to 8, and 4096 columns give 3. Beyond 12288
    // the division yields 0, and the lower bound keeps one panel so that the caller's loop still
    // advances.
    return std::clamp(int((192u << 10) / (std::size_t(cols) * 16)), 1, 8);
}

// Panels [panelBegin, panelEnd) of a 4-bit matrix against rows [rowBegin, rowEnd) of a batch, on
// AVX2, in groups of panelGroupAvx2Q4() panels.
void tileRangeAvx2Q4(const uint8_t *codes, const uint16_t *scales, const uint16_t *biases, int rows, int cols,
                     int groupSize, const QuantizedActivations &a, int panelBegin, int panelEnd, int rowBegin,
                     int rowEnd, float *y, int ldy)
{
    static_assert(kTileRowsAvx2 <= RowTile::kMaxRows);
    const int groups = cols / groupSize;
    const std::size_t panelBytes = std::size_t(cols) * 16 / 2;
    const int group = panelGroupAvx2Q4(cols);
    // Each thread keeps its own buffer from call to call and enlarges it only when a call needs
    // more room. What an earlier call left in it does not matter, since a group of panels is
    // unpacked before any row reads it.
    thread_local AlignedBuffer<uint8_t> unpacked;
    if (unpacked.size() < panelBytes * 2 * std::size_t(group))
        unpacked.resize(panelBytes * 2 * std::size_t(group));
    for (int first = panelBegin; first < panelEnd; first += group) {
        const int last = std::min(panelEnd, first + group);
        // Unpacking comes before the row loop, so its cost is shared by all rows of the block. The
        // last group may hold fewer panels and then uses only the start of the buffer.
        for (int p = first; p < last; ++p)
            unpackPanelQ4(codes + std::size_t(p) * panelBytes, cols,
                          unpacked.data() + std::size_t(p - first) * 2 * panelBytes);
        for (int m0 = rowBegin; m0 < rowEnd;) {
            const int left = rowEnd - m0;
            // Tiles exist for 6, 4, 2 and 1 rows, so 11 rows run as 6, 4 and 1.
            const int mc = left >= kTileRowsAvx2 ? kTileRowsAvx2 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
            for (int p = first; p < last; ++p) {
                const RowTile r(a, cols, groupSize, m0, mc, p, y, ldy);
                const uint8_t *w = unpacked.data() + std::size_t(p - first) * 2 * panelBytes;
                const uint16_t *ps = scales + std::size_t(p) * groups * 16;
                const uint16_t *pb = biases + std::size_t(p) * groups * 16;
                const int live = std::min(16, rows - 16 * p);
                auto run = [&]<int MC>() {
                    tileKernelAvx2Q4<MC>(w, ps, pb, cols, groupSize, r.xq, r.dx, r.sums, r.out, live);
                };
                if (mc == kTileRowsAvx2)
                    run.template operator()<kTileRowsAvx2>();
                else if (mc == 4)
                    run.template operator()<4>();
                else if (mc == 2)
                    run.template operator()<2>();
                else
                    run.template operator()<1>();
            }
            m0 += mc;
        }
    }
}

} // namespace

namespace {

// One activation row: int8 codes and a scale per block of 64, and the sums of the codes of each
// half block (32 inputs), as integers and scaled.
void quantizeRow(const float *v, int cols, int8_t *q, float *d, float *halfSums, int32_t *codeSums)
{
    const __m256 signMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    for (int blk = 0; blk < cols / kBlock; ++blk) {
        const float *x = v + blk * kBlock;
        __m256 parts[8];
        __m256 amax = _mm256_setzero_ps();
        for (int i = 0; i < 8; ++i) {
            parts[i] = _mm256_loadu_ps(x + 8 * i);
            amax = _mm256_max_ps(amax, _mm256_and_ps(parts[i], signMask));
        }
        // Folds the eight lane maxima into one, halving the number of candidates with each step: 8
        // to 4, to 2, to 1.
        __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        m = _mm_max_ss(m, _mm_movehdup_ps(m));
        // The largest magnitude maps to 127: a block that peaks at 2.54 gets a scale of 0.02, and
        // its value 1.0 becomes code 50. A block of zeros has scale 0; its inverse is set to 0
        // instead of infinity, so that its codes and sums come out as 0.
        const float scale = _mm_cvtss_f32(m) / 127.0f;
        const __m256 inv = _mm256_set1_ps(scale > 0 ? 1.0f / scale : 0.0f);
        for (int half = 0; half < 2; ++half) {
            // Round to nearest even (the default rounding mode); |code| <= 127.
            __m256i c[4];
            __m256i total = _mm256_setzero_si256();
            for (int i = 0; i < 4; ++i) {
                c[i] = _mm256_cvtps_epi32(_mm256_mul_ps(parts[4 * half + i], inv));
                total = _mm256_add_epi32(total, c[i]);
            }
            // The pack instructions work within each 128-bit half, which leaves the low halves of
            // c[0] to c[3] first and their high halves after them. The permutation below puts the
            // codes back in input order; without it they would meet the wrong weights.
            const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + blk * kBlock + 32 * half),
                                _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
            __m128i s = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
            s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
            s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
            // Kept in two forms: the integer sum undoes the shift by 128 in the 8-bit AVX2 kernel,
            // and the scaled one goes into the bias term. Both are filled whichever kernel runs
            // later.
            const int32_t codeSum = _mm_cvtsi128_si32(s);
            codeSums[2 * blk + half] = codeSum;
            halfSums[2 * blk + half] = float(codeSum) * scale;
        }
        d[blk] = scale;
    }
}

} // namespace

// Sets the shape and makes room, but leaves the codes for quantizeSpan() to fill. Buffers only
// grow, so one object can serve matrices of different widths. Their size may then exceed the
// present shape, and strides must come from cols instead. Do not call it while other threads use
// the object, as growing can move the data.
void QuantizedActivations::prepare(int rowCount, int colCount, int groups)
{
    rows = rowCount;
    cols = colCount;
    groupSize = groups;
    const std::size_t n = std::size_t(rows) * cols;
    if (codes.size() < n)
        codes.resize(n);
    if (scales.size() < n / kBlock)
        scales.resize(n / kBlock);
    // Room for groups of 32, the smallest size, is enough for the larger ones too.
    if (groupSums.size() < n / 32)
        groupSums.resize(n / 32);
    if (codeSums.size() < n / 32)
        codeSums.resize(n / 32);
}

// x points to the start of the whole batch, since the row offset is added here. begin and end must
// be multiples of 64 and of groupSize. Calls on disjoint spans write disjoint entries, so several
// threads can fill one row together, as they do in multiplyGated().
void QuantizedActivations::quantizeSpan(const float *x, int row, int begin, int end)
{
    // Sums of the rounded activations, not the exact ones: then code and bias terms together are
    // the product with the rounded inputs, whose error scales with w, not with w - bias.
    constexpr int kPiece = 1024; // a multiple of every group size
    float halves[kPiece / 32];
    const std::size_t at = std::size_t(row) * cols;
    // The half-block sums in one weight group: 1, 2 or 4. A group of 128 spans two activation
    // blocks whose scales can differ, so the scaled sums are added up here, not the integer ones.
    const int perGroup = groupSize / 32;
    for (int c = begin; c < end; c += kPiece) {
        const int n = std::min(kPiece, end - c);
        quantizeRow(x + at + c, n, codes.data() + at + c, scales.data() + (at + c) / kBlock, halves,
                    codeSums.data() + (at + c) / 32);
        float *sums = groupSums.data() + (at + c) / groupSize;
        for (int g = 0; g < n / groupSize; ++g) {
            float sum = 0;
            for (int h = 0; h < perGroup; ++h)
                sum += halves[g * perGroup + h];
            sums[g] = sum;
        }
    }
}

// All sizes are settled by prepare() before any thread starts, so the threads only fill rows of
// their own. A single row is done on the calling thread, pool or not.
void QuantizedActivations::quantize(const float *x, int rowCount, int colCount, int groups, ThreadPool *pool)
{
    prepare(rowCount, colCount, groups);
    auto quantizeRows = [&](std::size_t begin, std::size_t end) {
        for (std::size_t m = begin; m < end; ++m)
            quantizeSpan(x, int(m), 0, cols);
    };
    if (pool && rows > 1)
        pool->parallelFor(std::size_t(rows), 1, quantizeRows);
    else
        quantizeRows(0, std::size_t(rows));
}

// Asks for whole activation blocks and whole weight groups: 192 columns pass in groups of 64 but
// not in groups of 128. Zero columns need their own test, because both remainders would accept
// them.
bool WeightMatrix::quantizable(int cols, int groupSize)
{
    return (groupSize == 32 || groupSize == 64 || groupSize == 128) && cols > 0 && cols % kBlock == 0 &&
           cols % groupSize == 0;
}

namespace {
// Relaxed order is enough, because the flag guards no other data. Both families of kernels read
// the same storage, so matrices built before a change can still be multiplied after it.
std::atomic<bool> g_vnniAllowed{true};

bool useVnni()
{
    return cpuHasVnni() && g_vnniAllowed.load(std::memory_order_relaxed);
}
} // namespace

const char *WeightMatrix::kernelName()
{
    return useVnni() ? "AVX-512 VNNI" : "AVX2";
}

// Can hold VNNI back but not force it, since useVnni() still asks the CPU. The setting is global
// and applies to the products of every matrix.
void WeightMatrix::allowVnni(bool allowed)
{
    g_vnniAllowed.store(allowed, std::memory_order_relaxed);
}

// With 1024 columns a panel takes 8192 bytes in q4 and 16384 in q8. A partly filled last panel has
// the full size as well, because the kernels load whole vectors from it.
std::size_t WeightMatrix::panelBytes() const
{
    return std::size_t(m_cols) * 16 * (m_format == MatrixFormat::q4 ? 4 : 8) / 8;
}

std::size_t WeightMatrix::bytes() const
{
    return m_weights.bytes() + m_codes.bytes() + m_scales.bytes() + m_biases.bytes();
}

// Row 18 is position 2 of panel 1. For column 6, q8 has its code at byte 64 + 8 + 2 = 74 of the
// panel. In q4 it is at byte 8 + 2 = 10, in the high nibble because column 6 belongs to the second
// four of its octet.
int WeightMatrix::codeAt(int row, int col) const
{
    const int p = row / 16;
    const int i = row % 16;
    const uint8_t *panel = m_codes.data() + std::size_t(p) * panelBytes();
    if (m_format == MatrixFormat::q8)
        return panel[std::size_t(col / 4) * 64 + std::size_t(i) * 4 + std::size_t(col % 4)];
    const uint8_t byte = panel[std::size_t(col / 8) * 64 + std::size_t(i) * 4 + std::size_t(col % 4)];
    return (col % 8) < 4 ? (byte & 0xF) : (byte >> 4);
}

// Scales lie panel by panel, then group by group, then by row. With 8 groups, row 18 and group 3
// lead to entry (1 · 8 + 3) · 16 + 2 = 178; biasAt() uses the same index.
float WeightMatrix::scaleAt(int row, int group) const
{
    const std::size_t groups = std::size_t(m_cols / m_groupSize);
    return fromHalf(m_scales[(std::size_t(row / 16) * groups + std::size_t(group)) * 16 + std::size_t(row % 16)]);
}

float WeightMatrix::biasAt(int row, int group) const
{
    const std::size_t groups = std::size_t(m_cols / m_groupSize);
    return fromHalf(m_biases[(std::size_t(row / 16) * groups + std::size_t(group)) * 16 + std::size_t(row % 16)]);
}

namespace {
constexpr int kSliceRows = 256; // rows converted at a time (a multiple of the panel height)
}

// packRows() ORs 4-bit codes into place, so storage it is to fill has to start at zero. Zeroing
// also gives the unused rows of the last panel a defined value. Pass zeroed = false only if every
// byte is overwritten afterwards. The f32 branch returns before any clearing.
void WeightMatrix::allocate(int rows, int cols, MatrixFormat format, int groupSize, bool zeroed)
{
    // The shape is set before anything is sized, because panelBytes() below computes from these
    // fields.
    m_format = format;
    m_rows = rows;
    m_cols = cols;
    m_groupSize = groupSize;
    if (format == MatrixFormat::f32) {
        m_weights.resize(std::size_t(rows) * cols, true);
        return;
    }
    const std::size_t panelCount = std::size_t(panels());
    m_codes.resize(panelCount * panelBytes(), true);
    m_scales.resize(panelCount * std::size_t(cols / groupSize) * 16, true);
    m_biases.resize(m_scales.size(), true);
    if (!zeroed)
        return;
    std::memset(m_codes.data(), 0, m_codes.bytes());
    std::memset(m_scales.data(), 0, m_scales.bytes());
    std::memset(m_biases.data(), 0, m_biases.bytes());
}

// The three inputs hold just the `count` rows handed over, while firstRow says where they go in
// the matrix. Different rows use different bytes even within one panel. A 4-bit row may be packed
// only once, since a second pass would mix its bits with the first.
void WeightMatrix::packRows(int firstRow, int count, const uint8_t *codes, const uint16_t *scales,
                            const uint16_t *biases)
{
    const int groups = m_cols / m_groupSize;
    for (int n = 0; n < count; ++n) {
        const int r = firstRow + n;
        const int p = r / 16;
        const int i = r % 16;
        uint8_t *panel = m_codes.data() + std::size_t(p) * panelBytes();
        const uint8_t *row = codes + std::size_t(n) * m_cols;
        for (int k = 0; k < m_cols; ++k) {
            // These positions have to match codeAt() and the loads in the kernels; a change of
            // layout must be made in all of them, and stored matrices would no longer fit.
            if (m_format == MatrixFormat::q8)
                panel[std::size_t(k / 4) * 64 + std::size_t(i) * 4 + std::size_t(k % 4)] = row[k];
            else
                panel[std::size_t(k / 8) * 64 + std::size_t(i) * 4 + std::size_t(k % 4)] |=
                    uint8_t((row[k] & 0xF) << ((k % 8) < 4 ? 0 : 4));
        }
        for (int g = 0; g < groups; ++g) {
            const std::size_t at = (std::size_t(p) * groups + std::size_t(g)) * 16 + std::size_t(i);
            m_scales[at] = scales[std::size_t(n) * groups + std::size_t(g)];
            m_biases[at] = biases[std::size_t(n) * groups + std::size_t(g)];
        }
    }
}

// `source` gets a first row, a row count and room for count · cols floats, all of which it has to
// fill. On a pool it is called from several threads at once and in no fixed order, so it must not
// depend on shared state that changes.
WeightMatrix WeightMatrix::fromRowSource(int rows, int cols, MatrixFormat format, int groupSize,
                                         const std::function<void(int, int, float *)> &source, ThreadPool *pool)
{
    if (format != MatrixFormat::f32 && !quantizable(cols, groupSize))
        throw InferenceError(InferenceErrorCode::unsupportedModel,
                             QStringLiteral("%1 columns cannot be quantised in groups of %2").arg(cols).arg(groupSize));
    WeightMatrix matrix;
    matrix.allocate(rows, cols, format, format == MatrixFormat::f32 ? 0 : groupSize);
    // On a pool, about four slices per thread (a 768-row matrix in slices of 256 kept three busy).
    const int sliceRows =
        pool ? std::clamp((rows / (4 * pool->threadCount()) + 15) / 16 * 16, 16, kSliceRows) : kSliceRows;
    // With 768 rows on 8 threads a slice is 768 / 32 = 24 rows, rounded up to 32, which makes 24
    // slices. The last slice of a matrix may be shorter.
    const int slices = (rows + sliceRows - 1) / sliceRows;
    // Slices cover whole panels, so slices converted at once write disjoint storage.
    auto forEachSlice = [&](const std::function<void(int, int)> &convert) {
        if (!pool) {
            for (int s = 0; s < slices; ++s)
                convert(s * sliceRows, std::min(sliceRows, rows - s * sliceRows));
            return;
        }
        pool->parallelFor(std::size_t(slices), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s)
                convert(int(s) * sliceRows, std::min(sliceRows, rows - int(s) * sliceRows));
        });
    };
    if (format == MatrixFormat::f32) {
        // Floats need no packing, so the source writes straight into its own stretch of the
        // matrix.
        forEachSlice([&](int r0, int count) { source(r0, count, matrix.m_weights.data() + std::size_t(r0) * cols); });
        return matrix;
    }
    const int groups = cols / groupSize;
    const int top = levels(format);
    forEachSlice([&](int r0, int count) {
        // The temporaries belong to one slice, so slices converted at the same time share nothing
        // but the target matrix.
        std::vector<float> dense(std::size_t(count) * cols);
        std::vector<uint8_t> codes(dense.size());
        std::vector<uint16_t> scales(std::size_t(count) * groups);
        std::vector<uint16_t> biases(scales.size());
        source(r0, count, dense.data());
        for (int r = 0; r < count; ++r) {
            const float *row = dense.data() + std::size_t(r) * cols;
            for (int g = 0; g < groups; ++g) {
                const float *w = row + g * groupSize;
                const auto [lo, hi] = std::minmax_element(w, w + groupSize);
                // Code 0 stands for the group's minimum and `top` for its maximum. A q4 group from
                // −1.5 to 1.5 gets a step of 0.2, stored as 0.19995; its weight 0.3 then becomes
                // code 9 and reads back as about 0.2996.
                float scale = (*hi - *lo) / float(top);
                // Catches a group of equal weights and a range so small that fp16 rounds it to
                // zero; written as a negation, it catches NaN too. A step of 1 avoids the division
                // by zero: a group of nothing but 0.5 gets bias 0.5 and codes of 0.
                if (!(fromHalf(toHalf(scale)) > 0))
                    scale = 1.0f;
                // Codes are chosen against the stored (fp16) scale and bias.
                const std::size_t at = std::size_t(r) * groups + std::size_t(g);
                scales[at] = toHalf(scale);
                biases[at] = toHalf(*lo);
                scale = fromHalf(scales[at]);
                const float bias = fromHalf(biases[at]);
                // The stored bias can lie slightly above the smallest weight, and a step rounded
                // down can carry the largest beyond `top`. Without the clamp such a code would
                // wrap around in the cast to a byte, or spill out of its nibble.
                for (int i = 0; i < groupSize; ++i)
                    codes[std::size_t(r) * cols + std::size_t(g * groupSize + i)] =
                        uint8_t(std::clamp(int(std::lrintf((w[i] - bias) / scale)), 0, top));
            }
        }
        matrix.packRows(r0, count, codes.data(), scales.data(), biases.data());
    });
    return matrix;
}

// The spans point into this matrix's buffers and are valid only as long as those are.
// fromStorage() asks for the pieces in this same order, so reordering them would change the
// meaning of bytes already saved.
std::vector<std::span<const std::byte>> WeightMatrix::storage() const
{
    auto bytes = [](const auto &buffer) { return std::as_bytes(std::span(buffer.data(), buffer.size())); };
    if (m_format == MatrixFormat::f32)
        return {bytes(m_weights)};
    return {bytes(m_codes), bytes(m_scales), bytes(m_biases)};
}

// Returns nothing for a shape that cannot be stored, and also as soon as `read` reports a failure,
// so the caller does not get a half-filled matrix. `read` receives the piece's number, its size in
// bytes and its destination: 0 for codes, 1 for scales and 2 for biases, or the single piece 0 for
// f32.
std::optional<WeightMatrix> WeightMatrix::fromStorage(MatrixFormat format, int rows, int cols, int groupSize,
                                                      const std::function<bool(int, std::size_t, std::byte *)> &read)
{
    if (rows < 1 || cols < 1 || (format != MatrixFormat::f32 && !quantizable(cols, groupSize)))
        return std::nullopt;
    WeightMatrix matrix;
    // Every byte is read: zeroing first would only make the pages resident on this thread.
    matrix.allocate(rows, cols, format, format == MatrixFormat::f32 ? 0 : groupSize, false);
    int part = 0;
    // storage() gives read-only views. Casting the const away is valid here, because they point
    // into a local matrix that is not const.
    for (const std::span<const std::byte> piece : matrix.storage())
        if (!read(part++, piece.size(), const_cast<std::byte *>(piece.data())))
            return std::nullopt;
    return matrix;
}

// Expects dense rows one after another. The weights are read only during the call, so the caller
// may release them afterwards.
WeightMatrix WeightMatrix::fromFloat(const float *weights, int rows, int cols, MatrixFormat format, int groupSize)
{
    return fromRowSource(rows, cols, format, groupSize, [&](int first, int count, float *out) {
        std::memcpy(out, weights + std::size_t(first) * cols, std::size_t(count) * cols * sizeof(float));
    });
}

// Takes the codes over unchanged, so only the scales and biases lose precision, in their
// conversion to fp16. Input is one code per weight, packed into words row after row, and one scale
// and bias per group in the same order.
WeightMatrix WeightMatrix::fromMlx(std::span<const uint32_t> packed, std::span<const float> scales,
                                   std::span<const float> biases, int rows, int cols, int bits, int groupSize)
{
    if ((bits != 4 && bits != 8) || !quantizable(cols, groupSize))
        throw InferenceError(InferenceErrorCode::unsupportedModel,
                             QStringLiteral("%1-bit groups of %2 over %3 columns").arg(bits).arg(groupSize).arg(cols));
    const std::size_t words = std::size_t(rows) * cols * bits / 32;
    const int groups = cols / groupSize;
    const std::size_t groupCount = std::size_t(rows) * groups;
    // All three lengths are checked before anything is indexed. For 32 rows of 64 columns in 4
    // bits and groups of 32, that is 256 words and 64 scales and biases each.
    if (packed.size() != words || scales.size() != groupCount || biases.size() != groupCount)
        throw InferenceError(InferenceErrorCode::missingTensor, QStringLiteral("quantised weight of the wrong size"));
    WeightMatrix matrix;
    matrix.allocate(rows, cols, bits == 4 ? MatrixFormat::q4 : MatrixFormat::q8, groupSize);
    const int perWord = 32 / bits;
    const uint32_t mask = (1u << bits) - 1;
    // Sized for a full slice and reused for each one; a shorter last slice fills and packs only
    // its first `count` rows.
    std::vector<uint8_t> codes(std::size_t(kSliceRows) * cols);
    std::vector<uint16_t> halfScales(std::size_t(kSliceRows) * groups);
    std::vector<uint16_t> halfBiases(halfScales.size());
    for (int r0 = 0; r0 < rows; r0 += kSliceRows) {
        const int count = std::min(kSliceRows, rows - r0);
        const std::size_t first = std::size_t(r0) * cols;
        // A word is filled from its lowest bits upwards: 4-bit code 13 is in word 1, shifted by
        // 20.
        for (std::size_t j = 0; j < std::size_t(count) * cols; ++j)
            codes[j] = uint8_t((packed[(first + j) / perWord] >> (bits * ((first + j) % perWord))) & mask);
        for (std::size_t i = 0; i < std::size_t(count) * groups; ++i) {
            halfScales[i] = toHalf(scales[std::size_t(r0) * groups + i]);
            halfBiases[i] = toHalf(biases[std::size_t(r0) * groups + i]);
        }
        matrix.packRows(r0, count, codes.data(), halfScales.data(), halfBiases.data());
    }
    return matrix;
}

// `parts` must hold at least one matrix, since the first sets the format. The result keeps the
// rows in the order of the parts. Width, format and group size must agree, because one set of
// strides has to serve all rows.
WeightMatrix WeightMatrix::concatRows(const std::vector<const WeightMatrix *> &parts)
{
    const WeightMatrix &first = *parts.front();
    int rows = 0;
    bool panelAligned = true;
    for (const WeightMatrix *part : parts) {
        if (part->m_format != first.m_format || part->m_cols != first.m_cols || part->m_groupSize != first.m_groupSize)
            throw InferenceError(InferenceErrorCode::unsupportedModel,
                                 QStringLiteral("projections stored in different formats"));
        rows += part->m_rows;
        panelAligned = panelAligned && part->m_rows % 16 == 0;
    }
    WeightMatrix matrix;
    matrix.allocate(rows, first.m_cols, first.m_format, first.m_groupSize);
    if (matrix.m_format == MatrixFormat::f32) {
        std::size_t offset = 0;
        for (const WeightMatrix *part : parts) {
            std::memcpy(matrix.m_weights.data() + offset, part->m_weights.data(), part->m_weights.bytes());
            offset += part->m_weights.size();
        }
        return matrix;
    }
    if (panelAligned) {
        // Whole panels: plain copies.
        std::size_t codes = 0;
        // One offset serves both scales and biases, which have the same number of entries.
        std::size_t scales = 0;
        for (const WeightMatrix *part : parts) {
            std::memcpy(matrix.m_codes.data() + codes, part->m_codes.data(), part->m_codes.bytes());
            std::memcpy(matrix.m_scales.data() + scales, part->m_scales.data(), part->m_scales.bytes());
            std::memcpy(matrix.m_biases.data() + scales, part->m_biases.data(), part->m_biases.bytes());
            codes += part->m_codes.size();
            scales += part->m_scales.size();
        }
        return matrix;
    }
    // A part that ends within a panel shifts the rows after it: behind 24 rows, row 0 of the next
    // part goes to panel 1, position 8. Whole panels can then no longer be copied, so the rows are
    // unpacked and packed again one at a time.
    const int groups = matrix.m_cols / matrix.m_groupSize;
    std::vector<uint8_t> codes(static_cast<std::size_t>(matrix.m_cols));
    std::vector<uint16_t> scales(static_cast<std::size_t>(groups));
    std::vector<uint16_t> biases(static_cast<std::size_t>(groups));
    int row = 0;
    for (const WeightMatrix *part : parts) {
        for (int r = 0; r < part->m_rows; ++r, ++row) {
            for (int k = 0; k < matrix.m_cols; ++k)
                codes[std::size_t(k)] = uint8_t(part->codeAt(r, k));
            for (int g = 0; g < groups; ++g) {
                // The scales and biases are copied in their stored fp16 form, so joining adds no
                // rounding.
                const std::size_t at = (std::size_t(r / 16) * groups + std::size_t(g)) * 16 + std::size_t(r % 16);
                scales[std::size_t(g)] = part->m_scales[at];
                biases[std::size_t(g)] = part->m_biases[at];
            }
            matrix.packRows(row, 1, codes.data(), scales.data(), biases.data());
        }
    }
    return matrix;
}

void WeightMatrix::dequantizeRow(int row, float *out) const
{
    if (m_format == MatrixFormat::f32) {
        std::memcpy(out, m_weights.data() + std::size_t(row) * m_cols, std::size_t(m_cols) * sizeof(float));
        return;
    }
    // Applies code · scale + bias with the stored fp16 values, which gives the weights the kernels
    // effectively use, not the ones the matrix was converted from.
    for (int g = 0; g < m_cols / m_groupSize; ++g) {
        const float scale = scaleAt(row, g);
        const float bias = biasAt(row, g);
        for (int i = 0; i < m_groupSize; ++i) {
            const int k = g * m_groupSize + i;
            out[k] = scale * float(codeAt(row, k)) + bias;
        }
    }
}

// Gives back the codes in the word order that fromMlx() takes; an f32 matrix has none and yields
// an empty vector. The shift may use the column alone, because a quantised row has a multiple of
// 64 columns and so begins on a word boundary.
std::vector<uint32_t> WeightMatrix::mlxPacked() const
{
    if (m_format == MatrixFormat::f32)
        return {};
    const int bits = m_format == MatrixFormat::q4 ? 4 : 8;
    const int perWord = 32 / bits;
    std::vector<uint32_t> words(std::size_t(m_rows) * m_cols / perWord, 0);
    for (int r = 0; r < m_rows; ++r)
        for (int k = 0; k < m_cols; ++k)
            words[(std::size_t(r) * m_cols + std::size_t(k)) / perWord] |= uint32_t(codeAt(r, k))
                                                                           << (bits * (k % perWord));
    return words;
}

// Multiplies the dequantised weights by the activations as given, so for a quantised matrix it
// differs from multiply() mainly by the rounding of the activations to int8. The sums run in
// double to keep its own error small, on the calling thread alone.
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

// Only for quantised matrices, with `a` prepared for the same columns and group size. It writes
// just the outputs of the given panels, for each row in `a`, so calls on disjoint panel ranges can
// run at the same time.
void WeightMatrix::multiplyPanels(const QuantizedActivations &a, int panelBegin, int panelEnd, float *y, int ldy) const
{
    if (!useVnni()) {
        if (m_format == MatrixFormat::q4)
            panelRangeAvx2<4>(m_codes.data(), m_scales.data(), m_biases.data(), m_rows, m_cols, m_groupSize, a,
                              panelBegin, panelEnd, y, ldy);
        else
            panelRangeAvx2<8>(m_codes.data(), m_scales.data(), m_biases.data(), m_rows, m_cols, m_groupSize, a,
                              panelBegin, panelEnd, y, ldy);
        return;
    }
    if (m_format == MatrixFormat::q4)
        panelRange<4>(m_codes.data(), m_scales.data(), m_biases.data(), m_rows, m_cols, m_groupSize, a, panelBegin,
                      panelEnd, y, ldy);
    else
        panelRange<8>(m_codes.data(), m_scales.data(), m_biases.data(), m_rows, m_cols, m_groupSize, a, panelBegin,
                      panelEnd, y, ldy);
}

namespace {
// The least and most items of a chunk of a product, for items of `bytes` of weight traffic each.
struct ChunkBounds {
    std::size_t grain, maxChunk;
};
// A panel of 16384 bytes gives at least 2 and at most 16 panels per chunk, and one of 65536 bytes
// gives 1 and 4. Items above 256 KB divide to 0, and the lower bounds then keep one item per
// chunk. `bytes` must not be zero.
ChunkBounds chunkBounds(std::size_t bytes)
{
    // At least ~32 KB per chunk: below that, claiming a chunk costs about as much as doing it.
    const std::size_t grain = std::max<std::size_t>(1, (32u << 10) / bytes);
    // At most ~256 KB: the vocabulary projection (hundreds of MB) would otherwise end on one thread
    // finishing a chunk of several MB while the others wait.
    return {grain, std::max<std::size_t>(grain, (256u << 10) / bytes)};
}

// The storage of the product that follows, whose shares the pool's idle threads prefetch, and the
// number of chunks that product's region has. Each thread of a gated product reads a slice of both
// halves (gate and up): then each half is a range. A gated product has as many units as threads
// or more in the models we run, so its split needs no exact count.
struct NextProduct {
    std::vector<std::span<const std::byte>> ranges;
    std::size_t chunks = 0;
};
NextProduct nextProduct(const WeightMatrix *next, bool gated, const ThreadPool &pool)
{
    if (!next)
        return {};
    auto parts = next->storage();
    if (!gated)
        return {std::move(parts), next->rowProductChunks(pool)};
    std::vector<std::span<const std::byte>> halves;
    for (const auto &part : parts) {
        // In a gated matrix the gate rows come first and the up rows second, in each of the
        // buffers, so cutting each buffer in the middle separates them.
        halves.push_back(part.first(part.size() / 2));
        halves.push_back(part.subspan(part.size() / 2));
    }
    return {std::move(halves), 0};
}
} // namespace

// Has to use the same unit, grain and cap as multiplyRow(), because the count is announced before
// that region starts and must match it. An f32 matrix reports 0, as multiply() splits it by rows
// in another way.
std::size_t WeightMatrix::rowProductChunks(const ThreadPool &pool) const
{
    if (m_format == MatrixFormat::f32)
        return 0;
    const auto [grain, maxChunk] = chunkBounds(panelBytes());
    return pool.chunkCount(std::size_t(panels()), grain, maxChunk);
}

// `a` must hold a single row; the stride of 1 passed for y is then multiplied by row 0 and has no
// effect. `next` serves only as a hint for prefetching and does not change the result.
void WeightMatrix::multiplyRow(const QuantizedActivations &a, float *y, ThreadPool &pool, const WeightMatrix *next,
                               bool nextGated) const
{
    const auto [grain, maxChunk] = chunkBounds(panelBytes());
    const NextProduct after = nextProduct(next, nextGated, pool);
    pool.parallelFor(
        std::size_t(panels()), grain,
        [&](std::size_t begin, std::size_t end) { multiplyPanels(a, int(begin), int(end), y, 1); }, maxChunk,
        after.ranges, after.chunks);
}

// The first half of the rows is the gate and the second half is up; f combines them into the input
// of `down`, whose width must therefore be m_rows / 2. gateUp needs batch · m_rows floats and
// activation half as many. f must treat elements independently, because the fused path calls it on
// pieces.
void WeightMatrix::multiplyGated(const float *x, int batch, GateFunction f, const WeightMatrix &down, float *y, int ldy,
                                 float *gateUp, float *activation, ThreadPool &pool, QuantizedActivations &scratch,
                                 QuantizedActivations &hidden, const WeightMatrix *next) const
{
    const int half = m_rows / 2;
    const bool fused = batch == 1 && m_format != MatrixFormat::f32 && down.format() != MatrixFormat::f32;
    if (!fused) {
        // scratch serves both products in turn. The first no longer needs it once multiply() has
        // returned, so the second may overwrite it.
        multiply(x, batch, gateUp, m_rows, pool, scratch, &down);
        pool.forEach(batch, [&](int i) {
            const float *row = gateUp + std::size_t(i) * m_rows;
            f(row, row + half, activation + std::size_t(i) * half, half);
        });
        down.multiply(activation, batch, y, ldy, pool, scratch, next);
        return;
    }
    scratch.quantize(x, 1, m_cols, m_groupSize, &pool);
    // Given its size before the region starts, because the threads fill it piece by piece and it
    // must not move under them. It has to be a different object from scratch, which other chunks
    // are still reading.
    hidden.prepare(1, half, down.groupSize());
    // Chunks hold whole blocks and groups of down's input; a quantised matrix's width is a multiple
    // of both, so these units fill it exactly.
    const int unit = std::max(kBlock, down.groupSize());
    const int unitPanels = unit / 16;
    const int upPanel = half / 16;
    // A unit costs its panels twice, once in the gate half and once in the up half.
    const auto [grain, maxChunk] = chunkBounds(2 * std::size_t(unitPanels) * panelBytes());
    const NextProduct downProduct = nextProduct(&down, false, pool);
    pool.parallelFor(
        std::size_t(half / unit), grain,
        [&](std::size_t begin, std::size_t end) {
            // With half = 3072 and groups of 128, a unit is 8 panels and upPanel is 192. The chunk
            // holding just unit 2 then computes panels 16 to 23 and 208 to 215, which write gateUp
            // from 256 and from 3328, and f turns these into activations 256 to 383.
            const int first = int(begin) * unitPanels;
            const int last = int(end) * unitPanels;
            multiplyPanels(scratch, first, last, gateUp, 1);
            multiplyPanels(scratch, upPanel + first, upPanel + last, gateUp, 1);
            f(gateUp + first * 16, gateUp + half + first * 16, activation + first * 16, (last - first) * 16);
            // Quantises the piece while it is still in this thread's cache. When the region ends,
            // the whole input of `down` is ready, and multiplyRow() can start without a pass of
            // its own.
            hidden.quantizeSpan(activation, 0, first * 16, last * 16);
        },
        maxChunk, downProduct.ranges, downProduct.chunks);
    down.multiplyRow(hidden, y, pool, next);
}

// Overwrites y, whose batch rows lie ldy floats apart, and refills scratch when the matrix is
// quantised. The format, the batch size and the CPU decide the way of splitting the work; `next`
// is used only for a single row of a quantised matrix.
void WeightMatrix::multiply(const float *x, int batch, float *y, int ldy, ThreadPool &pool,
                            QuantizedActivations &scratch, const WeightMatrix *next, bool nextGated) const
{
    if (m_format == MatrixFormat::f32) {
        // The threads share out the matrix's rows, which are columns of y. For a batch the
        // transposed weights give a strip of n columns, written from y + begin. The factor of 0
        // for y means that its old contents do not enter the result.
        pool.parallelFor(std::size_t(m_rows), 16, [&](std::size_t begin, std::size_t end) {
            const int n = int(end - begin);
            const float *w = m_weights.data() + begin * m_cols;
            if (batch == 1)
                cblas_sgemv(CblasRowMajor, CblasNoTrans, n, m_cols, 1.0f, w, m_cols, x, 1, 0.0f, y + begin, 1);
            else
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, batch, n, m_cols, 1.0f, x, m_cols, w, m_cols, 0.0f,
                            y + begin, ldy);
        });
        return;
    }
    // The activations are quantised once for all panels, before the region that reads them starts.
    scratch.quantize(x, batch, m_cols, m_groupSize, &pool);
    if (batch == 1) {
        multiplyRow(scratch, y, pool, next, nextGated);
        return;
    }
    const auto [grain, maxChunk] = chunkBounds(panelBytes() * std::size_t(batch));
    if (!useVnni() && m_format == MatrixFormat::q4) {
        // Groups of panels as units, as many as leave each thread four or more of them.
        const int group = std::clamp(panels() / (4 * pool.threadCount()), 1, panelGroupAvx2Q4(m_cols));
        // For 256 panels of 4096 columns on 8 threads, 256 / 32 asks for groups of 8, but the
        // cache limit allows 3. That makes 86 units, the last of them with a single panel.
        const int units = (panels() + group - 1) / group;
        const RowBlocks blocks(batch, std::size_t(16) * std::size_t(group) * std::size_t(m_cols), units,
                               pool.threadCount(), kTileRowsAvx2);
        pool.parallelFor(
            std::size_t(units) * std::size_t(blocks.count), 1,
            [&](std::size_t begin, std::size_t end) {
                for (std::size_t item = begin; item < end; ++item) {
                    // Item numbers go through the blocks of one unit before moving to the next:
                    // with 5 blocks, item 7 is block 2 of unit 1. Each combination of panels and
                    // rows belongs to one item, so threads write disjoint parts of y.
                    const int unit = int(item / std::size_t(blocks.count));
                    const int rowBegin = int(item % std::size_t(blocks.count)) * blocks.rows;
                    tileRangeAvx2Q4(m_codes.data(), m_scales.data(), m_biases.data(), m_rows, m_cols, m_groupSize,
                                    scratch, unit * group, std::min(panels(), (unit + 1) * group), rowBegin,
                                    std::min(batch, rowBegin + blocks.rows), y, ldy);
                }
            },
            1);
        return;
    }
    if (!useVnni()) {
        // Here each panel is multiplied by all rows of the batch at once, which is why the chunk
        // bounds above count a panel's bytes once for each row.
        pool.parallelFor(
            std::size_t(panels()), grain,
            [&](std::size_t begin, std::size_t end) { multiplyPanels(scratch, int(begin), int(end), y, ldy); },
            maxChunk);
        return;
    }
    // A batch: items of a panel pair against a block of the batch's rows.
    const int pairs = (panels() + 1) / 2;
    // A pair covers 32 matrix rows, hence 32 · cols multiplies for each row of the batch. An odd
    // last panel counts as a whole pair, which only makes its items cheaper than estimated.
    const RowBlocks blocks(batch, 32 * std::size_t(m_cols), pairs, pool.threadCount(), kTileRows);
    // Items are numbered as in the 4-bit AVX2 branch, pair by pair. The chunk limit was worked out
    // for single panels, so it is halved for pairs, but kept at one item or more.
    pool.parallelFor(
        std::size_t(pairs) * std::size_t(blocks.count), 1,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t item = begin; item < end; ++item) {
                const int pair = int(item / std::size_t(blocks.count));
                const int rowBegin = int(item % std::size_t(blocks.count)) * blocks.rows;
                const int rowEnd = std::min(batch, rowBegin + blocks.rows);
                if (m_format == MatrixFormat::q4)
                    tileRange<4>(m_codes.data(), m_scales.data(), m_biases.data(), m_rows, m_cols, m_groupSize,
                                 scratch, pair, rowBegin, rowEnd, y, ldy);
                else
                    tileRange<8>(m_codes.data(), m_scales.data(), m_biases.data(), m_rows, m_cols, m_groupSize,
                                 scratch, pair, rowBegin, rowEnd, y, ldy);
            }
        },
        std::max<std::size_t>(1, maxChunk / 2));
}

} // namespace quorvel::inference
