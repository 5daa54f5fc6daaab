#!/usr/bin/env bash
# Changing the speech engine or the Whisper size in Settings while a take records: the take
# finishes on the engine it started with, and the change is applied after it. A Whisper size that
# cannot be fetched (no network) leaves the size that works loaded and stored, says so, and the
# next takes and the next launch use it.
. "$(dirname "$0")/world.sh"

world_start
words="put the words where you type"
world_make_parakeet "$words"
world_make_whisper openai_whisper-tiny
world_onboarded_parakeet
world_set_pref Vostrimane.whisperModel '"openai_whisper-tiny"'
world_set_pref Vostrimane.modelUpgradeMacWhisperV1 true # keep Tiny: no one-time upgrade to Distil
world_start_app
world_wait_log 60 "Pipeline ready" || world_fail "the application did not become ready"

# line_of <extended regex>: the number of the first log line that matches (empty when none).
line_of() { grep -nEm1 -- "$1" "$WORLD_APP_LOG" | cut -d: -f1; }
# start_take: Super+Shift+D and speech; stop_take: Super+Shift+D again.
start_take() {
    world_toggle_start
    world_speak "$words"
}
stop_take() { sleep 0.5; world_keys tap Super_L+Shift_L+d; }
# How the pipeline says a take's transcription ended.
ended="Transcript was blank|Complete:|Refinement off: delivering the raw transcript|Noise gate"
no_failed_take() {
    world_log_has "Still getting set up|Auto-recovery exhausted" && world_fail "$1: the take failed ($(grep -E 'Still getting set up|Auto-recovery' "$WORLD_APP_LOG" | head -1))"
    return 0
}

# 1. Parakeet records; Whisper is chosen meanwhile. The take is Parakeet's, then Whisper loads.
world_open_field editor
start_take
world_raise_main
world_keys tap Control_L+comma
sleep 1
world_pick "Transcription Engine" Down
world_wait_log 5 "Model reload deferred until the session ends: engine" || world_fail "the engine change was not deferred"
world_wait_ui 5 "Will apply engine change after the current recording." || { world_ui_dump; world_fail "the deferral is not shown"; }
stop_take
world_wait_history 60 "$words" || world_fail "the take did not finish on Parakeet (history: '$(world_history | head -1)')"
no_failed_take "engine change"
world_wait_log 60 "Whisper ready \\(openai_whisper-tiny\\)" || world_fail "Whisper was not loaded after the take"
[ "$(line_of "Loading Whisper model")" -gt "$(line_of "Refinement off: delivering the raw transcript")" ] \
    || world_fail "Whisper was loaded before the take was delivered"
# Preferences reach the file a quarter of a second after a change, not at once.
stored() { [ "$(world_pref "$1")" = "$2" ]; }
world_wait_for 5 stored Vostrimane.transcriptionEngine '"whisper"' || world_fail "the engine choice was not stored"
world_note "engine change during a take: ok"

# 2. Whisper Tiny records; Base (not on this machine, no network) is chosen meanwhile. The take
#    is Tiny's; then Base fails to load and Tiny stays, loaded and stored.
start_take
world_raise_main
world_pick "Transcription Model Quality" Down
world_wait_log 5 "Model reload deferred until the session ends: Whisper model" || world_fail "the size change was not deferred"
stop_take
world_wait_log 90 "Model reload failed: " || world_fail "the reload to Base did not end"
no_failed_take "size change"
taken="$(world_log_count "$ended")"
[ "$taken" -ge 2 ] || world_fail "the take during the size change ended nowhere"
[ "$(line_of "Loading Whisper model openai_whisper-base")" -gt "$(grep -nE -- "$ended" "$WORLD_APP_LOG" | sed -n 2p | cut -d: -f1)" ] \
    || world_fail "Base was loaded before the take ended"
world_log_has "Model reload failed: .*Still using Whisper Tiny\\." || world_fail "the failure does not say which Whisper is in use: $(grep 'Model reload failed' "$WORLD_APP_LOG")"
world_wait_ui 5 "Still using Whisper Tiny." || { world_ui_dump; world_fail "Settings do not say which Whisper is in use"; }
world_wait_for 5 stored Vostrimane.whisperModel '"openai_whisper-tiny"' \
    || world_fail "the stored Whisper size is $(world_pref Vostrimane.whisperModel), not the one that works"
world_note "unavailable Whisper size: ok (Tiny kept)"

# 3. The next take runs on Tiny, and so does the next launch.
start_take
stop_take
world_wait_log_more 60 "$ended" "$taken" || world_fail "the take after the failed switch ended nowhere"
no_failed_take "after the failed switch"
world_close_field
world_stop_app TERM
world_start_app
world_wait_log 60 "Whisper ready \\(openai_whisper-tiny\\)" || world_fail "the relaunch did not load the Whisper size that works"
world_wait_log 10 "Pipeline ready" || world_fail "the relaunch did not become ready"
world_note "relaunch: ok"
world_stop_app TERM
world_pass
