#!/usr/bin/env bash
# A run killed in the middle of a take (a crash, SIGKILL) loses nothing: the next launch offers
# the take's audio in the recovery banner, and "Transcribe now" brings the words into the history
# and onto the clipboard. A leftover file that holds no readable audio is set aside with a notice,
# never offered and never deleted; a take whose words were delivered before the kill is not
# offered again.
. "$(dirname "$0")/world.sh"

world_start
words="do not lose what was said before the crash"
world_make_parakeet "$words"
world_onboarded_parakeet
sessions="$XDG_DATA_HOME/Quorvel/Sessions"
spool="$XDG_CACHE_HOME/Quorvel/AudioSpool"

# spool_has_audio: true once the take's file in the spool folder holds a second of audio.
spool_has_audio() {
    local file
    for file in "$spool"/*.caf; do
        [ -f "$file" ] && [ "$(stat -c %s "$file")" -gt 64000 ] && return 0
    done
    return 1
}
session_count() { ls -d "$sessions"/*/ 2>/dev/null | wc -l; }

world_start_app
world_open_field editor
world_toggle_start
world_speak "$words"
world_wait_for 10 spool_has_audio || world_fail "the take's audio did not reach the spool folder"
world_stop_app KILL
world_close_field
[ "$WORLD_APP_STATUS" = 137 ] || world_fail "the application was not killed (status $WORLD_APP_STATUS)"
[ "$(session_count)" = 0 ] || world_fail "a killed run moved its take already"
# Beside it, a leftover that is no audio at all.
head -c 3000 /dev/urandom >"$spool/spool-DAMAGED.caf"
world_note "killed mid-take"

world_start_app
world_wait_ui 20 "Transcribe now" || { world_ui_dump; world_fail "the next launch offered no recovery"; }
world_log_has "An earlier run ended during a take: kept its .* s of audio for recovery" \
    || world_fail "the launch did not say it kept the take"
[ "$(session_count)" = 1 ] || world_fail "$(session_count) recovery sessions instead of the killed take's"
ls "$spool"/*.caf >/dev/null 2>&1 && world_fail "a leftover file is still in the spool folder ($(ls "$spool"))"
[ -f "$spool/Set aside/spool-DAMAGED.caf" ] || world_fail "the damaged leftover was not set aside"
world_wait_ui 10 "empty or damaged" || { world_ui_dump; world_fail "no notice says the damaged leftover was set aside"; }
world_note "relaunch: take offered, damaged leftover set aside with a notice"
world_ui_press "Transcribe now" || world_fail "the recovery banner has no Transcribe now"
world_wait_log 10 "Transcribing recovered session" || world_fail "Transcribe now did nothing"
world_wait_history 90 "$words" || world_fail "the recovered take did not reach the history ('$(world_history | head -1)')"
[ "$(world_clipboard)" = "$words" ] || world_fail "the recovered take is not on the clipboard ('$(world_clipboard)')"
world_wait_for 10 sh -c '[ "$(ls -d "$1"/*/ 2>/dev/null | wc -l)" = 0 ]' _ "$sessions" \
    || world_fail "the recovered session was not removed from the store"
world_note "Transcribe now: words in the history and on the clipboard"

# A take delivered before the kill: its audio is kept for a retry, but the next launch must not
# offer the same words again.
world_open_field editor
world_toggle_take "$words"
world_wait_field 60 editor "$words" || world_fail "the take did not arrive (field: '$(world_field_text editor)')"
ls "$spool"/*.caf >/dev/null 2>&1 || world_fail "the delivered take kept no audio for a retry"
world_stop_app KILL
world_close_field
world_start_app
[ "$(session_count)" = 0 ] || world_fail "the launch offered a take that was delivered before the kill"
ls "$spool"/*.caf >/dev/null 2>&1 && world_fail "the delivered take's audio outlived the next launch"
world_ui_has "Transcribe now" && world_fail "the recovery banner offers a delivered take"
world_note "a delivered take is not offered again"
world_stop_app TERM
world_pass
