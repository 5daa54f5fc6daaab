import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.HistoryUI

// The stored dictation results: search in four scopes, favourites, export, edit, delete, clear.
// Embedded in the main window it has a back button (Escape); as a sheet it has Done.
Item {
    id: view
    property bool embedded: true
    readonly property alias model: vm
    signal backRequested()
    signal done()

    implicitWidth: 720
    implicitHeight: 560

    HistoryViewModel { id: vm }

    readonly property color favoriteYellow: "#e0a800"

    Rectangle { anchors.fill: parent; color: QuorvelColor.paper }

    Shortcut {
        enabled: view.embedded && view.visible && !editPopup.opened && !clearDialog.opened
        sequence: "Escape"
        onActivated: view.backRequested()
    }
    Shortcut {
        enabled: view.visible
        sequence: StandardKey.Find
        onActivated: search.forceActiveFocus()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        AbstractButton {
            id: back
            objectName: "history.back"
            visible: view.embedded
            Layout.fillWidth: true
            Layout.leftMargin: 6
            Layout.rightMargin: 6
            Layout.topMargin: 8
            Layout.bottomMargin: 4
            Accessible.name: qsTr("Back to Dictation")
            onClicked: view.backRequested()
            Accessible.onPressAction: if (enabled) clicked()
            contentItem: RowLayout {
                spacing: 4
                SymbolIcon { name: "chevron.left"; size: 16; color: QuorvelColor.ember }
                Text {
                    text: "Quorvel"
                    font: QuorvelFont.style("callout", Font.Medium)
                    color: QuorvelColor.ember
                    Layout.fillWidth: true
                }
            }
            padding: 6
            leftPadding: 8
            background: Item {}
        }

        // Title, search, scope and the toolbar actions.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: view.embedded ? 0 : 12
            spacing: 8
            Text {
                id: historyTitle
                text: qsTr("History")
                font: QuorvelFont.display(26, Font.DemiBold)
                color: QuorvelColor.textPrimary
                Accessible.role: Accessible.Heading
                Accessible.name: historyTitle.text
            }
            Item { Layout.fillWidth: true }
            IconButton {
                objectName: "history.favorites"
                symbol: vm.showingFavoritesOnly ? "star.fill" : "star"
                tint: vm.showingFavoritesOnly ? view.favoriteYellow : QuorvelColor.textSecondary
                help: vm.showingFavoritesOnly ? qsTr("Show all entries") : qsTr("Show favourites only")
                onClicked: vm.toggleFilterFavorites()
            }
            IconButton {
                objectName: "history.export"
                symbol: "square.and.arrow.up"
                help: vm.exportHelp
                enabled: vm.canExport
                onClicked: {
                    vm.copyExport()
                    toast.show(qsTr("Markdown copied to the clipboard"))
                }
            }
            QuorvelButton {
                objectName: "history.clearAll"
                text: qsTr("Clear All")
                enabled: vm.hasEntries
                onClicked: clearDialog.open()
            }
            QuorvelButton {
                objectName: "history.done"
                visible: !view.embedded
                text: qsTr("Done")
                onClicked: view.done()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 10
            spacing: 10
            TextField {
                id: search
                objectName: "history.search"
                Layout.fillWidth: true
                placeholderText: qsTr("Search transcripts")
                text: vm.searchText
                onTextEdited: vm.searchText = text
                selectByMouse: true
                leftPadding: 30
                color: QuorvelColor.textPrimary
                placeholderTextColor: QuorvelColor.muted
                background: Rectangle {
                    radius: 8
                    color: QuorvelColor.glassFill
                    border.color: search.activeFocus ? QuorvelColor.ember : QuorvelColor.hairline
                    SymbolIcon {
                        name: "magnifyingglass"
                        size: 16
                        color: QuorvelColor.textSecondary
                        anchors.left: parent.left
                        anchors.leftMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                Accessible.name: qsTr("Search transcripts")
            }
            Row {
                objectName: "history.scopes"
                spacing: 0
                Repeater {
                    model: vm.scopeNames
                    delegate: AbstractButton {
                        id: scopeChip
                        required property string modelData
                        required property int index
                        readonly property bool selected: vm.searchScope === modelData
                        text: vm.scopeTitles[index]
                        checkable: true
                        checked: selected
                        Accessible.role: Accessible.RadioButton
                        Accessible.name: text
                        onClicked: vm.searchScope = modelData
                        // A click toggles, then clicks: the accessible actions do the same.
                        Accessible.onPressAction: if (enabled) { toggle(); clicked() }
                        Accessible.onToggleAction: if (enabled) { toggle(); clicked() }
                        padding: 6
                        leftPadding: 12
                        rightPadding: 12
                        contentItem: Text {
                            text: parent.text
                            font: QuorvelFont.style("caption", parent.selected ? Font.DemiBold : Font.Normal)
                            color: parent.selected ? "white" : QuorvelColor.textPrimary
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        focusPolicy: Qt.StrongFocus
                        background: Rectangle {
                            radius: 7
                            color: parent.selected ? QuorvelColor.accentFill : QuorvelColor.glassFill
                            border.color: QuorvelColor.hairline
                            FocusFrame {
                                anchors.fill: parent
                                anchors.margins: -3
                                radius: 9
                                shown: scopeChip.visualFocus
                            }
                        }
                    }
                }
            }
        }

        ColumnLayout {
            objectName: "history.banners"
            visible: vm.showsLoadBanner || vm.showsSaveBanner
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 8
            spacing: 8
            HistoryCorruptionBanner {
                objectName: "banner.load"
                Layout.fillWidth: true
                visible: vm.showsLoadBanner
                kind: "load"
                detail: vm.loadBannerDetail
                canReveal: vm.sidecarPath.length > 0
                onReveal: vm.revealSidecar()
                onDismiss: vm.dismissLoadBanner()
            }
            HistoryCorruptionBanner {
                objectName: "banner.save"
                Layout.fillWidth: true
                visible: vm.showsSaveBanner
                kind: "save"
                detail: vm.saveBannerDetail
                onDismiss: vm.dismissSaveBanner()
            }
        }

        // Empty history.
        ColumnLayout {
            objectName: "history.empty"
            visible: vm.content === "empty"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12
            Item { Layout.fillHeight: true }
            SymbolIcon {
                name: "clock.arrow.circlepath"
                size: 54
                color: QuorvelColor.ember
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                text: qsTr("Nothing here yet")
                font: QuorvelFont.style("title3", Font.DemiBold)
                color: QuorvelColor.textPrimary
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                text: qsTr("Your first dictation will show up here the moment you finish one.")
                font: QuorvelFont.style("subheadline")
                color: QuorvelColor.textSecondary
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
            }
            QuorvelButton {
                text: qsTr("Start Dictating")
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                onClicked: view.embedded ? view.backRequested() : view.done()
            }
            Item { Layout.fillHeight: true }
        }

        // Nothing matches the filters.
        ColumnLayout {
            objectName: "history.noMatch"
            visible: vm.content === "noMatch"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 14
            FilterSummaryRow {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 12
            }
            Item { Layout.fillHeight: true }
            SymbolIcon {
                name: "magnifyingglass"
                size: 40
                color: QuorvelColor.textSecondary
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                text: qsTr("No matching history")
                font: QuorvelFont.style("headline")
                color: QuorvelColor.textPrimary
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                text: qsTr("Try a different search or clear the active filters.")
                font: QuorvelFont.style("subheadline")
                color: QuorvelColor.textSecondary
                horizontalAlignment: Text.AlignHCenter
                Layout.alignment: Qt.AlignHCenter
            }
            QuorvelButton {
                objectName: "history.clearFilters"
                text: qsTr("Clear Filters")
                Layout.alignment: Qt.AlignHCenter
                onClicked: { vm.clearFilters(); search.text = "" }
            }
            Item { Layout.fillHeight: true }
        }

        // The keyboard's place in the list is scrolled into view.
        FocusScroller { flickable: list }
        ListView {
            id: list
            objectName: "history.list"
            visible: vm.content === "list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: vm.filteredEntries
            spacing: 4
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            // Deletes one row and keeps the keyboard in the list: on the row that took its place,
            // or the one above when it was the last, or the search field when none is left.
            function deleteRow(row, byKeyboard) {
                vm.deleteRows([row])
                if (!byKeyboard)
                    return
                Qt.callLater(() => {
                    if (list.count === 0) {
                        search.forceActiveFocus(Qt.TabFocusReason)
                        return
                    }
                    const next = Math.min(row, list.count - 1)
                    list.positionViewAtIndex(next, ListView.Contain)
                    const item = list.itemAtIndex(next)
                    if (item)
                        item.focusFirstAction()
                })
            }
            header: ColumnLayout {
                width: list.width
                spacing: 0
                CardSurface {
                    objectName: "history.summaryCard"
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    Layout.topMargin: 12
                    Layout.bottomMargin: 8
                    radius: 18
                    elevated: false
                    implicitHeight: summary.implicitHeight + 28
                    RowLayout {
                        id: summary
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 14
                        Rectangle {
                            implicitWidth: 50
                            implicitHeight: 50
                            radius: 16
                            color: QuorvelColor.alpha(QuorvelColor.ember, 0.14)
                            SymbolIcon {
                                anchors.centerIn: parent
                                name: "text.page.badge.magnifyingglass"
                                size: 24
                                color: QuorvelColor.ember
                            }
                        }
                        ColumnLayout {
                            spacing: 3
                            Layout.fillWidth: true
                            Text {
                                objectName: "history.summaryTitle"
                                text: vm.summaryTitle
                                font: QuorvelFont.style("headline")
                                color: QuorvelColor.textPrimary
                            }
                            Text {
                                text: vm.favoritesCaption
                                font: QuorvelFont.style("caption")
                                color: QuorvelColor.textSecondary
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
                FilterSummaryRow {
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    Layout.topMargin: 8
                    Layout.bottomMargin: 8
                }
            }
            delegate: HistoryEntryRow {
                id: rowItem
                required property int index
                required property var modelData
                entry: modelData
                width: list.width - 40
                x: 20
                onToggleFavorite: vm.toggleFavorite(modelData.entryId)
                onEdit: editPopup.openFor(modelData.entryId)
                onCopy: vm.copyEntry(modelData.entryId)
                TapHandler {
                    acceptedButtons: Qt.RightButton
                    onTapped: { rowMenu.byKeyboard = false; rowMenu.popup() }
                }
                // The keyboard's delete gesture: Delete on any of the row's buttons, and the menu
                // key (or Shift+F10) for the same menu a right click opens.
                Keys.onDeletePressed: list.deleteRow(rowItem.index, true)
                Keys.onMenuPressed: rowMenu.openByKeyboard()
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)) {
                        rowMenu.openByKeyboard()
                        event.accepted = true
                    }
                }
                Menu {
                    id: rowMenu
                    objectName: "row.menu"
                    property bool byKeyboard: false
                    function openByKeyboard() {
                        byKeyboard = true
                        popup(rowItem, rowItem.width - width, 0)
                        currentIndex = 0 // opened from the keyboard: Enter deletes at once
                    }
                    MenuItem {
                        objectName: "row.delete"
                        text: qsTr("Delete")
                        onTriggered: list.deleteRow(rowItem.index, rowMenu.byKeyboard)
                        Accessible.onPressAction: if (enabled) clicked()
                    }
                }
            }
        }
    }

    component FilterSummaryRow: RowLayout {
        Text {
            objectName: "history.resultSummary"
            text: vm.resultSummary
            font: QuorvelFont.style("caption")
            color: QuorvelColor.textSecondary
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        RowLayout {
            visible: vm.showingFavoritesOnly
            spacing: 4
            SymbolIcon { name: "star.fill"; size: 12; color: view.favoriteYellow }
            Text {
                text: qsTr("Favorites only")
                font: QuorvelFont.style("caption")
                color: view.favoriteYellow
            }
        }
    }

    Popup {
        id: clearDialog
        objectName: "history.clearConfirm"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 400
        padding: 20
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.35) }
        background: Rectangle {
            color: QuorvelColor.paper
            radius: 12
            border.color: QuorvelColor.hairline
        }
        contentItem: ColumnLayout {
            spacing: 12
            Text {
                text: qsTr("Clear all history?")
                font: QuorvelFont.style("headline")
                color: QuorvelColor.textPrimary
                Accessible.role: Accessible.Heading
            }
            Text {
                text: vm.clearConfirmMessage
                wrapMode: Text.Wrap
                color: QuorvelColor.textSecondary
                font: QuorvelFont.style("body")
                Layout.fillWidth: true
            }
            RowLayout {
                spacing: 8
                Layout.topMargin: 4
                Item { Layout.fillWidth: true }
                QuorvelButton {
                    text: qsTr("Cancel")
                    focus: true
                    onClicked: clearDialog.close()
                }
                QuorvelButton {
                    objectName: "history.clearConfirm.clear"
                    text: qsTr("Clear All")
                    prominent: true
                    onClicked: { vm.clearAll(); clearDialog.close() }
                }
            }
        }
    }

    Popup {
        id: editPopup
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        padding: 0
        width: Math.max(400, Math.min(560, view.width - 40))
        height: Math.max(320, Math.min(480, view.height - 40))
        closePolicy: Popup.NoAutoClose
        background: Rectangle {
            color: QuorvelColor.paper
            radius: 12
            border.color: QuorvelColor.hairline
        }
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.35) }
        property string entryId
        function openFor(id) { entryId = id; open() }
        contentItem: Loader {
            active: editPopup.opened || editPopup.visible
            sourceComponent: EditEntrySheet {
                entryId: editPopup.entryId
                onClosed: editPopup.close()
            }
        }
    }

    Rectangle {
        id: toast
        function show(text) { toastText.text = text; opacity = 1; toastTimer.restart() }
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 20
        width: toastText.implicitWidth + 28
        height: toastText.implicitHeight + 14
        radius: height / 2
        color: QuorvelColor.ember
        opacity: 0
        visible: opacity > 0
        Behavior on opacity { enabled: !Appearance.reduceMotion; NumberAnimation { duration: 200 } }
        Text { id: toastText; anchors.centerIn: parent; color: "white"; font: QuorvelFont.style("caption", Font.DemiBold) }
        Timer { id: toastTimer; interval: 1800; onTriggered: toast.opacity = 0 }
    }
}
