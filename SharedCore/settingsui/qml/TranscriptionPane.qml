import QtQuick
import QtQuick.Controls
import Quorvel.Design
import Quorvel.SettingsUI
import Quorvel.Settings
import Quorvel.Model

// The speech engine, the Whisper variant, the language and Tamil's output mode.
Column {
    id: root
    required property var model
    property bool migrationBannerDismissed: false
    width: parent ? parent.width : 480
    spacing: 18

    readonly property bool whisper: VostrimaneSettings.transcriptionEngine === Quorvel.TranscriptionEngine.whisper
    readonly property bool englishOnly: whisper && VostrimaneSettings.whisperModel === Quorvel.WhisperModel.distilLargeV3
    readonly property bool tamil: VostrimaneSettings.transcriptionLanguage === Quorvel.TranscriptionLanguage.tamil

    component Banner: Rectangle {
        id: banner
        property string symbol
        property string heading
        property string text
        signal dismissed
        width: parent ? parent.width : 400
        height: bannerRow.implicitHeight + 16
        radius: 8
        color: QuorvelColor.alpha(QuorvelColor.ember, 0.08)
        Row {
            id: bannerRow
            x: 8
            y: 8
            width: parent.width - 16
            spacing: 10
            SymbolIcon {
                name: banner.symbol
                size: 14
                color: QuorvelColor.ember
            }
            Column {
                width: parent.width - 60
                spacing: 4
                Text {
                    visible: banner.heading.length > 0
                    text: banner.heading
                    color: QuorvelColor.textPrimary
                    font: QuorvelFont.style("subheadline", Font.DemiBold)
                }
                Caption {
                    text: banner.text
                }
            }
            ToolButton {
                text: Symbols.glyph("xmark")
                font.family: Symbols.fontFamily
                Accessible.name: qsTr("Dismiss notice")
                Accessible.onPressAction: if (enabled) clicked()
                onClicked: banner.dismissed()
            }
        }
    }

    SettingsSection {
        header: qsTr("Transcription engine")
        footer: qsTr("Parakeet is the fastest option for English and the European languages. Whisper supports many more languages, including Tamil and other multilingual modes. A model that isn't on this computer yet is downloaded once, the first time it's needed.")
        Banner {
            visible: VostrimaneSettings.macParakeetMigrationApplied && !root.migrationBannerDismissed
            symbol: "sparkles"
            heading: qsTr("Switched to Parakeet for faster dictation")
            text: qsTr("Quorvel now uses NVIDIA Parakeet by default — much faster than Whisper for English. Pick Whisper below if you need Tamil, Hindi, Arabic, or other non-European languages.")
            onDismissed: root.migrationBannerDismissed = true
        }
        Picker {
            objectName: "settings.transcription.engine"
            label: qsTr("Transcription Engine")
            options: root.model.engineOptions
            value: VostrimaneSettings.transcriptionEngine
            onPicked: value => {
                VostrimaneSettings.transcriptionEngine = value
                root.model.requestModelReload("engine")
            }
        }
        ModelReloadStatus {
            deferredMessage: root.model.deferredMessage
            error: root.model.reloadError
        }
        StatusRow {
            objectName: "settings.transcription.speechModel"
            visible: root.model.speechModel.title.length > 0
            status: root.model.speechModel
        }
        ModelFailureNotice {
            // A failed reload says it just above.
            text: root.model.reloadError === null || root.model.reloadError === undefined ? root.model.speechModel.failure : null
            offersRetry: root.model.speechModel.offersRetry === true
            retryName: "settings.transcription.retryDownload"
            onRetry: root.model.retrySpeechModel()
        }
    }

    SettingsSection {
        header: qsTr("Speech recognition")
        footer: root.whisper
                ? qsTr("Changing the transcription quality triggers a one-time download. Models are cached on this computer and reused on later launches. Specifying a language skips auto-detection and improves accuracy. Tamil output mode supports either Tamil script or English translation.")
                : qsTr("Pick the language you'll dictate in. Languages Parakeet can't transcribe automatically switch to Whisper.")
        Banner {
            visible: VostrimaneSettings.engineLanguageSwitchNotice !== null && VostrimaneSettings.engineLanguageSwitchNotice !== undefined
            symbol: "info.circle"
            text: VostrimaneSettings.engineLanguageSwitchNotice || ""
            onDismissed: root.model.dismissLanguageSwitchNotice()
        }
        // Shown with either engine, so a size that is on this computer can be chosen before
        // switching to Whisper.
        Picker {
            objectName: "settings.transcription.whisperModel"
            label: root.whisper ? qsTr("Transcription Model Quality") : qsTr("Whisper Model Quality")
            options: root.model.whisperOptions
            value: VostrimaneSettings.whisperModel
            onPicked: value => {
                VostrimaneSettings.whisperModel = value
                root.model.whisperModelChanged(value)
            }
        }
        Picker {
            objectName: "settings.transcription.language"
            label: qsTr("Language")
            enabled: !root.englishOnly
            options: root.model.languageOptions
            value: VostrimaneSettings.transcriptionLanguage
            onPicked: value => {
                VostrimaneSettings.transcriptionLanguage = value
                root.model.requestModelReload("language")
            }
        }
        // An English-only model writes English whatever is chosen here: the picker goes, the
        // caption below says why.
        Picker {
            visible: root.whisper && !root.englishOnly
            label: qsTr("Transcription Output")
            enabled: root.tamil
            options: root.model.outputOptions
            value: VostrimaneSettings.transcriptionOutput
            onPicked: value => VostrimaneSettings.transcriptionOutput = value
        }
        Caption {
            visible: root.englishOnly
            text: qsTr("This model is English-only. Choose a multilingual model above to dictate in another language or use Tamil output options.")
        }
        Caption {
            visible: root.whisper && root.tamil && !root.englishOnly
            text: qsTr("Speak Tamil → choose “Original language” for Tamil script or “Translate to English” for English text.")
                  + (VostrimaneSettings.whisperModel === Quorvel.WhisperModel.largeV3Turbo ? "" : " " + qsTr("For best Tamil quality, use Large v3 Turbo (Multilingual)."))
        }
        Caption {
            visible: !root.whisper
            text: qsTr("Parakeet auto-detects English and 24 other European languages. Choosing a language Parakeet doesn't support (such as Tamil, Hindi, or Arabic) switches dictation to Whisper automatically.")
        }
    }
}
