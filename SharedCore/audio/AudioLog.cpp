#include "SharedCore/audio/AudioLog.h"

QUORVEL_LOG(lcAudioEngine, "SharedCore", "AudioEngine")
QUORVEL_LOG(lcAudioSpoolFile, "SharedCore", "AudioSpoolFile")
QUORVEL_LOG(lcAudioFileLoader, "SharedCore", "AudioFileLoader")
QUORVEL_LOG(lcDiskHeadroom, "SharedCore", "DiskHeadroom")
QUORVEL_LOG(lcMicrophonePermission, "QuorvelApp", "MicrophonePermission")
