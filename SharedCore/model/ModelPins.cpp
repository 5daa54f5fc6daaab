#include "SharedCore/model/ModelPins.h"

namespace quorvel::ModelPins {

QList<Pin> all()
{
    return {gemma4E2B, gemma4E4B, qwen3_0_6b, qwen2_5_0_5b, qwen2_5_1_5b, smolLM_135m, parakeet,
            whisperTinyCheckpoint, whisperBaseCheckpoint, whisperSmallCheckpoint, whisperLargeV3TurboCheckpoint,
            whisperMediumCheckpoint, whisperDistilLargeV3Checkpoint,
            parakeetSafetensors, diarizerSegmentationCheckpoint, diarizerEmbeddingCheckpoint};
}

} // namespace quorvel::ModelPins
