import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI

// A switch drawn with the design system's colours.
Switch {
    id: control
    // Qt 6.4 flips a switch's indicator for an accessible toggle without emitting toggled().
    Accessible.onToggleAction: if (control.enabled) { control.toggle(); control.toggled() }
    Accessible.onPressAction: if (control.enabled) { control.toggle(); control.toggled() }
    indicator: Rectangle {
        implicitWidth: 38
        implicitHeight: 22
        x: control.leftPadding
        y: parent.height / 2 - height / 2
        radius: height / 2
        color: control.checked ? QuorvelColor.ember : QuorvelColor.alpha(QuorvelColor.muted, 0.35)
        border.width: control.activeFocus ? 2 : 0
        border.color: QuorvelColor.alpha(QuorvelColor.ember, 0.6)
        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            y: 2
            width: 18
            height: 18
            radius: 9
            color: "white"
            Behavior on x {
                enabled: !Appearance.reduceMotion
                NumberAnimation { duration: 120 }
            }
        }
    }
}
