// Parakeet TDT 0.6B speed and memory with random weights of the real shapes: real-time factor of a
// 10 s utterance and of a 15-minute long-session chunk, peak resident memory, weight memory.
//
//   bench_parakeet [--threads N] [--long-seconds S] [--format q8|f32] [--folder DIR] [--load-only first|again]
//
// --load-only times one load in this process and stops: `first` removes the cache of converted
// weights beforehand (a first launch, which converts and writes it), `again` keeps it (a second
// launch); run it in fresh processes, after one `first`, for the launch a user sees.
//
// Writes the model (fp16 safetensors, about 1.2 GB) into a temporary folder unless --folder names
// one that already holds it.

#include "bench/MachineLoad.h"
#include "platform/inference/WeightCache.h"
#include "platform/inference/ThreadPool.h"
#include "platform/speech/ParakeetFrontEnd.h"
#include "platform/speech/ParakeetModel.h"
#include "platform/speech/ParakeetRecognition.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace quorvel;
using namespace quorvel::speech::parakeet;

namespace {

constexpr int kMels = 128, kD = 1024, kHeads = 8, kLayers = 24, kFf = 4096, kKernel = 9, kChannels = 256;
constexpr int kVocab = 8192, kHidden = 640, kJoint = 640;
const std::vector<int> kDurations{0, 1, 2, 3, 4};

double peakMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double residentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Tensor {
    std::string name;
    std::vector<int64_t> shape;
    float scale; // standard deviation; 0 with `fill` for constants
    float fill = 0;
};

std::vector<Tensor> tensors()
{
    std::vector<Tensor> t;
    auto add = [&](std::string name, std::vector<int64_t> shape, float scale, float fill = 0) {
        t.push_back({std::move(name), std::move(shape), scale, fill});
    };
    auto linear = [&](const std::string &name, int rows, int cols, std::vector<int64_t> shape = {}) {
        add(name + ".weight", shape.empty() ? std::vector<int64_t>{rows, cols} : shape, 1.0f / std::sqrt(float(cols)));
        add(name + ".bias", {rows}, 0.02f);
    };
    auto norm = [&](const std::string &name) {
        add(name + ".weight", {kD}, 0, 1);
        add(name + ".bias", {kD}, 0.02f);
    };
    add("encoder.pre_encode.conv.0.weight", {kChannels, 1, 3, 3}, 1.0f / 3);
    add("encoder.pre_encode.conv.0.bias", {kChannels}, 0.02f);
    for (int s = 1; s < 3; ++s) {
        const std::string dw = "encoder.pre_encode.conv." + std::to_string(2 + 3 * (s - 1));
        const std::string pw = "encoder.pre_encode.conv." + std::to_string(3 + 3 * (s - 1));
        add(dw + ".weight", {kChannels, 1, 3, 3}, 1.0f / 3);
        add(dw + ".bias", {kChannels}, 0.02f);
        linear(pw, kChannels, kChannels, {kChannels, kChannels, 1, 1});
    }
    linear("encoder.pre_encode.out", kD, kChannels * 16);
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i) + ".";
        for (const char *n : {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"})
            norm(p + n);
        for (const char *ff : {"feed_forward1", "feed_forward2"}) {
            linear(p + ff + ".linear1", kFf, kD);
            linear(p + ff + ".linear2", kD, kFf);
        }
        for (const char *n : {"linear_q", "linear_k", "linear_v", "linear_out"})
            linear(p + "self_attn." + n, kD, kD);
        add(p + "self_attn.linear_pos.weight", {kD, kD}, 1.0f / 32);
        add(p + "self_attn.pos_bias_u", {kHeads, kD / kHeads}, 0.02f);
        add(p + "self_attn.pos_bias_v", {kHeads, kD / kHeads}, 0.02f);
        linear(p + "conv.pointwise_conv1", 2 * kD, kD, {2 * kD, kD, 1});
        add(p + "conv.depthwise_conv.weight", {kD, 1, kKernel}, 1.0f / 3);
        add(p + "conv.depthwise_conv.bias", {kD}, 0.02f);
        add(p + "conv.batch_norm.weight", {kD}, 0, 1);
        add(p + "conv.batch_norm.bias", {kD}, 0.02f);
        add(p + "conv.batch_norm.running_mean", {kD}, 0.02f);
        add(p + "conv.batch_norm.running_var", {kD}, 0, 1);
        add(p + "conv.batch_norm.num_batches_tracked", {}, 0, 0);
        linear(p + "conv.pointwise_conv2", kD, kD, {kD, kD, 1});
    }
    add("decoder.prediction.embed.weight", {kVocab + 1, kHidden}, 1.0f);
    for (int l = 0; l < 2; ++l) {
        const std::string p = "decoder.prediction.dec_rnn.lstm.";
        const std::string n = "_l" + std::to_string(l);
        add(p + "weight_ih" + n, {4 * kHidden, kHidden}, 1.0f / std::sqrt(float(kHidden)));
        add(p + "weight_hh" + n, {4 * kHidden, kHidden}, 1.0f / std::sqrt(float(kHidden)));
        add(p + "bias_ih" + n, {4 * kHidden}, 0.02f);
        add(p + "bias_hh" + n, {4 * kHidden}, 0.02f);
    }
    linear("joint.enc", kJoint, kD);
    linear("joint.pred", kJoint, kHidden);
    linear("joint.joint_net.2", kVocab + 1 + int(kDurations.size()), kJoint);
    return t;
}

bool writeModel(const QString &folder)
{
    QJsonObject cfg;
    cfg.insert(QStringLiteral("preprocessor"), QJsonObject{{"sample_rate", 16000},
                                                           {"normalize", "per_feature"},
                                                           {"window_size", 0.025},
                                                           {"window_stride", 0.01},
                                                           {"window", "hann"},
                                                           {"features", kMels},
                                                           {"n_fft", 512},
                                                           {"log", true},
                                                           {"frame_splicing", 1},
                                                           {"dither", 1e-5}});
    cfg.insert(QStringLiteral("encoder"), QJsonObject{{"_target_", "nemo.collections.asr.modules.ConformerEncoder"},
                                                      {"feat_in", kMels},
                                                      {"n_layers", kLayers},
                                                      {"d_model", kD},
                                                      {"subsampling", "dw_striding"},
                                                      {"subsampling_factor", 8},
                                                      {"subsampling_conv_channels", kChannels},
                                                      {"ff_expansion_factor", 4},
                                                      {"self_attention_model", "rel_pos"},
                                                      {"n_heads", kHeads},
                                                      {"att_context_size", QJsonArray{-1, -1}},
                                                      {"xscaling", true},
                                                      {"untie_biases", true},
                                                      {"conv_kernel_size", kKernel},
                                                      {"conv_norm_type", "batch_norm"}});
    cfg.insert(QStringLiteral("decoder"),
               QJsonObject{{"vocab_size", kVocab},
                           {"blank_as_pad", true},
                           {"prednet", QJsonObject{{"pred_hidden", kHidden}, {"pred_rnn_layers", 2}}}});
    cfg.insert(QStringLiteral("joint"),
               QJsonObject{{"num_classes", kVocab},
                           {"num_extra_outputs", int(kDurations.size())},
                           {"jointnet", QJsonObject{{"joint_hidden", kJoint}, {"activation", "relu"}}}});
    cfg.insert(QStringLiteral("model_defaults"), QJsonObject{{"tdt_durations", QJsonArray{0, 1, 2, 3, 4}}});
    cfg.insert(QStringLiteral("decoding"), QJsonObject{{"greedy", QJsonObject{{"max_symbols", 10}}}});
    QFile config(folder + QStringLiteral("/config.json"));
    if (!config.open(QIODevice::WriteOnly) || config.write(QJsonDocument(cfg).toJson()) <= 0)
        return false;
    config.close();

    QFile vocab(folder + QStringLiteral("/vocab.txt"));
    if (!vocab.open(QIODevice::WriteOnly))
        return false;
    for (int i = 0; i < kVocab; ++i)
        vocab.write((i % 3 == 0 ? QStringLiteral("\u2581p%1\n") : QStringLiteral("p%1\n")).arg(i).toUtf8());
    vocab.close();

    const auto list = tensors();
    QJsonObject header;
    qint64 offset = 0;
    for (const Tensor &t : list) {
        qint64 count = 1;
        QJsonArray shape;
        for (int64_t s : t.shape) {
            count *= s;
            shape.append(qint64(s));
        }
        const bool integer = t.name.find("num_batches_tracked") != std::string::npos;
        const qint64 bytes = integer ? 8 : count * 2;
        header.insert(QString::fromStdString(t.name),
                      QJsonObject{{"dtype", integer ? "I64" : "F16"},
                                  {"shape", shape},
                                  {"data_offsets", QJsonArray{offset, offset + bytes}}});
        offset += bytes;
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    while (text.size() % 8)
        text.append(' ');
    QFile weights(folder + QStringLiteral("/model.safetensors"));
    if (!weights.open(QIODevice::WriteOnly))
        return false;
    const quint64 length = quint64(text.size());
    weights.write(reinterpret_cast<const char *>(&length), 8);
    weights.write(text);
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    std::vector<uint16_t> buffer;
    for (const Tensor &t : list) {
        qint64 count = 1;
        for (int64_t s : t.shape)
            count *= s;
        if (t.name.find("num_batches_tracked") != std::string::npos) {
            const int64_t zero = 0;
            weights.write(reinterpret_cast<const char *>(&zero), 8);
            continue;
        }
        buffer.resize(std::size_t(count));
        for (auto &v : buffer)
            v = _cvtss_sh(t.scale == 0 ? t.fill : t.scale * normal(random), 0);
        if (weights.write(reinterpret_cast<const char *>(buffer.data()), count * 2) != count * 2)
            return false;
    }
    return weights.flush();
}

std::vector<float> noise(double secondsLong, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> out(std::size_t(secondsLong * 16000));
    for (auto &v : out)
        v = normal(random);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int threads = 16;
    double longSeconds = 900;
    QString folderArgument;
    QString loadOnly;
    inference::MatrixFormat format = inference::MatrixFormat::q8;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--threads"))
            threads = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--long-seconds"))
            longSeconds = args[i + 1].toDouble();
        else if (args[i] == QLatin1String("--folder"))
            folderArgument = args[i + 1];
        else if (args[i] == QLatin1String("--load-only"))
            loadOnly = args[i + 1];
        else if (args[i] == QLatin1String("--format"))
            format = args[i + 1] == QLatin1String("f32") ? inference::MatrixFormat::f32 : inference::MatrixFormat::q8;
    }
    inference::ThreadPool::setThreadBudget(threads);

    QTemporaryDir temporary;
    QString folder = folderArgument;
    if (folder.isEmpty() || !QFile::exists(folder + QStringLiteral("/model.safetensors"))) {
        if (folder.isEmpty())
            folder = temporary.path();
        QDir().mkpath(folder);
        const auto started = std::chrono::steady_clock::now();
        if (!writeModel(folder)) {
            std::fprintf(stderr, "cannot write the model into %s\n", qPrintable(folder));
            return 1;
        }
        std::printf("wrote random fp16 weights of the real shapes in %.1f s\n", seconds(started));
    }

    if (!loadOnly.isEmpty()) {
        if (loadOnly != QLatin1String("again"))
            for (const char *cache : {"q8cache", "q4cache"})
                QFile::remove(QString::fromStdString(
                    quorvel::inference::WeightCache::fileFor((folder + QStringLiteral("/model.safetensors")).toStdString(),
                                                             cache)
                        .string()));
        const quorvel::bench::StolenTime stolen;
        const auto started = std::chrono::steady_clock::now();
        const auto model = Model::load(folder.toStdString(), format);
        const FrontEnd frontEnd(model->config().frontEnd);
        std::printf("parakeet load (%s launch, %d threads): %.3f s | weights %.0f MiB | resident %.0f MiB | "
                    "steal %.1f %% | load %s\n",
                    loadOnly == QLatin1String("again") ? "second" : "first", threads, seconds(started),
                    double(model->weightBytes()) / (1 << 20), residentMiB(), stolen.percent(),
                    quorvel::bench::loadAverage().c_str());
        return 0;
    }
    std::printf("Parakeet TDT 0.6B, random weights, %d threads, %s weights\n", threads,
                format == inference::MatrixFormat::q8 ? "8-bit" : "fp32");
    std::printf("load average before: %s\n", quorvel::bench::loadAverage().c_str());
    // Cold: no cache of converted weights (converted, and the cache written);
    // warm: the second launch, which reads the cache.
    for (const char *cache : {"q8cache", "q4cache"})
        QFile::remove(QString::fromStdString(
            quorvel::inference::WeightCache::fileFor((folder + QStringLiteral("/model.safetensors")).toStdString(), cache)
                .string()));
    auto started = std::chrono::steady_clock::now();
    Model::load(folder.toStdString(), format);
    const double cold = seconds(started);
    started = std::chrono::steady_clock::now();
    const auto model = Model::load(folder.toStdString(), format);
    const double warm = seconds(started);
    const FrontEnd frontEnd(model->config().frontEnd);
    std::printf("load: cold %.2f s (converting, cache written), warm %.2f s (goal <= 1 s), weights %.0f MiB, "
                "resident %.0f MiB\n",
                cold, warm, double(model->weightBytes()) / (1 << 20), residentMiB());

    const WindowOptions windows;
    auto run = [&](const std::vector<float> &samples) {
        PredictorState state;
        const auto t0 = std::chrono::steady_clock::now();
        const auto result = recognize(*model, frontEnd, samples, windows, state);
        return std::make_pair(seconds(t0), result.tokenTimings ? result.tokenTimings->size() : 0);
    };
    run(std::vector<float>(16000, 0.0f)); // warm-up, as the transcriber does

    const auto utterance = noise(10, 1);
    std::vector<double> times;
    std::size_t tokens = 0;
    for (int i = 0; i < 5; ++i) {
        const auto [t, n] = run(utterance);
        times.push_back(t);
        tokens = n;
    }
    std::sort(times.begin(), times.end());
    std::printf("10 s utterance: median %.3f s (best %.3f s), real-time factor %.4f (goal <= 0.02), %zu tokens\n",
                times[2], times[0], times[2] / 10.0, tokens);

    {
        // The live preview recognises the last 15 s again every 0.75 s of new audio.
        const auto preview = noise(15, 3);
        const auto [t, n] = run(preview);
        std::printf("live preview (240,000 samples): %.3f s per update, %.0f%% of the 0.75 s between updates\n", t,
                    100.0 * t / 0.75);
        (void)n;
    }

    {
        // Where the time of one utterance goes.
        auto t0 = std::chrono::steady_clock::now();
        int frames = 0;
        const auto features = frontEnd.compute(utterance, &frames);
        const double front = seconds(t0);
        t0 = std::chrono::steady_clock::now();
        int encodedFrames = 0;
        const auto encoded = model->encode(features.data(), frames, &encodedFrames);
        const double enc = seconds(t0);
        t0 = std::chrono::steady_clock::now();
        PredictorState state = model->initialState();
        std::vector<DecodedToken> decoded;
        model->decode(encoded.data(), encodedFrames, 0, encodedFrames, state, decoded);
        std::printf("  of which front end %.4f s, encoder %.3f s, decoding %.3f s (%zu tokens)\n", front, enc,
                    seconds(t0), decoded.size());
    }

    if (longSeconds > 0) {
        const auto chunk = noise(longSeconds, 2);
        const auto [t, n] = run(chunk);
        std::printf("%.0f s chunk (windows of %.0f s with %.0f s context): %.2f s, real-time factor %.4f (goal <= "
                    "0.03), %lld tokens\n",
                    longSeconds, windows.coreSeconds, windows.contextSeconds, t, t / longSeconds, n);
    }
    std::printf("peak resident memory: %.0f MiB (goal <= 1229 MiB, 1.2 GB)\n", peakMiB());
    std::printf("load average after: %s\n", quorvel::bench::loadAverage().c_str());
    return 0;
}
