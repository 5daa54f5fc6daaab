#include "platform/llm/ModelContainer.h"

#include "platform/llm/LanguageModelRuntime.h"

namespace quorvel::llm {

std::unique_ptr<DecodingStream> ModelContainer::Shared::takeStream(int capacity) const
{
    {
        std::lock_guard lock(idleMutex);
        if (idleStream && idleStream->capacity() >= capacity) {
            idleStream->truncate(0);
            return std::move(idleStream);
        }
        idleStream.reset(); // too small: free it before allocating the bigger one
    }
    return backend->openStream(capacity, LanguageModelRuntime::memoryLimit());
}

void ModelContainer::Shared::returnStream(std::unique_ptr<DecodingStream> stream) const
{
    if (!stream || stream->bytes() > LanguageModelRuntime::cacheLimit())
        return;
    std::lock_guard lock(idleMutex);
    idleStream = std::move(stream);
}

ModelContainer::ModelContainer(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
    m_worker.setMaxThreadCount(1);
    m_worker.setExpiryTimeout(-1);
    m_worker.setObjectName(QStringLiteral("LanguageModel"));
}

ModelContainer::~ModelContainer()
{
    m_worker.waitForDone();
}

void ModelContainer::clearCache()
{
    std::lock_guard lock(m_shared->idleMutex);
    m_shared->idleStream.reset();
}

} // namespace quorvel::llm
