import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design

// The first-run window: the microphone and key-injection permissions, tips, and a footer that
// always completes onboarding (so does the close button and Escape).
Pane {
    id: root

    component TermsText: Text {
        topPadding: 2
        font: QuorvelFont.style("caption2")
        color: QuorvelColor.textSecondary
    }
    required property QtObject model
    implicitWidth: 560
    implicitHeight: 640
    padding: 0
    background: Rectangle { color: QuorvelColor.paper }
    palette.window: QuorvelColor.paper
    palette.windowText: QuorvelColor.textPrimary
    palette.text: QuorvelColor.textPrimary
    palette.base: QuorvelColor.paper
    palette.button: QuorvelColor.alpha(QuorvelColor.ember, 0.18)
    palette.buttonText: QuorvelColor.textPrimary
    palette.highlight: QuorvelColor.ember
    palette.highlightedText: "white"

    readonly property var tones: ({ "red": "#e5484d", "green": "#30a46c", "orange": "#f08c00", "secondary": QuorvelColor.textSecondary })

    Shortcut { sequence: "Escape"; onActivated: root.model.markComplete() }
    Shortcut { sequences: ["Return", "Enter"]; onActivated: root.model.markComplete() }

    component PermissionCard: CardSurface {
        id: card
        property int step
        property string symbol
        property color tint
        property string title
        property var facts: ({})
        property bool busy: false
        signal act()
        signal accessory()
        radius: 16
        elevated: false
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 36
        ColumnLayout {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 18
            spacing: 12
            RowLayout {
                spacing: 14
                SymbolIcon { name: card.symbol; size: 36; color: card.tint; Layout.alignment: Qt.AlignTop }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    RowLayout {
                        spacing: 8
                        Text { text: ("Step " + card.step).toUpperCase(); font: QuorvelFont.tracked(QuorvelFont.mono(11, Font.DemiBold), 1.4); color: QuorvelColor.muted }
                        Rectangle {
                            readonly property color tone: root.tones[card.facts.badgeTone] || QuorvelColor.textSecondary
                            implicitWidth: badgeRow.implicitWidth + 16
                            implicitHeight: badgeRow.implicitHeight + 6
                            radius: height / 2
                            color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
                            Row {
                                id: badgeRow
                                anchors.centerIn: parent
                                spacing: 4
                                SymbolIcon { name: card.facts.badgeSymbol || ""; size: 12; color: parent.parent.tone }
                                Text { text: card.facts.badge || ""; font: QuorvelFont.style("caption", Font.DemiBold); color: QuorvelColor.asText(parent.parent.tone, QuorvelColor.dark) }
                            }
                        }
                    }
                    Text { text: card.title; font: QuorvelFont.display(16, Font.DemiBold); color: QuorvelColor.textPrimary }
                    Text {
                        text: card.facts.description || ""
                        font: QuorvelFont.style("subheadline")
                        color: QuorvelColor.textSecondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }
            RowLayout {
                spacing: 8
                QuorvelButton {
                    text: (card.facts.action || "").replace("&", "&&")
                    enabled: !!card.facts.actionEnabled
                    prominent: !!card.facts.actionProminent
                    onClicked: card.act()
                }
                BusyIndicator { visible: card.busy; running: card.busy; implicitWidth: 20; implicitHeight: 20 }
                QuorvelButton {
                    visible: (card.facts.accessory || "").length > 0
                    text: card.facts.accessory || ""
                    onClicked: card.accessory()
                }
                Item { Layout.fillWidth: true }
            }
        }
    }

    Flickable {
        id: sheetScroll
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // The window is often shorter than the sheet: show that more follows below.
        ScrollBar.vertical: ScrollBar { policy: parent.contentHeight > parent.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
        FocusScroller { flickable: sheetScroll }
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0
            ColumnLayout {
                spacing: 12
                Layout.fillWidth: true
                Layout.topMargin: 36
                Layout.leftMargin: 40
                Layout.rightMargin: 40
                Image {
                    source: "qrc:/SharedCore/QuorvelMark.svg"
                    sourceSize: Qt.size(192, 192)
                    Layout.preferredWidth: 96
                    Layout.preferredHeight: 96
                    Layout.alignment: Qt.AlignHCenter
                    Accessible.ignored: true
                }
                IdentityCard {
                    Layout.fillWidth: true
                    tagline: qsTr("On-device dictation, refined.")
                    chips: [{ text: qsTr("On-device"), tint: "privacy" }]
                }
                Text {
                    text: qsTr("On-device dictation with optional AI refinement. Two quick permissions and you're ready to go.")
                    font: QuorvelFont.style("body")
                    color: QuorvelColor.textSecondary
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Layout.maximumWidth: 460
                    Layout.alignment: Qt.AlignHCenter
                }
            }
            ColumnLayout {
                spacing: 18
                Layout.fillWidth: true
                Layout.topMargin: 28
                Layout.leftMargin: 40
                Layout.rightMargin: 40
                PermissionCard {
                    objectName: "permissions.microphone"
                    step: 1
                    symbol: "mic.circle.fill"
                    tint: QuorvelColor.ember
                    title: qsTr("Microphone Access")
                    facts: root.model.microphoneCard
                    busy: root.model.requestingMic
                    onAct: facts.badge === "Denied" ? root.model.resetMicrophonePermission() : root.model.requestMicrophone()
                    onAccessory: root.model.openMicrophoneSettings()
                }
                PermissionCard {
                    objectName: "permissions.accessibility"
                    step: 2
                    symbol: "command.circle.fill"
                    tint: QuorvelColor.gold
                    title: qsTr("Key Access (X11/Wayland)")
                    facts: root.model.accessibilityCard
                    onAct: root.model.promptAccessibility()
                    onAccessory: root.model.relaunch()
                }
                CardSurface {
                    radius: 16
                    elevated: false
                    Layout.fillWidth: true
                    implicitHeight: tips.implicitHeight + 36
                    ColumnLayout {
                        id: tips
                        anchors.fill: parent
                        anchors.margins: 18
                        spacing: 12
                        RowLayout {
                            spacing: 6
                            SymbolIcon { name: "sparkles"; size: 16; color: QuorvelColor.ember }
                            Text { text: qsTr("Quick tips"); font: QuorvelFont.display(16, Font.DemiBold); color: QuorvelColor.ember }
                        }
                        Repeater {
                            model: [
                                { symbol: "keyboard", text: qsTr("Press your shortcut from any app to start and stop dictation. Optional Ctrl+Super push-to-talk is available in Settings \u2192 Hotkeys.") },
                                { symbol: "menubar.rectangle", text: qsTr("Quorvel also lives in the system tray so you can start dictation, reopen the app, or jump into Settings quickly.") },
                                { symbol: "icloud.and.arrow.down", text: root.model.downloadTip },
                                { symbol: "doc.on.clipboard", text: qsTr("Key access also powers auto-paste, so your refined text can go straight back into the app you were using.") }
                            ]
                            delegate: RowLayout {
                                required property var modelData
                                spacing: 10
                                Layout.fillWidth: true
                                SymbolIcon { name: modelData.symbol; size: 15; color: QuorvelColor.textSecondary; Layout.preferredWidth: 18; Layout.alignment: Qt.AlignTop }
                                Text { text: modelData.text; font: QuorvelFont.style("subheadline"); color: QuorvelColor.textSecondary; wrapMode: Text.Wrap; Layout.fillWidth: true }
                            }
                        }
                    }
                }
            }
            ColumnLayout {
                spacing: 10
                Layout.fillWidth: true
                Layout.margins: 40
                Layout.topMargin: 24
                Layout.bottomMargin: 24
                QuorvelButton {
                    objectName: "permissions.footer"
                    text: root.model.footerButton
                    Layout.fillWidth: true
                    prominent: true
                    tint: root.model.allGranted ? QuorvelColor.ember : "#d9480f"
                    onClicked: root.model.markComplete()
                }
                QuorvelButton {
                    objectName: "permissions.retrySpeechModel"
                    visible: root.model.speechModelFailed
                    text: qsTr("Retry")
                    Accessible.name: qsTr("Retry setting up the speech model")
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: root.model.retrySpeechModel()
                }
                Text {
                    objectName: "permissions.footerCaption"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: root.model.footerCaption
                    font: QuorvelFont.style("caption")
                    color: QuorvelColor.textSecondary
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                // The terms line; its two links are keyboard stops of their own.
                Row {
                    objectName: "permissions.termsLine"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: parent.width
                    TermsText { text: qsTr("By using Quorvel you agree to our ") }
                    LinkButton {
                        objectName: "permissions.terms"
                        text: qsTr("Terms")
                        url: "https://quorvel.app/terms"
                        font: QuorvelFont.style("caption2")
                        horizontalPadding: 0
                    }
                    TermsText { text: qsTr(" and ") }
                    LinkButton {
                        objectName: "permissions.privacy"
                        text: qsTr("Privacy Policy")
                        url: "https://quorvel.app/privacy"
                        font: QuorvelFont.style("caption2")
                        horizontalPadding: 0
                    }
                    TermsText { text: "." }
                }
            }
        }
    }

    AbstractButton {
        objectName: "permissions.close"
        anchors.top: parent.top
        anchors.right: parent.right
        padding: 12
        Accessible.name: qsTr("Skip onboarding")
        Accessible.onPressAction: if (enabled) clicked()
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Skip onboarding")
        hoverEnabled: true
        onClicked: root.model.markComplete()
        contentItem: SymbolIcon { name: "xmark.circle.fill"; size: 20; color: QuorvelColor.textSecondary }
        background: Item {}
    }
}
