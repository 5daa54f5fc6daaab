// The speaker diarizer on the inference core with random weights of the published sizes
// (segmentation: 80 band-pass filters of 251 taps, two 60-channel convolutions, 4 bidirectional
// LSTM layers of 128, heads of 128, 7 powerset classes; ResNet34 embedding: 32-64-128-256 channels, 3-4-6-3 blocks, 256 dimensions) over a
// recording of alternating tones, noise and silence, with the machine's load printed beside the
// figures. Random weights make random speaker activity, so the work done is typical, not the turns.
//   bench_diarizer [--minutes N] [--threads N]
#include "bench/MachineLoad.h"
#include "platform/inference/ThreadPool.h"
#include "platform/speech/DiarizerNetworks.h"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace quorvel::speech;

namespace {

struct Tensor {
    std::vector<long> shape;
    std::vector<float> values;
};

void writeSafeTensors(const std::filesystem::path &path, const std::map<std::string, Tensor> &tensors)
{
    std::string header = "{";
    std::size_t offset = 0;
    for (const auto &[name, t] : tensors) {
        if (header.size() > 1)
            header += ',';
        header += '"' + name + "\":{\"dtype\":\"F32\",\"shape\":[";
        for (std::size_t i = 0; i < t.shape.size(); ++i)
            header += (i ? "," : "") + std::to_string(t.shape[i]);
        header += "],\"data_offsets\":[" + std::to_string(offset) + ',' + std::to_string(offset + t.values.size() * 4) + "]}";
        offset += t.values.size() * 4;
    }
    header += '}';
    while (header.size() % 8)
        header += ' ';
    std::ofstream out(path, std::ios::binary);
    const std::uint64_t length = header.size();
    out.write(reinterpret_cast<const char *>(&length), 8);
    out.write(header.data(), std::streamsize(header.size()));
    for (const auto &[name, t] : tensors)
        out.write(reinterpret_cast<const char *>(t.values.data()), std::streamsize(t.values.size() * 4));
}

std::mt19937 rng(1);

Tensor randomTensor(std::vector<long> shape, float deviation, float mean = 0)
{
    std::normal_distribution<float> normal(mean, deviation);
    std::size_t count = 1;
    for (long d : shape)
        count *= std::size_t(d);
    Tensor t{shape, std::vector<float>(count)};
    for (float &v : t.values)
        v = normal(rng);
    return t;
}

void segmentationModel(const std::filesystem::path &path)
{
    std::map<std::string, Tensor> t;
    const long hidden = 128;
    t["sincnet.wav_norm1d.weight"] = randomTensor({1}, 0.1f, 1.0f);
    t["sincnet.wav_norm1d.bias"] = randomTensor({1}, 0.1f);
    Tensor low = randomTensor({40, 1}, 1.0f), band = randomTensor({40, 1}, 1.0f);
    for (int b = 0; b < 40; ++b) { // bands spread over the spectrum like trained ones
        low.values[std::size_t(b)] = 30.0f + 190.0f * float(b);
        band.values[std::size_t(b)] = 20.0f + 5.0f * float(b);
    }
    t["sincnet.conv1d.0.filterbank.low_hz_"] = low;
    t["sincnet.conv1d.0.filterbank.band_hz_"] = band;
    t["sincnet.conv1d.1.weight"] = randomTensor({60, 80, 5}, 1.0f / std::sqrt(400.0f));
    t["sincnet.conv1d.1.bias"] = randomTensor({60}, 0.1f);
    t["sincnet.conv1d.2.weight"] = randomTensor({60, 60, 5}, 1.0f / std::sqrt(300.0f));
    t["sincnet.conv1d.2.bias"] = randomTensor({60}, 0.1f);
    for (int k = 0; k < 3; ++k) {
        const long channels = k == 0 ? 80 : 60;
        t["sincnet.norm1d." + std::to_string(k) + ".weight"] = randomTensor({channels}, 0.1f, 1.0f);
        t["sincnet.norm1d." + std::to_string(k) + ".bias"] = randomTensor({channels}, 0.1f);
    }
    long width = 60;
    for (int l = 0; l < 4; ++l) {
        for (const char *suffix : {"", "_reverse"}) {
            const std::string s = "_l" + std::to_string(l) + suffix;
            t["lstm.weight_ih" + s] = randomTensor({4 * hidden, width}, 1.0f / std::sqrt(float(width)));
            t["lstm.weight_hh" + s] = randomTensor({4 * hidden, hidden}, 1.0f / std::sqrt(float(hidden)));
            t["lstm.bias_ih" + s] = randomTensor({4 * hidden}, 0.1f);
            t["lstm.bias_hh" + s] = randomTensor({4 * hidden}, 0.1f);
        }
        width = 2 * hidden;
    }
    for (int k = 0; k < 2; ++k) {
        t["linear." + std::to_string(k) + ".weight"] = randomTensor({128, width}, 1.0f / std::sqrt(float(width)));
        t["linear." + std::to_string(k) + ".bias"] = randomTensor({128}, 0.1f);
        width = 128;
    }
    t["classifier.weight"] = randomTensor({7, width}, 1.0f / std::sqrt(float(width)));
    t["classifier.bias"] = randomTensor({7}, 0.1f);
    writeSafeTensors(path, t);
}

void embeddingModel(const std::filesystem::path &path)
{
    std::map<std::string, Tensor> t;
    auto convBn = [&](const std::string &conv, const std::string &bn, long in, long out, long k) {
        t[conv + ".weight"] = randomTensor({out, in, k, k}, std::sqrt(2.0f / float(in * k * k)));
        t[bn + ".weight"] = randomTensor({out}, 0.1f, 1.0f);
        t[bn + ".bias"] = randomTensor({out}, 0.1f);
        t[bn + ".running_mean"] = randomTensor({out}, 0.1f);
        Tensor var = randomTensor({out}, 0.1f, 1.0f);
        for (float &v : var.values)
            v = std::abs(v);
        t[bn + ".running_var"] = var;
    };
    convBn("resnet.conv1", "resnet.bn1", 1, 32, 3);
    const long channels[] = {32, 64, 128, 256};
    const int blocks[] = {3, 4, 6, 3};
    long in = 32;
    for (int layer = 0; layer < 4; ++layer)
        for (int b = 0; b < blocks[layer]; ++b) {
            const std::string n = "resnet.layer" + std::to_string(layer + 1) + '.' + std::to_string(b);
            convBn(n + ".conv1", n + ".bn1", in, channels[layer], 3);
            convBn(n + ".conv2", n + ".bn2", channels[layer], channels[layer], 3);
            if (in != channels[layer] || (b == 0 && layer > 0))
                convBn(n + ".shortcut.0", n + ".shortcut.1", in, channels[layer], 1);
            in = channels[layer];
        }
    t["resnet.seg_1.weight"] = randomTensor({256, 2 * 256 * 10}, 0.01f);
    t["resnet.seg_1.bias"] = randomTensor({256}, 0.01f);
    writeSafeTensors(path, t);
}

} // namespace

int main(int argc, char **argv)
{
    double minutes = 60;
    int threads = 16;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--minutes"))
            minutes = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads"))
            threads = std::atoi(argv[++i]);
    }
    quorvel::inference::ThreadPool::setThreadBudget(threads);
    const auto folder = std::filesystem::temp_directory_path() / ("bench_diarizer." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    segmentationModel(folder / "segmentation.safetensors");
    embeddingModel(folder / "embedding.safetensors");
    const auto segmentation = diarizer::SegmentationNetwork::load(folder / "segmentation.safetensors", 3, 2);
    const auto embedding = diarizer::EmbeddingNetwork::load(folder / "embedding.safetensors");
    std::filesystem::remove_all(folder);

    // Alternating "voices" (two tone mixtures), noise and pauses, a few seconds each.
    const std::size_t count = std::size_t(minutes * 60 * diarizer::sampleRate);
    std::vector<float> audio(count);
    std::normal_distribution<float> noise(0, 0.05f);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = double(i) / diarizer::sampleRate;
        const int part = int(t / 2.7) % 4;
        const double f = part == 0 ? 140 : 220;
        audio[i] = part == 3 ? 0.001f * noise(rng) : float(0.3 * std::sin(2 * M_PI * f * t) * std::sin(2 * M_PI * 3 * t)) + noise(rng);
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::printf("load average before: %s\n", quorvel::bench::loadAverage().c_str());
    const auto start = std::chrono::steady_clock::now();
    const auto turns = diarizer::diarize(*segmentation, *embedding, audio);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    int speakers = 0;
    for (const auto &turn : turns)
        speakers = std::max(speakers, turn.speaker + 1);
    std::printf("audio: %.1f min, threads: %d, turns: %zu, speakers: %d\n", minutes, threads, turns.size(), speakers);
    std::printf("diarization: %.1f s (%.0fx real time; goal for 60 min on 16 threads: <= 60 s)\n", seconds,
                minutes * 60 / seconds);
    std::printf("peak resident memory: %.0f MB, of which the input samples %.0f MB (goal <= 500 MB)\n",
                double(after.ru_maxrss) / 1024, double(count) * 4 / 1e6);
    std::printf("cpu time: %.1f s user, %.1f s system\n",
                double(after.ru_utime.tv_sec - before.ru_utime.tv_sec) + 1e-6 * double(after.ru_utime.tv_usec - before.ru_utime.tv_usec),
                double(after.ru_stime.tv_sec - before.ru_stime.tv_sec) + 1e-6 * double(after.ru_stime.tv_usec - before.ru_stime.tv_usec));
    std::printf("load average after: %s (16 cores)\n", quorvel::bench::loadAverage().c_str());
    return 0;
}
