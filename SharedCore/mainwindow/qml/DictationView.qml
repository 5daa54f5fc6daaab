import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.Shell
import Quorvel.MainWindow

// The dictation screen: status banners across the top, the raw transcript, the centre column and
// the style rail below, the toolbar, and the sheets and dialogs of the screen.
Item {
    id: root
    required property DictationViewModel model
    objectName: "dictationView"

    Component.onCompleted: model.viewShown()

    // Escape closes what is open first: the editor, the custom style sheet, a dialog; only then
    // does it stop the recording or the processing.
    Shortcut {
        sequence: "Escape"
        context: Qt.WindowShortcut
        enabled: root.visible
        onActivated: {
            if (root.model.isEditing)
                root.model.cancelEditing()
            else if (root.model.customSheetOpen)
                root.model.cancelCustomStyle()
            else if (root.model.pendingDiscardVisible)
                root.model.keepRecoveredSession()
            else if (root.model.showLongSessionExplainer)
                root.model.showLongSessionExplainer = false
            else
                root.model.escape()
        }
    }

    // Background.
    Rectangle { anchors.fill: parent; color: QuorvelColor.paper }
    LiquidBackground {
        objectName: "dictation.background"
        anchors.fill: parent
        opacity: 0.8
        readonly property string state_: root.model.backgroundState
        colors: state_ === "recording" ? [QuorvelColor.ember, "#ff9500", QuorvelColor.alpha(QuorvelColor.ember, 0.5)]
              : state_ === "processing" ? [QuorvelColor.ember, QuorvelColor.gold, QuorvelColor.alpha(QuorvelColor.ember, 0.55)]
              : [QuorvelColor.alpha(QuorvelColor.ember, 0.6), QuorvelColor.gold, Qt.rgba(0.33, 0.20, 0.15, 1)]
        intensity: state_ === "recording" ? 0.5 : (state_ === "processing" ? 0.36 : 0.24)
        // Drifts while something happens; a still frame when idle.
        animating: state_ === "recording" || state_ === "processing" || intensityFade.running
        Behavior on intensity {
            enabled: !Appearance.reduceMotion
            NumberAnimation { id: intensityFade; duration: 500; easing.type: Easing.InOutQuad }
        }
    }
    Rectangle { anchors.fill: parent; color: QuorvelColor.alpha(QuorvelColor.paper, 0.55) }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Toolbar, in the strip at the top.
        RowLayout {
            objectName: "dictation.toolbar"
            Layout.fillWidth: true
            Layout.preferredHeight: 36
            Layout.rightMargin: 12
            Layout.topMargin: 6
            spacing: 4
            Item { Layout.fillWidth: true }
            QuorvelButton {
                objectName: "toolbar.history"
                look: "icon"; iconFrame: 30; background: null
                symbol: "clock.arrow.circlepath"; tint: QuorvelColor.textSecondary
                text: qsTr("Transcript History")
                help: qsTr("Transcript History")
                Accessible.description: qsTr("Opens transcript history")
                onClicked: MacWindowRouter.toggleHistory()
            }
            QuorvelButton {
                objectName: "toolbar.updates"
                visible: UpdateErrorState.canCheckForUpdates
                look: "icon"; iconFrame: 30; background: null
                symbol: "arrow.triangle.2.circlepath"; tint: QuorvelColor.textSecondary
                text: qsTr("Check for Updates")
                help: qsTr("Check for Updates")
                Accessible.description: qsTr("Checks the Quorvel release feed for a newer version")
                onClicked: UpdateErrorState.checkForUpdates()
            }
            QuorvelButton {
                objectName: "toolbar.settings"
                look: "icon"; iconFrame: 30; background: null
                symbol: "gearshape"; tint: QuorvelColor.textSecondary
                text: qsTr("Settings")
                help: qsTr("Settings")
                Accessible.description: qsTr("Opens the Settings")
                onClicked: MacWindowRouter.showSettings()
            }
        }

        StatusBanners {
            objectName: "dictation.banners"
            model: root.model
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.bottomMargin: implicitHeight > 0 ? 8 : 0
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            RawTranscriptColumn {
                objectName: "dictation.rawColumn"
                model: root.model
                Layout.fillHeight: true
                Layout.preferredWidth: Math.max(220, Math.min(280, root.width * 0.26))
                Layout.minimumWidth: 220
                Layout.maximumWidth: 280
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 14
                Layout.bottomMargin: 14
            }
            Rectangle { Layout.fillHeight: true; width: 1; color: QuorvelColor.hairline }
            CentreColumn {
                objectName: "dictation.centre"
                model: root.model
                Layout.fillWidth: true
                Layout.preferredWidth: 400
                Layout.fillHeight: true
            }
            Rectangle { Layout.fillHeight: true; width: 1; color: QuorvelColor.hairline }
            StyleRail {
                objectName: "style.rail"
                model: root.model
                Layout.fillHeight: true
                Layout.preferredWidth: Math.max(200, Math.min(240, root.width * 0.22))
                Layout.minimumWidth: 200
                Layout.maximumWidth: 240
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 14
                Layout.bottomMargin: 14
            }
        }
    }

    CustomStyleEditor { model: root.model }

    component ConfirmDialog: Dialog {
        id: dialog
        property string message
        property string confirmText
        property string keepText
        signal confirmed
        signal kept
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 400
        modal: true
        closePolicy: Popup.CloseOnEscape
        padding: 20
        onRejected: kept()
        background: CardSurface { radius: 16; fill: QuorvelColor.paper }
        header: Text {
            text: dialog.title
            padding: 20
            bottomPadding: 0
            color: QuorvelColor.textPrimary
            font: QuorvelFont.interface(15, Font.DemiBold)
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        contentItem: Text {
            text: dialog.message
            color: QuorvelColor.textSecondary
            font: QuorvelFont.interface(12)
            wrapMode: Text.Wrap
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            QuorvelButton {
                objectName: dialog.objectName + ".keep"
                look: "bordered"
                text: dialog.keepText
                focus: true
                onClicked: dialog.kept()
            }
            QuorvelButton {
                objectName: dialog.objectName + ".confirm"
                look: "prominent"
                tint: "#d93b30"
                text: dialog.confirmText
                Layout.rightMargin: 20
                Layout.bottomMargin: 20
                onClicked: dialog.confirmed()
            }
        }
    }

    ConfirmDialog {
        objectName: "recovered.discardDialog"
        title: qsTr("Discard this recovered session?")
        message: qsTr("This permanently deletes the recovered audio and transcript. This can't be undone.")
        confirmText: qsTr("Discard")
        keepText: qsTr("Keep")
        visible: root.model.pendingDiscardVisible
        onConfirmed: root.model.confirmDiscardRecoveredSession()
        onKept: root.model.keepRecoveredSession()
    }

    ConfirmDialog {
        objectName: "longSession.discardDialog"
        title: qsTr("Discard this long session?")
        message: qsTr("This stops the session and deletes its recorded audio and transcript. This can't be undone.")
        confirmText: qsTr("Discard")
        keepText: root.model.isRecording ? qsTr("Keep Recording") : qsTr("Keep")
        visible: root.model.confirmingLongSessionDiscard
        onConfirmed: root.model.confirmLongSessionDiscard()
        onKept: root.model.keepLongSession()
    }
}
