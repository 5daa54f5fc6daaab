import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI
import Quorvel.Settings
import Quorvel.Shell

// History retention and suggestions, usage, startup, About and storage.
Column {
    id: root
    required property var model
    signal showWhatsNew
    signal showAcknowledgements
    width: parent ? parent.width : 480
    spacing: 18

    component ToggleRow: Row {
        property alias checked: toggle.checked
        property string label
        signal toggled(bool checked)
        width: parent ? parent.width : 400
        spacing: 12
        Toggle {
            id: toggle
            Accessible.name: parent.label
            onToggled: parent.toggled(checked)
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - toggle.width - 12
            wrapMode: Text.Wrap
            text: parent.label
            color: QuorvelColor.textPrimary
            font: QuorvelFont.interface(14)
        }
    }
    component ValueRow: Item {
        property string symbol
        property string label
        property string value
        width: parent ? parent.width : 400
        height: labelRow.implicitHeight
        Row {
            id: labelRow
            spacing: 8
            SymbolIcon { name: parent.parent.symbol; size: 14; color: QuorvelColor.muted }
            Text { text: parent.parent.label; color: QuorvelColor.textPrimary; font: QuorvelFont.interface(14) }
        }
        Text {
            anchors.right: parent.right
            text: parent.value
            color: QuorvelColor.muted
            font: QuorvelFont.interface(14)
        }
    }

    SettingsSection {
        header: qsTr("History & Smart Suggestions")
        footer: qsTr("History entries older than the selected period are removed on launch. Smart suggestions show a banner recommending a different style based on the content of your transcript.")
        Picker {
            label: qsTr("Keep history for")
            options: [{ value: 0, title: qsTr("Forever"), detail: "" }, { value: 7, title: qsTr("7 days"), detail: "" },
                      { value: 30, title: qsTr("30 days"), detail: "" }, { value: 90, title: qsTr("90 days"), detail: "" }]
            value: VostrimaneSettings.historyExpiryDays
            onPicked: value => root.model.historyExpiryChanged(value)
        }
        ToggleRow {
            label: qsTr("Suggest style for detected content")
            checked: VostrimaneSettings.suggestAutoStyle
            onToggled: checked => VostrimaneSettings.suggestAutoStyle = checked
        }
    }

    SettingsSection {
        visible: VostrimaneSettings.lifetimeDictationSessions >= 1
        header: qsTr("Your Usage")
        footer: qsTr("Estimated against typing at 60 words per minute. These numbers stay on this device and are never sent anywhere.")
        ValueRow { symbol: "text.alignleft"; label: qsTr("Words dictated"); value: Number(VostrimaneSettings.lifetimeWordsDictated).toLocaleString(Qt.locale(), "f", 0) }
        ValueRow { symbol: "waveform"; label: qsTr("Sessions"); value: Number(VostrimaneSettings.lifetimeDictationSessions).toLocaleString(Qt.locale(), "f", 0) }
        ValueRow { symbol: "clock.badge.checkmark"; label: qsTr("Time saved"); value: root.model.timeSaved }
    }

    SettingsSection {
        header: qsTr("Startup")
        footer: qsTr("Recommended for daily use. With this on, Quorvel is always one Ctrl+Super press away — you never have to launch it manually.")
        ToggleRow {
            objectName: "settings.launchAtLogin"
            label: qsTr("Open Quorvel at login")
            checked: root.model.launchAtLogin
            onToggled: checked => root.model.setLaunchAtLogin(checked)
        }
        Caption {
            visible: root.model.launchAtLogin
            text: qsTr("Quorvel stays in the tray at login. The main window opens only when you summon it.")
        }
        Caption {
            visible: root.model.launchAtLoginError !== undefined && root.model.launchAtLoginError !== null
            text: root.model.launchAtLoginError || ""
            color: QuorvelColor.warningText
        }
    }

    SettingsSection {
        objectName: "settings.hud"
        visible: root.model.hudAvailable
        header: qsTr("Floating pill")
        footer: qsTr("Choose where the floating dictation pill sits at the top of the screen. Below the top bar, centred, is the default.")
        Picker {
            objectName: "settings.hudAnchor"
            // Named as the section is on Linux: a floating pill, not a menu-bar HUD.
            label: qsTr("Pill position")
            options: [{ value: 0, title: qsTr("Below the top bar"), detail: "" },
                      { value: 1, title: qsTr("Top-left corner"), detail: "" }]
            value: root.model.hudAnchor
            onPicked: value => root.model.chooseHudAnchor(value)
        }
        Item {
            width: parent ? parent.width : 400
            implicitHeight: Math.max(hudHint.implicitHeight, hudReset.implicitHeight)
            SymbolIcon {
                id: hudInfo
                anchors.verticalCenter: parent.verticalCenter
                name: "info.circle"; size: 13; color: QuorvelColor.textSecondary
            }
            Caption {
                id: hudHint
                anchors.left: hudInfo.right
                anchors.leftMargin: 8
                anchors.right: hudReset.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("You can also drag the pill — it snaps to the nearer of the two positions.")
            }
            QuorvelButton {
                id: hudReset
                objectName: "settings.hudReset"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Reset")
                onClicked: root.model.resetHudAnchor()
            }
        }
    }

    SettingsSection {
        header: qsTr("About")
        footer: qsTr("Open-source licenses and model attributions.")
        Button {
            visible: root.model.newestReleaseVersion !== undefined && root.model.newestReleaseVersion !== null
            objectName: "settings.whatsNew"
            text: qsTr("What's New") + "  ·  " + (root.model.newestReleaseVersion || "")
            flat: true
            onClicked: root.showWhatsNew()
        }
        Button {
            text: qsTr("About && Acknowledgements") // "&&": a single "&" marks a shortcut letter
            Accessible.name: text.replace("&&", "&")
            flat: true
            onClicked: root.showAcknowledgements()
        }
        Repeater {
            model: [
                { label: qsTr("Visit %1").arg(AboutInfo.websiteURL.toString().replace("https://", "").replace(/\/$/, "")), url: AboutInfo.websiteURL },
                { label: qsTr("Privacy Policy"), url: AboutInfo.privacyPolicyURL },
                { label: qsTr("Terms of Service"), url: AboutInfo.termsOfServiceURL },
                { label: qsTr("License Agreement (EULA)"), url: AboutInfo.eulaURL }
            ]
            LinkButton {
                required property var modelData
                text: modelData.label
                url: modelData.url
            }
        }
        Caption {
            text: AboutInfo.copyrightLine()
        }
    }

    SettingsSection {
        header: qsTr("Data & Storage")
        Column {
            spacing: 2
            Text { text: qsTr("Model cache"); color: QuorvelColor.textPrimary; font: QuorvelFont.interface(12) }
            Text {
                objectName: "settings.cacheLocation"
                text: root.model.cacheLocation
                color: QuorvelColor.textSecondary
                font: QuorvelFont.mono(11)
            }
        }
        QuorvelButton {
            objectName: "settings.reclaimCache"
            text: qsTr("Reclaim Whisper Model Cache")
            enabled: !root.model.busy && root.model.whisperCacheExists
            onClicked: root.model.reclaimWhisperCache()
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: root.model.reclaimHelp
            Accessible.description: root.model.reclaimHelp
        }
        Caption {
            objectName: "settings.reclaimed"
            visible: root.model.reclaimedText.length > 0
            text: root.model.reclaimedText
        }
        QuorvelButton {
            objectName: "settings.general.clearHistory"
            text: qsTr("Clear transcript history…")
            enabled: !root.model.busy
            onClicked: root.model.showingHistoryClearConfirm = true
            Accessible.description: qsTr("Deletes every saved dictation after a confirmation")
        }
        Caption {
            visible: root.model.busy
            text: qsTr("Available once the current recording has been processed.")
        }
    }
}
