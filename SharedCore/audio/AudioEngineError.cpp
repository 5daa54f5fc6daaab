#include "SharedCore/audio/AudioEngineError.h"

namespace quorvel {

QString errorDescription(AudioEngineError code, const QString &message)
{
    switch (code) {
    case AudioEngineError::setupFailed:
        return QStringLiteral("Couldn't start the microphone: ") + message;
    case AudioEngineError::audioSessionUnavailable:
        return QStringLiteral("The audio session is unavailable: ") + message;
    case AudioEngineError::engineStartFailed:
        return QStringLiteral("Couldn't start audio capture: ") + message +
               QStringLiteral(". If you just connected Bluetooth headphones, try again or switch input in your "
                              "desktop's sound settings.");
    case AudioEngineError::permissionDenied:
        return QStringLiteral(
            "Microphone access is denied. Enable it in your desktop's sound settings.");
    case AudioEngineError::missingInputNode:
        return QStringLiteral("No microphone is available. Connect one, or choose an input device in your desktop's "
                              "sound settings, and try again.");
    }
    return {};
}

} // namespace quorvel
