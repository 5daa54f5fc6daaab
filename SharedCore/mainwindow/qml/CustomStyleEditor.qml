import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.MainWindow

// The sheet in which the custom style's instruction is written; Return applies, Escape cancels.
Popup {
    id: root
    required property DictationViewModel model
    objectName: "style.custom.sheet"
    modal: true
    focus: true
    visible: model.customSheetOpen
    closePolicy: Popup.NoAutoClose
    width: 460
    padding: 20
    parent: Overlay.overlay
    anchors.centerIn: Overlay.overlay
    onOpened: {
        draft.text = root.model.customStyleDraft
        draft.cursorPosition = draft.length
        draft.forceActiveFocus()
    }
    background: CardSurface { radius: 16; fill: QuorvelColor.paper }

    contentItem: ColumnLayout {
        spacing: 16
        Keys.onEscapePressed: root.model.cancelCustomStyle()
        RowLayout {
            spacing: 8
            SymbolIcon { name: "slider.horizontal.3"; color: QuorvelColor.ember; size: 16 }
            Text {
                text: qsTr("Custom Style")
                color: QuorvelColor.textPrimary
                font: QuorvelFont.interface(15, Font.DemiBold)
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }
        Text {
            text: qsTr("Tell the model how to refine your dictation. Leave blank to use the built-in custom default.")
            color: QuorvelColor.secondaryLabel
            font: QuorvelFont.interface(11)
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 160
            radius: 10
            color: QuorvelColor.glassFill
            border.width: 1
            border.color: QuorvelColor.alpha(QuorvelColor.textSecondary, 0.18)
            ScrollView {
                anchors.fill: parent
                anchors.margins: 8
                TextArea {
                    id: draft
                    objectName: "style.custom.editor"
                    wrapMode: TextEdit.Wrap
                    color: QuorvelColor.textPrimary
                    font: QuorvelFont.interface(13)
                    background: null
                    padding: 0
                    Accessible.role: Accessible.EditableText
                    Accessible.name: qsTr("Custom style instruction")
                    onTextChanged: root.model.customStyleDraft = text
                    Keys.onEscapePressed: root.model.cancelCustomStyle()
                    // Return applies; Shift+Return starts a new line.
                    Keys.onReturnPressed: function (event) {
                        if (event.modifiers & Qt.ShiftModifier)
                            event.accepted = false
                        else
                            root.model.applyCustomStyle()
                    }
                }
            }
        }
        RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            QuorvelButton {
                objectName: "style.custom.cancel"
                look: "bordered"
                text: qsTr("Cancel")
                onClicked: root.model.cancelCustomStyle()
            }
            QuorvelButton {
                objectName: "style.custom.apply"
                look: "prominent"
                text: qsTr("Apply")
                onClicked: root.model.applyCustomStyle()
            }
        }
    }
}
