#!/usr/bin/env bash
# Quitting while a take records keeps the user's words: SIGTERM (a logout), SIGINT and SIGHUP in
# the middle of a toggle take still end the application cleanly, the take's audio moves into the
# recovery store instead of being swept at the next launch, and the next launch offers it in the
# recovery banner, whose "Transcribe now" puts the words into the history. With AI refinement off
# the banner promises no refinement and the recovered take is shown and stored as not rewritten.
. "$(dirname "$0")/world.sh"

world_start
words="keep what was said before the quit"
world_make_parakeet "$words"
world_onboarded_parakeet
sessions="$XDG_DATA_HOME/Quorvel/Sessions"
spool="$XDG_CACHE_HOME/Quorvel/AudioSpool"

# kept_sessions: how many recovery sessions hold a journal and audio.
kept_sessions() {
    local count=0 folder
    for folder in "$sessions"/*/; do
        [ -f "$folder/journal.json" ] && ls "$folder"/*.caf >/dev/null 2>&1 && count=$((count + 1))
    done
    echo "$count"
}

# quit_mid_take <signal>: a toggle take that is still recording when the signal arrives.
quit_mid_take() {
    local signal="$1"
    world_start_app
    world_open_field editor
    world_toggle_start
    world_speak "$words"
    world_stop_app "$signal"
    world_close_field
    [ "$WORLD_APP_STATUS" = 0 ] || world_fail "the application ended with status $WORLD_APP_STATUS after SIG$signal"
    world_log_has "kept its .* s of audio for recovery" || world_fail "SIG$signal mid-take kept no audio for recovery"
    ls "$spool"/*.caf >/dev/null 2>&1 && world_fail "SIG$signal mid-take left the audio in the spool folder, where the next launch deletes it"
}

for signal in INT HUP TERM; do
    before="$(kept_sessions)"
    quit_mid_take "$signal"
    [ "$(kept_sessions)" -gt "$before" ] || world_fail "SIG$signal mid-take: no recovery session holds the take"
    world_note "SIG$signal mid-take: audio kept"
done
[ "$(world_history_count)" = 0 ] || world_fail "a take cut short by quitting was delivered anyway"

# The next launch offers the kept takes (newest first) and "Transcribe now" brings the words back.
world_start_app
world_wait_ui 20 "Transcribe now" || world_fail "the next launch offered no recovery"
described="$(world_ui_description "Transcribe now")"
[ "$described" = "Rebuilds the recovered session's transcript" ] \
    || world_fail "with refinement off, Transcribe now says '$described'"
offered() { [ "$(ls "$sessions"/*/.offered 2>/dev/null | wc -l)" = 3 ]; }
world_wait_for 10 offered || world_fail "the banner did not show every kept take"
[ "$(kept_sessions)" = 3 ] || world_fail "the launch swept a kept take ($(kept_sessions) left)"
world_ui_press "Transcribe now" || world_fail "the recovery banner has no Transcribe now"
world_wait_log 10 "Transcribing recovered session" || world_fail "Transcribe now did nothing"
world_wait_history 90 "$words" || world_fail "the recovered take did not reach the history ('$(world_history | head -1)')"
[ "$(world_clipboard)" = "$words" ] || world_fail "the recovered take is not on the clipboard ('$(world_clipboard)')"
world_wait_for 10 sh -c '[ "$(ls -d "$1"/*/ 2>/dev/null | wc -l)" = 2 ]' _ "$sessions" \
    || world_fail "the recovered session was not removed from the store"
world_result_not_rewritten "$words" "the take kept by SIGTERM"
world_note "recovery after SIGTERM: ok, not rewritten"
world_stop_app TERM

# SIGTERM right after the take is stopped, while it may still be transcribing: its words are
# either delivered or kept, never lost.
# (The same words again within two minutes update the newest history entry: its date tells.)
kept="$(kept_sessions)"
stored="$(world_history date | head -1)"
world_start_app
world_open_field editor
world_toggle_take "$words"
world_stop_app TERM
world_close_field
[ "$WORLD_APP_STATUS" = 0 ] || world_fail "the application ended with status $WORLD_APP_STATUS"
if [ "$(world_history date | head -1)" != "$stored" ]; then
    world_note "SIGTERM after the stop: the take was delivered first"
elif [ "$(kept_sessions)" -gt "$kept" ]; then
    world_note "SIGTERM after the stop: the take was kept for recovery"
else
    world_fail "SIGTERM after the stop lost the take"
fi
world_pass
