#pragma once

class QObject;

namespace quorvel {

class NotchHUDSignals;

/// Keeps `signals` in step with objects that publish the dictation state as Qt properties: the
/// coordinator's `isRecording`, `isProcessing`, `lastError` (optional text), `recordingDuration`,
/// `activeLongSession` and its `silenceCountdownChanged(double)` signal, and the pipeline's
/// `processedText` and `currentTranscription`. The pill's toggle and cancel call the coordinator's
/// `toggleRecording` and `requestCancelRecording`/`cancelRecording`. The text injector's
/// `lastInjectionFailed` and `lastInjectionAccessibilityDenied` turning true report a failed paste,
/// each change of its `lastInjectionWasClipboardOnly` one clipboard-only delivery; the audio
/// engine's `audioLevel` feeds the waveform. A missing object or property is left out.
void followPublishedState(NotchHUDSignals &signals, QObject *coordinator, QObject *pipeline,
                          QObject *injector = nullptr, QObject *audioEngine = nullptr);

} // namespace quorvel
