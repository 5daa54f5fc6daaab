import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.Shell

// The desktop release notes: up to five releases, newest first, one card each.
Rectangle {
    id: root
    property bool showsDoneButton: false
    property WhatsNewModel model: WhatsNewModel {}
    signal done

    color: QuorvelColor.paper
    implicitWidth: 460
    implicitHeight: 520
    Accessible.name: qsTr("What's New")

    Text {
        id: title
        x: 20
        y: 16
        text: qsTr("What's New")
        color: QuorvelColor.textPrimary
        font: QuorvelFont.display(22, Font.DemiBold)
        Accessible.role: Accessible.Heading
    }
    Button {
        visible: root.showsDoneButton
        objectName: "whatsNewDone"
        text: qsTr("Done")
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: title.verticalCenter
        onClicked: root.done()
        Accessible.onPressAction: if (enabled) clicked()
    }

    // Puts the keyboard on the notes, so the arrows scroll them at once.
    function focusNotes() {
        notes.forceActiveFocus(Qt.TabFocusReason)
    }

    // Beside the scroll view, whose children would scroll with the notes.
    FocusFrame {
        anchors.fill: notes
        anchors.margins: 2
        shown: notes.visualFocus
        z: 1
    }

    ScrollView {
        id: notes
        objectName: "whatsNewSheet"
        anchors.fill: parent
        anchors.topMargin: title.y + title.height + 8
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        // The notes are a keyboard stop: the arrows, Page Up/Down, Space, Home and End scroll them.
        activeFocusOnTab: true
        Accessible.role: Accessible.Pane
        Accessible.name: qsTr("Release notes")
        function scrollBy(dy) {
            const f = contentItem
            f.contentY = Math.max(0, Math.min(f.contentY + dy, f.contentHeight - f.height))
        }
        Keys.onPressed: event => {
            const page = Math.max(40, contentItem.height - 40)
            const steps = {
                [Qt.Key_Up]: -40, [Qt.Key_Down]: 40, [Qt.Key_PageUp]: -page, [Qt.Key_PageDown]: page,
                [Qt.Key_Space]: (event.modifiers & Qt.ShiftModifier) ? -page : page,
                [Qt.Key_Home]: -contentItem.contentHeight, [Qt.Key_End]: contentItem.contentHeight
            }
            if (steps[event.key] === undefined)
                return
            scrollBy(steps[event.key])
            event.accepted = true
        }

        Column {
            x: 20
            width: root.width - 40
            spacing: 24
            topPadding: 12
            bottomPadding: 20

            Text {
                visible: root.model.releases.length === 0
                width: parent.width
                topPadding: 40
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: qsTr("No release notes yet — check back after the next update.")
                color: QuorvelColor.muted
                font: QuorvelFont.style("body", Font.Normal, true)
            }

            Repeater {
                model: root.model.releases
                Item {
                    id: card
                    required property var modelData
                    objectName: "whatsNewRelease." + modelData.version
                    width: parent.width
                    height: cardColumn.implicitHeight + 32
                    CardSurface {
                        anchors.fill: parent
                        elevated: false
                    }
                    Column {
                        id: cardColumn
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 12
                        Column {
                            width: parent.width
                            spacing: 4
                            Row {
                                spacing: 10
                                Text {
                                    text: card.modelData.version
                                    color: QuorvelColor.textPrimary
                                    font: QuorvelFont.tracked(QuorvelFont.mono(15, Font.Bold), 0.5)
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Text {
                                    text: card.modelData.date
                                    color: QuorvelColor.muted
                                    font: QuorvelFont.tracked(QuorvelFont.mono(11, Font.Medium), 1, true)
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                            Text {
                                visible: card.modelData.headline.length > 0
                                width: parent.width
                                wrapMode: Text.Wrap
                                text: card.modelData.headline
                                color: QuorvelColor.muted
                                font: QuorvelFont.style("body", Font.Normal, true)
                            }
                        }
                        Repeater {
                            model: card.modelData.changes
                            Row {
                                required property var modelData
                                width: cardColumn.width
                                spacing: 12
                                SymbolIcon {
                                    width: 22
                                    name: parent.modelData.icon
                                    size: 16
                                    color: QuorvelColor.ember
                                }
                                Column {
                                    width: parent.width - 34
                                    spacing: 2
                                    Text {
                                        width: parent.width
                                        wrapMode: Text.Wrap
                                        text: parent.parent.modelData.title
                                        color: QuorvelColor.textPrimary
                                        font: QuorvelFont.style("body", Font.Normal, true)
                                    }
                                    Text {
                                        visible: text.length > 0
                                        width: parent.width
                                        wrapMode: Text.Wrap
                                        text: parent.parent.modelData.aside
                                        color: QuorvelColor.muted
                                        font: QuorvelFont.style("caption")
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
