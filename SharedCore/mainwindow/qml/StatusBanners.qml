import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.MainWindow

// The stack of status banners above the columns; each one shows while its published value is set.
ColumnLayout {
    id: root
    required property DictationViewModel model
    spacing: 12

    component Tinted: Rectangle {
        default property alias content: inner.data
        property real pad: 10
        Layout.fillWidth: true
        implicitHeight: inner.implicitHeight + 2 * pad
        radius: 10
        RowLayout {
            id: inner
            anchors.fill: parent
            anchors.margins: parent.pad
            spacing: 10
        }
    }

    // Model download progress, centred and at most 480 wide.
    Item {
        objectName: "banner.download"
        visible: root.model.downloadVisible
        Layout.fillWidth: true
        implicitHeight: download.implicitHeight
    ColumnLayout {
        id: download
        width: Math.min(480, parent.width - 24)
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        Text {
            objectName: "modelDownloadProgressMessage"
            visible: root.model.downloadMessage.length > 0
            text: root.model.downloadMessage
            color: QuorvelColor.textPrimary
            font: QuorvelFont.interface(13, Font.Medium)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        ProgressBar {
            id: downloadBar
            objectName: "modelDownloadProgressBar"
            Layout.preferredWidth: 320
            Layout.alignment: Qt.AlignHCenter
            indeterminate: root.model.downloadFraction < 0
            value: Math.max(0, root.model.downloadFraction)
            Accessible.name: qsTr("Model download progress")
            background: Rectangle {
                implicitWidth: 320
                implicitHeight: 6
                radius: 3
                color: QuorvelColor.alpha(QuorvelColor.textPrimary, 0.12)
            }
            contentItem: Item {
                implicitHeight: 6
                clip: true
                Rectangle {
                    visible: !downloadBar.indeterminate
                    width: downloadBar.visualPosition * parent.width
                    height: parent.height
                    radius: 3
                    color: QuorvelColor.ember
                }
                Rectangle {
                    id: sweep
                    visible: downloadBar.indeterminate
                    width: parent.width * 0.3
                    height: parent.height
                    radius: 3
                    color: QuorvelColor.ember
                    x: Appearance.reduceMotion ? parent.width * 0.35 : 0
                    NumberAnimation on x {
                        running: downloadBar.indeterminate && sweep.visible && !Appearance.reduceMotion
                        from: -sweep.width
                        to: downloadBar.width
                        duration: 1200
                        loops: Animation.Infinite
                    }
                }
            }
        }
        Text {
            objectName: "modelDownloadReassurance"
            text: qsTr("One-time, first-launch setup. This can take a few minutes on slower networks — the bar keeps moving and it finishes on its own.")
            color: QuorvelColor.secondaryLabel
            font: QuorvelFont.interface(11)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    }

    // Restored style.
    Tinted {
        objectName: "banner.restoredStyle"
        visible: root.model.restoredStyleText.length > 0
        pad: 8
        color: QuorvelColor.alpha(QuorvelColor.ember, 0.08)
        SymbolIcon { name: "arrow.trianglehead.clockwise"; color: QuorvelColor.ember; size: 15 }
        Text {
            text: root.model.restoredStyleText
            color: QuorvelColor.textPrimary
            font: QuorvelFont.interface(13)
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        QuorvelButton {
            objectName: "banner.restoredStyle.dismiss"
            text: qsTr("Dismiss")
            onClicked: root.model.dismissRestoredStyleBanner()
        }
    }

    // Suggested style.
    Tinted {
        objectName: "banner.suggestedStyle"
        visible: root.model.suggestionVisible
        pad: 8
        color: QuorvelColor.alpha(QuorvelColor.gold, 0.12)
        SymbolIcon { name: "wand.and.stars"; color: QuorvelColor.gold; size: 16 }
        Text {
            text: root.model.suggestionText
            color: QuorvelColor.textPrimary
            font: QuorvelFont.interface(13)
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        QuorvelButton {
            objectName: "banner.suggestedStyle.apply"
            look: "prominent"
            small: true
            text: qsTr("Apply")
            onClicked: root.model.applySuggestedStyle()
        }
        QuorvelButton {
            objectName: "banner.suggestedStyle.dismiss"
            look: "icon"
            iconFrame: 28
            symbol: "xmark"
            tint: QuorvelColor.textSecondary
            text: qsTr("Dismiss")
            background: null
            onClicked: root.model.dismissSuggestedStyle()
        }
    }

    // Microphone permission.
    ColumnLayout {
        objectName: "banner.microphone"
        visible: root.model.microphoneBannerVisible
        spacing: 6
        Layout.fillWidth: true
        Text {
            text: qsTr("Quorvel can't hear you yet — no microphone is available or access to it was refused. Check your sound settings, then try again.")
            color: QuorvelColor.warningText
            font: QuorvelFont.interface(11)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            QuorvelButton {
                objectName: "banner.microphone.settings"
                look: "prominent"; small: true
                text: qsTr("Open Sound Settings")
                onClicked: root.model.openPrivacySettings()
            }
        }
    }

    // Error.
    ColumnLayout {
        objectName: "banner.error"
        visible: root.model.errorVisible
        spacing: 6
        Layout.fillWidth: true
        Text {
            objectName: "banner.error.text"
            text: root.model.errorText
            color: QuorvelColor.warningText
            font: QuorvelFont.interface(11)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        RowLayout {
            objectName: "banner.error.retryNote"
            visible: root.model.retryNote.length > 0
            Layout.alignment: Qt.AlignHCenter
            spacing: 6
            Spinner {
                visible: root.model.retryingModelLoad
                color: QuorvelColor.secondaryLabel
                implicitWidth: 12
                implicitHeight: 12
            }
            Text {
                text: root.model.retryNote
                color: QuorvelColor.secondaryLabel
                font: QuorvelFont.interface(11)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            QuorvelButton {
                objectName: "banner.error.retry"
                visible: root.model.errorIsModelLoad
                enabled: !root.model.retryingModelLoad
                look: "bordered"; small: true
                text: root.model.retryingModelLoad ? qsTr("Retrying…") : qsTr("Retry")
                onClicked: root.model.retryModelLoad()
            }
            QuorvelButton {
                objectName: "banner.error.cellular"
                visible: root.model.errorOffersCellular
                look: "prominent"; small: true
                text: qsTr("Download on any network")
                onClicked: root.model.downloadOverCellular()
            }
            QuorvelButton {
                objectName: "banner.error.retranscribe"
                visible: root.model.errorOffersRetranscribe
                look: "bordered"; small: true
                text: qsTr("Re-transcribe")
                help: qsTr("Runs transcription again on the last recording without re-recording")
                onClicked: root.model.retryLastRecording()
            }
            QuorvelButton {
                objectName: "banner.error.relaunch"
                visible: root.model.errorOffersRelaunch
                look: "bordered"; small: true
                text: qsTr("Relaunch Quorvel")
                help: qsTr("Relaunches Quorvel so just-granted X11/Wayland key access takes effect")
                onClicked: root.model.relaunchApp()
            }
            QuorvelButton {
                objectName: "banner.error.dismiss"
                visible: !root.model.errorIsModelLoad
                text: qsTr("Dismiss")
                Accessible.name: qsTr("Dismiss error")
                onClicked: root.model.dismissError()
            }
        }
    }

    // Information.
    Tinted {
        objectName: "banner.info"
        visible: root.model.infoText.length > 0
        color: QuorvelColor.alpha(QuorvelColor.ember, 0.1)
        SymbolIcon {
            objectName: "banner.info.symbol"
            // Delivered text is good news, not a notice to act on.
            name: root.model.infoIsSuccess ? "checkmark.circle.fill" : "info.circle.fill"
            color: root.model.infoIsSuccess ? QuorvelColor.privacyGreen : QuorvelColor.ember
            size: 15
            Layout.alignment: Qt.AlignTop
        }
        Text {
            objectName: "banner.info.text"
            text: root.model.infoText
            // A notice a screen reader reads out too, like the error line.
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            color: QuorvelColor.secondaryLabel
            font: QuorvelFont.interface(11)
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
        }
        QuorvelButton {
            objectName: "banner.info.dismiss"
            look: "icon"; iconFrame: 22; background: null
            symbol: "xmark.circle.fill"; tint: QuorvelColor.textSecondary
            text: qsTr("Dismiss")
            Layout.alignment: Qt.AlignTop
            onClicked: root.model.dismissInfo()
        }
    }

    // The history could not be written.
    Tinted {
        objectName: "banner.historySave"
        visible: root.model.historySaveFailed
        color: QuorvelColor.alpha("#f59e0b", 0.12)
        Accessible.role: Accessible.Grouping
        Accessible.name: root.model.historySaveFailedTitle
        SymbolIcon { name: "exclamationmark.triangle.fill"; color: "#f59e0b"; size: 13; Layout.alignment: Qt.AlignTop }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Text {
                text: root.model.historySaveFailedTitle
                color: QuorvelColor.textPrimary
                font: QuorvelFont.interface(11, Font.DemiBold)
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Text {
                text: root.model.historySaveFailedDetail
                color: QuorvelColor.secondaryLabel
                font: QuorvelFont.interface(11)
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        QuorvelButton {
            objectName: "banner.historySave.dismiss"
            look: "icon"; iconFrame: 22; background: null
            symbol: "xmark.circle.fill"; tint: QuorvelColor.textSecondary
            text: qsTr("Dismiss")
            Layout.alignment: Qt.AlignTop
            onClicked: root.model.dismissHistorySaveFailure()
        }
    }

    // Speech-model downgrade.
    Tinted {
        objectName: "banner.downgrade"
        visible: root.model.downgradeText.length > 0
        color: QuorvelColor.alpha("#ff9500", 0.12)
        SymbolIcon { name: "exclamationmark.triangle.fill"; color: "#ff9500"; size: 13; Layout.alignment: Qt.AlignTop }
        Text {
            text: root.model.downgradeText
            color: QuorvelColor.textPrimary
            font: QuorvelFont.interface(11)
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
        }
        QuorvelButton {
            objectName: "banner.downgrade.dismiss"
            look: "icon"; iconFrame: 22; background: null
            symbol: "xmark.circle.fill"; tint: QuorvelColor.textSecondary
            text: qsTr("Dismiss")
            Layout.alignment: Qt.AlignTop
            onClicked: root.model.dismissDowngradeNotice()
        }
    }

    // Time-limit countdown.
    Rectangle {
        objectName: "banner.countdown"
        visible: root.model.countdownVisible
        Layout.fillWidth: true
        implicitHeight: countdown.implicitHeight + 20
        radius: height / 2
        // The system orange, deep enough for its white text.
        color: QuorvelColor.underWhite("#ff9500")
        Text {
            id: countdown
            anchors.centerIn: parent
            width: parent.width - 32
            text: root.model.countdownText
            color: "white"
            font: QuorvelFont.interface(12, Font.DemiBold)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }
}
