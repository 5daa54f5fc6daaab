import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI

// Records the global toggle shortcut: click the field, press a combination with Ctrl, Alt or
// Super. Escape cancels, Backspace alone clears the shortcut.
Item {
    id: root
    required property var model
    property string label
    property bool recording: false
    property bool rejected: false
    width: parent ? parent.width : 400
    implicitHeight: Math.max(labelColumn.implicitHeight, field.implicitHeight)

    Column {
        id: labelColumn
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width - controls.width - 12
        spacing: 2
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: root.label
            color: QuorvelColor.textPrimary
            font: QuorvelFont.interface(14)
        }
        Caption {
            visible: root.recording
            text: root.rejected ? qsTr("Use Ctrl, Alt or Super together with a key. Esc cancels.")
                                : qsTr("Press the new combination. Esc cancels, Backspace clears.")
            color: root.rejected ? QuorvelColor.warningTone : QuorvelColor.secondaryLabel
        }
    }
    Row {
        id: controls
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Button {
            id: field
            objectName: "settings.triggers.shortcut"
            width: 170
            focusPolicy: Qt.StrongFocus
            Accessible.name: root.label
            Accessible.description: root.model.toggleShortcut
            text: root.recording ? qsTr("Press shortcut…")
                                 : (root.model.toggleShortcut.length > 0 ? root.model.toggleShortcut : qsTr("Record Shortcut"))
            font: root.recording || root.model.toggleShortcut.length === 0 ? QuorvelFont.interface(13)
                                                                           : QuorvelFont.mono(13, Font.Medium)
            onClicked: { root.rejected = false; root.recording = true; forceActiveFocus() }
            onActiveFocusChanged: if (!activeFocus) root.recording = false
            background: Rectangle {
                implicitHeight: 30
                radius: 6
                color: root.recording ? QuorvelColor.alpha(QuorvelColor.ember, 0.16) : QuorvelColor.alpha(QuorvelColor.ember, 0.07)
                border.width: root.recording ? 2 : 1
                border.color: root.recording ? QuorvelColor.ember : QuorvelColor.alpha(QuorvelColor.ember, 0.25)
            }
            contentItem: Text {
                text: field.text
                font: field.font
                color: QuorvelColor.textPrimary
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            Keys.onPressed: event => {
                if (!root.recording)
                    return
                event.accepted = true
                const bare = (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier | Qt.ShiftModifier)) === 0
                if (event.key === Qt.Key_Escape && bare) {
                    root.recording = false
                } else if ((event.key === Qt.Key_Backspace || event.key === Qt.Key_Delete) && bare) {
                    root.model.clearToggleShortcut()
                    root.recording = false
                } else if ([Qt.Key_Control, Qt.Key_Alt, Qt.Key_Meta, Qt.Key_Shift, Qt.Key_Super_L, Qt.Key_Super_R,
                            Qt.Key_AltGr].indexOf(event.key) >= 0) {
                    // Waiting for the key that goes with the held modifiers.
                } else if (root.model.recordToggleShortcut(event.key, event.modifiers, event.nativeScanCode)) {
                    root.recording = false
                } else {
                    root.rejected = true
                }
            }
        }
        IconButton {
            anchors.verticalCenter: parent.verticalCenter
            visible: !root.recording && root.model.toggleShortcut.length > 0
            symbol: "xmark.circle.fill"
            label: qsTr("Clear shortcut")
            onClicked: root.model.clearToggleShortcut()
        }
        IconButton {
            anchors.verticalCenter: parent.verticalCenter
            visible: !root.recording && !root.model.toggleShortcutIsDefault
            symbol: "arrow.counterclockwise"
            label: qsTr("Restore Super+Shift+D")
            onClicked: root.model.resetToggleShortcut()
        }
    }
}
