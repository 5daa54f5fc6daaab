import QtQuick
import Quorvel.Design
import Quorvel.SettingsUI

// A small tinted chip: a symbol and a short text.
Rectangle {
    id: root
    property string title
    property string symbol
    property color tint: QuorvelColor.ember
    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 12
    radius: height / 2
    color: QuorvelColor.alpha(tint, 0.08)
    border.width: 0.5
    border.color: QuorvelColor.alpha(tint, 0.25)
    Accessible.role: Accessible.StaticText
    Accessible.name: title
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        SymbolIcon {
            name: root.symbol
            size: 12
            color: root.tint
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: root.title
            color: QuorvelColor.asText(root.tint, QuorvelColor.dark)
            font: QuorvelFont.style("caption", Font.DemiBold)
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
