#pragma once

#include <QString>

// Keys of the standard suite (and of the vocabulary suite, where noted) that the settings own.
namespace quorvel::settingskeys {

inline const QString autoPaste = QStringLiteral("Vostrimane.autoPaste");
inline const QString gemmaEnabled = QStringLiteral("Vostrimane.gemmaEnabled");
inline const QString wifiOnlyModelDownload = QStringLiteral("Vostrimane.wifiOnlyModelDownload");
inline const QString hasCompletedOnboarding = QStringLiteral("Vostrimane.hasCompletedOnboarding");
inline const QString hasCompletedFirstDictation = QStringLiteral("Vostrimane.hasCompletedFirstDictation");
inline const QString hasShownRefinementReadyToast = QStringLiteral("Vostrimane.hasShownRefinementReadyToast");
inline const QString noiseGateEnabled = QStringLiteral("Vostrimane.noiseGateEnabled");
inline const QString lowVoiceBoostEnabled = QStringLiteral("Vostrimane.lowVoiceBoostEnabled");
inline const QString soundCuesEnabled = QStringLiteral("Vostrimane.soundCuesEnabled");
inline const QString liveActivityEnabled = QStringLiteral("Vostrimane.liveActivityEnabled");
inline const QString keyboardNudgeDismissed = QStringLiteral("Vostrimane.keyboardNudgeDismissed");
inline const QString quickLaunchTipDismissed = QStringLiteral("Vostrimane.quickLaunchTipDismissed");
inline const QString suggestAutoStyle = QStringLiteral("Vostrimane.suggestAutoStyle");
inline const QString alwaysCopyTranscriptionToClipboard =
    QStringLiteral("Vostrimane.alwaysCopyTranscriptionToClipboard");
inline const QString perAppStyleMemoryEnabled = QStringLiteral("Vostrimane.perAppStyleMemoryEnabled");
inline const QString pushToTalkEnabled = QStringLiteral("Vostrimane.pushToTalkEnabled");
inline const QString hasShownFnKeyConflictAlert = QStringLiteral("Vostrimane.hasShownFnKeyConflictAlert");
inline const QString hasSeenLongSessionExplainer = QStringLiteral("Vostrimane.hasSeenLongSessionExplainer");
inline const QString historyExpiryDays = QStringLiteral("Vostrimane.historyExpiryDays");
inline const QString lifetimeWordsDictated = QStringLiteral("Vostrimane.lifetimeWordsDictated");
inline const QString lifetimeDictationSessions = QStringLiteral("Vostrimane.lifetimeDictationSessions");
inline const QString style = QStringLiteral("Vostrimane.refinementStyle");
inline const QString customInstruction = QStringLiteral("Vostrimane.customInstruction");
inline const QString whisperModel = QStringLiteral("Vostrimane.whisperModel");
inline const QString transcriptionEngine = QStringLiteral("Vostrimane.transcriptionEngine");
inline const QString transcriptionLanguage = QStringLiteral("Vostrimane.transcriptionLanguage");
inline const QString transcriptionOutput = QStringLiteral("Vostrimane.transcriptionOutput");
inline const QString llmModel = QStringLiteral("Vostrimane.llmModel");
inline const QString silenceAutoStop = QStringLiteral("Vostrimane.silenceAutoStop");
inline const QString reviewPromptLastVersion = QStringLiteral("Vostrimane.reviewPromptLastVersion");
inline const QString watchCaptureSettings = QStringLiteral("Vostrimane.watchCaptureSettings.v1");
inline const QString perAppStyleMemory = QStringLiteral("Vostrimane.perAppStyleMemory");
inline const QString cachedWhisperModelPath = QStringLiteral("Vostrimane.cachedWhisperModelPath");
inline const QString lastSeenChangelogVersion = QStringLiteral("Vostrimane.lastSeenChangelogVersion.mac");
inline const QString legacyLastSeenChangelogVersion = QStringLiteral("lastSeenChangelogVersion");

// Vocabulary suite.
inline const QString customVocabulary = QStringLiteral("Vostrimane.customVocabulary");
inline const QString enabledBuiltInDictionaries = QStringLiteral("Vostrimane.enabledBuiltInDictionaries");
inline const QString vocabularyTombstones = QStringLiteral("Vostrimane.vocabularyTombstones");
inline const QString builtInsModifiedAt = QStringLiteral("Vostrimane.builtInsModifiedAt");

// Computed over the standard suite.
inline const QString longSessionModeEnabled = QStringLiteral("Vostrimane.longSessionModeEnabled");
inline const QString maxSessionMinutes = QStringLiteral("Vostrimane.maxSessionMinutes");
inline const QString autoExtendLongRecordings = QStringLiteral("Vostrimane.autoExtendLongRecordings");
inline const QString speakerSeparationEnabled = QStringLiteral("Vostrimane.speakerSeparationEnabled");
inline const QString lastTranscriptionCompletedAt = QStringLiteral("Vostrimane.lastTranscriptionCompletedAt");

// Migration markers and the throughput record.
inline const QString modelUpgradeMacWhisperV1 = QStringLiteral("Vostrimane.modelUpgradeMacWhisperV1");
inline const QString transcriptionEngineMacParakeetV1 = QStringLiteral("Vostrimane.transcriptionEngineMacParakeetV1");
inline const QString qualityThroughputDemote = QStringLiteral("Vostrimane.qualityThroughputDemote.v1");

// Crash-loop markers and streaks of the language model.
inline const QString gemmaLoadInProgress = QStringLiteral("Vostrimane.gemmaLoadInProgress");
inline const QString gemmaLoadCrashStreak = QStringLiteral("Vostrimane.gemmaLoadCrashStreak");
inline const QString gemmaGenerationInProgress = QStringLiteral("Vostrimane.gemmaGenerationInProgress");
inline const QString gemmaGenerationWasWatchRelay = QStringLiteral("Vostrimane.gemmaGenerationWasWatchRelay");
inline const QString gemmaGenerationCrashStreak = QStringLiteral("Vostrimane.gemmaGenerationCrashStreak");
inline const QString watchRelayGemmaAbortStreak = QStringLiteral("Vostrimane.watchRelayGemmaAbortStreak");

} // namespace quorvel::settingskeys
