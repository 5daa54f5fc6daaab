#include "platform/llm/LanguageModelBackend.h"

#include "platform/inference/InferenceError.h"
#include "platform/inference/Model.h"
#include "platform/inference/Session.h"
#include "platform/llm/LanguageModelError.h"

#include <QFile>

namespace quorvel::llm {

namespace {

using inference::InferenceError;
using inference::InferenceErrorCode;

[[noreturn]] void rethrowAsLanguageModelError(const InferenceError &error)
{
    switch (error.code()) {
    case InferenceErrorCode::memoryLimit:
        throw LanguageModelException(LanguageModelError::memoryLimitExceeded, error.underlying());
    case InferenceErrorCode::unsupportedModel:
        throw LanguageModelException(LanguageModelError::unsupportedModel, error.description());
    case InferenceErrorCode::invalidArgument:
        throw LanguageModelException(LanguageModelError::generationFailed, error.description());
    default:
        throw LanguageModelException(LanguageModelError::invalidModel, error.description());
    }
}

class InferenceStream final : public DecodingStream
{
public:
    InferenceStream(std::shared_ptr<const inference::Model> model, int capacity, std::size_t memoryLimit)
        : m_session(std::move(model), capacity, memoryLimit)
    { }

    std::span<const float> prefill(std::span<const int32_t> tokens, std::stop_token stop) override
    {
        try {
            return m_session.prefill(tokens, std::move(stop));
        } catch (const InferenceError &error) {
            rethrowAsLanguageModelError(error);
        }
    }
    std::span<const float> step(int32_t token) override
    {
        try {
            return m_session.step(token);
        } catch (const InferenceError &error) {
            rethrowAsLanguageModelError(error);
        }
    }
    void reserve(int positions) override
    {
        try {
            m_session.reserve(positions);
        } catch (const InferenceError &error) {
            rethrowAsLanguageModelError(error);
        }
    }
    void setMemoryLimit(std::size_t bytes) override { m_session.setMemoryLimit(bytes); }
    void truncate(int length) override { m_session.truncate(length); }
    int length() const override { return m_session.length(); }
    int capacity() const override { return m_session.capacity(); }
    std::size_t bytes() const override { return m_session.bytes(); }

private:
    inference::Session m_session;
};

class InferenceBackend final : public LanguageModelBackend
{
public:
    explicit InferenceBackend(std::shared_ptr<const inference::Model> model)
        : m_model(std::move(model))
    { }

    int vocabularySize() const override { return m_model->vocabSize(); }
    std::vector<int32_t> endOfSequenceTokens() const override { return m_model->eosTokenIds(); }
    int contextLength() const override { return m_model->config().maxPositions; }
    std::size_t weightBytes() const override { return m_model->weightBytes(); }
    std::size_t streamBytes(int capacity) const override { return m_model->sessionBytes(capacity); }
    std::unique_ptr<DecodingStream> openStream(int capacity, std::size_t memoryLimit) const override
    {
        try {
            return std::make_unique<InferenceStream>(m_model, capacity, memoryLimit);
        } catch (const InferenceError &error) {
            rethrowAsLanguageModelError(error);
        }
    }

private:
    std::shared_ptr<const inference::Model> m_model;
};

} // namespace

std::shared_ptr<const LanguageModelBackend> wrapInferenceModel(std::shared_ptr<const inference::Model> model)
{
    return std::make_shared<InferenceBackend>(std::move(model));
}

std::shared_ptr<const LanguageModelBackend> loadInferenceBackend(const QString &folder,
                                                                 const BackendLoadOptions &options)
{
    inference::LoadOptions load;
    load.memoryLimit = options.memoryLimit;
    load.progress = options.progress;
    load.stopToken = options.stop;
    try {
        return std::make_shared<InferenceBackend>(
            inference::Model::load(std::filesystem::path(QFile::encodeName(folder).toStdString()), load));
    } catch (const InferenceError &error) {
        rethrowAsLanguageModelError(error);
    }
}

} // namespace quorvel::llm
