import QtQuick
import Quorvel.Design
import Quorvel.SettingsUI

// A caption: small secondary text that wraps.
Text {
    width: parent ? parent.width : implicitWidth
    wrapMode: Text.Wrap
    color: QuorvelColor.secondaryLabel
    font: QuorvelFont.style("caption")
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
