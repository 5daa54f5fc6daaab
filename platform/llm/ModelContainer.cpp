#include "platform/llm/ModelContainer.h"

#include "platform/llm/LanguageModelRuntime.h"

namespace quorvel::llm {

std::unique_ptr<DecodingStream> ModelContainer::Shared::takeStream(int capacity, std::vector<int32_t> &cached) const
{
    const std::size_t limit = LanguageModelRuntime::memoryLimit();
    cached.clear();
    {
        std::lock_guard lock(idleMutex);
        // Its cache stays allocated: reuse it only while that is within the limit in force now.
        if (idleStream && idleStream->capacity() >= capacity &&
            (!limit || backend->weightBytes() + idleStream->bytes() <= limit)) {
            idleStream->setMemoryLimit(limit);
            cached = std::move(idleTokens);
            idleTokens.clear();
            // Positions past the recorded tokens (an answer cut short mid-batch) are dropped.
            idleStream->truncate(int(cached.size()));
            return std::move(idleStream);
        }
        idleStream.reset(); // too small: free it before allocating the bigger one
        idleTokens.clear();
    }
    return backend->openStream(capacity, limit);
}

void ModelContainer::Shared::returnStream(std::unique_ptr<DecodingStream> stream, std::vector<int32_t> cached) const
{
    if (!stream || stream->bytes() > LanguageModelRuntime::cacheLimit())
        return;
    if (int(cached.size()) > stream->length())
        cached.clear(); // never claim positions the stream does not hold
    std::lock_guard lock(idleMutex);
    idleStream = std::move(stream);
    idleTokens = std::move(cached);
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
    m_shared->idleTokens.clear();
}

} // namespace quorvel::llm
