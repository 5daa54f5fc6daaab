#pragma once

#include "platform/llm/ChatTemplate.h"
#include "platform/llm/GenerateParameters.h"
#include "platform/llm/ModelContainer.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace quorvel::llm {

/// How one answer went.
struct GenerationResult {
    enum class StopReason {
        endOfTurn, ///< the model ended its turn
        tokenCap, ///< `maxTokens` tokens were generated
        contextFull, ///< the model's context (or the memory limit) has no room left
        stoppedByConsumer, ///< the piece handler asked to stop
    };
    QString text;
    int promptTokens = 0; ///< tokens evaluated for this answer (the part of the prompt not cached)
    int generatedTokens = 0;
    double promptSeconds = 0;
    double generationSeconds = 0;
    StopReason stopReason = StopReason::endOfTurn;
};

/// A chat with a loaded model: optional instructions (the system turn), generation parameters and
/// the turns so far. Each answer streams as decoded text pieces, one per generated token (a piece
/// is empty while a character's bytes are still incomplete). The work runs on the container's
/// worker thread; the piece handler runs on the thread that awaits the answer, which needs an
/// event loop. Use a session from one thread.
class ChatSession
{
public:
    /// Called once per generated token with its text; return false to end the answer there.
    using PieceHandler = std::function<bool(const QString &piece)>;

    ChatSession(std::shared_ptr<ModelContainer> container, QString instructions = {},
                GenerateParameters parameters = {});
    ~ChatSession();
    ChatSession(const ChatSession &) = delete;
    ChatSession &operator=(const ChatSession &) = delete;

    /// Sends `prompt` as the user's turn and streams the answer. When `stop` fires, generation
    /// ends before the next token and CancellationError is thrown; an exception thrown by the
    /// handler ends it the same way and is rethrown. Other failures: LanguageModelException.
    /// A finished answer (not a cancelled or failed one) joins the history. Destroying the
    /// session ends its running answer before the next token: no more pieces reach the handler and
    /// the task ends with CancellationError.
    QCoro::Task<GenerationResult> streamResponse(QString prompt, PieceHandler onPiece, std::stop_token stop = {});
    /// The whole answer at once.
    QCoro::Task<QString> respond(QString prompt, std::stop_token stop = {});

    /// The prompt text the next answer to `prompt` would start from.
    QString renderPrompt(const QString &prompt) const;

    const QString &instructions() const { return m_instructions; }
    const GenerateParameters &parameters() const { return m_parameters; }
    const std::vector<ChatMessage> &history() const { return m_history; }
    const std::shared_ptr<ModelContainer> &container() const { return m_container; }

    struct State;

private:
    QString renderPrompt(const QString &prompt, std::vector<Tokenizer::TextRange> *contentRanges) const;

    std::shared_ptr<ModelContainer> m_container;
    QString m_instructions;
    GenerateParameters m_parameters;
    std::vector<ChatMessage> m_history;
    std::shared_ptr<State> m_state;
};

} // namespace quorvel::llm
