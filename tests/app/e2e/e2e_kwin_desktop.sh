#!/usr/bin/env bash
# The application on a real Plasma 5.27 Wayland session as Debian 12 ships it: kwin_wayland on a
# virtual output with XWayland (KWin also serves kglobalaccel), xdg-desktop-portal 1.16 and
# xdg-desktop-portal-kde 5.27, all on the world's own bus. The application is a native Wayland
# client; the user's Konsole is an XWayland one, so the paste keys go through XTest. The portal's
# remote-control interface is left out of its list (its dialog would need a person), as on a
# desktop where the user did not allow it.
#  1. Another script was loaded before and one before it unloaded, so KWin gives the
#     application's front-window script the number of a script that already runs: the
#     application's own script runs all the same and reports.
#  2. The portal and its backend are stopped (SIGSTOP) while the application starts, past the
#     time one question to the portal waits, then continued: the shortcuts are bound then, and
#     the toggle shortcut (through kglobalaccel) starts a take that pastes into Konsole.
#  3. While that take records, the pill sits at the top edge above the maximised Konsole, out of
#     the task bar and the switcher, and Konsole keeps the focus.
# Skipped (77) only when the Plasma packages are not installed (scripts/setup installs them).
. "$(dirname "$0")/world.sh"

kwin_bin=/usr/bin/kwin_wayland
portal=/usr/libexec/xdg-desktop-portal
portal_kde=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
store=/usr/libexec/xdg-permission-store
for tool in "$kwin_bin" "$portal" "$portal_kde" "$store" "$(command -v konsole)" "$(command -v Xwayland)"; do
    [ -x "$tool" ] || world_skip "the Plasma packages are not installed ($tool)"
done
[ -f /usr/share/xdg-desktop-portal/portals/kde.portal ] || world_skip "xdg-desktop-portal-kde lists no portals"

world_begin kwin
export QT_MESSAGE_PATTERN="%{time process} %{category}: %{message}"
E2E_PYTHON="${E2E_PYTHON:-/usr/bin/python3}"
[ -x "${QUORVEL_APP:-}" ] || world_fail "QUORVEL_APP does not name the application binary"
world_need paplay espeak-ng sox dbus-send xprop
world_start_bus
world_start_sound
words="put the words where you type"
world_make_parakeet "$words"
world_onboarded_parakeet

# KWin. The packaged binary carries the file capability cap_sys_resource, which a container's
# bounding set may lack (then exec fails with EPERM); a copy carries none. XWayland puts its
# socket into /tmp/.X11-unix.
cp "$kwin_bin" "$WORLD_DIR/kwin_wayland" || world_fail "could not copy kwin_wayland"
[ -d /tmp/.X11-unix ] || { mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix; } || world_fail "no /tmp/.X11-unix"
cat >"$WORLD_DIR/kwin-started.sh" <<EOF
#!/bin/sh
echo "\$\$ \$DISPLAY" >"$WORLD_DIR/xwayland-display"
exec sleep 100000
EOF
chmod +x "$WORLD_DIR/kwin-started.sh"
# What the scripts print is debug output: KWin runs with Qt's default logging rules.
env -u QT_LOGGING_RULES -u QT_MESSAGE_PATTERN KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 XDG_CURRENT_DESKTOP=KDE \
    "$WORLD_DIR/kwin_wayland" --virtual --xwayland \
    --width 1280 --height 800 --socket quorvel-kwin "$WORLD_DIR/kwin-started.sh" >"$WORLD_DIR/kwin.log" 2>&1 &
WORLD_PIDS+=($!)
world_wait_for 60 test -s "$WORLD_DIR/xwayland-display" || world_fail "KWin did not start with XWayland"
read -r started_pid xdisplay <"$WORLD_DIR/xwayland-display"
WORLD_PIDS+=("$started_pid")
export WAYLAND_DISPLAY=quorvel-kwin DISPLAY="$xdisplay" XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE
echo "KWin at $WAYLAND_DISPLAY, XWayland $DISPLAY"

kwin_call() {
    dbus-send --session --print-reply=literal --dest=org.kde.KWin /Scripting "org.kde.kwin.Scripting.$1" "${@:2}"
}
# kwin_script <name> <file>: runs a script in KWin; what it prints lands in kwin.log as "js: …".
kwin_script() {
    kwin_call unloadScript "string:$1" >/dev/null 2>&1
    kwin_call loadScript "string:$2" "string:$1" >/dev/null || world_fail "KWin did not load $1"
    kwin_call start >/dev/null || world_fail "KWin did not start $1"
}
# kwin_ask <name> <javascript>: runs the lines in KWin and waits for their "done <name>" line.
kwin_ask() {
    printf '%s\nprint("done %s");\n' "$2" "$1" >"$WORLD_DIR/$1.js"
    kwin_script "$1" "$WORLD_DIR/$1.js"
    world_wait_for 10 grep -q "js: done $1\$" "$WORLD_DIR/kwin.log" || world_fail "KWin did not run $1"
    kwin_call unloadScript "string:$1" >/dev/null 2>&1
}

# 1. KWin numbers a script by the length of its list: after "other-first" is unloaded, the next
# script gets "other-second"'s number.
echo 'print("other-first runs");' >"$WORLD_DIR/other-first.js"
echo 'print("other-second runs");' >"$WORLD_DIR/other-second.js"
kwin_script other-first "$WORLD_DIR/other-first.js"
kwin_script other-second "$WORLD_DIR/other-second.js"
kwin_call unloadScript string:other-first >/dev/null || world_fail "KWin did not unload other-first"

# The desktop's portals, listed without remote control.
mkdir -p "$WORLD_DIR/portals"
sed 's/org\.freedesktop\.impl\.portal\.RemoteDesktop;//; s/org\.freedesktop\.impl\.portal\.ScreenCast;//' \
    /usr/share/xdg-desktop-portal/portals/kde.portal >"$WORLD_DIR/portals/kde.portal"
"$store" >"$WORLD_DIR/permission-store.log" 2>&1 &
WORLD_PIDS+=($!)
QT_QPA_PLATFORM=wayland "$portal_kde" >"$WORLD_DIR/portal-kde.log" 2>&1 &
kde_pid=$!
WORLD_PIDS+=("$kde_pid")
owned() { dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q true; }
world_wait_for 20 owned org.freedesktop.impl.portal.desktop.kde || world_fail "xdg-desktop-portal-kde did not start"
XDG_DESKTOP_PORTAL_DIR="$WORLD_DIR/portals" "$portal" -v >"$WORLD_DIR/portal.log" 2>&1 &
portal_pid=$!
WORLD_PIDS+=("$portal_pid")
world_wait_for 20 sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
    /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.portal.GlobalShortcuts string:version >/dev/null 2>&1' \
    || world_fail "the portal offers no GlobalShortcuts"

# 2. The portal stopped at the start. A stopped process takes no signal: it is let go before any
# verdict, so the world can end.
kill -STOP "$portal_pid" "$kde_pid"
WORLD_APP_RUNS=1
WORLD_APP_LOG="$WORLD_DIR/app-1.log"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" QT_QPA_PLATFORM=wayland "$QUORVEL_APP" \
    >"$WORLD_APP_LOG" 2>&1 &
WORLD_APP_PID=$!
WORLD_PIDS+=("$WORLD_APP_PID")
if ! world_wait_log 30 "The portal has not answered for org.freedesktop.portal.GlobalShortcuts yet"; then
    kill -CONT "$portal_pid" "$kde_pid"
    world_fail "the application did not wait for the stopped portal"
fi
kill -CONT "$portal_pid" "$kde_pid"
world_wait_log 30 'The desktop bound .*toggle-dictation=Meta\+Shift\+D' \
    || world_fail "the shortcuts were not bound once the portal answered"
world_note "portal stopped at the start, then bound: ok"

world_wait_log 10 "The front-window script reported from KWin" || world_fail "the front-window script never reported"
grep -q "js: other-second runs" "$WORLD_DIR/kwin.log" || world_fail "the other script did not run"
world_note "front-window script under another script's number reports: ok"

# Konsole, maximised, writes every byte it receives to a file.
: >"$WORLD_DIR/konsole.txt"
QT_QPA_PLATFORM=xcb konsole --separate --hide-menubar --hide-tabbar \
    -e /bin/sh -c "stty raw -echo; exec cat >>'$WORLD_DIR/konsole.txt'" >"$WORLD_DIR/konsole.log" 2>&1 &
WORLD_PIDS+=($!)
front_is_konsole() { world_front_class | grep -qi konsole; }
world_wait_for 20 front_is_konsole || world_fail "Konsole did not come to the front"
kwin_ask maximise 'var all = workspace.clientList();
for (var i = 0; i < all.length; ++i)
    if (all[i].resourceClass == "konsole")
        all[i].setMaximize(true, true);'
sleep 0.3 # keyboard focus settles after activation

before="$(world_log_count "$WORLD_RECORDING_LINE")"
invoke() {
    dbus-send --session --print-reply --dest=org.kde.kglobalaccel /component/quorvel \
        org.kde.kglobalaccel.Component.invokeShortcut string:toggle-dictation >/dev/null \
        || world_fail "kglobalaccel has no toggle-dictation shortcut for quorvel"
}
invoke
world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "the desktop's shortcut did not start a recording"

# 3. The pill while recording, against the maximised Konsole: KWin places it once the pill has
# its recording size, so its state is read until it is settled (or the time is up).
pill_reads=0
pill_line=""
pill_state() {
    pill_reads=$((pill_reads + 1))
    kwin_ask "pill$pill_reads" "var all = workspace.clientList(), konsole = null, pill = null;
for (var i = 0; i < all.length; ++i) {
    if (all[i].resourceClass == \"konsole\") konsole = all[i];
    if (all[i].pid == $WORLD_APP_PID && all[i].caption == \"Quorvel HUD\") pill = all[i];
}
if (pill && konsole) {
    var g = pill.frameGeometry;
    print(\"pill$pill_reads above=\" + pill.keepAbove + \" taskbar=\" + !pill.skipTaskbar
          + \" switcher=\" + !pill.skipSwitcher + \" alldesktops=\" + pill.onAllDesktops
          + \" over=\" + (pill.layer > konsole.layer) + \" maximised=\" + (konsole.frameGeometry.width == 1280)
          + \" top=\" + g.y + \" centre=\" + Math.round(g.x + g.width / 2)
          + \" active=\" + workspace.activeClient.resourceClass);
}"
    pill_line="$(grep -o "js: pill$pill_reads .*" "$WORLD_DIR/kwin.log" | tail -1)"
}
pill_settled() {
    pill_state
    local top centre
    top="$(sed -n 's/.* top=\([0-9-]*\) .*/\1/p' <<<"$pill_line")"
    centre="$(sed -n 's/.* centre=\([0-9-]*\) .*/\1/p' <<<"$pill_line")"
    [[ "$pill_line" == *" above=true taskbar=false switcher=false alldesktops=true over=true maximised=true top="* ]] \
        && [ -n "$top" ] && [ "$top" -ge 0 ] && [ "$top" -le 60 ] && [ "$centre" -ge 600 ] && [ "$centre" -le 680 ] \
        && [[ "$pill_line" == *" active=konsole" ]]
}
world_wait_for 10 pill_settled \
    || world_fail "the pill is not at the top, kept above the maximised Konsole, out of the task bar and the switcher, on every desktop, without the focus: '$pill_line'"
world_note "$pill_line"
world_note "pill above the maximised Konsole, out of the task bar, Konsole keeps the focus: ok"

world_speak "$words"
sleep 0.5 # past the toggle's debounce
"$QUORVEL_APP" --toggle
world_wait_for 60 sh -c "[ \"\$(cat '$WORLD_DIR/konsole.txt')\" = '$words' ]" \
    || world_fail "the take did not arrive in Konsole as text ('$(od -c "$WORLD_DIR/konsole.txt" | head -3)')"
world_note "take pasted into Konsole: ok"
world_pass
