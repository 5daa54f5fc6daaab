import QtQuick
import Quorvel.Design

// One selectable option in a list of choices: title, cost badge, trade-off and "Recommended".
Item {
    id: root
    property string title
    property string tradeoff
    property string cost
    property bool isSelected: false
    property bool isRecommended: false
    property bool largeText: Appearance.textScale >= 1.6
    signal activated

    implicitWidth: 360
    implicitHeight: Math.max(44, column.implicitHeight + 32)
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: DesignRules.pickerCardAccessibilityLabel(title, tradeoff, cost, isRecommended)
    Accessible.description: qsTr("Press to select.")
    Accessible.checkable: true
    Accessible.checked: isSelected
    Accessible.onPressAction: if (root.enabled) root.activated()
    Keys.onSpacePressed: root.activated()
    Keys.onReturnPressed: root.activated()

    Rectangle {
        anchors.fill: parent
        radius: QuorvelLayout.radiusLarge
        color: QuorvelColor.glassFill
    }
    Rectangle {
        anchors.fill: parent
        radius: QuorvelLayout.radiusLarge
        color: root.isSelected ? QuorvelColor.alpha(QuorvelColor.ember, QuorvelColor.selectedCardTint) : "transparent"
        border.width: root.isSelected ? 1.5 : 1
        border.color: root.isSelected ? QuorvelColor.ember : QuorvelColor.hairline
    }
    Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: QuorvelLayout.radiusLarge + 3
        color: "transparent"
        border.width: 2
        border.color: QuorvelColor.alpha(QuorvelColor.ember, 0.6)
        visible: root.activeFocus
    }

    Column {
        id: column
        x: 16
        width: root.width - 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4

        Item {
            width: parent.width
            height: root.largeText ? titleText.implicitHeight + 4 + costBadge.height : Math.max(titleText.implicitHeight, costBadge.height)
            Text {
                id: titleText
                width: root.largeText ? parent.width : parent.width - costBadge.width - 16
                text: root.title
                wrapMode: Text.Wrap
                color: QuorvelColor.textPrimary
                font: QuorvelFont.display(17, Font.DemiBold)
                Accessible.ignored: true
            }
            Rectangle {
                id: costBadge
                x: root.largeText ? 0 : parent.width - width
                y: root.largeText ? titleText.implicitHeight + 4 : titleText.baselineOffset - costText.baselineOffset - 4
                width: Math.min(costText.implicitWidth + 16, parent.width * 0.5)
                height: costText.implicitHeight + 8
                radius: height / 2
                color: QuorvelColor.alpha(QuorvelColor.hairline, 0.5)
                Accessible.ignored: true
                Text {
                    id: costText
                    anchors.centerIn: parent
                    width: parent.width - 16
                    horizontalAlignment: Text.AlignHCenter
                    text: root.cost
                    // Small capitals on a tint over the (selected) card: the primary tone reads there.
                    color: QuorvelColor.textPrimary
                    font: QuorvelFont.tracked(QuorvelFont.mono(11, Font.Medium), 0.8, true)
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: Math.floor(font.pixelSize * 0.7)
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
        }
        Text {
            width: parent.width
            text: root.tradeoff
            wrapMode: Text.Wrap
            color: QuorvelColor.muted
            font: QuorvelFont.interface(13, Font.Normal)
            Accessible.ignored: true
        }
        Rectangle {
            visible: root.isRecommended
            width: recText.implicitWidth + 16
            height: recText.implicitHeight + 8
            radius: height / 2
            // A faint fill under an outline: gold text on a stronger gold tint fell below 4.5:1
            // where the window's field shows through.
            color: QuorvelColor.alpha(QuorvelColor.gold, 0.05)
            border.width: 1
            border.color: QuorvelColor.alpha(QuorvelColor.gold, 0.45)
            Accessible.ignored: true
            Text {
                id: recText
                anchors.centerIn: parent
                text: qsTr("Recommended")
                color: QuorvelColor.goldText
                font: QuorvelFont.tracked(QuorvelFont.mono(10, Font.DemiBold), 1, true)
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.activated()
    }
}
