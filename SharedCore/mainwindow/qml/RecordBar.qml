import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.MainWindow

// The strip along the bottom of the centre column: record button, status line, the long-session
// switch while idle and Cancel while a result is being produced.
Rectangle {
    id: root
    required property DictationViewModel model
    implicitHeight: row.implicitHeight + 24
    color: QuorvelColor.alpha(QuorvelColor.paper, 0.55)

    Rectangle {
        anchors.top: parent.top
        width: parent.width
        height: 0.5
        color: QuorvelColor.alpha(QuorvelColor.textPrimary, 0.06)
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 28
        anchors.rightMargin: 28
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 16

        RecordButtonView {
            id: recordButton
            objectName: "record.button"
            isRecording: root.model.isRecording
            audioLevel: root.model.currentAudioLevel
            size: 44
            accessibilityLabelOverride: root.model.recordAccessibilityLabel
            accessibilityHintOverride: root.model.recordAccessibilityHint
            enabled: !root.model.recordDisabled || root.model.isRecording
            opacity: enabled ? 1 : 0.4
            activeFocusOnTab: true
            onActivated: root.model.toggleRecording()
            Rectangle {
                objectName: "record.button.focusRing"
                anchors.fill: parent
                anchors.margins: -3
                radius: width / 2
                color: "transparent"
                border.width: 2
                border.color: QuorvelColor.ember
                visible: recordButton.activeFocus
            }
            Spinner {
                anchors.centerIn: parent
                width: 18
                height: 18
                visible: root.model.isProcessing
                color: "white"
            }
        }

        Text {
            objectName: "record.status"
            text: root.model.statusLine
            color: QuorvelColor.muted
            font: QuorvelFont.mono(11, Font.Medium)
            maximumLineCount: 2
            wrapMode: Text.WordWrap
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.minimumWidth: 96
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Switch {
            id: longSwitch
            objectName: "longSession.toggle"
            visible: root.model.showsLongSessionSwitch
            checked: root.model.longSessionEnabled
            onToggled: root.model.longSessionEnabled = checked
            // Qt's own toggle action flips the indicator without `toggled`: the mode would stay.
            Accessible.onToggleAction: if (enabled) { toggle(); toggled() }
            Accessible.onPressAction: if (enabled) { toggle(); toggled() }
            padding: 0
            spacing: 6
            focusPolicy: Qt.StrongFocus
            text: qsTr("Long session")
            Accessible.name: qsTr("Long session")
            Accessible.description: root.model.longSessionTooltip
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: root.model.longSessionTooltip
            indicator: Rectangle {
                implicitWidth: 30
                implicitHeight: 17
                x: longSwitch.leftPadding
                anchors.verticalCenter: parent.verticalCenter
                radius: height / 2
                color: longSwitch.checked ? QuorvelColor.ember : QuorvelColor.alpha(QuorvelColor.textPrimary, 0.18)
                border.width: longSwitch.visualFocus ? 2 : 0
                border.color: QuorvelColor.goldText // the focus ring's readable gold
                Rectangle {
                    width: 13; height: 13; radius: 6.5
                    y: 2
                    x: longSwitch.checked ? parent.width - width - 2 : 2
                    color: "white"
                }
            }
            contentItem: Row {
                leftPadding: longSwitch.indicator.width + longSwitch.spacing
                spacing: 4
                SymbolIcon { name: "clock.arrow.circlepath"; size: 12; color: QuorvelColor.muted; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    // In a narrow centre column the switch keeps its symbol and gives the status
                    // line the room; the accessible name still says what it is.
                    visible: row.width >= 320
                    text: longSwitch.text
                    color: QuorvelColor.muted
                    font: QuorvelFont.mono(11, Font.DemiBold)
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.ignored: true
                }
            }

            Popup {
                objectName: "longSession.explainer"
                visible: root.model.showLongSessionExplainer
                onClosed: root.model.showLongSessionExplainer = false
                y: -height - 8
                x: longSwitch.width - width
                width: 320
                padding: 16
                focus: true
                closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
                background: CardSurface { radius: 14; fill: QuorvelColor.paper }
                contentItem: ColumnLayout {
                    spacing: 12
                    RowLayout {
                        spacing: 8
                        SymbolIcon { name: "clock.arrow.circlepath"; color: QuorvelColor.ember; size: 16 }
                        Text {
                            text: qsTr("Long session mode")
                            color: QuorvelColor.textPrimary
                            font: QuorvelFont.interface(14, Font.DemiBold)
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                    }
                    Repeater {
                        model: [
                            { symbol: "timer", text: root.model.explainerDurationText },
                            { symbol: "externaldrive.badge.checkmark", text: qsTr("Autosaves to disk as you talk, so an interruption is recoverable.") },
                            { symbol: "pause.circle", text: qsTr("A pause won't stop it — click Stop when you're done.") },
                            { symbol: "square.stack.3d.up", text: root.model.refinementEnabled
                                  ? qsTr("Refines in ~5-minute chunks instead of one huge pass at the end.")
                                  : qsTr("Transcribes in ~5-minute chunks instead of one huge pass at the end.") },
                            { symbol: "doc.on.clipboard", text: qsTr("The finished transcript is copied to the clipboard (not auto-pasted) — long text is safer to paste yourself.") }
                        ]
                        RowLayout {
                            required property var modelData
                            spacing: 10
                            Layout.fillWidth: true
                            SymbolIcon { name: modelData.symbol; color: QuorvelColor.ember; size: 14; Layout.preferredWidth: 20; Layout.alignment: Qt.AlignTop }
                            Text {
                                text: modelData.text
                                color: QuorvelColor.textPrimary
                                font: QuorvelFont.interface(13)
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                        }
                    }
                    QuorvelButton {
                        objectName: "longSession.explainer.ok"
                        look: "prominent"; small: true
                        text: qsTr("Got it")
                        Layout.alignment: Qt.AlignRight
                        onClicked: root.model.showLongSessionExplainer = false
                    }
                }
            }
        }

        QuorvelButton {
            objectName: "record.cancel"
            visible: root.model.cancelMode.length > 0
            symbol: "xmark.circle"
            text: qsTr("Cancel")
            help: root.model.cancelHint
            plainColor: QuorvelColor.ember
            onClicked: root.model.cancelCurrent()
        }
    }
}
