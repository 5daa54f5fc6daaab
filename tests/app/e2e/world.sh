# The world of an end-to-end test of the application binary, on the private world of
# tests/shared/world_base.sh (Xvfb with openbox, a private session bus, a private PulseAudio whose
# default source plays what world_speak says, a fresh HOME and XDG folders, no network): the
# accessibility bus, small random-weight model folders, and helpers to run `quorvel`, read its log,
# its history and its preferences, and take dictation with the keys.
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
. "$WORLD_HERE/../../shared/world_base.sh"
WORLD_APP_PID=""
WORLD_APP_LOG=""
WORLD_APP_RUNS=0
# The application's log line when a recording starts.
WORLD_RECORDING_LINE="Starting capture"
# The Parakeet checkpoint's repository, as the application names its model folder.
WORLD_PARAKEET_REPO="${WORLD_PARAKEET_REPO:-mlx-community/parakeet-tdt-0.6b-v3}"

# Starts the world: folders and environment, X server, window manager, session and accessibility
# buses, sound server.
world_start() {
    world_begin app
    export QT_MESSAGE_PATTERN="%{time process} %{category}: %{message}"
    E2E_PYTHON="${E2E_PYTHON:-/usr/bin/python3}"
    [ -x "$E2E_PYTHON" ] || E2E_PYTHON="$(command -v python3)"

    world_start_x
    world_start_bus
    world_need paplay espeak-ng sox xclip
    [ -x "${QUORVEL_APP:-}" ] || world_fail "QUORVEL_APP does not name the application binary"

    # The accessibility bus, through which world_ui_* read and press the application's controls:
    # started by the session bus on first request (at-spi2-core), and gone with it.
    if [ -x /usr/libexec/at-spi-bus-launcher ]; then
        world_wait_for 10 sh -c 'dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1' \
            || world_fail "the accessibility bus did not start"
    fi
    # Qt's own switch: expose the controls on the accessibility bus without a screen reader running.
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

    world_start_sound
    echo "world $WORLD_DIR on display $DISPLAY"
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

# world_onboarded_parakeet [true|false]: the preferences of a user past onboarding who dictates
# with Parakeet, refinement by the language model on or (default) off.
world_onboarded_parakeet() {
    world_set_pref Vostrimane.hasCompletedOnboarding true
    world_set_pref Vostrimane.transcriptionEngine '"parakeet"'
    world_set_pref Vostrimane.gemmaEnabled "${1:-false}"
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
# (default the text that was delivered: the refined text, or the raw transcript of an entry that
# was not rewritten; also refinedText, rawTranscript, id, …), newlines as \n.
world_history() {
    "$E2E_PYTHON" - "$(world_defaults_file)" "${1:-delivered}" <<'PY'
import base64, json, os, sys
path, field = sys.argv[1:]
data = json.load(open(path)) if os.path.exists(path) else {}
stored = data.get("Vostrimane.transcriptHistory")
entries = []
if isinstance(stored, dict) and "$data" in stored:
    entries = json.loads(base64.b64decode(stored["$data"]))
entries.sort(key=lambda e: e.get("date", 0), reverse=True)
for entry in entries:
    value = entry.get(field) if field != "delivered" else (entry.get("refinedText") or entry.get("rawTranscript"))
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

# world_make_parakeet [words] [folder]: a random-weight Parakeet folder where the application looks
# for it (or in the folder, e.g. a hub's), decoding to exactly these words (default "put the words
# where you type") whatever is said.
WORLD_PARAKEET_TEXT="put the words where you type"
world_make_parakeet() {
    WORLD_PARAKEET_TEXT="${1:-put the words where you type}"
    local folder="${2:-$(world_speech_models_dir)/${WORLD_PARAKEET_REPO//\//--}}"
    mkdir -p "$folder"
    "$E2E_PYTHON" "$WORLD_HERE/e2e_models.py" parakeet "$folder" "$WORLD_PARAKEET_TEXT" \
        >"$WORLD_DIR/models.log" 2>&1 || world_fail "could not make the Parakeet folder"
}

# world_hub_cache_layout <repo folder> <snapshot folder>: lays the snapshot's files out as the hub's
# own tools store them: each file once under its digest in the repo's blobs, the snapshot linking
# to it, refs/main naming the snapshot's commit.
world_hub_cache_layout() {
    local repo="$1" snapshot="$2" file sha
    mkdir -p "$repo/refs" "$repo/blobs"
    for file in "$snapshot"/*; do
        sha="$(sha256sum "$file" | cut -d' ' -f1)"
        mv "$file" "$repo/blobs/$sha"
        ln -s "../../blobs/$sha" "$file"
    done
    printf %s "$(basename "$snapshot")" >"$repo/refs/main"
}

# ---------------------------------------------------------------------------------------------
# The application

# world_start_hub <hub folder> <model folder…>: the loopback model hub (E2E_HUB) serving the
# folders, reached through HF_ENDPOINT and trusted through SSL_CERT_FILE; variables set before the
# call (E2E_HUB_HOLD, E2E_HUB_FAULT) reach it.
world_start_hub() {
    local hub="$1"
    "$E2E_HUB" "$@" >"$WORLD_DIR/hub.log" 2>&1 &
    WORLD_PIDS+=($!)
    world_wait_for 60 test -s "$hub/port" || world_fail "the loopback hub did not start"
    export HF_ENDPOINT="https://127.0.0.1:$(cat "$hub/port")" SSL_CERT_FILE="$hub/ca.pem"
    export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
}

# world_mount_small <folder> <size>: a small file system of its own at the folder (tmpfs, e.g.
# "512k", "160m"), to be filled up; unmounted at exit, once the world's processes have ended.
WORLD_SMALL_MOUNTS=()
world_mount_small() {
    mkdir -p "$1"
    mount -t tmpfs -o "size=$2,mode=0700" tmpfs "$1" 2>"$WORLD_DIR/mount.log" \
        || world_skip "no tmpfs can be mounted here ($(cat "$WORLD_DIR/mount.log"))"
    WORLD_SMALL_MOUNTS+=("$1")
    trap world_unmount_small EXIT
}
world_unmount_small() {
    local pid folder
    for pid in "${WORLD_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    for folder in "${WORLD_SMALL_MOUNTS[@]}"; do umount -l "$folder" 2>/dev/null; done
    world_cleanup
}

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

# world_front_is_app: true when the application's window is in front.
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
world_log_count() { world_count "$WORLD_APP_LOG" "$1"; }
# world_log_has <extended regex>: true when a line of the current application log matches.
world_log_has() { grep -qE -- "$1" "$WORLD_APP_LOG" 2>/dev/null; }
# world_wait_log <seconds> <extended regex>: waits for a matching line in the application log.
world_wait_log() { world_wait_for "$1" world_log_has "$2"; }
# world_wait_log_more <seconds> <extended regex> <count>: waits until more than count lines match.
world_wait_log_more() { world_wait_for "$1" world_count_more "$WORLD_APP_LOG" "$2" "$3"; }

# ---------------------------------------------------------------------------------------------
# The user's windows (text fields: world_open_field)

# world_open_xterm <name>: a stock xterm titled <name> in front, running a reader that writes every
# byte it receives to $WORLD_DIR/<name>.txt; world_close_field closes it.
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

# ---------------------------------------------------------------------------------------------
# Takes

# world_push_to_talk <text to say>: holds Ctrl+Super, says the text, releases Super then Ctrl
# (WORLD_RELEASE_PAUSE seconds after the speech when set). WORLD_RELEASED_NS holds the moment the
# keys were let go.
world_push_to_talk() {
    local before
    before="$(world_log_count "$WORLD_RECORDING_LINE")"
    world_keys press Control_L Super_L
    world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "holding Ctrl+Super did not start a recording"
    world_speak "$1"
    [ -z "${WORLD_RELEASE_PAUSE:-}" ] || sleep "$WORLD_RELEASE_PAUSE"
    WORLD_RELEASED_NS=$(date +%s%N)
    world_keys release Super_L Control_L
}

# world_toggle_take <text to say>: Super+Shift+D, says the text, Super+Shift+D. With
# WORLD_STOP_HOLD=<seconds> the second D is held that long before the keys come up.
# world_toggle_start: Super+Shift+D, and waits until the recording has started.
world_toggle_start() {
    local before
    before="$(world_log_count "$WORLD_RECORDING_LINE")"
    world_keys tap Super_L+Shift_L+d
    world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "Super+Shift+D did not start a recording"
}

world_toggle_take() {
    world_toggle_start
    world_speak "$1"
    sleep 0.5 # past the toggle's debounce
    WORLD_RELEASED_NS=$(date +%s%N)
    if [ -n "${WORLD_STOP_HOLD:-}" ]; then
        world_keys press Super_L Shift_L d
        sleep "$WORLD_STOP_HOLD"
        world_keys release d Shift_L Super_L
    else
        world_keys tap Super_L+Shift_L+d
    fi
}

# world_clipboard [clipboard|primary]: what the X selection holds now.
world_clipboard() { xclip -o -selection "${1:-clipboard}" 2>/dev/null; }

# world_wait_history <seconds> <text>: waits until the newest history entry's text is exactly this.
world_wait_history() { world_wait_for "$1" world_history_is "$2"; }

# ---------------------------------------------------------------------------------------------
# The application's windows, as a screen reader sees them (AT-SPI)

# world_ui_press <accessible name>: presses the control on screen with that name.
world_ui_press() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" press "$1"; }
# world_ui_toggle <accessible name>: runs the toggle action of the switch on screen with that name.
world_ui_toggle() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" toggle "$1"; }
# world_ui_focus <accessible name>: gives the control with that name the keyboard focus.
world_ui_focus() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" focus "$1"; }
# world_ui_checked <accessible name>: true when the switch with that name is on.
world_ui_checked() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" checked "$1"; }
# world_ui_has <text>: true when a control on screen shows this text in its name or content.
world_ui_has() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" has "$1"; }
# world_ui_holds <text>: true when a control of an open window has the text, on screen or
# scrolled out of view.
world_ui_holds() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" holds "$1"; }

# world_wait_ui <seconds> <text>: waits until a control on screen shows the text.
world_wait_ui() { world_wait_for "$1" world_ui_has "$2"; }
# world_ui_description <accessible name>: the accessible description (the tooltip's words) of the
# control on screen with that name.
world_ui_description() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" describe "$1"; }
# world_ui_dump: the application's accessible tree on stdout (* marks what is on screen).
world_ui_dump() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" dump; }

# world_result_not_rewritten <words> <what>: with AI refinement off, the newest result (<what>, for
# the messages) holds <words> and says everywhere that no style rewrote it: the result card and its
# copy button, the entry stored with no refined text, the history row's tag, and the history search,
# where the style's name finds no row that the style did not rewrite (every result of the test is
# raw). Leaves the window on the history.
world_result_not_rewritten() {
    local words="$1" what="$2" raw
    command -v xdotool >/dev/null || world_fail "xdotool is missing (scripts/setup installs it)"
    world_wait_ui 10 "Nothing was rewritten: AI refinement is off." \
        || { world_ui_dump; world_fail "$what: the result card does not say that nothing was rewritten"; }
    world_ui_has "Transcript, not rewritten" || { world_ui_dump; world_fail "$what: the result card names a style"; }
    world_ui_has "Copy raw transcript" || { world_ui_dump; world_fail "$what: the copy button offers a refined text"; }
    [ -z "$(world_history refinedText | head -1)" ] \
        || world_fail "$what: stored as refined text: '$(world_history refinedText | head -1)'"
    raw="$(world_history rawTranscript | head -1)"
    case "$raw" in
    *"$words"*) ;;
    *) world_fail "$what: the stored transcript is '$raw'" ;;
    esac
    world_ui_press "Transcript History" || { world_ui_dump; world_fail "$what: could not open the history"; }
    world_wait_ui 10 "Search transcripts" || { world_ui_dump; world_fail "$what: the history did not open"; }
    world_wait_ui 5 "Not rewritten" || { world_ui_dump; world_fail "$what: the history row names a style"; }
    world_raise_main
    world_ui_focus "Search transcripts" || { world_ui_dump; world_fail "$what: no history search field"; }
    sleep 0.3
    xdotool type --delay 40 "Polished"
    # Nothing matches: the list gives way to the empty result and its Clear Filters.
    world_wait_ui 5 "Clear Filters" || { world_ui_dump; world_fail "$what: searching Polished finds a row that was not rewritten"; }
}

# world_make_whisper <identifier>: a small random-weight Whisper folder (e.g. openai_whisper-tiny)
# where the application keeps its Whisper models; what it decodes is noise.
world_make_whisper() {
    local cache="$XDG_DATA_HOME/Quorvel/models/quorvel/whisper-linux"
    mkdir -p "$cache"
    "$E2E_PYTHON" - "$WORLD_HERE/../../speech" "$cache" "$1" >>"$WORLD_DIR/models.log" 2>&1 <<'PY' || world_fail "could not make the Whisper folder $1"
import sys
sys.path.insert(0, sys.argv[1])
import make_whisper as mw
mw.make_model(sys.argv[2], sys.argv[3], 4, "F32", "model.", d=64, heads=2, enc_layers=1, dec_layers=1,
              ffn=128, mels=80, source=1500, target=64, alignment_heads=[(0, 1)])
PY
}

# world_main_window: the id of the application's main window ("Quorvel").
world_main_window() { xdotool search --all --pid "$WORLD_APP_PID" --name '^Quorvel$' 2>/dev/null | head -1; }
world_has_main_window() { [ -n "$(world_main_window)" ]; }
# world_raise_main: brings the main window to the front, with the keyboard focus. A busy machine
# may not have it mapped yet right after a start.
world_raise_main() {
    local id
    world_wait_for 15 world_has_main_window || world_fail "the main window is not there"
    id="$(world_main_window)"
    xdotool windowactivate --sync "$id" >/dev/null 2>&1
}

# world_pick <picker's accessible name> <Up|Down>: moves a Settings picker one choice up or down,
# as the keyboard does once the picker has the focus.
world_pick() {
    world_ui_focus "$1" || { world_ui_dump; world_fail "no picker named $1 on screen"; }
    sleep 0.3
    world_keys tap "$2"
}
