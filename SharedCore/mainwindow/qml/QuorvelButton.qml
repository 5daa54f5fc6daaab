import QtQuick
import QtQuick.Controls
import Quorvel.Design

// The screen's one button: primary (ember gradient), secondary (ember tint), icon (symbol in a
// square), bordered, prominent and plain looks. Space and Return press it; the tooltip carries the
// help text and the accessible name is set by the caller (the text by default).
AbstractButton {
    id: root
    property string look: "plain" // primary, secondary, icon, bordered, prominent, plain
    property string symbol: ""
    property string help: ""
    property color tint: QuorvelColor.ember
    property color plainColor: QuorvelColor.textSecondary
    property real fontSize: 13
    property real iconFrame: 42
    property bool small: false

    readonly property bool filled: look === "primary" || look === "prominent"
    // White text needs the deeper accent fill in the dark appearance.
    readonly property color fill: Qt.colorEqual(tint, QuorvelColor.ember) ? QuorvelColor.accentFill : tint
    readonly property color foreground: filled ? "white"
        : (look === "plain" ? plainColor : (look === "bordered" ? QuorvelColor.textPrimary : tint))

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    opacity: enabled ? 1 : 0.5
    horizontalPadding: look === "icon" ? 0 : (look === "primary" ? 20 : (look === "secondary" ? 16 : (look === "plain" ? 2 : (small ? 10 : 14))))
    verticalPadding: look === "icon" ? 0 : (look === "plain" ? 2 : (small ? 5 : 11))
    implicitWidth: look === "icon" ? iconFrame : implicitContentWidth + leftPadding + rightPadding
    implicitHeight: look === "icon" ? iconFrame : implicitContentHeight + topPadding + bottomPadding

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: help
    // Qt's own press action does not click; a disabled button stays disabled for it too.
    Accessible.onPressAction: if (root.enabled) root.clicked()
    Keys.onReturnPressed: root.clicked()
    Keys.onEnterPressed: root.clicked()

    ToolTip.visible: help.length > 0 && hovered
    ToolTip.delay: 600
    ToolTip.text: help

    contentItem: Row {
        spacing: 6
        SymbolIcon {
            visible: root.symbol.length > 0
            name: root.symbol
            size: root.look === "icon" ? 18 : root.fontSize + 3
            color: root.foreground
            anchors.verticalCenter: parent.verticalCenter
            width: root.look === "icon" ? root.iconFrame : implicitWidth
        }
        Text {
            visible: root.look !== "icon" && root.text.length > 0
            text: root.text
            color: root.foreground
            font: QuorvelFont.interface(root.fontSize, Font.DemiBold)
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }
    }

    // The keyboard focus ring, drawn over the button so it shows even where a caller has taken the
    // background away (the toolbar's icon buttons).
    Rectangle {
        objectName: root.objectName.length > 0 ? root.objectName + ".focusRing" : ""
        anchors.fill: parent
        radius: root.look === "plain" ? 4 : (root.small ? 8 : (root.look === "icon" ? 8 : 12))
        color: "transparent"
        border.width: 2
        border.color: QuorvelColor.ember
        visible: root.visualFocus
    }

    background: Rectangle {
        radius: root.look === "plain" ? 4 : (root.small ? 8 : 12)
        color: root.look === "plain" ? "transparent"
            : root.filled ? root.fill
            : root.look === "bordered" ? QuorvelColor.alpha(QuorvelColor.textPrimary, root.hovered ? 0.10 : 0.06)
            : QuorvelColor.alpha(root.tint, root.hovered ? 0.18 : 0.12)
        gradient: root.look === "primary" ? primaryGradient : null
        border.width: root.look === "bordered" ? 1 : 0
        border.color: QuorvelColor.hairline
        Gradient {
            id: primaryGradient
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: root.fill }
            GradientStop { position: 1; color: QuorvelColor.alpha(root.fill, 0.85) }
        }
    }
}
