#!/usr/bin/env bash
# SIGTERM (what a desktop logout sends) while idle ends the application the normal way: it exits
# cleanly and the preferences written "a moment after a change" are on disk, here the usage counts
# of a take that has just been delivered.
. "$(dirname "$0")/world.sh"

world_start
words="put the words where you type"
world_make_parakeet "$words"
world_onboarded_parakeet
world_start_app

world_open_field editor
world_push_to_talk "$words"
world_wait_field 60 editor "$words" || world_fail "the take did not arrive (field: '$(world_field_text editor)')"
# At once: the counts are still waiting for their write.
world_stop_app TERM
[ "$WORLD_APP_STATUS" = 0 ] || world_fail "the application ended with status $WORLD_APP_STATUS after SIGTERM"
world_log_has "Received signal 15" || world_fail "SIGTERM was not handled as a quit"
[ "$(world_pref Vostrimane.lifetimeDictationSessions)" = 1 ] \
    || world_fail "the take's usage count is not on disk ($(world_pref Vostrimane.lifetimeDictationSessions))"
world_history_is "$words" || world_fail "the history lost the take"
world_note "SIGTERM while idle: ok"

# Ctrl+C and a hang-up quit the same way.
for signal in INT HUP; do
    world_start_app
    world_stop_app "$signal"
    [ "$WORLD_APP_STATUS" = 0 ] || world_fail "the application ended with status $WORLD_APP_STATUS after SIG$signal"
    world_note "SIG$signal: ok"
done
world_pass
