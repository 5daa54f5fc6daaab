#pragma once

#include <QLatin1StringView>
#include <QList>

namespace quorvel::ModelPins {

/// A model-hub repository fixed to one commit, so a later change on the hub cannot change what runs.
/// A revision of 40 zeros is fixed on first download: the commit the default branch is at then.
struct Pin {
    QLatin1StringView repo;
    QLatin1StringView revision; // 40 lower-case hex digits

    friend bool operator==(const Pin &a, const Pin &b) { return a.repo == b.repo && a.revision == b.revision; }
};

inline constexpr Pin gemma4E2B{QLatin1StringView("mlx-community/gemma-4-e2b-it-4bit"),
                               QLatin1StringView("2c3e507453b4f218d05fe3cc97bea5c5a654257e")};
inline constexpr Pin gemma4E4B{QLatin1StringView("mlx-community/gemma-4-e4b-it-4bit"),
                               QLatin1StringView("deb1db712068b1c9f83fb1c97f08c1204b9459a1")};
inline constexpr Pin qwen3_0_6b{QLatin1StringView("mlx-community/Qwen3-0.6B-4bit"),
                                QLatin1StringView("73e3e38d981303bc594367cd910ea6eb48349da8")};
inline constexpr Pin qwen2_5_0_5b{QLatin1StringView("mlx-community/Qwen2.5-0.5B-Instruct-4bit"),
                                  QLatin1StringView("a5339a4131f135d0fdc6a5c8b5bbed2753bbe0f3")};
inline constexpr Pin qwen2_5_1_5b{QLatin1StringView("mlx-community/Qwen2.5-1.5B-Instruct-4bit"),
                                  QLatin1StringView("8b403126fc14f14cfc99bb4cfa72ecbc129ea677")};
inline constexpr Pin smolLM_135m{QLatin1StringView("mlx-community/SmolLM-135M-Instruct-4bit"),
                                 QLatin1StringView("642e06afe3fab57fd6cc518637c471af0a569e1e")};
inline constexpr Pin parakeet{QLatin1StringView("FluidInference/parakeet-tdt-0.6b-v3-coreml"),
                              QLatin1StringView("aed02740059203c4a87495924f685de3722ae9ce")};
/// Parakeet TDT 0.6B v3 for the Linux speech toolkit: the NeMo checkpoint's parameters in
/// safetensors with its config as JSON (vocabulary in "joint.vocabulary"), as the MLX conversion
/// publishes them. All zeros: the default branch on first download, resolved once to its commit,
/// which stays this installation's pin.
inline constexpr Pin parakeetSafetensors{QLatin1StringView("mlx-community/parakeet-tdt-0.6b-v3"),
                                         QLatin1StringView("0000000000000000000000000000000000000000")};

// Whisper checkpoints in the hub's transformers layout, run by the Linux recogniser (the compiled
// packages of the other platforms cannot run here). medium and distil-large-v3 are fixed to the
// commit their default branch is at on first download.
inline constexpr Pin whisperTinyCheckpoint{QLatin1StringView("openai/whisper-tiny"),
                                           QLatin1StringView("169d4a4341b33bc18d8881c4b69c2e104e1cc0af")};
inline constexpr Pin whisperBaseCheckpoint{QLatin1StringView("openai/whisper-base"),
                                           QLatin1StringView("e37978b90ca9030d5170a5c07aadb050351a65bb")};
inline constexpr Pin whisperSmallCheckpoint{QLatin1StringView("openai/whisper-small"),
                                            QLatin1StringView("973afd24965f72e36ca33b3055d56a652f456b4d")};
inline constexpr Pin whisperLargeV3TurboCheckpoint{QLatin1StringView("openai/whisper-large-v3-turbo"),
                                                   QLatin1StringView("41f01f3fe87f28c78e2fbf8b568835947dd65ed9")};
inline constexpr Pin whisperMediumCheckpoint{QLatin1StringView("openai/whisper-medium"),
                                             QLatin1StringView("0000000000000000000000000000000000000000")};
inline constexpr Pin whisperDistilLargeV3Checkpoint{QLatin1StringView("distil-whisper/distil-large-v3"),
                                                    QLatin1StringView("0000000000000000000000000000000000000000")};

// Speaker diarizer on Linux, two published checkpoints that need no account: the ResNet34
// speaker-embedding network (CC-BY-4.0), a PyTorch checkpoint the diarizer reads as data only; and
// the powerset segmentation network (MIT) fine-tuned on English telephone conversations, in
// safetensors. The segmentation set is pinned to its default branch on first download (all zeros).
inline constexpr Pin diarizerSegmentationCheckpoint{
    QLatin1StringView("diarizers-community/speaker-segmentation-fine-tuned-callhome-eng"),
    QLatin1StringView("0000000000000000000000000000000000000000")};
inline constexpr Pin diarizerEmbeddingCheckpoint{QLatin1StringView("pyannote/wespeaker-voxceleb-resnet34-LM"),
                                                 QLatin1StringView("71cf1fe376de0c63e8d81377e2d94968c36f1691")};

/// Every pin, for checks that walk them all.
QList<Pin> all();

} // namespace quorvel::ModelPins
