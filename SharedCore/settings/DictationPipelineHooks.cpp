#include "SharedCore/settings/DictationPipelineHooks.h"

#include <atomic>

namespace quorvel {

namespace {
std::atomic<DictationPipelineHooks *> g_pipeline{nullptr};
}

DictationPipelineHooks *DictationPipelineHooks::shared()
{
    return g_pipeline.load();
}

void DictationPipelineHooks::setShared(DictationPipelineHooks *pipeline)
{
    g_pipeline.store(pipeline);
}

} // namespace quorvel
