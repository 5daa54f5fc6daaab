import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.Shell

// The About page: identity, update check with the last error, and the credits.
Rectangle {
    id: root
    color: QuorvelColor.paper
    implicitWidth: 560
    implicitHeight: 640
    // Opened from a button on the page it covers: the keyboard comes along.
    onVisibleChanged: if (visible) scroll.forceActiveFocus(Qt.TabFocusReason)

    component CreditRow: Column {
        required property var modelData
        width: parent ? parent.width : 0
        Accessible.role: Accessible.StaticText
        Accessible.name: modelData.name + ", " + modelData.license + ". " + modelData.attribution
        spacing: 3
        topPadding: 2
        bottomPadding: 2
        Item {
            width: parent.width
            height: Math.max(nameText.implicitHeight, badge.height)
            Text {
                id: nameText
                width: parent.width - badge.width - 12
                wrapMode: Text.Wrap
                text: modelData.name
                color: QuorvelColor.textPrimary
                font: QuorvelFont.style("subheadline", Font.Medium)
            }
            Rectangle {
                id: badge
                anchors.right: parent.right
                width: licenseText.implicitWidth + 12
                height: licenseText.implicitHeight + 4
                radius: height / 2
                color: QuorvelColor.hairline
                Text {
                    id: licenseText
                    anchors.centerIn: parent
                    text: modelData.license
                    color: QuorvelColor.muted
                    font: QuorvelFont.mono(10, Font.Medium)
                }
            }
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: modelData.attribution
            color: QuorvelColor.textSecondary
            font: QuorvelFont.style("caption")
        }
    }

    component SectionHeader: Text {
        color: QuorvelColor.textSecondary
        font: QuorvelFont.tracked(QuorvelFont.mono(11, Font.DemiBold), 1.2, true)
        topPadding: 8
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    ScrollView {
        id: scroll
        objectName: "acknowledgements.scroll"
        anchors.fill: parent
        contentWidth: availableWidth
        // A tab stop of its own: the arrow and page keys scroll the credits (also from a link inside).
        activeFocusOnTab: true
        Accessible.role: Accessible.Pane
        Accessible.name: qsTr("About and Acknowledgements")
        Keys.onPressed: event => {
            const flick = scroll.contentItem
            const page = Math.max(40, scroll.height - 60)
            const steps = { [Qt.Key_Down]: 40, [Qt.Key_Up]: -40, [Qt.Key_PageDown]: page, [Qt.Key_PageUp]: -page,
                            [Qt.Key_End]: flick.contentHeight, [Qt.Key_Home]: -flick.contentHeight }
            if (!(event.key in steps))
                return
            const maxY = Math.max(0, flick.contentHeight - flick.height)
            flick.contentY = Math.max(0, Math.min(maxY, flick.contentY + steps[event.key]))
            event.accepted = true
        }
        Column {
            x: 24
            width: root.width - 48
            spacing: 12
            topPadding: 20
            bottomPadding: 24

            Column {
                width: parent.width
                spacing: 6
                QuorvelWordmark {
                    size: "medium"
                    trademark: true
                    anchors.horizontalCenter: parent.horizontalCenter
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTr("Version %1 (%2)").arg(AboutInfo.appVersion).arg(AboutInfo.buildNumber)
                    color: QuorvelColor.muted
                    font: QuorvelFont.tracked(QuorvelFont.mono(12, Font.Medium), 0.5)
                }
                Button {
                    visible: UpdateErrorState.canCheckForUpdates
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTr("Check for Updates…")
                    onClicked: UpdateErrorState.checkForUpdates()
                    Accessible.onPressAction: if (enabled) clicked()
                }
                Row {
                    visible: UpdateErrorState.canCheckForUpdates && UpdateErrorState.lastUpdateError !== undefined
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, parent.width)
                    spacing: 4
                    Accessible.role: Accessible.StaticText
                    Accessible.name: qsTr("Update error: %1").arg(UpdateErrorState.lastUpdateError || "")
                    SymbolIcon {
                        name: "exclamationmark.triangle.fill"
                        size: 12
                        color: QuorvelColor.warningTone
                    }
                    Text {
                        width: Math.min(implicitWidth, root.width - 80)
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        text: UpdateErrorState.lastUpdateError || ""
                        color: QuorvelColor.warningTone
                        font: QuorvelFont.style("caption")
                        Accessible.ignored: true
                    }
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: qsTr("On-device dictation. Built with open-source software and on-device machine-learning models.")
                    color: QuorvelColor.textSecondary
                    font: QuorvelFont.style("footnote")
                }
            }

            SectionHeader { text: qsTr("Machine-Learning Models") }
            Repeater {
                model: AboutInfo.modelCredits
                CreditRow {}
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: qsTr("Model weights are downloaded to this device on first use; they are not bundled with the app.")
                color: QuorvelColor.muted
                font: QuorvelFont.style("caption")
            }

            SectionHeader { text: qsTr("Open-Source Libraries") }
            Repeater {
                model: AboutInfo.libraryCredits
                CreditRow {}
            }

            SectionHeader { text: qsTr("Symbols") }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: qsTr("Quorvel draws its symbols with the Material Icons font under the Apache License 2.0. The app icon is original artwork.")
                color: QuorvelColor.textSecondary
                font: QuorvelFont.style("footnote")
            }

            Column {
                spacing: 4
                Repeater {
                    model: [
                        { label: qsTr("Creative Commons Attribution 4.0"), url: "https://creativecommons.org/licenses/by/4.0/" },
                        { label: qsTr("Apache License 2.0"), url: "https://www.apache.org/licenses/LICENSE-2.0" },
                        { label: qsTr("Google Gemma 4 License (Apache 2.0)"), url: "https://ai.google.dev/gemma/terms" }
                    ]
                    LinkButton {
                        required property var modelData
                        text: modelData.label
                        url: modelData.url
                    }
                }
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: qsTr("Full license texts and per-component notices are included with Quorvel (THIRD_PARTY_NOTICES).")
                color: QuorvelColor.muted
                font: QuorvelFont.style("caption")
            }
            Text {
                text: AboutInfo.copyrightLine()
                color: QuorvelColor.muted
                font: QuorvelFont.style("caption")
            }
        }
    }
    FocusScroller { flickable: scroll.contentItem }
    FocusFrame {
        anchors.fill: scroll
        anchors.margins: 2
        shown: scroll.activeFocus
    }
}
