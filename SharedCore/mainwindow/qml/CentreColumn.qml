import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.MainWindow

// The middle column: recovered sessions, the first-dictation hint, the recording indicator and the
// result while idle; the long-session view while one runs; the record bar always at the bottom.
ColumnLayout {
    id: root
    required property DictationViewModel model
    spacing: 0

    readonly property real indicatorOpacity: Appearance.reduceMotion ? 1 : 1 - 0.55 * model.silenceCountdownProgress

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
                    spacing: 10
                    Layout.fillWidth: true
                    Repeater {
                        model: root.model.recoveredSessions
                        Rectangle {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            implicitHeight: recoveredRow.implicitHeight + 24
                            radius: 12
                            color: QuorvelColor.alpha(QuorvelColor.gold, 0.12)
                            border.width: 1
                            border.color: QuorvelColor.hairline
                            Accessible.role: Accessible.Grouping
                            Accessible.name: modelData.title
                            RowLayout {
                                id: recoveredRow
                                anchors.fill: parent
                                anchors.margins: 12
                                spacing: 10
                                SymbolIcon { name: "clock.badge.checkmark"; color: QuorvelColor.ember; size: 18; Layout.alignment: Qt.AlignTop }
                                ColumnLayout {
                                    spacing: 4
                                    Layout.fillWidth: true
                                    Text {
                                        text: modelData.title
                                        color: QuorvelColor.textPrimary
                                        font: QuorvelFont.interface(13, Font.DemiBold)
                                        wrapMode: Text.Wrap
                                        Layout.fillWidth: true
                                    }
                                    Text {
                                        text: modelData.preview.length > 0 ? modelData.detail + " · “" + modelData.preview + "”" : modelData.detail
                                        color: QuorvelColor.textSecondary
                                        font: QuorvelFont.interface(11)
                                        wrapMode: Text.Wrap
                                        elide: Text.ElideRight
                                        maximumLineCount: 2
                                        Layout.fillWidth: true
                                    }
                                    RowLayout {
                                        spacing: 8
                                        Layout.topMargin: 4
                                        QuorvelButton {
                                            objectName: "recovered.transcribe." + index
                                            look: "prominent"; small: true
                                            text: qsTr("Transcribe")
                                            onClicked: root.model.transcribeRecoveredSession(index)
                                        }
                                        QuorvelButton {
                                            objectName: "recovered.discard." + index
                                            look: "bordered"; small: true
                                            text: qsTr("Discard")
                                            onClicked: root.model.askDiscardRecoveredSession(index)
                                        }
                                    }
                                }
                            }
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

        Rectangle {
            objectName: "longSession.autoExtendNotice"
            visible: root.model.autoExtendNoticeVisible
            Layout.fillWidth: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.topMargin: 12
            implicitHeight: noticeRow.implicitHeight + 20
            radius: 10
            color: QuorvelColor.alpha(QuorvelColor.ember, 0.1)
            RowLayout {
                id: noticeRow
                anchors.fill: parent
                anchors.margins: 10
                spacing: 10
                SymbolIcon { name: "clock.arrow.circlepath"; color: QuorvelColor.ember; size: 15 }
                Text {
                    text: qsTr("This recording became a long session: it keeps going through pauses and autosaves as you talk.")
                    color: QuorvelColor.textPrimary
                    font: QuorvelFont.interface(12)
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                QuorvelButton {
                    objectName: "longSession.autoExtendNotice.dismiss"
                    look: "icon"; iconFrame: 22; background: null
                    symbol: "xmark.circle.fill"; tint: QuorvelColor.textSecondary
                    text: qsTr("Dismiss")
                    onClicked: root.model.dismissAutoExtendNotice()
                }
            }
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

        ListView {
            id: chunkLog
            objectName: "longSession.chunkLog"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.topMargin: 12
            clip: true
            spacing: 10
            model: root.model.chunkRows
            property bool following: true
            onMovementEnded: following = atYEnd
            onCountChanged: if (following) positionViewAtEnd()
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Long session transcript")
            delegate: ColumnLayout {
                required property var modelData
                width: chunkLog.width
                spacing: 2
                Text {
                    text: modelData.rangeLabel
                    color: modelData.isFailed ? "#d93b30" : QuorvelColor.textSecondary
                    font: QuorvelFont.mono(10, Font.Medium)
                }
                Text {
                    text: modelData.text
                    color: QuorvelColor.textPrimary
                    font: QuorvelFont.interface(13)
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            footer: Text {
                width: chunkLog.width
                topPadding: 8
                text: root.model.isProcessing ? qsTr("Finishing the last chunk…")
                    : qsTr("Chunk %1 is being recorded…").arg(root.model.chunkRows.length + 1)
                color: QuorvelColor.muted
                font: QuorvelFont.mono(10, Font.Medium)
            }
        }
    }

    RecordBar {
        model: root.model
        Layout.fillWidth: true
    }
}
