#pragma once

#include "SharedCore/hud/PermissionsModel.h"
#include "app/SingleInstance.h"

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
/// What the first-run window reads: this machine's microphone and key paths, and the toggle
/// shortcut in force.
PermissionsEnvironment firstRunEnvironment();
/// A dictation action from the command line (`quorvel --toggle`) on the shared coordinator:
/// toggle as the toggle shortcut does; start only when idle; stop only a recording; cancel
/// whatever runs.
void performCommandLineAction(SingleInstance::Action action);

} // namespace quorvel
