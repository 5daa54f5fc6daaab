import QtQuick
import QtQuick.Controls
import Quorvel.Design

// The floating pill. Idle: a small capsule ("Quorvel" with a microphone). Active: state icon or
// live indicator, label, close button. A click toggles dictation, a drag moves the pill and snaps
// it to the nearer anchor on release; hovering opens a capsule with sound cues and Open Quorvel.
Item {
    id: root
    required property QtObject controller
    readonly property bool active: controller.isPanelActive
    readonly property string state_: controller.state
    readonly property real pillHeight: active ? 40 : 14
    readonly property color labelColor: "white"

    HoverHandler {
        id: hover
        onHoveredChanged: root.controller.setPillHovered(hovered)
    }

    Rectangle {
        id: pill
        objectName: "hud.pill"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 0
        width: root.active ? Math.max(content.implicitWidth + 24, parent.width) : parent.width
        height: root.pillHeight
        radius: height / 2
        color: root.active ? Qt.rgba(0.09, 0.07, 0.06, 0.88) : Qt.rgba(0.09, 0.07, 0.06, 0.78)
        border.width: root.active ? 0.7 : 0.5
        border.color: root.active ? Qt.rgba(1, 1, 1, 0.28) : Qt.rgba(1, 1, 1, 0.18)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            visible: root.active
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.rgba(1, 1, 1, 0.10) }
                GradientStop { position: 1; color: Qt.rgba(1, 1, 1, 0.02) }
            }
        }

        // Help texts are accessible names only: a tooltip drawn inside this small window would
        // cover the buttons it explains.
        Accessible.role: Accessible.Button
        Accessible.name: root.active ? root.controller.shortLabel : qsTr("Quorvel \u2014 click to start dictation")
        Accessible.onPressAction: root.controller.toggleRecording()

        MouseArea {
            id: pillArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: dragging ? Qt.ClosedHandCursor : Qt.PointingHandCursor
            property point last
            property real travelled: 0
            property bool dragging: false
            onPressed: mouse => {
                last = mapToGlobal(mouse.x, mouse.y)
                travelled = 0
                dragging = false
            }
            onPositionChanged: mouse => {
                if (!pressed)
                    return
                const now = mapToGlobal(mouse.x, mouse.y)
                const dx = now.x - last.x
                const dy = now.y - last.y
                travelled += Math.abs(dx) + Math.abs(dy)
                if (!dragging && travelled > 4)
                    dragging = true
                if (dragging)
                    root.controller.dragBy(dx, dy)
                last = now
            }
            onReleased: {
                if (dragging)
                    root.controller.endDrag()
                else
                    root.controller.toggleRecording()
                dragging = false
            }
        }

        // Idle label.
        Row {
            visible: !root.active
            anchors.centerIn: parent
            spacing: 5
            SymbolIcon { name: "mic.fill"; size: 9; color: Qt.rgba(1, 1, 1, 0.9); anchors.verticalCenter: parent.verticalCenter }
            Text {
                text: "Quorvel"
                font.pixelSize: 10
                font.weight: Font.DemiBold
                color: Qt.rgba(1, 1, 1, 0.9)
                anchors.verticalCenter: parent.verticalCenter
            }
        }

        // Active content.
        Row {
            id: content
            visible: root.active
            anchors.centerIn: parent
            spacing: 8
            SymbolIcon {
                objectName: "hud.icon"
                visible: root.state_ === "error" || root.state_ === "clipboardOnly"
                name: root.state_ === "error" ? "exclamationmark.triangle.fill" : "doc.on.clipboard"
                color: root.state_ === "error" ? "#ff9f0a" : "white"
                size: 12
                anchors.verticalCenter: parent.verticalCenter
            }
            Item {
                objectName: "hud.indicator"
                visible: root.state_ === "listening" || root.state_ === "processing" || root.state_ === "done"
                width: 56
                height: 14
                anchors.verticalCenter: parent.verticalCenter
                EmberWaveformView {
                    anchors.fill: parent
                    visible: root.state_ === "listening"
                    level: root.controller.meterLevel
                }
                GoldShimmerView {
                    anchors.fill: parent
                    visible: root.state_ === "processing"
                }
                HUDDoneCheckView {
                    anchors.centerIn: parent
                    visible: root.state_ === "done"
                    tint: "#7fd0a4"
                    size: 16
                }
            }
            Text {
                objectName: "hud.label"
                text: root.controller.shortLabel
                font.pixelSize: 10
                font.weight: Font.DemiBold
                color: root.controller.isRecording ? "white" : Qt.rgba(1, 1, 1, 0.95)
                anchors.verticalCenter: parent.verticalCenter
            }
            AbstractButton {
                objectName: "hud.close"
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                hoverEnabled: true
                focusPolicy: Qt.NoFocus
                Accessible.name: root.controller.closeHelp
                Accessible.onPressAction: if (enabled) clicked()
                onClicked: root.controller.closeAction()
                background: Rectangle { radius: 9; color: Qt.rgba(1, 1, 1, parent.hovered ? 0.26 : 0.16) }
                contentItem: SymbolIcon { name: "xmark"; size: 10; color: Qt.rgba(1, 1, 1, 0.85) }
            }
        }
    }

    // Sound cues and Open Quorvel, below the pill while the pointer is over the view.
    Rectangle {
        id: capsule
        objectName: "hud.hoverCapsule"
        anchors.horizontalCenter: parent.horizontalCenter
        y: pill.height + 4
        visible: hover.hovered && root.height >= pill.height + 4 + height
        opacity: visible ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 180 } }
        width: capsuleRow.implicitWidth + 20
        height: capsuleRow.implicitHeight + 10
        radius: height / 2
        color: Qt.rgba(0.09, 0.07, 0.06, 0.85)
        border.color: Qt.rgba(1, 1, 1, 0.15)
        Row {
            id: capsuleRow
            anchors.centerIn: parent
            spacing: 8
            Repeater {
                model: [
                    { symbol: root.controller.soundCuesEnabled ? "speaker.wave.2.fill" : "speaker.slash.fill",
                      help: root.controller.soundCuesEnabled ? qsTr("Sound cues on") : qsTr("Sound cues off"),
                      action: "sound" },
                    { symbol: "rectangle.inset.filled.and.person.filled", help: qsTr("Open Quorvel"), action: "open" }
                ]
                delegate: AbstractButton {
                    required property var modelData
                    width: 18
                    height: 16
                    hoverEnabled: true
                    focusPolicy: Qt.NoFocus
                    Accessible.name: modelData.help
                    Accessible.onPressAction: if (enabled) clicked()
                    onClicked: modelData.action === "sound" ? root.controller.toggleSoundCues() : root.controller.openMainWindow()
                    contentItem: SymbolIcon { name: modelData.symbol; size: 13; color: Qt.rgba(1, 1, 1, 0.9) }
                    background: Item {}
                }
            }
        }
    }
}
