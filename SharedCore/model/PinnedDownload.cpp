#include "SharedCore/model/PinnedDownload.h"

#include "SharedCore/model/ModelManifest.h"

namespace quorvel {

std::optional<PinnedDownload> pinnedDownload(LLMModel model)
{
    const ModelManifest *manifest = nullptr;
    switch (model) {
    case LLMModel::gemma4E2B:
        manifest = &ModelManifest::gemma4E2B();
        break;
    case LLMModel::gemma4E4B:
        manifest = &ModelManifest::gemma4E4B();
        break;
    case LLMModel::qwen2_5_1_5b:
        manifest = &ModelManifest::qwen25_1_5B();
        break;
    case LLMModel::qwen3_0_6b:
        manifest = &ModelManifest::qwen3_0_6B();
        break;
    case LLMModel::qwen2_5_0_5b:
        manifest = &ModelManifest::qwen25_0_5B();
        break;
    case LLMModel::smolLM_135m:
        manifest = &ModelManifest::smolLM_135M();
        break;
    }
    if (!manifest)
        return std::nullopt;
    return PinnedDownload{manifest->repo, manifest->revision, manifest->totalBytes, manifest->entries};
}

} // namespace quorvel
