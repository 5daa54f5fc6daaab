#!/usr/bin/env bash
# A logout that another application refuses must not end the take: a session manager (XSMP) asks
# the application to save for a shutdown in the middle of a toggle take, then cancels the shutdown.
# The take goes on, and its stop pastes the words and stores them as usual, for a short take and
# for one in long-session mode; nothing is left in the recovery store. A kill after the request
# loses nothing: the next launch offers the take and "Transcribe now" brings its words back.
. "$(dirname "$0")/world.sh"

world_start
words="keep talking while the logout waits"
world_make_parakeet "$words"
world_onboarded_parakeet
sessions="$XDG_DATA_HOME/Quorvel/Sessions"

# The session manager of this world; the application finds it through SESSION_MANAGER.
control="$WORLD_DIR/sm.control"
mkfifo "$control" || world_fail "could not make the session manager's control FIFO"
"$E2E_SM" "$control" "$WORLD_DIR/sm.address" >"$WORLD_DIR/sm.log" 2>&1 &
WORLD_PIDS+=($!)
world_wait_for 10 test -s "$WORLD_DIR/sm.address" || world_fail "the session manager did not start: $(cat "$WORLD_DIR/sm.log")"
sm_address="$(cat "$WORLD_DIR/sm.address")"
sm_has() { grep -q -- "$1" "$WORLD_DIR/sm.log"; }
sm_count() { grep -c -- "$1" "$WORLD_DIR/sm.log"; }
sm_more() { [ "$(sm_count "$1")" -gt "$2" ]; }
sm_send() { echo "$1" >"$control"; }

# kept_takes: recovery sessions that hold audio.
kept_takes() { ls "$sessions"/*/*.caf 2>/dev/null | wc -l; }

# start_with_manager: the application, registered with the session manager (the only client:
# the test's own windows are kept out of the session).
start_with_manager() {
    local before
    before="$(sm_count registered)"
    export SESSION_MANAGER="$sm_address"
    world_start_app
    unset SESSION_MANAGER
    world_wait_for 20 sm_more registered "$before" || world_fail "the application did not register with the session manager"
}

# logout_asked_mid_take <name>: starts a toggle take into a new field, speaks, and has the
# session manager ask to save for a shutdown; the application answers, the take still records and
# its audio so far is in a recovery session.
logout_asked_mid_take() {
    local saved before
    world_open_field "$1"
    before="$(world_log_count "$WORLD_RECORDING_LINE")"
    world_keys tap Super_L+Shift_L+d
    world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "$1: Super+Shift+D did not start a recording"
    world_speak "$words"
    saved="$(sm_count save-yourself-done)"
    sm_send save
    world_wait_for 20 sm_more save-yourself-done "$saved" || world_fail "$1: the application did not answer the save request"
    sm_has "save-yourself-done 1" || world_fail "$1: the application answered the save request with a failure"
    world_app_running || world_fail "$1: the application ended on the save request"
}

# 1. A short take and a take in long-session mode: the logout is cancelled, the take goes on.
for mode in short long; do
    [ "$mode" = long ] && world_set_pref Vostrimane.longSessionModeEnabled true
    start_with_manager
    logout_asked_mid_take "$mode-field"
    if [ "$mode" = short ]; then
        world_log_has "The session is ending: kept the take's .* s so far for recovery" \
            || world_fail "short take: the save request kept nothing for recovery"
        [ "$(kept_takes)" = 1 ] || world_fail "short take: no recovery session holds the take after the save request"
    else
        world_log_has "The session is ending: the long session's audio so far is on disk" \
            || world_fail "long session: the save request did not reach the long session"
    fi
    world_log_has "Quitting during a take" && world_fail "$mode: the save request ended the take"
    sm_send cancel
    world_wait_for 10 sm_has "sent shutdown-cancelled" || world_fail "the session manager did not cancel"
    world_speak "$words"
    sleep 0.5 # past the toggle's debounce
    world_keys tap Super_L+Shift_L+d
    world_wait_field 60 "$mode-field" "$words" \
        || world_fail "$mode: after the cancelled logout the take did not paste ('$(world_field_text "$mode-field")')"
    world_wait_history 10 "$words" || world_fail "$mode: the take is not in the history ('$(world_history | head -1)')"
    world_close_field
    world_wait_for 10 sh -c '[ "$(ls "$1"/*/*.caf 2>/dev/null | wc -l)" = 0 ]' _ "$sessions" \
        || world_fail "$mode: the delivered take was left in the recovery store"
    world_note "$mode take: the logout was cancelled, the take went on and pasted"
    world_stop_app TERM
    [ "$WORLD_APP_STATUS" = 0 ] || world_fail "$mode: the application ended with status $WORLD_APP_STATUS"
done
world_set_pref Vostrimane.longSessionModeEnabled false

# 2. Killed after the save request: the next launch offers the take.
# (The same words again within two minutes update the newest history entry: its date tells.)
stored="$(world_history date | head -1)"
start_with_manager
logout_asked_mid_take killed-field
kill -KILL "$WORLD_APP_PID"
wait "$WORLD_APP_PID" 2>/dev/null
WORLD_APP_PID=""
world_close_field
[ "$(kept_takes)" = 1 ] || world_fail "killed after the save request: no recovery session holds the take"
start_with_manager
world_wait_ui 20 "Transcribe now" || { world_ui_dump; world_fail "the take of the killed run is not offered"; }
world_ui_press "Transcribe now" || world_fail "could not press Transcribe now"
newer() { [ "$(world_history date | head -1)" != "$stored" ]; }
world_wait_for 90 newer || world_fail "the take of the killed run did not reach the history"
world_wait_history 5 "$words" || world_fail "the recovered take reads '$(world_history | head -1)'"
[ "$(world_clipboard)" = "$words" ] || world_fail "the recovered take is not on the clipboard ('$(world_clipboard)')"
[ "$(kept_takes)" = 0 ] || world_fail "the recovered take was left in the recovery store"
world_note "killed after the save request: the take was offered and recovered"
world_stop_app TERM
world_pass
