import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI

// A labelled menu picker over [{ value, title, detail }]; `picked` reports a choice by the user.
Item {
    id: root
    property string label
    property var options: []
    property int value: 0
    signal picked(int value)
    width: parent ? parent.width : 400
    implicitHeight: Math.max(labelText.implicitHeight, box.implicitHeight)

    function indexOf(v) {
        for (let i = 0; i < options.length; ++i)
            if (options[i].value === v)
                return i
        return -1
    }

    Text {
        id: labelText
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width - box.width - 12
        wrapMode: Text.Wrap
        text: root.label
        color: root.enabled ? QuorvelColor.textPrimary : QuorvelColor.muted
        font: QuorvelFont.interface(14)
    }
    ComboBox {
        id: box
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(300, root.width * 0.55)
        model: root.options
        textRole: "title"
        currentIndex: root.indexOf(root.value)
        Accessible.name: root.label
        background: Rectangle {
            implicitHeight: 30
            radius: 6
            color: box.pressed ? QuorvelColor.alpha(QuorvelColor.ember, 0.16) : QuorvelColor.alpha(QuorvelColor.ember, 0.07)
            border.width: box.activeFocus ? 2 : 1
            border.color: box.activeFocus ? QuorvelColor.ember : QuorvelColor.alpha(QuorvelColor.ember, 0.25)
        }
        contentItem: Text {
            leftPadding: 10
            rightPadding: box.indicator.width + 6
            text: box.displayText
            color: QuorvelColor.textPrimary
            font: QuorvelFont.interface(14)
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        onActivated: index => {
            if (root.options[index].value !== root.value)
                root.picked(root.options[index].value)
        }
        // The list holds the options only while it is open: one still holding them as the pane
        // went away crashed the application once a screen reader had read them.
        popup: Popup {
            y: box.height
            width: box.width
            height: Math.min(contentItem.implicitHeight, box.Window.height - topMargin - bottomMargin)
            topMargin: 6
            bottomMargin: 6
            padding: 1
            contentItem: ListView {
                clip: true
                implicitHeight: contentHeight
                model: box.popup.visible ? box.delegateModel : null
                currentIndex: box.highlightedIndex
                highlightMoveDuration: 0
                ScrollIndicator.vertical: ScrollIndicator {}
            }
            background: Rectangle {
                color: QuorvelColor.paper
                radius: 6
                border.width: 1
                border.color: QuorvelColor.alpha(QuorvelColor.ember, 0.25)
            }
        }
        delegate: ItemDelegate {
            id: option
            required property var modelData
            required property int index
            width: box.width
            // Read by name, and picked by the press action as by a click.
            text: modelData.title
            Accessible.name: modelData.title
            Accessible.description: modelData.detail
            Accessible.onPressAction: option.clicked()
            contentItem: Column {
                spacing: 2
                Text {
                    text: modelData.title
                    color: QuorvelColor.textPrimary
                    font: QuorvelFont.interface(14)
                }
                Text {
                    visible: modelData.detail.length > 0
                    width: box.width - 24
                    wrapMode: Text.Wrap
                    text: modelData.detail
                    color: QuorvelColor.secondaryLabel
                    font: QuorvelFont.style("caption")
                }
            }
            highlighted: box.highlightedIndex === index
            // A light accent tint under the row's own colours: text keeps its contrast.
            background: Rectangle {
                color: highlighted ? QuorvelColor.alpha(QuorvelColor.ember, 0.16) : "transparent"
                radius: 4
            }
        }
    }
}
