#pragma once

#include "SharedCore/support/Logging.h"

QUORVEL_DECLARE_LOG(lcAudioEngine)
QUORVEL_DECLARE_LOG(lcAudioSpoolFile)
QUORVEL_DECLARE_LOG(lcAudioFileLoader)
QUORVEL_DECLARE_LOG(lcDiskHeadroom)
QUORVEL_DECLARE_LOG(lcMicrophonePermission)
