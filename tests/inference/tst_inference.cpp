/*
 * Tests the inference engine from its smallest kernels up to whole models. A Python script first
 * writes small models with reference logits into a temporary directory; the model tests load these
 * and compare batched prefill, single steps and truncated or grown caches with the reference or
 * with a fresh computation. Kernel tests use random data from fixed seeds and compare a fast path
 * with a slower or more exact one, within bounds that follow from the rounding involved. Further
 * tests feed broken files to the loaders, damage a weight cache, and check that the thread pool
 * runs each item exactly once. The shared pool is set to four threads at the start, and several
 * table rows count on that number.
 */
#include "platform/inference/InferenceError.h"
#include "platform/inference/Kernels.h"
#include "platform/inference/Model.h"
#include "platform/inference/SafeTensors.h"
#include "platform/inference/Session.h"
#include "platform/inference/ThreadPool.h"
#include "platform/inference/Transformer.h"
#include "platform/inference/WeightCache.h"
#include "platform/inference/WeightMatrix.h"
#include "support/Async.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <thread>
#include <time.h>
#include <tuple>

using namespace quorvel;
using namespace quorvel::inference;

// Test tables can carry a type in a column only if it is known to Qt's metatype system. The macro
// has to stand outside any namespace, after the type is fully declared.
Q_DECLARE_METATYPE(quorvel::inference::WeightFormat)
Q_DECLARE_METATYPE(quorvel::inference::MatrixFormat)
Q_DECLARE_METATYPE(quorvel::inference::InferenceErrorCode)
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// What the generator script computed for one model. The logits are one flat array: the value for
// token v after position i is at i * vocab + v.
struct Reference {
    std::vector<int32_t> tokens;
    std::vector<double> logits; // [tokens][vocab]
};

// On a file that cannot be opened this returns what it has so far, so a caller should check that
// the tokens are not empty before relying on the rest.
Reference readReference(const QString &folder)
{
    Reference reference;
    QFile json(folder + QStringLiteral("/reference.json"));
    if (!json.open(QIODevice::ReadOnly))
        return reference;
    for (const QJsonValue &token : QJsonDocument::fromJson(json.readAll()).object().value(u"tokens").toArray())
        reference.tokens.push_back(int32_t(token.toInt()));
    QFile bin(folder + QStringLiteral("/reference.bin"));
    if (!bin.open(QIODevice::ReadOnly))
        return reference;
    const QByteArray bytes = bin.readAll();
    // The file is a bare run of doubles in the machine's own byte order, with no header. The count
    // of values follows from the file size alone.
    reference.logits.resize(std::size_t(bytes.size()) / sizeof(double));
    std::memcpy(reference.logits.data(), bytes.constData(), reference.logits.size() * sizeof(double));
    return reference;
}

// Largest difference relative to the size of the reference logits.
double relativeError(std::span<const float> actual, const double *expected)
{
    double worst = 0;
    // The scale starts at 1, so the error is absolute while all reference values are small and
    // relative once one exceeds 1. A worst difference of 0.02 with a largest logit of 10 gives
    // 0.002.
    double scale = 1;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        worst = std::max(worst, std::fabs(double(actual[i]) - expected[i]));
        scale = std::max(scale, std::fabs(expected[i]));
    }
    return worst / scale;
}

// Runs the function and gives back the code of the InferenceError it throws. When nothing is
// thrown the result is -1, which equals none of the expected codes, so a missing error fails the
// comparison. Exceptions of other types pass through and fail the test by themselves. The message
// is filled in only when an error was caught.
template <typename F> InferenceErrorCode errorCodeOf(F &&f, QString *message = nullptr)
{
    try {
        f();
    } catch (const InferenceError &error) {
        if (message)
            *message = error.underlying();
        return error.code();
    }
    return InferenceErrorCode(-1);
}

// Builds a file in the safetensors layout: eight bytes with the header length in little-endian
// order, the JSON header, then the data. Offsets in the header count from the start of the data,
// so the tests need not allow for the header's size.
QByteArray safetensorsBytes(const QByteArray &header, const QByteArray &data)
{
    QByteArray bytes(8, '\0');
    const quint64 length = quint64(header.size());
    std::memcpy(bytes.data(), &length, 8);
    return bytes + header + data;
}

// Runs one test on the named integer kernels ("AVX2" or "AVX-512 VNNI"), then restores the default.
struct KernelChoice {
    // The switch is global to the process, so it has to be undone even when a check or a skip
    // leaves the test early; that is why a destructor does it. Copies are forbidden because a
    // copy's destructor would switch back too soon.
    explicit KernelChoice(const QByteArray &kernels) { WeightMatrix::allowVnni(kernels != "AVX2"); }
    ~KernelChoice() { WeightMatrix::allowVnni(true); }
    KernelChoice(const KernelChoice &) = delete;
    KernelChoice &operator=(const KernelChoice &) = delete;
};

} // namespace

class TestInference : public QObject
{
    Q_OBJECT

private:
    // Holds the generated models for the whole run, and is removed together with the test object.
    QTemporaryDir m_models;
    QString model(const char *name) const { return m_models.filePath(QString::fromLatin1(name)); }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // Set before anything uses the shared pool, so the work is split in the same way on every
        // machine whatever its processor count.
        ThreadPool::setThreadBudget(4);
        QVERIFY(m_models.isValid());
        QProcess python;
        // Interpreter and source directory are fixed at build time. The script's own error output
        // becomes the failure message, because without the models nearly nothing below could run.
        python.start(QStringLiteral(QUORVEL_REFERENCE_PYTHON),
                     {QStringLiteral(QUORVEL_SOURCE_DIR "/tests/inference/make_models.py"), m_models.path()});
        QVERIFY(python.waitForFinished(120000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    }

    // Every family, fp32 and MLX-quantised, against the float64 reference: one batched prefill
    // (70 tokens) and token-by-token decoding with the cache, position by position.
    void matchesReference_data()
    {
        // The tolerance is compared with relativeError(), so it is a fraction of the largest
        // reference logit. The same folder appears with several weight formats: float32 tests the
        // model code alone, the others add the rounding of weights and activations on top.
        QTest::addColumn<QString>("folder");
        QTest::addColumn<WeightFormat>("weights");
        QTest::addColumn<double>("tolerance");
        for (const char *family : {"llama", "qwen2", "qwen3"}) {
            const QString f = QString::fromLatin1(family);
            QTest::addRow("%s fp32", family) << f + QStringLiteral("-f32") << WeightFormat::float32 << 1e-4;
            // MLX codes unpacked to exact floats: the file's own weights, so the fp32 bound holds.
            QTest::addRow("%s mlx4 dequantised", family) << f + QStringLiteral("-q4") << WeightFormat::float32 << 1e-4;
            QTest::addRow("%s mlx8 dequantised", family) << f + QStringLiteral("-q8") << WeightFormat::float32 << 1e-4;
            // Integer kernels: activations are rounded to 8 bits per block of 64, about 0.5 % noise
            // per product, compounded over the seven products of each layer.
            QTest::addRow("%s mlx4", family) << f + QStringLiteral("-q4") << WeightFormat::automatic << 5e-2;
            QTest::addRow("%s mlx8", family) << f + QStringLiteral("-q8") << WeightFormat::automatic << 5e-2;
            // Quantised while loading: the weight rounding (half a step of 1/255 or 1/15 of each
            // group's range) adds its own error.
            QTest::addRow("%s fp32 as int8", family) << f + QStringLiteral("-f32") << WeightFormat::int8 << 6e-2;
            QTest::addRow("%s fp32 as int4", family) << f + QStringLiteral("-f32") << WeightFormat::int4 << 4e-1;
        }
        // Gemma keeps its key/value cache in fp16: about 1e-3 of rounding on every cached row.
        // Seventy tokens run well past its sliding window of eight.
        QTest::addRow("gemma4 fp32") << QStringLiteral("gemma4-f32") << WeightFormat::float32 << 5e-3;
        QTest::addRow("gemma4 mlx4 dequantised") << QStringLiteral("gemma4-q4") << WeightFormat::float32 << 5e-3;
        QTest::addRow("gemma4 mlx4") << QStringLiteral("gemma4-q4") << WeightFormat::automatic << 5e-2;
    }

    void matchesReference()
    {
        QFETCH(QString, folder);
        QFETCH(WeightFormat, weights);
        QFETCH(double, tolerance);
        const QString path = m_models.filePath(folder);
        const Reference reference = readReference(path);
        QVERIFY(!reference.tokens.empty());

        LoadOptions options;
        options.weights = weights;
        const auto model = Model::load(path.toStdString(), options);
        const std::size_t vocab = std::size_t(model->vocabSize());
        QCOMPARE(reference.logits.size(), reference.tokens.size() * vocab);

        // The capacity of 128 leaves room beyond the seventy tokens, so neither session gets near
        // its limit in this test.
        Session batched(model, 128);
        const auto last = batched.prefill(reference.tokens);
        // Prefill returns the logits of the last token only. They are compared with the last row
        // of the reference, which for seventy tokens starts at 69 * vocab.
        const double batchError = relativeError(last, &reference.logits[(reference.tokens.size() - 1) * vocab]);
        QVERIFY2(batchError <= tolerance, qPrintable(QStringLiteral("prefill error %1").arg(batchError)));
        QCOMPARE(batched.length(), int(reference.tokens.size()));

        Session stepwise(model, 128);
        double worst = 0;
        // Each step's logits are compared before the next step is taken. The position matters,
        // since an error in the cache at one token would spread to the tokens after it.
        for (std::size_t i = 0; i < reference.tokens.size(); ++i)
            worst = std::max(worst, relativeError(stepwise.step(reference.tokens[i]), &reference.logits[i * vocab]));
        QVERIFY2(worst <= tolerance, qPrintable(QStringLiteral("decoding error %1").arg(worst)));
        // Printed on success too, so that a slow growth of the error can be seen before it reaches
        // the bound.
        qInfo("%s: prefill %.2e, decoding %.2e", qPrintable(folder), batchError, worst);
    }

    void configIsRead()
    {
        // The default options are enough here, as only the parsed settings are looked at. Each
        // family shows a different side: qwen2 has attention bias and tied embeddings, qwen3
        // normalises queries and keys and states its own head size, and llama has a separate
        // output matrix.
        const auto qwen2 = Model::load(model("qwen2-q4").toStdString());
        QCOMPARE(qwen2->config().architecture, Architecture::qwen2);
        QVERIFY(qwen2->config().attentionBias);
        QVERIFY(qwen2->config().tiedEmbeddings);
        // config.json's ids, then generation_config.json's new ones inside the vocabulary.
        QCOMPARE(qwen2->eosTokenIds(), (std::vector<int32_t>{3, 4, 6}));
        QCOMPARE(qwen2->config().quantization, (QuantizationConfig{64, 4}));
        QCOMPARE(qwen2->config().kvHeadCount, 1);
        const auto qwen3 = Model::load(model("qwen3-f32").toStdString());
        QVERIFY(qwen3->config().qkNorm);
        QCOMPARE(qwen3->config().headDim, 48);
        QCOMPARE(qwen3->eosTokenIds(), (std::vector<int32_t>{5}));
        const auto llama = Model::load(model("llama-f32").toStdString());
        QCOMPARE(llama->config().bosTokenId, std::optional<int32_t>(1));
        QVERIFY(!llama->config().tiedEmbeddings);

        // The multimodal wrapper: text settings nested, ids and quantisation at the top.
        const auto gemma = Model::load(model("gemma4-q4").toStdString());
        const ModelConfig &g = gemma->config();
        QCOMPARE(g.architecture, Architecture::gemma4);
        QCOMPARE(g.eosTokenIds, (std::vector<int32_t>{1, 6}));
        QCOMPARE(g.bosTokenId, std::optional<int32_t>(2));
        QCOMPARE(g.quantization, (QuantizationConfig{64, 4}));
        QVERIFY(g.tiedEmbeddings);
        QCOMPARE(g.gemma.slidingLayers, (std::vector<bool>{true, true, false, true, true, false, true}));
        QCOMPARE(g.gemma.globalRotaryFactor, 0.25f);
        QCOMPARE(g.gemma.finalLogitSoftcap, 10.0f);
        // Shared layers read the last earlier layer of their own kind and have a double-wide MLP.
        std::vector<int> sources, widths, heads;
        // The first four layers own a cache and the last three borrow one. Layer 4 slides and
        // reads layer 3, layer 5 is global and reads layer 2, and layer 6 slides and reads layer 3
        // again. Those three also have the double width of 256.
        for (int l = 0; l < g.layerCount; ++l) {
            sources.push_back(g.kvSourceLayer(l));
            widths.push_back(g.layerIntermediateSize(l));
            heads.push_back(g.layerHeadDim(l));
        }
        QCOMPARE(sources, (std::vector<int>{0, 1, 2, 3, 3, 2, 3}));
        QCOMPARE(widths, (std::vector<int>{128, 128, 128, 128, 256, 256, 256}));
        QCOMPARE(heads, (std::vector<int>{32, 32, 64, 32, 32, 64, 32}));
        // fp16 keys and values of the four layers that own a cache: 2 heads of 32, 32, 64, 32.
        QCOMPARE(g.kvBytesPerPosition(), std::size_t(2 * 2 * (32 + 32 + 64 + 32) * 2));
    }

    // Decoding token by token and prefilling in batches that straddle the sliding window must
    // give the logits of recomputing the whole prefix, and a cut cache must continue from the cut.
    void slidingWindowCacheMatchesRecomputation()
    {
        LoadOptions options;
        // Exact weights leave the cache as the only source of difference between the two ways of
        // computing.
        options.weights = WeightFormat::float32;
        const auto m = Model::load(model("gemma4-f32").toStdString(), options);
        // A fixed seed gives the same tokens on every run, so a failure can be repeated.
        std::mt19937 random(11);
        std::uniform_int_distribution<int32_t> pick(0, m->vocabSize() - 1);
        std::vector<int32_t> tokens(300);
        for (int32_t &token : tokens)
            token = pick(random);
        // The largest absolute difference between two sets of logits for the same position.
        auto close = [](std::span<const float> a, std::span<const float> b) {
            double worst = 0;
            for (std::size_t v = 0; v < a.size(); ++v)
                worst = std::max(worst, double(std::fabs(a[v] - b[v])));
            return worst;
        };
        // Logits reach ±10; the batched and the stepwise path round fp16 rows in different orders.
        Session session(m, 400);
        // The five tokens fill less than one window. The next seventy start inside it and end far
        // beyond it, so this one batch holds queries that see the start of the text and queries
        // that must not.
        session.prefill(std::span(tokens).first(5));
        // 5 … 75 crosses the window of 8 in one batch; the whole prefix below runs in two.
        session.prefill(std::span(tokens).subspan(5, 70));
        std::vector<float> logits;
        // Steps through positions 75 to 269 and keeps a copy of the latest logits. After the loop
        // they belong to position 269, the same one that the prefill of 270 tokens below answers
        // for.
        for (std::size_t i = 75; i < 270; ++i) {
            const auto out = session.step(tokens[i]);
            logits.assign(out.begin(), out.end());
        }
        Session whole(m, 400);
        const auto expected = whole.prefill(std::span(tokens).first(270));
        QVERIFY2(close(expected, logits) < 5e-3, qPrintable(QString::number(close(expected, logits))));

        // By now 170 later positions have been computed. The rows just before position 100, which
        // the sliding layers still need, must nevertheless be there after the cut.
        session.truncate(100);
        const auto again = session.step(tokens[100]);
        Session fresh(m, 200);
        // Position 100 is the 101st token, so the fresh session takes 101 tokens to answer for the
        // same place.
        const auto cut = fresh.prefill(std::span(tokens).first(101));
        QVERIFY2(close(cut, again) < 5e-3, qPrintable(QString::number(close(cut, again))));
    }

    // Positions computed in one batch together with later tokens must not have seen them: cut the
    // cache back and continue, and the logits match the reference at that position.
    void truncatedCacheContinuesCausally()
    {
        const QString path = model("qwen3-f32");
        const Reference reference = readReference(path);
        LoadOptions options;
        options.weights = WeightFormat::float32;
        const auto m = Model::load(path.toStdString(), options);
        const std::size_t vocab = std::size_t(m->vocabSize());
        Session session(m, 80);
        // All seventy tokens go through in one batch, so the rows kept by the cut were computed
        // next to the tokens that are then dropped. If one of them had seen a later token, the
        // continuation would differ from the reference.
        session.prefill(reference.tokens);
        session.truncate(30);
        QCOMPARE(session.length(), 30);
        // Five tokens after a cut to 30 occupy positions 30 to 34, and the logits returned belong
        // to 34.
        const auto logits = session.prefill(std::span(reference.tokens).subspan(30, 5));
        QVERIFY(relativeError(logits, &reference.logits[34 * vocab]) < 1e-4);
        // An emptied session must behave like a new one: the first token again gives the first row
        // of the reference.
        session.reset();
        QCOMPARE(session.length(), 0);
        QVERIFY(relativeError(session.step(reference.tokens[0]), &reference.logits[0]) < 1e-4);
    }

    // A constructed one-layer model whose attention averages the prefix: the answer at every
    // position is the most frequent token so far (the current token wins a tie).
    void copyModelGivesKnownAnswer()
    {
        LoadOptions options;
        options.weights = WeightFormat::float32;
        const auto m = Model::load(model("copy").toStdString(), options);
        const std::vector<int32_t> tokens{5, 9, 5, 12, 9, 9, 30, 9, 5, 5, 5, 40, 41};
        std::vector<int32_t> expected;
        std::map<int32_t, int> counts;
        // Works out the expected answer by counting. The current token starts as the best and is
        // replaced only by a strictly higher count, which is how it wins ties. For 5, 9, 5, 12 the
        // answers are 5, 9, 5, 5: at the second token both counts are 1 and the current 9 stays,
        // and at 12 the count of 2 for token 5 is higher.
        for (int32_t token : tokens) {
            ++counts[token];
            int32_t best = token;
            for (const auto &[t, c] : counts)
                if (c > counts[best])
                    best = t;
            expected.push_back(best);
        }
        Session session(m, 32);
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const auto logits = session.step(tokens[i]);
            const auto argmax = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
            QCOMPARE(argmax, expected[i]);
        }
        // A prefill answers for the last position only, so just the final expectation can be
        // compared here.
        Session batched(m, 32);
        const auto logits = batched.prefill(tokens);
        QCOMPARE(int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin()), expected.back());
    }

    // Two sessions decoding on two threads at once share the pool and give what each gives alone.
    void concurrentSessionsAgree()
    {
        const QString path = model("qwen2-q4");
        const Reference reference = readReference(path);
        const auto m = Model::load(path.toStdString());
        // Every call makes its own session, while the model is shared between the threads. It
        // prefills forty tokens and then decodes the rest, so both kinds of work meet in the pool.
        auto decode = [&](std::vector<float> &last) {
            Session session(m, 80);
            session.prefill(std::span(reference.tokens).first(40));
            std::span<const float> logits;
            for (std::size_t i = 40; i < reference.tokens.size(); ++i)
                logits = session.step(reference.tokens[i]);
            // Copied out while the session still exists, as the span does not own its values.
            last.assign(logits.begin(), logits.end());
        };
        std::vector<float> alone, first, second;
        decode(alone);
        std::thread a([&] { decode(first); });
        std::thread b([&] { decode(second); });
        a.join();
        b.join();
        // The comparison is exact and not within a tolerance: sharing the pool must not change
        // even the last bit of a sum.
        QCOMPARE(first, alone);
        QCOMPARE(second, alone);
    }

    // The cache grows block by block while decoding; what it held before each growth must be kept,
    // so decoding with the cache matches recomputing the whole prefix at every block boundary.
    void growingCacheMatchesRecomputation()
    {
        LoadOptions options;
        options.weights = WeightFormat::float32;
        const auto m = Model::load(model("qwen3-f32").toStdString(), options);
        std::mt19937 random(7);
        std::uniform_int_distribution<int32_t> pick(0, m->vocabSize() - 1);
        std::vector<int32_t> tokens(700);
        for (int32_t &token : tokens)
            token = pick(random);

        // The capacity of 1000 is only an upper limit. Memory is taken in blocks of 256 positions,
        // so the session starts with one block whatever the capacity.
        Session session(m, 1000);
        QCOMPARE(session.allocated(), 256);
        QCOMPARE(session.bytes(), m->sessionBytes(256));
        session.prefill(std::span(tokens).first(200));
        // A batch crossing a block boundary grows the cache under positions already there.
        std::span<const float> logits = session.prefill(std::span(tokens).subspan(200, 100));
        // The batch takes the length from 200 to 300, past the first block, and the rows of the
        // first 200 positions have to be moved into the larger memory intact.
        QCOMPARE(session.allocated(), 512);
        QCOMPARE(session.bytes(), m->sessionBytes(512));
        const std::vector<int> checks{299, 511, 512, 513, 699};
        // At the head of the loop i tokens are in the cache, and logits belongs to position i - 1.
        // The checks at 511, 512 and 513 therefore cover the last position of the second block and
        // the first two after the growth.
        for (std::size_t i = 300; i <= 699; ++i) {
            if (std::find(checks.begin(), checks.end(), int(i) - 1) != checks.end()) {
                // The comparison session is prefilled in one go, so what it knows did not come
                // through step-by-step growth like that of the session under test.
                Session whole(m, int(i));
                const auto expected = whole.prefill(std::span(tokens).first(i));
                double worst = 0;
                for (std::size_t v = 0; v < expected.size(); ++v)
                    worst = std::max(worst, double(std::fabs(expected[v] - logits[v])));
                QVERIFY2(worst < 1e-3, qPrintable(QStringLiteral("position %1: %2").arg(i - 1).arg(worst)));
            }
            // No step is taken in the last round, so the length ends at 699. That needs three
            // blocks, 768 positions.
            if (i < 699)
                logits = session.step(tokens[i]);
        }
        QCOMPARE(session.length(), 699);
        QCOMPARE(session.allocated(), 768);
        // Cutting back keeps the memory; the cache continues from the cut.
        session.truncate(100);
        QCOMPARE(session.allocated(), 768);
        Session fresh(m, 200);
        const auto expected = fresh.prefill(std::span(tokens).first(101));
        const auto again = session.step(tokens[100]);
        // The first 101 tokens are recomputed to judge the step at position 100. The memory kept
        // after the cut still holds rows from before it, and these must not leak into the answer.
        QVERIFY(std::equal(expected.begin(), expected.end(), again.begin(),
                           [](float a, float b) { return std::fabs(a - b) < 1e-3f; }));
    }

    // A capacity whose full cache would pass the memory limit: the session still decodes, and
    // fails only at the position where the cache can grow no further.
    void memoryLimitBindsWhenTheCacheGrows()
    {
        LoadOptions options;
        options.weights = WeightFormat::float32;
        const auto m = Model::load(model("qwen3-f32").toStdString(), options);
        // The limit covers the weights plus a session of 600 positions. Since the limit is taken
        // from the model's own figures, the test holds even if the sizes change.
        const std::size_t limit = m->weightBytes() + m->sessionBytes(600);
        // Makes sure of the premise: a cache for the full capacity of 2000 would not fit, so a
        // session that took its memory up front could not even be created.
        QVERIFY(m->weightBytes() + m->sessionBytes(2000) > limit);
        Session session(m, 2000, limit);
        QCOMPARE(session.allocated(), 256);
        const std::vector<int32_t> prompt(300, 7);
        session.prefill(prompt);
        QCOMPARE(session.allocated(), 512);
        // The remainder keeps the token id inside the vocabulary; which tokens they are does not
        // matter, as only the sizes are checked.
        while (session.length() < 600)
            session.step(int32_t(session.length() % m->vocabSize()));
        QCOMPARE(session.allocated(), 600); // the last block only partly, as far as the limit allows
        QVERIFY(session.totalBytes() <= limit);
        // The 601st position would need more memory than the limit allows. The two refusals must
        // leave the session as it was, with its length still 600.
        QCOMPARE(errorCodeOf([&] { session.step(1); }), InferenceErrorCode::memoryLimit);
        QCOMPARE(errorCodeOf([&] { session.reserve(601); }), InferenceErrorCode::memoryLimit);
        QCOMPARE(session.length(), 600);
        // From 550 another fifty tokens end exactly at 600, which needs no new memory. The prompt
        // of 300 after that is refused as a whole, and none of its tokens is added.
        session.truncate(550);
        session.prefill(std::vector<int32_t>(50, 3)); // room freed by the cut is used again
        QCOMPARE(errorCodeOf([&] { session.prefill(prompt); }), InferenceErrorCode::memoryLimit);
        QCOMPARE(session.length(), 600);
        // A raised limit lets the same session grow on.
        session.setMemoryLimit(0);
        // A limit of 0 means no limit. The step to 601 positions now gets the full block and ends
        // at 768, where the limit had cut it down to 600.
        session.step(1);
        QCOMPARE(session.allocated(), 768);
        // Less than a block fits from the start: the session begins with what fits.
        Session small(m, 2000, m->weightBytes() + m->sessionBytes(40));
        // Forty positions fit, so the session starts with forty instead of failing. It can be
        // filled to the last one, and only the step after that is refused.
        QCOMPARE(small.allocated(), 40);
        small.prefill(std::vector<int32_t>(40, 2));
        QCOMPARE(errorCodeOf([&] { small.step(2); }), InferenceErrorCode::memoryLimit);
    }

    void sessionRejectsBadRequests()
    {
        const auto m = Model::load(model("copy").toStdString());
        // A capacity of four makes the five tokens too many by one. The refusal comes before
        // anything is stored, as the length of 0 afterwards shows.
        Session session(m, 4);
        const std::vector<int32_t> five{1, 2, 3, 4, 5};
        QCOMPARE(errorCodeOf([&] { session.prefill(five); }), InferenceErrorCode::invalidArgument);
        QCOMPARE(session.length(), 0);
        // The model knows the tokens 0 to 63, so 64 is the first one past the end and -1 the last
        // one before the start. An id let through would read outside the embedding table.
        QCOMPARE(errorCodeOf([&] { session.step(64); }), InferenceErrorCode::invalidArgument);
        QCOMPARE(errorCodeOf([&] { session.step(-1); }), InferenceErrorCode::invalidArgument);
        QCOMPARE(errorCodeOf([&] { session.prefill({}); }), InferenceErrorCode::invalidArgument);
        QCOMPARE(errorCodeOf([&] { Session(m, 0); }), InferenceErrorCode::invalidArgument);
        // One KiB beside the weights is too little for a session to start at all, so here the
        // constructor throws instead of beginning with less.
        QCOMPARE(errorCodeOf([&] { Session(m, 1000, m->weightBytes() + 1024); }), InferenceErrorCode::memoryLimit);

        std::stop_source stop;
        // Stop is requested before the call, so the prefill has to notice it before it counts any
        // token as done; the length stays 0.
        stop.request_stop();
        QVERIFY_THROWS_EXCEPTION(CancellationError, session.prefill(std::vector<int32_t>{1, 2}, stop.get_token()));
        QCOMPARE(session.length(), 0);
    }

    void memoryIsAccounted()
    {
        LoadOptions f32;
        f32.weights = WeightFormat::float32;
        LoadOptions q8;
        q8.weights = WeightFormat::int8;
        LoadOptions q4;
        q4.weights = WeightFormat::int4;
        const QString path = model("llama-f32");
        const auto a = Model::load(path.toStdString(), f32);
        const auto b = Model::load(path.toStdString(), q8);
        const auto c = Model::load(path.toStdString(), q4);
        // One byte instead of four per weight would be a quarter. The bound of 0.35 leaves room
        // for the scale and bias of each group. Four bits against eight would be a half, and 0.65
        // leaves the same kind of room.
        QVERIFY(b->weightBytes() < a->weightBytes() * 0.35);
        QVERIFY(c->weightBytes() < b->weightBytes() * 0.65);
        Session session(c, 100);
        QCOMPARE(session.bytes(), c->sessionBytes(100));
        QCOMPARE(session.totalBytes(), c->weightBytes() + session.bytes());
        // A lower bound only: a session may need memory besides its keys and values.
        QVERIFY(session.bytes() >= c->config().kvBytesPerPosition() * 100);

        LoadOptions limited = q4;
        // Half of what the weights are known to take cannot be enough, so the load has to fail on
        // the limit.
        limited.memoryLimit = c->weightBytes() / 2;
        QCOMPARE(errorCodeOf([&] { Model::load(path.toStdString(), limited); }), InferenceErrorCode::memoryLimit);

        std::vector<double> progress;
        LoadOptions reporting;
        // The fractions must not go backwards, and the last one must be exactly 1.0, so that a
        // progress bar ends full.
        reporting.progress = [&](double f) { progress.push_back(f); };
        Model::load(path.toStdString(), reporting);
        QVERIFY(!progress.empty());
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(progress.back(), 1.0);
    }

    void loadErrors_data()
    {
        // The weights come from the one-layer copy model, and each row supplies its own config
        // beside them. An empty config means that no config.json is written, and keepWeights false
        // leaves out the weights file.
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("keepWeights");
        QTest::addColumn<InferenceErrorCode>("expected");
        QTest::addRow("config missing") << QByteArray() << true << InferenceErrorCode::invalidConfig;
        QTest::addRow("config not json") << QByteArray("{nope") << true << InferenceErrorCode::invalidConfig;
        QTest::addRow("unknown family") << QByteArray(R"({"model_type":"gpt2"})") << true
                                        << InferenceErrorCode::unsupportedModel;
        QTest::addRow("hidden size missing")
            << QByteArray(
                   R"({"model_type":"llama","intermediate_size":64,"num_hidden_layers":1,"num_attention_heads":4,"vocab_size":64})")
            << true << InferenceErrorCode::invalidConfig;
        // Three key/value heads cannot be spread evenly over four query heads.
        QTest::addRow("heads not divisible")
            << QByteArray(
                   R"({"model_type":"llama","hidden_size":64,"intermediate_size":64,"num_hidden_layers":1,"num_attention_heads":4,"num_key_value_heads":3,"vocab_size":64})")
            << true << InferenceErrorCode::invalidConfig;
        QTest::addRow("rope scaling")
            << QByteArray(
                   R"({"model_type":"llama","hidden_size":64,"intermediate_size":64,"num_hidden_layers":1,"num_attention_heads":4,"vocab_size":64,"rope_scaling":{"rope_type":"yarn"}})")
            << true << InferenceErrorCode::unsupportedModel;
        QTest::addRow("three bits")
            << QByteArray(
                   R"({"model_type":"llama","hidden_size":64,"intermediate_size":64,"num_hidden_layers":1,"num_attention_heads":4,"vocab_size":64,"quantization":{"group_size":64,"bits":3}})")
            << true << InferenceErrorCode::unsupportedModel;
        // Floats are checked after narrowing: one that becomes 0 or infinity is refused.
        const auto withFloat = [](const char *entry) {
            return QByteArray(
                       R"({"model_type":"llama","hidden_size":64,"intermediate_size":64,"num_hidden_layers":1,"num_attention_heads":4,"vocab_size":64,"tie_word_embeddings":true,)") +
                   entry + "}";
        };
        // 1e-60 is below the smallest positive float and turns into 0, and 1e39 is above the
        // largest, about 3.4e38, and turns into infinity. Both are ordinary numbers as doubles, so
        // a check before narrowing would let them pass.
        QTest::addRow("epsilon becomes 0")
            << withFloat(R"("rms_norm_eps":1e-60)") << true << InferenceErrorCode::invalidConfig;
        QTest::addRow("theta becomes infinite")
            << withFloat(R"("rope_theta":1e39)") << true << InferenceErrorCode::invalidConfig;
        QTest::addRow("negative epsilon")
            << withFloat(R"("rms_norm_eps":-1e-6)") << true << InferenceErrorCode::invalidConfig;
        // The file holds one layer and the config asks for two, so the second layer's tensors are
        // not found. The next two rows end in the same error code: a tensor of the wrong shape
        // counts as missing, and so does the separate output matrix of a model whose embeddings
        // are not tied.
        QTest::addRow("more layers than tensors")
            << QByteArray(
                   R"({"model_type":"llama","hidden_size":64,"intermediate_size":64,"num_hidden_layers":2,"num_attention_heads":4,"vocab_size":64,"tie_word_embeddings":true})")
            << true << InferenceErrorCode::missingTensor;
        QTest::addRow("shape mismatch")
            << QByteArray(
                   R"({"model_type":"llama","hidden_size":64,"intermediate_size":128,"num_hidden_layers":1,"num_attention_heads":4,"vocab_size":64,"tie_word_embeddings":true})")
            << true << InferenceErrorCode::missingTensor;
        QTest::addRow("untied without head")
            << QByteArray(
                   R"({"model_type":"llama","hidden_size":64,"intermediate_size":64,"num_hidden_layers":1,"num_attention_heads":4,"vocab_size":64})")
            << true << InferenceErrorCode::missingTensor;
        QTest::addRow("no weights")
            << QByteArray(
                   R"({"model_type":"llama","hidden_size":64,"intermediate_size":64,"num_hidden_layers":1,"num_attention_heads":4,"vocab_size":64,"tie_word_embeddings":true})")
            << false << InferenceErrorCode::unreadableFile;
    }

    void loadErrors()
    {
        QFETCH(QByteArray, config);
        QFETCH(bool, keepWeights);
        QFETCH(InferenceErrorCode, expected);
        QTemporaryDir dir;
        // Only the weights file is copied. The directory has no other file of the copy model, so
        // the config of the row is the only one that can be found.
        if (keepWeights)
            QVERIFY(QFile::copy(model("copy") + QStringLiteral("/model.safetensors"),
                                dir.filePath(u"model.safetensors"_qs)));
        if (!config.isEmpty()) {
            QFile file(dir.filePath(u"config.json"_qs));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(config);
        }
        QCOMPARE(errorCodeOf([&] { Model::load(dir.path().toStdString()); }), expected);
    }

    void hostileSafetensors_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<InferenceErrorCode>("expected");
        QTest::addColumn<QString>("says"); // part of the message, when it matters
        // Sixteen bytes of data follow each header made by the lambda below, so a valid range ends
        // at 16 or earlier.
        const QByteArray data(16, '\x01');
        auto file = [&](const char *header) { return safetensorsBytes(QByteArray(header), data); };
        QTest::addRow("empty file") << QByteArray() << InferenceErrorCode::malformedFile << QString();
        // The size of 10 is given explicitly because the literal contains zero bytes, at which the
        // array would otherwise end. The header claims 255 bytes and only two follow.
        QTest::addRow("header longer than file")
            << QByteArray("\xff\x00\x00\x00\x00\x00\x00\x00{}", 10) << InferenceErrorCode::malformedFile << QString();
        QTest::addRow("header length huge") << QByteArray("\xff\xff\xff\xff\xff\xff\xff\xff{}", 10)
                                            << InferenceErrorCode::malformedFile << u"over the limit of 100 MiB"_qs;
        // The length bytes read 0x06400001 in little-endian order, which is 104857601: 100 MiB
        // plus one. The message is checked as well, so the refusal must come from the limit and
        // not from the file being too short.
        QTest::addRow("header just over the limit")
            << QByteArray("\x01\x00\x40\x06\x00\x00\x00\x00{}", 10) << InferenceErrorCode::malformedFile
            << u"the header length 104857601 is over the limit of 100 MiB"_qs;
        QTest::addRow("not json") << file("[1, 2") << InferenceErrorCode::malformedFile << QString();
        QTest::addRow("entry not object") << file(R"({"a": 3})") << InferenceErrorCode::malformedFile << QString();
        QTest::addRow("unknown dtype") << file(R"({"a":{"dtype":"F8","shape":[4],"data_offsets":[0,4]}})")
                                       << InferenceErrorCode::malformedFile << QString();
        // The range 8 to 24 has the right sixteen bytes for four floats but ends eight bytes past
        // the data.
        QTest::addRow("offset past end") << file(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[8,24]}})")
                                         << InferenceErrorCode::malformedFile << QString();
        QTest::addRow("offsets reversed") << file(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[8,4]}})")
                                          << InferenceErrorCode::malformedFile << QString();
        // Three floats need twelve bytes, and the range has sixteen.
        QTest::addRow("size disagrees with shape") << file(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,16]}})")
                                                   << InferenceErrorCode::malformedFile << QString();
        // Each range fits its own shape and lies inside the data; only the comparison of the two
        // shows that bytes 4 to 8 are claimed twice.
        QTest::addRow("overlapping ranges")
            << file(
                   R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})")
            << InferenceErrorCode::malformedFile << QString();
        // The dimensions multiply to 2^68, which a 64-bit product cannot hold, so the size has to
        // be checked while it is multiplied.
        QTest::addRow("huge shape overflows")
            << file(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,16]}})")
            << InferenceErrorCode::malformedFile << QString();
        QTest::addRow("negative dimension") << file(R"({"a":{"dtype":"U8","shape":[-16],"data_offsets":[0,16]}})")
                                            << InferenceErrorCode::malformedFile << QString();
        // The two offsets lie exactly four apart, which fits the shape, so only a check for whole
        // numbers can refuse them.
        QTest::addRow("fractional offset") << file(R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0.5,4.5]}})")
                                           << InferenceErrorCode::malformedFile << QString();
        QTest::addRow("offsets missing") << file(R"({"a":{"dtype":"U8","shape":[4]}})")
                                         << InferenceErrorCode::malformedFile << QString();
        // Header and shape agree on sixteen bytes, but the file stops after ten.
        QTest::addRow("truncated data") << safetensorsBytes(
                                               R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})",
                                               data.left(10))
                                        << InferenceErrorCode::malformedFile << QString();
    }

    void hostileSafetensors()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(InferenceErrorCode, expected);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"x.safetensors"_qs);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // Closed before the reader opens the path, so that all bytes have reached the file.
        file.close();
        QString message;
        QCOMPARE(errorCodeOf([&] { SafeTensorsFile f(path.toStdString()); }, &message), expected);
        // An empty expectation is contained in any message, so rows without a text check the code
        // alone.
        QVERIFY2(message.contains(says), qPrintable(message));
    }

    void safetensorsReadsTensors()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"x.safetensors"_qs);
        // The data holds eight zero bytes for "a" and then the four floats for "b", which is why
        // the values are copied to offset 8. Tensor "e" is empty and sits at the very end, where a
        // range of length zero is still valid.
        QByteArray data(24, '\0');
        const float values[4] = {1.5f, -2.0f, 0.25f, 8.0f};
        std::memcpy(data.data() + 8, values, sizeof values);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(safetensorsBytes(
            R"({"__metadata__":{"k":"v"},"a":{"dtype":"U8","shape":[2,4],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2,2],"data_offsets":[8,24]},"e":{"dtype":"F32","shape":[0],"data_offsets":[24,24]}})",
            data));
        file.close();
        SafeTensorsFile tensors(path.toStdString());
        // Three tensors and not four: the "__metadata__" entry is not a tensor.
        QCOMPARE(tensors.tensors().size(), std::size_t(3));
        const TensorView *b = tensors.find("b");
        QVERIFY(b);
        QCOMPARE(b->dtype, DType::f32);
        QCOMPARE(b->shape, (std::vector<int64_t>{2, 2}));
        QCOMPARE(std::memcmp(b->data.data(), values, sizeof values), 0);
        QVERIFY(!tensors.find("missing"));
        QCOMPARE(errorCodeOf([] { SafeTensorsFile f("/nonexistent/x.safetensors"); }),
                 InferenceErrorCode::unreadableFile);
    }

    void quantizeRoundTripWithinBound_data()
    {
        QTest::addColumn<MatrixFormat>("format");
        QTest::addColumn<int>("groupSize");
        for (int g : {32, 64, 128}) {
            QTest::addRow("q4 g%d", g) << MatrixFormat::q4 << g;
            QTest::addRow("q8 g%d", g) << MatrixFormat::q8 << g;
        }
    }

    void quantizeRoundTripWithinBound()
    {
        QFETCH(MatrixFormat, format);
        QFETCH(int, groupSize);
        std::mt19937 engine(3);
        std::normal_distribution<float> normal;
        const int rows = 7;
        const int cols = 256;
        std::vector<float> w(std::size_t(rows) * cols);
        for (float &v : w)
            v = normal(engine);
        w[5] = w[6] = w[7] = 0; // a flat stretch stays exact
        const auto matrix = WeightMatrix::fromFloat(w.data(), rows, cols, format, groupSize);
        std::vector<float> row(cols);
        // The highest code of the format. A group's range is divided into this many steps.
        const float levels = format == MatrixFormat::q4 ? 15 : 255;
        for (int r = 0; r < rows; ++r) {
            matrix.dequantizeRow(r, row.data());
            for (int g = 0; g < cols / groupSize; ++g) {
                const float *src = &w[std::size_t(r) * cols + g * groupSize];
                const auto [lo, hi] = std::minmax_element(src, src + groupSize);
                // Half a step, plus the fp16 rounding of the stored scale and bias.
                const float step = (*hi - *lo) / levels;
                // The second and third terms allow for the stored scale and bias. For a 4-bit
                // group from -2 to 2.5 the step is 0.3, so half a step is 0.15, the range adds 4.5
                // / 1024 or about 0.004, and the bias adds about 0.002.
                const float bound = step / 2 + step * levels / 1024 + std::fabs(*lo) / 1024 + 1e-6f;
                for (int i = 0; i < groupSize; ++i)
                    QVERIFY(std::fabs(row[g * groupSize + i] - src[i]) <= bound);
            }
        }
    }

    void mlxRepackIsIdentical_data()
    {
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("groupSize");
        QTest::addRow("4-bit") << 4 << 64;
        QTest::addRow("4-bit g32") << 4 << 32;
        QTest::addRow("8-bit") << 8 << 128;
    }

    void mlxRepackIsIdentical()
    {
        QFETCH(int, bits);
        QFETCH(int, groupSize);
        const int rows = 5;
        const int cols = 384;
        std::mt19937 engine(11);
        // Codes are packed without gaps into 32-bit words: 5 rows of 384 columns at 4 bits take
        // 240 words. Random words are valid input because every bit pattern is a code.
        std::vector<uint32_t> words(std::size_t(rows) * cols * bits / 32);
        for (auto &w : words)
            w = uint32_t(engine());
        std::vector<float> scales(std::size_t(rows) * cols / groupSize, 0.5f);
        std::vector<float> biases(scales.size(), -1.0f);
        const auto matrix = WeightMatrix::fromMlx(words, scales, biases, rows, cols, bits, groupSize);
        // The matrix may arrange the codes in its own order inside. Packing them back must give
        // the very same words, so nothing was lost or rounded on the way.
        QCOMPARE(matrix.mlxPacked(), words);
        // Element 1 of row 0 is bits [bits, 2·bits) of the first word.
        std::vector<float> row(cols);
        matrix.dequantizeRow(0, row.data());
        // For 4 bits the code is (word >> 4) & 15, and its value is scale times code plus bias: a
        // code of 6 gives 0.5 * 6 - 1 = 2.
        const uint32_t code = (words[0] >> bits) & ((1u << bits) - 1);
        QCOMPARE(row[1], 0.5f * float(code) - 1.0f);
    }

    // Fused projections: stacking keeps every row, whether the parts fill whole 16-row panels or
    // not, and matrices larger than one conversion slice (256 rows) come out whole.
    void concatenatedRowsAreKept_data()
    {
        QTest::addColumn<MatrixFormat>("format");
        QTest::addColumn<std::vector<int>>("rows");
        // 7 and 300 are not multiples of 16, so the second and third part start in the middle of a
        // panel of the result. In the next row every part is a multiple of 16 and whole panels can
        // be carried over. Both have a part of more than 256 rows.
        QTest::addRow("q4 ragged") << MatrixFormat::q4 << std::vector<int>{7, 300, 16};
        QTest::addRow("q8 panels") << MatrixFormat::q8 << std::vector<int>{32, 16, 288};
        QTest::addRow("f32") << MatrixFormat::f32 << std::vector<int>{5, 3};
    }

    void concatenatedRowsAreKept()
    {
        QFETCH(MatrixFormat, format);
        QFETCH(std::vector<int>, rows);
        const int cols = 128;
        std::mt19937 engine(9);
        std::normal_distribution<float> normal;
        std::vector<WeightMatrix> parts;
        for (int n : rows) {
            std::vector<float> w(std::size_t(n) * cols);
            for (float &v : w)
                v = normal(engine);
            parts.push_back(WeightMatrix::fromFloat(w.data(), n, cols, format, 32));
        }
        // Stacking takes pointers, so the parts stay where they are and have to exist until the
        // call returns.
        std::vector<const WeightMatrix *> pointers;
        for (const auto &part : parts)
            pointers.push_back(&part);
        const auto stacked = WeightMatrix::concatRows(pointers);
        QCOMPARE(stacked.rows(), std::accumulate(rows.begin(), rows.end(), 0));
        std::vector<float> expected(cols), actual(cols);
        int row = 0;
        for (const auto &part : parts) {
            for (int r = 0; r < part.rows(); ++r, ++row) {
                part.dequantizeRow(r, expected.data());
                stacked.dequantizeRow(row, actual.data());
                // Exact equality, because stacking may move the codes but must not round the
                // weights a second time.
                QCOMPARE(actual, expected);
            }
        }
    }

    // The integer kernels (AVX2 everywhere, AVX-512 VNNI where the CPU has it) against exact float
    // dequantisation, including batch sizes that leave a partial tile and the split-group layout
    // of group size 32.
    void fastKernelsMatchReference_data()
    {
        QTest::addColumn<QByteArray>("kernels");
        QTest::addColumn<MatrixFormat>("format");
        QTest::addColumn<int>("groupSize");
        QTest::addColumn<int>("batch");
        // Every combination of kernels, format, group size and batch gets its own row, also on a
        // machine that cannot run the VNNI half; those rows are skipped when they run.
        for (const QByteArray &kernels : {QByteArray("AVX2"), QByteArray("AVX-512 VNNI")})
            for (MatrixFormat format : {MatrixFormat::q4, MatrixFormat::q8, MatrixFormat::f32})
                for (int g : {32, 64, 128})
                    for (int batch : {1, 3, 9})
                        QTest::addRow("%s %s g%d batch %d", kernels.constData(),
                                      format == MatrixFormat::q4   ? "q4"
                                      : format == MatrixFormat::q8 ? "q8"
                                                                   : "f32",
                                      g, batch)
                            << kernels << format << g << batch;
    }

    void fastKernelsMatchReference()
    {
        QFETCH(QByteArray, kernels);
        QFETCH(MatrixFormat, format);
        QFETCH(int, groupSize);
        QFETCH(int, batch);
        const KernelChoice choice(kernels);
        // After the choice, kernelName() tells what will really run. On a CPU without VNNI it
        // stays at the other name, and the row is skipped instead of testing the AVX2 kernels
        // twice.
        if (kernels != WeightMatrix::kernelName())
            QSKIP("This CPU has no AVX-512 VNNI");
        // 37 rows are two full panels of 16 and a third with 5. 640 columns divide evenly by each
        // of the group sizes 32, 64 and 128.
        const int rows = 37;
        const int cols = 640;
        std::mt19937 engine(5);
        std::normal_distribution<float> normal;
        std::vector<float> w(std::size_t(rows) * cols);
        std::vector<float> x(std::size_t(batch) * cols);
        // The shift gives the weights a mean that is not zero, so that errors in the part of the
        // product that comes from the groups' biases do not average out.
        for (float &v : w)
            v = normal(engine) + 0.3f;
        for (float &v : x)
            v = normal(engine);
        const auto matrix = WeightMatrix::fromFloat(w.data(), rows, cols, format, groupSize);
        std::vector<float> fast(std::size_t(batch) * rows);
        std::vector<float> exact(fast.size());
        QuantizedActivations scratch;
        matrix.multiply(x.data(), batch, fast.data(), rows, ThreadPool::shared(), scratch);
        // The reference multiplies the same quantised matrix by way of exact floats. The weight
        // rounding is thus the same on both sides, and only the rounding of the activations is
        // left to bound.
        matrix.multiplyReference(x.data(), batch, exact.data(), rows);
        for (int m = 0; m < batch; ++m) {
            double norm = 0;
            for (int k = 0; k < cols; ++k)
                norm += double(x[std::size_t(m) * cols + k]) * x[std::size_t(m) * cols + k];
            double rowNorm = 0;
            for (int k = 0; k < cols; ++k)
                rowNorm = std::max(rowNorm, double(std::fabs(w[k])) + 1);
            // Activation rounding: at most half a step (max/127) per element.
            const double bound = format == MatrixFormat::f32 ? 1e-3 : 4.0 * std::sqrt(norm) * rowNorm / 127.0 * 0.5;
            for (int n = 0; n < rows; ++n)
                QVERIFY2(std::fabs(fast[std::size_t(m) * rows + n] - exact[std::size_t(m) * rows + n]) <= bound,
                         qPrintable(QStringLiteral("%1 vs %2")
                                        .arg(fast[std::size_t(m) * rows + n])
                                        .arg(exact[std::size_t(m) * rows + n])));
        }
    }

    // The batched kernel (tiles of panel pairs by several rows, or of panel groups on AVX2) against
    // the one-row kernel, row by row: both sum the same integer products, so they agree to float
    // rounding. Row counts leave a last pair of one panel, a short last group and a part-filled
    // panel; batch sizes leave every partial row tile.
    void batchedProductMatchesOneRowPath_data()
    {
        QTest::addColumn<MatrixFormat>("format");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("groupSize");
        QTest::addColumn<int>("batch");
        QTest::addColumn<QByteArray>("kernels");
        const std::pair<MatrixFormat, const char *> formats[] = {{MatrixFormat::q4, "q4"}, {MatrixFormat::q8, "q8"}};
        for (const QByteArray &kernels : {QByteArray("AVX2"), QByteArray("AVX-512 VNNI")}) {
            for (const auto &[format, name] : formats)
                for (int rows : {5, 16, 37, 48})
                    for (int batch : {1, 2, 17, 512})
                        QTest::addRow("%s %s %d rows, batch %d", kernels.constData(), name, rows, batch)
                            << format << rows << 64 << batch << kernels;
            QTest::addRow("%s q4 groups of 32", kernels.constData()) << MatrixFormat::q4 << 37 << 32 << 7 << kernels;
            QTest::addRow("%s q4 groups of 128", kernels.constData()) << MatrixFormat::q4 << 37 << 128 << 7 << kernels;
            QTest::addRow("%s q8 groups of 32", kernels.constData()) << MatrixFormat::q8 << 37 << 32 << 7 << kernels;
            // Enough panels that each row tile runs over several of them (on the tests' four
            // threads), the last group short and its panel part-filled.
            QTest::addRow("%s q4 39 panels, batch 13", kernels.constData())
                << MatrixFormat::q4 << 620 << 64 << 13 << kernels;
            // Few panels against a batch cut into blocks of rows, the last block shorter.
            QTest::addRow("%s q8 37 rows, batch 61", kernels.constData()) << MatrixFormat::q8 << 37 << 64 << 61 << kernels;
        }
    }

    void batchedProductMatchesOneRowPath()
    {
        QFETCH(MatrixFormat, format);
        QFETCH(int, rows);
        QFETCH(int, groupSize);
        QFETCH(int, batch);
        QFETCH(QByteArray, kernels);
        const KernelChoice choice(kernels);
        if (kernels != WeightMatrix::kernelName())
            QSKIP("This CPU has no AVX-512 VNNI");
        const int cols = 384;
        // The seed depends on the row's sizes, so each combination has its own data but the same
        // data on every run.
        std::mt19937 engine(std::uint32_t(rows * 1000 + batch));
        std::normal_distribution<float> normal;
        std::vector<float> w(std::size_t(rows) * cols);
        std::vector<float> x(std::size_t(batch) * cols);
        for (float &v : w)
            v = normal(engine) + 0.3f;
        for (float &v : x)
            v = normal(engine);
        const auto matrix = WeightMatrix::fromFloat(w.data(), rows, cols, format, groupSize);
        // Output rows wider than the matrix: nothing may be written past a row's own outputs.
        const int ldy = rows + 3;
        // The fill value marks places that nothing has written. Any other number found in the
        // three spare columns afterwards was put there by the kernel.
        std::vector<float> batched(std::size_t(batch) * ldy, -7.0f);
        QuantizedActivations scratch;
        matrix.multiply(x.data(), batch, batched.data(), ldy, ThreadPool::shared(), scratch);
        std::vector<float> single(static_cast<std::size_t>(rows));
        for (int m = 0; m < batch; ++m) {
            // A batch of one takes the one-row path. Its results are the yardstick for the row of
            // the same number in the batched output.
            matrix.multiply(x.data() + std::size_t(m) * cols, 1, single.data(), rows, ThreadPool::shared(), scratch);
            for (int n = 0; n < rows; ++n) {
                const float got = batched[std::size_t(m) * ldy + n];
                // The allowed difference grows with the value but does not shrink below 1e-4,
                // since sums near zero may lose relative precision when the order of addition
                // changes.
                QVERIFY2(std::fabs(got - single[n]) <= 1e-4f * (1.0f + std::fabs(single[n])),
                         qPrintable(QStringLiteral("row %1 output %2: %3 vs %4").arg(m).arg(n).arg(got).arg(single[n])));
            }
            for (int n = rows; n < ldy; ++n)
                QCOMPARE(batched[std::size_t(m) * ldy + n], -7.0f);
        }
    }

    // The feed-forward of one row, with the activation applied and quantised by each thread for its
    // own rows, against the three steps one after another. Widths leave units spread unevenly over
    // the threads, and a single unit of two blocks (down's groups of 128).
    void gatedProductMatchesSeparateSteps_data()
    {
        QTest::addColumn<MatrixFormat>("format");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("downGroup");
        QTest::addColumn<QByteArray>("kernels");
        for (const QByteArray &kernels : {QByteArray("AVX2"), QByteArray("AVX-512 VNNI")}) {
            // A width of 1216 is nineteen blocks of 64, which four threads cannot share equally.
            // With down groups of 32 a block holds two groups, and with groups of 128 the whole
            // width of the last row is a single group over two blocks.
            QTest::addRow("%s q4 uneven units", kernels.constData()) << MatrixFormat::q4 << 1216 << 64 << kernels;
            QTest::addRow("%s q8 uneven units", kernels.constData()) << MatrixFormat::q8 << 1216 << 64 << kernels;
            QTest::addRow("%s q4 down groups of 32", kernels.constData()) << MatrixFormat::q4 << 320 << 32 << kernels;
            QTest::addRow("%s q4 one unit of 128", kernels.constData()) << MatrixFormat::q4 << 128 << 128 << kernels;
        }
    }

    void gatedProductMatchesSeparateSteps()
    {
        QFETCH(MatrixFormat, format);
        QFETCH(int, width);
        QFETCH(int, downGroup);
        QFETCH(QByteArray, kernels);
        const KernelChoice choice(kernels);
        if (kernels != WeightMatrix::kernelName())
            QSKIP("This CPU has no AVX-512 VNNI");
        const int hidden = 192;
        std::mt19937 engine(std::uint32_t(width + downGroup));
        std::normal_distribution<float> normal;
        auto random = [&](std::size_t n) {
            std::vector<float> v(n);
            for (float &value : v)
                value = normal(engine);
            return v;
        };
        // The gate and up projections are stacked in one matrix: the first width rows are the gate
        // and the next width rows are up. One product with x therefore gives both halves next to
        // each other.
        const auto gateUpWeights = random(std::size_t(2 * width) * hidden);
        const auto downWeights = random(std::size_t(hidden) * width);
        const auto x = random(hidden);
        const auto gateUp = WeightMatrix::fromFloat(gateUpWeights.data(), 2 * width, hidden, format, 64);
        const auto down = WeightMatrix::fromFloat(downWeights.data(), hidden, width, format, downGroup);
        ThreadPool &pool = ThreadPool::shared();

        QuantizedActivations scratch, feedForward;
        std::vector<float> both(2 * std::size_t(width)), activation(static_cast<std::size_t>(width)), expected(hidden);
        // The three separate steps: multiply by the stacked matrix, combine the halves with the
        // activation, multiply by down. Each has finished for the whole width before the next
        // begins.
        gateUp.multiply(x.data(), 1, both.data(), 2 * width, pool, scratch);
        kernels::siluMul(both.data(), both.data() + width, activation.data(), width);
        down.multiply(activation.data(), 1, expected.data(), hidden, pool, scratch);

        // The output starts with a value that the product will hardly give, so an element left
        // unwritten by a thread would show up as wrong.
        std::vector<float> got(hidden, -7.0f), gateUpScratch(both.size()), activationScratch(activation.size());
        // The same work in one call. It is given two stores for quantised activations, one for the
        // input and one for the result of the activation, because the second is filled while the
        // first product belongs to the same region.
        gateUp.multiplyGated(x.data(), 1, kernels::siluMul, down, got.data(), hidden, gateUpScratch.data(),
                             activationScratch.data(), pool, scratch, feedForward);
        for (int n = 0; n < hidden; ++n)
            QVERIFY2(std::fabs(got[n] - expected[n]) <= 1e-5f * (1.0f + std::fabs(expected[n])),
                     qPrintable(QStringLiteral("output %1: %2 vs %3").arg(n).arg(got[n]).arg(expected[n])));
    }

    // Attention of a block of queries (two matrix products, masked) against one query at a time,
    // which the test above checks against double precision: whole prompts, a block after cached
    // positions, sliding windows shorter than the block, a cache held from a later position, and
    // several heads of one group attended together (each must keep its own query and output).
    void blockAttentionMatchesOneQueryAtATime_data()
    {
        QTest::addColumn<int>("headDim");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("window");
        QTest::addColumn<int>("keyStart");
        QTest::addColumn<int>("heads");
        // A window of 1000 is larger than every length in the table and so has no effect; these
        // rows test the plain causal mask.
        for (int hd : {64, 20})
            for (int count : {1, 2, 17})
                QTest::addRow("head %d, %d queries from 0", hd, count) << hd << count << 0 << 1000 << 0 << 1;
        QTest::addRow("after 30 cached") << 128 << 16 << 30 << 1000 << 0 << 1;
        QTest::addRow("window 8 inside the block") << 64 << 17 << 0 << 8 << 0 << 1;
        QTest::addRow("window 8 after 40 cached") << 64 << 16 << 40 << 8 << 0 << 1;
        // Position 33 is the earliest this block can need: with a window of 8 the first query, at
        // position 40, sees 33 to 40. The cache thus starts exactly where the first window does.
        QTest::addRow("cache from position 33") << 32 << 16 << 40 << 8 << 33 << 1;
        QTest::addRow("3 heads, 17 queries from 0") << 20 << 17 << 0 << 1000 << 0 << 3;
        QTest::addRow("8 heads after 30 cached") << 64 << 16 << 30 << 1000 << 0 << 8;
        QTest::addRow("2 heads, window 8 after 40 cached") << 32 << 16 << 40 << 8 << 33 << 2;
    }

    void blockAttentionMatchesOneQueryAtATime()
    {
        QFETCH(int, headDim);
        QFETCH(int, count);
        QFETCH(int, position);
        QFETCH(int, window);
        QFETCH(int, keyStart);
        QFETCH(int, heads);
        const int end = position + count;
        // Both strides are wider than the heads need. A kernel that packed the rows tightly, or
        // took the head size for the stride, would read or write in the wrong places.
        const std::size_t queryStride = std::size_t(headDim) * (heads + 2) + 5;
        const std::size_t outStride = std::size_t(headDim) * heads + 3;
        std::mt19937 engine(std::uint32_t(headDim + count * 7 + position));
        std::normal_distribution<float> normal;
        // Row r of the keys belongs to position keyStart + r, and the last row to the last query
        // of the block. The later queries' keys are therefore present, and the mask has to hide
        // them from the earlier queries.
        std::vector<float> queries(queryStride * count), keys(std::size_t(end - keyStart) * headDim),
            values(keys.size());
        for (auto *v : {&queries, &keys, &values})
            for (float &e : *v)
                e = normal(engine);
        const float scale = 1.0f / std::sqrt(float(headDim));
        // The kernel itself tells how much working space it needs for this shape, so the caller
        // need not know its layout.
        std::vector<float> scores(kernels::attendBlockScratch(count, position, window, heads, headDim));
        std::vector<float> out(outStride * count, -7.0f);
        kernels::attendBlock(queries.data(), queryStride, count, position, keys.data(), values.data(),
                             std::size_t(headDim), keyStart, headDim, window, scale, scores.data(), out.data(),
                             outStride, heads);
        std::vector<float> rowScores(static_cast<std::size_t>(end)), expected(static_cast<std::size_t>(headDim));
        for (int i = 0; i < count; ++i) {
            // A query sees at most window positions, itself included. The query at position 40
            // with a window of 8 starts at 40 + 1 - 8 = 33, and with keyStart 33 that is row 0 of
            // the keys.
            const int first = std::max(0, position + i + 1 - window);
            const std::size_t from = std::size_t(first - keyStart) * headDim;
            for (int g = 0; g < heads; ++g) {
                // All heads of the group share these keys and values and differ only in their
                // query, which lies headDim values after the one before. The number of keys goes
                // up to and including the query's own position.
                kernels::attend(queries.data() + i * queryStride + g * headDim, keys.data() + from,
                                values.data() + from, position + i + 1 - first, headDim, std::size_t(headDim), scale,
                                rowScores.data(), expected.data());
                for (int d = 0; d < headDim; ++d)
                    QVERIFY2(std::fabs(out[i * outStride + g * headDim + d] - expected[d]) < 1e-5f,
                             qPrintable(QStringLiteral("query %1, head %2, element %3").arg(i).arg(g).arg(d)));
            }
            // The three spare values at the end of each output row must keep their fill value.
            for (std::size_t d = std::size_t(headDim) * heads; d < outStride; ++d)
                QCOMPARE(out[i * outStride + d], -7.0f);
        }
    }

    // RoPE rotates by the position, so a query–key product depends only on their distance.
    void ropeDependsOnRelativePosition()
    {
        const int hd = 64;
        std::mt19937 engine(2);
        std::normal_distribution<float> normal;
        std::vector<float> q(hd), k(hd);
        for (int i = 0; i < hd; ++i) {
            q[i] = normal(engine);
            k[i] = normal(engine);
        }
        // Takes the vector by value, so q and k themselves stay unrotated and can be turned to
        // several positions.
        auto rotated = [&](std::vector<float> v, int position) {
            std::vector<float> cos(hd / 2), sin(hd / 2);
            kernels::ropeTable(position, hd, 10000.0f, cos.data(), sin.data());
            kernels::applyRope(v.data(), hd, cos.data(), sin.data());
            return v;
        };
        // The first two products have positions four apart, 7 and 3 or 1007 and 1003, and must
        // agree. The third has a distance of five and must differ, which rules out a rotation that
        // does nothing.
        const float near = kernels::dot(rotated(q, 7).data(), rotated(k, 3).data(), hd);
        const float far = kernels::dot(rotated(q, 1007).data(), rotated(k, 1003).data(), hd);
        const float other = kernels::dot(rotated(q, 8).data(), rotated(k, 3).data(), hd);
        QVERIFY(std::fabs(near - far) < 1e-3f);
        QVERIFY(std::fabs(near - other) > 1e-3f);
        // At position 0 all angles are zero, so the vector must come back unchanged to the last
        // bit.
        QCOMPARE(rotated(q, 0), q);
    }

    // Partial rotary embedding: the turning pairs match the full table, the others stay put.
    void ropeTurnsOnlyTheFirstPairs()
    {
        const int hd = 64;
        // The second pair of tables starts at -5, so entries that the call leaves alone would be
        // noticed. The pairs that do not turn must be written as cosine 1 and sine 0, which is a
        // rotation by nothing.
        std::vector<float> fullCos(hd / 2), fullSin(hd / 2), cos(hd / 2, -5.0f), sin(hd / 2, -5.0f);
        kernels::ropeTable(37, hd, 10000.0f, fullCos.data(), fullSin.data());
        // The last argument is the number of pairs that turn: 8 of the 32 here. Their angles must
        // equal those of the full table and not be spread anew over the smaller number.
        kernels::ropeTable(37, hd, 10000.0f, cos.data(), sin.data(), 8);
        for (int i = 0; i < hd / 2; ++i) {
            QCOMPARE(cos[i], i < 8 ? fullCos[i] : 1.0f);
            QCOMPARE(sin[i], i < 8 ? fullSin[i] : 0.0f);
        }
    }

    void smallKernels()
    {
        std::vector<float> x{1, 2, 3, 4};
        kernels::softmax(x.data(), 4);
        QVERIFY(std::fabs(x[0] + x[1] + x[2] + x[3] - 1) < 1e-6f);
        // Neighbouring inputs differ by 1, so their probabilities differ by a factor of e.
        QVERIFY(std::fabs(x[3] / x[2] - std::exp(1.0f)) < 1e-4f);
        // exp(1000) is far beyond a float. The result of one half each is possible only if the
        // largest value is subtracted before the exponential.
        std::vector<float> big{1000, 1000};
        kernels::softmax(big.data(), 2);
        QCOMPARE(big[0], 0.5f);

        std::vector<float> v{3, 4};
        const std::vector<float> w{1, 2};
        // The mean square of 3 and 4 is 12.5. Each value is divided by its root and multiplied by
        // its weight, which gives 3 * 1 and 4 * 2 over sqrt(12.5). Input and output are the same
        // array, so the kernel must work in place.
        kernels::rmsNorm(v.data(), w.data(), v.data(), 2, 0);
        QVERIFY(std::fabs(v[0] - 3 / std::sqrt(12.5f)) < 1e-6f);
        QVERIFY(std::fabs(v[1] - 8 / std::sqrt(12.5f)) < 1e-6f);

        const std::vector<float> ones(4, 1.0f);
        std::vector<float> gelu{-1, 0, 1, 3};
        std::vector<float> geluExact = gelu;
        // With a factor of one this is the bare activation, again computed in place. The tanh form
        // is an approximation of the erf form, so the two are compared only to 1e-3.
        kernels::geluTanhMul(gelu.data(), ones.data(), gelu.data(), 4);
        kernels::geluErf(geluExact.data(), 4);
        // At 1 the exact form equals the normal distribution function at 1, about 0.8413447.
        QVERIFY(std::fabs(geluExact[2] - 0.8413447f) < 1e-6f);
        for (int i = 0; i < 4; ++i)
            QVERIFY(std::fabs(gelu[i] - geluExact[i]) < 1e-3f);
        // Whole vectors and a tail, against the formula.
        std::vector<float> gate(53), up(53), both(53);
        // 53 values are six vectors of eight and a tail of five. The gate runs from about -4.3 to
        // 4.3, over the curved part of the activation, and the factors repeat every five places,
        // so that a shift between the arrays would show.
        for (int i = 0; i < 53; ++i) {
            gate[std::size_t(i)] = float(i - 26) / 6.0f;
            up[std::size_t(i)] = 1.0f + float(i % 5);
        }
        kernels::geluTanhMul(gate.data(), up.data(), both.data(), 53);
        for (std::size_t i = 0; i < 53; ++i) {
            const float v = gate[i];
            // The constant is sqrt(2 / pi) from the tanh form of the activation.
            const float expected = 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v))) * up[i];
            QVERIFY2(std::fabs(both[i] - expected) < 1e-5f * (1.0f + std::fabs(expected)), qPrintable(QString::number(i)));
        }
        const float g = 2, u = 3;
        float out = 0;
        kernels::siluMul(&g, &u, &out, 1);
        // 2 / (1 + exp(-2)) is about 1.7616, and times 3 that is about 5.2848.
        QVERIFY(std::fabs(out - 3 * 2 / (1 + std::exp(-2.0f))) < 1e-6f);
    }

    // The greedy pick: the first of equal maxima wherever the lanes and the tail put them; NaN
    // is never picked.
    void argmaxPicksTheFirstLargest_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QList<int>>("tops"); // positions holding the largest value
        QTest::addColumn<QList<int>>("nans");
        QTest::addColumn<int>("expected");
        // With eight lanes, 37 values leave a tail from 32 on, so 13 lies in the vector part and
        // 35 in the tail. Positions 50 and 10 share lane 2, while 15 and 9 are in lanes 7 and 1,
        // where a search by lane would come to the later lane second and a search by position must
        // still find 9.
        QTest::newRow("one in the vector part") << 37 << QList<int>{13} << QList<int>{} << 13;
        QTest::newRow("one in the tail") << 37 << QList<int>{35} << QList<int>{} << 35;
        QTest::newRow("ties in one lane") << 64 << QList<int>{50, 10} << QList<int>{} << 10;
        QTest::newRow("ties across lanes, later lane first") << 64 << QList<int>{15, 9} << QList<int>{} << 9;
        QTest::newRow("tie between vector part and tail") << 19 << QList<int>{17, 3} << QList<int>{} << 3;
        QTest::newRow("NaN ahead of the largest") << 40 << QList<int>{30} << QList<int>{0, 8, 39} << 30;
        QTest::newRow("shorter than a lane") << 5 << QList<int>{4} << QList<int>{0} << 4;
        // A negative entry stands for the whole array. With nothing to pick, and likewise for an
        // empty array, the answer is 0.
        QTest::newRow("every value NaN") << 20 << QList<int>{} << QList<int>{-1} << 0;
        QTest::newRow("empty") << 0 << QList<int>{} << QList<int>{} << 0;
    }

    void argmaxPicksTheFirstLargest()
    {
        QFETCH(int, length);
        QFETCH(QList<int>, tops);
        QFETCH(QList<int>, nans);
        QFETCH(int, expected);
        std::mt19937 engine(3);
        std::uniform_real_distribution<float> value(-5.0f, 5.0f);
        std::vector<float> x(static_cast<std::size_t>(length));
        for (float &v : x)
            v = value(engine);
        // The random values stay within 5 of zero, so 9 is the clear maximum at every listed
        // position. NaN is written afterwards.
        for (int t : tops)
            x[std::size_t(t)] = 9.0f;
        for (int n : nans)
            if (n < 0)
                std::fill(x.begin(), x.end(), std::numeric_limits<float>::quiet_NaN());
            else
                x[std::size_t(n)] = std::numeric_limits<float>::quiet_NaN();
        QCOMPARE(kernels::argmax(x.data(), length), expected);

        // Negative infinity everywhere is a tie of all positions.
        std::fill(x.begin(), x.end(), -std::numeric_limits<float>::infinity());
        // The negative infinities are a check on the starting value: a search that begins at minus
        // infinity must still answer with the first position.
        QCOMPARE(kernels::argmax(x.data(), length), 0);
    }

    // The vector paths (8 at a time) and the scalar tail against double precision, over lengths
    // that leave every tail size, with values far apart (softmax underflow) and past erf's range.
    void vectorKernelsMatchDoublePrecision()
    {
        std::mt19937 engine(11);
        std::normal_distribution<float> normal(0.0f, 3.0f);
        // 1 and 7 use the tail alone, 8 a single vector, 9 one vector and one value more, 31 the
        // longest tail, and 1500 many vectors with a tail of four.
        for (int n : {1, 7, 8, 9, 31, 1500}) {
            std::vector<float> x(n);
            for (float &v : x)
                v = normal(engine);
            // For a length of 1 both assignments hit the same element and 6.5 stays.
            x[0] = -90.0f; // underflows to about zero against the others
            x[n - 1] = 6.5f;
            std::vector<double> expected(n);
            // The reference subtracts the maximum as well, so its largest term is exactly 1 and
            // nothing overflows.
            double top = *std::max_element(x.begin(), x.end()), sum = 0;
            for (int i = 0; i < n; ++i)
                sum += expected[i] = std::exp(double(x[i]) - top);
            std::vector<float> soft = x;
            kernels::softmax(soft.data(), n);
            for (int i = 0; i < n; ++i)
                QVERIFY2(std::fabs(soft[i] - expected[i] / sum) <= 1e-6 * (expected[i] / sum) + 1e-9,
                         qPrintable(QStringLiteral("softmax n=%1 i=%2").arg(n).arg(i)));

            std::vector<float> gelu = x;
            kernels::geluErf(gelu.data(), n);
            for (int i = 0; i < n; ++i) {
                const double v = x[i];
                // The definition of the activation, written with the library's double-precision
                // erf.
                const double want = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
                // Within 1e-6 absolute (the float form with std::erf: 4.5e-7) plus the result's rounding.
                QVERIFY2(std::fabs(gelu[i] - want) <= 1e-6 + 2e-7 * std::fabs(want),
                         qPrintable(QStringLiteral("gelu n=%1 x=%2").arg(n).arg(v)));
            }
        }
        // Eight values fill one vector and the last stands in the tail, so both paths meet minus
        // infinity. The share of the value 4 is about 54.6 / 86.8, or 0.63, hence the bound of
        // 0.6.
        std::vector<float> inf{-INFINITY, 0.0f, -INFINITY, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, -INFINITY};
        kernels::softmax(inf.data(), int(inf.size()));
        QVERIFY(inf[0] < 1e-30f && inf[8] < 1e-30f && inf[7] > 0.6f);
    }

    // Attention of one head over fp32 and fp16 caches against double precision: the 64-wide
    // register path, other widths (with a tail past the last 8), lengths below and past 8 keys.
    void attentionMatchesDoublePrecision_data()
    {
        QTest::addColumn<int>("headDim");
        QTest::addColumn<int>("length");
        for (int hd : {64, 128, 20})
            for (int length : {1, 7, 8, 37})
                QTest::addRow("head %d, %d keys", hd, length) << hd << length;
    }

    void attentionMatchesDoublePrecision()
    {
        // A decoder of its own, so that the kernel's conversion is not judged by itself. A half
        // has ten fraction bits and five exponent bits: 0x3C00 has exponent 15 and fraction 0,
        // giving 1024 * 2^-10 = 1. An exponent of 0 marks the tiny values without the implied
        // leading bit.
        auto fromHalf = [](std::uint16_t h) {
            const int exponent = (h >> 10) & 31;
            const float magnitude =
                exponent == 0 ? std::ldexp(float(h & 1023), -24) : std::ldexp(float((h & 1023) | 1024), exponent - 25);
            return h & 0x8000 ? -magnitude : magnitude;
        };
        QFETCH(int, headDim);
        QFETCH(int, length);
        // Eight unused values lie between one row and the next, filled with random numbers, so a
        // kernel that ignored the stride would use wrong data.
        const std::size_t stride = std::size_t(headDim) + 8; // rows apart, as in a shared cache
        std::mt19937 engine(std::uint32_t(headDim * 100 + length));
        std::normal_distribution<float> normal;
        std::vector<float> q(headDim), keys(stride * length), values(stride * length);
        for (float &v : q)
            v = normal(engine);
        for (float &v : keys)
            v = normal(engine);
        for (float &v : values)
            v = normal(engine);
        std::vector<std::uint16_t> halfKeys(keys.size()), halfValues(values.size());
        kernels::toHalf(keys.data(), halfKeys.data(), int(keys.size()));
        kernels::toHalf(values.data(), halfValues.data(), int(values.size()));
        const float scale = 1.0f / std::sqrt(float(headDim));

        // The reference reads the keys and values each path reads (fp16 rounded for the half path).
        auto reference = [&](const std::vector<float> &k, const std::vector<float> &v) {
            std::vector<double> w(length), out(headDim, 0.0);
            // Starts below any score that can occur, so the first key always sets it.
            double top = -1e300, sum = 0;
            for (int t = 0; t < length; ++t) {
                double dot = 0;
                for (int i = 0; i < headDim; ++i)
                    dot += double(q[i]) * k[t * stride + i];
                w[t] = dot * scale;
                top = std::max(top, w[t]);
            }
            for (int t = 0; t < length; ++t)
                sum += w[t] = std::exp(w[t] - top);
            for (int t = 0; t < length; ++t)
                for (int i = 0; i < headDim; ++i)
                    out[i] += w[t] / sum * v[t * stride + i];
            return out;
        };
        // These arrays hold what the fp16 path really sees. The rounding of the cache is thereby
        // taken out of the comparison, and the tolerance can be as tight as for fp32.
        std::vector<float> roundedKeys(keys.size()), roundedValues(values.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            roundedKeys[i] = fromHalf(halfKeys[i]);
            roundedValues[i] = fromHalf(halfValues[i]);
        }
        std::vector<float> scores(length), out(headDim), outHalf(headDim);
        // The same scratch array serves both calls, so the second may not rely on it being clear.
        kernels::attend(q.data(), keys.data(), values.data(), length, headDim, stride, scale, scores.data(),
                        out.data());
        kernels::attendHalf(q.data(), halfKeys.data(), halfValues.data(), length, headDim, stride, scale, scores.data(),
                            outHalf.data());
        const auto want = reference(keys, values);
        const auto wantHalf = reference(roundedKeys, roundedValues);
        for (int i = 0; i < headDim; ++i) {
            QVERIFY2(std::fabs(out[i] - want[i]) < 1e-5, qPrintable(QStringLiteral("fp32 %1").arg(i)));
            QVERIFY2(std::fabs(outHalf[i] - wantHalf[i]) < 1e-5, qPrintable(QStringLiteral("fp16 %1").arg(i)));
        }
    }

    // A decoded token's attention over every head, split into slices of positions on the pool and
    // merged, against double precision: shapes that split evenly and unevenly, shared key/value
    // heads, scores far apart (the slices' maxima differ by much), and a cache short enough to stay
    // on one thread.
    void tokenAttentionMatchesDoublePrecision_data()
    {
        // groupHeads is the number of query heads that share one key/value head: 14 heads in
        // groups of 7 have two key/value heads. The lengths decide how the positions are cut into
        // slices.
        QTest::addColumn<int>("heads");
        QTest::addColumn<int>("groupHeads");
        QTest::addColumn<int>("headDim");
        QTest::addColumn<int>("length");
        QTest::addColumn<float>("spread");
        QTest::addColumn<bool>("half");
        QTest::newRow("one key/value head, fp16") << 8 << 8 << 256 << 100 << 1.0f << true;
        QTest::newRow("one key/value head, long, fp16") << 8 << 8 << 256 << 700 << 1.0f << true;
        QTest::newRow("two key/value heads, fp32") << 14 << 7 << 64 << 300 << 1.0f << false;
        QTest::newRow("uneven slices") << 4 << 2 << 128 << 391 << 1.0f << false;
        QTest::newRow("scores far apart, fp16") << 8 << 4 << 128 << 520 << 12.0f << true;
        QTest::newRow("short cache") << 4 << 4 << 64 << 20 << 1.0f << false;
        QTest::newRow("wide heads, fp16") << 8 << 8 << 512 << 150 << 1.0f << true;
        QTest::newRow("head size with a rest after its blocks") << 4 << 2 << 80 << 45 << 1.0f << false;
    }

    void tokenAttentionMatchesDoublePrecision()
    {
        QFETCH(int, heads);
        QFETCH(int, groupHeads);
        QFETCH(int, headDim);
        QFETCH(int, length);
        QFETCH(float, spread);
        QFETCH(bool, half);
        const int kvHeads = heads / groupHeads;
        // The rows of one key/value head lie together, and the next head starts after room for
        // five more positions, as in a cache that is not yet full. Taking the length for the
        // stride would land in that gap.
        const std::size_t headStride = std::size_t(length + 5) * headDim; // room after the cached rows
        std::mt19937 engine(std::uint32_t(heads * 1000 + length));
        std::normal_distribution<float> normal;
        std::vector<float> q(std::size_t(heads) * headDim), keys(kvHeads * headStride), values(keys.size());
        // Scaling the queries scales every score by the same factor. With 12 the softmax becomes
        // sharp, and a slice without the overall maximum must be weighted down correctly when the
        // slices are merged.
        for (float &v : q)
            v = normal(engine) * spread;
        for (float &v : keys)
            v = normal(engine);
        for (float &v : values)
            v = normal(engine);
        std::vector<std::uint16_t> halfKeys(keys.size()), halfValues(values.size());
        if (half) {
            // The reference reads what the fp16 path reads.
            kernels::toHalf(keys.data(), halfKeys.data(), int(keys.size()));
            kernels::toHalf(values.data(), halfValues.data(), int(values.size()));
            // The arrays are overwritten with their rounded values, so the double-precision loop
            // below uses the numbers that the fp16 call reads.
            kernels::fromHalf(halfKeys.data(), keys.data(), int(keys.size()));
            kernels::fromHalf(halfValues.data(), values.data(), int(values.size()));
        }
        const float scale = 1.0f / std::sqrt(float(headDim));
        // A pool of its own with eight threads, so the positions are cut finer than on the shared
        // pool of four.
        ThreadPool pool(8);
        std::vector<float> out(q.size());
        if (half)
            attendToken(pool, q.data(), heads, groupHeads, halfKeys.data(), halfValues.data(), headStride, length,
                        headDim, scale, out.data());
        else
            attendToken(pool, q.data(), heads, groupHeads, keys.data(), values.data(), headStride, length, headDim,
                        scale, out.data());
        // Each query head is checked by itself. With 14 heads in groups of 7, heads 0 to 6 read
        // the first key/value head and 7 to 13 the second.
        for (int h = 0; h < heads; ++h) {
            const std::size_t kv = std::size_t(h / groupHeads) * headStride;
            std::vector<double> w(length);
            double top = -1e300, sum = 0;
            for (int t = 0; t < length; ++t) {
                double dot = 0;
                for (int i = 0; i < headDim; ++i)
                    dot += double(q[std::size_t(h) * headDim + i]) * keys[kv + std::size_t(t) * headDim + i];
                top = std::max(top, w[t] = dot * scale);
            }
            for (int t = 0; t < length; ++t)
                sum += w[t] = std::exp(w[t] - top);
            for (int i = 0; i < headDim; ++i) {
                double want = 0;
                for (int t = 0; t < length; ++t)
                    want += w[t] / sum * values[kv + std::size_t(t) * headDim + i];
                const float got = out[std::size_t(h) * headDim + i];
                QVERIFY2(std::fabs(got - want) < 2e-5,
                         qPrintable(QStringLiteral("head %1, %2: %3 vs %4").arg(h).arg(i).arg(got).arg(want)));
            }
        }
    }

    // Conversion on the pool writes the same panels as conversion in order.
    void parallelConversionIsIdentical_data()
    {
        QTest::addColumn<MatrixFormat>("format");
        QTest::addRow("q4") << MatrixFormat::q4;
        QTest::addRow("q8") << MatrixFormat::q8;
        QTest::addRow("f32") << MatrixFormat::f32;
    }

    void parallelConversionIsIdentical()
    {
        QFETCH(MatrixFormat, format);
        // The slices hold 256 rows, so 1000 rows make three full ones and one of 232. That last
        // one is fourteen panels and eight rows.
        const int rows = 1000, cols = 128; // four slices, the last one short and mid-panel
        std::vector<float> w(std::size_t(rows) * cols);
        std::mt19937 engine(5);
        std::normal_distribution<float> normal;
        for (float &v : w)
            v = normal(engine);
        // The parallel conversion may call this from several threads at once. It only reads the
        // weights and writes to the caller's own buffer, so no lock is needed.
        auto source = [&](int first, int count, float *out) {
            std::copy_n(w.data() + std::size_t(first) * cols, std::size_t(count) * cols, out);
        };
        ThreadPool pool(4);
        const auto serial = WeightMatrix::fromRowSource(rows, cols, format, 64, source);
        const auto parallel = WeightMatrix::fromRowSource(rows, cols, format, 64, source, &pool);
        const auto a = serial.storage(), b = parallel.storage();
        QCOMPARE(a.size(), b.size());
        // The stored arrays themselves are compared, not the rows read back from them, so the
        // layout has to match as well.
        for (std::size_t i = 0; i < a.size(); ++i)
            QVERIFY(a[i].size() == b[i].size() && std::equal(a[i].begin(), a[i].end(), b[i].begin()));
    }

    // A cache of converted weights is read back bit for bit, and anything that makes it stale or
    // damaged reads as absent, is rebuilt by the next load and is then read again.
    void weightCacheIsTrustedOnlyWhenValid_data()
    {
        // The word chooses the damage done to a good cache. An empty word leaves it alone, and
        // that row is the only one expected to read back.
        QTest::addColumn<QString>("change");
        QTest::addRow("none") << QString();
        QTest::addRow("source rewritten") << QStringLiteral("source");
        QTest::addRow("other settings") << QStringLiteral("key");
        QTest::addRow("cut short") << QStringLiteral("truncate");
        QTest::addRow("a flipped bit") << QStringLiteral("flip");
        // The matrices' bytes are checked in slices on several threads: every slice counts.
        QTest::addRow("a flipped bit in the first matrix") << QStringLiteral("flip early");
        QTest::addRow("a flipped bit in the last slice") << QStringLiteral("flip late");
        QTest::addRow("a piece cut out, the end kept") << QStringLiteral("cut middle");
        QTest::addRow("a shape past the file's size") << QStringLiteral("huge shape");
        QTest::addRow("older layout") << QStringLiteral("version");
        QTest::addRow("not a cache") << QStringLiteral("garbage");
        QTest::addRow("empty") << QStringLiteral("empty");
    }

    void weightCacheIsTrustedOnlyWhenValid()
    {
        QFETCH(QString, change);
        QTemporaryDir dir;
        const std::filesystem::path source = (dir.path() + QStringLiteral("/model.safetensors")).toStdString();
        const std::filesystem::path cacheFile = (dir.path() + QStringLiteral("/model.cache")).toStdString();
        const QString cachePath = QString::fromStdString(cacheFile.string());
        auto writeFile = [](const QString &path, const QByteArray &bytes) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(bytes);
        };
        // The content of the source does not matter here. It is there so that the cache can be
        // tied to a file that later changes.
        writeFile(QString::fromStdString(source.string()), QByteArray(100, 'x'));

        std::vector<float> w(std::size_t(40) * 64);
        for (std::size_t i = 0; i < w.size(); ++i)
            w[i] = std::sin(float(i));
        // One matrix for each way of storing: 8-bit, 4-bit with small groups, plain floats with an
        // odd width, and one of 600 * 512 floats. The last takes 1228800 bytes, more than the 1
        // MiB from which reading is split.
        const std::map<std::string, WeightMatrix> matrices = [&] {
            std::map<std::string, WeightMatrix> m;
            m.emplace("a", WeightMatrix::fromFloat(w.data(), 40, 64, MatrixFormat::q8));
            m.emplace("b", WeightMatrix::fromFloat(w.data(), 20, 128, MatrixFormat::q4, 32));
            m.emplace("c", WeightMatrix::fromFloat(w.data(), 10, 3, MatrixFormat::f32));
            std::vector<float> big(std::size_t(600) * 512, 0.25f); // over 1 MiB, read in pieces
            m.emplace("d", WeightMatrix::fromFloat(big.data(), 600, 512, MatrixFormat::f32));
            return m;
        }();
        // Does what a load does. On a hit nothing is added; on a miss all matrices are, and
        // commit() ends both cases.
        auto build = [&](const QByteArray &key) {
            WeightCache cache(cacheFile, source, key);
            if (!cache.hit())
                for (const auto &[name, m] : matrices)
                    cache.add(name, m);
            cache.commit();
        };
        // True only if the cache opens and every matrix comes out with its stored bytes unchanged.
        // A miss at any point gives false, so the table does not depend on whether damage is
        // noticed on opening or on taking a matrix.
        auto readsBack = [&](const QByteArray &key) {
            WeightCache cache(cacheFile, source, key);
            if (!cache.hit())
                return false;
            for (const auto &[name, m] : matrices) {
                const auto got = cache.take(name, m.rows(), m.cols(), m.format(), m.groupSize());
                if (!got)
                    return false;
                const auto a = m.storage(), b = got->storage();
                for (std::size_t i = 0; i < a.size(); ++i)
                    if (!std::equal(a[i].begin(), a[i].end(), b[i].begin(), b[i].end()))
                        return false;
            }
            return true;
        };
        build("k1");
        QVERIFY(QFile::exists(cachePath));
        QVERIFY(readsBack("k1"));

        QByteArray key = "k1";
        QFile file(cachePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        file.close();
        if (change == QLatin1String("source")) {
            // The new source is one byte longer, so the change shows in the size even if both
            // writes fall within one tick of the file's time stamp.
            writeFile(QString::fromStdString(source.string()), QByteArray(101, 'y'));
        } else if (change == QLatin1String("key")) {
            key = "k2";
        } else if (change == QLatin1String("truncate")) {
            writeFile(cachePath, bytes.left(bytes.size() / 2));
        } else if (change == QLatin1String("flip")) {
            // One bit in the middle of the file is turned over. The size stays the same, so only a
            // check of the contents can notice it.
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x10);
            writeFile(cachePath, bytes);
        } else if (change == QLatin1String("flip early") || change == QLatin1String("flip late")) {
            const qsizetype at = change == QLatin1String("flip early") ? 150 : bytes.size() - 24 - 100;
            bytes[at] = char(bytes[at] ^ 0x01);
            writeFile(cachePath, bytes);
        } else if (change == QLatin1String("huge shape")) {
            // The rows of matrix "a" (after its name's length and name, and its format).
            const qsizetype at = bytes.indexOf(QByteArray::fromHex("0100000061")) + 5 + 4;
            // indexOf() gives -1 when the pattern is absent, and the sum would then be 8. The
            // check makes sure that the place was really found.
            QVERIFY(at > 9);
            // The largest 32-bit count. The size worked out from it must be compared with the file
            // before any memory is taken for it.
            const std::int32_t rows = 0x7fffffff;
            bytes.replace(at, 4, reinterpret_cast<const char *>(&rows), 4);
            writeFile(cachePath, bytes);
        } else if (change == QLatin1String("cut middle")) {
            writeFile(cachePath, bytes.remove(bytes.size() / 2, 4096));
        } else if (change == QLatin1String("version")) {
            bytes[8] = char(bytes[8] + 1);
            writeFile(cachePath, bytes);
        } else if (change == QLatin1String("garbage")) {
            writeFile(cachePath, QByteArray(bytes.size(), char(0xA5)));
        } else if (change == QLatin1String("empty")) {
            writeFile(cachePath, {});
        }
        // For "other settings" the file itself is untouched and only the key asked for has
        // changed.
        QCOMPARE(readsBack(key), change.isEmpty());
        // A wrong shape is a miss that drops the file (the next load writes it afresh).
        if (change.isEmpty()) {
            WeightCache cache(cacheFile, source, key);
            QVERIFY(cache.hit());
            // The stored matrix has 40 rows and 41 are asked for. Taking it gives nothing, and the
            // commit that follows removes the file.
            QVERIFY(!cache.take("a", 41, 64, MatrixFormat::q8, 64));
            cache.commit();
            QVERIFY(!QFile::exists(cachePath));
        }
        // From each of the damaged states, and from the removed file, one ordinary build must lead
        // back to a cache that reads in full.
        build(key);
        QVERIFY(readsBack(key));
    }

    // Every item runs exactly once, whatever the split: chunk limits, workers asleep when the
    // region starts, and a late thread (one chunk held until everything else is done: the others
    // must take over the rest of the work).
    void threadPoolCoversEveryIndexOnce_data()
    {
        // lateItem names an item whose chunk is held back until the rest is done, and asleep lets
        // the workers go to sleep first.
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("maxChunk");
        QTest::addColumn<int>("largest"); // widest chunk allowed, 0: any
        QTest::addColumn<int>("lateItem"); // -1: none
        QTest::addColumn<bool>("asleep");
        QTest::addRow("one thread") << 1 << 1001 << 0 << 0 << -1 << false;
        QTest::addRow("five threads") << 5 << 1001 << 0 << 0 << -1 << false;
        QTest::addRow("fewer items than threads") << 16 << 3 << 0 << 0 << -1 << false;
        QTest::addRow("chunk limit") << 5 << 10000 << 7 << 7 << -1 << false;
        // One item per chunk would need 200000 chunks, more than 16 bits can count. The chunks are
        // widened instead: 200000 / 65535 is a little over 3, so up to 4 items in one chunk are
        // accepted.
        QTest::addRow("past the 16-bit chunk count") << 5 << 200000 << 1 << 4 << -1 << false;
        QTest::addRow("workers asleep") << 5 << 1001 << 0 << 0 << -1 << true;
        QTest::addRow("late first chunk") << 4 << 1000 << 0 << 0 << 0 << false;
        QTest::addRow("late last chunk") << 4 << 1000 << 0 << 0 << 999 << false;
        QTest::addRow("late middle chunk, sixteen threads") << 16 << 1000 << 0 << 0 << 500 << false;
    }

    void threadPoolCoversEveryIndexOnce()
    {
        QFETCH(int, threads);
        QFETCH(int, count);
        QFETCH(int, maxChunk);
        QFETCH(int, largest);
        QFETCH(int, lateItem);
        QFETCH(bool, asleep);
        ThreadPool pool(threads);
        QCOMPARE(pool.threadCount(), threads);
        // New workers may still be spinning for work. The pause lets them fall asleep, so that the
        // region has to wake them.
        if (asleep)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<std::atomic<int>> covered(static_cast<std::size_t>(count));
        std::atomic<int> done{0};
        std::atomic<std::size_t> widest{0};
        std::atomic<bool> gaveUp{false};
        pool.parallelFor(
            std::size_t(count), 1,
            [&](std::size_t begin, std::size_t end) {
                // Raises the maximum without a lock. When another thread gets in between, the
                // exchange fails and loads that thread's value into seen, and the loop ends once
                // the stored value is at least as wide.
                std::size_t seen = widest.load();
                while (end - begin > seen && !widest.compare_exchange_weak(seen, end - begin)) { }
                if (lateItem >= 0 && begin <= std::size_t(lateItem) && std::size_t(lateItem) < end) {
                    // Only a guard against hanging: the others finish long before.
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                    // Waits for every item outside this chunk. Of 1000 items and a chunk of 100,
                    // the other 900 must be done. The own items are added to done only at the end,
                    // so the count cannot be reached by waiting on itself.
                    while (done.load() < count - int(end - begin))
                        if (std::chrono::steady_clock::now() > deadline) {
                            gaveUp = true;
                            break;
                        }
                }
                for (std::size_t i = begin; i < end; ++i)
                    ++covered[i];
                done += int(end - begin);
            },
            std::size_t(maxChunk));
        // The workers only set flags and counters, and the checks run here on the test's own
        // thread, where a failure can leave the function.
        QVERIFY(!gaveUp);
        for (const auto &c : covered)
            QCOMPARE(c.load(), 1);
        if (largest)
            QVERIFY(widest.load() <= std::size_t(largest));
    }

    // A region lasts as long as its busiest thread, so a short one is cut into a whole number of
    // chunks per thread (18 chunks on 16 threads would take as long as 32).
    void threadPoolSplitsShortRegionsEvenly_data()
    {
        // The grain sets how many chunks are allowed: 72 items by 4 are 18. That is cut to a
        // multiple of the threads, at most three for each: 18 becomes 16, 40 becomes 32 and 10000
        // becomes 48. With fewer chunks than threads, as 5 for 16, all of them stay.
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("grain");
        QTest::addColumn<int>("chunks");
        QTest::addRow("grain allows 18 of 16") << 16 << 72 << 4 << 16;
        QTest::addRow("20 items on 16 threads") << 16 << 20 << 1 << 16;
        QTest::addRow("fewer items than threads") << 16 << 3 << 1 << 3;
        QTest::addRow("grain allows 5 of 16") << 16 << 20 << 4 << 5;
        QTest::addRow("grain keeps a small region whole") << 16 << 100 << 100 << 1;
        QTest::addRow("grain allows 40 of 16") << 16 << 160 << 4 << 32;
        QTest::addRow("long region: three per thread") << 16 << 10000 << 1 << 48;
    }

    void threadPoolSplitsShortRegionsEvenly()
    {
        QFETCH(int, threads);
        QFETCH(int, count);
        QFETCH(int, grain);
        QFETCH(int, chunks);
        ThreadPool pool(threads);
        std::atomic<int> calls{0};
        std::atomic<int> covered{0};
        pool.parallelFor(std::size_t(count), std::size_t(grain), [&](std::size_t begin, std::size_t end) {
            ++calls;
            covered += int(end - begin);
        });
        QCOMPARE(calls.load(), chunks);
        QCOMPARE(covered.load(), count);
        // The count that callers plan prefetches by is the split that runs.
        QCOMPARE(pool.chunkCount(std::size_t(count), std::size_t(grain)), std::size_t(chunks));
    }

    // The pool's other contracts: nesting, errors, run(), and pools made and dropped at once.
    void threadPoolNestsRethrowsAndStops()
    {
        ThreadPool pool(5);
        // A region inside a region runs inline on the same thread.
        std::atomic<int> nestedOnOtherThread{0};
        pool.parallelFor(100, 1, [&](std::size_t, std::size_t) {
            const auto outer = std::this_thread::get_id();
            // Inline means that the inner region comes as one call with all three items on the
            // thread of the outer chunk. Waiting for other threads from inside a chunk could block
            // the pool on itself.
            pool.parallelFor(3, 1, [&](std::size_t b, std::size_t e) {
                if (e - b != 3 || std::this_thread::get_id() != outer)
                    ++nestedOnOtherThread;
            });
        });
        QCOMPARE(nestedOnOtherThread.load(), 0);
        // The first exception of a region reaches the caller, from a worker's chunk or its own, and
        // the pool keeps working afterwards.
        for (const std::size_t failing : {std::size_t(0), std::size_t(99)}) {
            // Item 0 lies in the first chunk and item 99 in the last, so the exception comes from
            // different chunks. The remaining chunks must still come to an end before the call
            // returns with the error.
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, pool.parallelFor(100, 1, [&](std::size_t b, std::size_t e) {
                if (b <= failing && failing < e)
                    throw std::runtime_error("chunk failed");
            }));
            std::atomic<int> sum{0};
            // If the failed region had left a chunk open or a worker lost, this sum would fall
            // short or the call would hang.
            pool.parallelFor(100, 1, [&](std::size_t b, std::size_t e) { sum += int(e - b); });
            QCOMPARE(sum.load(), 100);
        }
        std::vector<std::atomic<int>> indices(5);
        // Unlike parallelFor, run() calls the function once for each thread, with the thread's
        // index and the number of threads. Each index from 0 to 4 must come up exactly once.
        pool.run([&](int index, int count) {
            QCOMPARE(count, 5);
            ++indices[std::size_t(index)];
        });
        for (const auto &i : indices)
            QCOMPARE(i.load(), 1);
        // Two outside threads share the pool: their regions take turns.
        std::atomic<int> total{0};
        // This thread does not belong to the pool. It starts regions of its own while the test's
        // thread does the same, and no item of either side may be lost: 2 * 200 * 64 are 25600.
        std::thread other([&] {
            for (int r = 0; r < 200; ++r)
                pool.parallelFor(64, 1, [&](std::size_t b, std::size_t e) { total += int(e - b); });
        });
        for (int r = 0; r < 200; ++r)
            pool.parallelFor(64, 1, [&](std::size_t b, std::size_t e) { total += int(e - b); });
        other.join();
        QCOMPARE(total.load(), 2 * 200 * 64);
        // Many short regions back to back, as a decoded token runs them: a thread that arrives late
        // at one region and lands its claim in the next must still have all its work counted.
        for (const int threads : {3, 8, 16}) {
            ThreadPool busy(threads);
            std::atomic<long> items{0};
            // The sizes go round from 1 to 40 items, so a short region is followed by one of
            // another size. Forty regions hold 820 items and there are 500 rounds, so 410000 items
            // are expected.
            for (int r = 0; r < 20000; ++r)
                busy.parallelFor(std::size_t(1 + r % 40), 1, [&](std::size_t b, std::size_t e) {
                    items += long(e - b);
                });
            long expected = 0;
            for (int r = 0; r < 20000; ++r)
                expected += 1 + r % 40;
            QCOMPARE(items.load(), expected);
        }
        // A pool stopped before its workers first ran (a stop they must still see).
        for (int i = 0; i < 50; ++i)
            ThreadPool shortLived(4);
    }

    // Regions a loading thread starts under SleepBetweenRegions leave the workers asleep at once:
    // between them the workers spend only what waking costs, where a spin after each would take
    // milliseconds of every worker's processor. The work itself is still all done.
    void threadPoolSleepsBetweenLoadingRegions()
    {
        // Five threads are the caller and four workers, hence the four sleepers that the test
        // waits for.
        ThreadPool pool(5);
        // Processor time of the whole process less that of this thread, in milliseconds. What is
        // left belongs to the workers, however long the test itself spins while it waits.
        const auto workersCpu = [] {
            timespec process{}, own{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
            return (process.tv_sec - own.tv_sec) * 1e3 + (process.tv_nsec - own.tv_nsec) / 1e6;
        };
        // The workers have to be asleep before the first measurement, or their start would be
        // charged to the first region.
        QTRY_COMPARE_WITH_TIMEOUT(pool.sleepingWorkers(), 4, 10000);
        std::atomic<int> items{0};
        double spent = 0;
        {
            // The setting lasts as long as this object, so the braces mark where it ends.
            const ThreadPool::SleepBetweenRegions quiet;
            for (int r = 0; r < 40; ++r) {
                const double before = workersCpu();
                pool.parallelFor(64, 1, [&](std::size_t b, std::size_t e) { items += int(e - b); });
                // Until every worker is asleep again (a spinning one would not be).
                QTRY_COMPARE_WITH_TIMEOUT(pool.sleepingWorkers(), 4, 10000);
                // Added only after all workers sleep again, so a spin after the region would fall
                // inside the measured span.
                spent += workersCpu() - before;
            }
        }
        QCOMPARE(items.load(), 40 * 64);
        // A spin of a few milliseconds per worker and region would come to hundreds.
        QVERIFY2(spent < 20.0, qPrintable(QStringLiteral("workers spent %1 ms").arg(spent)));
        // Outside the scope, regions run as before.
        pool.parallelFor(64, 1, [&](std::size_t b, std::size_t e) { items += int(e - b); });
        QCOMPARE(items.load(), 41 * 64);
    }
};

// No test here needs a window, so the program runs without a display.
QTEST_GUILESS_MAIN(TestInference)
#include "tst_inference.moc"
