import QtQuick
import Quorvel.Design

// The keyboard focus ring a control draws around itself (or uses as its background): a 2 px
// accent outline while `shown`, over an optional fill.
Rectangle {
    property bool shown: false
    radius: 6
    color: "transparent"
    border.width: shown ? 2 : 0
    border.color: QuorvelColor.ember
}
