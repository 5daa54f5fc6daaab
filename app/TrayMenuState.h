#pragma once

#include <QString>

#include <optional>

namespace quorvel {

/// What the tray item shows, as a pure function of the dictation state, so the icon, the menu and
/// the window's "Dictation" commands always agree.
struct TrayInputs {
    bool isRecording = false;
    bool isProcessing = false;
    bool pipelineReady = false;
    /// Why the pipeline's last setup failed; none while it is ready or setting up.
    std::optional<QString> setupError;
    bool reduceMotion = false;
    QString engineName; // "Parakeet" or the Whisper model's display name
    QString styleName; // the refinement style's display name
    /// How to start a dictation (the shortcut hint's menu line); empty when nothing starts one.
    QString shortcutHint;
};

struct TrayMenuState {
    enum class Icon { recording, processing, idleReady, loading, setupFailed };
    Icon icon = Icon::loading;
    QString iconAccessibleLabel;
    /// The tray's tooltip when it says more than the label (the cause of a failed setup).
    QString toolTip;
    QString dictationTitle;
    bool dictationEnabled = true;
    QString dictationHelp;
    bool showsCancelProcessing = false;
    QString styleLine;
};

TrayMenuState trayMenuState(const TrayInputs &inputs);

} // namespace quorvel
