import QtQuick
import QtQuick.Shapes
import Quorvel.Design

// `colors` is the disc palette (Item already has a `palette`).
// A slowly drifting field of three coloured discs over the paper colour; a still diagonal gradient
// under reduced motion or at intensity 0. Positions are a function of the wall clock.
// The discs move only while the owner says something is happening (`animating`) and the window is
// shown, active and not minimised, and drawn by a GPU; otherwise they hold still where the clock
// last put them, so an idle window costs no redraws.
Item {
    id: root
    property var colors: []
    property real intensity: 0.5
    property bool reduceMotion: Appearance.reduceMotion
    property bool animating: true
    readonly property bool still: reduceMotion || intensity === 0
    readonly property bool windowLive: Window.window !== null && Window.active
                                       && Window.visibility !== Window.Minimized && Window.visibility !== Window.Hidden
    // Without a GPU every frame of the drift repaints the whole window on the processor: there
    // the field holds still as well.
    readonly property bool gpuDrawn: GraphicsInfo.api !== GraphicsInfo.Software
    readonly property bool moving: !still && animating && visible && windowLive && gpuDrawn
    property real t: DesignRules.secondsSinceReferenceDate()
    readonly property real discDiameter: 0.55 * Math.max(width, height)

    function colorAt(i) {
        return colors.length === 0 ? "transparent" : colors[i % colors.length]
    }

    Rectangle {
        anchors.fill: parent
        color: QuorvelColor.paper
    }
    Shape {
        visible: root.still
        anchors.fill: parent
        opacity: root.intensity
        ShapePath {
            strokeWidth: -1
            fillGradient: LinearGradient {
                id: stillGradient
                x1: 0; y1: 0; x2: root.width; y2: root.height
            }
            startX: 0; startY: 0
            PathLine { x: root.width; y: 0 }
            PathLine { x: root.width; y: root.height }
            PathLine { x: 0; y: root.height }
            PathLine { x: 0; y: 0 }
        }
    }
    Component {
        id: stopComponent
        GradientStop {}
    }
    function rebuildStill() {
        const list = root.colors.length === 0 ? ["transparent"] : root.colors
        const stops = []
        for (let i = 0; i < list.length; ++i)
            stops.push(stopComponent.createObject(stillGradient, { position: list.length === 1 ? 0 : i / (list.length - 1), color: list[i] }))
        if (list.length === 1)
            stops.push(stopComponent.createObject(stillGradient, { position: 1, color: list[0] }))
        stillGradient.stops = stops
    }
    onColorsChanged: rebuildStill()
    Component.onCompleted: rebuildStill()

    Repeater {
        model: root.still ? 0 : 3
        Rectangle {
            required property int index
            readonly property point centre: DesignRules.liquidDiscCentre(index, root.t)
            width: root.discDiameter
            height: width
            radius: width / 2
            x: root.width * centre.x - width / 2
            y: root.height * centre.y - height / 2
            color: root.colorAt(index)
            opacity: root.intensity
        }
    }
    Timer {
        interval: 33
        repeat: true
        triggeredOnStart: true
        running: root.moving
        onTriggered: root.t = DesignRules.secondsSinceReferenceDate()
    }
}
