import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.Shell
import Quorvel.SettingsUI
import Quorvel.MainWindow
import Quorvel.HistoryUI
import Quorvel.HUD

// The one main window: the router picks the screen; What's New opens over it after an update.
ApplicationWindow {
    id: window
    objectName: "main"
    title: "Quorvel"
    width: 900
    // Fits the screen it opens on (a 1080p screen at 2x offers 540 logical pixels): the centre
    // and the rail scroll, the record bar stays in view.
    height: Math.max(minimumHeight, Math.min(680, Screen.desktopAvailableHeight - 48))
    minimumWidth: 800
    minimumHeight: 460
    visible: true
    color: QuorvelColor.paper

    required property QtObject shell
    property bool showingWhatsNew: false

    palette.window: QuorvelColor.paper
    palette.windowText: QuorvelColor.textPrimary
    palette.text: QuorvelColor.textPrimary
    palette.base: QuorvelColor.paper
    palette.button: QuorvelColor.alpha(QuorvelColor.ember, 0.18)
    palette.buttonText: QuorvelColor.textPrimary
    palette.highlight: QuorvelColor.accentFill
    palette.highlightedText: "white"
    palette.link: QuorvelColor.ember

    Shortcut {
        sequence: "Ctrl+,"
        onActivated: window.shell.toggleSettingsFromCommand()
    }

    LiquidBackground {
        anchors.fill: parent
        colors: [QuorvelColor.ember, QuorvelColor.gold, QuorvelColor.privacyGreen]
        intensity: QuorvelColor.windowFieldIntensity
        // Behind settings and history nothing happens: a still frame.
        animating: false
    }

    Item {
        id: screens
        anchors.fill: parent
        readonly property string content: MacWindowRouter.contentName

        component Screen: Item {
            required property string route
            anchors.fill: parent
            visible: opacity > 0
            opacity: screens.content === route ? 1 : 0
            Behavior on opacity {
                enabled: !Appearance.reduceMotion
                NumberAnimation { duration: 250; easing.type: Easing.InOutQuad }
            }
        }

        Screen {
            route: "dictation"
            objectName: "screen.dictation"
            Loader {
                anchors.fill: parent
                active: DictationScreen.model !== null
                sourceComponent: DictationView { model: DictationScreen.model }
            }
            IdentityCard {
                visible: DictationScreen.model === null
                anchors.centerIn: parent
                width: Math.min(parent.width - 80, 520)
                tagline: qsTr("Hold Ctrl+Super and speak. Your words land in the window you were typing in, transcribed on this computer.")
                chips: [{ text: qsTr("On-device"), tint: "privacy" }]
            }
        }
        Screen {
            route: "settings"
            objectName: "screen.settings"
            Loader {
                anchors.fill: parent
                active: screens.content === "settings"
                // The keyboard goes with the screen, also when Settings was opened with the mouse.
                focus: active
                sourceComponent: SettingsView { embedded: true; focus: true }
            }
        }
        Screen {
            route: "history"
            objectName: "screen.history"
            // Built when first shown, and kept while it fades out.
            Loader {
                anchors.fill: parent
                active: screens.content === "history" || item !== null
                sourceComponent: HistoryView {
                    embedded: true
                    onBackRequested: MacWindowRouter.showDictation()
                }
            }
        }
    }

    // The first run: the microphone and key-access window, until it is finished or closed.
    Dialog {
        id: firstRun
        objectName: "firstRun"
        // Names the window for screen readers; the sheet draws its own heading.
        title: qsTr("Welcome to Quorvel")
        header: null
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(560, window.width - 40)
        height: Math.min(680, window.height - 40)
        modal: true
        // Holds the keyboard while open: Tab stays inside, Space cannot reach Record behind it.
        focus: true
        padding: 0
        closePolicy: Popup.CloseOnEscape
        visible: window.shell.permissions !== null
        onClosed: if (window.shell.permissions) window.shell.permissions.markComplete()
        background: Rectangle { color: QuorvelColor.paper; radius: QuorvelLayout.radiusLarge; clip: true }
        contentItem: Loader {
            active: window.shell.permissions !== null
            sourceComponent: FirstRunPermissionsView { model: window.shell.permissions }
        }
    }

    Popup {
        id: whatsNew
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 460
        height: Math.min(520, window.height - 40)
        modal: true
        // Takes the keyboard, so Escape closes it.
        focus: true
        padding: 0
        visible: window.showingWhatsNew
        onClosed: window.showingWhatsNew = false
        onOpened: whatsNewView.focusNotes()
        background: Rectangle { color: QuorvelColor.paper; radius: QuorvelLayout.radiusLarge }
        contentItem: WhatsNewView {
            id: whatsNewView
            showsDoneButton: true
            radius: QuorvelLayout.radiusLarge
            onDone: whatsNew.close()
        }
    }
}
