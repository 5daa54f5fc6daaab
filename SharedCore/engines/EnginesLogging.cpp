#include "SharedCore/engines/EnginesLogging.h"

QUORVEL_LOG(lcPinnedModelDownloader, "SharedCore", "PinnedModelDownloader")
QUORVEL_LOG(lcParakeetTranscriber, "SharedCore", "ParakeetTranscriber")
QUORVEL_LOG(lcWhisperTranscriber, "SharedCore", "WhisperTranscriber")
QUORVEL_LOG(lcSpeakerDiarizer, "SharedCore", "SpeakerDiarizer")
