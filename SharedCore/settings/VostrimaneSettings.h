#pragma once

#include "SharedCore/history/VocabularyDocument.h"
#include "SharedCore/history/VocabularyTerm.h"
#include "SharedCore/history/VocabularyTombstone.h"
#include "SharedCore/model/LLMModel.h"
#include "SharedCore/model/RefinementStyle.h"
#include "SharedCore/model/SilenceAutoStop.h"
#include "SharedCore/model/TranscriptionEngine.h"
#include "SharedCore/model/TranscriptionLanguage.h"
#include "SharedCore/model/TranscriptionOutput.h"
#include "SharedCore/model/WhisperModel.h"
#include "SharedCore/settings/QualityThroughputProbe.h"
#include "SharedCore/settings/StylePrompts.h"
#include "watchcontract/WatchCaptureSettings.h"

#include <QDateTime>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <utility>

class QQmlEngine;
class QJSEngine;

namespace quorvel {

class CoalescedWriter;
class UserDefaults;
class VocabularySyncCoordinator;

// The plain preferences of the standard suite, one row each: (type, name, Name, default). Each is a
// published property whose setter compares, assigns, announces and queues a coalesced write under
// the key settingskeys::<name>; the constructor reads it with the default. Preferences whose setter
// does more, or that are stored otherwise, are written out by hand below.
#define QUORVEL_PLAIN_SETTINGS(X)                                                                                      \
    X(bool, autoPaste, AutoPaste, true)                                                                                \
    X(bool, wifiOnlyModelDownload, WifiOnlyModelDownload, false)                                                       \
    X(bool, hasCompletedOnboarding, HasCompletedOnboarding, false)                                                     \
    X(bool, hasCompletedFirstDictation, HasCompletedFirstDictation, false)                                             \
    X(bool, hasShownRefinementReadyToast, HasShownRefinementReadyToast, false)                                         \
    X(bool, noiseGateEnabled, NoiseGateEnabled, true)                                                                  \
    X(bool, lowVoiceBoostEnabled, LowVoiceBoostEnabled, true)                                                          \
    X(bool, soundCuesEnabled, SoundCuesEnabled, true)                                                                  \
    X(bool, liveActivityEnabled, LiveActivityEnabled, false)                                                           \
    X(bool, keyboardNudgeDismissed, KeyboardNudgeDismissed, false)                                                     \
    X(bool, quickLaunchTipDismissed, QuickLaunchTipDismissed, false)                                                   \
    X(bool, suggestAutoStyle, SuggestAutoStyle, true)                                                                  \
    X(bool, alwaysCopyTranscriptionToClipboard, AlwaysCopyTranscriptionToClipboard, true)                              \
    X(bool, perAppStyleMemoryEnabled, PerAppStyleMemoryEnabled, true)                                                  \
    X(bool, pushToTalkEnabled, PushToTalkEnabled, true)                                                                \
    X(bool, hasShownFnKeyConflictAlert, HasShownFnKeyConflictAlert, false)                                             \
    X(bool, hasSeenLongSessionExplainer, HasSeenLongSessionExplainer, false)                                           \
    X(qint64, historyExpiryDays, HistoryExpiryDays, 7)                                                                 \
    X(qint64, lifetimeWordsDictated, LifetimeWordsDictated, 0)                                                         \
    X(qint64, lifetimeDictationSessions, LifetimeDictationSessions, 0)

#define QUORVEL_SETTINGS_PROPERTY(Type, name, Name, fallback)                                                          \
    Q_PROPERTY(Type name READ name WRITE set##Name NOTIFY name##Changed)
#define QUORVEL_SETTINGS_ACCESSORS(Type, name, Name, fallback)                                                         \
    Type name() const                                                                                                  \
    {                                                                                                                  \
        return m_##name;                                                                                               \
    }                                                                                                                  \
    void set##Name(Type value);
#define QUORVEL_SETTINGS_SIGNAL(Type, name, Name, fallback) void name##Changed();
#define QUORVEL_SETTINGS_FIELD(Type, name, Name, fallback) Type m_##name{};

/// The one process-wide settings object: every preference and the remembered state of the desktop
/// application, loaded from the user defaults at construction (with the one-time migrations), and
/// published to the views. Setters compare first: an unchanged value neither announces nor writes.
///
/// When a change reaches the disk:
/// - Coalesced (CoalescedWriter): the plain preferences of the standard suite (the table above, the
///   engine, language, output, model, style and pause choices, the custom instruction, the version
///   texts, the watch settings and the two maps). They are stored together a moment after a change,
///   at quit and when the object goes, so a dragged slider costs a few writes rather than one
///   fsync'd rewrite per value; a crash can lose at most that moment of such changes.
/// - At once, on disk before the call returns: the crash-loop markers and streaks and
///   `gemmaEnabled` (the next launch must find them even after a crash right away), the one-time
///   migrations, the quality-throughput record, the refinement-disabled reason, the vocabulary keys
///   (shared with the companion keyboard and the sync) and the five computed settings (other
///   components read their keys from the suite).
/// Main thread only.
class VostrimaneSettings : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    QUORVEL_PLAIN_SETTINGS(QUORVEL_SETTINGS_PROPERTY)
    Q_PROPERTY(bool gemmaEnabled READ gemmaEnabled WRITE setGemmaEnabled NOTIFY gemmaEnabledChanged)
    Q_PROPERTY(quorvel::RefinementStyle style READ style WRITE setStyle NOTIFY styleChanged)
    Q_PROPERTY(quorvel::WhisperModel whisperModel READ whisperModel WRITE setWhisperModel NOTIFY whisperModelChanged)
    Q_PROPERTY(quorvel::TranscriptionEngine transcriptionEngine READ transcriptionEngine WRITE setTranscriptionEngine
                   NOTIFY transcriptionEngineChanged)
    Q_PROPERTY(quorvel::TranscriptionLanguage transcriptionLanguage READ transcriptionLanguage WRITE
                   setTranscriptionLanguage NOTIFY transcriptionLanguageChanged)
    Q_PROPERTY(quorvel::TranscriptionOutput transcriptionOutput READ transcriptionOutput WRITE setTranscriptionOutput
                   NOTIFY transcriptionOutputChanged)
    Q_PROPERTY(quorvel::LLMModel llmModel READ llmModel WRITE setLlmModel NOTIFY llmModelChanged)
    Q_PROPERTY(quorvel::SilenceAutoStop silenceAutoStop READ silenceAutoStop WRITE setSilenceAutoStop NOTIFY
                   silenceAutoStopChanged)
    Q_PROPERTY(
        QString customInstruction READ customInstruction WRITE setCustomInstruction NOTIFY customInstructionChanged)

    // Values QML has no type for are published as what it reads natively: a text or none as a
    // string or null, dates as dates, lists of records as arrays of objects, maps as objects.
    Q_PROPERTY(QVariant reviewPromptLastVersion READ qmlReviewPromptLastVersion WRITE qmlSetReviewPromptLastVersion
                   NOTIFY reviewPromptLastVersionChanged)
    Q_PROPERTY(QVariant lastSeenChangelogVersion READ qmlLastSeenChangelogVersion WRITE qmlSetLastSeenChangelogVersion
                   NOTIFY lastSeenChangelogVersionChanged)
    Q_PROPERTY(QVariant gemmaDisabledReason READ qmlGemmaDisabledReason WRITE qmlSetGemmaDisabledReason NOTIFY
                   gemmaDisabledReasonChanged)
    /// Why meeting notes get no speaker labels now (undefined when they do); this run only.
    Q_PROPERTY(QVariant speakerLabelsOffReason READ qmlSpeakerLabelsOffReason NOTIFY speakerLabelsOffReasonChanged)
    Q_PROPERTY(QVariant whisperModelDowngradeNotice READ qmlWhisperModelDowngradeNotice WRITE
                   qmlSetWhisperModelDowngradeNotice NOTIFY whisperModelDowngradeNoticeChanged)
    Q_PROPERTY(QVariant engineLanguageSwitchNotice READ qmlEngineLanguageSwitchNotice WRITE
                   qmlSetEngineLanguageSwitchNotice NOTIFY engineLanguageSwitchNoticeChanged)
    Q_PROPERTY(QVariantList customVocabulary READ qmlCustomVocabulary WRITE qmlSetCustomVocabulary NOTIFY
                   customVocabularyChanged)
    Q_PROPERTY(QStringList enabledBuiltInDictionaries READ qmlEnabledBuiltInDictionaries WRITE
                   qmlSetEnabledBuiltInDictionaries NOTIFY enabledBuiltInDictionariesChanged)
    Q_PROPERTY(QVariantList vocabularyTombstones READ qmlVocabularyTombstones WRITE qmlSetVocabularyTombstones NOTIFY
                   vocabularyTombstonesChanged)
    Q_PROPERTY(QVariantMap watchCaptureSettings READ qmlWatchCaptureSettings WRITE qmlSetWatchCaptureSettings NOTIFY
                   watchCaptureSettingsChanged)
    Q_PROPERTY(QVariantMap perAppStyleMemory READ qmlPerAppStyleMemory WRITE qmlSetPerAppStyleMemory NOTIFY
                   perAppStyleMemoryChanged)
    Q_PROPERTY(QVariantMap cachedWhisperModelPath READ qmlCachedWhisperModelPath WRITE qmlSetCachedWhisperModelPath
                   NOTIFY cachedWhisperModelPathChanged)
    Q_PROPERTY(bool macParakeetMigrationApplied READ macParakeetMigrationApplied CONSTANT)

    // Computed over the standard suite: they announce whenever their key changes in the suite,
    // also when a view writes the key directly.
    Q_PROPERTY(bool longSessionModeEnabled READ longSessionModeEnabled WRITE setLongSessionModeEnabled NOTIFY
                   longSessionModeEnabledChanged)
    Q_PROPERTY(
        qint64 maxSessionMinutes READ maxSessionMinutes WRITE setMaxSessionMinutes NOTIFY maxSessionMinutesChanged)
    /// The session limit in whole hours as texts state it (at least 1).
    Q_PROPERTY(qint64 maxSessionHours READ maxSessionHours NOTIFY maxSessionMinutesChanged)
    Q_PROPERTY(bool autoExtendLongRecordings READ autoExtendLongRecordings WRITE setAutoExtendLongRecordings NOTIFY
                   autoExtendLongRecordingsChanged)
    Q_PROPERTY(bool speakerSeparationEnabled READ speakerSeparationEnabled WRITE setSpeakerSeparationEnabled NOTIFY
                   speakerSeparationEnabledChanged)
    Q_PROPERTY(QVariant lastTranscriptionCompletedAt READ qmlLastTranscriptionCompletedAt WRITE
                   qmlSetLastTranscriptionCompletedAt NOTIFY lastTranscriptionCompletedAtChanged)
    // Derived from published values.
    Q_PROPERTY(QString refinementModelTierLabel READ refinementModelTierLabel NOTIFY llmModelChanged)
    Q_PROPERTY(bool hasExplicitLLMModelPick READ hasExplicitLLMModelPick NOTIFY llmModelChanged)
    Q_PROPERTY(QString effectiveInstruction READ effectiveInstruction NOTIFY effectiveInstructionChanged)

public:
    /// The outcome of the launch check of unfinished generations.
    enum class GemmaGenerationCrashDisable { none, foreground, watchRelay };
    Q_ENUM(GemmaGenerationCrashDisable)
    /// The discovery hint to show, if any.
    enum class DiscoveryNudge { none, keyboardNotEnabled, quickLaunch };
    Q_ENUM(DiscoveryNudge)

    static constexpr qint64 defaultMaxSessionMinutes = 120;
    static constexpr qint64 maxSessionMinutesFloor = 1;
    static constexpr qint64 maxSessionMinutesCeiling = 180;
    static constexpr double macLightTierRAMThresholdGB = 8.0;
    static constexpr double macQualityDefaultRAMThresholdGB = 32.0;
    static constexpr LLMModel iosFastModel = LLMModel::qwen2_5_1_5b;
    static constexpr LLMModel iosQualityModel = LLMModel::gemma4E2B;
    static constexpr qint64 reviewPromptThreshold = 3;
    static constexpr qint64 keyboardNudgeThreshold = 2;
    static constexpr qint64 quickLaunchTipThreshold = 2;
    static constexpr qint64 crashLoopThreshold = 2;

    static inline const QString defaultCustomInstruction = QStringLiteral(
        "Rewrite the following dictated text. Output only the rewritten text — no preamble, no explanation, no "
        "quotes.");
    static inline const QString gemmaLoadDisabledReason = QStringLiteral(
        "AI Refinement was automatically disabled because the model repeatedly did not finish loading. You can "
        "re-enable it in Settings → AI Refinement.");
    static inline const QString gemmaGenerationDisabledReason = QStringLiteral(
        "AI Refinement was automatically disabled after it repeatedly interrupted the app while refining. You "
        "can re-enable it in Settings → AI Refinement.");
    static inline const QString speakerSeparationEnabledDidChangeNotification =
        QStringLiteral("Vostrimane.speakerSeparationEnabledDidChange");

    /// Loads every preference from `defaults` (the standard suite). The vocabulary keys live in
    /// `vocabularyDefaults`, else in the app-group suite. `physicalMemoryGB` stands in for the
    /// machine's memory when given.
    explicit VostrimaneSettings(UserDefaults &defaults, UserDefaults *vocabularyDefaults = nullptr,
                                std::optional<double> physicalMemoryGB = std::nullopt, QObject *parent = nullptr);

    /// Writes still waiting in the coalescing window are stored before the object goes.
    ~VostrimaneSettings() override;

    /// The process-wide instance over the real suites; first use must be on the main thread.
    static VostrimaneSettings &shared();
    /// The QML singleton: the process-wide instance, owned by C++.
    static VostrimaneSettings *create(QQmlEngine *, QJSEngine *);

    /// Stores every plain preference still waiting in the coalescing window, at once. Runs by
    /// itself shortly after a change, when the application quits and when the object goes.
    void flushPendingWrites();

    UserDefaults &defaults() const { return m_defaults; }
    UserDefaults &vocabularyDefaults() const { return *m_vocabularyDefaults; }

    QUORVEL_PLAIN_SETTINGS(QUORVEL_SETTINGS_ACCESSORS)

    bool gemmaEnabled() const { return m_gemmaEnabled; }
    void setGemmaEnabled(bool value);
    std::optional<QString> reviewPromptLastVersion() const { return m_reviewPromptLastVersion; }
    void setReviewPromptLastVersion(const std::optional<QString> &value);
    std::optional<QString> lastSeenChangelogVersion() const { return m_lastSeenChangelogVersion; }
    void setLastSeenChangelogVersion(const std::optional<QString> &value);
    std::optional<QString> gemmaDisabledReason() const { return m_gemmaDisabledReason; }
    std::optional<QString> speakerLabelsOffReason() const { return m_speakerLabelsOffReason; }
    void setSpeakerLabelsOffReason(const std::optional<QString> &value);
    void setGemmaDisabledReason(const std::optional<QString> &value);
    std::optional<QString> whisperModelDowngradeNotice() const { return m_whisperModelDowngradeNotice; }
    void setWhisperModelDowngradeNotice(const std::optional<QString> &value);
    std::optional<QString> engineLanguageSwitchNotice() const { return m_engineLanguageSwitchNotice; }
    void setEngineLanguageSwitchNotice(const std::optional<QString> &value);
    RefinementStyle style() const { return m_style; }
    void setStyle(RefinementStyle value);
    WhisperModel whisperModel() const { return m_whisperModel; }
    void setWhisperModel(WhisperModel value);
    TranscriptionEngine transcriptionEngine() const { return m_transcriptionEngine; }
    void setTranscriptionEngine(TranscriptionEngine value);
    TranscriptionLanguage transcriptionLanguage() const { return m_transcriptionLanguage; }
    void setTranscriptionLanguage(TranscriptionLanguage value);
    TranscriptionOutput transcriptionOutput() const { return m_transcriptionOutput; }
    void setTranscriptionOutput(TranscriptionOutput value);
    LLMModel llmModel() const { return m_llmModel; }
    void setLlmModel(LLMModel value);
    SilenceAutoStop silenceAutoStop() const { return m_silenceAutoStop; }
    void setSilenceAutoStop(SilenceAutoStop value);
    QString customInstruction() const { return m_customInstruction; }
    void setCustomInstruction(const QString &value);
    QList<VocabularyTerm> customVocabulary() const { return m_customVocabulary; }
    void setCustomVocabulary(const QList<VocabularyTerm> &value);
    QSet<QString> enabledBuiltInDictionaries() const { return m_enabledBuiltInDictionaries; }
    void setEnabledBuiltInDictionaries(const QSet<QString> &value);
    QList<VocabularyTombstone> vocabularyTombstones() const { return m_vocabularyTombstones; }
    void setVocabularyTombstones(const QList<VocabularyTombstone> &value);
    WatchCaptureSettings watchCaptureSettings() const { return m_watchCaptureSettings; }
    void setWatchCaptureSettings(const WatchCaptureSettings &value);
    QMap<QString, QString> perAppStyleMemory() const { return m_perAppStyleMemory; }
    void setPerAppStyleMemory(const QMap<QString, QString> &value);
    QMap<QString, QString> cachedWhisperModelPath() const { return m_cachedWhisperModelPath; }
    void setCachedWhisperModelPath(const QMap<QString, QString> &value);
    bool macParakeetMigrationApplied() const { return m_macParakeetMigrationApplied; }

    /// When the selection of built-in dictionaries last changed (not published).
    QDateTime builtInsModifiedAt() const { return m_builtInsModifiedAt; }
    void setBuiltInsModifiedAt(const QDateTime &value);

    // Computed over the standard suite: read on every access, stored at once, not published.
    bool longSessionModeEnabled() const;
    void setLongSessionModeEnabled(bool value);
    qint64 maxSessionMinutes() const;
    qint64 maxSessionHours() const { return sessionHoursFor(maxSessionMinutes()); }
    /// Minutes as whole hours, halves away from zero, never below 1.
    static qint64 sessionHoursFor(qint64 minutes);
    void setMaxSessionMinutes(qint64 value);
    bool autoExtendLongRecordings() const;
    void setAutoExtendLongRecordings(bool value);
    bool speakerSeparationEnabled() const;
    void setSpeakerSeparationEnabled(bool value);
    std::optional<QDateTime> lastTranscriptionCompletedAt() const;
    void setLastTranscriptionCompletedAt(const std::optional<QDateTime> &value);

    /// True when the standard suite holds anything under the tier key: the user picked a tier.
    bool hasExplicitLLMModelPick() const;

    // Language-model crash-loop guards. Every write is on disk before the call returns.
    void markGemmaLoadStarted();
    void markGemmaLoadFinished();
    bool consumeUnfinishedGemmaLoadAttempt(qint64 threshold);
    void markGemmaGenerationStarted(bool watchRelay);
    void markGemmaGenerationFinished(bool watchRelay);
    GemmaGenerationCrashDisable consumeUnfinishedGemmaGenerationAttempt(qint64 threshold);
    /// The launch step: consumes both markers with the threshold 2 and, when one trips, switches AI
    /// refinement off with the sentence that says why.
    void applyLaunchCrashLoopGuards();
    /// (new streak, threshold reached) for a launch that did or did not find its marker.
    static std::pair<qint64, bool> gemmaGenerationCrashDecision(bool markerFound, qint64 streak, qint64 threshold);

    // Usage counters, nudges and the review prompt.
    void recordCompletedDictation(qint64 wordCount);
    bool reviewPromptEligible(const QString &version) const;
    bool keyboardNudgeEligible(bool keyboardEnabled) const;
    void dismissKeyboardNudge();
    void dismissQuickLaunchTip();
    DiscoveryNudge activeDiscoveryNudge(bool keyboardEnabled) const;

    // Rules of the settings type.
    /// (Fast preset, Quality preset) for a machine of `ramGB` GiB.
    static std::pair<LLMModel, LLMModel> refinementModelPair(double ramGB);
    /// Parakeet falls back to Whisper for a language it does not cover.
    static TranscriptionEngine effectiveEngine(TranscriptionEngine engine, TranscriptionLanguage language);
    static TranscriptionEngine defaultEngine(const std::optional<QString> &storedEngine,
                                             TranscriptionLanguage language);
    static LLMModel defaultMacLLM(const std::optional<QString> &storedTier, bool qualityDemoted, double ramGB);
    static bool qualityThroughputDemoted(const std::optional<QByteArray> &recordData, const QString &currentBuild);
    static qint64 clampMaxSessionMinutes(qint64 minutes);
    /// "1.0 (1)": short version and build number of the running application.
    static QString currentBuildString();
    /// Free space of the volume holding the Documents folder, in GiB; none when it cannot be measured.
    static std::optional<double> availableDiskSpaceGB();
    /// Physical memory in GiB.
    static double deviceRAMGB();

    // ---- Engine, language and style choice rules (VostrimaneSettingsRules.cpp) ----
    static constexpr double macQualityTierRAMThresholdGB = 24.0;
    static constexpr double iosRefinementCapableMinRAMGB = 5.0;
    static constexpr double iosQualityDefaultRAMThresholdGB = 7.5;
    static constexpr double macQualityDemoteThresholdTokPerSec = 25.0;
    static constexpr double iosQualityDemoteThresholdTokPerSec = 12.0;
    static constexpr double iosSTTResidentEstimateGB = 0.6;
    static constexpr double iosRefinementMemoryHeadroomGB = 0.5;
    static constexpr double iosWatchRefinementMinAvailableGB = 0.75;

    /// The style was changed other than by the per-application memory since the last recording.
    bool styleExplicitlyChosenSinceRecording() const { return m_styleExplicitlyChosenSinceRecording; }
    void setStyleExplicitlyChosenSinceRecording(bool value) { m_styleExplicitlyChosenSinceRecording = value; }
    /// Set by the coordinator only while it restores a remembered style.
    bool isApplyingPerAppStyle() const { return m_isApplyingPerAppStyle; }
    void setIsApplyingPerAppStyle(bool value) { m_isApplyingPerAppStyle = value; }
    bool isAutoSwitchingEngineForLanguage() const { return m_isAutoSwitchingEngineForLanguage; }
    /// The current engine was chosen by the language rule, not by the user.
    bool engineWasAutoSwitchedForLanguage() const { return m_engineWasAutoSwitchedForLanguage; }

    void persistStyle(RefinementStyle previous);
    /// Whisper for a language Parakeet does not cover, and back after such a switch.
    void autoSwitchEngineForLanguage();
    void resetCustomInstruction();
    /// "Fast", "Quality" or the tier's own label, for this machine's memory.
    QString refinementModelTierLabel() const;
    static QString refinementModelTierLabel(LLMModel selected, double ramGB);
    static QList<std::pair<QString, LLMModel>> refinementModelSlots(double ramGB);
    static std::optional<TranscriptionEngine> engineAfterLanguageChange(bool engineIsWhisper,
                                                                        TranscriptionLanguage language);
    static LLMModel defaultiOSLLM(const std::optional<QString> &storedTier);
    static QualityThroughputProbe::State qualityThroughputState(const std::optional<QByteArray> &recordData,
                                                                const QString &currentBuild);
    static QString iosRefinementDownloadSizeText();
    static bool shouldAutoPresentWhatsNew(const QString &newestVersion, const std::optional<QString> &lastSeenVersion);
    static bool canOfferAIRefinement(double ramGB);
    static bool isAIRefinementCapableDevice();
    static bool isGemmaRecommendedForDevice();

    // ---- Style prompts ----
    /// The current style's instruction (the user's own, or the base text when it is blank, for custom).
    QString effectiveInstruction() const;
    /// No style means the current one; no model means the override table is not consulted.
    StylePrompts::PromptComponents buildPromptComponents(const QString &text, std::optional<RefinementStyle> style,
                                                         std::optional<LLMModel> model, bool speakerLabeled) const;
    StylePrompts::PromptComponents buildStructuralPassPromptComponents(const QString &text, RefinementStyle style,
                                                                       int minutes, std::optional<LLMModel> model,
                                                                       bool speakerLabeled) const;
    QString buildPrompt(const QString &text, std::optional<RefinementStyle> style) const;
    bool shouldTranslateTamilToEnglish() const;

    // ---- Quality-throughput record ----
    static constexpr qint64 qualityDemoteMinSampleTokens = 50;
    static constexpr double qualityDemoteThresholdTokPerSec = 25.0;
    static constexpr qint64 qualityDemoteConsecutiveRequired = 2;
    static constexpr qint64 qualityDemoteTimeoutsRequired = 2;
    QualityThroughputProbe::State qualityThroughputState() const;
    void persistQualityThroughputState(const QualityThroughputProbe::State &state);
    bool qualityThroughputDemoted() const;
    void recordQualityThroughputMemoryDemote();

    // ---- Vocabulary state and sync (VostrimaneSettingsVocabulary.cpp) ----
    /// Custom terms, then the terms of the enabled dictionaries, without repeats (ignoring case).
    /// Cached until the terms or the enabled set change; safe from any thread.
    QList<VocabularyTerm> effectiveVocabulary() const;
    void publishSharedVocabulary();
    /// Removes the custom term and records a tombstone, so other machines drop it too.
    void deleteVocabularyTerm(const QUuid &id);
    VocabularyDocument vocabularyDocument() const;
    void adoptVocabularyDocument(const VocabularyDocument &document);
    /// Attaches the sync over this user's key-value store.
    void startVocabularySync();
    /// Takes `coordinator` (made a child of the settings) and reconciles once.
    void attachVocabularySync(VocabularySyncCoordinator *coordinator, bool startObserving);
    void receiveRemoteVocabularyDocument(const VocabularyDocument &document);
    void syncVocabularyDocument();
    VocabularySyncCoordinator *vocabularySync() const { return m_vocabularySync; }
    bool isAdoptingVocabularyDocument() const { return m_isAdoptingVocabularyDocument; }
    /// The clock of the vocabulary steps (test seam).
    void setVocabularyClock(std::function<QDateTime()> now) { m_vocabularyNow = std::move(now); }

    // The QML face of the values QML has no type for (see the property declarations).
    QVariant qmlReviewPromptLastVersion() const;
    void qmlSetReviewPromptLastVersion(const QVariant &value);
    QVariant qmlLastSeenChangelogVersion() const;
    void qmlSetLastSeenChangelogVersion(const QVariant &value);
    QVariant qmlGemmaDisabledReason() const;
    QVariant qmlSpeakerLabelsOffReason() const;
    void qmlSetGemmaDisabledReason(const QVariant &value);
    QVariant qmlWhisperModelDowngradeNotice() const;
    void qmlSetWhisperModelDowngradeNotice(const QVariant &value);
    QVariant qmlEngineLanguageSwitchNotice() const;
    void qmlSetEngineLanguageSwitchNotice(const QVariant &value);
    QVariantList qmlCustomVocabulary() const;
    void qmlSetCustomVocabulary(const QVariantList &value);
    QStringList qmlEnabledBuiltInDictionaries() const;
    void qmlSetEnabledBuiltInDictionaries(const QStringList &value);
    QVariantList qmlVocabularyTombstones() const;
    void qmlSetVocabularyTombstones(const QVariantList &value);
    QVariantMap qmlWatchCaptureSettings() const;
    void qmlSetWatchCaptureSettings(const QVariantMap &value);
    QVariantMap qmlPerAppStyleMemory() const;
    void qmlSetPerAppStyleMemory(const QVariantMap &value);
    QVariantMap qmlCachedWhisperModelPath() const;
    void qmlSetCachedWhisperModelPath(const QVariantMap &value);
    QVariant qmlLastTranscriptionCompletedAt() const;
    void qmlSetLastTranscriptionCompletedAt(const QVariant &value);

Q_SIGNALS:
    QUORVEL_PLAIN_SETTINGS(QUORVEL_SETTINGS_SIGNAL)
    void effectiveInstructionChanged();
    void longSessionModeEnabledChanged();
    void maxSessionMinutesChanged();
    void autoExtendLongRecordingsChanged();
    void speakerSeparationEnabledChanged();
    void lastTranscriptionCompletedAtChanged();
    void gemmaEnabledChanged();
    void reviewPromptLastVersionChanged();
    void lastSeenChangelogVersionChanged();
    void gemmaDisabledReasonChanged();
    void speakerLabelsOffReasonChanged();
    void whisperModelDowngradeNoticeChanged();
    void engineLanguageSwitchNoticeChanged();
    void styleChanged();
    void whisperModelChanged();
    void transcriptionEngineChanged();
    void transcriptionLanguageChanged();
    void transcriptionOutputChanged();
    void llmModelChanged();
    void silenceAutoStopChanged();
    void customInstructionChanged();
    void customVocabularyChanged();
    void enabledBuiltInDictionariesChanged();
    void vocabularyTombstonesChanged();
    void watchCaptureSettingsChanged();
    void perAppStyleMemoryChanged();
    void cachedWhisperModelPathChanged();
    /// "Vostrimane.speakerSeparationEnabledDidChange": posted after a changed value is stored.
    void speakerSeparationEnabledDidChange();

private:
    void load(std::optional<double> physicalMemoryGB);
    /// Copies stored custom-vocabulary bytes that do not decode to a file under
    /// `~/.local/share/Vostrimane/`; returns its path, or none when it could not be written.
    static std::optional<QString> keepDamagedVocabularyAside(const QByteArray &bytes);
    void invalidateEffectiveVocabulary();
    void customVocabularyDidChange();
    void enabledBuiltInDictionariesDidChange();
    void vocabularyTombstonesDidChange();
    QDateTime vocabularyNow() const;
    void storeOptionalString(const QString &key, const std::optional<QString> &value);
    /// Queues a plain preference for the next coalesced write (an invalid value removes the key).
    void storeLater(const QString &key, const QVariant &value);
    /// Announces the computed setting stored under `key`, if it is one.
    void suiteKeyChanged(const QString &key);

    UserDefaults &m_defaults;
    UserDefaults *m_vocabularyDefaults;
    CoalescedWriter *m_writer;
    QUORVEL_PLAIN_SETTINGS(QUORVEL_SETTINGS_FIELD)
    bool m_macParakeetMigrationApplied = false;
    QDateTime m_builtInsModifiedAt;
    bool m_gemmaEnabled{};
    std::optional<QString> m_reviewPromptLastVersion{};
    std::optional<QString> m_lastSeenChangelogVersion{};
    std::optional<QString> m_gemmaDisabledReason{};
    std::optional<QString> m_speakerLabelsOffReason{};
    std::optional<QString> m_whisperModelDowngradeNotice{};
    std::optional<QString> m_engineLanguageSwitchNotice{};
    RefinementStyle m_style{};
    WhisperModel m_whisperModel{};
    TranscriptionEngine m_transcriptionEngine{};
    TranscriptionLanguage m_transcriptionLanguage{};
    TranscriptionOutput m_transcriptionOutput{};
    LLMModel m_llmModel{};
    SilenceAutoStop m_silenceAutoStop{};
    QString m_customInstruction{};
    QList<VocabularyTerm> m_customVocabulary{};
    QSet<QString> m_enabledBuiltInDictionaries{};
    QList<VocabularyTombstone> m_vocabularyTombstones{};
    WatchCaptureSettings m_watchCaptureSettings{};
    QMap<QString, QString> m_perAppStyleMemory{};
    QMap<QString, QString> m_cachedWhisperModelPath{};

    // Choice rules.
    bool m_styleExplicitlyChosenSinceRecording = false;
    bool m_isApplyingPerAppStyle = false;
    bool m_isAutoSwitchingEngineForLanguage = false;
    bool m_engineWasAutoSwitchedForLanguage = false;
    // Vocabulary state.
    mutable QMutex m_effectiveVocabularyCacheLock;
    mutable std::optional<QList<VocabularyTerm>> m_effectiveVocabularyCache;
    bool m_isAdoptingVocabularyDocument = false;
    VocabularySyncCoordinator *m_vocabularySync = nullptr;
    std::function<QDateTime()> m_vocabularyNow;
};

} // namespace quorvel
