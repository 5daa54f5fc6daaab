import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.MainWindow
import Quorvel.HistoryUI

// The middle column: recovered sessions, the first-dictation hint, the recording indicator and the
// result while idle; the long-session view while one runs; the record bar always at the bottom.
ColumnLayout {
    id: root
    required property DictationViewModel model
    spacing: 0

    readonly property real indicatorOpacity: Appearance.reduceMotion ? 1 : 1 - 0.55 * model.silenceCountdownProgress

    FocusScroller { flickable: idleScroller.contentItem }
    ScrollView {
        id: idleScroller
        objectName: "centre.idle"
        visible: !root.model.longSessionActive
        Layout.fillWidth: true
        Layout.fillHeight: true
        // Fixed preferences: the content follows the width, so the implicit size must not.
        Layout.preferredWidth: 400
        Layout.preferredHeight: 300
        clip: true
        ScrollBar.vertical.policy: ScrollBar.AlwaysOff
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        contentWidth: availableWidth

        Item {
            width: idleScroller.availableWidth
            implicitHeight: idle.implicitHeight + 14 + 18
            ColumnLayout {
                id: idle
                x: Math.max(28, (parent.width - width) / 2)
                y: 14
                width: Math.min(720, parent.width - 56)
                spacing: 22

                // Recovered long sessions.
                ColumnLayout {
                    objectName: "centre.recovered"
                    visible: root.model.recoveredSessions.length > 0
                    // Seen by the user only while the window itself is shown.
                    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible
                    onOnScreenChanged: if (onScreen) root.model.noteRecoveredSessionsShown()
                    readonly property var sessions: root.model.recoveredSessions
                    onSessionsChanged: if (onScreen) root.model.noteRecoveredSessionsShown()
                    Component.onCompleted: if (onScreen) root.model.noteRecoveredSessionsShown()
                    spacing: 10
                    Layout.fillWidth: true
                    Repeater {
                        model: root.model.recoveredSessions
                        LongSessionRecoveryBanner {
                            required property var modelData
                            required property int index
                            objectName: "recovered." + index
                            startedAt: modelData.startedAt
                            chunkEndTimes: modelData.chunkEndTimes
                            audioMissing: modelData.audioMissing
                            refines: root.model.refinementEnabled
                            Layout.fillWidth: true
                            onTranscribe: root.model.transcribeRecoveredSession(index)
                            onDiscard: root.model.askDiscardRecoveredSession(index)
                        }
                    }
                    Text {
                        visible: root.model.showsReplaceWarning
                        text: qsTr("Starting a new long session will replace the oldest recovered session above.")
                        color: QuorvelColor.secondaryLabel
                        font: QuorvelFont.interface(11)
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }

                // First-dictation hint.
                Rectangle {
                    objectName: "centre.hint"
                    visible: root.model.showsFirstDictationHint
                    Layout.fillWidth: true
                    Layout.maximumWidth: 520
                    implicitHeight: hintRow.implicitHeight + 20
                    radius: 10
                    color: QuorvelColor.alpha(QuorvelColor.ember, 0.08)
                    RowLayout {
                        id: hintRow
                        anchors.fill: parent
                        anchors.margins: 10
                        spacing: 10
                        SymbolIcon { name: "cursorarrow.click"; color: QuorvelColor.ember; size: 15; Layout.alignment: Qt.AlignTop }
                        Text {
                            text: root.model.hintText
                            color: QuorvelColor.secondaryLabel
                            font: QuorvelFont.interface(11)
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                        }
                        QuorvelButton {
                            objectName: "centre.hint.dismiss"
                            look: "icon"; iconFrame: 22; background: null
                            symbol: "xmark"; tint: QuorvelColor.textSecondary
                            text: qsTr("Dismiss hint")
                            Layout.alignment: Qt.AlignTop
                            onClicked: root.model.dismissFirstDictationHint()
                        }
                    }
                }

                RecordingIndicator {
                    objectName: "centre.indicator"
                    visible: root.model.isRecording
                    model: root.model
                    opacity: root.indicatorOpacity
                    Layout.fillWidth: true
                }

                RefinedResultCard {
                    model: root.model
                    Layout.fillWidth: true
                }
            }
        }
    }

    // The long-session view.
    ColumnLayout {
        objectName: "centre.longSession"
        visible: root.model.longSessionActive
        Layout.fillWidth: true
        Layout.fillHeight: true
        spacing: 0

        LongSessionAutoExtendNotice {
            objectName: "longSession.autoExtendNotice"
            visible: opacity > 0
            opacity: root.model.autoExtendNoticeVisible ? 1 : 0
            Behavior on opacity {
                enabled: !Appearance.reduceMotion
                NumberAnimation { duration: 250; easing.type: Easing.OutQuad }
            }
            Layout.fillWidth: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.topMargin: 12
            onDismiss: root.model.dismissAutoExtendNotice()
        }

        RecordingIndicator {
            visible: root.model.isRecording
            model: root.model
            opacity: root.indicatorOpacity
            Layout.fillWidth: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.topMargin: 12
        }

        LongSessionAppendLog {
            objectName: "longSession.chunkLog"
            Layout.fillWidth: true
            Layout.fillHeight: true
            chunks: root.model.chunkRows
            completed: root.model.longSessionCompleted
            isDraining: root.model.isProcessing
        }
    }

    RecordBar {
        model: root.model
        Layout.fillWidth: true
    }
}
