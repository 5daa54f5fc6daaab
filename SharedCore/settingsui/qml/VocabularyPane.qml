import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Quorvel.Design
import Quorvel.SettingsUI
import Quorvel.Settings

// The custom vocabulary (add, edit, delete), the built-in packs and the import of a term file.
Column {
    id: root
    required property var model
    width: parent ? parent.width : 480
    spacing: 18

    readonly property var categorySymbols: ({
        "name": "person.crop.circle", "acronym": "textformat.abc", "technical": "wrench.and.screwdriver", "other": "tag"
    })

    function addWord() {
        if (root.model.addWord(wordField.text))
            wordField.clear()
    }

    SettingsSection {
        header: qsTr("Custom Vocabulary")
        footer: qsTr("Add proper nouns, product names, and technical terms. Quorvel biases the speech model toward these spellings, rewrites common mishearings (aliases) into the canonical form, and lists the terms in the refinement model's prompt for context-aware refinement. Click a term to add aliases and a definition.")
        Text {
            visible: root.model.vocabulary.count === 0
            text: qsTr("No custom words yet.")
            color: QuorvelColor.secondaryLabel
            font: QuorvelFont.style("callout")
        }
        Repeater {
            model: root.model.vocabulary
            ItemDelegate {
                id: termRow
                required property int index
                required property var termId
                required property string term
                required property var aliases
                required property var definition
                required property string category
                readonly property string subtitle: root.model.termSubtitle(aliases, definition)
                width: parent.width
                padding: 4
                // A tab stop that opens the editor by Space, Return or its press action, as a click does.
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: term
                Accessible.description: subtitle
                Accessible.onPressAction: termRow.clicked()
                Keys.onReturnPressed: termRow.clicked()
                Keys.onEnterPressed: termRow.clicked()
                onClicked: root.model.editTerm(index)
                background: Rectangle {
                    radius: 6
                    color: termRow.hovered ? QuorvelColor.alpha(QuorvelColor.textPrimary, 0.06) : "transparent"
                    border.width: termRow.visualFocus ? 2 : 0
                    border.color: QuorvelColor.ember
                }
                contentItem: Row {
                    spacing: 10
                    SymbolIcon {
                        width: 22
                        anchors.verticalCenter: parent.verticalCenter
                        name: root.categorySymbols[termRow.category] || "tag"
                        size: 16
                        color: QuorvelColor.ember
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: termRow.availableWidth - 22 - 10 - deleteButton.width - chevron.width - 20
                        spacing: 2
                        Text {
                            width: parent.width
                            elide: Text.ElideRight
                            text: termRow.term
                            color: QuorvelColor.textPrimary
                            font: QuorvelFont.style("body")
                        }
                        Caption {
                            visible: termRow.subtitle.length > 0
                            text: termRow.subtitle
                            wrapMode: Text.NoWrap
                            elide: Text.ElideRight
                        }
                    }
                    IconButton {
                        id: deleteButton
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: "trash"
                        label: qsTr("Delete %1").arg(termRow.term)
                        onClicked: {
                            deleteConfirm.termId = termRow.termId
                            deleteConfirm.term = termRow.term
                            deleteConfirm.open()
                        }
                    }
                    SymbolIcon {
                        id: chevron
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron.right"
                        size: 11
                        color: QuorvelColor.secondaryLabel
                    }
                }
            }
        }
        Row {
            width: parent.width
            spacing: 8
            InputField {
                id: wordField
                objectName: "settings.vocabulary.addField"
                width: parent.width - addButton.width - 8
                placeholderText: qsTr("Add word or phrase…")
                onAccepted: root.addWord()
            }
            QuorvelButton {
                id: addButton
                objectName: "settings.vocabulary.add"
                text: qsTr("Add")
                prominent: true
                enabled: root.model.hasInput(wordField.text)
                onClicked: root.addWord()
            }
        }
    }

    SettingsSection {
        header: qsTr("Dictionaries")
        footer: qsTr("Built-in packs ship with the app and update with it. \"Import from file…\" merges a plain-text vocabulary file (one term per line, # for comments, # === SECTION === for category headers) into your custom list.")
        Repeater {
            model: root.model.dictionaries
            Row {
                id: packRow
                required property var modelData
                width: parent.width
                spacing: 12
                Toggle {
                    id: packToggle
                    checked: packRow.modelData.enabled
                    Accessible.name: packRow.modelData.title
                    onToggled: root.model.setDictionaryEnabled(packRow.modelData.id, checked)
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - packToggle.width - 12
                    spacing: 2
                    Row {
                        spacing: 6
                        Text {
                            text: packRow.modelData.title
                            color: QuorvelColor.textPrimary
                            font: QuorvelFont.style("body")
                        }
                        Caption {
                            anchors.baseline: parent.children[0].baseline
                            width: implicitWidth
                            text: qsTr("· %L1 terms").arg(packRow.modelData.count)
                        }
                    }
                    Caption { text: packRow.modelData.summary }
                }
            }
        }
        SymbolButton {
            objectName: "settings.vocabulary.import"
            symbol: "square.and.arrow.down"
            text: qsTr("Import from file…")
            onClicked: {
                root.model.startImport()
                importDialog.open()
            }
        }
        Row {
            visible: root.model.lastImportSummary !== undefined && root.model.lastImportSummary !== null
            spacing: 6
            SymbolIcon { name: "checkmark.circle.fill"; size: 14; color: QuorvelColor.privacyGreen }
            Caption { width: implicitWidth; text: root.model.lastImportSummary || "" }
        }
        Row {
            visible: root.model.lastImportError !== undefined && root.model.lastImportError !== null
            width: parent.width
            spacing: 6
            SymbolIcon { name: "exclamationmark.triangle.fill"; size: 14; color: QuorvelColor.warningTone }
            Caption { width: parent.width - 20; text: root.model.lastImportError || ""; color: QuorvelColor.warningText }
        }
    }

    FileDialog {
        id: importDialog
        objectName: "settings.vocabulary.importDialog"
        title: qsTr("Import Vocabulary")
        fileMode: FileDialog.OpenFile
        nameFilters: [qsTr("Text files (*.txt *.text *.list)"), qsTr("All files (*)")]
        onAccepted: root.model.handleImport(selectedFile)
    }

    Dialog {
        id: deleteConfirm
        property var termId
        property string term
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 380
        title: qsTr("Delete \"%1\"?").arg(term)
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
                    root.model.deleteTerm(deleteConfirm.termId)
                    deleteConfirm.close()
                }
            }
        }
    }
}
