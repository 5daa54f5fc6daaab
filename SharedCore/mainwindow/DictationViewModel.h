#pragma once

#include "SharedCore/history/TranscriptEntry.h"
#include "SharedCore/history/VocabularyAliasSuggestion.h"
#include "SharedCore/mainwindow/DictationViewSource.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTime>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace quorvel {

class TranscriptHistory;
class VostrimaneSettings;

/// The dictation screen's own state and its reactions to the coordinator, the pipeline and the
/// settings. QML draws it; tests drive it without a window. Main thread only.
class DictationViewModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")

    // Background and status stack.
    Q_PROPERTY(QString backgroundState READ backgroundState NOTIFY changed)
    Q_PROPERTY(bool downloadVisible READ downloadVisible NOTIFY changed)
    Q_PROPERTY(QString downloadMessage READ downloadMessage NOTIFY changed)
    Q_PROPERTY(double downloadFraction READ downloadFraction NOTIFY changed)
    Q_PROPERTY(QString restoredStyleText READ restoredStyleText NOTIFY changed)
    Q_PROPERTY(bool suggestionVisible READ suggestionVisible NOTIFY changed)
    Q_PROPERTY(QString suggestionText READ suggestionText NOTIFY changed)
    Q_PROPERTY(bool microphoneBannerVisible READ microphoneBannerVisible NOTIFY changed)
    Q_PROPERTY(bool errorVisible READ errorVisible NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool errorIsModelLoad READ errorIsModelLoad NOTIFY changed)
    /// Retry of the set-up runs now: the banner says so until it ends.
    Q_PROPERTY(bool retryingModelLoad READ retryingModelLoad NOTIFY changed)
    /// How the last Retry went, under the error: working, or when it failed again; empty otherwise.
    Q_PROPERTY(QString retryNote READ retryNote NOTIFY changed)
    Q_PROPERTY(bool errorOffersCellular READ errorOffersCellular NOTIFY changed)
    Q_PROPERTY(bool errorOffersRetranscribe READ errorOffersRetranscribe NOTIFY changed)
    Q_PROPERTY(bool errorOffersRelaunch READ errorOffersRelaunch NOTIFY changed)
    Q_PROPERTY(QString infoText READ infoText NOTIFY changed)
    Q_PROPERTY(bool infoIsSuccess READ infoIsSuccess NOTIFY changed)
    Q_PROPERTY(bool historySaveFailed READ historySaveFailed NOTIFY changed)
    Q_PROPERTY(QString historySaveFailedTitle READ historySaveFailedTitle CONSTANT)
    Q_PROPERTY(QString historySaveFailedDetail READ historySaveFailedDetail CONSTANT)
    Q_PROPERTY(bool refinementEnabled READ refinementEnabled NOTIFY changed)
    Q_PROPERTY(QString downgradeText READ downgradeText NOTIFY changed)
    Q_PROPERTY(bool countdownVisible READ countdownVisible NOTIFY changed)
    Q_PROPERTY(QString countdownText READ countdownText NOTIFY changed)
    // Record bar.
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY changed)
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY changed)
    Q_PROPERTY(bool isExternalRefinementActive READ isExternalRefinementActive NOTIFY changed)
    Q_PROPERTY(bool recordDisabled READ recordDisabled NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QVariant recordAccessibilityLabel READ recordAccessibilityLabel NOTIFY changed)
    Q_PROPERTY(QVariant recordAccessibilityHint READ recordAccessibilityHint NOTIFY changed)
    Q_PROPERTY(bool showsLongSessionSwitch READ showsLongSessionSwitch NOTIFY changed)
    Q_PROPERTY(QString cancelMode READ cancelMode NOTIFY changed)
    Q_PROPERTY(QString cancelHint READ cancelHint NOTIFY changed)
    Q_PROPERTY(bool longSessionEnabled READ longSessionEnabled WRITE setLongSessionEnabled NOTIFY changed)
    Q_PROPERTY(QString longSessionTooltip READ longSessionTooltip NOTIFY changed)
    Q_PROPERTY(bool showLongSessionExplainer READ showLongSessionExplainer WRITE setShowLongSessionExplainer NOTIFY changed)
    Q_PROPERTY(QString explainerDurationText READ explainerDurationText NOTIFY changed)
    Q_PROPERTY(bool confirmingLongSessionDiscard READ confirmingLongSessionDiscard NOTIFY changed)
    // Raw transcript column.
    Q_PROPERTY(QString rawHeader READ rawHeader NOTIFY changed)
    Q_PROPERTY(QString rawText READ rawText NOTIFY changed)
    Q_PROPERTY(bool hasRawText READ hasRawText NOTIFY changed)
    Q_PROPERTY(QString autosaveLabel READ autosaveLabel NOTIFY changed)
    Q_PROPERTY(QString triggerReminder READ triggerReminder NOTIFY changed)
    Q_PROPERTY(bool copiedRaw READ copiedRaw NOTIFY changed)
    // Centre column.
    Q_PROPERTY(QVariantList recoveredSessions READ recoveredSessionsForView NOTIFY changed)
    Q_PROPERTY(bool showsReplaceWarning READ showsReplaceWarning NOTIFY changed)
    Q_PROPERTY(bool pendingDiscardVisible READ pendingDiscardVisible NOTIFY changed)
    Q_PROPERTY(bool showsFirstDictationHint READ showsFirstDictationHint NOTIFY changed)
    Q_PROPERTY(QString hintText READ hintText NOTIFY changed)
    Q_PROPERTY(double silenceCountdownProgress READ silenceCountdownProgress NOTIFY changed)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY changed)
    Q_PROPERTY(bool longSessionActive READ longSessionActive NOTIFY changed)
    Q_PROPERTY(bool autoExtendNoticeVisible READ autoExtendNoticeVisible NOTIFY changed)
    // The log's rows and count announce only their own changes: the rest of the screen changes
    // every second while recording, and a re-read list rebuilds the log's rows.
    Q_PROPERTY(QVariantList chunkRows READ chunkRowsForView NOTIFY chunkLogChanged)
    /// Chunks of the running long session that are done (the log's pending row counts on from it).
    Q_PROPERTY(int longSessionCompleted READ longSessionCompleted NOTIFY chunkLogChanged)
    Q_PROPERTY(QVariantList waveformSamples READ waveformSamplesForView NOTIFY levelsChanged)
    Q_PROPERTY(double currentAudioLevel READ currentAudioLevel NOTIFY levelsChanged)
    // Result card.
    Q_PROPERTY(QString resultText READ currentRefinedText NOTIFY changed)
    Q_PROPERTY(bool hasResult READ hasResult NOTIFY changed)
    Q_PROPERTY(QString placeholderText READ refinedPlaceholderText NOTIFY changed)
    Q_PROPERTY(QVariant resultStyleName READ resultStyleName NOTIFY changed)
    Q_PROPERTY(QVariant resultSpeakerCount READ resultSpeakerCount NOTIFY changed)
    Q_PROPERTY(bool resultStreaming READ resultStreaming NOTIFY changed)
    /// False when the result is the raw transcript: the take's entry holds no refined text.
    Q_PROPERTY(bool resultRewritten READ resultRewritten NOTIFY changed)
    /// What the card says under a result that was not rewritten; empty otherwise.
    Q_PROPERTY(QString notRewrittenText READ notRewrittenText NOTIFY changed)
    Q_PROPERTY(bool canEdit READ canEdit NOTIFY changed)
    Q_PROPERTY(bool isEditing READ isEditingRefined NOTIFY changed)
    Q_PROPERTY(QString editedText READ editedRefinedText WRITE setEditedRefinedText NOTIFY editedTextChanged)
    Q_PROPERTY(QVariantList aliasSuggestions READ aliasSuggestionsForView NOTIFY changed)
    Q_PROPERTY(bool copiedRefined READ copiedRefined NOTIFY changed)
    // Style rail and custom style.
    Q_PROPERTY(QVariantList styleChips READ styleChips NOTIFY changed)
    Q_PROPERTY(QString railSuffix READ railSuffix NOTIFY changed)
    Q_PROPERTY(bool railLocked READ isProcessing NOTIFY changed)
    Q_PROPERTY(bool customSheetOpen READ customSheetOpen NOTIFY changed)
    Q_PROPERTY(QString customStyleDraft READ customStyleDraft WRITE setCustomStyleDraft NOTIFY changed)

public:
    /// Waits the view uses; tests shorten them.
    struct Timings {
        int aliasDebounceMs = 250;
        int suggestionWithdrawMs = 6000;
        int copiedResetMs = 1500;
        int autoExtendNoticeMs = 6000;
        int relaunchDelayMs = 250;
    };

    DictationViewModel(DictationViewSource &source, VostrimaneSettings &settings, TranscriptHistory &history,
                       QObject *parent = nullptr);
    ~DictationViewModel() override;

    void setTimings(const Timings &timings);
    DictationViewSource &source() const { return m_source; }

    // Pure rules, shared with the tests.
    static bool isCaptureFailureMessage(const QString &message);
    static QString friendlyErrorMessage(const QString &message);
    /// "%02d:%02d" of whole seconds; minutes are not folded into hours.
    static QString elapsedClock(double seconds);
    /// Rounded to whole seconds: m:ss below an hour, h:mm:ss from one on.
    static QString longSessionClock(double seconds);
    Q_INVOKABLE static double levelBarHeight(double level);
    static qint64 recordingLimitSeconds(bool longSessionActive, bool longSessionModeEnabled, qint64 maxSessionMinutes);
    static QString countdownSentence(qint64 remaining);
    static QString longSessionTooltipFor(qint64 maxSessionMinutes);
    static QString explainerDurationFor(qint64 maxSessionMinutes);

    // State (the screen's own fields).
    std::optional<QString> loadError() const { return m_loadError; }
    bool showCopiedToast() const { return m_showCopiedToast; }
    QList<float> waveformSamples() const { return m_waveformSamples; }
    double currentAudioLevel() const { return m_currentAudioLevel; }
    double silenceCountdownProgress() const { return m_silenceCountdownProgress; }
    bool longSessionEnabled() const { return m_longSessionEnabled; }
    bool longSessionActive() const { return m_longSessionActive; }
    bool autoExtendNoticeVisible() const { return m_autoExtendNoticeVisible; }
    int longSessionCompleted() const { return m_source.snapshot().longSessionCompleted; }
    bool showLongSessionExplainer() const { return m_showLongSessionExplainer; }
    QList<RecoveredSessionInfo> recoveredSessions() const { return m_recoveredSessions; }
    std::optional<RecoveredSessionInfo> sessionPendingDiscard() const { return m_sessionPendingDiscard; }
    QList<ChunkLogRow> longSessionChunks() const { return m_longSessionChunks; }
    bool isEditingRefined() const { return m_isEditingRefined; }
    QString editedRefinedText() const { return m_editedRefinedText; }
    std::optional<QString> committedRefinedText() const { return m_committedRefinedText; }
    std::optional<QUuid> currentSessionEntryID() const { return m_currentSessionEntryID; }
    QList<VocabularyAliasSuggestion> aliasSuggestions() const { return m_aliasSuggestions; }
    QList<VocabularyAliasSuggestion> acceptedAliasSuggestions() const { return m_acceptedAliasSuggestions; }
    bool copiedRaw() const { return m_copiedRaw; }
    bool copiedRefined() const { return m_copiedRefined; }
    bool customSheetOpen() const { return m_customSheetOpen; }
    QString customStyleDraft() const { return m_customStyleDraft; }
    bool confirmingLongSessionDiscard() const { return m_confirmingLongSessionDiscard; }
    /// Number of suggestion computations started (each one a finished debounce).
    int aliasComputationCount() const { return m_aliasComputationCount; }

    // Derived values read by the views.
    QString backgroundState() const;
    bool downloadVisible() const;
    QString downloadMessage() const { return m_source.snapshot().progressMessage; }
    /// The shown fraction, or -1 for an indeterminate bar.
    double downloadFraction() const;
    QString restoredStyleText() const { return m_source.snapshot().restoredStyleBannerText.value_or(QString()); }
    bool suggestionVisible() const;
    QString suggestionText() const;
    bool microphoneBannerVisible() const { return m_source.snapshot().permissionDeniedRequiresSettings; }
    bool errorVisible() const { return errorMessage().has_value(); }
    std::optional<QString> errorMessage() const;
    QString errorText() const;
    bool errorIsModelLoad() const { return m_loadError.has_value(); }
    bool retryingModelLoad() const { return m_retry == Retry::working; }
    QString retryNote() const;
    bool errorOffersCellular() const;
    bool errorOffersRetranscribe() const;
    bool errorOffersRelaunch() const;
    QString infoText() const { return m_source.snapshot().infoMessage.value_or(QString()); }
    /// The message reports text delivered to the clipboard (a take or a recovered session), not a
    /// problem: the banner shows a success mark.
    bool infoIsSuccess() const;
    /// The history could not be written (a full disk): said here too, where the take was made,
    /// in the history window's words.
    bool historySaveFailed() const;
    static QString historySaveFailedTitle();
    static QString historySaveFailedDetail();
    /// Whether takes are refined by the language model (texts name refinement only then).
    bool refinementEnabled() const;
    QString downgradeText() const;
    qint64 recordingLimitSeconds() const;
    bool countdownVisible() const;
    QString countdownText() const;
    bool isRecording() const { return m_source.snapshot().isRecording; }
    bool isProcessing() const { return m_source.snapshot().isProcessing; }
    bool isExternalRefinementActive() const { return m_source.snapshot().isExternalRefinementActive; }
    bool recordDisabled() const;
    QString statusLine() const;
    QVariant recordAccessibilityLabel() const;
    QVariant recordAccessibilityHint() const;
    bool showsLongSessionSwitch() const;
    QString cancelMode() const;
    QString cancelHint() const;
    QString longSessionTooltip() const;
    QString explainerDurationText() const;
    QString rawHeader() const;
    QString rawText() const;
    bool hasRawText() const { return !m_source.snapshot().currentTranscription.isEmpty(); }
    QString autosaveLabel() const;
    QString triggerReminder() const;
    QVariantList recoveredSessionsForView() const;
    bool showsReplaceWarning() const;
    bool pendingDiscardVisible() const { return m_sessionPendingDiscard.has_value(); }
    bool showsFirstDictationHint() const;
    QString hintText() const;
    QString elapsedText() const { return elapsedClock(m_source.snapshot().recordingDuration); }
    QVariantList chunkRowsForView() const;
    QVariantList waveformSamplesForView() const;
    QString currentRefinedText() const;
    bool hasResult() const { return !currentRefinedText().isEmpty(); }
    QString refinedPlaceholderText() const;
    QVariant resultStyleName() const;
    QVariant resultSpeakerCount() const;
    bool resultStreaming() const;
    bool resultRewritten() const;
    QString notRewrittenText() const;
    bool canEdit() const;
    QVariantList aliasSuggestionsForView() const;
    QVariantList styleChips() const;
    QString railSuffix() const;

public Q_SLOTS:
    /// The screen came up: pipeline set-up, long-session mode, recovered sessions.
    void viewShown();
    /// The window's Escape key.
    void escape();
    void toggleRecording();
    void cancelCurrent();
    void confirmLongSessionDiscard();
    void keepLongSession();
    // Style rail and custom style.
    void chooseStyle(const QString &rawStyle);
    void applyCustomStyle();
    void cancelCustomStyle();
    void setCustomStyleDraft(const QString &draft);
    // Banners.
    void applySuggestedStyle();
    void dismissSuggestedStyle();
    void dismissRestoredStyleBanner();
    void retryModelLoad();
    void downloadOverCellular();
    void retryLastRecording();
    void relaunchApp();
    void dismissError();
    void dismissInfo();
    void dismissHistorySaveFailure();
    void dismissDowngradeNotice();
    void resetAndReprompt();
    void openPrivacySettings();
    // Copy.
    void copyRaw();
    void copyRefined();
    // Editing.
    void beginEditing();
    void saveEdit();
    void cancelEditing();
    void setEditedRefinedText(const QString &text);
    void acceptAliasSuggestion(int index);
    void refreshAliasSuggestions(bool immediate);
    // Long sessions.
    void setLongSessionEnabled(bool enabled);
    void setShowLongSessionExplainer(bool shown);
    void transcribeRecoveredSession(int index);
    /// The recovery banners are on screen: the listed sessions count as offered.
    void noteRecoveredSessionsShown();
    void askDiscardRecoveredSession(int index);
    void confirmDiscardRecoveredSession();
    void keepRecoveredSession();
    void dismissAutoExtendNotice();
    void refreshRecoveredSessions();
    void reloadLongSessionChunks();
    void dismissFirstDictationHint();

Q_SIGNALS:
    void changed();
    void levelsChanged();
    void editedTextChanged();
    void chunkLogChanged();

private:
    void setLongSessionChunks(QList<ChunkLogRow> rows);
    /// The history entry of the result shown: this take's, or the last one the pipeline stored.
    std::optional<TranscriptEntry> resultEntry() const;
    void announceChunkLogIfChanged();
    void onRecordingChanged(bool recording);
    void onProcessingChanged(bool processing);
    void onActiveLongSessionChanged(bool active);
    void onAutoExtendChanged(bool extended);
    void onAudioLevel(float level);
    void onSuggestedStyleChanged();
    void onCurrentTranscriptionChanged();
    void startSetup(bool retry = false);
    void clearStaleError();
    void resetEditingForNewRecording();
    void followProcessing(bool processing);
    void discardRecoveredSession(const RecoveredSessionInfo &session);
    void markCopied(bool refined);
    void cancelAliasRefresh();
    void runAliasComputation(QString raw, QString edited, quint64 generation);

    DictationViewSource &m_source;
    VostrimaneSettings &m_settings;
    TranscriptHistory &m_history;
    Timings m_timings;

    std::optional<QString> m_loadError;
    enum class Retry { none, working, failed };
    Retry m_retry = Retry::none;
    QTime m_retryEnded; ///< when the last Retry failed
    bool m_sourceWasReady = false; ///< the pipeline's ready flag at the last snapshot
    bool m_copiedRaw = false;
    bool m_copiedRefined = false;
    bool m_showCopiedToast = false;
    QList<float> m_waveformSamples;
    double m_currentAudioLevel = 0;
    bool m_customSheetOpen = false;
    QString m_customStyleDraft;
    double m_silenceCountdownProgress = 0;
    QSet<QString> m_dismissedSuggestedStyles;
    bool m_longSessionEnabled = false;
    bool m_longSessionActive = false;
    bool m_autoExtendNoticeVisible = false;
    QList<ChunkLogRow> m_longSessionChunks;
    int m_announcedLongSessionCompleted = 0;
    bool m_showLongSessionExplainer = false;
    QList<RecoveredSessionInfo> m_recoveredSessions;
    std::optional<RecoveredSessionInfo> m_sessionPendingDiscard;
    bool m_confirmingLongSessionDiscard = false;
    bool m_isEditingRefined = false;
    QString m_editedRefinedText;
    std::optional<QString> m_committedRefinedText;
    std::optional<QUuid> m_currentSessionEntryID;
    std::optional<QUuid> m_seenPersistedEntryID;
    QList<VocabularyAliasSuggestion> m_aliasSuggestions;
    QList<VocabularyAliasSuggestion> m_acceptedAliasSuggestions;

    QTimer m_aliasDebounce;
    quint64 m_aliasGeneration = 0;
    int m_aliasComputationCount = 0;
    QString m_pendingAliasRaw;
    QString m_pendingAliasEdited;
    QTimer m_suggestionWithdraw;
    QTimer m_autoExtendNoticeTimer;
    // Levels arrive up to 30 times a second; the screen is told at most every 66 ms.
    QTimer m_levelRedraw;
};

} // namespace quorvel
