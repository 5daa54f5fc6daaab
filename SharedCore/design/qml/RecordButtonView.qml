import QtQuick
import QtQuick.Shapes
import Qt5Compat.GraphicalEffects as Effects
import Quorvel.Design

// The circular record control: microphone when idle, stop square and a breathing, level-following
// halo while recording. It decides nothing: a press only emits `activated`.
Item {
    id: root
    property bool isRecording: false
    property real audioLevel: 0
    property real size: 44
    property var accessibilityLabelOverride: undefined
    property var accessibilityHintOverride: undefined
    // Without a GPU the breathing halo would repaint its corner of the window sixty times a second
    // on the processor for as long as the recording runs: there it holds still, as under reduced
    // motion, and still follows the level.
    property bool reduceMotion: Appearance.reduceMotion || GraphicsInfo.api === GraphicsInfo.Software
    signal activated

    readonly property real side: DesignRules.recordDrawingSide(size)
    readonly property real clampedLevel: Math.min(Math.max(audioLevel, 0), 1)
    property real breathePhase: 0
    // The level as the halo shows it: eased towards each new value.
    property real shownLevel: clampedLevel
    Behavior on shownLevel {
        enabled: !root.reduceMotion
        NumberAnimation { duration: 120; easing.type: Easing.OutQuad }
    }

    implicitWidth: Math.max(side, Math.max(size, 56))
    implicitHeight: implicitWidth
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: accessibilityLabelOverride !== undefined && accessibilityLabelOverride !== null
                     ? accessibilityLabelOverride : (isRecording ? "Stop" : "Record")
    Accessible.description: accessibilityHintOverride !== undefined && accessibilityHintOverride !== null
                            ? accessibilityHintOverride
                            : (isRecording ? "Press to stop dictation" : "Press to start dictation")
    Accessible.onPressAction: if (root.enabled) root.activated()
    Keys.onSpacePressed: root.activated()
    Keys.onReturnPressed: root.activated()

    SequentialAnimation {
        running: root.isRecording && !root.reduceMotion
        loops: Animation.Infinite
        onRunningChanged: if (!running) root.breathePhase = 0
        NumberAnimation { target: root; property: "breathePhase"; from: 0; to: 1; duration: 1100; easing.type: Easing.InOutQuad }
        NumberAnimation { target: root; property: "breathePhase"; from: 1; to: 0; duration: 1100; easing.type: Easing.InOutQuad }
    }

    Item {
        id: drawing
        width: root.side
        height: root.side
        anchors.centerIn: parent
        scale: mouse.pressed && !root.reduceMotion ? 0.96 : 1
        opacity: mouse.pressed && !root.reduceMotion ? 0.92 : 1
        Behavior on scale {
            enabled: !root.reduceMotion
            SpringAnimation { spring: 6; damping: 0.38 }
        }

        Rectangle {
            id: halo
            objectName: "record.halo"
            visible: root.isRecording
            anchors.centerIn: parent
            width: root.size
            height: root.size
            radius: width / 2
            color: "transparent"
            border.width: Math.max(3, 0.06 * root.size)
            border.color: QuorvelColor.alpha(QuorvelColor.ember, 0.32)
            scale: DesignRules.haloScale(root.breathePhase, root.reduceMotion, root.shownLevel)
            opacity: DesignRules.haloOpacity(root.breathePhase, root.reduceMotion, root.shownLevel)
        }
        Effects.DropShadow {
            anchors.fill: disc
            source: disc
            radius: 10.8
            samples: 23
            verticalOffset: 6.4
            color: QuorvelColor.shadow
            transparentBorder: true
        }
        Shape {
            id: disc
            anchors.centerIn: parent
            width: root.size
            height: root.size
            ShapePath {
                strokeWidth: -1
                fillGradient: LinearGradient {
                    x1: 0; y1: 0; x2: root.size; y2: root.size
                    GradientStop { position: 0; color: QuorvelColor.ember }
                    GradientStop { position: 1; color: Appearance.dark ? Qt.rgba(0.66, 0.28, 0.22, 1) : QuorvelColor.alpha(QuorvelColor.ember, 0.82) }
                }
                PathAngleArc {
                    centerX: root.size / 2; centerY: root.size / 2
                    radiusX: root.size / 2; radiusY: root.size / 2
                    startAngle: 0; sweepAngle: 360
                }
            }
        }
        SymbolIcon {
            anchors.centerIn: disc
            name: "mic.fill"
            size: 0.38 * root.size
            color: "white"
            opacity: root.isRecording ? 0 : 1
            Behavior on opacity { enabled: !root.reduceMotion; NumberAnimation { duration: 180 } }
        }
        Rectangle {
            anchors.centerIn: disc
            width: 0.34 * root.size
            height: width
            radius: 0.16 * root.size
            color: "white"
            opacity: root.isRecording ? 1 : 0
            Behavior on opacity { enabled: !root.reduceMotion; NumberAnimation { duration: 180 } }
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        onClicked: root.activated()
    }
}
