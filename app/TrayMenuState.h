#pragma once

#include <QString>

#include <optional>

namespace quorvel {

/// What the tray item shows, as a pure function of the dictation state, so the icon, the menu and
/// the window's "Dictation" commands always agree.
struct TrayInputs
{
    bool isRecording = false;
    bool isProcessing = false;
    bool pipelineReady = false;
    bool reduceMotion = false;
    QString engineName;  // "Parakeet" or the Whisper model's display name
    QString styleName;   // the refinement style's display name
    /// How to start a dictation (the shortcut hint's menu line); empty when nothing starts one.
    QString shortcutHint;
};

struct TrayMenuState
{
    enum class Icon { recording, processing, idleReady, loading };
    Icon icon = Icon::loading;
    QString iconAccessibleLabel;
    QString dictationTitle;
    bool dictationEnabled = true;
    QString dictationHelp;
    bool showsCancelProcessing = false;
    QString styleLine;
};

TrayMenuState trayMenuState(const TrayInputs &inputs);

} // namespace quorvel
