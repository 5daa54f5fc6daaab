#!/usr/bin/env bash
# The tray item as a panel reads it (StatusNotifierItem): when setup fails it says so and holds
# still instead of "loading" for ever; at rest it names the icon the launcher entry installed, so
# the panel's theme can draw it, and holds still; while recording it moves.
. "$(dirname "$0")/world.sh"

world_start
"$E2E_PYTHON" "$WORLD_HERE/e2e_tray.py" watcher "$WORLD_DIR/tray-items" >"$WORLD_DIR/tray.log" 2>&1 &
WORLD_PIDS+=($!)
world_wait_for 10 sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true' \
    || world_fail "the panel's watcher did not start"
# The icon theme holds the mark as scripts/run leaves it.
"$WORLD_HERE/../../../scripts/install-desktop-entry" "$QUORVEL_APP" >"$WORLD_DIR/install.log" 2>&1 \
    || world_fail "scripts/install-desktop-entry failed"
world_onboarded_parakeet false

# tray_read: sets TRAY_NAME, TRAY_PIXMAP (a digest) and TRAY_TITLE from the item.
tray_read() {
    local lines
    lines="$("$E2E_PYTHON" "$WORLD_HERE/e2e_tray.py" read "$WORLD_DIR/tray-items" 2>>"$WORLD_DIR/tray.log")" || return 1
    TRAY_NAME="$(sed -n 1p <<<"$lines")"
    TRAY_PIXMAP="$(sed -n 2p <<<"$lines")"
    TRAY_TITLE="$(sed -n 3p <<<"$lines")"
}
tray_title_is() { tray_read && [ "$TRAY_TITLE" = "$1" ]; }
# tray_frames <n>: how many different pictures the item shows over n looks. The pauses between
# looks vary, so that a read that takes as long as the animation's loop (a busy machine) does not
# land on the same frame every time.
tray_frames() {
    local seen=() i
    for i in $(seq 1 "$1"); do
        tray_read || return 1
        seen+=("$TRAY_PIXMAP$TRAY_NAME")
        sleep "0.$(( RANDOM % 9 + 1 ))"
    done
    printf '%s\n' "${seen[@]}" | sort -u | grep -c .
}

# 1. No speech model and no network: setup fails; the tray says so and holds still.
world_start_app
world_wait_for 10 test -s "$WORLD_DIR/tray-items" || world_fail "the tray item did not register with the panel"
world_wait_for 60 tray_title_is "Quorvel — setup failed" || world_fail "the tray says '$TRAY_TITLE' after setup failed"
[ "$(tray_frames 6)" -eq 1 ] || world_fail "the failed tray icon moves"
world_note "failed setup: ok ('$TRAY_TITLE')"
world_stop_app TERM

# 2. With a model: at rest the icon is the theme's and still; recording, it moves.
world_make_parakeet "the tray moves"
: >"$WORLD_DIR/tray-items"
world_start_app
world_wait_for 10 test -s "$WORLD_DIR/tray-items" || world_fail "the tray item did not register again"
world_wait_for 60 tray_title_is "Quorvel" || world_fail "the tray says '$TRAY_TITLE' when ready"
[ "$TRAY_NAME" = "com.quorvel.Quorvel" ] || world_fail "the resting tray icon is named '$TRAY_NAME'"
[ "$(tray_frames 6)" -eq 1 ] || world_fail "the resting tray icon moves"
before="$(world_log_count "$WORLD_RECORDING_LINE")"
"$QUORVEL_APP" --toggle >>"$WORLD_DIR/commands.log" 2>&1 || world_fail "quorvel --toggle failed"
world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "quorvel --toggle did not start a recording"
world_wait_for 5 tray_title_is "Recording…" || world_fail "the tray says '$TRAY_TITLE' while recording"
frames="$(tray_frames 10)"
[ "$frames" -gt 2 ] || world_fail "the recording tray icon showed $frames picture(s)"
world_note "recording: ok ($frames pictures)"
"$QUORVEL_APP" --cancel >>"$WORLD_DIR/commands.log" 2>&1
world_wait_for 20 tray_title_is "Quorvel" || world_fail "the tray says '$TRAY_TITLE' after the take"
[ "$(tray_frames 6)" -eq 1 ] || world_fail "the tray icon still moves after the take"
world_stop_app TERM
world_pass
