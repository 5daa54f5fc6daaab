#pragma once

#include "SharedCore/model/RefinementStyle.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

namespace quorvel {

/// A long session kept on disk from an earlier run, as the dictation screen lists it.
struct RecoveredSessionInfo {
    QUuid id;
    /// The session's own folder; expected to be a direct child of the store's root.
    QString directory;
    QDateTime startedAt;
    /// End times of the journal's chunks, in seconds (the banner names the minutes they cover).
    QList<double> chunkEndTimes;
    /// Part of the audio was already cleared: recovery rebuilds from the saved text.
    bool audioMissing = false;
    bool operator==(const RecoveredSessionInfo &) const = default;
};

/// One row of the live chunk log of a running long session.
struct ChunkLogRow {
    QString id;
    QString rangeLabel;
    QString text;
    bool isFailed = false;
    bool operator==(const ChunkLogRow &) const = default;
};

/// What the dictation screen observes of the coordinator and the pipeline, as one published
/// snapshot, and the few operations it calls on them. The application joins it to the real
/// coordinator and pipeline; tests and screenshots drive a scripted one.
class DictationViewSource : public QObject
{
    Q_OBJECT
public:
    struct Snapshot {
        // Coordinator.
        bool isRecording = false;
        bool isProcessing = false;
        std::optional<QString> lastError;
        std::optional<QString> infoMessage;
        double recordingDuration = 0;
        bool didJustCopy = false;
        std::optional<QString> restoredStyleBannerText;
        bool permissionDeniedRequiresSettings = false;
        std::optional<QString> restylingToStyleName;
        double silenceCountdown = 0;
        bool activeLongSession = false;
        int longSessionCompleted = 0;
        std::optional<int> longSessionKnownTotal;
        std::optional<QDateTime> longSessionLastAutosave;
        bool longSessionDidAutoExtend = false;
        /// Folder of the running long session (its journal lives there); none when none runs.
        std::optional<QString> activeSessionFolder;
        // Pipeline.
        bool isReady = false;
        QString currentTranscription;
        QString processedText;
        QString progressMessage;
        std::optional<RefinementStyle> suggestedStyle;
        bool isExternalRefinementActive = false;
        bool isGemmaLoaded = false;
        std::optional<int> speakerCount;
        /// The history entry the pipeline stored for the last take.
        std::optional<QUuid> lastPersistedEntryID;
        bool modelDownloadInProgress = false;
        bool downloadingLLMModel = false;
        std::optional<double> parakeetDownloadFraction;
        std::optional<double> llmDownloadFraction;
        // Hotkeys.
        /// Display text of the toggle shortcut; none when the user cleared it.
        std::optional<QString> toggleShortcut = QStringLiteral("Super+Shift+D");
        /// The keys held for push-to-talk; empty where the desktop bound none.
        QString holdToTalk = QStringLiteral("Ctrl+Super");
        /// The paste keys can be typed here, now or after a new start; an X display without the
        /// test extension never types them.
        bool pasteKeysPossible = true;
        bool operator==(const Snapshot &) const = default;
    };

    using QObject::QObject;
    ~DictationViewSource() override = default;

    const Snapshot &snapshot() const { return m_snapshot; }

    // Coordinator operations.
    virtual void toggleRecording() = 0;
    virtual void cancelRecording() = 0;
    virtual void cancelProcessing() = 0;
    virtual void selectStyle(RefinementStyle style) = 0;
    virtual void retryLastRecording() = 0;
    virtual void clearLastError() = 0;
    virtual void clearInfoMessage() = 0;
    virtual void dismissRestoredStyleBanner() = 0;
    virtual void transcribeRecoveredSession(const RecoveredSessionInfo &session) = 0;
    // Pipeline operations.
    /// Sets the pipeline up, with the language model when refinement is on; the error's
    /// description when it fails.
    virtual QCoro::Task<std::optional<QString>> initializePipeline(bool loadLanguageModel) = 0;
    virtual void cancelExternalRefine() = 0;
    virtual void clearSuggestedStyle() = 0;
    // Long-session store.
    virtual QString sessionStoreRoot() const = 0;
    /// Unfinished sessions, newest first.
    virtual QList<RecoveredSessionInfo> recoverableSessions() const = 0;
    virtual void removeSessionFolder(const QString &folder, const QString &reason) = 0;
    /// The user has seen these sessions offered; only then may the store's count cap replace them.
    virtual void markSessionsOffered(const QList<QUuid> &ids) { Q_UNUSED(ids); }
    /// The chunk log of the journal in `folder`; empty when it cannot be read.
    virtual QList<ChunkLogRow> readChunkLog(const QString &folder) const = 0;
    // Desktop.
    virtual void copyToClipboard(const QString &text) = 0;
    virtual void relaunchApp() {}
    virtual void openPrivacySettings() {}
    virtual bool resetMicrophonePermission() { return false; }

Q_SIGNALS:
    // Edges the screen reacts to, sent after the snapshot holds the new value.
    void isRecordingChanged(bool value);
    void isProcessingChanged(bool value);
    void didJustCopyChanged(bool value);
    void silenceCountdownChanged(double value);
    void activeLongSessionChanged(bool value);
    void longSessionProgressChanged();
    void longSessionLastAutosaveChanged();
    void longSessionDidAutoExtendChanged(bool value);
    void isExternalRefinementActiveChanged(bool value);
    void suggestedStyleChanged();
    void currentTranscriptionChanged();
    void processedTextChanged();
    /// Any field changed (sent last, once per publish).
    void snapshotChanged();
    /// A new input level of the microphone, 0 to 1.
    void audioLevel(float level);

protected:
    /// Replaces the snapshot and announces each changed field.
    void publish(const Snapshot &next);

private:
    Snapshot m_snapshot;
};

} // namespace quorvel
