// Prints how fast the language-model runtime's own layer is: tokenizer load and encode speed with
// the real Qwen3 vocabulary, streaming decode, and sampling over a Qwen-sized vocabulary.
#include "platform/inference/Model.h"
#include "platform/llm/ChatSession.h"
#include "platform/llm/Sampler.h"
#include "platform/llm/StreamingDetokenizer.h"
#include "platform/llm/Tokenizer.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>

#include <zlib.h>

#include <cstdio>
#include <random>

using namespace quorvel;
using namespace quorvel::llm;

static QByteArray gunzip(const char *path)
{
    gzFile file = gzopen(path, "rb");
    if (!file)
        qFatal("cannot open %s", path);
    QByteArray out;
    char buffer[1 << 16];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    gzclose(file);
    return out;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray json = gunzip(QUORVEL_TEST_DATA_DIR "/llm/qwen3-tokenizer.json.gz");
    QFile configFile(QStringLiteral(QUORVEL_TEST_DATA_DIR "/llm/qwen3-tokenizer_config.json"));
    configFile.open(QIODevice::ReadOnly);
    const QByteArray config = configFile.readAll();

    QElapsedTimer timer;
    timer.start();
    const Tokenizer tokenizer = Tokenizer::fromJson(json, config);
    std::printf("tokenizer load (Qwen3, %d tokens): %.0f ms\n", tokenizer.vocabularySize(), timer.nsecsElapsed() / 1e6);

    // A dictation-like text: mixed prose, numbers and punctuation, five minutes of speech.
    QString text;
    const QStringList words = QStringLiteral("so um we met on Tuesday and the budget for 2025 is about 1,250 dollars "
                                             "which I think is fine — isn't it? Let's circle back; naïve café résumé")
                                  .split(QLatin1Char(' '));
    std::mt19937 random(1);
    while (text.size() < 5000 * 6)
        text += words[random() % words.size()] + QLatin1Char(' ');

    timer.restart();
    std::vector<int32_t> ids = tokenizer.encode(text); // cold word cache
    const double cold = timer.nsecsElapsed() / 1e9;
    timer.restart();
    int rounds = 0;
    while (timer.elapsed() < 1000) {
        ids = tokenizer.encode(text);
        ++rounds;
    }
    const double warm = timer.nsecsElapsed() / 1e9 / rounds;
    std::printf("encode %lld chars -> %zu tokens: cold %.1f ms (%.0f tokens/s), warm %.1f ms (%.0f tokens/s)\n",
                qlonglong(text.size()), ids.size(), cold * 1e3, ids.size() / cold, warm * 1e3, ids.size() / warm);

    timer.restart();
    StreamingDetokenizer detokenizer(tokenizer);
    qsizetype chars = 0;
    for (int32_t id : ids)
        chars += detokenizer.append(id).size();
    const double decode = timer.nsecsElapsed() / 1e9;
    std::printf("streaming decode: %.0f tokens/s (%lld chars)\n", ids.size() / decode, qlonglong(chars));

    std::vector<float> logits(151936);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (float &v : logits)
        v = normal(random);
    for (const auto &[name, temperature, topP] : {std::tuple{"greedy + repetition penalty", 0.0f, 1.0f},
                                                  std::tuple{"temperature 0.6, top-p 0.9", 0.6f, 0.9f}}) {
        GenerateParameters parameters;
        parameters.temperature = temperature;
        parameters.topP = topP;
        parameters.repetitionPenalty = 1.1f;
        parameters.seed = 1;
        Sampler sampler(parameters);
        sampler.observe(std::span<const int32_t>(ids.data(), std::min<size_t>(ids.size(), 20)));
        std::vector<float> row;
        timer.restart();
        int samples = 0;
        while (timer.elapsed() < 500) {
            row = logits;
            sampler.observe(sampler.sample(row));
            ++samples;
        }
        std::printf("sampling (%s, 151936 logits): %.1f us per token\n", name, timer.nsecsElapsed() / 1e3 / samples);
    }

    // The whole runtime on a random Qwen2.5-0.5B-shaped network (4-bit): what the refinement sees.
    inference::ModelConfig shape;
    shape.architecture = inference::Architecture::qwen2;
    shape.modelType = "qwen2";
    shape.hiddenSize = 896;
    shape.intermediateSize = 4864;
    shape.layerCount = 24;
    shape.headCount = 14;
    shape.kvHeadCount = 2;
    shape.headDim = 64;
    shape.vocabSize = 151936;
    shape.tiedEmbeddings = true;
    shape.attentionBias = true;
    shape.ropeTheta = 1000000.0f;
    shape.eosTokenIds = {151645};
    auto shared = std::make_shared<ModelContainer::Shared>(
        ModelConfiguration{}, QString(), QStringLiteral("qwen2"), tokenizer,
        ChatTemplate::fromModelFiles(tokenizer.chatTemplate(), QStringLiteral("qwen2")));
    shared->backend = wrapInferenceModel(inference::Model::random(shape, inference::WeightFormat::int4));
    shared->endOfTurnTokens = {151645};
    auto container = std::make_shared<ModelContainer>(shared);
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = 128;
    parameters.repetitionPenalty = 1.1f;
    const QString prompt = text.left(2400); // about 800 tokens of transcript
    for (int round = 0; round < 2; ++round) { // the first round warms caches up
        ChatSession session(container, QStringLiteral("Rewrite the transcript as polished prose."), parameters);
        QEventLoop loop;
        GenerationResult result;
        auto run = [&]() -> QCoro::Task<void> {
            result = co_await session.streamResponse(prompt, {});
            loop.quit();
        };
        auto running = run();
        loop.exec();
        if (round == 1)
            std::printf("chat session, Qwen2.5-0.5B shape, 4-bit, random weights: prompt %d tokens at %.0f tokens/s, "
                        "%d tokens generated at %.1f tokens/s\n",
                        result.promptTokens, result.promptTokens / result.promptSeconds, result.generatedTokens,
                        result.generatedTokens / result.generationSeconds);
    }
    return 0;
}
