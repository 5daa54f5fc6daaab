import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI

// A small borderless button showing one symbol; `label` is its accessible name and tooltip.
ToolButton {
    id: button
    property string symbol
    property string label
    property color tint: QuorvelColor.muted
    implicitWidth: 28
    implicitHeight: 28
    Accessible.name: label
    Accessible.onPressAction: if (button.enabled) button.clicked()
    ToolTip.visible: hovered && label.length > 0
    ToolTip.delay: 500
    ToolTip.text: label
    contentItem: SymbolIcon {
        name: button.symbol
        size: 15
        color: button.hovered ? QuorvelColor.ember : button.tint
    }
    background: Rectangle {
        radius: 6
        color: button.hovered ? QuorvelColor.alpha(QuorvelColor.textPrimary, 0.08) : "transparent"
    }
}
