import QtQuick
import QtQuick.Controls
import Quorvel.Design

// A text link that is also a keyboard stop: Space or Enter opens `url` as a click does.
AbstractButton {
    id: link
    property url url
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: 2
    font: QuorvelFont.interface(14)
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.onPressAction: if (link.enabled) link.clicked()
    // Enter on a focused link opens it, also in a window whose Return shortcut is its default action.
    Keys.onShortcutOverride: event => event.accepted = (event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    onClicked: Qt.openUrlExternally(url)
    contentItem: Text {
        text: "<u>" + link.text.replace(/&/g, "&amp;").replace(/</g, "&lt;") + "</u>"
        textFormat: Text.StyledText
        color: QuorvelColor.emberText
        font: link.font
    }
    background: FocusFrame {
        shown: link.visualFocus
        radius: 3
    }
}
