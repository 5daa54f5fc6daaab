# The private world of an end-to-end test, without the application: a fresh HOME and XDG folders,
# no network (a dead proxy), and on request a private X server (Xvfb) with openbox, a private
# session bus, and a private PulseAudio whose default source plays what world_speak says
# (espeak-ng); everything started is ended at exit. tests/app/e2e/world.sh builds the application's
# world on it; the coordinator's and the Wayland injector's end-to-end tests use it directly.
#
#   . "<tests>/shared/world_base.sh"
#   world_begin dictation
#   world_start_x
#   world_start_sound
#   ...
#   world_pass
# Exits 77 (skipped) only when Xvfb or the sound server cannot start (fails instead under CI=true);
# every other fault fails, with the tails of the world's logs ($WORLD_DIR/*.log, E2E_LOG_LINES lines each, default 40).
# E2E_KEEP=1 keeps the world's folder; E2E_LOG_RULES sets QT_LOGGING_RULES (default: no debug).
# E2E_KEYS names the XTest key tool (world_keys), E2E_FIELD the text field client (world_open_field).
# E2E_SOUND=pipewire runs PipeWire's pulse server where PulseAudio is installed too;
# E2E_PIPEWIRE_PULSE_CONF names pipewire-pulse.conf where the pipewire-pulse command is missing.

set -uo pipefail

WORLD_DIR=""
WORLD_PIDS=()
# The window manager running on the X server ("" without one).
WORLD_WM=""
# The last text field or terminal window opened (world_close_field).
WORLD_FIELD_PID=""

world_cleanup() {
    local pid
    for pid in "${WORLD_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${WORLD_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    [ -n "$WORLD_DIR" ] || return 0
    if [ -n "${E2E_KEEP:-}" ]; then echo "kept $WORLD_DIR"; else rm -rf "$WORLD_DIR"; fi
}

# world_fail <message>: prints the message and the tails of the world's logs, exits 1.
world_fail() {
    echo "FAIL: $*"
    local log
    for log in "$WORLD_DIR"/*.log; do
        [ -f "$log" ] && { echo "--- $(basename "$log")"; tail -"${E2E_LOG_LINES:-40}" "$log"; }
    done
    exit 1
}
# Under CI (CI=true) a world that cannot start fails: every package it needs is installed by
# scripts/setup, so a skip there would hide that nothing of the road ran.
world_skip() {
    if [ "${CI:-}" = true ]; then
        echo "FAIL: $* (CI=true: a world that cannot start is a failure, not a skip)"
        exit 1
    fi
    echo "SKIP: $*"
    exit 77
}
world_pass() { echo "PASS"; exit 0; }
world_note() { echo "$*"; }

# world_wait_for <seconds> <command…>: polls the command every 50 ms until it succeeds.
world_wait_for() {
    local limit=$(( $1 * 20 )); shift
    local _
    for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.05; done
    return 1
}

# world_need <tool…>: fails unless every tool is installed.
world_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || world_fail "$tool is missing (scripts/setup installs it)"
    done
}

# world_count <file> <extended regex>: how many lines of the file match.
world_count() { grep -cE -- "$2" "$1" 2>/dev/null || true; }
# world_count_more <file> <extended regex> <n>: true when more than n lines match.
world_count_more() { [ "$(world_count "$1" "$2")" -gt "$3" ]; }

# world_begin <name>: the world's folder ($WORLD_DIR, removed at exit unless E2E_KEEP is set) and a
# private session in it: no user's servers or desktop, works as root and beside other worlds.
world_begin() {
    WORLD_DIR="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-$1-e2e.XXXXXX")" || { echo "FAIL: no folder for the world"; exit 1; }
    trap world_cleanup EXIT
    export HOME="$WORLD_DIR/home" XDG_RUNTIME_DIR="$WORLD_DIR/run" XDG_CONFIG_HOME="$WORLD_DIR/home/.config"
    export XDG_CACHE_HOME="$WORLD_DIR/home/.cache" XDG_DATA_HOME="$WORLD_DIR/home/.local/share"
    export XDG_STATE_HOME="$WORLD_DIR/home/.local/state" TMPDIR="$WORLD_DIR/tmp"
    unset DBUS_SESSION_BUS_ADDRESS PULSE_SERVER PULSE_COOKIE WAYLAND_DISPLAY XDG_SESSION_TYPE
    unset XDG_CURRENT_DESKTOP DESKTOP_SESSION QT_QPA_PLATFORMTHEME
    mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$TMPDIR" \
        "$XDG_RUNTIME_DIR/pulse" "$WORLD_DIR/speech" && chmod 700 "$XDG_RUNTIME_DIR" \
        || world_fail "could not make the world's folders"
    export QT_LOGGING_RULES="${E2E_LOG_RULES:-*.debug=false}"
    # Nothing leaves the machine: any download tried fails at once.
    export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 all_proxy=http://127.0.0.1:9
    export HTTP_PROXY="$http_proxy" HTTPS_PROXY="$https_proxy" ALL_PROXY="$all_proxy" no_proxy= NO_PROXY=
}

# ---------------------------------------------------------------------------------------------
# Servers

# world_start_x [--no-wm]: an X server on a free display number of its own choosing ($DISPLAY),
# with openbox as the window manager unless --no-wm. WORLD_XVFB_ARGS adds options of the server's
# (e.g. "-extension XTEST": a display without the test extension).
world_start_x() {
    command -v Xvfb >/dev/null || world_skip "Xvfb is not installed"
    world_need xprop
    exec 5>"$WORLD_DIR/display"
    # shellcheck disable=SC2086 # the options are words of their own
    Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset ${WORLD_XVFB_ARGS:-} >"$WORLD_DIR/xvfb.log" 2>&1 &
    WORLD_PIDS+=($!)
    exec 5>&-
    world_wait_for 10 test -s "$WORLD_DIR/display" || world_skip "Xvfb could not start"
    export DISPLAY=":$(head -1 "$WORLD_DIR/display")" QT_QPA_PLATFORM=xcb
    [ "${1:-}" = --no-wm ] && return 0

    # A window manager that answers _NET_ACTIVE_WINDOW, without key bindings of its own.
    world_need openbox
    cat >"$WORLD_DIR/openbox.xml" <<'XML'
<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <keyboard></keyboard><mouse></mouse>
</openbox_config>
XML
    openbox --config-file "$WORLD_DIR/openbox.xml" >"$WORLD_DIR/openbox.log" 2>&1 &
    WORLD_PIDS+=($!)
    world_wait_for 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window' \
        || world_fail "openbox did not start"
    WORLD_WM=openbox
}

# world_start_bus: a session bus of the world's own ($DBUS_SESSION_BUS_ADDRESS). It activates the
# system's session services but the desktop portals and the KDE shortcut daemon: a test that wants
# one starts it itself, so that none answers another test by accident. A .service file put into
# $WORLD_DBUS_SERVICES is activatable too.
world_start_bus() {
    world_need dbus-daemon
    WORLD_DBUS_SERVICES="$WORLD_DIR/dbus-services"
    mkdir -p "$WORLD_DBUS_SERVICES"
    local service
    for service in /usr/share/dbus-1/services/*.service; do
        case "$(basename "$service")" in
            org.freedesktop.portal.*|org.freedesktop.impl.portal.*|org.kde.kglobalaccel.service) ;;
            *) ln -sf "$service" "$WORLD_DBUS_SERVICES/" ;;
        esac
    done
    cat >"$WORLD_DIR/session-bus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$WORLD_DBUS_SERVICES</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
XML
    dbus-daemon --config-file="$WORLD_DIR/session-bus.conf" --nofork --nopidfile \
        --address="unix:path=$XDG_RUNTIME_DIR/bus" \
        --print-address=1 >"$WORLD_DIR/bus-address" 2>"$WORLD_DIR/dbus.log" &
    WORLD_PIDS+=($!)
    world_wait_for 10 test -s "$WORLD_DIR/bus-address" || world_fail "the session bus did not start"
    export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$WORLD_DIR/bus-address")"
}

# world_start_sound: a sound server ($PULSE_SERVER) whose default source, vmic, is the monitor of
# the null sink vmic_out that world_speak plays into: PulseAudio where it is installed, else
# PipeWire's pulse server (pipewire + wireplumber + pipewire-pulse, the default of current
# desktops), which answers the same pactl calls. E2E_SOUND=pipewire picks PipeWire where both are.
world_start_sound() {
    world_need pactl
    local socket="$XDG_RUNTIME_DIR/pulse/native" server=pulseaudio
    if [ "${E2E_SOUND:-}" = pipewire ] || ! command -v pulseaudio >/dev/null; then
        server=pipewire
    fi
    export PULSE_SERVER="unix:$socket"
    if [ "$server" = pulseaudio ]; then
        pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disallow-exit \
            --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
            --load="module-null-sink sink_name=vmic_out format=float32le rate=44100 channels=2 norewinds=1" \
            --load="module-remap-source source_name=vmic master=vmic_out.monitor" \
            >"$WORLD_DIR/pulseaudio.log" 2>&1 &
        local pa_pid=$!
        WORLD_PIDS+=($pa_pid)
        world_wait_for 10 pactl info >/dev/null 2>&1 \
            || { kill -0 "$pa_pid" 2>/dev/null || world_skip "pulseaudio could not start"; world_skip "pulseaudio did not answer"; }
    else
        world_start_pipewire
        pactl load-module module-null-sink sink_name=vmic_out format=float32le rate=44100 channels=2 >/dev/null \
            || world_fail "PipeWire's pulse server made no virtual sink"
        pactl load-module module-remap-source source_name=vmic master=vmic_out.monitor rate=44100 channels=2 >/dev/null \
            || world_fail "PipeWire's pulse server made no virtual microphone"
        world_wait_for 10 sh -c 'pactl list short sources | grep -q "[[:space:]]vmic[[:space:]]"' \
            || world_fail "the virtual microphone did not appear"
    fi
    # PipeWire takes a default only once its session manager is up.
    world_wait_for 10 pactl set-default-source vmic || world_fail "could not select the virtual microphone"
    world_wait_for 10 pactl set-default-sink vmic_out || world_fail "could not select the virtual sink"
}

# world_start_pipewire: a private PipeWire graph, its session manager and its pulse server, all in
# the world's runtime folder (no user's or system's instance is reached).
world_start_pipewire() {
    local tool
    for tool in pipewire wireplumber; do
        command -v "$tool" >/dev/null || world_skip "neither pulseaudio nor $tool is installed"
    done
    local pulse=(pipewire-pulse)
    command -v pipewire-pulse >/dev/null || {
        [ -n "${E2E_PIPEWIRE_PULSE_CONF:-}" ] || world_skip "neither pulseaudio nor pipewire-pulse is installed"
        pulse=(pipewire -c "$E2E_PIPEWIRE_PULSE_CONF")
    }
    world_need dbus-daemon
    # The three want a session bus; they get one of their own, so that the world's bus (and the
    # portals a test starts on it) never meets them.
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$XDG_RUNTIME_DIR/sound-bus" \
        --print-address=1 >"$WORLD_DIR/sound-bus-address" 2>"$WORLD_DIR/sound-dbus.log" &
    WORLD_PIDS+=($!)
    world_wait_for 10 test -s "$WORLD_DIR/sound-bus-address" || world_fail "the sound server's bus did not start"
    local bus
    bus="$(head -1 "$WORLD_DIR/sound-bus-address")"
    # Without a real-time kit or a user session, each logs warnings and runs on.
    export PIPEWIRE_RUNTIME_DIR="$XDG_RUNTIME_DIR"
    DBUS_SESSION_BUS_ADDRESS="$bus" pipewire >"$WORLD_DIR/pipewire.log" 2>&1 &
    WORLD_PIDS+=($!)
    world_wait_for 10 test -S "$XDG_RUNTIME_DIR/pipewire-0" || world_skip "pipewire could not start"
    DBUS_SESSION_BUS_ADDRESS="$bus" wireplumber >"$WORLD_DIR/wireplumber.log" 2>&1 &
    WORLD_PIDS+=($!)
    DBUS_SESSION_BUS_ADDRESS="$bus" "${pulse[@]}" >"$WORLD_DIR/pipewire-pulse.log" 2>&1 &
    local pulse_pid=$!
    WORLD_PIDS+=($pulse_pid)
    world_wait_for 10 pactl info >/dev/null 2>&1 \
        || { kill -0 "$pulse_pid" 2>/dev/null || world_skip "pipewire-pulse could not start"; world_skip "pipewire-pulse did not answer"; }
    # Its stand-in sink would stay behind as a source when world_remove_microphone takes vmic away.
    pactl unload-module module-always-sink >/dev/null 2>&1
}

# world_remove_microphone: the sound server keeps running with no source at all.
world_remove_microphone() {
    pactl unload-module module-remap-source >/dev/null 2>&1
    pactl unload-module module-null-sink >/dev/null 2>&1
}

# world_render_speech <text>: the text as the microphone's signal (44.1 kHz stereo, a little
# silence around it), made once; its file is left in WORLD_SPEECH_FILE.
WORLD_SPEECH_FILE=""
world_render_speech() {
    local name
    name="$WORLD_DIR/speech/$(printf '%s' "$1" | md5sum | cut -c1-12)"
    if [ ! -f "$name.wav" ]; then
        espeak-ng -s 140 -w "$name.raw.wav" "$1" || world_fail "espeak-ng failed"
        sox "$name.raw.wav" -r 44100 -c 2 "$name.wav" pad 0.2 0.3 || world_fail "sox failed"
    fi
    WORLD_SPEECH_FILE="$name.wav"
}

# world_speak <text>: says the text into the virtual microphone; returns when it has been played.
world_speak() {
    world_render_speech "$1"
    paplay --latency-msec=60 --device=vmic_out "$WORLD_SPEECH_FILE" || world_fail "paplay failed"
}

# ---------------------------------------------------------------------------------------------
# The user at the X display: keys, windows, text fields

# world_keys press|release|tap <keys…>: XTest key events, e.g. world_keys press Control_L Super_L,
# world_keys tap Super_L+Shift_L+d.
world_keys() { "$E2E_KEYS" "$@" || world_fail "XTest keys failed: $*"; }

# world_front_window: the id of the window the window manager has in front.
world_front_window() {
    local id
    id="$(xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | grep -o '0x[0-9a-f]*' | head -1)"
    [ -n "$id" ] && [ "$id" != "0x0" ] || return 1
    echo "$id"
}
# world_front_class: the WM_CLASS of the window in front.
world_front_class() {
    local id
    id="$(world_front_window)" || return 1
    xprop -id "$id" WM_CLASS 2>/dev/null
}
# world_front_title: the title of the window in front.
world_front_title() {
    local id
    id="$(world_front_window)" || return 1
    xprop -id "$id" _NET_WM_NAME WM_NAME 2>/dev/null | sed -n 's/^[A-Z_]*NAME([A-Z_0-9]*) = "\(.*\)"$/\1/p' | head -1
}
world_front_is() { [ "$(world_front_title)" = "$1" ]; }

# world_start_field <name> [--terminal]: starts the text field client (E2E_FIELD) in a window
# titled <name>; what it holds is in $WORLD_DIR/<name>.txt (world_field_text). --terminal: its
# class is that of a terminal, and it pastes with Ctrl+Shift+V only.
world_start_field() {
    local name="$1"; shift
    [ -x "${E2E_FIELD:-}" ] || world_fail "E2E_FIELD does not name the text field client"
    "$E2E_FIELD" "$WORLD_DIR/$name.txt" "$@" --title "$name" >"$WORLD_DIR/field-$name.log" 2>&1 &
    WORLD_FIELD_PID=$!
    WORLD_PIDS+=($WORLD_FIELD_PID)
}

# world_open_field <name> [--terminal]: world_start_field, and waits until the window is in front.
world_open_field() {
    world_start_field "$@"
    if [ -n "$WORLD_WM" ]; then
        world_wait_for 10 world_front_is "$1" || world_fail "the text field $1 did not come to the front"
        # The keyboard comes a moment after the window is in front.
        world_wait_for 10 world_field_has_focus "$1" || world_fail "the text field $1 did not get the keyboard"
    else
        sleep 1.2 # no window manager to ask: mapped, focus settled
        kill -0 "$WORLD_FIELD_PID" 2>/dev/null || world_fail "the text field $1 did not start"
    fi
}

# world_close_field: closes the last window opened with world_open_field (or world_start_field) and
# waits until it is gone.
world_close_field() {
    [ -n "$WORLD_FIELD_PID" ] || return 0
    kill "$WORLD_FIELD_PID" 2>/dev/null
    wait "$WORLD_FIELD_PID" 2>/dev/null
    WORLD_FIELD_PID=""
}

world_field_text() { cat "$WORLD_DIR/$1.txt" 2>/dev/null; }
# world_field_has_focus <name>: true while the text field has the keyboard focus.
world_field_has_focus() { [ "$(cat "$WORLD_DIR/$1.txt.focus" 2>/dev/null)" = in ]; }
world_field_is() { [ "$(world_field_text "$1")" = "$2" ]; }
# world_wait_field <seconds> <name> <text>: waits until the window's text is exactly this.
world_wait_field() { world_wait_for "$1" world_field_is "$2" "$3"; }

# world_start_sway: a headless sway (wlroots, no screen, no input devices) for the world's clients,
# its sockets in $sway_run ($WAYLAND_DISPLAY, $SWAYSOCK). sway refuses to run as root, so under
# root it runs as nobody in a folder of its own; the clients reach its sockets by their full paths.
world_start_sway() {
    command -v sway >/dev/null || world_skip "sway is not installed"
    chmod 755 "$WORLD_DIR"
    sway_run="$WORLD_DIR/sway-run"
    mkdir -p "$sway_run" && chmod 700 "$sway_run"
    cat >"$WORLD_DIR/sway.conf" <<'CONF'
output HEADLESS-1 resolution 1280x800
default_border none
focus_on_window_activation focus
CONF
    chmod 644 "$WORLD_DIR/sway.conf"
    as_sway=()
    if [ "$(id -u)" -eq 0 ]; then
        chown 65534:65534 "$sway_run"
        as_sway=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    fi
    "${as_sway[@]}" env -i PATH="$PATH" HOME="$WORLD_DIR" XDG_RUNTIME_DIR="$sway_run" WLR_BACKENDS=headless \
        WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$WORLD_DIR/sway.conf" >"$WORLD_DIR/sway.log" 2>&1 &
    WORLD_PIDS+=($!)
    world_wait_for 10 sh -c "ls '$sway_run'/wayland-* 2>/dev/null | grep -qv lock" || world_skip "sway could not start"
    world_wait_for 10 sh -c "ls '$sway_run'/sway-ipc.*.sock >/dev/null 2>&1" || world_skip "sway opened no IPC socket"
    export WAYLAND_DISPLAY="$(ls "$sway_run"/wayland-* | grep -v lock | head -1)"
    export SWAYSOCK="$(ls "$sway_run"/sway-ipc.*.sock | head -1)"
}
