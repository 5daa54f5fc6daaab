import QtQuick
import Quorvel.Design
import Quorvel.SettingsUI

// One group of a settings pane: a header, its controls on a card, an optional footer caption.
Column {
    id: root
    property string header
    property string footer
    default property alias content: body.data
    width: parent ? parent.width : 400
    spacing: 6

    Text {
        visible: root.header.length > 0
        text: root.header
        color: QuorvelColor.secondaryLabel
        font: QuorvelFont.tracked(QuorvelFont.mono(11, Font.DemiBold), 1.2, true)
        Accessible.role: Accessible.Heading
        Accessible.name: root.header
    }
    Item {
        width: parent.width
        height: body.implicitHeight + 24
        CardSurface {
            anchors.fill: parent
            elevated: false
            radius: QuorvelLayout.radiusMedium
        }
        Column {
            id: body
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 10
        }
    }
    Caption {
        visible: root.footer.length > 0
        text: root.footer
    }
}
