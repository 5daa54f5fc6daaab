#!/usr/bin/env bash
# The application's global shortcuts through the real Plasma 5.27 stack Debian 12 ships:
# xdg-desktop-portal 1.16, xdg-desktop-portal-kde 5.27 and kglobalaccel5, started by hand on the
# world's own bus (nothing is activated from the system's service files). kglobalaccel runs on the
# X display here, so a key pressed through XTest is the desktop's key press; the application sees
# a Wayland session on a KDE desktop (WAYLAND_DISPLAY names no compositor) and its windows and the
# user's are X11 ones, as XWayland windows are.
#  - The shortcuts are bound from CreateSession, in a kglobalaccel component named after the
#    application, Meta+Shift+D for the toggle; Ctrl+Super alone gets no key, and the log says so.
#  - Meta+Shift+D pressed at the X display starts a take and, pressed again, stops it; the text
#    arrives in the X11 field.
# Skipped (77) when the Plasma packages are not installed.
. "$(dirname "$0")/world.sh"

portal=/usr/libexec/xdg-desktop-portal
portal_kde=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
store=/usr/libexec/xdg-permission-store
for tool in "$portal" "$portal_kde" "$store" "$(command -v kglobalaccel5)"; do
    [ -x "$tool" ] || world_skip "the Plasma portals are not installed ($tool)"
done

world_start
words="put the words where you type"
world_make_parakeet "$words"
world_onboarded_parakeet

# The desktop's own services, on the world's bus.
XDG_CURRENT_DESKTOP=KDE QT_QPA_PLATFORM=xcb kglobalaccel5 >"$WORLD_DIR/kglobalaccel.log" 2>&1 &
WORLD_PIDS+=($!)
"$store" >"$WORLD_DIR/permission-store.log" 2>&1 &
WORLD_PIDS+=($!)
XDG_CURRENT_DESKTOP=KDE QT_QPA_PLATFORM=xcb "$portal_kde" >"$WORLD_DIR/portal-kde.log" 2>&1 &
WORLD_PIDS+=($!)
owned() { dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q true; }
world_wait_for 20 owned org.freedesktop.impl.portal.desktop.kde || world_fail "xdg-desktop-portal-kde did not start"
world_wait_for 20 owned org.kde.kglobalaccel || world_fail "kglobalaccel did not start"
XDG_CURRENT_DESKTOP=KDE "$portal" -v >"$WORLD_DIR/portal.log" 2>&1 &
WORLD_PIDS+=($!)
world_wait_for 20 sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
    /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.portal.GlobalShortcuts string:version >/dev/null 2>&1' \
    || { tail -20 "$WORLD_DIR/portal.log"; world_fail "the portal offers no GlobalShortcuts"; }

real_app="$QUORVEL_APP"
QUORVEL_APP="$WORLD_DIR/quorvel-on-plasma"
cat >"$QUORVEL_APP" <<EOF
#!/bin/sh
WAYLAND_DISPLAY=quorvel-e2e-no-compositor QT_QPA_PLATFORM=xcb XDG_CURRENT_DESKTOP=KDE exec "$real_app" "\$@"
EOF
chmod +x "$QUORVEL_APP"
world_start_app
world_wait_log 20 'The desktop bound .*toggle-dictation=Meta\+Shift\+D' \
    || { tail -20 "$WORLD_DIR/portal-kde.log"; world_fail "the toggle shortcut was not bound"; }
world_log_has 'bound no key to .*push-to-talk' || world_fail "the unbound hold-to-talk key went unmentioned"
dbus-send --session --print-reply --dest=org.kde.kglobalaccel /kglobalaccel org.kde.KGlobalAccel.allComponents \
    | grep -q '"/component/quorvel"' || world_fail "kglobalaccel has no component named quorvel"
world_note "bound from CreateSession: ok"

world_open_field editor
before="$(world_log_count "$WORLD_RECORDING_LINE")"
world_keys tap Super_L+Shift_L+d
world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "Meta+Shift+D did not start a recording"
world_speak "$words"
sleep 0.5
world_keys tap Super_L+Shift_L+d
world_wait_field 60 editor "$words" || world_fail "the take did not arrive (field: '$(world_field_text editor)')"
world_note "Meta+Shift+D through kglobalaccel and the portal: ok"
world_pass
