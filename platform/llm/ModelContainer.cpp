#include "platform/llm/ModelContainer.h"

#include "platform/llm/LanguageModelRuntime.h"

namespace quorvel::llm {

std::unique_ptr<DecodingStream> ModelContainer::Shared::takeStream(int capacity) const
{
    const std::size_t limit = LanguageModelRuntime::memoryLimit();
    {
        std::lock_guard lock(idleMutex);
        // Its cache stays allocated: reuse it only while that is within the limit in force now.
        if (idleStream && idleStream->capacity() >= capacity &&
            (!limit || backend->weightBytes() + idleStream->bytes() <= limit)) {
            idleStream->truncate(0);
            idleStream->setMemoryLimit(limit);
            return std::move(idleStream);
        }
        idleStream.reset(); // too small: free it before allocating the bigger one
    }
    return backend->openStream(capacity, limit);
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
