import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.MainWindow

// The refined result as an editorial document with Copy, Regenerate and Edit under it; while
// editing, an editor with Done and discard and the learn-from-edit suggestions.
ColumnLayout {
    id: root
    required property DictationViewModel model
    spacing: 16

    SourceDocumentCard {
        objectName: "gemmaRefinedText"
        visible: !root.model.isEditing
        Layout.fillWidth: true
        // Follows the column's width however narrow the window, never the card's own preference.
        Layout.preferredWidth: 0
        role: "document"
        presentation: "editorial"
        text: root.model.hasResult ? root.model.resultText : root.model.placeholderText
        styleName: root.model.resultStyleName
        speakerCount: root.model.resultSpeakerCount
        isStreaming: root.model.resultStreaming
        activeFocusOnTab: true
        Accessible.name: root.model.resultRewritten
            ? DesignRules.documentCardAccessibilityLabel(root.model.resultStyleName, root.model.resultSpeakerCount)
            : qsTr("Transcript, not rewritten")
    }

    // A result that is the raw transcript says so, in place of a style badge.
    Text {
        objectName: "result.notRewritten"
        visible: root.model.notRewrittenText.length > 0 && !root.model.isEditing
        text: root.model.notRewrittenText
        color: QuorvelColor.textSecondary
        font: QuorvelFont.style("caption")
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.topMargin: -8
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // Wraps onto a second line in a narrow window rather than pushing the column wider.
    Flow {
        objectName: "result.actions"
        visible: root.model.hasResult && !root.model.isEditing
        Layout.fillWidth: true
        spacing: 12
        QuorvelButton {
            objectName: "result.copy"
            look: "primary"
            symbol: root.model.copiedRefined ? "checkmark" : "doc.on.doc"
            readonly property bool raw: !root.model.resultRewritten
            text: root.model.copiedRefined ? qsTr("Copied") : (raw ? qsTr("Copy transcript") : qsTr("Copy refined"))
            help: raw ? qsTr("Copy the raw transcript") : qsTr("Copy the refined transcript")
            Accessible.name: root.model.copiedRefined ? (raw ? qsTr("Copied raw transcript") : qsTr("Copied refined transcript"))
                                                      : (raw ? qsTr("Copy raw transcript") : qsTr("Copy refined transcript"))
            onClicked: root.model.copyRefined()
        }
        QuorvelButton {
            objectName: "result.regenerate"
            look: "icon"
            symbol: "arrow.counterclockwise"
            text: qsTr("Regenerate")
            help: qsTr("Re-run transcription and refinement on your last recording")
            enabled: root.model.canEdit
            onClicked: root.model.retryLastRecording()
        }
        QuorvelButton {
            objectName: "result.edit"
            look: "secondary"
            symbol: "pencil"
            text: qsTr("Edit")
            help: qsTr("Correct this transcript. Edits update Copy and your history, but do not re-paste into the previous app.")
            Accessible.name: root.model.resultRewritten ? qsTr("Edit refined transcript") : qsTr("Edit raw transcript")
            Accessible.description: qsTr("Open an editor to correct this transcript and improve future dictations")
            enabled: root.model.canEdit
            onClicked: {
                root.model.beginEditing()
                editor.forceActiveFocus()
            }
        }
    }

    // The editor follows the model's text when an edit begins; typing flows back through it.
    Connections {
        target: root.model
        function onEditedTextChanged() {
            if (editor.text !== root.model.editedText) {
                editor.text = root.model.editedText
                editor.cursorPosition = editor.length
            }
        }
    }

    Rectangle {
        visible: root.model.isEditing
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(140, editor.implicitHeight) + 24
        radius: 16
        color: QuorvelColor.glassFill
        border.width: 1.5
        border.color: QuorvelColor.alpha(QuorvelColor.ember, 0.35)
        ScrollView {
            anchors.fill: parent
            anchors.margins: 12
            TextArea {
                id: editor
                objectName: "gemmaRefinedEditor"
                wrapMode: TextEdit.Wrap
                color: QuorvelColor.textPrimary
                font: QuorvelFont.serifFixed(15, Font.Normal, false)
                background: null
                padding: 0
                selectByMouse: true
                Accessible.role: Accessible.EditableText
                Accessible.name: qsTr("Refined transcript, editing")
                Component.onCompleted: text = root.model.editedText
                onTextChanged: if (root.model.isEditing) root.model.editedText = text
                Keys.onEscapePressed: function (event) {
                    root.model.cancelEditing()
                    event.accepted = true
                }
            }
        }
    }

    RowLayout {
        objectName: "result.editorActions"
        visible: root.model.isEditing
        spacing: 12
        QuorvelButton {
            objectName: "result.save"
            look: "primary"
            symbol: "checkmark"
            text: qsTr("Done")
            help: qsTr("Save this correction. Updates Copy and your history.")
            Accessible.name: qsTr("Save edit")
            onClicked: root.model.saveEdit()
        }
        QuorvelButton {
            objectName: "result.discard"
            look: "icon"
            symbol: "xmark"
            text: qsTr("Discard edit")
            help: qsTr("Discard this edit")
            onClicked: root.model.cancelEditing()
        }
        Item { Layout.fillWidth: true }
    }

    Rectangle {
        objectName: "result.aliasSuggestions"
        visible: root.model.isEditing && root.model.aliasSuggestions.length > 0
        Layout.fillWidth: true
        implicitHeight: aliasColumn.implicitHeight + 32
        radius: 16
        color: QuorvelColor.glassFill
        border.width: 1
        border.color: QuorvelColor.hairline
        Accessible.role: Accessible.Grouping
        Accessible.name: qsTr("Learn from this edit")
        ColumnLayout {
            id: aliasColumn
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12
            Caption { text: qsTr("Learn from this edit") }
            Text {
                text: qsTr("Add common mishearings from the raw transcript to your vocabulary so future dictations auto-correct them.")
                color: QuorvelColor.muted
                font: QuorvelFont.interface(13)
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Repeater {
                model: root.model.aliasSuggestions
                RowLayout {
                    required property var modelData
                    required property int index
                    spacing: 10
                    Layout.fillWidth: true
                    Text {
                        text: modelData.pair
                        color: QuorvelColor.textPrimary
                        font: QuorvelFont.interface(15, Font.Medium)
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    QuorvelButton {
                        objectName: "result.alias." + index
                        look: "secondary"
                        small: true
                        enabled: !modelData.accepted
                        opacity: 1
                        tint: modelData.accepted ? QuorvelColor.muted : QuorvelColor.ember
                        text: modelData.accepted ? qsTr("Added") : qsTr("Add")
                        Accessible.name: modelData.accessibleName
                        onClicked: root.model.acceptAliasSuggestion(index)
                    }
                }
            }
        }
    }
}
