import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.Design
import Quorvel.MainWindow

// The refinement styles as chips; the selected one is filled, the one being re-applied spins.
ColumnLayout {
    id: root
    required property DictationViewModel model
    spacing: 10

    RowLayout {
        spacing: 6
        Layout.topMargin: 4
        Caption { text: qsTr("Polish as") }
        Text {
            objectName: "style.rail.suffix"
            visible: text.length > 0
            text: root.model.railSuffix
            color: root.model.isExternalRefinementActive ? QuorvelColor.ember : QuorvelColor.textSecondary
            font: QuorvelFont.interface(10, Font.Medium)
        }
    }

    // The keyboard's chip is scrolled into view (a short window at 2x shows only some).
    FocusScroller { flickable: railScroll.contentItem }
    ScrollView {
        id: railScroll
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredWidth: 200
        Layout.preferredHeight: 300
        clip: true
        ScrollBar.vertical.policy: ScrollBar.AlwaysOff
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        contentWidth: availableWidth
        ColumnLayout {
            width: parent.width
            spacing: 4
            enabled: !root.model.railLocked
            opacity: root.model.railLocked ? 0.5 : 1
            Behavior on opacity { NumberAnimation { duration: 180; easing.type: Easing.OutQuad } }
            Repeater {
                model: root.model.styleChips
                AbstractButton {
                    id: chip
                    required property var modelData
                    objectName: "style.chip." + modelData.raw
                    Layout.fillWidth: true
                    implicitHeight: Math.max(36, content.implicitHeight + 8)
                    focusPolicy: Qt.StrongFocus
                    hoverEnabled: true
                    checkable: false
                    Accessible.role: Accessible.RadioButton
                    Accessible.checkable: true
                    Accessible.checked: modelData.selected
                    Accessible.name: modelData.accessibleName
                    Accessible.onPressAction: if (chip.enabled) chip.clicked()
                    Accessible.onToggleAction: if (chip.enabled) chip.clicked()
                    Keys.onReturnPressed: root.model.chooseStyle(modelData.raw)
                    onClicked: root.model.chooseStyle(modelData.raw)
                    background: Rectangle {
                        radius: 10
                        color: chip.modelData.selected ? QuorvelColor.accentFill
                            : chip.modelData.restyling ? QuorvelColor.alpha(QuorvelColor.ember, 0.1)
                            : chip.hovered ? QuorvelColor.alpha(QuorvelColor.textPrimary, 0.05) : "transparent"
                        gradient: chip.modelData.selected ? selectedGradient : null
                        border.width: chip.visualFocus ? 2 : (chip.modelData.restyling && !chip.modelData.selected ? 1 : 0)
                        border.color: chip.visualFocus ? QuorvelColor.goldText : QuorvelColor.alpha(QuorvelColor.ember, 0.3)
                        Gradient {
                            id: selectedGradient
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: QuorvelColor.accentFill }
                            GradientStop { position: 1; color: QuorvelColor.alpha(QuorvelColor.accentFill, 0.85) }
                        }
                    }
                    contentItem: RowLayout {
                        id: content
                        spacing: 10
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 12
                        Item {
                            Layout.preferredWidth: 20
                            Layout.preferredHeight: 20
                            SymbolIcon {
                                anchors.centerIn: parent
                                visible: !chip.modelData.restyling
                                name: chip.modelData.symbol
                                size: 16
                                color: chip.modelData.selected ? "white" : QuorvelColor.muted
                            }
                            Spinner {
                                anchors.centerIn: parent
                                width: 14
                                height: 14
                                visible: chip.modelData.restyling
                                color: chip.modelData.selected ? "white" : QuorvelColor.ember
                            }
                        }
                        Text {
                            text: chip.modelData.name
                            color: chip.modelData.selected ? "white" : QuorvelColor.textPrimary
                            font: QuorvelFont.interface(13, chip.modelData.selected ? Font.DemiBold : Font.Normal)
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }
}
