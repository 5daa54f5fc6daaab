import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design

// Tells the user that a recording has just become a long session.
Rectangle {
    id: card
    signal dismiss()
    implicitHeight: row.implicitHeight + 28
    radius: 16
    color: QuorvelColor.alpha(QuorvelColor.ember, 0.1)
    border.color: QuorvelColor.alpha(QuorvelColor.ember, 0.28)
    Accessible.role: Accessible.Grouping
    Accessible.name: heading.text + ". " + explanation.text

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10
        SymbolIcon { name: "arrow.up.forward.circle.fill"; size: 20; color: QuorvelColor.ember; Layout.alignment: Qt.AlignTop }
        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            Text {
                id: heading
                text: qsTr("Long session \u2014 autosaving to disk from here")
                font: QuorvelFont.style("callout", Font.DemiBold)
                color: QuorvelColor.textPrimary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Text {
                id: explanation
                text: qsTr("Passed 10 minutes, so this recording is now a long session: it autosaves for recovery, a pause no longer stops it (click Stop when you're done), and the finished transcript is copied to the clipboard rather than pasted.")
                font: QuorvelFont.style("caption")
                color: QuorvelColor.textSecondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        AbstractButton {
            objectName: "autoExtend.dismiss"
            implicitWidth: 24
            implicitHeight: 24
            Layout.alignment: Qt.AlignTop
            Accessible.name: qsTr("Dismiss")
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Dismiss")
            hoverEnabled: true
            onClicked: card.dismiss()
            Accessible.onPressAction: if (enabled) clicked()
            contentItem: SymbolIcon { name: "xmark"; size: 13; color: QuorvelColor.textSecondary }
            background: Item {}
        }
    }
}
