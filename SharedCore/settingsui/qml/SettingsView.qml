import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI
import Quorvel.Settings
import Quorvel.Shell

// The settings screen: a sidebar of the five categories and a detail column with the chosen pane,
// What's New, or the About page.
Item {
    id: root
    property bool embedded: true
    property SettingsViewModel model: SettingsViewModel { embedded: root.embedded }
    implicitWidth: 760
    implicitHeight: 560
    focus: true
    // Keys the focused control leaves alone: Escape leaves Settings; any other (Tab among them)
    // means the keyboard is in use, so focus rings show.
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Escape && root.embedded) {
            root.model.backToDictation()
            event.accepted = true
            return
        }
        root.keyboardFocus = true
        event.accepted = false
    }

    // The sidebar's entries in their order on screen, for the arrow keys and Ctrl+Tab.
    readonly property var navigation: {
        const list = []
        if (whatsNewEntry.visible)
            list.push("whatsNew")
        for (const c of root.model.categories)
            list.push(c.raw)
        return list
    }
    function step(by) {
        const list = root.navigation
        if (list.length === 0)
            return
        const at = list.indexOf(root.model.detail)
        const next = list[((at < 0 ? 0 : at + by) % list.length + list.length) % list.length]
        if (next === "whatsNew")
            root.model.showWhatsNewDetail()
        else
            root.model.selectCategory(next)
        root.keyboardFocus = true
        sidebarNav.forceActiveFocus()
    }
    // A pane that goes away takes the keyboard's place with it: the sidebar takes it back.
    function keepFocus() {
        const item = root.Window.activeFocusItem
        if (root.visible && (item === null || item === root || item === paneLoader))
            root.focusSidebar()
    }

    // Opened with the mouse or by Ctrl+, the keyboard starts on the chosen category; its ring
    // shows once the keyboard is used (Tab, the arrows, Ctrl+Tab).
    property bool keyboardFocus: false
    function focusSidebar() { sidebarNav.forceActiveFocus() }
    Component.onCompleted: if (root.visible) root.focusSidebar()
    onVisibleChanged: if (visible) root.focusSidebar()

    Shortcut {
        sequences: ["Ctrl+Tab", "Ctrl+PgDown"]
        enabled: root.visible
        onActivated: root.step(1)
    }
    Shortcut {
        sequences: ["Ctrl+Shift+Tab", "Ctrl+Backtab", "Ctrl+PgUp"]
        enabled: root.visible
        onActivated: root.step(-1)
    }
    // Escape leaves Settings also while the keyboard is elsewhere in the window (a button hidden
    // with the screen it was on); inside, the focused control may take Escape first.
    Shortcut {
        sequence: "Escape"
        enabled: root.embedded && root.visible && !root.activeFocus
        onActivated: root.model.backToDictation()
    }

    readonly property var tints: ({
        "transcription": QuorvelColor.ember, "refinement": QuorvelColor.gold, "vocabulary": QuorvelColor.ember,
        "triggers": QuorvelColor.gold, "general": QuorvelColor.muted
    })

    Rectangle {
        id: sidebar
        width: 220
        height: parent.height
        color: QuorvelColor.alpha(QuorvelColor.glassFill, 1)
        Column {
            width: parent.width
            spacing: 0
            ItemDelegate {
                id: backEntry
                visible: root.embedded
                objectName: "settings.back"
                width: parent.width
                focusPolicy: Qt.StrongFocus
                Accessible.name: qsTr("Back to Dictation")
                Accessible.onPressAction: root.model.backToDictation()
                onClicked: root.model.backToDictation()
                background: FocusFrame {
                    shown: backEntry.visualFocus
                    color: backEntry.hovered ? QuorvelColor.alpha(QuorvelColor.textPrimary, 0.08) : "transparent"
                }
                contentItem: Row {
                    spacing: 4
                    SymbolIcon { name: "chevron.left"; size: 14; color: QuorvelColor.ember }
                    Text { text: qsTr("Quorvel"); color: QuorvelColor.emberText; font: QuorvelFont.interface(15, Font.Medium) }
                }
            }
            Column {
                x: 12
                width: parent.width - 24
                topPadding: 10
                bottomPadding: 10
                spacing: 6
                QuorvelWordmark { size: "small" }
                StatusChip { title: qsTr("On-device"); symbol: "lock.shield.fill"; tint: QuorvelColor.privacyGreen }
                StatusChip { title: root.model.engineChip; symbol: "waveform"; tint: QuorvelColor.ember }
                StatusChip { title: root.model.styleChip; symbol: "sparkles"; tint: QuorvelColor.gold }
            }
            Rectangle { width: parent.width; height: 1; color: QuorvelColor.hairline }
            // The categories are one tab stop; the arrow keys move between them (and What's New).
            FocusScope {
                id: sidebarNav
                objectName: "settings.sidebar"
                width: parent.width
                height: navColumn.implicitHeight
                activeFocusOnTab: true
                Keys.onUpPressed: root.step(-1)
                Keys.onDownPressed: root.step(1)
                Column {
                    id: navColumn
                    width: parent.width
                    ItemDelegate {
                        id: whatsNewEntry
                        visible: root.model.newestReleaseVersion !== undefined && root.model.newestReleaseVersion !== null
                        objectName: "settings.whatsNew.sidebar"
                        width: parent.width
                        focusPolicy: Qt.NoFocus
                        focus: root.model.detail === "whatsNew"
                        onClicked: root.model.showWhatsNewDetail()
                        Accessible.name: qsTr("What's New")
                        Accessible.selected: root.model.detail === "whatsNew"
                        // A list item offers a screen reader no press of its own.
                        Accessible.onPressAction: root.model.showWhatsNewDetail()
                        background: FocusFrame {
                            shown: whatsNewEntry.activeFocus && root.keyboardFocus
                            color: whatsNewEntry.hovered ? QuorvelColor.alpha(QuorvelColor.textPrimary, 0.08) : "transparent"
                        }
                        contentItem: Item {
                            implicitHeight: whatsNewLabel.implicitHeight
                            Row {
                                spacing: 8
                                SymbolIcon { name: "sparkles"; size: 14; color: QuorvelColor.ember }
                                Text { id: whatsNewLabel; text: qsTr("What's New"); color: QuorvelColor.textPrimary; font: QuorvelFont.interface(14) }
                            }
                            Text {
                                anchors.right: parent.right
                                text: root.model.newestReleaseVersion || ""
                                color: QuorvelColor.muted
                                font: QuorvelFont.style("caption")
                            }
                        }
                    }
                    Rectangle { width: parent.width; height: 1; color: QuorvelColor.hairline }
                    Column {
                        x: 6
                        width: parent.width - 12
                        topPadding: 4
                        spacing: 2
                        Repeater {
                            model: root.model.categories
                            ItemDelegate {
                                id: row
                                required property var modelData
                                readonly property bool selected: root.model.detail === modelData.raw
                                objectName: "settings.category." + modelData.raw
                                width: parent.width
                                Accessible.name: modelData.title
                                Accessible.description: modelData.subtitle
                                Accessible.selected: selected
                                // A list item offers a screen reader no press of its own.
                                Accessible.onPressAction: root.model.selectCategory(modelData.raw)
                                focusPolicy: Qt.NoFocus
                                focus: selected
                                onClicked: root.model.selectCategory(modelData.raw)
                                background: FocusFrame {
                                    shown: row.activeFocus && root.keyboardFocus
                                    color: row.selected ? QuorvelColor.alpha(QuorvelColor.ember, 0.14)
                                                        : row.hovered ? QuorvelColor.alpha(QuorvelColor.textPrimary, 0.08) : "transparent"
                                }
                                contentItem: Row {
                                    spacing: 10
                                    SymbolIcon {
                                        name: row.modelData.symbol
                                        size: 16
                                        color: root.tints[row.modelData.raw]
                                        anchors.verticalCenter: parent.verticalCenter
                                    }
                                    Column {
                                        width: row.width - 50
                                        spacing: 2
                                        Text { text: row.modelData.title; color: QuorvelColor.textPrimary; font: QuorvelFont.interface(14) }
                                        Text {
                                            width: parent.width
                                            text: row.modelData.subtitle
                                            elide: Text.ElideRight
                                            color: QuorvelColor.muted
                                            font: QuorvelFont.interface(13)
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    Rectangle {
        x: sidebar.width
        width: 1
        height: parent.height
        color: QuorvelColor.hairline
    }

    Item {
        id: detail
        x: sidebar.width + 1
        width: parent.width - x
        height: parent.height

        ScrollView {
            id: paneScroll
            objectName: "settings.paneScroll"
            anchors.fill: parent
            visible: !root.model.showingWhatsNew && !root.model.showingAcknowledgements && root.model.detail !== "whatsNew"
            contentWidth: availableWidth
            // Every pane opens at its top, not where the previous one was scrolled to.
            Connections {
                target: root.model
                function onDetailChanged() {
                    paneScroll.contentItem.contentY = 0
                    Qt.callLater(root.keepFocus)
                }
            }
            Column {
                x: 24
                width: paneScroll.availableWidth - 48
                topPadding: 20
                bottomPadding: 24
                spacing: 12
                Text {
                    id: paneTitle
                    text: (root.model.categories.find(c => c.raw === root.model.detail) || { title: "" }).title
                    color: QuorvelColor.textPrimary
                    font: QuorvelFont.display(22, Font.DemiBold)
                    Accessible.role: Accessible.Heading
                    Accessible.name: paneTitle.text
                }
                Loader {
                    id: paneLoader
                    width: parent.width
                    sourceComponent: ({ "transcription": transcriptionPane, "refinement": refinementPane,
                                        "vocabulary": vocabularyPane, "triggers": triggersPane,
                                        "general": generalPane })[root.model.detail] || null
                }
            }
        }
        // Outside the scroll view, whose one child sets the content's size.
        FocusScroller { flickable: paneScroll.contentItem }
        WhatsNewView {
            anchors.fill: parent
            visible: root.model.showingWhatsNew || root.model.detail === "whatsNew"
        }
        AcknowledgementsView {
            anchors.fill: parent
            visible: root.model.showingAcknowledgements
        }
    }

    Component { id: transcriptionPane; TranscriptionPane { model: root.model } }
    Component { id: refinementPane; RefinementPane { model: root.model } }
    Component {
        id: generalPane
        GeneralPane {
            model: root.model
            onShowWhatsNew: root.model.showingWhatsNew = true
            onShowAcknowledgements: root.model.showingAcknowledgements = true
        }
    }
    Component { id: vocabularyPane; VocabularyPane { model: root.model } }
    Component { id: triggersPane; TriggersPane { model: root.model } }

    Loader {
        active: root.model.termEditor !== null
        sourceComponent: TermEditorSheet {
            editor: root.model.termEditor
            Component.onCompleted: open()
            onClosed: root.model.closeTermEditor()
        }
    }

    Dialog {
        id: clearConfirm
        anchors.centerIn: parent
        modal: true
        visible: root.model.showingHistoryClearConfirm
        title: qsTr("Clear all transcript history?")
        onClosed: root.model.showingHistoryClearConfirm = false
        width: 400
        contentItem: Text {
            wrapMode: Text.Wrap
            color: QuorvelColor.muted
            font: QuorvelFont.style("callout")
            text: qsTr("This will permanently delete all saved dictation sessions and cannot be undone. Sessions kept for recovery are removed too.")
        }
        footer: DialogButtonBox {
            QuorvelButton {
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            QuorvelButton {
                text: qsTr("Clear All")
                enabled: !root.model.busy
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: { root.model.confirmClearHistory(); clearConfirm.close() }
            }
        }
    }
}
