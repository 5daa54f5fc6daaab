import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design

// One stored result: date, duration, style, a four-line preview and favourite / edit / copy.
Item {
    id: row
    required property var entry
    signal toggleFavorite()
    signal edit()
    signal copy()
    property bool copied: false
    readonly property bool refined: entry.isRefined

    implicitHeight: column.implicitHeight + 16

    function focusFirstAction() {
        favorite.forceActiveFocus(Qt.TabFocusReason)
    }

    function copyNow() {
        row.copy()
        row.copied = true
        // The mark clears 1.5 s after the first copy; another copy meanwhile keeps that time.
        if (!resetCopied.running)
            resetCopied.start()
    }
    Timer {
        id: resetCopied
        interval: 1500
        onTriggered: row.copied = false
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 4
                Layout.alignment: Qt.AlignTop
                RowLayout {
                    spacing: 6
                    Text {
                        text: row.entry.dateText
                        font: QuorvelFont.style("caption")
                        color: QuorvelColor.textSecondary
                    }
                    RowLayout {
                        objectName: "row.duration"
                        visible: row.entry.durationText.length > 0
                        spacing: 3
                        Accessible.role: Accessible.StaticText
                        Accessible.name: qsTr("Duration ") + row.entry.durationText
                        SymbolIcon { name: "clock"; size: 11; color: QuorvelColor.textSecondary }
                        Text {
                            text: row.entry.durationText
                            font: QuorvelFont.style("caption2")
                            color: QuorvelColor.textSecondary
                        }
                    }
                }
                Rectangle {
                    objectName: "row.style"
                    readonly property color tint: row.entry.isRewritten ? QuorvelColor.gold : QuorvelColor.textSecondary
                    implicitWidth: chip.implicitWidth + 16
                    implicitHeight: chip.implicitHeight + 8
                    radius: height / 2
                    color: QuorvelColor.alpha(tint, 0.14)
                    // Read out too: the tag is what tells a rewrite from a raw transcript.
                    Accessible.role: Accessible.StaticText
                    Accessible.name: row.entry.styleName
                    Text {
                        id: chip
                        Accessible.ignored: true
                        anchors.centerIn: parent
                        text: row.entry.styleName
                        font: QuorvelFont.style("caption2", Font.DemiBold)
                        color: QuorvelColor.asText(parent.tint, QuorvelColor.dark)
                    }
                }
            }
            Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
            RowLayout {
                spacing: 2
                Layout.alignment: Qt.AlignTop
                IconButton {
                    id: favorite
                    objectName: "row.favorite"
                    symbol: row.entry.isFavorite ? "star.fill" : "star"
                    tint: row.entry.isFavorite ? "#e0a800" : QuorvelColor.textSecondary
                    help: row.entry.isFavorite ? qsTr("Remove from favourites") : qsTr("Add to favourites")
                    onClicked: row.toggleFavorite()
                }
                IconButton {
                    objectName: "row.edit"
                    symbol: "pencil"
                    help: row.refined ? qsTr("Edit refined text") : qsTr("Edit raw transcript")
                    onClicked: row.edit()
                }
                IconButton {
                    objectName: "row.copy"
                    symbol: row.copied ? "checkmark" : "doc.on.doc"
                    tint: row.copied ? QuorvelColor.privacyGreen : QuorvelColor.textSecondary
                    help: row.refined ? qsTr("Copy refined text") : qsTr("Copy raw transcript")
                    onClicked: row.copyNow()
                }
            }
        }
        SourceDocumentCard {
            Layout.fillWidth: true
            role: row.refined ? "document" : "source"
            text: row.entry.shownText
            lineLimit: 4
            presentation: "card"
        }
    }
}
