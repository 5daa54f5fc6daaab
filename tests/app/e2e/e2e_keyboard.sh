#!/usr/bin/env bash
# The application with the keyboard alone, followed as a screen reader follows it (AT-SPI focus
# events): the first-run window keeps the keyboard while it is open (Tab never reaches the main
# window behind it, Space starts no recording); in Settings every sidebar entry is reached with the
# arrow keys and Tab reaches every control of each pane, each scrolled into view when focused;
# Ctrl+Tab moves between categories; Escape leaves Settings wherever the keyboard is, also after
# Settings was opened by a press that left the focus on the toolbar. The first-run window's terms
# links are Tab stops; a history entry is deleted with the Delete key. A drop-down's options are read
# by name and picked by their press action; a vocabulary term's editor opens by Return and by its
# row's action; About & Acknowledgements takes the keyboard, scrolls by keys and its licence links
# are Tab stops brought into view. A disabled control reads as disabled and is no stop.
. "$(dirname "$0")/world.sh"

walk() { "$E2E_PYTHON" "$WORLD_HERE/e2e_keywalk.py" "$@"; }
in_settings() { world_ui_has "Back to Dictation"; }
in_dictation() { ! in_settings && world_ui_has "Record"; }
main_window() { xdotool search --all --pid "$WORLD_APP_PID" --name '^Quorvel$' 2>/dev/null | head -1; }
to_front() { xdotool windowactivate --sync "$(main_window)" >/dev/null 2>&1; sleep 0.3; }

command -v xdotool >/dev/null || world_fail "xdotool is missing (scripts/setup installs it)"

world_start
world_make_parakeet "keys only"
world_set_pref Vostrimane.transcriptionEngine '"parakeet"'
world_set_pref Vostrimane.gemmaEnabled false

# 0. The idle pill keeps out of the windows' way: this desktop has no top panel, so it lies against
#    the screen's top edge, above any window's controls.
hud_bottom() {
    "$E2E_PYTHON" - <<'PY'
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is None or (app.get_name() or "").lower() != "quorvel":
        continue
    for j in range(app.get_child_count()):
        w = app.get_child_at_index(j)
        if w is not None and (w.get_name() or "") == "Quorvel HUD":
            e = w.get_extents(Atspi.CoordType.SCREEN)
            print(e.y + e.height)
PY
}

# 1. The first-run window holds the keyboard.
world_start_app
world_wait_log 10 "Presenting the first-run permissions window" || world_fail "no first-run window"
bottom="$(hud_bottom)"
[ -n "$bottom" ] && [ "$bottom" -le 20 ] || world_fail "the idle pill reaches down to y=${bottom:-?} (no top panel: it belongs at the top edge)"
to_front
walk modal "Welcome to Quorvel" 8 || world_fail "Tab left the first-run window"
recordings="$(world_log_count "$WORLD_RECORDING_LINE")"
# The terms line's links are keyboard stops.
walk tab-to "Terms" 14 || world_fail "Tab did not reach the Terms link"
walk tab-to "Privacy Policy" 3 || world_fail "Tab did not reach the Privacy Policy link"
walk tab-to "Skip onboarding" 14 || world_fail "Tab did not reach the first-run window's close button"
walk focus-in dialog "Welcome to Quorvel" || world_fail "the keyboard is not in the first-run window"
world_keys tap space
sleep 1
[ "$(world_log_count "$WORLD_RECORDING_LINE")" -gt "$recordings" ] && world_fail "Space in the first-run window started a recording"
onboarded() { [ "$(world_pref Vostrimane.hasCompletedOnboarding)" = "true" ]; }
world_wait_for 10 onboarded || world_fail "Space on the close button did not close the first-run window"
world_note "first-run window: ok"
# What's New may follow the completed onboarding; it closes with Escape.
if world_wait_log 3 "Presenting What's New"; then
    to_front
    world_keys tap Escape
    sleep 0.5
fi

# 2. Settings by the keyboard (Ctrl+,): every entry and every control.
to_front
world_keys tap Control_L+comma
world_wait_for 5 in_settings || world_fail "Ctrl+, did not open Settings"
sleep 0.5
walk focus-in frame Quorvel || world_fail "the keyboard is not in Settings"
# ("Add" waits for a word in the field beside it: disabled, it reads as disabled and is no stop.)
walk settings || world_fail "the keyboard walk through Settings failed"
world_note "settings walk: ok"

# Ctrl+Tab and Ctrl+PageDown move to the next category, Ctrl+PageUp back.
WORLD_HERE="$WORLD_HERE" "$E2E_PYTHON" - <<'PY' || world_fail "Ctrl+Tab / Ctrl+PageDown / Ctrl+PageUp did not move between categories"
import importlib.util, os, sys
spec = importlib.util.spec_from_file_location("walk", os.path.join(os.environ["WORLD_HERE"], "e2e_keywalk.py"))
w = importlib.util.module_from_spec(spec)
spec.loader.exec_module(w)
names = []
for chord in ["Control_L+Tab", "Control_L+Next", "Control_L+Prior"]:
    node = w.key(chord, settle=0.6)
    names.append(node.get_name() if node is not None else None)
print("categories by chord:", names)
sys.exit(0 if all(names) and names[0] != names[1] and names[2] == names[0] else 1)
PY

# 2b. A drop-down's options are read by name and picked by their press action; the engine list
#     names every option too.
options() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" names "list item" 2>/dev/null; }
popup_open() { options | grep -qx "$1"; }
world_ui_press "General" || world_fail "could not open the General pane"
world_ui_focus "Keep history for" || { world_ui_dump; world_fail "no Keep history for drop-down"; }
world_keys tap space
world_wait_for 5 popup_open "30 days" || { options; world_fail "the history drop-down's options are not read by name"; }
options | grep -qx '""' && { options; world_fail "a drop-down option has no name"; }
world_ui_press "30 days" || world_fail "could not press the option 30 days"
expiry() { [ "$(world_pref Vostrimane.historyExpiryDays)" = 30 ]; }
world_wait_for 5 expiry || world_fail "the option's press action did not pick it (kept for $(world_pref Vostrimane.historyExpiryDays))"
popup_closed() { ! popup_open "$1"; }
world_wait_for 5 popup_closed "30 days" || world_fail "the drop-down stayed open after the pick"
world_ui_press "Transcription" || world_fail "could not open the Transcription pane"
world_ui_focus "Transcription Engine" || { world_ui_dump; world_fail "no Transcription Engine drop-down"; }
world_keys tap space
engine_listed() { options | grep -q "Parakeet"; }
world_wait_for 5 engine_listed || { options; world_fail "the engine drop-down's options are not read by name"; }
options | grep -qx '""' && { options; world_fail "an engine option has no name"; }
world_keys tap Escape
world_note "drop-down options: ok ($(echo $(options)))"

# 2c. The vocabulary term editor opens from the keyboard (Return on its row) and by the row's press
#     action.
world_ui_press "Vocabulary" || world_fail "could not open the Vocabulary pane"
world_ui_focus "Add word or phrase…" || { world_ui_dump; world_fail "no field to add a word"; }
for letter in k i w i; do world_keys tap "$letter"; done
world_keys tap Return
world_wait_ui 5 "Delete kiwi" || { world_ui_dump; world_fail "the word was not added"; }
walk tab-to "kiwi" 10 || world_fail "Tab did not reach the term's row"
world_keys tap Return
world_wait_ui 5 "Edit Term" || { world_ui_dump; world_fail "Return on the term's row did not open the editor"; }
world_keys tap Escape
editor_closed() { ! world_ui_has "Edit Term"; }
world_wait_for 5 editor_closed || world_fail "Escape did not close the term editor"
world_ui_press "kiwi" || world_fail "the term's row has no press action"
world_wait_ui 5 "Edit Term" || world_fail "the row's press action did not open the editor"
world_keys tap Escape
world_note "term editor by keyboard and action: ok"

# 2d. About & Acknowledgements by keyboard: the page takes the keyboard, its licence links are tab
#     stops scrolled into view, and the arrow and End/Home keys scroll the credits.
world_ui_press "General" || world_fail "could not open the General pane"
walk tab-to "About & Acknowledgements" 40 || world_fail "Tab did not reach About & Acknowledgements"
world_keys tap space
world_wait_ui 5 "Open-Source Libraries" || { world_ui_dump; world_fail "Space did not open About & Acknowledgements"; }
walk focus-in "panel" "About and Acknowledgements" || world_fail "the keyboard is not in About & Acknowledgements"
last_link="Google Gemma 4 License (Apache 2.0)"
walk in-view "$last_link" 2>/dev/null && world_fail "the credits fit the window: nothing to scroll"
world_keys tap End
world_wait_for 5 walk in-view "$last_link" || world_fail "End did not scroll to the end of the credits"
world_keys tap Home
out_of_view() { ! walk in-view "$1" 2>/dev/null; }
world_wait_for 5 out_of_view "$last_link" || world_fail "Home did not scroll back to the top"
walk tab-to "$last_link" 12 || world_fail "Tab did not reach the licence links"
walk in-view "$last_link" || world_fail "the focused licence link was not scrolled into view"
world_note "About by keyboard: ok"

# 3. Escape leaves Settings from inside a pane…
walk tab-to "Back to Dictation" 40 || world_fail "Tab did not reach Back to Dictation"
world_keys tap Tab
world_keys tap Tab
world_keys tap Escape
world_wait_for 5 in_dictation || world_fail "Escape in a Settings pane did not leave Settings"
# …and after Settings was opened by a press that left the keyboard on the toolbar.
walk tab-to "Settings" 40 || world_fail "Tab did not reach the toolbar's Settings button"
world_keys tap space
world_wait_for 5 in_settings || world_fail "Space on the Settings button did not open Settings"
sleep 0.5
world_keys tap Escape
world_wait_for 5 in_dictation || world_fail "Escape did not leave Settings opened from the toolbar"
world_ui_press "Settings" || world_fail "could not press the Settings button"
world_wait_for 5 in_settings || world_fail "pressing Settings did not open Settings"
sleep 0.5
world_keys tap Escape
world_wait_for 5 in_dictation || world_fail "Escape did not leave Settings opened by a press"
world_note "escape: ok"

# 4. A history entry deleted from the keyboard: Delete on one of the row's buttons.
world_open_field editor
world_toggle_take "keys only"
world_wait_history 60 "keys only" || world_fail "the take did not reach the history ('$(world_history | head -1)')"
world_close_field
to_front
world_ui_press "Transcript History" || world_fail "could not open the history"
world_wait_ui 10 "Search transcripts" || world_fail "the history did not open"
walk tab-to "Add to favourites" 20 || world_fail "Tab did not reach the history row's buttons"
world_keys tap Delete
history_empty() { [ "$(world_history_count)" -eq 0 ]; }
world_wait_for 10 history_empty || world_fail "Delete on the history row did not delete the entry"
walk focus-in frame Quorvel || world_fail "the keyboard left the window after the delete"
world_note "history delete: ok"
world_stop_app TERM
world_pass
