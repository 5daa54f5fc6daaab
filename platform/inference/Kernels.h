#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

/// Small numeric kernels of the inference core (vectorised for AVX2/FMA, the build's baseline).
namespace quorvel::inference::kernels {

float dot(const float *a, const float *b, int n);
/// y += a · x
void axpy(float a, const float *x, float *y, int n);
/// out = x / sqrt(mean(x²) + eps) · weight (out may alias x)
void rmsNorm(const float *x, const float *weight, float *out, int n, float eps);
/// cos/sin of position · θ^(-2i/headDim) for i < headDim/2, computed in double. With `turning`, only
/// the first `turning` pairs turn and the rest have cos 1 and sin 0.
void ropeTable(int position, int headDim, float theta, float *cos, float *sin, int turning = -1);
/// Rotates one head in place, halves layout (x[i] pairs with x[i + headDim/2]).
void applyRope(float *x, int headDim, const float *cos, const float *sin);
/// In place, numerically stable.
void softmax(float *x, int n);
/// x = exp(x - max(x)) in place; returns max(x) and writes the sum of the new x to `sum`
/// (the pieces of a softmax computed in blocks and merged later).
float expShifted(float *x, int n, float *sum);
/// out = silu(gate) · up
void siluMul(const float *gate, const float *up, float *out, int n);
/// out = gelu_tanh(gate) · up (out may alias gate or up)
void geluTanhMul(const float *gate, const float *up, float *out, int n);
/// x = cap · tanh(x / cap), in place.
void softcap(float *x, int n, float cap);
/// Index of the first largest element, NaNs skipped; 0 when n is 0 or every element is NaN.
int argmax(const float *x, int n);
/// Asks for `values` in this core's caches, without waiting for them.
void prefetch(std::span<const float> values);
/// x / sqrt(mean(x²) + eps) without a weight, in place.
void rmsNormPlain(float *x, int n, float eps);
/// fp32 to fp16 and back (round to nearest even).
void toHalf(const float *x, std::uint16_t *out, int n);
void fromHalf(const std::uint16_t *x, float *out, int n);
/// Attention of one query head over cached fp16 keys and values (rows `stride` elements apart);
/// `scores` holds length floats of scratch.
void attendHalf(const float *query, const std::uint16_t *keys, const std::uint16_t *values, int length, int headDim,
                std::size_t stride, float scale, float *scores, float *out);
/// scores[t] = scale · query · key_t for `length` keys `stride` elements apart (fp32 or fp16).
void scoreKeys(const float *query, const float *keys, std::size_t stride, int length, int headDim, float scale,
               float *scores);
void scoreKeys(const float *query, const std::uint16_t *keys, std::size_t stride, int length, int headDim, float scale,
               float *scores);
/// out = Σ_t weights[t] · value_t (overwrites out; values `stride` elements apart, fp32 or fp16).
void weightedSum(const float *weights, const float *values, std::size_t stride, int length, int headDim, float *out);
void weightedSum(const float *weights, const std::uint16_t *values, std::size_t stride, int length, int headDim,
                 float *out);
/// Causal attention of `count` consecutive query positions (the first at `position`, positions
/// `queryStride` apart) of `heads` consecutive heads that share one key/value head (head g's
/// query `g·headDim` into a position's row), over fp32 keys and values whose first row (rows
/// `kvStride` apart) is position `keyStart`, each query seeing the last `window` positions up to
/// its own (keyStart ≤ max(0, position + 1 - window)). Scores and weighted sums run as two matrix
/// products over all the block's heads at once. `scores` holds
/// attendBlockScratch(count, position, window, heads) floats; out rows are `outStride` apart,
/// with head g at `g·headDim`.
void attendBlock(const float *queries, std::size_t queryStride, int count, int position, const float *keys,
                 const float *values, std::size_t kvStride, int keyStart, int headDim, int window, float scale, float *scores,
                 float *out, std::size_t outStride, int heads = 1);
std::size_t attendBlockScratch(int count, int position, int window, int heads = 1, int headDim = 0);
/// GELU with the exact error function, in place.
void geluErf(float *x, int n);
/// Attention of one query head over `length` cached positions: keys and values are
/// [length][headDim] rows `stride` floats apart; `scores` holds length floats of scratch.
void attend(const float *query, const float *keys, const float *values, int length, int headDim, std::size_t stride,
            float scale, float *scores, float *out);

} // namespace quorvel::inference::kernels
