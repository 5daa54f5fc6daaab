#!/usr/bin/env bash
# "Relaunch Quorvel" ends the running Quorvel and leaves exactly one new one. The display has no
# test extension, so key access is missing: the first-run window's Key Access card offers the
# relaunch (after "Grant Key Access" found nothing), and the new Quorvel shows the first-run window
# again, onboarding still to do. Then a take whose paste cannot be typed ends in the product's own
# message; its error banner offers no relaunch (a new start adds no test extension to the display),
# and the main window does not promise auto-paste.
. "$(dirname "$0")/world.sh"

WORLD_XVFB_ARGS="-extension XTEST"
world_start
world_make_parakeet "one quorvel after the relaunch"
world_set_pref Vostrimane.transcriptionEngine '"parakeet"'
world_set_pref Vostrimane.gemmaEnabled false

# world_quorvels: the quorvel processes of this world (other worlds may run beside it).
world_quorvels() {
    local pid
    for pid in $(pgrep -x quorvel); do
        alive "$pid" && tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" \
            && echo "$pid"
    done
}
quorvel_count_is() { [ "$(world_quorvels | grep -c .)" -eq "$1" ]; }
# alive <pid>: the process runs (an ended one that nobody reaps stays a zombie: not alive).
alive() {
    local state
    state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)"
    [ -n "$state" ] && [ "$state" != Z ]
}
dead() { ! alive "$1"; }
# wait_ui <seconds> <text>: wait_ui by the clock (one look at the tree takes about a second).
wait_ui() {
    local end=$((SECONDS + $1))
    while [ "$SECONDS" -le "$end" ]; do
        world_ui_has "$2" && return 0
        sleep 0.2
    done
    return 1
}
# stop_relaunched: ends the Quorvel that a relaunch started (not this script's child).
stop_relaunched() {
    kill -TERM "$WORLD_APP_PID" 2>/dev/null
    world_wait_for 20 dead "$WORLD_APP_PID" || world_fail "the relaunched Quorvel did not end after SIGTERM"
    WORLD_APP_PID=""
}

# relaunch_from <accessible name of the button>: presses it; the running Quorvel quits and one new
# Quorvel (not started by this script) takes its place; WORLD_APP_PID follows it.
relaunch_from() {
    local old="$WORLD_APP_PID" new starts
    starts="$(world_log_count "Installing Ctrl\\+Super push-to-talk monitors")"
    world_ui_press "$1" || world_fail "could not press $1"
    world_wait_log 5 "Relaunching app at " || world_fail "$1 did not relaunch"
    world_wait_for 20 dead "$old" || world_fail "the Quorvel that relaunched did not quit"
    wait "$old"
    status=$?
    [ "$status" -eq 0 ] || world_fail "the Quorvel that relaunched ended with status $status"
    world_wait_for 20 quorvel_count_is 1 || world_fail "$(world_quorvels | grep -c .) Quorvels run after the relaunch"
    new="$(world_quorvels)"
    WORLD_PIDS+=("$new")
    WORLD_APP_PID="$new"
    world_wait_log_more 30 "Installing Ctrl\\+Super push-to-talk monitors" "$starts" \
        || world_fail "the new Quorvel did not start up"
    # It stays: it is not a start that handed an "activate" to the old one and left.
    sleep 2
    quorvel_count_is 1 && [ "$(world_quorvels)" = "$new" ] || world_fail "the new Quorvel did not stay"
    world_log_has "Quorvel is already running" && world_fail "the new Quorvel found the old one still there"
    world_log_has "did not quit for the relaunch" && world_fail "the new Quorvel gave up waiting"
}

# 1. The first-run window: Grant Key Access finds none, Relaunch Quorvel is offered and works.
world_start_app
world_wait_log 10 "Presenting the first-run permissions window" || world_fail "no first-run window"
wait_ui 10 "Grant Key Access" || world_fail "the Key Access card is not on screen"
world_ui_press "Grant Key Access" || world_fail "could not press Grant Key Access"
wait_ui 10 "Relaunch Quorvel" || world_fail "the Key Access card offers no relaunch"
relaunch_from "Relaunch Quorvel"
world_wait_for 10 sh -c "[ \$(grep -c 'Presenting the first-run permissions window' '$WORLD_APP_LOG') -ge 2 ]" \
    || world_fail "the new Quorvel did not present the first-run window"
wait_ui 20 "Grant Key Access" || world_fail "the first-run window is not on screen after the relaunch"
[ "$(world_pref Vostrimane.hasCompletedOnboarding)" = "true" ] && world_fail "the relaunch completed onboarding"
world_note "first-run relaunch: ok (one Quorvel, pid $WORLD_APP_PID, first-run window shown)"
stop_relaunched

# 2. Past onboarding, a take whose paste cannot be typed: the banner says so and offers no relaunch.
world_set_pref Vostrimane.hasCompletedOnboarding true
world_start_app
before="$(world_log_count "$WORLD_RECORDING_LINE")"
"$QUORVEL_APP" --toggle >>"$WORLD_DIR/commands.log" 2>&1 || world_fail "quorvel --toggle failed"
world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "quorvel --toggle did not start a recording"
world_speak "one quorvel after the relaunch"
sleep 0.5
"$QUORVEL_APP" --toggle >>"$WORLD_DIR/commands.log" 2>&1 || world_fail "the second quorvel --toggle failed"
wait_ui 60 "Auto-paste needs" || world_fail "the paste that could not be typed showed no error"
world_ui_has "Relaunch Quorvel" && { world_ui_dump; world_fail "the error banner offers a relaunch, which adds no XTest"; }
world_ui_has "auto-paste on" && { world_ui_dump; world_fail "the main window promises auto-paste without XTest"; }
world_ui_has "text to the clipboard" || { world_ui_dump; world_fail "the main window does not say the text goes to the clipboard"; }
world_note "error banner without XTest: no relaunch, no auto-paste promised: ok"
stop_relaunched
world_pass
