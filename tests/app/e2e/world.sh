# A world of its own for an end-to-end test of the application binary: a private X server (Xvfb)
# with openbox, a private session bus, a private PulseAudio whose default source plays what
# world_speak says (espeak-ng), a fresh HOME and XDG folders, small random-weight model folders, and
# helpers to run `quorvel`, press keys, read its log, its history and its preferences.
#
# Source it from a test script, then call world_start:
#   . "$(dirname "$0")/world.sh"
#   world_start
#   world_make_parakeet "put the words where you type"
#   world_start_app
#   ...
#   world_pass
# Inputs (CTest sets them): QUORVEL_APP (the binary), E2E_KEYS (XTest key tool), E2E_FIELD (text
# field client), E2E_PYTHON (an interpreter with NumPy; default /usr/bin/python3).
# E2E_KEEP=1 keeps the world's folder; E2E_LOG_RULES sets QT_LOGGING_RULES for the application.
# Exits 77 (skipped) only when Xvfb or PulseAudio cannot start; every other fault fails.

set -uo pipefail

WORLD_HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WORLD_DIR=""
WORLD_APP_PID=""
WORLD_APP_LOG=""
WORLD_PIDS=()
WORLD_APP_RUNS=0
# The application's log line when a recording starts.
WORLD_RECORDING_LINE="Starting capture"
# The Parakeet checkpoint's repository, as the application names its model folder.
WORLD_PARAKEET_REPO="${WORLD_PARAKEET_REPO:-mlx-community/parakeet-tdt-0.6b-v3}"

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
world_skip() { echo "SKIP: $*"; exit 77; }
world_pass() { echo "PASS"; exit 0; }
world_note() { echo "$*"; }

# world_wait_for <seconds> <command…>: polls the command every 50 ms until it succeeds.
world_wait_for() {
    local limit=$(( $1 * 20 )); shift
    local _
    for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.05; done
    return 1
}

# Starts the world: folders and environment, X server, window manager, session bus, sound server.
world_start() {
    WORLD_DIR="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-app-e2e.XXXXXX")"
    trap world_cleanup EXIT
    export HOME="$WORLD_DIR/home" XDG_RUNTIME_DIR="$WORLD_DIR/run" XDG_CONFIG_HOME="$WORLD_DIR/home/.config"
    export XDG_CACHE_HOME="$WORLD_DIR/home/.cache" XDG_DATA_HOME="$WORLD_DIR/home/.local/share"
    export XDG_STATE_HOME="$WORLD_DIR/home/.local/state" TMPDIR="$WORLD_DIR/tmp"
    unset DBUS_SESSION_BUS_ADDRESS PULSE_SERVER PULSE_COOKIE WAYLAND_DISPLAY XDG_SESSION_TYPE
    unset XDG_CURRENT_DESKTOP DESKTOP_SESSION QT_QPA_PLATFORMTHEME
    mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$TMPDIR" \
        "$XDG_RUNTIME_DIR/pulse" "$WORLD_DIR/speech" && chmod 700 "$XDG_RUNTIME_DIR"
    export QT_QPA_PLATFORM=xcb
    export QT_LOGGING_RULES="${E2E_LOG_RULES:-*.debug=false}"
    export QT_MESSAGE_PATTERN="%{time process} %{category}: %{message}"
    # Nothing leaves the machine: any download the application tries fails at once.
    export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 all_proxy=http://127.0.0.1:9
    export HTTP_PROXY="$http_proxy" HTTPS_PROXY="$https_proxy" ALL_PROXY="$all_proxy" no_proxy= NO_PROXY=
    E2E_PYTHON="${E2E_PYTHON:-/usr/bin/python3}"
    [ -x "$E2E_PYTHON" ] || E2E_PYTHON="$(command -v python3)"

    command -v Xvfb >/dev/null || world_skip "Xvfb is not installed"
    command -v pulseaudio >/dev/null || world_skip "pulseaudio is not installed"
    local tool
    for tool in pactl paplay espeak-ng sox dbus-daemon xprop xclip; do
        command -v "$tool" >/dev/null || world_fail "$tool is missing (scripts/setup installs it)"
    done
    [ -x "${QUORVEL_APP:-}" ] || world_fail "QUORVEL_APP does not name the application binary"

    # X server on a free display number of its own choosing.
    exec 5>"$WORLD_DIR/display"
    Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >"$WORLD_DIR/xvfb.log" 2>&1 &
    WORLD_PIDS+=($!)
    exec 5>&-
    world_wait_for 10 test -s "$WORLD_DIR/display" || world_skip "Xvfb could not start"
    export DISPLAY=":$(head -1 "$WORLD_DIR/display")"

    # A window manager that answers _NET_ACTIVE_WINDOW, without key bindings of its own.
    if command -v openbox >/dev/null; then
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
    else
        world_fail "openbox is missing (scripts/setup installs it)"
    fi

    # A session bus of the world's own.
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$XDG_RUNTIME_DIR/bus" \
        --print-address=1 >"$WORLD_DIR/bus-address" 2>"$WORLD_DIR/dbus.log" &
    WORLD_PIDS+=($!)
    world_wait_for 10 test -s "$WORLD_DIR/bus-address" || world_fail "the session bus did not start"
    export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$WORLD_DIR/bus-address")"

    # The accessibility bus, through which world_ui_* read and press the application's controls:
    # started by the session bus on first request (at-spi2-core), and gone with it.
    if [ -x /usr/libexec/at-spi-bus-launcher ]; then
        world_wait_for 10 sh -c 'dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1' \
            || world_fail "the accessibility bus did not start"
    fi
    # Qt's own switch: expose the controls on the accessibility bus without a screen reader running.
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

    # Sound server whose default source is the monitor of a null sink that world_speak plays into.
    local socket="$XDG_RUNTIME_DIR/pulse/native"
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disallow-exit \
        --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
        --load="module-null-sink sink_name=vmic_out format=float32le rate=44100 channels=2 norewinds=1" \
        --load="module-remap-source source_name=vmic master=vmic_out.monitor" \
        >"$WORLD_DIR/pulseaudio.log" 2>&1 &
    local pa_pid=$!
    WORLD_PIDS+=($pa_pid)
    export PULSE_SERVER="unix:$socket"
    world_wait_for 10 pactl info >/dev/null 2>&1 \
        || { kill -0 "$pa_pid" 2>/dev/null || world_skip "pulseaudio could not start"; world_skip "pulseaudio did not answer"; }
    pactl set-default-source vmic || world_fail "could not select the virtual microphone"
    pactl set-default-sink vmic_out || world_fail "could not select the virtual sink"
    echo "world $WORLD_DIR on display $DISPLAY"
}

# world_remove_microphone: the sound server keeps running with no source at all.
world_remove_microphone() {
    pactl unload-module module-remap-source >/dev/null 2>&1
    pactl unload-module module-null-sink >/dev/null 2>&1
}

# ---------------------------------------------------------------------------------------------
# Preferences and history (the standard suite's file in the fresh HOME)

world_defaults_file() { echo "$XDG_CONFIG_HOME/Quorvel/defaults.json"; }

# world_set_pref <key> <JSON value>: writes a preference while the application is not running.
#   world_set_pref Vostrimane.gemmaEnabled false
world_set_pref() {
    [ -z "$WORLD_APP_PID" ] || world_fail "world_set_pref $1 while the application runs"
    mkdir -p "$XDG_CONFIG_HOME/Quorvel"
    "$E2E_PYTHON" - "$(world_defaults_file)" "$1" "$2" <<'PY' || world_fail "could not set the preference $1"
import json, os, sys
path, key, value = sys.argv[1:]
data = {}
if os.path.exists(path):
    with open(path) as fh:
        data = json.load(fh)
data[key] = json.loads(value)
with open(path, "w") as fh:
    json.dump(data, fh, indent=1)
PY
}

# world_pref <key>: prints the preference's stored value as JSON ("null" when absent).
world_pref() {
    "$E2E_PYTHON" - "$(world_defaults_file)" "$1" <<'PY'
import json, os, sys
path, key = sys.argv[1:]
data = json.load(open(path)) if os.path.exists(path) else {}
print(json.dumps(data.get(key)))
PY
}

# world_history [field]: prints one line per history entry, newest first: the field given
# (default refinedText, the text that was delivered; also rawTranscript, id, …), newlines as \n.
world_history() {
    "$E2E_PYTHON" - "$(world_defaults_file)" "${1:-refinedText}" <<'PY'
import base64, json, os, sys
path, field = sys.argv[1:]
data = json.load(open(path)) if os.path.exists(path) else {}
stored = data.get("Vostrimane.transcriptHistory")
entries = []
if isinstance(stored, dict) and "$data" in stored:
    entries = json.loads(base64.b64decode(stored["$data"]))
entries.sort(key=lambda e: e.get("date", 0), reverse=True)
for entry in entries:
    value = entry.get(field)
    print("" if value is None else str(value).replace("\n", "\\n"))
PY
}
world_history_count() { world_history id | grep -c . ; }
# world_history_more <n>: true when the history holds more than n entries.
world_history_more() { [ "$(world_history_count)" -gt "$1" ]; }
# world_history_is <text>: true when the newest entry's delivered text is exactly this.
world_history_is() { [ "$(world_history | head -1)" = "$1" ]; }

# ---------------------------------------------------------------------------------------------
# Model folders

world_speech_models_dir() { echo "$XDG_DATA_HOME/Quorvel/SpeechModels"; }

# world_make_parakeet [words]: a random-weight Parakeet folder where the application looks for it,
# decoding to exactly these words (default "put the words where you type") whatever is said.
WORLD_PARAKEET_TEXT="put the words where you type"
world_make_parakeet() {
    WORLD_PARAKEET_TEXT="${1:-put the words where you type}"
    local folder
    folder="$(world_speech_models_dir)/${WORLD_PARAKEET_REPO//\//--}"
    mkdir -p "$folder"
    "$E2E_PYTHON" "$WORLD_HERE/e2e_models.py" parakeet "$folder" "$WORLD_PARAKEET_TEXT" \
        >"$WORLD_DIR/models.log" 2>&1 || world_fail "could not make the Parakeet folder"
}

# ---------------------------------------------------------------------------------------------
# The application

# world_start_app [arguments…]: starts quorvel, its output in $WORLD_APP_LOG, and waits until its
# global keys are in place.
world_start_app() {
    [ -z "$WORLD_APP_PID" ] || world_fail "the application is already running"
    WORLD_APP_RUNS=$((WORLD_APP_RUNS + 1))
    WORLD_APP_LOG="$WORLD_DIR/app-$WORLD_APP_RUNS.log"
    # Under the sanitizer build the whole application's exit-time leak report (Qt, QML, fontconfig
    # singletons) would decide the exit status; leaks are the unit tests' business.
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$QUORVEL_APP" "$@" >"$WORLD_APP_LOG" 2>&1 &
    WORLD_APP_PID=$!
    WORLD_PIDS+=($WORLD_APP_PID)
    world_wait_log 30 "Installing Ctrl\\+Super push-to-talk monitors" || world_fail "the application did not register its keys"
    # Without a tray the main window opens at launch and takes the front; the user's window is
    # opened after that, as a user would.
    world_wait_for 20 world_front_is_app || world_note "the application's window did not come to the front"
    sleep 0.5
}

# world_front_class: the WM_CLASS of the window in front.
world_front_class() {
    local id
    id="$(xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | grep -o '0x[0-9a-f]*' | head -1)"
    [ -n "$id" ] && [ "$id" != "0x0" ] || return 1
    xprop -id "$id" WM_CLASS 2>/dev/null
}
world_front_is_app() { world_front_class | grep -qi quorvel; }

# world_app_running: true while the application process lives.
world_app_running() { [ -n "$WORLD_APP_PID" ] && kill -0 "$WORLD_APP_PID" 2>/dev/null; }

# world_stop_app [signal] [seconds]: sends the signal (default TERM) and waits for the exit; its
# exit status is left in WORLD_APP_STATUS. Fails when the application does not end in time.
WORLD_APP_STATUS=""
world_stop_app() {
    local signal="${1:-TERM}" limit="${2:-20}"
    [ -n "$WORLD_APP_PID" ] || return 0
    kill -s "$signal" "$WORLD_APP_PID" 2>/dev/null
    world_wait_for "$limit" sh -c "! kill -0 $WORLD_APP_PID 2>/dev/null" \
        || { kill -KILL "$WORLD_APP_PID" 2>/dev/null; world_fail "the application did not end after SIG$signal"; }
    wait "$WORLD_APP_PID" 2>/dev/null
    WORLD_APP_STATUS=$?
    WORLD_APP_PID=""
}

# world_log_count <extended regex>: how many lines of the current application log match.
world_log_count() { grep -cE -- "$1" "$WORLD_APP_LOG" 2>/dev/null || true; }
# world_log_has <extended regex>: true when a line of the current application log matches.
world_log_has() { grep -qE -- "$1" "$WORLD_APP_LOG" 2>/dev/null; }
# world_wait_log <seconds> <extended regex>: waits for a matching line in the application log.
world_wait_log() { world_wait_for "$1" world_log_has "$2"; }
# world_wait_log_more <seconds> <extended regex> <count>: waits until more than count lines match.
world_wait_log_more() {
    local limit="$1" pattern="$2" before="$3"
    world_wait_for "$limit" sh -c '[ "$(grep -cE -- "$1" "$2" 2>/dev/null || true)" -gt "$3" ]' _ \
        "$pattern" "$WORLD_APP_LOG" "$before"
}

# ---------------------------------------------------------------------------------------------
# The user: keys, speech, windows

# world_keys press|release|tap <keys…>: XTest key events, e.g. world_keys press Control_L Super_L,
# world_keys tap Super_L+Shift_L+d.
world_keys() { "$E2E_KEYS" "$@" || world_fail "XTest keys failed: $*"; }

# world_speak <text>: says the text into the virtual microphone; returns when it has been played.
world_speak() {
    local name
    name="$WORLD_DIR/speech/$(printf '%s' "$1" | md5sum | cut -c1-12)"
    if [ ! -f "$name.wav" ]; then
        espeak-ng -s 140 -w "$name.raw.wav" "$1" || world_fail "espeak-ng failed"
        sox "$name.raw.wav" -r 44100 -c 2 "$name.wav" pad 0.2 0.3 || world_fail "sox failed"
    fi
    paplay --latency-msec=60 --device=vmic_out "$name.wav" || world_fail "paplay failed"
}

# world_front_title: the title of the window the window manager has in front.
world_front_title() {
    local id
    id="$(xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | grep -o '0x[0-9a-f]*' | head -1)"
    [ -n "$id" ] && [ "$id" != "0x0" ] || return 1
    xprop -id "$id" _NET_WM_NAME WM_NAME 2>/dev/null | sed -n 's/^[A-Z_]*NAME([A-Z_0-9]*) = "\(.*\)"$/\1/p' | head -1
}
world_front_is() { [ "$(world_front_title)" = "$1" ]; }

# world_open_field <name> [--terminal]: a text field window titled <name> in front; what it holds is
# in $WORLD_DIR/<name>.txt (world_field_text). --terminal: its class is XTerm and it pastes with
# Ctrl+Shift+V only.
world_open_field() {
    local name="$1"; shift
    "$E2E_FIELD" "$WORLD_DIR/$name.txt" "$@" --title "$name" >"$WORLD_DIR/field-$name.log" 2>&1 &
    WORLD_PIDS+=($!)
    WORLD_FIELD_PID=$!
    world_wait_for 10 world_front_is "$name" || world_fail "the text field $name did not come to the front"
    sleep 0.3 # keyboard focus settles after activation
}

# world_open_xterm <name>: a stock xterm titled <name> in front, running a reader that writes every
# byte it receives to $WORLD_DIR/<name>.txt.
world_open_xterm() {
    local name="$1"
    command -v xterm >/dev/null || world_fail "xterm is missing (scripts/setup installs it)"
    : >"$WORLD_DIR/$name.txt"
    xterm -title "$name" -xrm 'XTerm*allowTitleOps: false' \
        -e /bin/sh -c "stty raw -echo; exec cat >>'$WORLD_DIR/$name.txt'" >"$WORLD_DIR/xterm-$name.log" 2>&1 &
    WORLD_PIDS+=($!)
    WORLD_FIELD_PID=$!
    world_wait_for 10 world_front_is "$name" || world_fail "xterm $name did not come to the front"
    sleep 0.3
}

# world_close_field: closes the last window opened with world_open_field or world_open_xterm.
world_close_field() { [ -n "${WORLD_FIELD_PID:-}" ] && kill "$WORLD_FIELD_PID" 2>/dev/null; WORLD_FIELD_PID=""; }

world_field_text() { cat "$WORLD_DIR/$1.txt" 2>/dev/null; }
world_field_is() { [ "$(world_field_text "$1")" = "$2" ]; }
# world_wait_field <seconds> <name> <text>: waits until the window's text is exactly this.
world_wait_field() { world_wait_for "$1" world_field_is "$2" "$3"; }

# ---------------------------------------------------------------------------------------------
# Takes

# world_push_to_talk <text to say>: holds Ctrl+Super, says the text, releases Super then Ctrl.
# WORLD_RELEASED_NS holds the moment the keys were let go.
world_push_to_talk() {
    local before
    before="$(world_log_count "$WORLD_RECORDING_LINE")"
    world_keys press Control_L Super_L
    world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "holding Ctrl+Super did not start a recording"
    world_speak "$1"
    WORLD_RELEASED_NS=$(date +%s%N)
    world_keys release Super_L Control_L
}

# world_toggle_take <text to say>: Super+Shift+D, says the text, Super+Shift+D.
world_toggle_take() {
    local before
    before="$(world_log_count "$WORLD_RECORDING_LINE")"
    world_keys tap Super_L+Shift_L+d
    world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "Super+Shift+D did not start a recording"
    world_speak "$1"
    sleep 0.5 # past the toggle's debounce
    WORLD_RELEASED_NS=$(date +%s%N)
    world_keys tap Super_L+Shift_L+d
}

# world_clipboard [clipboard|primary]: what the X selection holds now.
world_clipboard() { xclip -o -selection "${1:-clipboard}" 2>/dev/null; }

# world_wait_history <seconds> <text>: waits until the newest history entry's text is exactly this.
world_wait_history() { world_wait_for "$1" world_history_is "$2"; }

# ---------------------------------------------------------------------------------------------
# The application's windows, as a screen reader sees them (AT-SPI)

# world_ui_press <accessible name>: presses the control on screen with that name.
world_ui_press() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" press "$1"; }
# world_ui_has <text>: true when a control on screen shows this text in its name or content.
world_ui_has() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" has "$1"; }
# world_wait_ui <seconds> <text>: waits until a control on screen shows the text.
world_wait_ui() { world_wait_for "$1" world_ui_has "$2"; }
# world_ui_dump: the application's accessible tree on stdout (* marks what is on screen).
world_ui_dump() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" dump; }
