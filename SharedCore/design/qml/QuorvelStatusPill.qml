import QtQuick
import Quorvel.Design

// A capsule stating one fact behind a coloured dot; static text for assistive technology.
Rectangle {
    id: root
    property string label: "on-device · private"
    property string tint: "privacy" // privacy, engine, style, neutral, warning
    property real dotSize: 6
    property real labelSize: 11

    readonly property font labelFont: QuorvelFont.tracked(QuorvelFont.mono(labelSize, Font.Medium), 0.8, true)
    readonly property color tintColor: ({
            "privacy": QuorvelColor.privacyGreen,
            "engine": QuorvelColor.ember,
            "style": QuorvelColor.gold,
            "neutral": QuorvelColor.neutralTone,
            "warning": QuorvelColor.warningTone
        })[tint] || QuorvelColor.privacyGreen
    readonly property real naturalLabelWidth: Math.ceil(metrics.advanceWidth) + 1
    // Only a pill given less than its natural width shrinks its label (to 0.8), then cuts it.
    readonly property real labelWidth: Math.max(0, Math.min(naturalLabelWidth, width - 24 - dotSize - 6))

    implicitWidth: dotSize + 6 + naturalLabelWidth + 24
    implicitHeight: Math.max(dotSize, metrics.height) + 12
    radius: height / 2
    color: QuorvelColor.alpha(tintColor, 0.12)
    border.width: 1
    border.color: QuorvelColor.alpha(tintColor, 0.22)
    clip: true
    Accessible.role: Accessible.StaticText
    Accessible.name: label

    TextMetrics {
        id: metrics
        font: root.labelFont
        text: root.label.toUpperCase()
    }

    Row {
        anchors.centerIn: parent
        spacing: 6
        Rectangle {
            width: root.dotSize
            height: root.dotSize
            radius: root.dotSize / 2
            color: root.tintColor
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            width: root.labelWidth
            text: root.label
            color: QuorvelColor.asText(root.tintColor, QuorvelColor.dark)
            font: root.labelFont
            fontSizeMode: root.labelWidth < root.naturalLabelWidth ? Text.HorizontalFit : Text.FixedSize
            minimumPixelSize: Math.floor(root.labelFont.pixelSize * 0.8)
            elide: root.labelWidth < root.naturalLabelWidth ? Text.ElideRight : Text.ElideNone
            maximumLineCount: 1
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }
    }
}
