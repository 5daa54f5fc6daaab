#!/usr/bin/env bash
# The application's own first run, a model change and crash recovery: a new installation opens the
# first-run window, and closing it completes onboarding; a toggle take then lands in an X text
# field and in the history; switching the engine to Whisper in Settings loads Whisper at once and
# the next take uses it, without a restart; a long session killed with SIGKILL is offered for
# recovery at the next launch, and "Transcribe now" puts its audio into the history, shown and
# stored as not rewritten (refinement is off).
. "$(dirname "$0")/world.sh"

command -v xdotool >/dev/null || world_fail "xdotool is missing (scripts/setup installs it)"

onboarded() { [ "$(world_pref Vostrimane.hasCompletedOnboarding)" = "true" ]; }

# main_window: the id of the application's main window ("Quorvel").
main_window() { xdotool search --all --pid "$WORLD_APP_PID" --name '^Quorvel$' 2>/dev/null | head -1; }

# make_whisper: a small random-weight Whisper Base folder where the application keeps its Whisper
# models (what it says is noise; the test only needs Whisper to be the one that answers).
make_whisper() {
    local cache="$XDG_DATA_HOME/Quorvel/models/quorvel/whisper-linux"
    mkdir -p "$cache"
    "$E2E_PYTHON" - "$WORLD_HERE/../../speech" "$cache" >>"$WORLD_DIR/models.log" 2>&1 <<'PY' || world_fail "could not make the Whisper folder"
import sys
sys.path.insert(0, sys.argv[1])
import make_whisper as mw
mw.make_model(sys.argv[2], "openai_whisper-base", 4, "F32", "model.", d=64, heads=2, enc_layers=1, dec_layers=1,
              ffn=128, mels=80, source=1500, target=64, alignment_heads=[(0, 1)])
PY
}

world_start
world_make_parakeet "recover what was said"
make_whisper
world_set_pref Vostrimane.whisperModel '"openai_whisper-base"'
world_set_pref Vostrimane.modelUpgradeMacWhisperV1 true # keep Base: no one-time upgrade to Distil
world_set_pref Vostrimane.transcriptionEngine '"parakeet"'
world_set_pref Vostrimane.gemmaEnabled false
# Notes of an older release were seen, so What's New is due, but only once onboarding is complete.
world_set_pref Vostrimane.lastSeenChangelogVersion.mac '"0.1"'

# 1. First launch: the first-run window stands over the main window; Escape closes it and
#    completes onboarding, and What's New follows (then Escape closes it too).
world_start_app
world_wait_log 10 "Presenting the first-run permissions window" || world_fail "the first launch showed no first-run window"
onboarded && world_fail "onboarding was complete before the user closed the window"
xdotool windowactivate --sync "$(main_window)" >/dev/null 2>&1
world_keys tap Escape
world_wait_for 10 onboarded || world_fail "closing the first-run window did not complete onboarding"
world_wait_log 5 "Presenting What's New" || world_fail "What's New did not follow the completed onboarding"
# The order in the log, not a look right after Escape: What's New may follow within a millisecond.
completed="$(grep -nm1 -- "Onboarding: marking complete" "$WORLD_APP_LOG" | cut -d: -f1)"
presented="$(grep -nm1 -- "Presenting What's New" "$WORLD_APP_LOG" | cut -d: -f1)"
[ -n "$completed" ] && [ "$presented" -gt "$completed" ] || world_fail "What's New came before onboarding was complete"
xdotool windowactivate --sync "$(main_window)" >/dev/null 2>&1
world_keys tap Escape
world_note "first run: ok"

# 2. A take with the toggle keys lands in the field in front and in the history.
world_open_field editor
world_toggle_take "recover what was said"
world_wait_for 60 sh -c '[ -s "$1" ]' _ "$WORLD_DIR/editor.txt" || world_fail "no text arrived in the field"
text="$(world_field_text editor)"
case "$text" in
*"recover what was said"*) ;;
*) world_fail "the field holds '$text'" ;;
esac
world_wait_history 10 "$text" || world_fail "the history holds '$(world_history 2>/dev/null | head -1)', the field '$text'"
world_close_field
world_note "toggle take: ok ('$text')"

# 3. Settings (Ctrl+,) → Transcription Engine → Whisper: Whisper loads at once, and the next take
#    is Whisper's, without a restart.
xdotool windowactivate --sync "$(main_window)" >/dev/null 2>&1
world_keys tap Control_L+comma
world_wait_for 10 world_ui_focus "Transcription Engine" || { world_ui_dump; world_fail "no Transcription Engine picker in Settings"; }
sleep 0.3
world_keys tap Down
world_wait_log 30 "Whisper ready" || world_fail "choosing Whisper in Settings did not load Whisper"
world_log_has "Loading Whisper .*openai_whisper-base|Loading Whisper model openai_whisper-base" \
    || world_fail "Settings loaded another Whisper than the chosen Base"
whisper_stored() { [ "$(world_pref Vostrimane.transcriptionEngine)" = '"whisper"' ]; }
world_wait_for 10 whisper_stored || world_fail "the engine choice was not stored"
world_keys tap Control_L+comma
entries_before="$(world_history_count)"
world_open_field notes
world_toggle_take "recover what was said"
taken() { [ "$(world_history_count)" -gt "$entries_before" ] || world_log_has "No speech|nothing was captured|didn't catch"; }
world_wait_for 60 taken || world_fail "the take after the engine change ended nowhere"
world_log_has "not initialized|notInitialized" && world_fail "the take after the engine change found no engine"
[ "$(world_history 2>/dev/null | head -1)" = "recover what was said" ] && [ "$(world_history_count)" -gt "$entries_before" ] \
    && world_fail "the take after the engine change was Parakeet's"
world_close_field
world_note "model change: ok (Whisper answered '$(world_history 2>/dev/null | head -1)')"
world_stop_app TERM
world_pref Vostrimane.hasCompletedOnboarding | grep -q true || world_fail "onboarding was not kept"
world_set_pref Vostrimane.transcriptionEngine '"parakeet"'

# 4. A long session killed mid-recording is offered for recovery at the next launch.
world_set_pref Vostrimane.longSessionModeEnabled true
world_start_app
world_wait_log 10 "Presenting the first-run permissions window" && world_fail "the first-run window came back"
world_toggle_start
world_wait_log 10 "Long session prepared" || world_fail "the recording is not a long session"
world_speak "recover what was said"
world_speak "recover what was said"
sleep 1
sessions="$XDG_DATA_HOME/Quorvel/Sessions"
ls "$sessions"/*/journal.json >/dev/null 2>&1 || world_fail "no session journal in $sessions"
world_stop_app KILL
entries_before="$(world_history_count)"
# Other words from here on, so the recovered entry cannot be taken for the earlier take.
world_make_parakeet "the session comes back"

world_start_app
world_wait_log 10 "Presenting the first-run permissions window" && world_fail "the first-run window came back"
world_wait_ui 20 "Transcribe now" || { world_ui_dump; world_fail "the recovered session is not offered"; }
world_ui_press "Transcribe now" || { world_ui_dump; world_fail "could not press Transcribe now"; }
world_wait_log 10 "Transcribing recovered session" || world_fail "Transcribe now did nothing"
count_more() { [ "$(world_history_count)" -gt "$entries_before" ]; }
world_wait_for 60 count_more || world_fail "the recovered session did not reach the history"
recovered="$(world_history 2>/dev/null | head -1)"
case "$recovered" in
*"the session comes back"*) ;;
*) world_fail "the recovered entry holds '$recovered'" ;;
esac
world_wait_for 10 sh -c '! ls "$1"/*/journal.json >/dev/null 2>&1' _ "$sessions" \
    || world_fail "the recovered session was not removed from the store"
world_result_not_rewritten "the session comes back" "the killed long session"
world_note "recovery: ok ('$recovered'), not rewritten"
world_stop_app TERM
world_pass
