import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.MainWindow

// The left column: what the speech engine heard, with its copy button, and the privacy pill,
// autosave time and trigger reminder at its foot.
ColumnLayout {
    id: root
    required property DictationViewModel model
    spacing: 12

    Caption {
        objectName: "raw.header"
        text: root.model.rawHeader
    }

    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
        ScrollView {
            id: scroller
            anchors.fill: parent
            clip: true
            ScrollBar.vertical.policy: ScrollBar.AlwaysOff
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            contentWidth: availableWidth
            TextEdit {
                id: rawText
                objectName: "whisperRawText"
                width: scroller.availableWidth
                rightPadding: root.model.hasRawText ? 34 : 0
                text: root.model.rawText
                readOnly: true
                selectByMouse: true
                selectByKeyboard: true
                activeFocusOnTab: root.model.hasRawText
                wrapMode: TextEdit.Wrap
                color: QuorvelColor.muted
                selectionColor: QuorvelColor.alpha(QuorvelColor.ember, 0.3)
                readonly property font baseFont: QuorvelFont.interface(13)
                font.family: baseFont.family
                font.pixelSize: baseFont.pixelSize
                font.italic: true
                Accessible.role: Accessible.StaticText
                Accessible.name: qsTr("Raw transcript")
                Accessible.description: text
            }
        }
        FocusFrame {
            anchors.fill: scroller
            anchors.margins: -4
            shown: rawText.activeFocus
        }
        QuorvelButton {
            objectName: "raw.copy"
            visible: root.model.hasRawText
            anchors.top: parent.top
            anchors.right: parent.right
            look: "icon"
            iconFrame: 30
            symbol: root.model.copiedRaw ? "checkmark" : "doc.on.doc"
            tint: root.model.copiedRaw ? QuorvelColor.ember : QuorvelColor.muted
            text: qsTr("Copy raw transcript")
            help: qsTr("Copy the raw transcript")
            background: Rectangle { radius: 8; color: QuorvelColor.glassFill }
            onClicked: root.model.copyRaw()
        }
    }

    ColumnLayout {
        spacing: 8
        Layout.fillWidth: true
        QuorvelStatusPill { objectName: "raw.privacy" }
        Row {
            objectName: "raw.autosave"
            visible: root.model.autosaveLabel.length > 0
            spacing: 4
            Accessible.role: Accessible.StaticText
            Accessible.name: root.model.autosaveLabel
            SymbolIcon { name: "clock.arrow.circlepath"; size: 10; color: QuorvelColor.muted; anchors.verticalCenter: parent.verticalCenter }
            Text {
                text: root.model.autosaveLabel
                color: QuorvelColor.muted
                font: QuorvelFont.mono(10, Font.Medium)
                Accessible.ignored: true
            }
        }
        Text {
            objectName: "raw.trigger"
            text: root.model.triggerReminder
            color: QuorvelColor.muted
            font: QuorvelFont.mono(10, Font.Medium)
            maximumLineCount: 2
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
    }
}
