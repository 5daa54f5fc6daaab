#pragma once

#include "../llm/TinyModel.h"
#include "SharedCore/model/LLMModel.h"

namespace tiny {

// A tiny model of the tier's family, written under the tier's file names.
inline void writeTierModel(const QString &folder, quorvel::LLMModel tier)
{
    using quorvel::LLMModel;
    switch (tier) {
    case LLMModel::gemma4E2B:
    case LLMModel::gemma4E4B:
        writeGemmaModel(folder);
        return;
    case LLMModel::qwen3_0_6b:
        writeModel(folder, Family::qwen3, Shape{});
        return;
    case LLMModel::qwen2_5_0_5b:
    case LLMModel::qwen2_5_1_5b:
        writeModel(folder, Family::qwen25, Shape{});
        return;
    case LLMModel::smolLM_135m:
        writeModel(folder, Family::smolLM, Shape{});
        return;
    }
}

} // namespace tiny
