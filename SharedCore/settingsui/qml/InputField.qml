import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI

// A one-line text field in the design system's colours, readable in light and dark.
TextField {
    id: field
    color: QuorvelColor.textPrimary
    placeholderTextColor: QuorvelColor.muted
    selectionColor: QuorvelColor.alpha(QuorvelColor.ember, 0.35)
    selectedTextColor: QuorvelColor.textPrimary
    font: QuorvelFont.interface(14)
    // Read by what it asks for, unless the caller names it.
    Accessible.name: placeholderText
    background: Rectangle {
        implicitHeight: 30
        radius: 6
        color: QuorvelColor.alpha(QuorvelColor.textPrimary, 0.04)
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? QuorvelColor.ember : QuorvelColor.alpha(QuorvelColor.muted, 0.45)
    }
}
