#pragma once

#include "platform/inference/AlignedBuffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::inference {

class ThreadPool;

enum class MatrixFormat {
    f32, ///< fp32, multiplied with OpenBLAS
    q8, ///< 8-bit affine groups: w = scale * code + bias, code in [0, 255]
    q4, ///< 4-bit affine groups: code in [0, 15]
};

/// Activations of a batch quantised for the integer kernels: int8 per block of 64 with one scale
/// each, plus the sum of the rounded values of every weight group (for the affine bias term).
struct QuantizedActivations {
    int rows = 0;
    int cols = 0;
    int groupSize = 0;
    AlignedBuffer<int8_t> codes;
    AlignedBuffer<float> scales; ///< rows × cols/64
    AlignedBuffer<float> groupSums; ///< rows × cols/groupSize (room for groups of 32)
    AlignedBuffer<int32_t> codeSums; ///< rows × cols/32: the sum of the codes of every 32 inputs

    /// Rows are quantised in parallel on `pool` when one is given.
    void quantize(const float *x, int rows, int cols, int groupSize, ThreadPool *pool = nullptr);
    /// Sets the shape and room for quantizeSpan().
    void prepare(int rows, int cols, int groupSize);
    /// Room for `inputs` values: int8 codes, one scale per 64, a group sum and a code sum per 32.
    static std::size_t bytesFor(std::size_t inputs)
    {
        return inputs + (inputs / 64 + 2 * (inputs / 32)) * sizeof(float);
    }
    std::size_t bytes() const { return codes.bytes() + scales.bytes() + groupSums.bytes() + codeSums.bytes(); }
    /// Quantises columns [begin, end) of row `row` of x (rows × cols, as prepared); both ends are
    /// multiples of 64 and of the group size, so that spans quantised apart do not share a block.
    void quantizeSpan(const float *x, int row, int begin, int end);
};

/// out = f(gate) · up, elementwise over n values (kernels::siluMul, kernels::geluTanhMul).
using GateFunction = void (*)(const float *gate, const float *up, float *out, int n);

/// A weight matrix of `rows` outputs by `cols` inputs, fp32 or quantised in affine groups along a
/// row (the scheme MLX writes; scales and biases kept as fp16, as MLX writes them).
///
/// Quantised codes are kept in panels of 16 rows for the integer kernels: each 64-byte line of a
/// panel holds, for every one of its 16 rows, 4 consecutive codes (8 bits) or 8 (4 bits: the low
/// nibbles are codes k…k+3, the high nibbles k+4…k+7), so that one multiply-accumulate instruction
/// advances 16 outputs at once and group scales are applied to 16 outputs per instruction. The
/// last panel is padded with zero rows. Scales and biases are stored per panel, group, and row.
class WeightMatrix
{
public:
    WeightMatrix() = default;

    /// Copies (f32) or quantises (q8, q4) a row-major float matrix. Quantised formats need `cols`
    /// to be a multiple of 64 and of `groupSize` (32, 64 or 128).
    static WeightMatrix fromFloat(const float *weights, int rows, int cols, MatrixFormat format, int groupSize = 64);
    /// Takes MLX-packed codes (rows × cols·bits/32 words; element j in word j·bits/32 from the
    /// low bits up) with rows × cols/groupSize scales and biases.
    static WeightMatrix fromMlx(std::span<const uint32_t> packed, std::span<const float> scales,
                                std::span<const float> biases, int rows, int cols, int bits, int groupSize);
    /// Quantises (or copies, f32) a matrix whose rows `source(firstRow, count, out)` writes as
    /// floats, a slice at a time, so that no float copy of the whole matrix is ever held. With a
    /// pool, slices are converted in parallel: `source` is then called from several threads at
    /// once (for distinct rows); without one, in order of rows.
    static WeightMatrix fromRowSource(int rows, int cols, MatrixFormat format, int groupSize,
                                      const std::function<void(int, int, float *)> &source,
                                      ThreadPool *pool = nullptr);
    /// Stacks matrices of one format, column count and group size (fused projections).
    static WeightMatrix concatRows(const std::vector<const WeightMatrix *> &parts);

    /// The storage as held in memory (fp32 values, or the panels' codes, scales and biases), for
    /// caches of converted weights; fromStorage() takes it back.
    std::vector<std::span<const std::byte>> storage() const;
    /// A matrix of this shape whose storage is read by `read(part, bytes, out)` for each part in the
    /// order storage() lists them; nullopt when the shape is not one this format accepts. `out` is
    /// not initialised and stays valid as long as the matrix (moves included): `read` may record it
    /// and fill it later, as long as every byte is written before the matrix is used.
    static std::optional<WeightMatrix> fromStorage(MatrixFormat format, int rows, int cols, int groupSize,
                                                   const std::function<bool(int, std::size_t, std::byte *)> &read);

    /// Whether fromFloat/fromMlx accept this shape for a quantised format.
    static bool quantizable(int cols, int groupSize);

    MatrixFormat format() const { return m_format; }
    int rows() const { return m_rows; }
    int cols() const { return m_cols; }
    int groupSize() const { return m_groupSize; }
    std::size_t bytes() const;

    /// Writes row `row` as floats (cols values).
    void dequantizeRow(int row, float *out) const;
    /// The codes in MLX's packed layout (quantised formats only).
    std::vector<uint32_t> mlxPacked() const;

    /// y[m·ldy + n] = Σ_k x[m·cols + k] · W[n][k] for m < batch, n < rows, on the pool.
    /// `scratch` holds the quantised activations between calls (quantised formats).
    /// With `next` (a single row), the pool's idle threads prefetch that matrix once they are done,
    /// for a product that follows this one after a short serial step; `nextGated` when that product
    /// is next->multiplyGated().
    void multiply(const float *x, int batch, float *y, int ldy, ThreadPool &pool, QuantizedActivations &scratch,
                  const WeightMatrix *next = nullptr, bool nextGated = false) const;

    /// The gated feed-forward product over `batch` rows: y = down · f(gate · x) ⊙ (up · x), with
    /// gate stacked over up in this matrix. `gateUp` (batch × rows) and `activation` (batch × rows/2)
    /// are scratch. For one row, each thread applies f to the rows it computed and quantises them
    /// for `down`, so that no serial step lies between the two products.
    void multiplyGated(const float *x, int batch, GateFunction f, const WeightMatrix &down, float *y, int ldy,
                       float *gateUp, float *activation, ThreadPool &pool, QuantizedActivations &scratch,
                       QuantizedActivations &hidden, const WeightMatrix *next = nullptr) const;

    /// The chunk count of this matrix's one-row product on `pool` (0 for f32, which BLAS splits).
    std::size_t rowProductChunks(const ThreadPool &pool) const;

    /// The same product computed with exact float dequantisation, one thread (reference checks).
    void multiplyReference(const float *x, int batch, float *y, int ldy) const;

    /// The integer kernels in use: "AVX-512 VNNI" where the CPU has it, otherwise "AVX2".
    static const char *kernelName();
    /// Whether the AVX-512 VNNI kernels may be used where the CPU has them (on by default; tests
    /// and benchmarks turn it off to run the AVX2 kernels on such a CPU). Not while products run.
    static void allowVnni(bool allowed);

private:
    MatrixFormat m_format = MatrixFormat::f32;
    int m_rows = 0;
    int m_cols = 0;
    int m_groupSize = 0;
    AlignedBuffer<float> m_weights; ///< f32
    AlignedBuffer<uint8_t> m_codes; ///< panels × 16 × cols (q8) or × cols/2 (q4)
    // Group scales and biases as fp16: a quarter less memory traffic for 4-bit weights than fp32.
    AlignedBuffer<uint16_t> m_scales; ///< panels × cols/groupSize × 16
    AlignedBuffer<uint16_t> m_biases;

    int panels() const { return (m_rows + 15) / 16; }
    std::size_t panelBytes() const;
    int codeAt(int row, int col) const;
    float scaleAt(int row, int group) const;
    float biasAt(int row, int group) const;
    /// Sets the shape and storage for the panel layout, zeroed unless the caller writes it all.
    void allocate(int rows, int cols, MatrixFormat format, int groupSize, bool zeroed = true);
    /// Writes `count` rows from `firstRow` on into the panel layout, from row-major codes (one per
    /// byte) and row-major fp16 scales and biases.
    void packRows(int firstRow, int count, const uint8_t *codes, const uint16_t *scales, const uint16_t *biases);
    void multiplyPanels(const QuantizedActivations &a, int panelBegin, int panelEnd, float *y, int ldy) const;
    /// A one-row product over activations quantised already.
    void multiplyRow(const QuantizedActivations &a, float *y, ThreadPool &pool, const WeightMatrix *next,
                     bool nextGated = false) const;
};

} // namespace quorvel::inference
