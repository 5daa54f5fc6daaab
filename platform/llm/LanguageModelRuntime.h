#pragma once

#include "platform/llm/LanguageModelBackend.h"
#include "platform/llm/ModelConfiguration.h"
#include "platform/llm/ModelContainer.h"

#include <QCoroTask>
#include <QProcessEnvironment>

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace quorvel::llm {

class ModelDownloader;

/// Process-wide settings and loading of the on-device language-model runtime.
///
/// Typical use: set the limits for the model, `co_await loadContainer(...)` once, then for each
/// request build a ChatSession on the container with instructions and GenerateParameters and
/// `co_await session.streamResponse(text, onPiece, stopToken)`; a stop request ends the stream
/// before the next token with CancellationError.
namespace LanguageModelRuntime {

/// Bytes of decoding buffers kept between generations for reuse (0: none kept).
void setCacheLimit(std::size_t bytes);
std::size_t cacheLimit();
/// Most bytes a model's weights plus one decoding stream may take (0: no limit). A load or a
/// generation that would go beyond fails with LanguageModelError::memoryLimitExceeded.
void setMemoryLimit(std::size_t bytes);
std::size_t memoryLimit();

struct LoadProgress {
    enum class Phase { downloading, loading };
    Phase phase = Phase::loading;
    double fraction = 0; ///< 0…1
};

using BackendLoader =
    std::function<std::shared_ptr<const LanguageModelBackend>(const QString &folder, const BackendLoadOptions &)>;

struct LoadOptions {
    /// Called on the awaiting thread.
    std::function<void(const LoadProgress &)> progress;
    /// Fetches a repository missing from the hub cache; none: such a load fails with
    /// LanguageModelError::modelNotDownloaded.
    ModelDownloader *downloader = nullptr;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    /// Reads the tokenizer (and its chat template) of a model folder.
    std::function<Tokenizer(const QString &folder)> tokenizerLoader = &Tokenizer::fromFolder;
    /// The network loader (the inference core unless a test swaps it).
    BackendLoader backendLoader = loadInferenceBackend;
};

/// The folder a configuration loads from: its directory, else the hub-cache snapshot of the
/// repository at the revision, else (with a downloader) the downloaded snapshot. Throws
/// LanguageModelException (invalidRepositoryIdentifier, modelNotDownloaded, missingFile).
QCoro::Task<QString> resolveFolder(ModelConfiguration configuration, LoadOptions options, std::stop_token stop = {});

/// Loads tokenizer, chat template and network of a model off the calling thread. Throws
/// LanguageModelException or CancellationError.
QCoro::Task<std::shared_ptr<ModelContainer>> loadContainer(ModelConfiguration configuration, LoadOptions options = {},
                                                           std::stop_token stop = {});

/// The same load, blocking the calling thread (tools and tests).
std::shared_ptr<ModelContainer> loadContainerFromFolder(const QString &folder, const LoadOptions &options = {},
                                                        const ModelConfiguration &configuration = {},
                                                        std::stop_token stop = {});

} // namespace LanguageModelRuntime

} // namespace quorvel::llm
