#!/usr/bin/env bash
# No private folder for the single-instance socket: no runtime folder, and a symbolic link planted
# where Quorvel's own folder in the cache belongs. The first start still listens (at an abstract
# address, never in the planted folder); a second plain start and `quorvel --toggle` reach it and
# exit, so one Quorvel runs and the toggle starts its recording.
. "$(dirname "$0")/world.sh"

world_start
world_make_parakeet "one quorvel only"
world_onboarded_parakeet
planted="$WORLD_DIR/planted"
mkdir -p "$planted" "$XDG_CACHE_HOME/Quorvel" && chmod 700 "$planted"
ln -s "$planted" "$XDG_CACHE_HOME/Quorvel/instance"

# The quorvel processes of this world (other worlds may run beside it).
quorvels() {
    local pid
    for pid in $(pgrep -x quorvel); do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "HOME=$HOME" && echo "$pid"
    done
}

XDG_RUNTIME_DIR= world_start_app
world_wait_log 60 "Pipeline ready" || world_fail "the application did not become ready"
world_log_has "Not placing the single-instance socket in .*/Quorvel/instance because it is a symbolic link" \
    || world_fail "the planted link was not refused"
world_log_has "using the abstract address" || world_fail "the first start does not listen anywhere"
[ -z "$(ls -A "$planted")" ] || world_fail "something was placed in the planted folder: $(ls -A "$planted")"

# A second plain start hands over and exits.
XDG_RUNTIME_DIR= timeout 30 "$QUORVEL_APP" >"$WORLD_DIR/second.log" 2>&1 || world_fail "the second start failed or stayed ($?)"
grep -q "Quorvel is already running" "$WORLD_DIR/second.log" || world_fail "the second start did not find the first"
world_wait_log 5 'Another start asked for "activate"' || world_fail "the first did not hear the second start"
[ "$(quorvels | grep -c .)" -eq 1 ] || world_fail "$(quorvels | grep -c .) Quorvels run"
world_note "second start: handed over"

# --toggle reaches the first: its recording starts, and a second --toggle stops it.
before="$(world_log_count "$WORLD_RECORDING_LINE")"
XDG_RUNTIME_DIR= timeout 30 "$QUORVEL_APP" --toggle >"$WORLD_DIR/toggle.log" 2>&1 || world_fail "quorvel --toggle failed or stayed ($?)"
grep -qF 'Handed "toggle" to the running Quorvel' "$WORLD_DIR/toggle.log" || world_fail "--toggle did not reach the first: $(cat "$WORLD_DIR/toggle.log")"
world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "--toggle did not start a recording"
world_speak "one quorvel only"
sleep 0.5
XDG_RUNTIME_DIR= timeout 30 "$QUORVEL_APP" --toggle >>"$WORLD_DIR/toggle.log" 2>&1 || world_fail "the second --toggle failed"
world_wait_history 60 "one quorvel only" || world_fail "the toggled take did not deliver (history: '$(world_history | head -1)')"
[ "$(quorvels | grep -c .)" -eq 1 ] || world_fail "$(quorvels | grep -c .) Quorvels run"
world_note "--toggle: reached the first"
world_stop_app TERM
world_pass
