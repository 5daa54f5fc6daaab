import QtQuick
import QtQuick.Controls
import Quorvel.Design

// A button drawn by the design system: prominent (filled with `tint`) or bordered. Its accessible
// press action clicks it, as a mouse click does.
Button {
    id: control
    property bool prominent: false
    property color tint: QuorvelColor.ember
    property color foreground: "white"
    // White text needs the deeper accent fill in the dark appearance.
    readonly property color fill: Qt.colorEqual(tint, QuorvelColor.ember) ? QuorvelColor.accentFill : tint
    hoverEnabled: true
    // Read without the escape that keeps a literal "&" from marking a shortcut letter.
    Accessible.name: text.replace("&&", "&")
    // Qt's own press action does not click: assistive technology must press as the mouse does.
    Accessible.onPressAction: if (control.enabled) control.clicked()
    leftPadding: 14
    rightPadding: 14
    topPadding: 7
    bottomPadding: 7
    contentItem: Text {
        text: control.text.replace("&&", "&")
        font: QuorvelFont.style("callout", Font.DemiBold)
        color: control.prominent ? control.foreground : QuorvelColor.textPrimary
        opacity: control.enabled ? 1 : 0.55
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 9
        color: control.prominent ? (control.down ? Qt.darker(control.fill, 1.15) : control.fill)
                                 : QuorvelColor.alpha(control.tint, control.hovered ? 0.20 : 0.12)
        opacity: control.enabled ? 1 : 0.6
        border.width: control.visualFocus ? 2 : (control.prominent ? 0 : 1)
        // The gold ring in its readable tone: 3:1 against the surface around the button.
        border.color: control.visualFocus ? QuorvelColor.goldText : QuorvelColor.alpha(control.tint, 0.30)
    }
}
