#include "app/TrayMenuState.h"

namespace quorvel {

TrayMenuState trayMenuState(const TrayInputs &in)
{
    TrayMenuState state;
    if (in.isRecording) {
        state.icon = TrayMenuState::Icon::recording;
        state.iconAccessibleLabel = QStringLiteral("Recording…");
        state.dictationTitle = QStringLiteral("Stop Dictation");
    } else if (in.isProcessing) {
        state.icon = TrayMenuState::Icon::processing;
        state.iconAccessibleLabel = QStringLiteral("Processing…");
        state.dictationTitle = QStringLiteral("Processing…");
        state.dictationEnabled = false;
        state.showsCancelProcessing = true;
    } else if (!in.pipelineReady && in.setupError) {
        // Setup ended: nothing is loading any more, and the next take (or Retry) tries again.
        state.icon = TrayMenuState::Icon::setupFailed;
        state.iconAccessibleLabel = QStringLiteral("Quorvel — setup failed");
        state.toolTip = state.iconAccessibleLabel + QLatin1Char('\n') + *in.setupError;
        state.dictationTitle = QStringLiteral("Start Dictation");
    } else {
        state.icon = in.pipelineReady ? TrayMenuState::Icon::idleReady : TrayMenuState::Icon::loading;
        state.iconAccessibleLabel = in.pipelineReady ? QStringLiteral("Quorvel") : QStringLiteral("Quorvel — loading…");
        state.dictationTitle = QStringLiteral("Start Dictation");
    }
    state.dictationHelp = QStringLiteral("Speech: ") + in.engineName + QStringLiteral(" · Style: ") + in.styleName;
    state.styleLine = in.shortcutHint.isEmpty() ? in.styleName : in.styleName + QStringLiteral(" · ") + in.shortcutHint;
    return state;
}

} // namespace quorvel
