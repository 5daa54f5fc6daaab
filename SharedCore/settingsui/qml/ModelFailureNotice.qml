import QtQuick
import Quorvel.Design
import Quorvel.SettingsUI

// Why a model is not in use, and the button that fetches it again: the same in every pane that
// has a model to download.
Column {
    id: root
    property var text // null or undefined: nothing failed
    property bool offersRetry: false
    property string retryName // the button's object name, for tests and tools
    signal retry
    visible: failure.visible || retryButton.visible
    width: parent ? parent.width : 400
    spacing: 8

    Row {
        id: failure
        visible: root.text !== undefined && root.text !== null
        width: parent.width
        spacing: 6
        SymbolIcon {
            name: "info.circle"
            size: 12
            color: QuorvelColor.muted
        }
        Caption {
            width: parent.width - 20
            text: root.text || ""
            color: QuorvelColor.muted
        }
    }
    QuorvelButton {
        id: retryButton
        objectName: root.retryName
        visible: root.offersRetry
        text: qsTr("Retry download")
        onClicked: root.retry()
    }
}
