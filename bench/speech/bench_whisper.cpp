// Whisper on the inference core with random weights of the real shapes: the encoder over one 30 s
// window, one decoder step and a whole 30 s clip, per model size, with the machine's load printed
// beside the figures. The goals are ratios to whisper.cpp (same sizes, 8-bit weights, this machine):
// encoder <= 0.5x, decode step <= 0.8x, clip <= 0.7x; bench/speech/peers.md says how to run
// whisper.cpp beside it.
//   bench_whisper [tiny|base|small ...] [--threads N] [--format int8|fp32] [--runs N]
// Without a size every size runs, at 8 and at 16 threads unless --threads says, each in its own
// process so that its peak memory is its own.
#include "bench/MachineLoad.h"
#include "platform/inference/ThreadPool.h"
#include "platform/speech/WhisperEncoderDecoder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace quorvel;
using namespace quorvel::speech;

namespace {

struct Size {
    const char *name;
    int width, layers, heads;
    double anchorEncoderMs, anchorStepMs; // whisper.cpp 1.9.1, 16 threads, f16, this machine kind
};
const Size kSizes[] = {{"tiny", 384, 4, 6, 111, 1.3}, {"base", 512, 6, 8, 176, 3}, {"small", 768, 12, 12, 665, 9}};

WhisperConfig configFor(const Size &size)
{
    WhisperConfig c;
    c.melCount = 80;
    c.width = size.width;
    c.encoderLayers = c.decoderLayers = size.layers;
    c.encoderHeads = c.decoderHeads = size.heads;
    c.encoderFfn = c.decoderFfn = 4 * size.width;
    c.vocabSize = 51865;
    c.sourcePositions = 1500;
    c.targetPositions = 448;
    c.alignmentHeads = {{size.layers - 1, 0}};
    return c;
}

std::string procValue(const char *file, const char *key)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return line.substr(std::string(key).size());
    return {};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F> double timeMs(F &&f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void runSize(const Size &size, inference::WeightFormat format, int runs)
{
    const WhisperConfig config = configFor(size);
    const auto model = WhisperEncoderDecoder::random(config, format, 7);
    LogMel mel;
    mel.melCount = config.melCount;
    mel.frames = config.windowFrames();
    mel.values.resize(std::size_t(mel.melCount) * mel.frames);
    for (std::size_t i = 0; i < mel.values.size(); ++i)
        mel.values[i] = float((i * 2654435761u) % 1000) / 1000.0f - 0.5f;

    std::vector<float> encoded = model->encode(mel); // warm-up
    const bench::StolenTime stolen;
    std::vector<double> encoder;
    for (int r = 0; r < runs; ++r)
        encoder.push_back(timeMs([&] { encoded = model->encode(mel); }));

    // One decode step: the median over 200 single tokens after a 4-token prompt.
    auto state = model->startDecoding(encoded);
    std::vector<float> logits(config.vocabSize);
    std::vector<int32_t> prompt(4, 50258);
    model->decode(*state, prompt.data(), int(prompt.size()), logits.data(), false);
    std::vector<double> steps;
    for (int t = 0; t < 200; ++t) {
        const int32_t token = 220 + t;
        const double ms = timeMs([&] { model->decode(*state, &token, 1, logits.data(), false); });
        if (t >= 4)
            steps.push_back(ms);
    }
    // A whole 30 s clip: the encoder, the decoder's cross-attention caches, the prompt and 100
    // tokens (about what 30 s of speech holds).
    std::vector<double> clips;
    for (int r = 0; r < runs; ++r)
        clips.push_back(timeMs([&] {
            encoded = model->encode(mel);
            auto clipState = model->startDecoding(encoded);
            model->decode(*clipState, prompt.data(), int(prompt.size()), logits.data(), false);
            for (int t = 0; t < 100; ++t) {
                const int32_t token = 220 + t;
                model->decode(*clipState, &token, 1, logits.data(), false);
            }
        }));
    // Best of the runs for the long figures (other work on the machine only ever adds time),
    // the median for the step.
    const double encoderMs = *std::min_element(encoder.begin(), encoder.end());
    const double stepMs = median(steps);
    const double clipMs = *std::min_element(clips.begin(), clips.end());
    std::printf("%-6s %2d threads | weights %7.1f MB | encoder/30 s %8.1f ms (goal <= %6.1f) | decode step %6.2f ms "
                "(goal <= %5.2f) | clip (encoder + 100 steps) %8.1f ms | peak RSS %s | load %s | steal %.1f %%\n",
                size.name, inference::ThreadPool::shared().threadCount(), double(model->weightBytes()) / 1e6,
                encoderMs, 0.5 * size.anchorEncoderMs, stepMs, 0.8 * size.anchorStepMs, clipMs,
                procValue("/proc/self/status", "VmHWM:").c_str(), bench::loadAverage().c_str(), stolen.percent());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> sizes;
    int threads = 0; // without --threads: 8, then 16
    int runs = 5;
    inference::WeightFormat format = inference::WeightFormat::int8;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--format" && i + 1 < argc)
            format = std::string(argv[++i]) == "fp32" ? inference::WeightFormat::float32 : inference::WeightFormat::int8;
        else
            sizes.push_back(a);
    }
    if (sizes.empty()) {
        std::printf("Whisper, random weights of the real shapes, %s weights; load before: %s\n",
                    format == inference::WeightFormat::float32 ? "fp32" : "8-bit", bench::loadAverage().c_str());
        std::fflush(stdout);
        int status = 0;
        for (const Size &size : kSizes)
            for (int t : threads ? std::vector<int>{threads} : std::vector<int>{8, 16}) {
                std::string command = std::string(argv[0]) + " " + size.name + " --threads " + std::to_string(t)
                    + " --runs " + std::to_string(runs) + " --format "
                    + (format == inference::WeightFormat::float32 ? "fp32" : "int8");
                status |= std::system(command.c_str());
            }
        std::printf("load after: %s; memory goal: base peak <= 400 MB\n", bench::loadAverage().c_str());
        return status == 0 ? 0 : 1;
    }
    inference::ThreadPool::setThreadBudget(threads ? threads : 16);
    for (const std::string &name : sizes)
        for (const Size &size : kSizes)
            if (name == size.name)
                runSize(size, format, runs);
    return 0;
}
