#pragma once

#include "platform/llm/ChatTemplate.h"
#include "platform/llm/LanguageModelBackend.h"
#include "platform/llm/ModelConfiguration.h"
#include "platform/llm/Tokenizer.h"

#include <QThreadPool>

#include <memory>
#include <mutex>
#include <vector>

namespace quorvel::llm {

/// A loaded language model: network, tokenizer and chat template, with one worker thread of its
/// own on which all of its inference runs, one job at a time (two chat sessions on one container
/// take turns). Created by LanguageModelRuntime::loadContainer.
class ModelContainer
{
public:
    /// What jobs on the worker share; jobs hold it, never the container, so that the container is
    /// always destroyed on its owner's thread.
    struct Shared {
        Shared(ModelConfiguration configuration, QString folder, QString modelType, Tokenizer tokenizer,
               ChatTemplate chatTemplate)
            : configuration(std::move(configuration))
            , folder(std::move(folder))
            , modelType(std::move(modelType))
            , tokenizer(std::move(tokenizer))
            , chatTemplate(std::move(chatTemplate))
        { }

        ModelConfiguration configuration;
        QString folder;
        QString modelType;
        Tokenizer tokenizer;
        ChatTemplate chatTemplate;
        std::shared_ptr<const LanguageModelBackend> backend;
        std::vector<int32_t> endOfTurnTokens;

        /// A decoding stream for up to `capacity` positions: the idle one when it is big enough and
        /// its cache within the runtime's memory limit, else a new one. `cached` receives the
        /// tokens whose keys and values the stream holds from its last session (empty for a new
        /// one), so that a prompt starting the same way (the same instructions) evaluates only the
        /// rest; the caller truncates the stream to what it keeps.
        std::unique_ptr<DecodingStream> takeStream(int capacity, std::vector<int32_t> &cached) const;
        /// Keeps a finished stream, with the tokens its cache holds, for the next session while it
        /// fits the runtime's cache limit.
        void returnStream(std::unique_ptr<DecodingStream> stream, std::vector<int32_t> cached) const;

        mutable std::mutex idleMutex;
        mutable std::unique_ptr<DecodingStream> idleStream;
        mutable std::vector<int32_t> idleTokens;
    };

    explicit ModelContainer(std::shared_ptr<Shared> shared);
    ~ModelContainer();
    ModelContainer(const ModelContainer &) = delete;
    ModelContainer &operator=(const ModelContainer &) = delete;

    const ModelConfiguration &configuration() const { return m_shared->configuration; }
    /// The folder the model was read from.
    const QString &folder() const { return m_shared->folder; }
    /// "model_type" of config.json ("qwen3", "qwen2", "llama").
    const QString &modelType() const { return m_shared->modelType; }
    const Tokenizer &tokenizer() const { return m_shared->tokenizer; }
    const ChatTemplate &chatTemplate() const { return m_shared->chatTemplate; }
    const LanguageModelBackend &backend() const { return *m_shared->backend; }
    /// Token ids at which generation stops.
    const std::vector<int32_t> &endOfTurnTokens() const { return m_shared->endOfTurnTokens; }

    /// Drops the idle decoding stream (e.g. after the cache limit was lowered).
    void clearCache();

    std::shared_ptr<Shared> shared() const { return m_shared; }
    QThreadPool *worker() { return &m_worker; }

private:
    std::shared_ptr<Shared> m_shared;
    QThreadPool m_worker;
};

} // namespace quorvel::llm
