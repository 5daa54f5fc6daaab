#pragma once

#include "SharedCore/engines/PinnedModelDownloader.h"
#include "platform/speech/LinuxWhisperToolkit.h"

#include <optional>

namespace quorvel {

/// The Linux Whisper recogniser's settings: each variant's identifiers mapped to its pinned
/// transformers-layout checkpoint (with the compiled table's sizes and digests where it has them),
/// downloaded through the verifying downloader (`session`: how its requests are made).
speech::LinuxWhisperToolkit::Settings
linuxWhisperToolkitSettings(std::optional<PinnedModelDownloader::Session> session = std::nullopt);

} // namespace quorvel
