import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI
import Quorvel.Settings
import Quorvel.Model

// The language-model tier, speaker separation, the style with its instruction or examples, and
// the per-app style memory.
Column {
    id: root
    required property var model
    width: parent ? parent.width : 480
    spacing: 18

    component Notice: Row {
        property string symbol
        property var text
        property color tint: QuorvelColor.warningTone
        visible: text !== undefined && text !== null
        width: parent ? parent.width : 400
        spacing: 6
        SymbolIcon {
            name: parent.symbol
            size: 12
            color: parent.tint
        }
        Caption {
            width: parent.width - 20
            text: parent.text || ""
            color: parent.tint
        }
    }

    SettingsSection {
        header: qsTr("AI refinement")
        footer: qsTr("Fast keeps up with everyday dictation; Quality produces higher-quality rewrites but is noticeably slower and needs more disk space, RAM, and a one-time download.")
        Row {
            width: parent.width
            spacing: 12
            Toggle {
                id: refinementSwitch
                checked: VostrimaneSettings.gemmaEnabled
                onToggled: VostrimaneSettings.gemmaEnabled = checked
                Accessible.name: qsTr("AI refinement")
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Refine transcripts with the on-device language model")
                color: QuorvelColor.textPrimary
                font: QuorvelFont.interface(14)
            }
        }
        Repeater {
            model: root.model.tierCards
            PickerCard {
                required property var modelData
                width: parent.width
                title: modelData.title
                tradeoff: modelData.tradeoff
                cost: modelData.cost
                isSelected: modelData.selected
                isRecommended: modelData.recommended
                onActivated: root.model.selectModel(modelData.model)
            }
        }
        Caption {
            text: root.model.tierDescription
        }
        Notice {
            symbol: "exclamationmark.triangle.fill"
            text: root.model.memoryNotice
        }
        Notice {
            symbol: "internaldrive"
            text: root.model.diskNotice
        }
        ModelFailureNotice {
            text: VostrimaneSettings.gemmaDisabledReason
            offersRetry: root.model.offersLanguageModelRetry
            retryName: "refinement.retryDownload"
            onRetry: root.model.retryLanguageModel()
        }
        ModelReloadStatus {
            deferredMessage: root.model.deferredMessage
            error: root.model.reloadError
        }
    }

    SettingsSection {
        header: qsTr("Speaker separation")
        Row {
            width: parent.width
            spacing: 12
            Toggle {
                checked: VostrimaneSettings.speakerSeparationEnabled
                onToggled: VostrimaneSettings.speakerSeparationEnabled = checked
                Accessible.name: qsTr("Speaker separation")
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Speaker separation")
                color: QuorvelColor.textPrimary
                font: QuorvelFont.interface(14)
            }
        }
        Caption {
            text: qsTr("Labels who said what in Meeting Notes — on this computer, nothing leaves your device. One-time download.")
        }
        Notice {
            symbol: "exclamationmark.triangle.fill"
            text: VostrimaneSettings.speakerLabelsOffReason
        }
    }

    SettingsSection {
        header: qsTr("Refinement style")
        footer: qsTr("The style controls the tone and structure of the rewrite — not the vocabulary or facts. Switch anytime without re-recording.")
        Picker {
            label: qsTr("Style")
            options: root.model.styleOptions
            value: VostrimaneSettings.style
            onPicked: value => VostrimaneSettings.style = value
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: root.model.styleSummary
            color: QuorvelColor.secondaryLabel
            font: QuorvelFont.interface(15)
        }
    }

    SettingsSection {
        id: instructionSection
        readonly property bool custom: VostrimaneSettings.style === Quorvel.RefinementStyle.custom
        header: custom ? qsTr("Custom instruction") : qsTr("How %1 works").arg(root.model.styleOptions[VostrimaneSettings.style].title)
        footer: custom ? qsTr("This text is sent to the refinement model as the system instruction. The transcript is appended after \"Input:\". Include a one-shot example for best results.")
                       : qsTr("Quorvel uses a tuned instruction for this style. Switch to “Custom…” to write your own.")
        TextArea {
            visible: instructionSection.custom
            width: parent.width
            height: Math.max(200, implicitHeight)
            wrapMode: TextEdit.Wrap
            font.family: QuorvelFont.mono(13).family
            text: VostrimaneSettings.customInstruction
            onTextChanged: if (text !== VostrimaneSettings.customInstruction) VostrimaneSettings.customInstruction = text
            Accessible.name: qsTr("Custom instruction")
            objectName: "style.custom.editor"
        }
        QuorvelButton {
            visible: instructionSection.custom
            text: qsTr("Reset to default")
            onClicked: root.model.resetCustomInstruction()
        }
        Repeater {
            model: instructionSection.custom ? [] : root.model.styleExamples
            Rectangle {
                required property var modelData
                width: parent.width
                height: example.implicitHeight + 20
                radius: 8
                color: QuorvelColor.alpha(QuorvelColor.muted, 0.08)
                Accessible.role: Accessible.StaticText
                Accessible.name: qsTr("You dictate: %1. Quorvel writes: %2").arg(modelData.input).arg(modelData.output)
                Column {
                    id: example
                    x: 10
                    y: 10
                    width: parent.width - 20
                    spacing: 6
                    Caption { text: qsTr("You dictate"); font: QuorvelFont.style("caption2", Font.DemiBold) }
                    Text { width: parent.width; wrapMode: Text.Wrap; text: modelData.input; color: QuorvelColor.textPrimary; font: QuorvelFont.interface(15) }
                    SymbolIcon { name: "arrow.down"; size: 11; color: QuorvelColor.muted }
                    Caption { text: qsTr("Quorvel writes"); color: QuorvelColor.ember; font: QuorvelFont.style("caption2", Font.DemiBold) }
                    Text { width: parent.width; wrapMode: Text.Wrap; text: modelData.output; color: QuorvelColor.textPrimary; font: QuorvelFont.interface(15) }
                }
            }
        }
    }

    SettingsSection {
        header: qsTr("Per-app memory")
        footer: qsTr("When enabled, Quorvel remembers the last refinement style you used in each app and restores it automatically next time you dictate from that app.")
        Row {
            width: parent.width
            spacing: 12
            Toggle {
                checked: VostrimaneSettings.perAppStyleMemoryEnabled
                onToggled: VostrimaneSettings.perAppStyleMemoryEnabled = checked
                Accessible.name: qsTr("Remember style per app")
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Remember style per app")
                color: QuorvelColor.textPrimary
                font: QuorvelFont.interface(14)
            }
        }
        Repeater {
            model: root.model.perAppRows
            Item {
                required property var modelData
                width: parent.width
                height: appName.implicitHeight
                Text { id: appName; text: modelData.app; color: QuorvelColor.textPrimary; font: QuorvelFont.interface(15) }
                Text { anchors.right: parent.right; text: modelData.style; color: QuorvelColor.secondaryLabel; font: QuorvelFont.interface(15) }
            }
        }
    }
}
