#include "TinyModel.h"

#include "platform/inference/Model.h"
#include "platform/inference/Session.h"
#include "platform/llm/ChatSession.h"
#include "platform/llm/LanguageModelError.h"
#include "platform/llm/LanguageModelRuntime.h"
#include "platform/llm/ModelDownloader.h"
#include "platform/llm/ModelLocator.h"
#include "support/Async.h"
#include "tests/shared/TestTasks.h"

#include <QCoroTask>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>

using namespace quorvel;
using namespace quorvel::llm;

Q_DECLARE_METATYPE(tiny::Family)

namespace {

const QString kAnswer = QStringLiteral("Quick fox!");

std::shared_ptr<ModelContainer> load(const QString &folder, LanguageModelRuntime::LoadOptions options = {})
{
    return runTask(LanguageModelRuntime::loadContainer(ModelConfiguration::fromDirectory(folder), options));
}

template <typename F> LanguageModelError errorOf(F &&work)
{
    try {
        work();
    } catch (const LanguageModelException &e) {
        return e.code();
    }
    qFatal("no LanguageModelException was thrown");
}

/// A network that always proposes the same letter and takes `stepDelay` per token.
class SlowBackend final : public LanguageModelBackend
{
public:
    struct Stream final : DecodingStream {
        const SlowBackend *owner;
        int used = 0;
        int cap;
        std::vector<float> logits;
        Stream(const SlowBackend *o, int c)
            : owner(o)
            , cap(c)
            , logits(size_t(o->vocab), 0.0f)
        {
            logits[size_t(tiny::byteToken('a'))] = 10.0f;
        }
        std::span<const float> prefill(std::span<const int32_t> tokens, std::stop_token) override
        {
            used += int(tokens.size());
            return logits;
        }
        std::span<const float> step(int32_t) override
        {
            std::this_thread::sleep_for(owner->stepDelay);
            ++owner->steps;
            ++used;
            return logits;
        }
        void truncate(int length) override { used = std::min(used, length); }
        int length() const override { return used; }
        int capacity() const override { return cap; }
        std::size_t bytes() const override { return 1024; }
    };

    int vocab = 400;
    std::chrono::milliseconds stepDelay{20};
    mutable std::atomic<int> steps{0};

    int vocabularySize() const override { return vocab; }
    std::vector<int32_t> endOfSequenceTokens() const override { return {tiny::kImEnd}; }
    int contextLength() const override { return 0; }
    std::size_t weightBytes() const override { return 0; }
    std::size_t streamBytes(int) const override { return 1024; }
    mutable std::atomic<int> streamsOpened{0};
    std::unique_ptr<DecodingStream> openStream(int capacity, std::size_t) const override
    {
        ++streamsOpened;
        return std::make_unique<Stream>(this, capacity);
    }
};

class FakeDownloader final : public ModelDownloader
{
public:
    QString folder;
    QString repository, revision;
    QStringList patterns;
    QCoro::Task<QString> download(QString repo, QString rev, QStringList globs, std::function<void(double)> progress,
                                  std::stop_token) override
    {
        repository = repo;
        revision = rev;
        patterns = globs;
        progress(0.5);
        progress(1.0);
        co_return folder;
    }
};

} // namespace

class TestLlmRuntime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    void cleanup()
    {
        LanguageModelRuntime::setMemoryLimit(0);
        LanguageModelRuntime::setCacheLimit(0);
    }

    void families_data()
    {
        QTest::addColumn<tiny::Family>("family");
        QTest::addRow("smollm") << tiny::Family::smolLM;
        QTest::addRow("qwen2.5") << tiny::Family::qwen25;
        QTest::addRow("qwen3") << tiny::Family::qwen3;
    }

    void knownAnswerStreamsThroughEveryFamily_data() { families_data(); }
    void knownAnswerStreamsThroughEveryFamily()
    {
        QFETCH(tiny::Family, family);
        // The prompt's last token starts the chain the constructed model follows.
        const QString folder = m_dir.filePath(QStringLiteral("known-%1").arg(int(family)));
        const QString instructions = QStringLiteral("Be brief.");
        tiny::writeModel(folder, family, {}); // tokenizer and template first, to render the prompt
        const std::shared_ptr<ModelContainer> probe = load(folder);
        const std::vector<int32_t> promptIds =
            probe->tokenizer().encode(ChatSession(probe, instructions).renderPrompt(QStringLiteral("Hi")));
        std::vector<int32_t> chain{promptIds.back()};
        for (char c : kAnswer.toUtf8())
            chain.push_back(tiny::byteToken(uchar(c)));
        tiny::writeKnownAnswerModel(folder, family, {}, chain);

        std::vector<LanguageModelRuntime::LoadProgress> reports;
        LanguageModelRuntime::LoadOptions options;
        options.progress = [&](const LanguageModelRuntime::LoadProgress &p) { reports.push_back(p); };
        const std::shared_ptr<ModelContainer> container = load(folder, options);
        QCOMPARE(container->chatTemplate().style(),
                 family == tiny::Family::qwen3 ? ChatTemplate::Style::qwen3 : ChatTemplate::Style::chatML);
        QCOMPARE(container->chatTemplate().defaultSystemPrompt().isEmpty(), family != tiny::Family::qwen25);
        for (const auto &report : reports)
            QCOMPARE(report.phase, LanguageModelRuntime::LoadProgress::Phase::loading);

        GenerateParameters parameters;
        parameters.temperature = 0;
        parameters.maxTokens = 50;
        parameters.repetitionPenalty = 1.1f;
        ChatSession session(container, instructions, parameters);
        QStringList pieces;
        bool onAwaitingThread = true;
        const GenerationResult result = runTask(session.streamResponse(QStringLiteral("Hi"), [&](const QString &piece) {
            pieces << piece;
            onAwaitingThread = onAwaitingThread && QThread::currentThread() == thread();
            return true;
        }));
        QVERIFY(onAwaitingThread);
        QCOMPARE(result.text, kAnswer);
        QCOMPARE(pieces.join(QString()), kAnswer);
        QCOMPARE(pieces.size(), kAnswer.size()); // one piece per generated token
        QCOMPARE(result.generatedTokens, kAnswer.size());
        QCOMPARE(result.stopReason, GenerationResult::StopReason::endOfTurn);
        QCOMPARE(result.promptTokens, int(promptIds.size()));
        QCOMPARE(session.history().size(), size_t(2));

        // A configuration's extra end-of-turn token ends the answer before it.
        ModelConfiguration withStop = ModelConfiguration::fromDirectory(folder);
        withStop.extraEndOfTurnTokens = {QStringLiteral("!")};
        const auto stopping = runTask(LanguageModelRuntime::loadContainer(withStop));
        ChatSession stopped(stopping, instructions, parameters);
        QCOMPARE(runTask(stopped.respond(QStringLiteral("Hi"))), QStringLiteral("Quick fox"));
    }

    void streamedAnswerIsWhatTheCoreComputes_data() { families_data(); }
    void streamedAnswerIsWhatTheCoreComputes()
    {
        QFETCH(tiny::Family, family);
        const QString folder = m_dir.filePath(QStringLiteral("random-%1").arg(int(family)));
        tiny::writeModel(folder, family, {}, {}, 11);
        const std::shared_ptr<ModelContainer> container = load(folder);

        GenerateParameters greedy;
        greedy.temperature = 0;
        greedy.maxTokens = 12;
        ChatSession session(container, {}, greedy);
        const QString prompt = QStringLiteral("Tell me about the fox.");
        const std::vector<int32_t> promptIds = container->tokenizer().encode(session.renderPrompt(prompt));
        const GenerationResult result = runTask(session.streamResponse(prompt, {}));

        // The same greedy decode, straight on the inference core.
        auto model = inference::Model::load(std::filesystem::path(QFile::encodeName(folder).toStdString()));
        inference::Session core(model, 256);
        std::span<const float> logits = core.prefill(promptIds);
        std::vector<int32_t> expected;
        for (int i = 0; i < 12; ++i) {
            const auto token = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
            if (token == tiny::kImEnd)
                break;
            expected.push_back(token);
            logits = core.step(token);
        }
        QCOMPARE(result.text, container->tokenizer().decode(expected, true));
        QCOMPARE(result.generatedTokens, int(expected.size()));

        // A second turn only evaluates what the cache does not hold yet.
        const GenerationResult followUp = runTask(session.streamResponse(QStringLiteral("And the dog?"), {}));
        const auto fullPrompt = container->tokenizer().encode(
            container->chatTemplate().render({{ChatMessage::Role::user, prompt},
                                              {ChatMessage::Role::assistant, result.text},
                                              {ChatMessage::Role::user, QStringLiteral("And the dog?")}}));
        // (Qwen3 shows earlier answers without the empty reasoning block, so less is shared there.)
        size_t shared = 0;
        while (shared < promptIds.size() && shared < fullPrompt.size() && promptIds[shared] == fullPrompt[shared])
            ++shared;
        QVERIFY(shared > 10);
        QVERIFY(followUp.promptTokens <= int(fullPrompt.size() - shared));
        QCOMPARE(session.history().size(), size_t(4));
    }

    // The next session over the same container reuses the cache of the instructions it shares with
    // the last one (every take of a dictation starts with the same style text) and answers exactly
    // as a fresh cache would; a session with other instructions reuses only the common start.
    void nextSessionReusesTheSharedInstructions_data() { families_data(); }
    void nextSessionReusesTheSharedInstructions()
    {
        QFETCH(tiny::Family, family);
        const QString folder = m_dir.filePath(QStringLiteral("reuse-%1").arg(int(family)));
        tiny::writeModel(folder, family, {}, {}, 13);
        const std::shared_ptr<ModelContainer> container = load(folder);
        auto model = inference::Model::load(std::filesystem::path(QFile::encodeName(folder).toStdString()));
        // The application keeps an idle stream within its tier's cache limit.
        const std::size_t cacheLimit = LanguageModelRuntime::cacheLimit();
        LanguageModelRuntime::setCacheLimit(std::size_t(64) << 20);
        const auto restore = qScopeGuard([cacheLimit] { LanguageModelRuntime::setCacheLimit(cacheLimit); });

        GenerateParameters greedy;
        greedy.temperature = 0;
        greedy.maxTokens = 10;
        const QString instructions = QStringLiteral("Rewrite the dictation as clean, natural prose. Keep its words.");
        const auto answerOf = [&](const QString &system, const QString &prompt) {
            ChatSession session(container, system, greedy);
            const auto ids = container->tokenizer().encode(session.renderPrompt(prompt));
            const GenerationResult result = runTask(session.streamResponse(prompt, {}));
            // What a fresh cache gives for the same prompt.
            inference::Session core(model, 256);
            std::span<const float> logits = core.prefill(ids);
            std::vector<int32_t> expected;
            for (int i = 0; i < 10; ++i) {
                const auto token = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
                if (token == tiny::kImEnd)
                    break;
                expected.push_back(token);
                logits = core.step(token);
            }
            return std::tuple{result, container->tokenizer().decode(expected, true), int(ids.size())};
        };

        const auto [first, firstExpected, firstLength] = answerOf(instructions, QStringLiteral("the fox is here"));
        QCOMPARE(first.text, firstExpected);
        QCOMPARE(first.promptTokens, firstLength);
        const auto [second, secondExpected, secondLength] = answerOf(instructions, QStringLiteral("and the dog ran"));
        QCOMPARE(second.text, secondExpected);
        QVERIFY2(second.promptTokens < secondLength - 10, qPrintable(QString::number(second.promptTokens)));
        const auto [other, otherExpected, otherLength] = answerOf(QStringLiteral("Summarise."), QStringLiteral("the fox"));
        QCOMPARE(other.text, otherExpected);
        QVERIFY(other.promptTokens > otherLength / 2);
    }

    // A Gemma folder in the published layout loads through the runtime and answers through a chat
    // session with what the core computes for its rendered prompt; its turn end stops the answer.
    void gemmaFolderAnswersThroughTheRuntime()
    {
        const QString folder = m_dir.filePath(QStringLiteral("gemma"));
        tiny::writeGemmaModel(folder, 3);
        const std::shared_ptr<ModelContainer> container = load(folder);
        QCOMPARE(container->chatTemplate().style(), ChatTemplate::Style::gemma4);

        GenerateParameters greedy;
        greedy.temperature = 0;
        greedy.maxTokens = 40;
        ChatSession session(container, QStringLiteral("Fix punctuation."), greedy);
        const QString prompt = QStringLiteral("the fox  is   here");
        const QString rendered = session.renderPrompt(prompt);
        QVERIFY2(rendered.startsWith(QStringLiteral("<bos><|turn>system\nFix punctuation.<turn|>\n<|turn>user\n")) &&
                     rendered.endsWith(QStringLiteral("<turn|>\n<|turn>model\n")),
                 qPrintable(rendered));
        const std::vector<int32_t> promptIds = container->tokenizer().encode(rendered);
        QCOMPARE(promptIds.front(), 2);
        const GenerationResult result = runTask(session.streamResponse(prompt, {}));

        auto model = inference::Model::load(std::filesystem::path(QFile::encodeName(folder).toStdString()));
        inference::Session core(model, 256);
        std::span<const float> logits = core.prefill(promptIds);
        std::vector<int32_t> expected;
        bool ended = false;
        for (int i = 0; i < 40; ++i) {
            const auto token = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
            if (token == tiny::kGemmaEos || token == tiny::kGemmaTurnEnd) {
                ended = true;
                break;
            }
            expected.push_back(token);
            logits = core.step(token);
        }
        QVERIFY(!expected.empty());
        QCOMPARE(result.generatedTokens, int(expected.size()));
        QCOMPARE(result.text, container->tokenizer().decode(expected, true));
        QCOMPARE(result.stopReason,
                 ended ? GenerationResult::StopReason::endOfTurn : GenerationResult::StopReason::tokenCap);
    }

    void seededSamplingRepeats()
    {
        const QString folder = m_dir.filePath(QStringLiteral("seeded"));
        tiny::writeModel(folder, tiny::Family::qwen3, {}, {}, 5);
        const std::shared_ptr<ModelContainer> container = load(folder);
        GenerateParameters sampled;
        sampled.temperature = 20.0f; // the random model is very sure of itself
        sampled.topP = 0.95f;
        sampled.maxTokens = 20;
        sampled.seed = 42;
        auto answer = [&](GenerateParameters p) {
            ChatSession session(container, QStringLiteral("/no_think"), p);
            return runTask(session.respond(QStringLiteral("Say something.")));
        };
        const QString first = answer(sampled);
        QCOMPARE(answer(sampled), first);
        sampled.seed = 43;
        QVERIFY(answer(sampled) != first);
    }

    void cancellationStopsWithinOneToken()
    {
        const QString folder = m_dir.filePath(QStringLiteral("slow"));
        tiny::writeModel(folder, tiny::Family::smolLM, {});
        auto backend = std::make_shared<SlowBackend>();
        LanguageModelRuntime::LoadOptions options;
        options.backendLoader = [backend](const QString &, const BackendLoadOptions &) { return backend; };
        const std::shared_ptr<ModelContainer> container = load(folder, options);

        // Through the stop token, as a task's cancellation does.
        {
            std::stop_source source;
            int stepsAtStop = -1;
            int pieces = 0;
            ChatSession session(container, {}, {});
            bool cancelled = false;
            try {
                runTask(session.streamResponse(
                    QStringLiteral("Go"),
                    [&](const QString &) {
                        if (++pieces == 3) {
                            stepsAtStop = backend->steps;
                            source.request_stop();
                        }
                        return true;
                    },
                    source.get_token()));
            } catch (const CancellationError &) {
                cancelled = true;
            }
            QVERIFY(cancelled);
            QVERIFY(stepsAtStop >= 0);
            QVERIFY2(backend->steps - stepsAtStop <= 1, qPrintable(QString::number(backend->steps - stepsAtStop)));
            QVERIFY(session.history().empty()); // a cancelled answer is not part of the chat
        }
        // By the consumer asking for no more pieces.
        {
            backend->steps = 0;
            int stepsAtStop = -1;
            ChatSession session(container, {}, {});
            const GenerationResult result = runTask(session.streamResponse(QStringLiteral("Go"), [&](const QString &) {
                stepsAtStop = backend->steps;
                return false;
            }));
            QCOMPARE(result.stopReason, GenerationResult::StopReason::stoppedByConsumer);
            QVERIFY(backend->steps - stepsAtStop <= 1);
            QCOMPARE(result.text, QStringLiteral("a")); // the answer ends at the piece that stopped it
            QCOMPARE(result.generatedTokens, 1);
        }
        // An error thrown by the consumer ends the answer and reaches the caller.
        {
            ChatSession session(container, {}, {});
            QVERIFY_THROWS_EXCEPTION(CancellationError,
                                     runTask(session.streamResponse(QStringLiteral("Go"), [](const QString &) -> bool {
                                         throw CancellationError();
                                     })));
        }
    }

    void destroyingTheSessionEndsItsAnswer_data()
    {
        QTest::addColumn<bool>("lastHolderOfTheContainer");
        QTest::addRow("container kept elsewhere") << false;
        QTest::addRow("session holds the last reference") << true;
    }

    void destroyingTheSessionEndsItsAnswer()
    {
        QFETCH(bool, lastHolderOfTheContainer);
        const QString folder = m_dir.filePath(QStringLiteral("abandoned"));
        tiny::writeModel(folder, tiny::Family::smolLM, {});
        auto backend = std::make_shared<SlowBackend>();
        LanguageModelRuntime::LoadOptions options;
        options.backendLoader = [backend](const QString &, const BackendLoadOptions &) { return backend; };
        std::shared_ptr<ModelContainer> container = load(folder, options);
        GenerateParameters parameters;
        parameters.maxTokens = 500; // ten seconds of work if nothing stops it
        auto session = std::make_unique<ChatSession>(container, QString(), parameters);
        if (lastHolderOfTheContainer)
            container.reset();

        // The owner drops the session (say, the model is being replaced) while its answer streams.
        int pieces = 0;
        int piecesAfterDrop = 0;
        int stepsAtDrop = -1;
        auto answer = session->streamResponse(QStringLiteral("Go"), [&](const QString &) {
            if (!session) {
                ++piecesAfterDrop;
            } else if (++pieces == 3) {
                stepsAtDrop = backend->steps;
                session.reset();
            }
            return true;
        });
        QVERIFY_THROWS_EXCEPTION(CancellationError, runTask(std::move(answer)));
        QCOMPARE(piecesAfterDrop, 0);
        QVERIFY(stepsAtDrop >= 0);
        QVERIFY2(backend->steps - stepsAtDrop <= 2, qPrintable(QString::number(backend->steps - stepsAtDrop)));
    }

    void tokenCapEndsTheAnswer()
    {
        const QString folder = m_dir.filePath(QStringLiteral("capped"));
        tiny::writeModel(folder, tiny::Family::smolLM, {});
        auto backend = std::make_shared<SlowBackend>();
        backend->stepDelay = std::chrono::milliseconds(0);
        LanguageModelRuntime::LoadOptions options;
        options.backendLoader = [backend](const QString &, const BackendLoadOptions &) { return backend; };
        const std::shared_ptr<ModelContainer> container = load(folder, options);
        GenerateParameters capped;
        capped.maxTokens = 5;
        ChatSession session(container, {}, capped);
        int pieces = 0;
        const GenerationResult result = runTask(session.streamResponse(QStringLiteral("Go"), [&](const QString &) {
            ++pieces;
            return true;
        }));
        QCOMPARE(result.stopReason, GenerationResult::StopReason::tokenCap);
        QCOMPARE(result.text, QStringLiteral("aaaaa"));
        QCOMPARE(pieces, 5);
        QCOMPARE(backend->steps.load(), 4); // the last token needs no evaluation
    }

    void sessionsOnOneContainerTakeTurns()
    {
        const QString folder = m_dir.filePath(QStringLiteral("turns"));
        tiny::writeModel(folder, tiny::Family::smolLM, {});
        auto backend = std::make_shared<SlowBackend>();
        backend->stepDelay = std::chrono::milliseconds(2);
        LanguageModelRuntime::LoadOptions options;
        options.backendLoader = [backend](const QString &, const BackendLoadOptions &) { return backend; };
        const std::shared_ptr<ModelContainer> container = load(folder, options);
        GenerateParameters capped;
        capped.maxTokens = 6;
        ChatSession first(container, {}, capped);
        ChatSession second(container, {}, capped);
        auto a = first.respond(QStringLiteral("Go"));
        auto b = second.respond(QStringLiteral("Go"));
        QCOMPARE(runTask(std::move(b)), QStringLiteral("aaaaaa"));
        QCOMPARE(runTask(std::move(a)), QStringLiteral("aaaaaa"));
        QCOMPARE(backend->steps.load(), 10);
    }

    void cacheLimitDecidesWhetherBuffersAreKept()
    {
        const QString folder = m_dir.filePath(QStringLiteral("cached"));
        tiny::writeModel(folder, tiny::Family::smolLM, {});
        auto backend = std::make_shared<SlowBackend>();
        backend->stepDelay = std::chrono::milliseconds(0);
        LanguageModelRuntime::LoadOptions options;
        options.backendLoader = [backend](const QString &, const BackendLoadOptions &) { return backend; };
        const std::shared_ptr<ModelContainer> container = load(folder, options);
        GenerateParameters capped;
        capped.maxTokens = 3;
        auto answerOnce = [&] {
            ChatSession session(container, {}, capped);
            runTask(session.respond(QStringLiteral("Go")));
        };
        answerOnce();
        answerOnce();
        QCOMPARE(backend->streamsOpened.load(), 2); // no cache: every session allocates its own

        LanguageModelRuntime::setCacheLimit(1 << 20);
        answerOnce();
        answerOnce();
        answerOnce();
        QCOMPARE(backend->streamsOpened.load(), 3); // kept and reused within the limit
    }

    void hubCacheDirectory_data()
    {
        QTest::addColumn<QString>("hubCache");
        QTest::addColumn<QString>("hfHome");
        QTest::addColumn<QString>("expected");
        const QString home = QDir::homePath();
        QTest::addRow("hub cache wins") << "/data/hub"
                                        << "/data/home"
                                        << "/data/hub";
        QTest::addRow("empty hub cache is ignored") << ""
                                                    << "/data/home"
                                                    << "/data/home/hub";
        QTest::addRow("tilde in HF_HOME") << ""
                                          << "~/x" << home + "/x/hub";
        QTest::addRow("tilde in HF_HUB_CACHE") << "~/cache"
                                               << "" << home + "/cache";
        QTest::addRow("default") << ""
                                 << "" << home + "/.cache/huggingface/hub";
    }

    void hubCacheDirectory()
    {
        QFETCH(QString, hubCache);
        QFETCH(QString, hfHome);
        QFETCH(QString, expected);
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("HF_HUB_CACHE"), hubCache);
        if (!hfHome.isEmpty())
            environment.insert(QStringLiteral("HF_HOME"), hfHome);
        QCOMPARE(ModelLocator::hubCacheDirectory(environment), expected);
    }

    void loadsFromTheHubCacheAtARevision()
    {
        const QString hub = m_dir.filePath(QStringLiteral("hub"));
        const QString commit = QStringLiteral("642e06afe3fab57fd6cc518637c471af0a569e1e");
        const QString repoDir = hub + QStringLiteral("/models--org--tiny-model");
        // The hub's layout: snapshot files are links into the repository's blobs.
        tiny::writeModel(repoDir + QStringLiteral("/blobs"), tiny::Family::qwen25, {});
        QDir().mkpath(repoDir + QStringLiteral("/snapshots/") + commit);
        for (const QString &name : QDir(repoDir + QStringLiteral("/blobs")).entryList(QDir::Files))
            QVERIFY(QFile::link(QStringLiteral("../../blobs/") + name,
                                repoDir + QStringLiteral("/snapshots/") + commit + QLatin1Char('/') + name));
        QDir().mkpath(repoDir + QStringLiteral("/refs"));
        tiny::writeFile(repoDir + QStringLiteral("/refs/main"), commit.toLatin1() + '\n');

        LanguageModelRuntime::LoadOptions options;
        options.environment.insert(QStringLiteral("HF_HUB_CACHE"), hub);
        auto loadRepo = [&](const QString &repository, const QString &revision) {
            return runTask(
                LanguageModelRuntime::loadContainer(ModelConfiguration::fromRepository(repository, revision), options));
        };
        QVERIFY(ModelLocator::isInHubCache(hub, QStringLiteral("org/tiny-model")));
        QVERIFY(!ModelLocator::isInHubCache(hub, QStringLiteral("org/other")));
        QVERIFY(!ModelLocator::isInHubCache(hub, QStringLiteral("../hub")));
        QCOMPARE(loadRepo(QStringLiteral("org/tiny-model"), commit)->modelType(), QStringLiteral("qwen2"));
        QVERIFY(loadRepo(QStringLiteral("org/tiny-model"), QString())->folder().endsWith(commit)); // "main"

        // What is missing is named; a hostile identifier never becomes a path.
        try {
            loadRepo(QStringLiteral("org/tiny-model"), QStringLiteral("0123456789012345678901234567890123456789"));
            QFAIL("a missing revision loaded");
        } catch (const LanguageModelException &e) {
            QCOMPARE(e.code(), LanguageModelError::modelNotDownloaded);
            QVERIFY(e.description().contains(QLatin1String("org/tiny-model")));
            QVERIFY(e.description().contains(QLatin1String("0123456789012345678901234567890123456789")));
            QVERIFY(!e.description().endsWith(QLatin1Char('.'))); // the pipeline appends its own sentence end
        }
        for (const QString &bad : {QStringLiteral("../etc"), QStringLiteral("org/../x"), QStringLiteral("noslash"),
                                   QStringLiteral("/abs/path")})
            QCOMPARE(errorOf([&] { loadRepo(bad, commit); }), LanguageModelError::invalidRepositoryIdentifier);
        QCOMPARE(errorOf([&] { loadRepo(QStringLiteral("org/tiny-model"), QStringLiteral("../../x")); }),
                 LanguageModelError::invalidRepositoryIdentifier);

        // A repository missing from the cache goes to the downloader when there is one.
        FakeDownloader downloader;
        downloader.folder = repoDir + QStringLiteral("/snapshots/") + commit;
        std::vector<LanguageModelRuntime::LoadProgress> reports;
        options.downloader = &downloader;
        options.progress = [&](const LanguageModelRuntime::LoadProgress &p) { reports.push_back(p); };
        QVERIFY(loadRepo(QStringLiteral("org/elsewhere"), QStringLiteral("v1")));
        QCOMPARE(downloader.repository, QStringLiteral("org/elsewhere"));
        QCOMPARE(downloader.revision, QStringLiteral("v1"));
        QVERIFY(downloader.patterns.contains(QStringLiteral("*.safetensors")));
        QVERIFY(reports.size() >= 2);
        QCOMPARE(reports.front().phase, LanguageModelRuntime::LoadProgress::Phase::downloading);
        QCOMPARE(reports.front().fraction, 0.5);
    }

    void badFoldersGiveClearErrors()
    {
        const QString folder = m_dir.filePath(QStringLiteral("broken"));
        tiny::writeModel(folder, tiny::Family::smolLM, {});
        QFile::remove(folder + QStringLiteral("/tokenizer.json"));
        QCOMPARE(errorOf([&] { load(folder); }), LanguageModelError::missingFile);

        tiny::writeModel(folder, tiny::Family::smolLM, {});
        QFile weights(folder + QStringLiteral("/model.safetensors"));
        QVERIFY(weights.open(QIODevice::ReadWrite));
        weights.resize(weights.size() / 2);
        weights.close();
        QCOMPARE(errorOf([&] { load(folder); }), LanguageModelError::invalidModel);
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/model.safetensors"))); // left as it was

        QCOMPARE(errorOf([&] { load(m_dir.filePath(QStringLiteral("nowhere"))); }), LanguageModelError::missingFile);
    }

    void errorTextsEmbedInASentence()
    {
        // The pipeline writes "Failed to load <tier>: <description>. AI refinement disabled."
        for (int code = int(LanguageModelError::invalidRepositoryIdentifier);
             code <= int(LanguageModelError::generationFailed); ++code) {
            const QString text = LanguageModelException(LanguageModelError(code)).description();
            QVERIFY2(!text.isEmpty() && !text.endsWith(QLatin1Char('.')), qPrintable(text));
        }
    }

    void memoryLimitIsHonoured()
    {
        const QString folder = m_dir.filePath(QStringLiteral("limited"));
        tiny::writeModel(folder, tiny::Family::qwen3, {});
        LanguageModelRuntime::setMemoryLimit(4096);
        QCOMPARE(errorOf([&] { load(folder); }), LanguageModelError::memoryLimitExceeded);

        // Weights fit but the answer's cache does not: the answer fails, nothing crashes.
        LanguageModelRuntime::setMemoryLimit(0);
        const std::shared_ptr<ModelContainer> container = load(folder);
        LanguageModelRuntime::setMemoryLimit(container->backend().weightBytes() + 1024);
        ChatSession session(container, {}, {});
        QCOMPARE(errorOf([&] { runTask(session.respond(QStringLiteral("Hi"))); }),
                 LanguageModelError::memoryLimitExceeded);
    }

    // An answer whose token cap would need more cache than the memory limit allows still runs:
    // the cache grows with the answer, and only an answer that really outgrows the limit fails.
    void memoryLimitCountsTheCacheInUse_data()
    {
        QTest::addColumn<int>("roomAfterPrompt");
        QTest::addColumn<bool>("answers");
        QTest::addRow("answer fits") << 60 << true;
        QTest::addRow("answer outgrows the limit") << 20 << false;
    }
    void memoryLimitCountsTheCacheInUse()
    {
        QFETCH(int, roomAfterPrompt);
        QFETCH(bool, answers);
        const QString folder = m_dir.filePath(QStringLiteral("growing"));
        tiny::writeModel(folder, tiny::Family::qwen3, {});
        const std::shared_ptr<ModelContainer> probe = load(folder);
        const std::vector<int32_t> promptIds =
            probe->tokenizer().encode(ChatSession(probe).renderPrompt(QStringLiteral("Hi")));
        // A 40-letter answer, then the end of the turn.
        std::vector<int32_t> chain{promptIds.back()};
        QString expected;
        for (int i = 0; i < 40; ++i) {
            const char letter = char(i < 26 ? 'a' + i : 'A' + i - 26);
            chain.push_back(tiny::byteToken(uchar(letter)));
            expected += QLatin1Char(letter);
            QVERIFY(chain.back() != chain.front());
        }
        tiny::writeKnownAnswerModel(folder, tiny::Family::qwen3, {}, chain);
        const std::shared_ptr<ModelContainer> container = load(folder);
        const LanguageModelBackend &backend = container->backend();
        const std::size_t limit = backend.weightBytes() + backend.streamBytes(int(promptIds.size()) + roomAfterPrompt);
        GenerateParameters parameters;
        parameters.temperature = 0;
        parameters.maxTokens = 1500;
        QVERIFY(backend.weightBytes() + backend.streamBytes(int(promptIds.size()) + 1500) > limit);

        LanguageModelRuntime::setMemoryLimit(limit);
        ChatSession session(container, {}, parameters);
        QString streamed;
        auto answering = session.streamResponse(QStringLiteral("Hi"), [&](const QString &piece) {
            streamed += piece;
            return true;
        });
        if (answers) {
            const GenerationResult result = runTask(std::move(answering));
            QCOMPARE(result.text, expected);
            QCOMPARE(result.stopReason, GenerationResult::StopReason::endOfTurn);
        } else {
            QCOMPARE(errorOf([&] { runTask(std::move(answering)); }), LanguageModelError::memoryLimitExceeded);
            // It got as far as the limit allowed: the last letter came from the last position that fit.
            QCOMPARE(streamed, expected.left(roomAfterPrompt + 1));
            QVERIFY(session.history().empty());
        }
    }

private:
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestLlmRuntime)
#include "tst_llmruntime.moc"
