#!/usr/bin/env bash
# No speech model on the machine and no network: a take fails, the failure is shown (the main
# window's error banner with Re-transcribe), the recording is kept, and Re-transcribe delivers the
# words once a model folder is in place.
. "$(dirname "$0")/world.sh"

world_start
words="put the words where you type"
world_onboarded_parakeet
world_start_app

world_toggle_take "$words"
world_wait_log 60 "Auto-recovery exhausted" || world_fail "the take did not end"
# The pill says the take failed; the window keeps the setup's failure with Retry, and no download
# bar moves under it.
world_wait_ui 10 "Not transcribed" || { world_ui_dump; world_fail "the pill does not show the failure"; }
world_wait_ui 10 "Couldn't set up speech recognition" || { world_ui_dump; world_fail "the failure is not shown"; }
world_ui_has "Preparing Parakeet download" && { world_ui_dump; world_fail "a download bar runs under the failure"; }
ls "$XDG_CACHE_HOME"/Quorvel/AudioSpool/*.caf >/dev/null 2>&1 || world_fail "the recording was not kept"
[ "$(world_history_count)" = 0 ] || world_fail "a failed take reached the history"
world_note "failure shown, recording kept: ok"

# A model folder appears; Retry sets the pipeline up, and the take's own error offers Re-transcribe.
world_make_parakeet "$words"
world_ui_press "Retry" || { world_ui_dump; world_fail "could not press Retry"; }
world_wait_log 60 "Pipeline ready" || world_fail "Retry did not set the pipeline up"
world_wait_ui 10 "Re-transcribe" || { world_ui_dump; world_fail "no Re-transcribe offered"; }
world_ui_press "Re-transcribe" || { world_ui_dump; world_fail "could not press Re-transcribe"; }
world_wait_history 60 "$words" || world_fail "Re-transcribe did not deliver (history: '$(world_history | head -1)')"
world_note "Re-transcribe with a model folder: ok"
world_stop_app TERM
world_pass
