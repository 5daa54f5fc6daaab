#include "platform/llm/ChatSession.h"

#include "platform/llm/LanguageModelError.h"
#include "platform/llm/LanguageModelRuntime.h"
#include "platform/llm/LlmLog.h"
#include "platform/llm/Sampler.h"
#include "platform/llm/StreamingDetokenizer.h"
#include "support/Async.h"
#include "support/RunOnPool.h"

#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

namespace quorvel::llm {

/// The decoding stream and the tokens in it, kept between the answers of one session so that a
/// follow-up only evaluates the new turns. Touched only on the container's worker, except for the
/// two members that tell running answers that the session is gone.
struct ChatSession::State {
    std::shared_ptr<ModelContainer::Shared> model;
    std::unique_ptr<DecodingStream> stream;
    std::vector<int32_t> cached;
    /// Requested when the session is destroyed: its answers stop before their next token.
    std::stop_source sessionStop;
    /// Set (on the session's thread) when the session is destroyed; its answers then deliver no
    /// more pieces and never touch the session again.
    bool sessionGone = false;

    ~State()
    {
        if (stream)
            model->returnStream(std::move(stream), std::move(cached));
    }
};

namespace {

/// Room for an answer whose length is not capped.
constexpr int kUncappedAnswerBudget = 2048;
constexpr int kCapacityStep = 256;

const char *stopReasonName(GenerationResult::StopReason reason)
{
    switch (reason) {
    case GenerationResult::StopReason::endOfTurn:
        return "end of turn";
    case GenerationResult::StopReason::tokenCap:
        return "token cap";
    case GenerationResult::StopReason::contextFull:
        return "context full";
    case GenerationResult::StopReason::stoppedByConsumer:
        return "stopped by the reader";
    }
    return "?";
}

/// Pieces travel from the worker to the awaiting thread through this box.
struct PieceChannel {
    std::mutex mutex;
    std::deque<QString> pieces;
    std::atomic<bool> consumerStopped{false};
    std::exception_ptr consumerError;
    ChatSession::PieceHandler handler;
    std::shared_ptr<const ChatSession::State> session;
    // What the handler took, up to and including the piece at which it stopped.
    QString acceptedText;
    int acceptedPieces = 0;

    void push(QString piece)
    {
        std::lock_guard lock(mutex);
        pieces.push_back(std::move(piece));
    }

    /// Runs on the awaiting thread: hands queued pieces to the handler in order.
    void drain()
    {
        for (;;) {
            QString piece;
            {
                std::lock_guard lock(mutex);
                if (pieces.empty())
                    return;
                piece = std::move(pieces.front());
                pieces.pop_front();
            }
            if (consumerStopped || session->sessionGone)
                continue;
            acceptedText += piece;
            ++acceptedPieces;
            try {
                if (handler && !handler(piece))
                    consumerStopped = true;
            } catch (...) {
                consumerError = std::current_exception();
                consumerStopped = true;
            }
        }
    }
};

} // namespace

ChatSession::ChatSession(std::shared_ptr<ModelContainer> container, QString instructions, GenerateParameters parameters)
    : m_container(std::move(container))
    , m_instructions(std::move(instructions))
    , m_parameters(parameters)
    , m_state(std::make_shared<State>())
{
    m_state->model = m_container->shared();
}

ChatSession::~ChatSession()
{
    m_state->sessionGone = true;
    m_state->sessionStop.request_stop();
}

QString ChatSession::renderPrompt(const QString &prompt) const
{
    return renderPrompt(prompt, nullptr);
}

QString ChatSession::renderPrompt(const QString &prompt, std::vector<Tokenizer::TextRange> *contentRanges) const
{
    std::vector<ChatMessage> messages;
    if (!m_instructions.isEmpty())
        messages.push_back({ChatMessage::Role::system, m_instructions});
    messages.insert(messages.end(), m_history.begin(), m_history.end());
    messages.push_back({ChatMessage::Role::user, prompt});
    return m_container->chatTemplate().render(messages, true, contentRanges);
}

QCoro::Task<GenerationResult> ChatSession::streamResponse(QString prompt, PieceHandler onPiece, std::stop_token stop)
{
    checkCancellation(stop);
    // Chat markers typed into a message stay plain text.
    std::vector<Tokenizer::TextRange> contentRanges;
    const QString rendered = renderPrompt(prompt, &contentRanges);
    const std::vector<int32_t> tokens = m_container->tokenizer().encode(rendered, contentRanges);
    if (tokens.empty())
        throw LanguageModelException(LanguageModelError::generationFailed, QStringLiteral("the prompt is empty"));

    const std::shared_ptr<State> session = m_state;
    auto channel = std::make_shared<PieceChannel>();
    channel->handler = std::move(onPiece);
    channel->session = session;
    const auto receiver = std::make_unique<QObject>();
    QPointer<QObject> target(receiver.get());

    // The answer stops when the caller asks or when the session is destroyed under it.
    std::stop_source answerStop;
    const auto stopAnswer = [answerStop]() mutable { answerStop.request_stop(); };
    const std::stop_callback byCaller(stop, stopAnswer);
    const std::stop_callback bySession(session->sessionStop.get_token(), stopAnswer);

    auto job = [state = session, parameters = m_parameters, tokens, channel, target,
                stop = answerStop.get_token()]() -> GenerationResult {
        const ModelContainer::Shared &model = *state->model;
        const int budget = parameters.maxTokens ? std::max(0, *parameters.maxTokens) : kUncappedAnswerBudget;
        const int needed = int(tokens.size()) + budget + 1;
        // Rounded up so that a follow-up turn usually fits the same cache.
        int capacity = (needed + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
        if (model.backend->contextLength() > 0)
            capacity = std::min(capacity, model.backend->contextLength());
        if (capacity <= int(tokens.size()))
            throw LanguageModelException(
                LanguageModelError::generationFailed,
                QStringLiteral("the prompt (%1 tokens) fills the model's context").arg(tokens.size()));

        // Reuse what the cache already holds of this prompt: earlier turns of the session, or the
        // same instructions in the last session's stream.
        if (state->stream && state->stream->capacity() < std::min(needed, capacity)) {
            model.returnStream(std::move(state->stream), std::move(state->cached));
            state->cached.clear();
        }
        if (!state->stream)
            state->stream = model.takeStream(capacity, state->cached);
        DecodingStream &stream = *state->stream;
        // The cache grows as the answer needs it, checked against the limit in force now.
        stream.setMemoryLimit(LanguageModelRuntime::memoryLimit());
        size_t keep = 0;
        while (keep < state->cached.size() && keep + 1 < tokens.size() && state->cached[keep] == tokens[keep])
            ++keep;
        stream.truncate(int(keep));
        state->cached.resize(keep);
        // The whole prompt at once rather than one block per prefill step.
        stream.reserve(int(tokens.size()));

        GenerationResult result;
        QElapsedTimer clock;
        clock.start();
        std::span<const float> logits;
        const int step = std::max(1, parameters.prefillStepSize);
        for (size_t at = keep; at < tokens.size(); at += size_t(step)) {
            checkCancellation(stop);
            const size_t count = std::min(size_t(step), tokens.size() - at);
            logits = stream.prefill(std::span<const int32_t>(tokens).subspan(at, count), stop);
            state->cached.insert(state->cached.end(), tokens.begin() + qsizetype(at),
                                 tokens.begin() + qsizetype(at + count));
        }
        result.promptTokens = int(tokens.size() - keep);
        result.promptSeconds = clock.nsecsElapsed() / 1e9;
        clock.restart();

        Sampler sampler(parameters);
        sampler.observe(tokens);
        StreamingDetokenizer detokenizer(model.tokenizer);
        std::vector<float> row;
        auto deliver = [&](QString piece) {
            result.text += piece;
            channel->push(std::move(piece));
            QMetaObject::invokeMethod(
                target.data(),
                [channel, target] {
                    if (target)
                        channel->drain();
                },
                Qt::QueuedConnection);
        };
        for (;;) {
            checkCancellation(stop);
            if (channel->consumerStopped) {
                result.stopReason = GenerationResult::StopReason::stoppedByConsumer;
                break;
            }
            if (parameters.maxTokens && result.generatedTokens >= *parameters.maxTokens) {
                result.stopReason = GenerationResult::StopReason::tokenCap;
                break;
            }
            row.assign(logits.begin(), logits.end());
            const int32_t token = sampler.sample(row);
            if (std::find(model.endOfTurnTokens.begin(), model.endOfTurnTokens.end(), token) !=
                model.endOfTurnTokens.end()) {
                result.stopReason = GenerationResult::StopReason::endOfTurn;
                break;
            }
            ++result.generatedTokens;
            sampler.observe(token);
            QString piece = detokenizer.append(token);
            const bool capped = parameters.maxTokens && result.generatedTokens >= *parameters.maxTokens;
            const bool full = stream.length() + 1 >= stream.capacity();
            if (capped || full)
                piece += detokenizer.flush();
            deliver(std::move(piece));
            if (capped) {
                result.stopReason = GenerationResult::StopReason::tokenCap;
                break;
            }
            if (full) {
                result.stopReason = GenerationResult::StopReason::contextFull;
                break;
            }
            // The last chance to stop before the next token's work.
            checkCancellation(stop);
            if (channel->consumerStopped)
                continue;
            logits = stream.step(token);
            state->cached.push_back(token);
        }
        if (detokenizer.hasPendingBytes())
            deliver(detokenizer.flush());
        result.generationSeconds = clock.nsecsElapsed() / 1e9;
        return result;
    };

    GenerationResult result;
    try {
        // GCC 12 destroys temporaries of a co_await expression twice: keep the task named.
        auto running = runOnPool(m_container->worker(), std::move(job));
        result = co_await running;
    } catch (...) {
        if (session->sessionGone)
            throw CancellationError();
        channel->drain();
        if (channel->consumerError)
            std::rethrow_exception(channel->consumerError);
        throw;
    }
    // `this` may be gone by now: nothing of the session is touched until this check.
    if (session->sessionGone)
        throw CancellationError();
    channel->drain();
    if (channel->consumerError)
        std::rethrow_exception(channel->consumerError);
    if (channel->consumerStopped) {
        // The worker may have run one token past the stop; the answer ends where the handler said.
        result.stopReason = GenerationResult::StopReason::stoppedByConsumer;
        result.text = channel->acceptedText;
        result.generatedTokens = std::min(result.generatedTokens, channel->acceptedPieces);
    }

    m_history.push_back({ChatMessage::Role::user, prompt});
    m_history.push_back({ChatMessage::Role::assistant, result.text});
    qCDebug(lcLanguageModel).noquote() << QStringLiteral(
                                              "Answered %1 tokens in %2 s after %3 prompt tokens in %4 s (%5)")
                                              .arg(result.generatedTokens)
                                              .arg(result.generationSeconds, 0, 'f', 3)
                                              .arg(result.promptTokens)
                                              .arg(result.promptSeconds, 0, 'f', 3)
                                              .arg(stopReasonName(result.stopReason));
    co_return result;
}

QCoro::Task<QString> ChatSession::respond(QString prompt, std::stop_token stop)
{
    auto answering = streamResponse(std::move(prompt), PieceHandler(), stop);
    const GenerationResult result = co_await answering;
    co_return result.text;
}

} // namespace quorvel::llm
