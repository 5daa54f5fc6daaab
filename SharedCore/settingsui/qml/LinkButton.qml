import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI

// A text link that is also a keyboard stop: Space or Enter opens `url` as a click does.
AbstractButton {
    id: link
    property url url
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: 2
    Accessible.role: Accessible.Link
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    onClicked: Qt.openUrlExternally(url)
    contentItem: Text {
        text: "<u>" + link.text.replace(/&/g, "&amp;").replace(/</g, "&lt;") + "</u>"
        textFormat: Text.StyledText
        color: QuorvelColor.emberText
        font: QuorvelFont.interface(14)
    }
    background: FocusFrame {
        shown: link.visualFocus
        radius: 3
    }
}
