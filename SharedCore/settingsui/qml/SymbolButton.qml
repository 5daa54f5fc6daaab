import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI

// A button with a leading symbol and a text label.
Button {
    id: button
    property string symbol
    property color tint: QuorvelColor.textPrimary
    Accessible.name: text
    // Drawn here rather than by the style: its text keeps the design's contrast in both appearances.
    background: Rectangle {
        implicitHeight: 30
        radius: 8
        color: QuorvelColor.alpha(QuorvelColor.ember, button.down ? 0.20 : button.hovered ? 0.14 : 0.08)
        border.width: button.visualFocus ? 2 : 1
        border.color: button.visualFocus ? QuorvelColor.ember : QuorvelColor.alpha(QuorvelColor.ember, 0.30)
    }
    contentItem: Row {
        spacing: 6
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: button.symbol
            size: 14
            color: button.enabled ? button.tint : QuorvelColor.muted
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            color: button.enabled ? button.tint : QuorvelColor.muted
            font: QuorvelFont.interface(14)
        }
    }
}
