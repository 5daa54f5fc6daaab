#pragma once

#include "SharedCore/mainwindow/DictationViewSource.h"

#include <QPointer>

namespace quorvel {

class AudioEngine;
class DictationCoordinator;
class DictationPipelineDriving;

/// The dictation screen's source over the real coordinator and pipeline: it copies their published
/// values into one snapshot whenever one of them changes and forwards the screen's operations.
/// Values the pipeline interface does not carry (download state, the stored entry, speaker count)
/// are read by property name, so any pipeline that publishes them is shown.
class CoordinatorDictationSource : public DictationViewSource
{
    Q_OBJECT
public:
    CoordinatorDictationSource(DictationCoordinator &coordinator, DictationPipelineDriving &pipeline,
                               AudioEngine *audioEngine = nullptr, QObject *parent = nullptr);
    ~CoordinatorDictationSource() override;

    void toggleRecording() override;
    void cancelRecording() override;
    void cancelProcessing() override;
    void selectStyle(RefinementStyle style) override;
    void retryLastRecording() override;
    void clearLastError() override;
    void clearInfoMessage() override;
    void dismissRestoredStyleBanner() override;
    void transcribeRecoveredSession(const RecoveredSessionInfo &session) override;
    QCoro::Task<std::optional<QString>> initializePipeline(bool loadLanguageModel) override;
    void cancelExternalRefine() override;
    void clearSuggestedStyle() override;
    QString sessionStoreRoot() const override;
    QList<RecoveredSessionInfo> recoverableSessions() const override;
    void markSessionsOffered(const QList<QUuid> &ids) override;
    void removeSessionFolder(const QString &folder, const QString &reason) override;
    QList<ChunkLogRow> readChunkLog(const QString &folder) const override;
    void copyToClipboard(const QString &text) override;
    void relaunchApp() override;
    void openPrivacySettings() override;

public Q_SLOTS:
    /// Copies the coordinator's and the pipeline's current values into the snapshot.
    void refresh();

private:
    DictationCoordinator &m_coordinator;
    DictationPipelineDriving &m_pipeline;
    std::optional<QString> m_toggleShortcut;
    bool m_pasteKeysPossible = true;
    QString m_holdToTalk = QStringLiteral("Ctrl+Super");
};

} // namespace quorvel
