import QtQuick
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.MainWindow

// The ember dot with the elapsed time, and the level bars that scroll with the microphone.
ColumnLayout {
    id: root
    required property DictationViewModel model
    readonly property var samples: model.waveformSamples
    // Eased on a GPU; without one the bars step, so the meter costs one small repaint per update
    // instead of continuous frames.
    readonly property bool easedBars: !Appearance.reduceMotion && GraphicsInfo.api !== GraphicsInfo.Software
    spacing: 6

    RowLayout {
        objectName: "recording.time"
        Layout.fillWidth: true
        spacing: 8
        Accessible.role: Accessible.StaticText
        Accessible.name: qsTr("Recording — %1").arg(root.model.elapsedText)
        Rectangle { width: 8; height: 8; radius: 4; color: QuorvelColor.ember }
        Text {
            text: root.model.elapsedText
            color: QuorvelColor.ember
            font: QuorvelFont.mono(11, Font.Medium)
            Accessible.ignored: true
        }
        Item { Layout.fillWidth: true }
    }

    Row {
        objectName: "recording.levels"
        Layout.fillWidth: true
        Layout.preferredHeight: 44
        spacing: 3
        clip: true
        Accessible.ignored: true
        // A fixed set of bars whose heights follow the samples: rebuilding thirty bars for every
        // new level would cost more than drawing them.
        Repeater {
            model: root.samples.length
            Rectangle {
                required property int index
                width: 6
                radius: 2
                anchors.verticalCenter: parent.verticalCenter
                height: root.model.levelBarHeight(Number(root.samples[index]))
                Behavior on height {
                    enabled: root.easedBars
                    NumberAnimation { duration: 100; easing.type: Easing.OutQuad }
                }
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.rgba(0.98, 0.70, 0.56, 1) }
                    GradientStop { position: 1; color: QuorvelColor.ember }
                }
            }
        }
    }
}
