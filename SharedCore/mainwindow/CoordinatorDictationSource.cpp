#include "SharedCore/mainwindow/CoordinatorDictationSource.h"

#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/audio/MicrophonePermission.h"
#include "SharedCore/coordinator/DictationCoordinator.h"
#include "SharedCore/coordinator/MainTask.h"
#include "SharedCore/coordinator/TextInjector.h"
#include "SharedCore/coordinator/ToggleShortcutHint.h"
#include "SharedCore/historyui/LongSessionFormatting.h"
#include "SharedCore/longsession/SessionStore.h"
#include "SharedCore/model/LLMModel.h"
#include "SharedCore/mainwindow/MainWindowLogging.h"
#include "SharedCore/pipeline/DictationPipeline.h"
#include "SharedCore/pipeline/DictationPipelineDriving.h"
#include "platform/input/DisplaySession.h"
#include "support/Errors.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

namespace quorvel {

namespace {

template <typename T> std::optional<T> optionalProperty(const QObject &object, const char *name)
{
    const QVariant value = object.property(name);
    if (!value.isValid())
        return std::nullopt;
    if (value.metaType() == QMetaType::fromType<std::optional<T>>())
        return value.value<std::optional<T>>();
    if (value.metaType() == QMetaType::fromType<T>())
        return value.value<T>();
    return std::nullopt;
}

/// The coordinator keeps its information message's setter for itself; the screen's dismiss
/// button needs it all the same (any view may set it to none).
struct CoordinatorAccess : DictationCoordinator {
    static auto infoMessageSetter() { return &CoordinatorAccess::setInfoMessage; }
};

void relayEveryNotify(QObject &from, QObject &to, const QMetaMethod &slot)
{
    const QMetaObject *meta = from.metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.hasNotifySignal())
            QObject::connect(&from, property.notifySignal(), &to, slot);
    }
}

} // namespace

CoordinatorDictationSource::CoordinatorDictationSource(DictationCoordinator &coordinator,
                                                       DictationPipelineDriving &pipeline, AudioEngine *audioEngine,
                                                       QObject *parent)
    : DictationViewSource(parent)
    , m_coordinator(coordinator)
    , m_pipeline(pipeline)
{
    const QMetaMethod refreshSlot = metaObject()->method(metaObject()->indexOfMethod("refresh()"));
    Q_ASSERT(refreshSlot.isValid());
    relayEveryNotify(coordinator, *this, refreshSlot);
    relayEveryNotify(pipeline, *this, refreshSlot);
    connect(&coordinator, &DictationCoordinator::longSessionChunkProgressChanged, this, &CoordinatorDictationSource::refresh);
    connect(&coordinator, &DictationCoordinator::longSessionLastAutosaveChanged, this, &CoordinatorDictationSource::refresh);
    if (audioEngine)
        connect(audioEngine, &AudioEngine::audioLevelChanged, this, &DictationViewSource::audioLevel);
    ToggleShortcutHint &hint = ToggleShortcutHint::shared();
    const auto readHint = [this, &hint] {
        m_toggleShortcut = hint.hasShortcut() && !hint.description().isEmpty() ? std::optional(hint.description())
                                                                               : std::nullopt;
        m_holdToTalk = hint.holdDescription();
        refresh();
    };
    connect(&hint, &ToggleShortcutHint::descriptionChanged, this, readHint);
    // A display's extensions stay what they are for its life.
    m_pasteKeysPossible =
        DisplaySession::detect() != DisplaySession::Kind::x11 || TextInjector::shared().isAccessibilityTrusted(false);
    readHint();
}

CoordinatorDictationSource::~CoordinatorDictationSource() = default;

void CoordinatorDictationSource::refresh()
{
    Snapshot s;
    const DictationCoordinator &c = m_coordinator;
    s.isRecording = c.isRecording();
    s.isProcessing = c.isProcessing();
    s.lastError = c.lastError();
    s.infoMessage = c.infoMessage();
    s.recordingDuration = c.recordingDuration();
    s.didJustCopy = c.didJustCopy();
    s.restoredStyleBannerText = c.restoredStyleBannerText();
    s.permissionDeniedRequiresSettings = c.permissionDeniedRequiresSettings();
    s.restylingToStyleName = c.restylingToStyleName();
    s.silenceCountdown = c.silenceCountdown();
    s.activeLongSession = c.activeLongSession();
    s.longSessionCompleted = c.longSessionChunkProgress().completed;
    s.longSessionKnownTotal = c.longSessionChunkProgress().knownTotal;
    s.longSessionLastAutosave = c.longSessionLastAutosave();
    s.longSessionDidAutoExtend = c.longSessionDidAutoExtend();
    s.activeSessionFolder = c.activeSessionDirectory();

    const DictationPipelineDriving &p = m_pipeline;
    s.isReady = p.isReady();
    s.currentTranscription = p.currentTranscription();
    s.processedText = p.processedText();
    s.progressMessage = p.progressMessage();
    s.suggestedStyle = p.suggestedStyle();
    s.isExternalRefinementActive = p.isExternalRefinementActive();
    s.isGemmaLoaded = p.isGemmaLoaded();
    s.speakerCount = optionalProperty<int>(p, "speakerCount");
    s.lastPersistedEntryID = optionalProperty<QUuid>(p, "lastPersistedEntryID");
    s.modelDownloadInProgress = p.property("modelDownloadInProgress").toBool();
    s.downloadingLLMModel = optionalProperty<LLMModel>(p, "downloadingLLMModel").has_value();
    s.parakeetDownloadFraction = optionalProperty<double>(p, "parakeetDownloadFraction");
    s.llmDownloadFraction = optionalProperty<double>(p, "llmDownloadFraction");
    s.toggleShortcut = m_toggleShortcut;
    s.holdToTalk = m_holdToTalk;
    s.pasteKeysPossible = m_pasteKeysPossible;
    publish(s);
}

void CoordinatorDictationSource::toggleRecording() { m_coordinator.toggleRecording(); }

void CoordinatorDictationSource::cancelRecording() { m_coordinator.cancelRecording(); }

void CoordinatorDictationSource::cancelProcessing() { m_coordinator.cancelProcessing(); }

void CoordinatorDictationSource::selectStyle(RefinementStyle style) { m_coordinator.selectStyle(style); }
void CoordinatorDictationSource::retryLastRecording() { m_coordinator.retryLastTake(); }
void CoordinatorDictationSource::clearLastError() { m_coordinator.clearLastError(); }

void CoordinatorDictationSource::clearInfoMessage()
{
    (m_coordinator.*CoordinatorAccess::infoMessageSetter())(std::nullopt);
}

void CoordinatorDictationSource::dismissRestoredStyleBanner() { m_coordinator.dismissRestoredStyleBanner(); }

void CoordinatorDictationSource::transcribeRecoveredSession(const RecoveredSessionInfo &session)
{
    // The store is read again: the session may have been swept or finished since it was listed.
    for (const RecoveredSession &kept : SessionStore::shared().recoverableSessions()) {
        if (kept.id != session.id)
            continue;
        qCInfo(lcDictationView) << "Transcribing recovered session" << kept.id;
        QPointer<DictationCoordinator> coordinator(&m_coordinator);
        MainTask::launch([coordinator, kept](MainTaskHandle) -> QCoro::Task<void> {
            if (coordinator)
                co_await coordinator->transcribeRecoveredSession(kept);
        });
        return;
    }
    qCWarning(lcDictationView) << "Recovered session" << session.id << "is no longer in the store";
}

QCoro::Task<std::optional<QString>> CoordinatorDictationSource::initializePipeline(bool loadLanguageModel)
{
    try {
        co_await m_pipeline.initialize(loadLanguageModel);
    } catch (...) {
        co_return describeError(std::current_exception());
    }
    co_return std::nullopt;
}

void CoordinatorDictationSource::cancelExternalRefine()
{
    if (auto *pipeline = qobject_cast<DictationPipeline *>(&m_pipeline))
        pipeline->cancelExternalRefine();
    else
        m_pipeline.cancel();
}

void CoordinatorDictationSource::clearSuggestedStyle() { m_pipeline.setSuggestedStyle(std::nullopt); }

QString CoordinatorDictationSource::sessionStoreRoot() const { return SessionStore::defaultRoot(); }

QList<RecoveredSessionInfo> CoordinatorDictationSource::recoverableSessions() const
{
    QList<RecoveredSessionInfo> list;
    for (const RecoveredSession &kept : SessionStore::shared().recoverableSessions()) {
        RecoveredSessionInfo info;
        info.id = kept.id;
        info.directory = kept.directoryURL;
        info.startedAt = kept.journal.startedAt;
        for (const ChunkRecord &chunk : kept.journal.chunks)
            info.chunkEndTimes << chunk.endTime;
        info.audioMissing = kept.existingSegmentURLs.isEmpty();
        list << info;
    }
    return list;
}

void CoordinatorDictationSource::markSessionsOffered(const QList<QUuid> &ids)
{
    for (const QUuid &id : ids)
        SessionStore::shared().markOffered(id);
}

void CoordinatorDictationSource::removeSessionFolder(const QString &folder, const QString &reason)
{
    // The store logs the removal and a failure of it.
    SessionStore::shared().removeSession(folder, reason);
}

QList<ChunkLogRow> CoordinatorDictationSource::readChunkLog(const QString &folder) const
{
    // An unreadable or half-written journal shows no rows; the next autosave brings them.
    QList<ChunkRecord> chunks;
    try {
        chunks = SessionJournal::read(folder + QStringLiteral("/journal.json")).chunks;
    } catch (const std::exception &) {
        return {};
    }
    QList<ChunkLogRow> rows;
    for (const LongSessionFormatting::ChunkDisplay &row : LongSessionFormatting::chunkDisplays(chunks))
        rows << ChunkLogRow{QString::number(row.id), row.rangeLabel, row.text, row.isFailed};
    return rows;
}

void CoordinatorDictationSource::copyToClipboard(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

void CoordinatorDictationSource::relaunchApp()
{
    MicrophonePermission::relaunchApp();
}

void CoordinatorDictationSource::openPrivacySettings()
{
    // The desktop's sound settings, where an input device is chosen and unmuted.
    for (const auto &[program, arguments] :
         {std::pair{QStringLiteral("gnome-control-center"), QStringList{QStringLiteral("sound")}},
          std::pair{QStringLiteral("pavucontrol"), QStringList{QStringLiteral("--tab=4")}},
          std::pair{QStringLiteral("systemsettings"), QStringList{QStringLiteral("kcm_pulseaudio")}}}) {
        const QString path = QStandardPaths::findExecutable(program);
        if (!path.isEmpty() && QProcess::startDetached(path, arguments))
            return;
    }
    qCInfo(lcDictationView) << "No sound settings program found";
}

} // namespace quorvel
