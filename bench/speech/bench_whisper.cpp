// Whisper on the inference core with random weights of the real shapes: the encoder over one 30 s
// window, one decoder step and a whole 30 s clip, per model size, with the machine's load printed
// beside the figures. The goals are ratios to whisper.cpp (same sizes, 8-bit weights, this machine):
// encoder <= 0.5x, decode step <= 0.8x, clip <= 0.7x; bench/speech/peers.md says how to run
// whisper.cpp beside it.
//   bench_whisper [tiny|base|small ...] [--threads N] [--format int8|fp32] [--runs N]
// Without a size every size runs, at 8 and at 16 threads unless --threads says, each in its own
// process so that its peak memory is its own.
//   bench_whisper SIZE --load-only first|again --folder DIR [--threads N]
// times one load as the application does it (WhisperEngine::load: weights, tokenizer, engine) from a folder in the
// hub's layout with fp32 random weights of the real shapes (written into DIR when absent) and
// stops: `first` removes the cache of converted weights and the tokenizer's compact copy
// beforehand (a first launch), `again` keeps them (a second launch). Run each in a fresh process, as a launch is.
#include "bench/MachineLoad.h"
#include "platform/inference/WeightCache.h"
#include "platform/inference/ThreadPool.h"
#include "platform/speech/WhisperEncoderDecoder.h"
#include "platform/speech/WhisperEngine.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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
    // tokens (about what 30 s of speech holds). One decoder state at a time, as a transcription
    // holds one per window (and whisper.cpp one per context): the step's is dropped first.
    state.reset();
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

// ---- a model folder for the load figure ----

QString byteChar(int b)
{
    // GPT-2's byte-to-character map, as byte-level BPE tokenizers write their vocabularies.
    if ((b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF))
        return QString(QChar(b));
    int n = 0;
    for (int c = 0; c < b; ++c)
        if (!((c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE && c <= 0xFF)))
            ++n;
    return QString(QChar(256 + n));
}

bool writeJson(const QString &path, const QJsonObject &object)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) > 0;
}

// A byte-level BPE tokenizer of Whisper's multilingual size (50,001 merges, then the special and
// timestamp tokens up to 51,865) with config.json and generation_config.json.
bool writeTexts(const QString &folder, const WhisperConfig &c)
{
    QJsonObject vocab;
    QJsonArray merges;
    std::vector<QString> bytes;
    for (int b = 0; b < 256; ++b) {
        bytes.push_back(byteChar(b));
        vocab.insert(bytes.back(), b);
    }
    int id = 256;
    for (int a = 0; a < 256 && id < 50257; ++a)
        for (int b = 0; b < 256 && id < 50257; ++b, ++id) {
            merges.append(bytes[a] + u' ' + bytes[b]);
            vocab.insert(bytes[a] + bytes[b], id);
        }
    QJsonArray added;
    QJsonObject languages;
    auto special = [&](const QString &content) {
        added.append(QJsonObject{{"id", id},
                                 {"content", content},
                                 {"single_word", false},
                                 {"lstrip", false},
                                 {"rstrip", false},
                                 {"normalized", false},
                                 {"special", true}});
        return id++;
    };
    const int eot = special(QStringLiteral("<|endoftext|>"));
    const int sot = special(QStringLiteral("<|startoftranscript|>"));
    for (int l = 0; l < 99; ++l) {
        const QString name = QStringLiteral("<|l%1|>").arg(l, 2, 10, QChar(u'0'));
        languages.insert(name, special(name));
    }
    const int translate = special(QStringLiteral("<|translate|>"));
    const int transcribe = special(QStringLiteral("<|transcribe|>"));
    for (const char *name : {"<|startoflm|>", "<|startofprev|>", "<|nospeech|>"})
        special(QLatin1String(name));
    const int noTimestamps = special(QStringLiteral("<|notimestamps|>"));
    for (int t = 0; t < 1501; ++t)
        special(QStringLiteral("<|%1|>").arg(t * 0.02, 0, 'f', 2));
    const QJsonObject byteLevel{
        {"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}};
    const QJsonObject tokenizer{{"version", "1.0"},
                                {"added_tokens", added},
                                {"pre_tokenizer", byteLevel},
                                {"decoder", byteLevel},
                                {"model", QJsonObject{{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
    const QJsonObject config{{"model_type", "whisper"},           {"d_model", c.width},
                             {"encoder_layers", c.encoderLayers}, {"encoder_attention_heads", c.encoderHeads},
                             {"decoder_layers", c.decoderLayers}, {"decoder_attention_heads", c.decoderHeads},
                             {"encoder_ffn_dim", c.encoderFfn},   {"decoder_ffn_dim", c.decoderFfn},
                             {"num_mel_bins", c.melCount},        {"vocab_size", c.vocabSize},
                             {"max_source_positions", 1500},      {"max_target_positions", 448},
                             {"decoder_start_token_id", sot},     {"eos_token_id", eot}};
    const QJsonObject generation{{"alignment_heads", QJsonArray{QJsonArray{c.decoderLayers - 1, 0}}},
                                 {"decoder_start_token_id", sot},
                                 {"eos_token_id", eot},
                                 {"is_multilingual", true},
                                 {"lang_to_id", languages},
                                 {"task_to_id", QJsonObject{{"transcribe", transcribe}, {"translate", translate}}},
                                 {"no_timestamps_token_id", noTimestamps}};
    return id == c.vocabSize && writeJson(folder + QStringLiteral("/tokenizer.json"), tokenizer) &&
           writeJson(folder + QStringLiteral("/tokenizer_config.json"), QJsonObject{{"eos_token", "<|endoftext|>"}}) &&
           writeJson(folder + QStringLiteral("/config.json"), config) &&
           writeJson(folder + QStringLiteral("/generation_config.json"), generation);
}

// fp32 weights in the transformers layout, as the hub holds Whisper.
bool writeWeights(const QString &folder, const WhisperConfig &c)
{
    std::vector<std::pair<std::string, std::vector<qint64>>> list;
    const qint64 d = c.width;
    auto add = [&](std::string name, std::vector<qint64> shape) {
        list.emplace_back(std::move(name), std::move(shape));
    };
    auto layer = [&](const std::string &p, bool decoder) {
        for (const char *a : decoder ? std::vector<const char *>{"self_attn", "encoder_attn"}
                                     : std::vector<const char *>{"self_attn"}) {
            const std::string q = p + a + ".";
            add(p + (std::string(a) == "self_attn" ? "self_attn_layer_norm" : "encoder_attn_layer_norm") + ".weight",
                {d});
            add(p + (std::string(a) == "self_attn" ? "self_attn_layer_norm" : "encoder_attn_layer_norm") + ".bias",
                {d});
            for (const char *m : {"q_proj", "k_proj", "v_proj", "out_proj"})
                add(q + m + ".weight", {d, d});
            for (const char *m : {"q_proj", "v_proj", "out_proj"})
                add(q + m + ".bias", {d});
        }
        add(p + "final_layer_norm.weight", {d});
        add(p + "final_layer_norm.bias", {d});
        add(p + "fc1.weight", {4 * d, d});
        add(p + "fc1.bias", {4 * d});
        add(p + "fc2.weight", {d, 4 * d});
        add(p + "fc2.bias", {d});
    };
    add("model.encoder.conv1.weight", {d, c.melCount, 3});
    add("model.encoder.conv1.bias", {d});
    add("model.encoder.conv2.weight", {d, d, 3});
    add("model.encoder.conv2.bias", {d});
    add("model.encoder.embed_positions.weight", {1500, d});
    for (int i = 0; i < c.encoderLayers; ++i)
        layer("model.encoder.layers." + std::to_string(i) + ".", false);
    add("model.encoder.layer_norm.weight", {d});
    add("model.encoder.layer_norm.bias", {d});
    add("model.decoder.embed_tokens.weight", {c.vocabSize, d});
    add("model.decoder.embed_positions.weight", {448, d});
    for (int i = 0; i < c.decoderLayers; ++i)
        layer("model.decoder.layers." + std::to_string(i) + ".", true);
    add("model.decoder.layer_norm.weight", {d});
    add("model.decoder.layer_norm.bias", {d});

    QJsonObject header;
    qint64 offset = 0;
    for (const auto &[name, shape] : list) {
        qint64 count = 1;
        QJsonArray dims;
        for (qint64 s : shape) {
            count *= s;
            dims.append(s);
        }
        header.insert(
            QString::fromStdString(name),
            QJsonObject{{"dtype", "F32"}, {"shape", dims}, {"data_offsets", QJsonArray{offset, offset + 4 * count}}});
        offset += 4 * count;
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    while (text.size() % 8)
        text.append(' ');
    QFile file(folder + QStringLiteral("/model.safetensors"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const quint64 length = quint64(text.size());
    file.write(reinterpret_cast<const char *>(&length), 8);
    file.write(text);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::vector<float> buffer;
    for (const auto &[name, shape] : list) {
        qint64 count = 1;
        for (qint64 s : shape)
            count *= s;
        const bool normWeight = name.find("norm.weight") != std::string::npos;
        const float scale = shape.size() > 1 ? 1.0f / std::sqrt(float(shape[1])) : 0.02f;
        buffer.resize(std::size_t(count));
        for (float &v : buffer) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            v = (normWeight ? 1.0f : 0.0f) + scale * (float(state >> 40) / float(1 << 24) - 0.5f);
        }
        if (file.write(reinterpret_cast<const char *>(buffer.data()), 4 * count) != 4 * count)
            return false;
    }
    return file.flush();
}

int loadOnly(const Size &size, const std::string &mode, const std::string &folderName)
{
    const WhisperConfig config = configFor(size);
    const QString folder = QString::fromStdString(folderName);
    if (!QFile::exists(folder + QStringLiteral("/model.safetensors"))) {
        QDir().mkpath(folder);
        const auto started = std::chrono::steady_clock::now();
        if (!writeTexts(folder, config) || !writeWeights(folder, config)) {
            std::fprintf(stderr, "cannot write the model into %s\n", folderName.c_str());
            return 1;
        }
        std::printf("wrote random fp32 weights of the real shapes in %.1f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    if (mode != "again")
        for (const auto &[file, cache] : {std::pair{"/model.safetensors", "q8cache"},
                                          std::pair{"/model.safetensors", "q4cache"},
                                          std::pair{"/tokenizer.json", "qvcopy"}})
            QFile::remove(QString::fromStdString(
                quorvel::inference::WeightCache::fileFor((folder + QLatin1String(file)).toStdString(), cache).string()));
    const bench::StolenTime stolen;
    // The application's loader; the engine outlives the timing (freeing it is not part of a launch).
    const auto started = std::chrono::steady_clock::now();
    const auto engine = WhisperEngine::load(folder);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%-6s load (%s launch, %d threads): %.3f s (weights, tokenizer, engine) | weights %.1f MB | "
                "steal %.1f %% | load %s\n",
                size.name, mode == "again" ? "second" : "first", inference::ThreadPool::shared().threadCount(), seconds,
                double(engine->model().weightBytes()) / 1e6, stolen.percent(), bench::loadAverage().c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> sizes;
    int threads = 0; // without --threads: 8, then 16
    int runs = 5;
    std::string loadMode, folder;
    inference::WeightFormat format = inference::WeightFormat::int8;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (a == "--load-only" && i + 1 < argc)
            loadMode = argv[++i];
        else if (a == "--folder" && i + 1 < argc)
            folder = argv[++i];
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
    if (!loadMode.empty()) {
        for (const Size &size : kSizes)
            if (sizes.size() == 1 && sizes.front() == size.name && !folder.empty())
                return loadOnly(size, loadMode, folder);
        std::fprintf(stderr, "--load-only takes one size and --folder\n");
        return 2;
    }
    for (const std::string &name : sizes)
        for (const Size &size : kSizes)
            if (name == size.name)
                runSize(size, format, runs);
    return 0;
}
