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
    Keys.onEscapePressed: if (root.embedded) root.model.backToDictation()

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
                visible: root.embedded
                objectName: "settings.back"
                width: parent.width
                Accessible.name: qsTr("Back to Dictation")
                onClicked: root.model.backToDictation()
                background: Rectangle { color: parent.hovered ? QuorvelColor.alpha(QuorvelColor.textPrimary, 0.08) : "transparent" }
                contentItem: Row {
                    spacing: 4
                    SymbolIcon { name: "chevron.left"; size: 14; color: QuorvelColor.ember }
                    Text { text: qsTr("Quorvel"); color: QuorvelColor.ember; font: QuorvelFont.interface(15, Font.Medium) }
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
            ItemDelegate {
                visible: root.model.newestReleaseVersion !== undefined && root.model.newestReleaseVersion !== null
                objectName: "settings.whatsNew.sidebar"
                width: parent.width
                onClicked: root.model.showWhatsNewDetail()
                Accessible.name: qsTr("What's New")
                background: Rectangle {
                    radius: 6
                    color: parent.hovered ? QuorvelColor.alpha(QuorvelColor.textPrimary, 0.08) : "transparent"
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
                        onClicked: root.model.selectCategory(modelData.raw)
                        background: Rectangle {
                            radius: 6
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
                function onDetailChanged() { paneScroll.contentItem.contentY = 0 }
            }
            Column {
                x: 24
                width: paneScroll.availableWidth - 48
                topPadding: 20
                bottomPadding: 24
                spacing: 12
                Text {
                    text: (root.model.categories.find(c => c.raw === root.model.detail) || { title: "" }).title
                    color: QuorvelColor.textPrimary
                    font: QuorvelFont.display(22, Font.DemiBold)
                    Accessible.role: Accessible.Heading
                }
                Loader {
                    width: parent.width
                    sourceComponent: ({ "transcription": transcriptionPane, "refinement": refinementPane,
                                        "vocabulary": vocabularyPane, "triggers": triggersPane,
                                        "general": generalPane })[root.model.detail] || null
                }
            }
        }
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
            Button {
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                text: qsTr("Clear All")
                enabled: !root.model.busy
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: { root.model.confirmClearHistory(); clearConfirm.close() }
            }
        }
    }
}
