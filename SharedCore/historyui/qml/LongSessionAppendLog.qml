import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.HistoryUI

// The live transcript of a long session: finished chunks, then the pending row. It follows the
// bottom while the user stays near it and offers "Jump to latest" once they scroll up.
Item {
    id: log
    property var chunks: []       // rows: { id, rangeLabel, text, isFailed }
    property int completed: 0
    property bool isDraining: false
    readonly property alias following: follower.following

    AppendLogFollower { id: follower }

    // New rows are laid out a moment after they arrive: until the log has settled at the end, a
    // taller content retargets the scroll instead of reading as "the reader scrolled up".
    property bool scrollPending: false
    function scrollToNewest() {
        scrollPending = true
        settle.restart()
        const target = Math.max(0, flick.contentHeight - flick.height)
        if (Appearance.reduceMotion) {
            flick.contentY = target
        } else {
            scroll.to = target
            scroll.restart()
        }
    }
    Timer {
        id: settle
        interval: 300
        onTriggered: {
            log.scrollPending = false
            flick.report()
        }
    }
    // The rows are updated in place: a rebuilt list would shrink the content for a moment, which
    // reads as "back at the bottom" and snaps a reader back to the end.
    ListModel { id: rows }
    function showRows(list) {
        const n = list ? list.length : 0
        for (let i = 0; i < n; ++i) {
            const c = list[i]
            const row = { rowId: String(c.id), rangeLabel: String(c.rangeLabel), chunkText: String(c.text), isFailed: !!c.isFailed }
            if (i >= rows.count) {
                rows.append(row)
                continue
            }
            const shown = rows.get(i)
            if (shown.rowId !== row.rowId || shown.rangeLabel !== row.rangeLabel || shown.chunkText !== row.chunkText
                    || shown.isFailed !== row.isFailed)
                rows.set(i, row)
        }
        if (rows.count > n)
            rows.remove(n, rows.count - n)
    }
    // The host may hand over an equal list again; only new rows or a new count scroll.
    function contentArrived() {
        if (!follower.acceptContent(log.chunks || [], log.completed))
            return
        showRows(log.chunks)
        if (follower.following)
            Qt.callLater(scrollToNewest)
    }
    onChunksChanged: contentArrived()
    onCompletedChanged: contentArrived()
    Component.onCompleted: {
        follower.acceptContent(log.chunks || [], log.completed)
        showRows(log.chunks)
    }

    NumberAnimation { id: scroll; target: flick; property: "contentY"; duration: 200; easing.type: Easing.OutQuad }

    Flickable {
        id: flick
        objectName: "appendLog.flick"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: content.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        function report() {
            if (!log.scrollPending)
                follower.reportGeometry(contentHeight - contentY, height)
        }
        onContentYChanged: report()
        onHeightChanged: report()
        onContentHeightChanged: {
            if (log.scrollPending)
                Qt.callLater(log.scrollToNewest)
            else
                report()
        }

        ColumnLayout {
            id: content
            x: 28
            y: 14
            width: Math.min(720, flick.width - 56)
            spacing: 20
            Repeater {
                model: rows
                delegate: ColumnLayout {
                    required property string rangeLabel
                    required property string chunkText
                    required property bool isFailed
                    spacing: 10
                    Layout.fillWidth: true
                    RowLayout {
                        spacing: 12
                        Layout.fillWidth: true
                        Rectangle { height: 1; color: QuorvelColor.hairline; Layout.fillWidth: true }
                        Text {
                            text: rangeLabel.toUpperCase()
                            font: QuorvelFont.tracked(QuorvelFont.mono(10, Font.DemiBold), 1.1)
                            color: QuorvelColor.textSecondary
                        }
                        RowLayout {
                            visible: isFailed
                            spacing: 3
                            SymbolIcon { name: "exclamationmark.triangle.fill"; size: 11; color: "#f59e0b" }
                            Text { text: qsTr("kept raw"); color: QuorvelColor.asText("#f59e0b", QuorvelColor.dark); font: QuorvelFont.style("caption2", Font.DemiBold) }
                        }
                        Rectangle { height: 1; color: QuorvelColor.hairline; Layout.fillWidth: true }
                    }
                    TextEdit {
                        text: chunkText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font: QuorvelFont.style("body", Font.Normal, true)
                        color: isFailed ? QuorvelColor.muted : QuorvelColor.textPrimary
                        Layout.fillWidth: true
                        Accessible.name: isFailed ? qsTr("Chunk (refinement failed, raw transcript kept)") : qsTr("Refined chunk")
                        Accessible.description: chunkText
                    }
                }
            }
            RowLayout {
                objectName: "appendLog.pending"
                spacing: 10
                Layout.topMargin: 2
                Accessible.role: Accessible.StaticText
                Accessible.name: pending.text
                SymbolIcon {
                    id: pendingIcon
                    name: "arrow.trianglehead.clockwise"
                    size: 14
                    color: QuorvelColor.ember
                    RotationAnimation on rotation {
                        running: !Appearance.reduceMotion && pendingIcon.visible
                        from: 0
                        to: 360
                        duration: 1200
                        loops: Animation.Infinite
                    }
                }
                Text {
                    id: pending
                    text: LongSessionText.pendingChunkLabel(log.completed, log.isDraining)
                    font: QuorvelFont.mono(12, Font.Medium)
                    color: QuorvelColor.ember
                }
                Item { Layout.fillWidth: true }
            }
        }
    }

    AbstractButton {
        objectName: "appendLog.jump"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        opacity: follower.showsJumpPill ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { enabled: !Appearance.reduceMotion; NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
        Accessible.name: qsTr("Jump to latest")
        Accessible.description: qsTr("Scrolls the transcript to the newest chunk")
        onClicked: { follower.jumpToLatest(); log.scrollToNewest() }
        Accessible.onPressAction: if (enabled) clicked()
        leftPadding: 14; rightPadding: 14; topPadding: 8; bottomPadding: 8
        contentItem: RowLayout {
            spacing: 5
            Text { text: qsTr("Jump to latest"); color: "white"; font: QuorvelFont.style("caption", Font.DemiBold) }
            SymbolIcon { name: "arrow.down"; size: 12; color: "white" }
        }
        background: Rectangle { radius: height / 2; color: QuorvelColor.ember }
    }
}
