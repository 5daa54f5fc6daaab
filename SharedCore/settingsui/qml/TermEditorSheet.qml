import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI
import Quorvel.Settings
import Quorvel.Model

// The term editor sheet: spelling, category, aliases and definition of one custom term, kept
// local until Save; Delete asks first.
Dialog {
    id: sheet
    required property var editor
    objectName: "termEditor.sheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape
    width: Math.min(520, parent ? parent.width - 40 : 520)
    height: Math.min(600, parent ? parent.height - 40 : 600)
    padding: 0
    background: Rectangle {
        color: QuorvelColor.paper
        radius: 12
        border.width: 1
        border.color: QuorvelColor.hairline
    }
    // The title names the dialog for screen readers; the header below draws it.
    title: sheet.editor.isNew ? qsTr("Add Term") : qsTr("Edit Term")
    header: Text {
        leftPadding: 20
        rightPadding: 20
        topPadding: 20
        bottomPadding: 4
        text: sheet.title
        Accessible.name: text
        color: QuorvelColor.textPrimary
        font: QuorvelFont.style("headline", Font.DemiBold)
        Accessible.role: Accessible.Heading
    }

    function addAlias() {
        if (sheet.editor.addAlias(aliasField.text))
            aliasField.clear()
    }

    contentItem: ScrollView {
        id: scroll
        contentWidth: availableWidth
        clip: true
        Column {
            x: 20
            width: scroll.availableWidth - 40
            topPadding: 8
            bottomPadding: 12
            spacing: 16

            SettingsSection {
                header: qsTr("Correct Spelling")
                footer: qsTr("Quorvel will always use this exact spelling in your transcripts.")
                InputField {
                    objectName: "termEditor.term"
                    width: parent.width
                    placeholderText: qsTr("Term")
                    Component.onCompleted: text = sheet.editor.term
                    onTextEdited: sheet.editor.term = text
                    Accessible.name: qsTr("Term")
                }
                Picker {
                    label: qsTr("Category")
                    options: sheet.editor.categoryOptions
                    value: sheet.editor.category
                    onPicked: value => sheet.editor.category = value
                }
            }

            SettingsSection {
                header: qsTr("Aliases (mishearings)")
                // Names the engine that is transcribing.
                footer: qsTr("If %1 sometimes hears your term as something else (e.g. \"gonna\" instead of \"going to\"), add the mishearing here. Quorvel will rewrite each alias back to the correct spelling after transcription.")
                        .arg(VostrimaneSettings.transcriptionEngine === Quorvel.TranscriptionEngine.whisper ? "Whisper" : "Parakeet")
                Repeater {
                    model: sheet.editor.aliases
                    Item {
                        required property string modelData
                        width: parent.width
                        height: aliasText.implicitHeight + 8
                        Text {
                            id: aliasText
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - 40
                            elide: Text.ElideRight
                            text: parent.modelData
                            color: QuorvelColor.textPrimary
                            font: QuorvelFont.interface(14)
                        }
                        IconButton {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: "xmark.circle.fill"
                            label: qsTr("Remove alias %1").arg(parent.modelData)
                            onClicked: sheet.editor.removeAlias(parent.modelData)
                        }
                    }
                }
                Row {
                    width: parent.width
                    spacing: 8
                    InputField {
                        id: aliasField
                        objectName: "termEditor.alias"
                        width: parent.width - aliasAdd.width - 8
                        placeholderText: qsTr("Add mishearing or alternate spelling…")
                        ToolTip.visible: hovered
                        ToolTip.delay: 600
                        ToolTip.text: qsTr("Example: \"docu-ments\" → \"Documents\", or \"gonna\" → \"going to\"")
                        onAccepted: sheet.addAlias()
                    }
                    QuorvelButton {
                        id: aliasAdd
                        text: qsTr("Add")
                        enabled: sheet.editor.hasInput(aliasField.text)
                        onClicked: sheet.addAlias()
                    }
                }
            }

            SettingsSection {
                header: qsTr("Definition")
                footer: qsTr("Optional one-line description shown to the refinement model so it can disambiguate context (e.g. \"The internal name for our quarterly plan.\"). Leave blank to skip.")
                TextArea {
                    objectName: "termEditor.definition"
                    width: parent.width
                    height: Math.max(64, implicitHeight)
                    wrapMode: TextEdit.Wrap
                    Component.onCompleted: text = sheet.editor.definition
                    color: QuorvelColor.textPrimary
                    onTextChanged: sheet.editor.definition = text
                    Accessible.name: qsTr("Definition")
                    font: QuorvelFont.interface(14)
                    selectionColor: QuorvelColor.alpha(QuorvelColor.ember, 0.35)
                    background: Rectangle {
                        radius: 6
                        color: "transparent"
                        border.width: 1
                        border.color: QuorvelColor.alpha(QuorvelColor.muted, 0.3)
                    }
                }
            }

            SettingsSection {
                visible: !sheet.editor.isNew
                SymbolButton {
                    objectName: "termEditor.delete"
                    flat: true
                    symbol: "trash"
                    tint: QuorvelColor.warningTone
                    text: qsTr("Delete Term")
                    onClicked: deleteConfirm.open()
                }
            }
        }
    }

    footer: DialogButtonBox {
        background: Item {}
        QuorvelButton {
            text: qsTr("Cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        QuorvelButton {
            objectName: "termEditor.save"
            text: sheet.editor.isNew ? qsTr("Add") : qsTr("Save")
            prominent: true
            enabled: sheet.editor.hasInput(sheet.editor.term)
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
    onAccepted: if (!sheet.editor.save()) open()
    Keys.onReturnPressed: event => {
        if (sheet.editor.hasInput(sheet.editor.term))
            accept()
    }

    Dialog {
        id: deleteConfirm
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 360
        title: sheet.editor.deleteConfirmationTitle
        contentItem: Text {
            wrapMode: Text.Wrap
            color: QuorvelColor.secondaryLabel
            font: QuorvelFont.style("callout")
            text: qsTr("This term and all its aliases will be permanently removed.")
        }
        footer: DialogButtonBox {
            QuorvelButton {
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            QuorvelButton {
                text: qsTr("Delete")
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    sheet.editor.confirmDelete()
                    deleteConfirm.close()
                    sheet.close()
                }
            }
        }
    }
}
