#include "platform/inference/Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <cblas.h>
#include <immintrin.h>

namespace quorvel::inference::kernels {

namespace {

inline float horizontalSum(__m256 v)
{
    const __m128 lo = _mm256_castps256_ps128(v);
    const __m128 hi = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

inline float horizontalMax(__m256 v)
{
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

} // namespace

float dot(const float *a, const float *b, int n)
{
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    for (; i + 8 <= n; i += 8)
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    float sum = horizontalSum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

void axpy(float a, const float *x, float *y, int n)
{
    const __m256 va = _mm256_set1_ps(a);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i)
        y[i] += a * x[i];
}

void rmsNorm(const float *x, const float *weight, float *out, int n, float eps)
{
    const float meanSquare = dot(x, x, n) / float(n);
    const float inv = 1.0f / std::sqrt(meanSquare + eps);
    for (int i = 0; i < n; ++i)
        out[i] = x[i] * inv * weight[i];
}

void ropeTable(int position, int headDim, float theta, float *cos, float *sin, int turning)
{
    const int half = headDim / 2;
    const int turns = turning < 0 ? half : std::min(turning, half);
    for (int i = turns; i < half; ++i) {
        cos[i] = 1.0f;
        sin[i] = 0.0f;
    }
    for (int i = 0; i < turns; ++i) {
        const double inverseFrequency = std::pow(double(theta), -2.0 * i / headDim);
        const double angle = double(position) * inverseFrequency;
        cos[i] = float(std::cos(angle));
        sin[i] = float(std::sin(angle));
    }
}

void applyRope(float *x, int headDim, const float *cos, const float *sin)
{
    const int half = headDim / 2;
    for (int i = 0; i < half; ++i) {
        const float a = x[i];
        const float b = x[i + half];
        x[i] = a * cos[i] - b * sin[i];
        x[i + half] = b * cos[i] + a * sin[i];
    }
}

namespace {

// e^x for x in about [-87, 88], relative error ~2e-7 (range reduction by ln 2, degree-6 polynomial).
inline __m256 exp256(__m256 x)
{
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

} // namespace

float expShifted(float *x, int n, float *sum)
{
    if (n <= 0) {
        *sum = 0;
        return 0;
    }
    int i = 0;
    __m256 top8 = _mm256_set1_ps(x[0]);
    for (; i + 8 <= n; i += 8)
        top8 = _mm256_max_ps(top8, _mm256_loadu_ps(x + i));
    float top = horizontalMax(top8);
    for (; i < n; ++i)
        top = std::max(top, x[i]);
    const __m256 vtop = _mm256_set1_ps(top);
    __m256 sum8 = _mm256_setzero_ps();
    i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), vtop));
        _mm256_storeu_ps(x + i, e);
        sum8 = _mm256_add_ps(sum8, e);
    }
    float total = horizontalSum(sum8);
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - top);
        total += x[i];
    }
    *sum = total;
    return top;
}

void softmax(float *x, int n)
{
    float sum = 0;
    expShifted(x, n, &sum);
    const float inv = 1.0f / sum;
    const __m256 vinv = _mm256_set1_ps(inv);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), vinv));
    for (; i < n; ++i)
        x[i] *= inv;
}

void siluMul(const float *gate, const float *up, float *out, int n)
{
    int i = 0;
    const __m256 one = _mm256_set1_ps(1.0f);
    for (; i + 8 <= n; i += 8) {
        const __m256 g = _mm256_loadu_ps(gate + i);
        const __m256 e = exp256(_mm256_sub_ps(_mm256_setzero_ps(), g));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_div_ps(g, _mm256_add_ps(one, e)), _mm256_loadu_ps(up + i)));
    }
    for (; i < n; ++i) {
        const float g = gate[i];
        out[i] = g / (1.0f + std::exp(-g)) * up[i];
    }
}

namespace {

// tanh(x) = 1 - 2 / (e^{2x} + 1), saturating cleanly at both ends.
inline __m256 tanh256(__m256 x)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 e = exp256(_mm256_add_ps(x, x));
    return _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));
}

inline __m256 gelu256(__m256 v)
{
    const __m256 k = _mm256_set1_ps(0.7978845608028654f);
    const __m256 c = _mm256_set1_ps(0.044715f);
    const __m256 inner = _mm256_mul_ps(k, _mm256_fmadd_ps(_mm256_mul_ps(c, v), _mm256_mul_ps(v, v), v));
    return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), _mm256_add_ps(_mm256_set1_ps(1.0f), tanh256(inner)));
}

inline float geluScalar(float v)
{
    return 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
}

} // namespace

void geluTanhMul(const float *gate, const float *up, float *out, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(gelu256(_mm256_loadu_ps(gate + i)), _mm256_loadu_ps(up + i)));
    for (; i < n; ++i)
        out[i] = geluScalar(gate[i]) * up[i];
}

void softcap(float *x, int n, float cap)
{
    const __m256 vc = _mm256_set1_ps(cap);
    const __m256 inv = _mm256_set1_ps(1.0f / cap);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(x + i, _mm256_mul_ps(vc, tanh256(_mm256_mul_ps(_mm256_loadu_ps(x + i), inv))));
    for (; i < n; ++i)
        x[i] = cap * std::tanh(x[i] / cap);
}

int argmax(const float *x, int n)
{
    // One pass of running maxima and their indices per lane: the library's max_element is a
    // dependent chain of scalar compares, about ten times slower over a 262k vocabulary.
    __m256 best = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256i bestIndex = _mm256_set1_epi32(-1);
    __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i step = _mm256_set1_epi32(8);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // Strictly greater keeps the first index within a lane; NaN compares false.
        const __m256 greater = _mm256_cmp_ps(v, best, _CMP_GT_OQ);
        best = _mm256_blendv_ps(best, v, greater);
        bestIndex =
            _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(bestIndex), _mm256_castsi256_ps(index), greater));
        index = _mm256_add_epi32(index, step);
    }
    alignas(32) float values[8];
    alignas(32) int indices[8];
    _mm256_store_ps(values, best);
    _mm256_store_si256(reinterpret_cast<__m256i *>(indices), bestIndex);
    float top = -std::numeric_limits<float>::infinity();
    int found = -1;
    for (int k = 0; k < 8; ++k)
        if (indices[k] >= 0 && (values[k] > top || (values[k] == top && indices[k] < found))) {
            top = values[k];
            found = indices[k];
        }
    for (; i < n; ++i)
        if (x[i] > top) {
            top = x[i];
            found = i;
        }
    if (found >= 0)
        return found;
    for (int j = 0; j < n; ++j) // nothing above -inf
        if (x[j] == top)
            return j;
    return 0;
}

void prefetch(std::span<const float> values)
{
    const char *p = reinterpret_cast<const char *>(values.data());
    for (std::size_t at = 0; at < values.size_bytes(); at += 64)
        _mm_prefetch(p + at, _MM_HINT_T0);
}

void rmsNormPlain(float *x, int n, float eps)
{
    const float inv = 1.0f / std::sqrt(dot(x, x, n) / float(n) + eps);
    for (int i = 0; i < n; ++i)
        x[i] *= inv;
}

void toHalf(const float *x, std::uint16_t *out, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; ++i)
        out[i] = _cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT);
}

namespace {

inline __m256 loadHalf(const std::uint16_t *p)
{
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

} // namespace

void fromHalf(const std::uint16_t *x, float *out, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, loadHalf(x + i));
    for (; i < n; ++i)
        out[i] = _cvtsh_ss(x[i]);
}

namespace {

inline __m256 load8(const float *p)
{
    return _mm256_loadu_ps(p);
}
inline __m256 load8(const std::uint16_t *p)
{
    return loadHalf(p);
}
inline float load1(const float *p)
{
    return *p;
}
inline float load1(const std::uint16_t *p)
{
    return _cvtsh_ss(*p);
}

// The eight sums of eight vectors, as one vector.
inline __m256 reduce8(const __m256 *acc)
{
    const __m256 t0 = _mm256_hadd_ps(_mm256_hadd_ps(acc[0], acc[1]), _mm256_hadd_ps(acc[2], acc[3]));
    const __m256 t1 = _mm256_hadd_ps(_mm256_hadd_ps(acc[4], acc[5]), _mm256_hadd_ps(acc[6], acc[7]));
    return _mm256_add_ps(_mm256_permute2f128_ps(t0, t1, 0x20), _mm256_permute2f128_ps(t0, t1, 0x31));
}

// Eight dot products of q (V vectors held in registers) with eight keys, reduced together.
template <int V, typename T>
inline __m256 dot8(const __m256 *q, const T *keys, std::size_t stride)
{
    __m256 acc[8];
    for (int r = 0; r < 8; ++r) {
        const T *k = keys + std::size_t(r) * stride;
        __m256 a = _mm256_mul_ps(q[0], load8(k));
        for (int j = 1; j < V; ++j)
            a = _mm256_fmadd_ps(q[j], load8(k + 8 * j), a);
        acc[r] = a;
    }
    return reduce8(acc);
}

// The same for a query too long for registers (headDim a multiple of 8): eight chains of
// multiply-adds side by side instead of one per key, whose latency would bound it.
template <typename T> inline __m256 dot8Wide(const float *query, const T *keys, std::size_t stride, int headDim)
{
    __m256 acc[8];
    for (int r = 0; r < 8; ++r)
        acc[r] = _mm256_setzero_ps();
    for (int i = 0; i < headDim; i += 8) {
        const __m256 q = _mm256_loadu_ps(query + i);
        for (int r = 0; r < 8; ++r)
            acc[r] = _mm256_fmadd_ps(q, load8(keys + std::size_t(r) * stride + i), acc[r]);
    }
    return reduce8(acc);
}

template <int V, typename T>
void scoreKeysFixed(const float *query, const T *keys, std::size_t stride, int length, float scale, float *scores)
{
    __m256 q[V];
    for (int j = 0; j < V; ++j)
        q[j] = _mm256_loadu_ps(query + 8 * j);
    const __m256 vs = _mm256_set1_ps(scale);
    int t = 0;
    for (; t + 8 <= length; t += 8)
        _mm256_storeu_ps(scores + t, _mm256_mul_ps(dot8<V>(q, keys + std::size_t(t) * stride, stride), vs));
    for (; t < length; ++t) {
        const T *k = keys + std::size_t(t) * stride;
        __m256 a = _mm256_mul_ps(q[0], load8(k));
        for (int j = 1; j < V; ++j)
            a = _mm256_fmadd_ps(q[j], load8(k + 8 * j), a);
        scores[t] = horizontalSum(a) * scale;
    }
}

template <int V, typename T>
void weightedSumFixed(const float *weights, const T *values, std::size_t stride, int length, float *out)
{
    __m256 acc[V];
    for (int j = 0; j < V; ++j)
        acc[j] = _mm256_setzero_ps();
    for (int t = 0; t < length; ++t) {
        const __m256 w = _mm256_set1_ps(weights[t]);
        const T *v = values + std::size_t(t) * stride;
        for (int j = 0; j < V; ++j)
            acc[j] = _mm256_fmadd_ps(w, load8(v + 8 * j), acc[j]);
    }
    for (int j = 0; j < V; ++j)
        _mm256_storeu_ps(out + 8 * j, acc[j]);
}

// Head sizes of 64 keep the query and the output in registers; others go 8 at a time.
template <typename T>
void scoreKeysAny(const float *query, const T *keys, std::size_t stride, int length, int headDim, float scale,
                  float *scores)
{
    if (headDim == 64)
        return scoreKeysFixed<8>(query, keys, stride, length, scale, scores);
    int t = 0;
    if (headDim % 8 == 0) {
        const __m256 vs = _mm256_set1_ps(scale);
        for (; t + 8 <= length; t += 8)
            _mm256_storeu_ps(scores + t,
                             _mm256_mul_ps(dot8Wide(query, keys + std::size_t(t) * stride, stride, headDim), vs));
    }
    for (; t < length; ++t) {
        const T *k = keys + std::size_t(t) * stride;
        __m256 a = _mm256_setzero_ps();
        int i = 0;
        for (; i + 8 <= headDim; i += 8)
            a = _mm256_fmadd_ps(_mm256_loadu_ps(query + i), load8(k + i), a);
        float sum = horizontalSum(a);
        for (; i < headDim; ++i)
            sum += query[i] * load1(k + i);
        scores[t] = sum * scale;
    }
}

template <typename T>
void weightedSumAny(const float *weights, const T *values, std::size_t stride, int length, int headDim, float *out)
{
    // Blocks of 64 outputs stay in registers over all positions; the rest goes through memory.
    int block = 0;
    for (; block + 64 <= headDim; block += 64)
        weightedSumFixed<8>(weights, values + block, stride, length, out + block);
    if (block == headDim)
        return;
    values += block;
    out += block;
    headDim -= block;
    std::fill(out, out + headDim, 0.0f);
    for (int t = 0; t < length; ++t) {
        const T *v = values + std::size_t(t) * stride;
        const __m256 w = _mm256_set1_ps(weights[t]);
        int i = 0;
        for (; i + 8 <= headDim; i += 8)
            _mm256_storeu_ps(out + i, _mm256_fmadd_ps(w, load8(v + i), _mm256_loadu_ps(out + i)));
        for (; i < headDim; ++i)
            out[i] += weights[t] * load1(v + i);
    }
}

} // namespace

void scoreKeys(const float *query, const float *keys, std::size_t stride, int length, int headDim, float scale,
               float *scores)
{
    scoreKeysAny(query, keys, stride, length, headDim, scale, scores);
}
void scoreKeys(const float *query, const std::uint16_t *keys, std::size_t stride, int length, int headDim, float scale,
               float *scores)
{
    scoreKeysAny(query, keys, stride, length, headDim, scale, scores);
}
void weightedSum(const float *weights, const float *values, std::size_t stride, int length, int headDim, float *out)
{
    weightedSumAny(weights, values, stride, length, headDim, out);
}
void weightedSum(const float *weights, const std::uint16_t *values, std::size_t stride, int length, int headDim,
                 float *out)
{
    weightedSumAny(weights, values, stride, length, headDim, out);
}

void attendHalf(const float *query, const std::uint16_t *keys, const std::uint16_t *values, int length, int headDim,
                std::size_t stride, float scale, float *scores, float *out)
{
    scoreKeys(query, keys, stride, length, headDim, scale, scores);
    softmax(scores, length);
    weightedSum(scores, values, stride, length, headDim, out);
}

namespace {

int blockFirstKey(int position, int window)
{
    return std::max(0, position + 1 - window);
}

} // namespace

std::size_t attendBlockScratch(int count, int position, int window, int heads, int headDim)
{
    const std::size_t rows = std::size_t(count) * std::size_t(heads);
    const std::size_t packed = heads > 1 ? 2 * rows * std::size_t(headDim) : 0;
    return rows * std::size_t(position + count - blockFirstKey(position, window)) + packed;
}

void attendBlock(const float *queries, std::size_t queryStride, int count, int position, const float *keys,
                 const float *values, std::size_t kvStride, int keyStart, int headDim, int window, float scale, float *scores,
                 float *out, std::size_t outStride, int heads)
{
    const int lo = blockFirstKey(position, window);
    const int length = position + count - lo;
    const int rows = count * heads;
    // The heads of a group read the same keys and values: their queries are gathered into one
    // matrix, so that each product packs the keys once for all of them.
    const float *q = queries;
    int qStride = int(queryStride);
    float *o = out;
    int oStride = int(outStride);
    if (heads > 1) {
        float *packedQueries = scores + std::size_t(rows) * length;
        o = packedQueries + std::size_t(rows) * headDim;
        for (int t = 0; t < count; ++t)
            std::memcpy(packedQueries + std::size_t(t) * heads * headDim, queries + std::size_t(t) * queryStride,
                        sizeof(float) * std::size_t(heads) * headDim);
        q = packedQueries;
        qStride = headDim;
        oStride = headDim;
    }
    // Every row scores the block's whole key range; positions a row may not see are then dropped
    // (at most one block's worth per row).
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, length, headDim, scale, q, qStride,
                keys + std::size_t(lo - keyStart) * kvStride, int(kvStride), 0.0f, scores, length);
    for (int r = 0; r < rows; ++r) {
        float *row = scores + std::size_t(r) * length;
        const int i = r / heads;
        const int first = blockFirstKey(position + i, window) - lo;
        const int end = position + i + 1 - lo;
        softmax(row + first, end - first);
        std::fill(row, row + first, 0.0f);
        std::fill(row + end, row + length, 0.0f);
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, headDim, length, 1.0f, scores, length,
                values + std::size_t(lo - keyStart) * kvStride, int(kvStride), 0.0f, o, oStride);
    if (heads > 1)
        for (int t = 0; t < count; ++t)
            std::memcpy(out + std::size_t(t) * outStride, o + std::size_t(t) * heads * headDim,
                        sizeof(float) * std::size_t(heads) * headDim);
}

namespace {

// erf(x) as an odd/even rational polynomial on [-4, 4] (erf is ±1 in single precision beyond),
// absolute error below 1e-7.
inline __m256 erf256(__m256 x)
{
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-4.0f)), _mm256_set1_ps(4.0f));
    const __m256 x2 = _mm256_mul_ps(x, x);
    __m256 p = _mm256_fmadd_ps(x2, _mm256_set1_ps(-2.72614225801306e-10f), _mm256_set1_ps(2.77068142495902e-08f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(-2.10102402082508e-06f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(-5.69250639462346e-05f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(-7.34990630326855e-04f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(-2.95459980854025e-03f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(-1.60960333262415e-02f));
    p = _mm256_mul_ps(x, p);
    __m256 q = _mm256_fmadd_ps(x2, _mm256_set1_ps(-1.45660718464996e-05f), _mm256_set1_ps(-2.13374055278905e-04f));
    q = _mm256_fmadd_ps(x2, q, _mm256_set1_ps(-1.68282697438203e-03f));
    q = _mm256_fmadd_ps(x2, q, _mm256_set1_ps(-7.37332916720468e-03f));
    q = _mm256_fmadd_ps(x2, q, _mm256_set1_ps(-1.42647390514189e-02f));
    return _mm256_div_ps(p, q);
}

} // namespace

void geluErf(float *x, int n)
{
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 invSqrt2 = _mm256_set1_ps(0.7071067811865476f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 e = erf256(_mm256_mul_ps(v, invSqrt2));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, e)));
    }
    for (; i < n; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.7071067811865476f));
}

void attend(const float *query, const float *keys, const float *values, int length, int headDim, std::size_t stride,
            float scale, float *scores, float *out)
{
    scoreKeys(query, keys, stride, length, headDim, scale, scores);
    softmax(scores, length);
    weightedSum(scores, values, stride, length, headDim, out);
}

} // namespace quorvel::inference::kernels
