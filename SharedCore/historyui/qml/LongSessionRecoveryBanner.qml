import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.HistoryUI

// Offers one unfinished long session: transcribe it now or discard it. The host removes the card.
Rectangle {
    id: card
    required property date startedAt
    property var chunkEndTimes: []
    property bool audioMissing: false
    /// Whether recovering runs the language model over the text (AI refinement is on).
    property bool refines: true
    signal transcribe()
    signal discard()

    readonly property string title: LongSessionText.recoveryTitle(startedAt, chunkEndTimes)
    implicitHeight: column.implicitHeight + 28
    radius: 16
    color: QuorvelColor.alpha(QuorvelColor.ember, 0.1)
    border.color: QuorvelColor.alpha(QuorvelColor.ember, 0.28)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10
        RowLayout {
            spacing: 10
            SymbolIcon { name: "arrow.uturn.backward.circle.fill"; size: 20; color: QuorvelColor.ember; Layout.alignment: Qt.AlignTop }
            ColumnLayout {
                spacing: 3
                Layout.fillWidth: true
                Text {
                    objectName: "recovery.title"
                    text: card.title
                    font: QuorvelFont.style("callout", Font.DemiBold)
                    color: QuorvelColor.textPrimary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "recovery.caption"
                    visible: card.audioMissing
                    text: qsTr("Some audio was already cleared \u2014 recovery will rebuild from the saved text, so parts may be missing.")
                    font: QuorvelFont.style("caption")
                    color: QuorvelColor.textSecondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
        RowLayout {
            spacing: 10
            AbstractButton {
                objectName: "recovery.transcribe"
                Accessible.name: qsTr("Transcribe now")
                Accessible.description: card.refines ? qsTr("Rebuilds and refines the recovered session")
                                                     : qsTr("Rebuilds the recovered session's transcript")
                onClicked: card.transcribe()
                Accessible.onPressAction: if (enabled) clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                leftPadding: 16; rightPadding: 16; topPadding: 8; bottomPadding: 8
                contentItem: RowLayout {
                    spacing: 6
                    SymbolIcon { name: "sparkles"; size: 14; color: "white" }
                    Text { text: qsTr("Transcribe now"); color: "white"; font: QuorvelFont.style("callout", Font.DemiBold) }
                }
                background: Rectangle {
                    radius: 12
                    border.width: parent.visualFocus ? 2 : 0
                    border.color: QuorvelColor.textPrimary
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: QuorvelColor.ember }
                        GradientStop { position: 1; color: QuorvelColor.alpha(QuorvelColor.ember, 0.85) }
                    }
                }
            }
            AbstractButton {
                objectName: "recovery.discard"
                Accessible.name: qsTr("Discard")
                Accessible.description: qsTr("Permanently deletes the recovered session")
                onClicked: card.discard()
                Accessible.onPressAction: if (enabled) clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                leftPadding: 14; rightPadding: 14; topPadding: 8; bottomPadding: 8
                contentItem: Text { text: qsTr("Discard"); color: QuorvelColor.ember; font: QuorvelFont.style("callout", Font.Medium) }
                background: Rectangle {
                    radius: 12
                    color: QuorvelColor.alpha(QuorvelColor.ember, 0.1)
                    border.width: parent.visualFocus ? 2 : 0
                    border.color: QuorvelColor.ember
                }
            }
            Item { Layout.fillWidth: true }
        }
    }
}
