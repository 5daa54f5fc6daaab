#pragma once

#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/mainwindow/DictationViewSource.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"

#include <QCoroTimer>
#include <QDir>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

/// A coordinator and pipeline that do what the test says: every change goes through `set`, and
/// every operation the screen calls is written to `calls`.
class ScriptedDictationSource : public quorvel::DictationViewSource
{
public:
    using Snapshot = quorvel::DictationViewSource::Snapshot;

    void set(const std::function<void(Snapshot &)> &change)
    {
        Snapshot next = snapshot();
        change(next);
        publish(next);
    }
    void level(float value) { Q_EMIT audioLevel(value); }

    QStringList calls;
    std::optional<QString> setupError;
    QTimer setupGate; ///< while active, a setup waits for it
    QString storeRoot;
    QList<quorvel::RecoveredSessionInfo> sessions;
    QList<quorvel::ChunkLogRow> chunks;
    QStringList chunkLogReads;
    QStringList removedFolders;
    QStringList clipboard;

    void toggleRecording() override { calls << QStringLiteral("toggleRecording"); }
    void cancelRecording() override { calls << QStringLiteral("cancelRecording"); }
    void cancelProcessing() override { calls << QStringLiteral("cancelProcessing"); }
    void selectStyle(quorvel::RefinementStyle style) override { calls << QStringLiteral("selectStyle:") + rawValue(style); }
    void retryLastRecording() override { calls << QStringLiteral("retryLastRecording"); }
    void clearLastError() override { set([](Snapshot &s) { s.lastError.reset(); }); }
    void clearInfoMessage() override { set([](Snapshot &s) { s.infoMessage.reset(); }); }
    void dismissRestoredStyleBanner() override { set([](Snapshot &s) { s.restoredStyleBannerText.reset(); }); }
    void transcribeRecoveredSession(const quorvel::RecoveredSessionInfo &session) override
    {
        calls << QStringLiteral("transcribe:") + session.id.toString(QUuid::WithoutBraces);
    }
    QCoro::Task<std::optional<QString>> initializePipeline(bool loadLanguageModel) override
    {
        calls << (loadLanguageModel ? QStringLiteral("initialize") : QStringLiteral("initialize transcription only"));
        // A held setup runs until the gate fires (the test restarts it with no wait).
        if (setupGate.isActive()) {
            auto opening = qCoro(setupGate).waitForTimeout();
            co_await opening;
        }
        co_return setupError;
    }
    void cancelExternalRefine() override { calls << QStringLiteral("cancelExternalRefine"); }
    void clearSuggestedStyle() override { set([](Snapshot &s) { s.suggestedStyle.reset(); }); }
    QString sessionStoreRoot() const override { return storeRoot; }
    QList<quorvel::RecoveredSessionInfo> recoverableSessions() const override { return sessions; }
    void removeSessionFolder(const QString &folder, const QString &reason) override
    {
        removedFolders << folder;
        calls << QStringLiteral("remove:") + reason;
    }
    QList<quorvel::ChunkLogRow> readChunkLog(const QString &folder) const override
    {
        const_cast<ScriptedDictationSource *>(this)->chunkLogReads << folder;
        return chunks;
    }
    void copyToClipboard(const QString &text) override { clipboard << text; }
    void relaunchApp() override { calls << QStringLiteral("relaunch"); }
};

/// Settings and history over files in a temporary folder, and a scripted source.
struct ScreenFixture {
    QTemporaryDir dir;
    quorvel::UserDefaults standard{dir.filePath(QStringLiteral("standard.json"))};
    quorvel::UserDefaults vocabulary{dir.filePath(QStringLiteral("vocabulary.json"))};
    quorvel::VostrimaneSettings settings{standard, &vocabulary, 16.0};
    quorvel::TranscriptHistory history{standard, [] { return qint64(0); }};
    ScriptedDictationSource source;

    ScreenFixture()
    {
        source.storeRoot = dir.filePath(QStringLiteral("Sessions"));
        QDir().mkpath(source.storeRoot);
    }
};
