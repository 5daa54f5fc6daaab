#pragma once

#include "SharedCore/hud/PermissionsModel.h"

#include <functional>

namespace quorvel {

class AppShell;
class DictationPipelineDriving;
class SpeakerBackfillSource;

/// Joins the dictation path at launch: the shared coordinator drives `pipeline` (and labels
/// speakers through `backfill` when given), the hotkeys are registered, becoming active again
/// recovers a lost chord key-up, and the hotkeys' microphone alert and status line are shown.
void wireDictation(std::function<DictationPipelineDriving &()> pipeline, SpeakerBackfillSource *backfill = nullptr);
/// The same over the shared DictationPipeline, which also learns when a dictation is running;
/// `shell` (when given) follows the dictation state in its tray menu.
/// Installs the recognisers this machine runs (Parakeet and Whisper on the inference core).
void installPipelineDependencies();
void wireDictation(AppShell *shell = nullptr);
/// What the first-run window reads: the microphone, whether the paste keys reach other windows
/// (the text injector's own test) and the toggle shortcut in force.
PermissionsEnvironment firstRunEnvironment();

} // namespace quorvel
