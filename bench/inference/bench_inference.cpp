// Generation and prompt throughput of the inference core for the shapes of the language-model
// tiers, with random weights built in memory. Prints one table row per model and weight format,
// with the share of this machine's memory bandwidth (measured first by reading a large buffer on
// the same threads) that generation reaches: weights read per token times tokens per second.
// Gemma's per-layer table is made up row by row on demand, as a mapped model file pages in only
// the rows of tokens it sees, so that the peak memory is what a real folder keeps resident.
//
//   bench_inference [--threads N] [--prompt N] [--generate N] [--repeat N] [--only NAME] [--onednn 0|1]
//                   [--busy-core CPU] [--bits 4|8]
//
// With --busy-core, a thread spinning without pause is pinned to that CPU beside every run: what
// generation keeps when one other program holds a core (compare with a run without it).
//
// Each figure is the best of --repeat runs (default 3), since other work on the machine only ever
// slows a run down.

#include "bench/MachineLoad.h"
#ifdef QUORVEL_HAVE_ONEDNN
#include "bench/inference/OneDnnComparison.h"
#endif
#include "platform/inference/Kernels.h"
#include "platform/inference/Model.h"
#include "platform/inference/Session.h"
#include "platform/inference/ThreadPool.h"
#include "platform/inference/WeightMatrix.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quorvel::inference;

namespace {

struct Shape {
    const char *name;
    Architecture architecture;
    int hidden, intermediate, layers, heads, kvHeads, headDim, vocab;
    bool tied;
    // Gemma 4 only: every `globalEvery`-th layer global, the last `kvShared` reading earlier caches.
    int globalHeadDim = 0, globalEvery = 0, kvShared = 0, perLayerInput = 0;
    bool doubleWideMlp = false;
};

const Shape kShapes[] = {
    {"SmolLM-135M", Architecture::llama, 576, 1536, 30, 9, 3, 64, 49152, true},
    {"Qwen2.5-0.5B", Architecture::qwen2, 896, 4864, 24, 14, 2, 64, 151936, true},
    {"Qwen3-0.6B", Architecture::qwen3, 1024, 3072, 28, 16, 8, 128, 151936, true},
    {"Qwen2.5-1.5B", Architecture::qwen2, 1536, 8960, 28, 12, 2, 128, 151936, true},
    {"Gemma4-E2B", Architecture::gemma4, 1536, 6144, 35, 8, 1, 256, 262144, true, 512, 5, 20, 256, true},
    {"Gemma4-E4B", Architecture::gemma4, 2560, 10240, 42, 8, 2, 256, 262144, true, 512, 6, 18, 256, false},
};

ModelConfig configFor(const Shape &shape)
{
    ModelConfig c;
    c.architecture = shape.architecture;
    c.hiddenSize = shape.hidden;
    c.intermediateSize = shape.intermediate;
    c.layerCount = shape.layers;
    c.headCount = shape.heads;
    c.kvHeadCount = shape.kvHeads;
    c.headDim = shape.headDim;
    c.vocabSize = shape.vocab;
    c.tiedEmbeddings = shape.tied;
    c.attentionBias = shape.architecture == Architecture::qwen2;
    c.qkNorm = shape.architecture == Architecture::qwen3;
    c.ropeTheta = 1000000.0f;
    c.eosTokenIds = {0};
    if (shape.architecture == Architecture::gemma4) {
        Gemma4Config &g = c.gemma;
        for (int l = 0; l < shape.layers; ++l)
            g.slidingLayers.push_back((l + 1) % shape.globalEvery != 0);
        g.globalHeadDim = shape.globalHeadDim;
        g.globalRotaryFactor = 0.25f;
        g.kvSharedLayers = shape.kvShared;
        g.doubleWideMlp = shape.doubleWideMlp;
        g.perLayerInputSize = shape.perLayerInput;
        g.perLayerVocabSize = shape.vocab;
        g.finalLogitSoftcap = 30.0f;
    }
    return c;
}

// Peak resident memory since the last reset, in MiB.
double peakMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Read bandwidth in GB/s of summing a 2 GiB buffer on the pool, best of five.
double readBandwidth()
{
    const std::size_t count = (std::size_t(2) << 30) / sizeof(float);
    std::vector<float> buffer(count, 1.0f);
    ThreadPool &pool = ThreadPool::shared();
    std::vector<float> sums(1024);
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t chunks = 1024;
        pool.parallelFor(chunks, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                const float *p = buffer.data() + c * (count / chunks);
                __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
                for (std::size_t i = 0; i < count / chunks; i += 32) {
                    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
                    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
                    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
                    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
                }
                float lanes[8];
                _mm256_storeu_ps(lanes, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
                sums[c] = lanes[0];
            }
        });
        best = std::max(best, double(count * sizeof(float)) / seconds(start) / 1e9);
    }
    return best;
}

// A thread that keeps `cpu` busy for as long as the process runs (the children _exit with it).
void occupyCore(int cpu)
{
    std::thread([cpu] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        volatile std::uint64_t spins = 0;
        for (;;)
            spins = spins + 1;
    }).detach();
}

} // namespace

int main(int argc, char **argv)
{
    int threads = 16;
    int promptTokens = 512;
    int generateTokens = 128;
    int repeat = 3;
    std::string only;
    bool onednn = true;
    int busyCore = -1;
    int onlyBits = 0;
    const auto usage = [&] {
        std::fprintf(stderr,
                     "usage: %s [--threads N] [--prompt N] [--generate N] [--repeat N] [--only MODEL] "
                     "[--bits 4|8] [--vnni 0|1] [--onednn 0|1] [--busy-core CPU]\n",
                     argv[0]);
        std::exit(2);
    };
    // A stray word must not start a full run that nobody asked for.
    if (argc % 2 == 0)
        usage();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--busy-core"))
            busyCore = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--bits"))
            onlyBits = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--threads"))
            threads = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--prompt"))
            promptTokens = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--generate"))
            generateTokens = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--repeat"))
            repeat = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--vnni"))
            WeightMatrix::allowVnni(std::atoi(argv[i + 1]) != 0);
        else if (!std::strcmp(argv[i], "--onednn"))
            onednn = std::atoi(argv[i + 1]) != 0;
        else if (!std::strcmp(argv[i], "--only"))
            only = argv[i + 1];
        else
            usage();
    }
    // oneDNN runs inside our pool, one OpenMP thread per pool thread; OpenMP reads this at start-up.
    if (const char *omp = std::getenv("OMP_NUM_THREADS"); !omp || std::strcmp(omp, "1") != 0) {
        setenv("OMP_NUM_THREADS", "1", 1);
        execv("/proc/self/exe", argv);
    }
    std::printf("threads %d, prompt %d tokens, generation %d tokens, best of %d, integer kernels: %s, load %s\n",
                threads, promptTokens, generateTokens, repeat,
                WeightMatrix::kernelName(), quorvel::bench::loadAverage().c_str());
    if (busyCore >= 0)
        std::printf("one busy core: a spinning thread pinned to CPU %d beside every run\n", busyCore);
    double bandwidth = 0;
    {
        // In a child, so that neither the buffer nor the pool stays in this process.
        int pipeEnds[2];
        if (pipe(pipeEnds) == 0) {
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                ThreadPool::setThreadBudget(threads);
                const double measured = readBandwidth();
                (void)!write(pipeEnds[1], &measured, sizeof measured);
                _exit(0);
            }
            (void)!read(pipeEnds[0], &bandwidth, sizeof bandwidth);
            waitpid(child, nullptr, 0);
            close(pipeEnds[0]);
            close(pipeEnds[1]);
        }
    }
    std::printf("memory read bandwidth: %.1f GB/s on %d threads\n", bandwidth, threads);
    // "fastest t/s" is the rate of the quickest single decoded token: what a machine with no other
    // load gives; "generate t/s" is the whole run, other load included.
    // "% bw" is the share of the measured bandwidth that generation's weight reads reach.
    // "kv KB" is the key/value cache one position takes (fp16 for Gemma, fp32 for the others).
    // "% st" is the share of CPU time a virtual machine's host took during the row's runs.
    std::printf("%-14s %-5s %10s %12s %12s %12s %10s %10s %6s %6s %5s\n", "model", "bits", "weights MB", "prompt t/s",
                "generate t/s", "fastest t/s", "first ms", "peak MB", "% bw", "kv KB", "% st");

    std::mt19937 engine(1);
    for (const Shape &shape : kShapes) {
        if (!only.empty() && only != shape.name)
            continue;
        const bool gemma = shape.architecture == Architecture::gemma4;
        for (WeightFormat format : {WeightFormat::int8, WeightFormat::int4}) {
            if (gemma && format == WeightFormat::int8)
                continue; // the Gemma tiers are published at 4 bits only
            if (onlyBits && onlyBits != (format == WeightFormat::int8 ? 8 : 4))
                continue;
            // Each configuration runs in a child process of its own, so that its peak memory is
            // its own and not what an earlier model left in the allocator.
            std::fflush(stdout);
            const pid_t child = fork();
            if (child > 0) {
                waitpid(child, nullptr, 0);
                continue;
            }
            ThreadPool::setThreadBudget(threads); // the pool is made in the child only
            if (busyCore >= 0)
                occupyCore(busyCore);
            resetPeak();
            const auto model = Model::random(configFor(shape), format, 7);
            const int capacity = promptTokens + generateTokens + 16;
            std::uniform_int_distribution<int32_t> token(0, shape.vocab - 1);
            std::vector<int32_t> prompt(static_cast<std::size_t>(promptTokens));
            for (auto &t : prompt)
                t = token(engine);

            double promptRate = 0;
            double generateRate = 0;
            double firstTokenMs = 0;
            double fastestToken = 1e9;
            const quorvel::bench::StolenTime stolen;
            for (int run = 0; run < repeat; ++run) {
                Session session(model, capacity);
                session.prefill(std::span(prompt).first(16)); // warm-up
                session.reset();
                auto start = std::chrono::steady_clock::now();
                session.prefill(prompt);
                promptRate = std::max(promptRate, promptTokens / seconds(start));

                session.reset();
                const std::size_t lead = std::min<std::size_t>(16, prompt.size());
                session.prefill(std::span(prompt).first(lead));
                start = std::chrono::steady_clock::now();
                int32_t next = prompt.back();
                double first = 0;
                for (int i = 0; i < generateTokens; ++i) {
                    const auto tokenStart = std::chrono::steady_clock::now();
                    const auto logits = session.step(next);
                    fastestToken = std::min(fastestToken, seconds(tokenStart));
                    if (i == 0)
                        first = seconds(start) * 1000;
                    // The app's greedy pick, so the rate is what a user's refinement pays.
                    next = kernels::argmax(logits.data(), int(logits.size()));
                }
                generateRate = std::max(generateRate, generateTokens / seconds(start));
                firstTokenMs = run == 0 ? first : std::min(firstTokenMs, first);
            }
            const double share =
                bandwidth > 0 ? 100.0 * double(model->streamedBytesPerToken()) * generateRate / (bandwidth * 1e9) : 0;
            std::printf("%-14s %-5s %10.0f %12.1f %12.1f %12.1f %10.2f %10.0f %6.1f %6.1f %5.1f\n", shape.name,
                        format == WeightFormat::int8 ? "8" : "4", model->weightBytes() / 1048576.0, promptRate,
                        generateRate, 1.0 / fastestToken, firstTokenMs, peakMiB(), share,
                        model->config().kvBytesPerPosition() / 1024.0, stolen.percent());
            std::fflush(stdout);
            _exit(0);
        }
    }
#ifdef QUORVEL_HAVE_ONEDNN
    if (onednn) {
        ThreadPool::setThreadBudget(threads);
        compareWithOneDnn();
    }
#else
    if (onednn)
        std::printf("oneDNN comparison: not built (libdnnl-dev was not found at configure time)\n");
#endif
    return 0;
}
