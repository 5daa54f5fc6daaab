#!/usr/bin/env bash
# The application on a Plasma 5.27-like Wayland session, against a portal that answers as
# xdg-desktop-portal 1.16 with xdg-desktop-portal-kde 5.27 were recorded to answer (E2E_PORTAL):
# shortcuts bound only from CreateSession, no key for Ctrl+Super alone, no ConfigureShortcuts, no
# restore token. The session is Wayland to the application (WAYLAND_DISPLAY names no compositor,
# so no Wayland protocol is there) while its windows and the user's are X11 ones on Xvfb, as
# XWayland windows are.
#  1. A portal that is stopped (SIGSTOP) at start-up: the window is there within 2 s, and the
#     shortcuts are bound once the portal answers.
#  2. The toggle shortcut through the portal's Activated (repeated while held) and Deactivated
#     starts and stops one take, pasted into an X11 field.
#  3. The Triggers pane and the main window say what the desktop bound, nothing X11-only: no
#     held keys for push-to-talk, which has no key, and no recorder.
#  4. The portal restarting: the shortcuts are bound again; leaving for good: `quorvel --toggle`
#     still takes, and the paste still arrives (XTest into X11 windows).
. "$(dirname "$0")/world.sh"

world_start
[ -x "${E2E_PORTAL:-}" ] || world_fail "E2E_PORTAL does not name the fake portal"
words="put the words where you type"
world_make_parakeet "$words"
world_onboarded_parakeet

# The application sees a Wayland session on a KDE desktop; every other client stays on X11.
real_app="$QUORVEL_APP"
QUORVEL_APP="$WORLD_DIR/quorvel-on-plasma"
cat >"$QUORVEL_APP" <<EOF
#!/bin/sh
WAYLAND_DISPLAY=quorvel-e2e-no-compositor QT_QPA_PLATFORM=xcb XDG_CURRENT_DESKTOP=KDE exec "$real_app" "\$@"
EOF
chmod +x "$QUORVEL_APP"

PORTAL_PID=""
# portal_start [arguments…]: the fake portal on the world's bus, commands through portal_say.
portal_start() {
    rm -f "$WORLD_DIR/portal-in"
    mkfifo "$WORLD_DIR/portal-in"
    "$E2E_PORTAL" "$@" <"$WORLD_DIR/portal-in" >"$WORLD_DIR/portal.log" 2>&1 &
    PORTAL_PID=$!
    WORLD_PIDS+=($PORTAL_PID)
    exec 7>"$WORLD_DIR/portal-in"
    world_wait_for 10 grep -q '^ready' "$WORLD_DIR/portal.log" || world_fail "the fake portal did not start"
}
portal_say() { echo "$*" >&7; }
portal_count() { world_count "$WORLD_DIR/portal.log" "$1"; }

# 1. Stopped at start-up. The window comes as soon as it does with no portal on the bus at all, give
# or take 2 s (a start-up that waited for the portal took 25-54 s): measured against that, not
# against a fixed figure, so that a slow build (sanitizers) or a busy machine is not a failure.
started=$(date +%s%N)
"$QUORVEL_APP" >"$WORLD_DIR/no-portal.log" 2>&1 &
app=$!
WORLD_PIDS+=($app)
world_wait_for 30 world_front_is_app || world_fail "no window without a portal"
plain_ms=$(( ($(date +%s%N) - started) / 1000000 ))
kill "$app"; wait "$app" 2>/dev/null
front_is_not_app() { ! world_front_is_app; }
world_wait_for 10 front_is_not_app || world_fail "the window stayed after the first start ended"

portal_start --shortcuts plasma527 --no-restore-token
kill -STOP "$PORTAL_PID"
started=$(date +%s%N)
"$QUORVEL_APP" >"$WORLD_DIR/stopped.log" 2>&1 &
app=$!
WORLD_PIDS+=($app)
world_wait_for 30 world_front_is_app || { kill -CONT "$PORTAL_PID"; world_fail "no window while the portal is stopped"; }
shown_ms=$(( ($(date +%s%N) - started) / 1000000 ))
# A stopped process takes no signal: it is let go before any verdict, so the world can end.
kill -CONT "$PORTAL_PID"
[ "$shown_ms" -le $(( plain_ms + 2000 )) ] \
    || world_fail "the window took $shown_ms ms with the portal stopped ($plain_ms ms without a portal)"
world_note "window after $shown_ms ms with the portal stopped ($plain_ms ms without a portal): ok"
world_wait_for 10 grep -q "The desktop bound" "$WORLD_DIR/stopped.log" \
    || { cat "$WORLD_DIR/stopped.log"; world_fail "the shortcuts were not bound once the portal answered"; }
kill "$app"; wait "$app" 2>/dev/null
kill "$PORTAL_PID"; wait "$PORTAL_PID" 2>/dev/null
exec 7>&-

# 2. Bound from CreateSession, under the application's name; the toggle drives a take.
portal_start --shortcuts plasma527 --no-restore-token
world_start_app
world_wait_log 10 'The desktop bound .*toggle-dictation=Meta\+Shift\+D' || world_fail "the toggle shortcut was not bound"
world_log_has 'bound no key to .*push-to-talk' || world_fail "the unbound hold-to-talk key went unmentioned"
[ "$(portal_count '^offered toggle-dictation=LOGO\+SHIFT\+d token=quorvel$')" = 1 ] \
    || { cat "$WORLD_DIR/portal.log"; world_fail "CreateSession did not carry the toggle shortcut under the app's token"; }
[ "$(portal_count '^call BindShortcuts')" = 0 ] || world_fail "BindShortcuts was called (it only opens a settings page there)"
world_log_has "Global shortcuts bound; true" && world_fail "the old success line is still logged"

# 3. What the panes say (before the user's window takes the front).
world_wait_ui 10 "Meta+Shift+D anywhere" || { world_ui_dump; world_fail "the main window does not show the desktop's key"; }
world_ui_has "Super+Shift+D" && { world_ui_dump; world_fail "the main window names a key the desktop did not bind"; }
world_ui_press "Settings" || { world_ui_dump; world_fail "could not open the settings"; }
world_wait_ui 10 "Triggers & Output" || { world_ui_dump; world_fail "no Triggers pane"; }
# The category row offers focus alone to assistive technology; the space key then opens it.
world_wait_for 5 world_ui_press "Triggers & Output" || { world_ui_dump; world_fail "could not focus the Triggers category"; }
sleep 0.3
world_keys tap space
world_wait_ui 10 "Start or stop dictation: Meta+Shift+D." || { world_ui_dump; world_fail "the pane does not say which key is bound"; }
world_ui_has "Hold-to-talk has no key" || { world_ui_dump; world_fail "the pane does not say hold-to-talk needs another key"; }
world_ui_has "System Settings → Shortcuts" || { world_ui_dump; world_fail "the pane does not say where to bind it"; }
world_ui_has "Change Shortcuts in Desktop Settings" && { world_ui_dump; world_fail "the pane offers a dialog this portal lacks"; }
# No key runs hold-to-talk here: its switch says so and promises no held keys; Settings names only
# the key the desktop bound, and offers no recorder for a key the desktop does not take.
world_wait_for 10 world_ui_holds "No key runs it yet" || { world_ui_dump; world_fail "the push-to-talk switch does not say no key runs it"; }
world_ui_holds "hold both keys" && { world_ui_dump; world_fail "the push-to-talk switch claims keys no one bound"; }
world_ui_has "Super+Shift+D" && { world_ui_dump; world_fail "Settings names a key the desktop did not bind"; }
world_ui_holds "Meta+Shift+D" || { world_ui_dump; world_fail "Settings does not name the key the desktop bound"; }
world_ui_has "Custom shortcut (press to toggle recording)" && { world_ui_dump; world_fail "a recorder is offered"; }
# The Output section is further down the pane.
world_ui_holds "works globally" && { world_ui_dump; world_fail "an X11-only footer is shown on Wayland"; }
world_ui_holds "Requires the X11 test extension" && { world_ui_dump; world_fail "an X11-only footer is shown on Wayland"; }
world_ui_holds "asks again each time Quorvel starts" || { world_ui_dump; world_fail "the pane implies the permission is remembered"; }
world_note "panes: ok"

world_open_field editor
before="$(world_log_count "$WORLD_RECORDING_LINE")"
# Held: Activated repeats with the key; one take starts.
for _ in 1 2 3 4; do portal_say activate toggle-dictation; done
portal_say deactivate toggle-dictation
world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "the portal's shortcut did not start a recording"
world_speak "$words"
sleep 0.5
portal_say activate toggle-dictation
portal_say deactivate toggle-dictation
world_wait_field 60 editor "$words" || world_fail "the take did not arrive (field: '$(world_field_text editor)')"
[ "$(world_log_count "$WORLD_RECORDING_LINE")" = $((before + 1)) ] || world_fail "a held key started more than one take"
world_note "toggle through the portal: ok"

# 4. The portal restarts: a new session binds the shortcuts again.
portal_say restart
world_wait_log 10 "The portal left the bus" || world_fail "the portal's restart went unnoticed"
world_wait_for 10 sh -c "[ \$(grep -c '^call CreateSession' '$WORLD_DIR/portal.log') -ge 4 ]" \
    || world_fail "the sessions were not made again"
world_wait_log_more 10 "The desktop bound .*toggle-dictation" 1 || world_fail "the shortcuts were not bound again"
world_close_field
world_open_field again
before="$(world_log_count "$WORLD_RECORDING_LINE")"
portal_say activate toggle-dictation
portal_say deactivate toggle-dictation
world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "the shortcut did not work after the restart"
world_speak "$words"
sleep 0.5
portal_say activate toggle-dictation
portal_say deactivate toggle-dictation
world_wait_field 60 again "$words" || world_fail "the take after the restart did not arrive ('$(world_field_text again)')"
world_note "portal restart: ok"

# The portal leaves for good: the command line still takes, and the paste still arrives.
portal_say leave
world_wait_for 10 sh -c "[ \$(grep -c 'The portal left the bus' '$WORLD_APP_LOG') -ge 4 ]" \
    || world_fail "the portal's leaving went unnoticed"
world_close_field
world_open_field last
before="$(world_log_count "$WORLD_RECORDING_LINE")"
"$QUORVEL_APP" --toggle
world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "quorvel --toggle did not start a recording"
world_speak "$words"
sleep 0.5
"$QUORVEL_APP" --toggle
world_wait_field 60 last "$words" || world_fail "the take without a portal did not arrive ('$(world_field_text last)')"
world_note "portal gone: ok"
world_pass
