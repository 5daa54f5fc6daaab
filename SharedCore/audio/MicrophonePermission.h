#pragma once

#include "platform/audio/MicrophoneAccess.h"

#include <QCoroTask>
#include <QString>

#include <memory>

namespace quorvel {

enum class MicrophonePermissionStatus { notDetermined, denied, granted, restricted };

/// The case name, as written in log lines.
QString caseName(MicrophonePermissionStatus status);

/// Everything the application does about the microphone permission: read it, ask once, open the
/// settings page, reset it and relaunch so that a change takes effect. Stateless.
namespace MicrophonePermission {

MicrophonePermissionStatus statusFor(SystemAudioAuthorization authorization);

MicrophonePermissionStatus currentStatus(MicrophoneAccess &access = *LinuxMicrophoneAccess::shared());
/// Prompts only when the status is not determined yet.
QCoro::Task<MicrophonePermissionStatus>
requestIfNeeded(std::shared_ptr<MicrophoneAccess> access = LinuxMicrophoneAccess::shared());
void openPrivacySettings(MicrophoneAccess &access = *LinuxMicrophoneAccess::shared());
/// True only when the reset tool ran and exited with status 0; blocks until it exits.
bool resetPermission(MicrophoneAccess &access = *LinuxMicrophoneAccess::shared());
/// Starts a new instance and quits this one 0.4 s later; keeps running when the start fails.
void relaunchApp(std::shared_ptr<MicrophoneAccess> access = LinuxMicrophoneAccess::shared());

} // namespace MicrophonePermission

} // namespace quorvel
