import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design

// The paged introduction: five or six pages, then the step that waits for the speech model.
Pane {
    id: root
    required property QtObject model
    property bool regular: width >= 700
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

    readonly property var tones: ({ "ember": QuorvelColor.ember, "red": "#e5484d", "green": "#30a46c", "orange": "#f08c00" })

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        IdentityCard {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 16
            Layout.maximumWidth: 560
            Layout.alignment: Qt.AlignHCenter
            tagline: qsTr("On-device dictation, refined.")
            chips: []
        }
        SwipeView {
            id: pager
            objectName: "onboarding.pager"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            currentIndex: root.model.currentPage
            onCurrentIndexChanged: root.model.currentPage = currentIndex
            Repeater {
                model: root.model.pages
                delegate: Item {
                    id: page
                    required property var modelData
                    required property int index
                    readonly property real visual: height < 500 ? 80 : 132
                    ColumnLayout {
                        anchors.centerIn: parent
                        width: Math.min(page.width - 64, 560)
                        spacing: 24
                        Item {
                            Layout.alignment: Qt.AlignHCenter
                            implicitWidth: page.visual
                            implicitHeight: page.visual
                            Image {
                                anchors.fill: parent
                                visible: page.modelData.brandImage.length > 0
                                source: visible ? "qrc:/SharedCore/QuorvelMark.svg" : ""
                                sourceSize: Qt.size(page.visual * 2, page.visual * 2)
                                fillMode: Image.PreserveAspectFit
                                Accessible.ignored: true
                            }
                            Rectangle {
                                anchors.fill: parent
                                visible: page.modelData.brandImage.length === 0
                                radius: width / 2
                                color: Qt.rgba(root.tones[page.modelData.iconColor].r, root.tones[page.modelData.iconColor].g,
                                               root.tones[page.modelData.iconColor].b, 0.14)
                                SymbolIcon {
                                    anchors.centerIn: parent
                                    name: page.modelData.icon
                                    size: page.visual < 100 ? 56 : 92
                                    color: root.tones[page.modelData.iconColor]
                                }
                            }
                        }
                        CardSurface {
                            Layout.fillWidth: true
                            radius: 28
                            implicitHeight: text.implicitHeight + 48
                            ColumnLayout {
                                id: text
                                anchors.fill: parent
                                anchors.margins: 24
                                spacing: 14
                                Text {
                                    text: page.modelData.stepLabel.toUpperCase()
                                    font: QuorvelFont.tracked(QuorvelFont.mono(12, Font.DemiBold), 1.5)
                                    color: QuorvelColor.muted
                                    Layout.alignment: Qt.AlignHCenter
                                }
                                Row {
                                    spacing: 8
                                    Layout.alignment: Qt.AlignHCenter
                                    Repeater {
                                        model: root.model.pageCount
                                        delegate: Rectangle {
                                            required property int index
                                            anchors.verticalCenter: parent.verticalCenter
                                            width: index === page.index ? 24 : 10
                                            height: index === page.index ? 10 : 8
                                            radius: height / 2
                                            color: index === page.index ? QuorvelColor.ember : QuorvelColor.alpha(QuorvelColor.textSecondary, 0.18)
                                            border.color: index === page.index ? QuorvelColor.alpha(QuorvelColor.ember, 0.4) : "transparent"
                                        }
                                    }
                                }
                                Text {
                                    text: page.modelData.title
                                    font: QuorvelFont.display(28, Font.Bold)
                                    color: QuorvelColor.textPrimary
                                    horizontalAlignment: Text.AlignHCenter
                                    wrapMode: Text.Wrap
                                    Layout.fillWidth: true
                                }
                                Text {
                                    text: page.modelData.body
                                    font: QuorvelFont.style("body")
                                    color: QuorvelColor.textSecondary
                                    horizontalAlignment: Text.AlignHCenter
                                    wrapMode: Text.Wrap
                                    lineHeight: 1.15
                                    Layout.fillWidth: true
                                }
                                QuorvelButton {
                                    objectName: "onboarding.optIn"
                                    prominent: true
                                    tint: root.model.refinementEnabled ? "#2b8a5a" : QuorvelColor.ember
                                    visible: page.modelData.showsRefinementOptIn
                                    Layout.fillWidth: true
                                    Layout.topMargin: 6
                                    text: root.model.optInLabel
                                    icon.name: ""
                                    Accessible.description: root.model.optInHint
                                    onClicked: root.model.toggleRefinement()
                                }
                                Text {
                                    visible: page.modelData.showsRefinementOptIn && root.model.refinementEnabled
                                    text: root.model.optInNote
                                    font: QuorvelFont.style("caption2")
                                    color: QuorvelColor.textSecondary
                                    horizontalAlignment: Text.AlignHCenter
                                    wrapMode: Text.Wrap
                                    Layout.fillWidth: true
                                }
                            }
                        }
                    }
                }
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.maximumWidth: 560
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 28
            spacing: 12
            QuorvelButton {
                objectName: "onboarding.primary"
                text: root.model.primaryTitle
                Layout.fillWidth: true
                prominent: true
                onClicked: root.model.goForward()
            }
            Button {
                objectName: "onboarding.secondary"
                text: root.model.secondaryTitle
                flat: true
                Layout.alignment: Qt.AlignHCenter
                onClicked: root.model.goBack()
                Accessible.onPressAction: if (enabled) clicked()
            }
            Text {
                text: root.model.termsText.replace(/\[([^\]]+)\]\(([^)]+)\)/g, "<a href=\"$2\">$1</a>")
                linkColor: QuorvelColor.ember
                textFormat: Text.StyledText
                font: QuorvelFont.style("caption")
                color: QuorvelColor.textSecondary
                                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                onLinkActivated: link => Qt.openUrlExternally(link)
            }
        }
    }

    // The download step, over the pages.
    Rectangle {
        objectName: "onboarding.downloadStep"
        anchors.fill: parent
        visible: root.model.showingDownloadProgress
        color: Qt.rgba(0.114, 0.090, 0.071, 1)
        ColumnLayout {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 480)
            spacing: 20
            // Preparing or downloading.
            ColumnLayout {
                visible: root.model.stepView === "preparing"
                spacing: 20
                Layout.fillWidth: true
                BusyIndicator { visible: root.model.showsSpinner; running: visible; scale: 1.5; palette.dark: "white"; Layout.alignment: Qt.AlignHCenter }
                Text { text: qsTr("Preparing speech model"); color: "white"; font: QuorvelFont.style("headline"); Layout.alignment: Qt.AlignHCenter }
                Text {
                    text: root.model.statusLine
                    color: Qt.rgba(1, 1, 1, 0.9)
                    font: QuorvelFont.style("body", Font.Medium)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Layout.leftMargin: 36
                    Layout.rightMargin: 36
                }
                ProgressBar {
                    objectName: "onboardingModelDownloadProgressBar"
                    visible: root.model.showsProgressBar
                    indeterminate: root.model.downloadFraction === undefined
                    value: root.model.downloadFraction === undefined ? 0 : root.model.downloadFraction
                    Layout.preferredWidth: 280
                    Layout.alignment: Qt.AlignHCenter
                }
                ColumnLayout {
                    visible: root.model.showsReassurance
                    spacing: 10
                    Layout.fillWidth: true
                    Text {
                        id: elapsed
                        text: root.model.showsReassurance ? root.model.reassuranceLine(new Date()) : ""
                        color: "white"
                        font: QuorvelFont.style("title3", Font.DemiBold)
                        Layout.alignment: Qt.AlignHCenter
                        Timer { interval: 1000; repeat: true; running: parent.visible; onTriggered: elapsed.text = root.model.reassuranceLine(new Date()) }
                    }
                    Text {
                        text: qsTr("One-time, first-launch setup (%1). This can take a few minutes on slower networks \u2014 the bar keeps moving and it finishes on its own. It may pause briefly at the end while loading into memory.").arg(root.model.speechModelSize)
                        color: Qt.rgba(1, 1, 1, 0.75)
                        font: QuorvelFont.style("footnote")
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Layout.leftMargin: 36
                        Layout.rightMargin: 36
                    }
                }
                QuorvelButton { text: qsTr("Skip and continue"); prominent: true; tint: Qt.rgba(1, 1, 1, 0.16); Layout.alignment: Qt.AlignHCenter; Layout.topMargin: 8; onClicked: root.model.completeOnboarding() }
            }
            // Failed.
            ColumnLayout {
                visible: root.model.stepView === "failed"
                spacing: 20
                Layout.fillWidth: true
                SymbolIcon { name: "exclamationmark.triangle.fill"; size: 40; color: "#ffd60a"; Layout.alignment: Qt.AlignHCenter }
                Text { text: qsTr("Couldn't prepare the speech model"); color: "white"; font: QuorvelFont.style("headline"); Layout.alignment: Qt.AlignHCenter }
                Text {
                    text: root.model.errorMessage
                    color: Qt.rgba(1, 1, 1, 0.9)
                    font: QuorvelFont.style("body", Font.Medium)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Layout.leftMargin: 36
                    Layout.rightMargin: 36
                }
                QuorvelButton { text: qsTr("Retry"); prominent: true; Layout.alignment: Qt.AlignHCenter; onClicked: root.model.retryInitialization() }
                QuorvelButton { text: qsTr("Skip and continue"); prominent: true; tint: Qt.rgba(1, 1, 1, 0.16); Layout.alignment: Qt.AlignHCenter; onClicked: root.model.completeOnboarding() }
            }
            // All set.
            ColumnLayout {
                visible: root.model.stepView === "allSet"
                spacing: 20
                Layout.fillWidth: true
                SymbolIcon { name: "checkmark.circle.fill"; size: 44; color: "#30d158"; Layout.alignment: Qt.AlignHCenter }
                Text { text: qsTr("All set"); color: "white"; font: QuorvelFont.style("headline"); Layout.alignment: Qt.AlignHCenter }
            }
        }
    }
}
