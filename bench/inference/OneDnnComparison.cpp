// The integer matrix product of oneDNN against our own kernels, for the projection shapes of
// Qwen2.5-0.5B: oneDNN's int8 matmul (u8 activations × s8 weights, one scale per output) with
// each thread of our pool running its own primitive over a slice of the outputs, against our
// 8-bit and 4-bit affine-group kernels on the same pool.

#include "bench/inference/OneDnnComparison.h"

#include "platform/inference/ThreadPool.h"
#include "platform/inference/WeightMatrix.h"

#include <dnnl.hpp>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

using namespace quorvel::inference;

namespace {

double timeIt(int repeats, const std::function<void()> &work)
{
    work();
    double best = 1e30;
    for (int r = 0; r < 3; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeats; ++i)
            work();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats);
    }
    return best;
}

} // namespace

void compareWithOneDnn()
{
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    ThreadPool &pool = ThreadPool::shared();
    const int slices = pool.threadCount();
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    std::mt19937 rng(3);

    std::printf("\nmatrix product, microseconds per call (%d threads)\n", slices);
    std::printf("%-18s %6s %10s %10s %10s\n", "outputs x inputs", "batch", "oneDNN s8", "ours q8", "ours q4");
    const int shapes[][2] = {{1152, 896}, {9728, 896}, {896, 4864}};
    for (const auto &shape : shapes) {
        const int n = shape[0];
        const int k = shape[1];
        std::vector<float> dense(std::size_t(n) * k);
        std::uniform_real_distribution<float> uniform(-1, 1);
        for (float &v : dense)
            v = uniform(rng);
        const auto q8 = WeightMatrix::fromFloat(dense.data(), n, k, MatrixFormat::q8);
        const auto q4 = WeightMatrix::fromFloat(dense.data(), n, k, MatrixFormat::q4);

        for (int m : {1, 64}) {
            // One primitive per slice of outputs, created up front.
            struct Slice {
                dnnl::matmul primitive;
                dnnl::memory src, weights, dst;
            };
            std::vector<Slice> parts;
            std::vector<uint8_t> activations(std::size_t(m) * k, 3);
            std::vector<float> output(std::size_t(m) * n);
            for (int s = 0; s < slices; ++s) {
                const int begin = n * s / slices;
                const int width = n * (s + 1) / slices - begin;
                const dnnl::memory::desc srcDesc({m, k}, dt::u8, tag::ab);
                const dnnl::memory::desc weightsAny({k, width}, dt::s8, tag::any);
                const dnnl::memory::desc weightsPlain({k, width}, dt::s8, tag::ab);
                const dnnl::memory::desc dstDesc({m, width}, dt::f32, {n, 1});
                dnnl::primitive_attr attr;
                attr.set_output_scales(2, std::vector<float>(std::size_t(width), 0.01f));
                const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(srcDesc, weightsAny, dstDesc), attr, engine);
                std::vector<int8_t> plain(std::size_t(k) * width);
                for (auto &w : plain)
                    w = int8_t(rng() % 255 - 127);
                dnnl::memory plainMemory(weightsPlain, engine, plain.data());
                dnnl::memory weights(pd.weights_desc(), engine);
                dnnl::stream stream(engine);
                dnnl::reorder(plainMemory, weights).execute(stream, plainMemory, weights);
                stream.wait();
                parts.push_back({dnnl::matmul(pd), dnnl::memory(srcDesc, engine, activations.data()), weights,
                                 dnnl::memory(dstDesc, engine, output.data() + begin)});
            }
            const int repeats = m == 1 ? 200 : 10;
            const double dnnlTime = timeIt(repeats, [&] {
                pool.run([&](int s, int) {
                    dnnl::stream stream(engine);
                    Slice &part = parts[std::size_t(s)];
                    part.primitive.execute(
                        stream, {{DNNL_ARG_SRC, part.src}, {DNNL_ARG_WEIGHTS, part.weights}, {DNNL_ARG_DST, part.dst}});
                    stream.wait();
                });
            });
            std::vector<float> x(std::size_t(m) * k, 0.25f);
            QuantizedActivations scratch;
            const double q8Time = timeIt(repeats, [&] { q8.multiply(x.data(), m, output.data(), n, pool, scratch); });
            const double q4Time = timeIt(repeats, [&] { q4.multiply(x.data(), m, output.data(), n, pool, scratch); });
            std::printf("%7d x %-8d %6d %10.1f %10.1f %10.1f\n", n, k, m, dnnlTime * 1e6, q8Time * 1e6, q4Time * 1e6);
        }
    }
}
