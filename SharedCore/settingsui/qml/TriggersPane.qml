import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI
import Quorvel.Settings

// How a recording starts and stops and what happens to the text.
Column {
    id: root
    required property var model
    width: parent ? parent.width : 480
    spacing: 18

    // Copies of the long-session settings, which publish no change of their own: loaded when the
    // pane comes on screen and written straight back on every change.
    property bool longSessionOn: false
    property int sessionMinutes: 120
    property bool autoExtendOn: true
    Component.onCompleted: {
        longSessionOn = VostrimaneSettings.longSessionModeEnabled
        sessionMinutes = VostrimaneSettings.maxSessionMinutes
        autoExtendOn = VostrimaneSettings.autoExtendLongRecordings
    }

    SettingsSection {
        header: qsTr("Recording")
        footer: root.model.silenceFooter
        Picker {
            objectName: "settings.triggers.silence"
            label: qsTr("Auto-stop on silence")
            options: root.model.silenceOptions
            value: VostrimaneSettings.silenceAutoStop
            onPicked: value => VostrimaneSettings.silenceAutoStop = value
        }
    }

    SettingsSection {
        header: qsTr("Long Sessions")
        // The limit as the setting has it (two hours unless changed), and refinement named only
        // while it is on.
        footer: (VostrimaneSettings.gemmaEnabled
                 ? qsTr("Record for up to %1 hours in one go. Quorvel autosaves to disk as you talk (so an interruption is recoverable) and refines in ~5-minute chunks instead of one pass at the end. The finished transcript is copied to the clipboard rather than pasted automatically — long text is safer to paste yourself.")
                 : qsTr("Record for up to %1 hours in one go. Quorvel autosaves to disk as you talk (so an interruption is recoverable) and transcribes in ~5-minute chunks instead of one pass at the end. The finished transcript is copied to the clipboard rather than pasted automatically — long text is safer to paste yourself."))
                .arg(VostrimaneSettings.maxSessionHours)
        SwitchRow {
            label: qsTr("Long session mode")
            checked: root.longSessionOn
            onToggled: checked => {
                root.longSessionOn = checked
                VostrimaneSettings.longSessionModeEnabled = checked
            }
        }
        SwitchRow {
            label: qsTr("Automatically extend long recordings")
            caption: qsTr("When a normal recording passes 10 minutes, Quorvel automatically switches it to a long session — autosaving to disk, refining in chunks, and no longer stopping on a pause; the finished transcript is copied to the clipboard rather than pasted. Turn this off to keep the standard one-hour limit. Has no effect once Long session mode above is on, since those recordings already start long.")
            checked: root.autoExtendOn
            onToggled: checked => {
                root.autoExtendOn = checked
                VostrimaneSettings.autoExtendLongRecordings = checked
            }
        }
        Column {
            visible: root.longSessionOn
            width: parent.width
            spacing: 4
            Item {
                width: parent.width
                height: lengthLabel.implicitHeight
                Text {
                    id: lengthLabel
                    text: qsTr("Maximum session length")
                    color: QuorvelColor.textPrimary
                    font: QuorvelFont.interface(14)
                }
                Text {
                    objectName: "settings.triggers.sessionLength"
                    anchors.right: parent.right
                    text: root.model.durationText(root.sessionMinutes * 60)
                    color: QuorvelColor.secondaryLabel
                    font: QuorvelFont.mono(13)
                }
            }
            Slider {
                id: lengthSlider
                width: parent.width
                from: 15
                to: 180
                stepSize: 15
                value: root.sessionMinutes
                Accessible.name: qsTr("Maximum session length")
                onMoved: {
                    root.sessionMinutes = root.model.snapSessionMinutes(value)
                    VostrimaneSettings.maxSessionMinutes = root.sessionMinutes
                }
                background: Rectangle {
                    x: lengthSlider.leftPadding
                    y: lengthSlider.topPadding + lengthSlider.availableHeight / 2 - height / 2
                    width: lengthSlider.availableWidth
                    height: 4
                    radius: 2
                    color: QuorvelColor.alpha(QuorvelColor.muted, 0.35)
                    Rectangle {
                        width: lengthSlider.visualPosition * parent.width
                        height: parent.height
                        radius: 2
                        color: QuorvelColor.ember
                    }
                }
            }
        }
    }

    SettingsSection {
        header: qsTr("Hotkeys")
        footer: root.model.hotkeysFooter
        StatusRow {
            objectName: "settings.triggers.chordStatus"
            status: root.model.chordStatus
        }
        ShortcutRecorder {
            visible: root.model.offersCustomShortcut
            model: root.model
            label: qsTr("Custom shortcut (press to toggle recording)")
        }
        Button {
            objectName: "settings.triggers.desktopShortcuts"
            visible: root.model.canConfigureDesktopShortcuts
            text: qsTr("Change Shortcuts in Desktop Settings…")
            Accessible.onPressAction: if (enabled) clicked()
            onClicked: root.model.configureDesktopShortcuts()
        }
        SwitchRow {
            label: root.model.pushToTalkLabel
            caption: root.model.pushToTalkCaption
            checked: VostrimaneSettings.pushToTalkEnabled
            onToggled: checked => VostrimaneSettings.pushToTalkEnabled = checked
        }
        Row {
            spacing: 10
            QuorvelButton {
                objectName: "settings.triggers.test"
                text: qsTr("Test Trigger")
                enabled: root.model.canTestTrigger
                onClicked: root.model.testTrigger()
            }
            Caption {
                anchors.verticalCenter: parent.verticalCenter
                width: implicitWidth
                text: root.model.canTestTrigger ? qsTr("Press once to start a test recording; press again to stop.")
                                                : qsTr("Available while Quorvel's dictation service runs.")
            }
        }
    }

    SettingsSection {
        header: qsTr("Behaviour")
        footer: qsTr("A brief chime plays when recording starts and again when transcription is complete.")
        SwitchRow {
            label: qsTr("Sound cues (start / stop)")
            checked: VostrimaneSettings.soundCuesEnabled
            onToggled: checked => VostrimaneSettings.soundCuesEnabled = checked
        }
    }

    SettingsSection {
        header: qsTr("Output")
        footer: root.model.outputFooter
        SwitchRow {
            label: qsTr("Auto-paste refined text into focused app")
            checked: VostrimaneSettings.autoPaste
            onToggled: checked => VostrimaneSettings.autoPaste = checked
        }
        StatusRow {
            objectName: "settings.triggers.pasteStatus"
            visible: VostrimaneSettings.autoPaste
            status: root.model.pasteStatus
            goodSymbol: "checkmark.shield.fill"
            badSymbol: "exclamationmark.shield.fill"
        }
    }
}
