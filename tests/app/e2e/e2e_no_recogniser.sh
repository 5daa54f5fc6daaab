#!/usr/bin/env bash
# No speech model on the machine and no network: a push-to-talk take fails, the failure is shown
# (the main window's error banner with Retry and the take's Re-transcribe, the pill's "Not
# transcribed"), the recording is kept and the status line says the set-up did not finish rather
# than "Warming up…". Retry shows how it ended; once a model folder is in place Re-transcribe
# delivers the words.
. "$(dirname "$0")/world.sh"

world_start
words="put the words where you type"
world_onboarded_parakeet
world_start_app

failed_setup="Setup didn't finish — click Retry."
world_push_to_talk "$words"
world_wait_log 60 "Auto-recovery exhausted" || world_fail "the take did not end"
world_wait_ui 10 "Not transcribed" || { world_ui_dump; world_fail "the pill does not show the failure"; }
world_wait_ui 10 "Couldn't set up speech recognition" || { world_ui_dump; world_fail "the failure is not shown"; }
world_wait_ui 10 "Re-transcribe" || { world_ui_dump; world_fail "the failed take offers no Re-transcribe"; }
world_ui_has "Retry" || { world_ui_dump; world_fail "the set-up's failure offers no Retry"; }
world_wait_ui 10 "$failed_setup" || { world_ui_dump; world_fail "the status line does not say the set-up failed"; }
world_ui_has "Warming up" && { world_ui_dump; world_fail "the status line says the models are still loading"; }
world_ui_has "Preparing Parakeet download" && { world_ui_dump; world_fail "a download bar runs under the failure"; }
ls "$XDG_CACHE_HOME"/Quorvel/AudioSpool/*.caf >/dev/null 2>&1 || world_fail "the recording was not kept"
[ "$(world_history_count)" = 0 ] || world_fail "a failed take reached the history"
world_note "failure shown, recording kept: ok"

# Retry without a model: the set-up runs again and says that it failed again.
setups="$(world_log_count "Parakeet models? (download|load).*fail|Parakeet.*failed|Couldn't set up speech recognition")"
world_ui_press "Retry" || { world_ui_dump; world_fail "could not press Retry"; }
world_wait_log_more 30 "Parakeet models? (download|load).*fail|Parakeet.*failed|Couldn't set up speech recognition" "$setups" \
    || world_fail "Retry did not run the set-up"
world_wait_ui 10 "$failed_setup" || { world_ui_dump; world_fail "the status line does not say how Retry ended"; }
world_wait_ui 10 "Couldn't set up speech recognition" || { world_ui_dump; world_fail "the failed Retry is not shown"; }
world_ui_has "Warming up" && { world_ui_dump; world_fail "the status line says the models are still loading after Retry"; }
world_note "Retry without a model: ok"

# A model folder appears; Retry sets the pipeline up and says so, and the take's Re-transcribe
# delivers the words.
world_make_parakeet "$words"
world_ui_press "Retry" || { world_ui_dump; world_fail "could not press Retry"; }
world_wait_log 60 "Pipeline ready" || world_fail "Retry did not set the pipeline up"
world_wait_ui 10 "Capture and transcribe instantly" || { world_ui_dump; world_fail "the status line does not say the pipeline is ready"; }
world_ui_press "Re-transcribe" || { world_ui_dump; world_fail "could not press Re-transcribe"; }
world_wait_history 60 "$words" || world_fail "Re-transcribe did not deliver (history: '$(world_history | head -1)')"
world_note "Retry and Re-transcribe with a model folder: ok"
world_stop_app TERM
world_pass
