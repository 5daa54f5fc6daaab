import QtQuick
import Quorvel.Design
import Quorvel.SettingsUI

// What became of the last change that needs the models reloaded: parked, or failed.
Column {
    property var deferredMessage
    property var error
    width: parent ? parent.width : 400
    spacing: 4
    Row {
        visible: deferredMessage !== undefined && deferredMessage !== null
        spacing: 6
        SymbolIcon {
            name: "clock.arrow.circlepath"
            size: 12
            color: QuorvelColor.ember
        }
        Text {
            text: deferredMessage || ""
            color: QuorvelColor.emberText
            font: QuorvelFont.style("caption")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Text {
        visible: error !== undefined && error !== null
        width: parent.width
        wrapMode: Text.Wrap
        text: qsTr("Model reload failed: ") + (error || "")
        color: QuorvelColor.warningText
        font: QuorvelFont.style("caption")
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
