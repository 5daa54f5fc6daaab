#!/usr/bin/env bash
# Controls pressed as a screen reader presses them (their AT-SPI actions) do what a click does:
# "Skip onboarding" completes onboarding, the "Long session" switch turns long-session mode on for
# the next recording and off again, and a long session cut short is recovered with the recovery
# card's "Transcribe now". With refinement off, the result says that nothing was rewritten and the
# history keeps the take as a raw transcript, its row's "Not rewritten" tag on the bus. A disabled
# button reads as disabled until it can be pressed.
. "$(dirname "$0")/world.sh"

world_start
words="read back what was said"
world_make_parakeet "$words"
world_set_pref Vostrimane.transcriptionEngine '"parakeet"'
world_set_pref Vostrimane.gemmaEnabled false

# 1. The first-run window's close button, through its press action.
world_start_app
world_wait_log 10 "Presenting the first-run permissions window" || world_fail "the first launch showed no first-run window"
world_wait_ui 10 "Skip onboarding" || { world_ui_dump; world_fail "no Skip onboarding on screen"; }
world_ui_press "Skip onboarding" || { world_ui_dump; world_fail "could not press Skip onboarding"; }
onboarded() { [ "$(world_pref Vostrimane.hasCompletedOnboarding)" = "true" ]; }
world_wait_for 10 onboarded || world_fail "Skip onboarding, pressed through its action, did not complete onboarding"
world_note "Skip onboarding: ok"

# 2. A take with refinement off: the result is the raw transcript and says so; the history entry
#    has no refined text.
world_open_field editor
world_toggle_take "$words"
world_wait_history 60 "$words" || world_fail "the take did not reach the history ('$(world_history | head -1)')"
[ -z "$(world_history refinedText | head -1)" ] || world_fail "a take that was not rewritten was stored as refined"
world_close_field
world_wait_ui 10 "Nothing was rewritten" || { world_ui_dump; world_fail "the result does not say that nothing was rewritten"; }
world_ui_has "Copy refined" && { world_ui_dump; world_fail "a raw result offers Copy refined"; }
world_ui_has "Polished style" && { world_ui_dump; world_fail "a raw result carries a style label"; }
world_note "raw result: ok"
# The history row's tag says so on the accessibility bus too.
world_ui_press "Transcript History" || world_fail "could not open the history"
world_wait_ui 10 "Search transcripts" || world_fail "the history did not open"
world_wait_ui 5 "Not rewritten" || { world_ui_dump; world_fail "the history row's \"Not rewritten\" tag is not on the accessibility bus"; }
world_ui_press "Back to Dictation" || world_fail "could not leave the history"
world_wait_ui 10 "Long session" || world_fail "the dictation screen did not come back"
world_note "history tag: ok"

# 2b. A disabled button reads as disabled: Vocabulary's Add while the field beside it is empty, and
#     enabled once a word is typed.
world_ui_press "Settings" || world_fail "could not open Settings"
world_wait_ui 10 "Back to Dictation" || world_fail "Settings did not open"
world_ui_press "Vocabulary" || world_fail "could not open the Vocabulary pane"
world_wait_ui 5 "Add word or phrase…" || { world_ui_dump; world_fail "no field to add a word"; }
"$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" enabled "Add"
[ $? = 1 ] || world_fail "the disabled Add button does not read as disabled"
world_ui_focus "Add word or phrase…" || world_fail "could not focus the field"
world_keys tap k
add_enabled() { "$E2E_PYTHON" "$WORLD_HERE/e2e_ui.py" enabled "Add"; }
world_wait_for 5 add_enabled || world_fail "Add does not read as enabled once a word is typed"
world_ui_press "Back to Dictation" || world_fail "could not leave Settings"
world_note "disabled state: ok"

# 3. The long-session switch, through its toggle action: the mode is stored, and the next
#    recording is a long session.
long_mode() { [ "$(world_pref Vostrimane.longSessionModeEnabled)" = "$1" ]; }
world_ui_toggle "Long session" || { world_ui_dump; world_fail "could not toggle Long session"; }
world_wait_for 10 long_mode true || world_fail "the Long session switch's toggle action did not turn the mode on"
world_ui_checked "Long session" || world_fail "the switch does not show the mode on"
world_wait_ui 5 "Got it" && world_ui_press "Got it"
world_toggle_start
world_wait_log 10 "Long session prepared" || world_fail "the switch was on, yet the recording is not a long session"
world_speak "$words"
world_speak "$words"
sleep 1
sessions="$XDG_DATA_HOME/Quorvel/Sessions"
ls "$sessions"/*/journal.json >/dev/null 2>&1 || world_fail "no session journal in $sessions"
world_stop_app KILL
world_note "Long session switch: ok"

# 4. The recovery card's "Transcribe now", through its press action.
entries_before="$(world_history_count)"
world_make_parakeet "the session comes back"
world_start_app
world_wait_ui 20 "Transcribe now" || { world_ui_dump; world_fail "the recovered session is not offered"; }
world_ui_press "Transcribe now" || { world_ui_dump; world_fail "could not press Transcribe now"; }
world_wait_log 10 "Transcribing recovered session" || world_fail "Transcribe now, pressed through its action, did nothing"
count_more() { [ "$(world_history_count)" -gt "$entries_before" ]; }
world_wait_for 60 count_more || world_fail "the recovered session did not reach the history"
case "$(world_history | head -1)" in
*"the session comes back"*) ;;
*) world_fail "the recovered entry holds '$(world_history | head -1)'" ;;
esac
world_note "Transcribe now: ok"

# 5. And the switch turns the mode off the same way (it is back once the recovery is done).
world_wait_for 30 world_ui_toggle "Long session" 2>/dev/null || { world_ui_dump; world_fail "could not toggle Long session off"; }
world_wait_for 10 long_mode false || world_fail "the toggle action did not turn the mode off"
world_note "Long session off: ok"
world_stop_app TERM
world_pass
