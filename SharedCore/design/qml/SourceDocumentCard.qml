import QtQuick
import Quorvel.Design

// One piece of dictated text: the raw transcript ("source") or the refined text ("document"), the
// latter as a framed card or an editorial page, with style/speaker badges and a streaming caret.
Item {
    id: root
    property string role: "document" // source, document
    property string text
    property var styleName: undefined
    property var speakerCount: undefined
    property bool isStreaming: false
    property int lineLimit: 0 // 0: unlimited
    property string presentation: "card" // card, editorial
    property bool reduceMotion: Appearance.reduceMotion
    property bool caretOn: true

    readonly property bool isDocument: role === "document"
    readonly property bool showsHeader: isDocument && DesignRules.documentCardShowsHeader(styleName, speakerCount)
    readonly property bool showsStyle: styleName !== undefined && styleName !== null && String(styleName).length > 0
    readonly property bool showsSpeakers: speakerCount !== undefined && speakerCount !== null && speakerCount >= 2
    readonly property real inset: isDocument && presentation === "card" ? 16 : 0

    implicitWidth: 320
    implicitHeight: content.implicitHeight + 2 * inset

    Accessible.role: Accessible.StaticText
    Accessible.name: isDocument ? DesignRules.documentCardAccessibilityLabel(styleName, speakerCount) : qsTr("Source transcript")
    Accessible.description: text

    function escaped(value) {
        return value.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\n/g, "<br>")
    }

    Timer {
        interval: 600
        repeat: true
        running: root.isDocument && root.isStreaming && !root.reduceMotion && root.visible
        onTriggered: root.caretOn = !root.caretOn
    }

    CardSurface {
        anchors.fill: parent
        visible: root.isDocument && root.presentation === "card"
    }
    // Shown while the keyboard is on the card (a caller that makes it a tab stop).
    FocusFrame {
        anchors.fill: parent
        anchors.margins: -4
        shown: root.activeFocus
    }

    Column {
        id: content
        x: root.inset
        y: root.inset
        width: root.width - 2 * root.inset
        spacing: root.isDocument ? (root.presentation === "card" ? 12 : 16) : 4

        // Source heading
        Text {
            visible: !root.isDocument
            text: qsTr("You said")
            color: QuorvelColor.textSecondary
            font: QuorvelFont.tracked(QuorvelFont.mono(11, Font.DemiBold), 1.6, true)
            Accessible.ignored: true
        }

        // Badge header
        Item {
            visible: root.showsHeader
            width: parent.width
            height: badges.implicitHeight + (root.presentation === "card" ? 0 : 0)
            Accessible.ignored: true
            Rectangle {
                visible: root.presentation === "card"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                height: 1
                color: QuorvelColor.hairline
            }
            Rectangle {
                visible: root.presentation === "editorial"
                anchors.verticalCenter: parent.verticalCenter
                x: 0
                width: Math.max(0, badges.x - 12)
                height: 1
                color: QuorvelColor.hairline
            }
            Rectangle {
                visible: root.presentation === "editorial"
                anchors.verticalCenter: parent.verticalCenter
                x: badges.x + badges.width + 12
                width: Math.max(0, parent.width - x)
                height: 1
                color: QuorvelColor.hairline
            }
            Rectangle {
                visible: root.presentation === "card"
                x: badges.x - 4
                anchors.verticalCenter: parent.verticalCenter
                width: badges.width + 8
                height: badges.height + 4
                radius: height / 2
                color: QuorvelColor.glassFill
            }
            Row {
                id: badges
                spacing: 8
                x: root.presentation === "editorial" ? (parent.width - width) / 2 : 4
                anchors.verticalCenter: parent.verticalCenter
                Repeater {
                    model: [
                        { shown: root.showsStyle, symbol: "sparkle", label: String(root.styleName), tint: QuorvelColor.gold, fill: 0.14, border: 0.45 },
                        { shown: root.showsSpeakers, symbol: "person.2.fill", label: qsTr("%1 speakers").arg(root.speakerCount), tint: QuorvelColor.ember, fill: 0.12, border: 0.4 }
                    ]
                    Rectangle {
                        required property var modelData
                        visible: modelData.shown
                        width: visible ? badgeRow.implicitWidth + 20 : 0
                        height: badgeRow.implicitHeight + 8
                        radius: height / 2
                        color: QuorvelColor.alpha(modelData.tint, modelData.fill)
                        border.width: 1
                        border.color: QuorvelColor.alpha(modelData.tint, modelData.border)
                        Row {
                            id: badgeRow
                            anchors.centerIn: parent
                            spacing: 4
                            SymbolIcon {
                                name: modelData.symbol
                                size: 9
                                color: modelData.tint
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Text {
                                text: modelData.label
                                color: QuorvelColor.asText(modelData.tint, QuorvelColor.dark)
                                font: QuorvelFont.tracked(QuorvelFont.mono(11, Font.DemiBold), 1.2, true)
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                    }
                }
            }
        }

        // Body
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            elide: root.lineLimit > 0 ? Text.ElideRight : Text.ElideNone
            maximumLineCount: root.lineLimit > 0 ? root.lineLimit : 2147483647
            Accessible.ignored: true
            color: root.isDocument ? QuorvelColor.textPrimary : QuorvelColor.muted
            font: root.isDocument ? QuorvelFont.style("title3", Font.Normal, true) : QuorvelFont.interface(13, Font.Normal)
            Component.onCompleted: if (!root.isDocument) font.italic = true
            lineHeightMode: Text.FixedHeight
            lineHeight: font.pixelSize * 1.2 + (root.isDocument ? (root.presentation === "card" ? 4 : 6) : 0)
            textFormat: root.isDocument && root.isStreaming ? Text.StyledText : Text.PlainText
            text: root.isDocument && root.isStreaming
                  ? root.escaped(root.text) + "<font color=\"" + (root.reduceMotion || root.caretOn ? QuorvelColor.ember : "transparent") + "\">\u2009\u258D</font>"
                  : root.text
        }
    }
}
