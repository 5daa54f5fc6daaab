import QtQuick
import QtQuick.Controls
import Quorvel.Design

// A round icon-only button; its hover help is also its accessible name, and its accessible press
// action clicks it.
AbstractButton {
    id: control
    property string symbol
    property color tint: QuorvelColor.textSecondary
    property string help
    property real diameter: 36
    implicitWidth: diameter
    implicitHeight: diameter
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    Accessible.name: help
    Accessible.onPressAction: if (control.enabled) control.clicked()
    ToolTip.visible: hovered && help.length > 0
    ToolTip.text: help
    ToolTip.delay: 600
    background: Rectangle {
        radius: width / 2
        color: control.hovered ? QuorvelColor.alpha(QuorvelColor.textSecondary, 0.16)
                               : QuorvelColor.alpha(QuorvelColor.textSecondary, 0.08)
        border.width: control.visualFocus ? 2 : 0
        border.color: QuorvelColor.ember
    }
    contentItem: SymbolIcon {
        name: control.symbol
        size: 17
        color: control.enabled ? control.tint : QuorvelColor.alpha(control.tint, 0.4)
    }
}
