#include "SharedCore/mainwindow/DictationViewModel.h"

#include "SharedCore/audio/AudioEngineError.h"
#include "SharedCore/coordinator/DictationCoordinator.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/history/TranscriptRewrite.h"
#include "SharedCore/historyui/HistoryViewModel.h"
#include "SharedCore/historyui/LongSessionFormatting.h"
#include "SharedCore/mainwindow/MainWindowLogging.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLocale>
#include <QMetaMethod>
#include <QtConcurrent>

#include <cmath>

namespace quorvel {

namespace {

constexpr int waveformLength = 30;
const QString longSessionModeKey = QStringLiteral("Vostrimane.longSessionModeEnabled");

QList<float> zeros() { return QList<float>(waveformLength, 0.0f); }

bool containsCI(const QString &text, const QString &needle) { return text.contains(needle, Qt::CaseInsensitive); }

} // namespace

DictationViewModel::DictationViewModel(DictationViewSource &source, VostrimaneSettings &settings,
                                       TranscriptHistory &history, QObject *parent)
    : QObject(parent)
    , m_source(source)
    , m_settings(settings)
    , m_history(history)
    , m_waveformSamples(zeros())
{
    m_aliasDebounce.setSingleShot(true);
    m_suggestionWithdraw.setSingleShot(true);
    m_autoExtendNoticeTimer.setSingleShot(true);
    m_levelRedraw.setSingleShot(true);
    m_levelRedraw.setInterval(66);
    connect(&m_levelRedraw, &QTimer::timeout, this, &DictationViewModel::levelsChanged);
    connect(&m_aliasDebounce, &QTimer::timeout, this,
            [this] { runAliasComputation(m_pendingAliasRaw, m_pendingAliasEdited, m_aliasGeneration); });
    connect(&m_suggestionWithdraw, &QTimer::timeout, this, [this] {
        if (m_source.snapshot().suggestedStyle)
            m_source.clearSuggestedStyle();
    });
    connect(&m_autoExtendNoticeTimer, &QTimer::timeout, this, &DictationViewModel::dismissAutoExtendNotice);
    connect(&m_history, &TranscriptHistory::historySaveFailedChanged, this, &DictationViewModel::changed);

    m_sourceWasReady = source.snapshot().isReady;
    m_seenPersistedEntryID = source.snapshot().lastPersistedEntryID;
    connect(&source, &DictationViewSource::snapshotChanged, this, [this] {
        // A setup that succeeded since (a Retry elsewhere, a reload) ends the setup error shown
        // here. Only the step to ready counts: a language model that failed while transcription
        // works leaves the pipeline ready, and its error must stay in view.
        const bool ready = m_source.snapshot().isReady;
        if (m_loadError && ready && !m_sourceWasReady) {
            m_loadError.reset();
            m_retry = Retry::none;
        }
        m_sourceWasReady = ready;
        // A long session or a recovery names its row once its text is out, which can be after
        // the processing flag dropped: the card and its edits follow that row.
        const auto &persisted = m_source.snapshot().lastPersistedEntryID;
        if (persisted != m_seenPersistedEntryID) {
            m_seenPersistedEntryID = persisted;
            if (!m_source.snapshot().isProcessing && !m_source.snapshot().processedText.isEmpty())
                m_currentSessionEntryID = persisted;
        }
        Q_EMIT changed();
    });
    connect(&source, &DictationViewSource::snapshotChanged, this, &DictationViewModel::announceChunkLogIfChanged);
    connect(&source, &DictationViewSource::isRecordingChanged, this, &DictationViewModel::onRecordingChanged);
    connect(&source, &DictationViewSource::isProcessingChanged, this, &DictationViewModel::onProcessingChanged);
    connect(&source, &DictationViewSource::didJustCopyChanged, this, [this](bool value) {
        m_showCopiedToast = value;
        Q_EMIT changed();
    });
    connect(&source, &DictationViewSource::silenceCountdownChanged, this, [this](double value) {
        m_silenceCountdownProgress = value;
        Q_EMIT changed();
    });
    connect(&source, &DictationViewSource::activeLongSessionChanged, this,
            &DictationViewModel::onActiveLongSessionChanged);
    connect(&source, &DictationViewSource::longSessionProgressChanged, this, [this] {
        if (m_longSessionActive)
            reloadLongSessionChunks();
    });
    connect(&source, &DictationViewSource::longSessionLastAutosaveChanged, this, [this] {
        if (m_longSessionActive)
            reloadLongSessionChunks();
    });
    connect(&source, &DictationViewSource::longSessionDidAutoExtendChanged, this,
            &DictationViewModel::onAutoExtendChanged);
    connect(&source, &DictationViewSource::isExternalRefinementActiveChanged, this, [this](bool active) {
        if (active && m_isEditingRefined)
            cancelEditing();
    });
    connect(&source, &DictationViewSource::suggestedStyleChanged, this, &DictationViewModel::onSuggestedStyleChanged);
    connect(&source, &DictationViewSource::currentTranscriptionChanged, this,
            &DictationViewModel::onCurrentTranscriptionChanged);
    connect(&source, &DictationViewSource::processedTextChanged, this, [this] { m_committedRefinedText.reset(); });
    connect(&source, &DictationViewSource::audioLevel, this, &DictationViewModel::onAudioLevel);

    // Every published setting can change what the screen shows.
    const QMetaMethod relay = metaObject()->method(metaObject()->indexOfSignal("changed()"));
    const QMetaObject *settingsMeta = settings.metaObject();
    for (int i = settingsMeta->propertyOffset(); i < settingsMeta->propertyCount(); ++i) {
        const QMetaProperty property = settingsMeta->property(i);
        if (property.hasNotifySignal())
            connect(&settings, property.notifySignal(), this, relay);
    }

    // The subjects with a current value deliver it on subscription.
    const auto &s = source.snapshot();
    m_silenceCountdownProgress = s.silenceCountdown;
    m_longSessionActive = s.activeLongSession;
    m_announcedLongSessionCompleted = s.longSessionCompleted;
    if (m_longSessionActive)
        reloadLongSessionChunks();
    if (s.longSessionDidAutoExtend)
        onAutoExtendChanged(true);
    m_showCopiedToast = s.didJustCopy;
    onSuggestedStyleChanged();
}

DictationViewModel::~DictationViewModel() = default;

void DictationViewModel::setTimings(const Timings &timings)
{
    m_timings = timings;
    if (m_autoExtendNoticeTimer.isActive())
        m_autoExtendNoticeTimer.start(m_timings.autoExtendNoticeMs);
}

// ---- Pure rules ----

bool DictationViewModel::isCaptureFailureMessage(const QString &message)
{
    static const QStringList exact = {
        QStringLiteral("Recording stopped: audio input device went away before any audio was captured. Click the mic to try again."),
        QStringLiteral("Recording was interrupted by the system before any audio was captured. Click the mic to try again."),
        QStringLiteral("No audio was captured. Check that the microphone isn't muted and try again."),
        QStringLiteral("Couldn't save audio to disk and nothing was captured. Check free space and try again."),
        QStringLiteral("Nothing to retry — click the mic to record again."),
    };
    if (exact.contains(message))
        return true;
    // The microphone could not start: nothing was recorded.
    for (AudioEngineError code :
         {AudioEngineError::setupFailed, AudioEngineError::audioSessionUnavailable, AudioEngineError::engineStartFailed,
          AudioEngineError::permissionDenied, AudioEngineError::missingInputNode}) {
        const QString fixed = errorDescription(code, QString());
        const qsizetype colon = fixed.indexOf(QLatin1Char(':'));
        if (message.startsWith(colon < 0 ? fixed : fixed.left(colon + 1)))
            return true;
    }
    const QString lowered = QLocale().toLower(message);
    return lowered.contains(QStringLiteral("free disk space to record")) || lowered.contains(QStringLiteral("nothing was captured"));
}

QString DictationViewModel::friendlyErrorMessage(const QString &message)
{
    const QString lowered = QLocale().toLower(message);
    if (lowered.contains(QStringLiteral("free disk space to record")))
        return QStringLiteral("Free up some storage — Quorvel needs a little space to record.");
    for (const char *phrase : {"offline", "internet", "network connection", "not connected"}) {
        if (lowered.contains(QLatin1String(phrase)))
            return QStringLiteral("Check your internet connection — Quorvel needs to download the speech model once.");
    }
    return message;
}

QString DictationViewModel::elapsedClock(double seconds)
{
    const qint64 s = std::max<qint64>(0, static_cast<qint64>(seconds));
    return QString::asprintf("%02lld:%02lld", s / 60, s % 60);
}

QString DictationViewModel::longSessionClock(double seconds)
{
    return LongSessionFormatting::clock(seconds);
}

double DictationViewModel::levelBarHeight(double level) { return std::max(4.0, 4.0 + 36.0 * level); }

qint64 DictationViewModel::recordingLimitSeconds(bool longSessionActive, bool longSessionModeEnabled,
                                                 qint64 maxSessionMinutes)
{
    if (longSessionActive || longSessionModeEnabled)
        return maxSessionMinutes * 60;
    return 3600;
}

QString DictationViewModel::countdownSentence(qint64 remaining)
{
    const qint64 shown = remaining < 1 ? 0 : remaining;
    return QStringLiteral("Recording stops in %1 second%2 — click Stop to save.")
        .arg(shown)
        .arg(remaining == 1 ? QString() : QStringLiteral("s"));
}

QString DictationViewModel::longSessionTooltipFor(qint64 maxSessionMinutes)
{
    const double hours = double(maxSessionMinutes) / 60.0;
    const QString text = hours == std::round(hours) ? QString::asprintf("%.0f h", hours) : QString::asprintf("%.1f h", hours);
    return QStringLiteral("Record for up to %1 with periodic autosave and chunked refinement.").arg(text);
}

QString DictationViewModel::explainerDurationFor(qint64 maxSessionMinutes)
{
    return QStringLiteral("Record for up to %1 hours in one go.")
        .arg(VostrimaneSettings::sessionHoursFor(maxSessionMinutes));
}

// ---- Derived values ----

QString DictationViewModel::backgroundState() const
{
    if (isRecording())
        return QStringLiteral("recording");
    if (isProcessing())
        return QStringLiteral("processing");
    return QStringLiteral("idle");
}

bool DictationViewModel::downloadVisible() const
{
    return m_source.snapshot().modelDownloadInProgress && !m_source.snapshot().isReady;
}

double DictationViewModel::downloadFraction() const
{
    const auto &s = m_source.snapshot();
    const std::optional<double> fraction = s.downloadingLLMModel ? s.llmDownloadFraction : s.parakeetDownloadFraction;
    return fraction ? std::clamp(*fraction, 0.0, 1.0) : -1.0;
}

bool DictationViewModel::suggestionVisible() const
{
    const auto &suggested = m_source.snapshot().suggestedStyle;
    return suggested && *suggested != m_settings.style() && m_settings.suggestAutoStyle()
        && !m_dismissedSuggestedStyles.contains(rawValue(*suggested));
}

QString DictationViewModel::suggestionText() const
{
    const auto &suggested = m_source.snapshot().suggestedStyle;
    if (!suggested)
        return {};
    return tr("Looks like %1 — switch?").arg(displayName(*suggested).toLower());
}

std::optional<QString> DictationViewModel::errorMessage() const
{
    if (m_loadError)
        return m_loadError;
    return m_source.snapshot().lastError;
}

QString DictationViewModel::errorText() const
{
    const auto message = errorMessage();
    return message ? friendlyErrorMessage(*message) : QString();
}

bool DictationViewModel::errorOffersCellular() const
{
    return m_loadError && m_settings.wifiOnlyModelDownload() && containsCI(*m_loadError, QStringLiteral("Wi-Fi"));
}

bool DictationViewModel::errorOffersRetranscribe() const
{
    // A take that failed keeps its audio: it can be transcribed again also while the banner shows
    // why the set-up failed (the take's own failure, for want of a speech model).
    const auto message = m_source.snapshot().lastError;
    return message && !containsCI(*message, QStringLiteral("no speech detected")) && !isCaptureFailureMessage(*message);
}

bool DictationViewModel::errorOffersRelaunch() const
{
    const auto message = errorMessage();
    // The coordinator's message when no paste path was usable: key access may come with a new
    // start, but a display without the test extension does not gain it.
    return message && !m_loadError && m_source.snapshot().pasteKeysPossible &&
           containsCI(*message, QStringLiteral("auto-paste needs"));
}

bool DictationViewModel::refinementEnabled() const
{
    return m_settings.gemmaEnabled();
}

bool DictationViewModel::infoIsSuccess() const
{
    const QString text = infoText();
    return text == DictationCoordinator::clipboardOnlyMessage || text.startsWith(u"Recovered ");
}

QString DictationViewModel::downgradeText() const { return m_settings.whisperModelDowngradeNotice().value_or(QString()); }

qint64 DictationViewModel::recordingLimitSeconds() const
{
    return recordingLimitSeconds(m_longSessionActive, m_settings.longSessionModeEnabled(), m_settings.maxSessionMinutes());
}

bool DictationViewModel::countdownVisible() const
{
    const qint64 remaining = recordingLimitSeconds() - static_cast<qint64>(m_source.snapshot().recordingDuration);
    return isRecording() && remaining <= 59;
}

QString DictationViewModel::countdownText() const
{
    return countdownSentence(recordingLimitSeconds() - static_cast<qint64>(m_source.snapshot().recordingDuration));
}

bool DictationViewModel::recordDisabled() const
{
    // Not waiting for the speech model: the shortcuts and the tray start a take before it is ready
    // (the take is kept and transcribed once it is), and the button agrees with them.
    const auto &s = m_source.snapshot();
    return s.isProcessing || s.isExternalRefinementActive;
}

QString DictationViewModel::statusLine() const
{
    const auto &s = m_source.snapshot();
    if (s.isRecording) {
        if (m_silenceCountdownProgress > 0)
            return QStringLiteral("Pausing…");
        if (m_longSessionActive)
            return QStringLiteral("Long session · %1 · click to stop").arg(longSessionClock(s.recordingDuration));
        return QStringLiteral("Click to stop · %1").arg(elapsedClock(s.recordingDuration));
    }
    if (s.isExternalRefinementActive)
        return QStringLiteral("Re-styling…");
    if (s.isProcessing && m_longSessionActive)
        return LongSessionFormatting::progressLabel(
            s.longSessionCompleted,
            s.longSessionKnownTotal ? std::optional<qint64>(*s.longSessionKnownTotal) : std::nullopt);
    if (s.isProcessing)
        return s.progressMessage.isEmpty() ? QStringLiteral("Transcribing…") : s.progressMessage;
    if (m_showCopiedToast || s.didJustCopy)
        return m_settings.autoPaste() ? QStringLiteral("Pasted · also on the clipboard") : QStringLiteral("Copied to clipboard");
    // Refinement named only while it is on.
    if (s.isReady)
        return m_settings.gemmaEnabled() ? QStringLiteral("Capture and refine instantly")
                                         : QStringLiteral("Capture and transcribe instantly");
    return s.progressMessage.isEmpty() ? QStringLiteral("Warming up…") : s.progressMessage;
}

QVariant DictationViewModel::recordAccessibilityLabel() const
{
    return isProcessing() ? QVariant(QStringLiteral("Processing transcription")) : QVariant();
}

QVariant DictationViewModel::recordAccessibilityHint() const
{
    if (!isProcessing())
        return {};
    const QString &message = m_source.snapshot().progressMessage;
    return message.isEmpty() ? QStringLiteral("Transcribing and refining…") : message;
}

bool DictationViewModel::showsLongSessionSwitch() const
{
    return !isRecording() && !isProcessing() && !isExternalRefinementActive();
}

QString DictationViewModel::cancelMode() const
{
    if (isProcessing())
        return QStringLiteral("processing");
    if (isExternalRefinementActive())
        return QStringLiteral("restyle");
    return {};
}

QString DictationViewModel::cancelHint() const
{
    if (isProcessing())
        return QStringLiteral("Stops transcription and refinement of the current recording");
    if (isExternalRefinementActive())
        return QStringLiteral("Stops the in-progress refinement and frees the microphone");
    return {};
}

QString DictationViewModel::longSessionTooltip() const { return longSessionTooltipFor(m_settings.maxSessionMinutes()); }

QString DictationViewModel::explainerDurationText() const { return explainerDurationFor(m_settings.maxSessionMinutes()); }

QString DictationViewModel::rawHeader() const
{
    if (m_longSessionActive)
        return QStringLiteral("You said · Chunk %1").arg(m_source.snapshot().longSessionCompleted + 1);
    return QStringLiteral("You said");
}

QString DictationViewModel::rawText() const
{
    return hasRawText() ? m_source.snapshot().currentTranscription : QStringLiteral("Waiting for speech…");
}

QString DictationViewModel::autosaveLabel() const
{
    const auto &saved = m_source.snapshot().longSessionLastAutosave;
    if (!m_longSessionActive || !saved)
        return {};
    return QStringLiteral("Last saved %1").arg(QLocale().toString(saved->toLocalTime().time(), QLocale::ShortFormat));
}

QString DictationViewModel::triggerReminder() const
{
    QStringList parts;
    const auto &shortcut = m_source.snapshot().toggleShortcut;
    if (shortcut && !shortcut->isEmpty())
        parts << *shortcut + QStringLiteral(" anywhere");
    else if (m_settings.pushToTalkEnabled() && !m_source.snapshot().holdToTalk.isEmpty())
        parts << QStringLiteral("Hold ") + m_source.snapshot().holdToTalk;
    if (!m_settings.autoPaste())
        parts << QStringLiteral("auto-paste off");
    else
        parts << (m_source.snapshot().pasteKeysPossible ? QStringLiteral("auto-paste on")
                                                        : QStringLiteral("text to the clipboard"));
    return parts.join(QStringLiteral(" · "));
}

QVariantList DictationViewModel::recoveredSessionsForView() const
{
    QVariantList list;
    for (const auto &session : m_recoveredSessions) {
        QVariantList endTimes;
        for (double end : session.chunkEndTimes)
            endTimes << end;
        list << QVariantMap{{QStringLiteral("id"), session.id.toString(QUuid::WithoutBraces)},
                            {QStringLiteral("startedAt"), session.startedAt},
                            {QStringLiteral("chunkEndTimes"), endTimes},
                            {QStringLiteral("audioMissing"), session.audioMissing}};
    }
    return list;
}

bool DictationViewModel::showsReplaceWarning() const { return m_longSessionEnabled && m_recoveredSessions.size() >= 3; }

bool DictationViewModel::showsFirstDictationHint() const
{
    const auto &s = m_source.snapshot();
    return !m_settings.hasCompletedFirstDictation() && s.isReady && !s.isRecording && !s.isProcessing;
}

QString DictationViewModel::hintText() const
{
    const auto &shortcut = m_source.snapshot().toggleShortcut;
    const QString &hold = m_source.snapshot().holdToTalk;
    // Only keys that do something here: where the desktop bound none, Record is the way.
    const QString how = shortcut && !shortcut->isEmpty() ? QStringLiteral(" or press ") + *shortcut
                        : !hold.isEmpty()                ? QStringLiteral(" or hold ") + hold
                                                         : QString();
    return QStringLiteral("Try dictating now — click Record%1. Say something like “Remind me to call mom tomorrow.”").arg(how);
}

QVariantList DictationViewModel::chunkRowsForView() const
{
    QVariantList list;
    for (const auto &row : m_longSessionChunks)
        list << QVariantMap{{QStringLiteral("id"), row.id}, {QStringLiteral("rangeLabel"), row.rangeLabel},
                            {QStringLiteral("text"), row.text}, {QStringLiteral("isFailed"), row.isFailed}};
    return list;
}

QVariantList DictationViewModel::waveformSamplesForView() const
{
    QVariantList list;
    list.reserve(m_waveformSamples.size());
    for (float sample : m_waveformSamples)
        list << double(sample);
    return list;
}

QString DictationViewModel::currentRefinedText() const
{
    return m_committedRefinedText ? *m_committedRefinedText : m_source.snapshot().processedText;
}

QString DictationViewModel::refinedPlaceholderText() const
{
    const auto &s = m_source.snapshot();
    const auto reason = m_settings.gemmaDisabledReason();
    if (m_settings.gemmaEnabled() && !s.isGemmaLoaded && !s.isProcessing && !s.isExternalRefinementActive && reason)
        return *reason;
    return QStringLiteral("Waiting for refinement…");
}

QVariant DictationViewModel::resultStyleName() const
{
    return hasResult() && resultRewritten() ? QVariant(displayName(m_settings.style())) : QVariant();
}

std::optional<TranscriptEntry> DictationViewModel::resultEntry() const
{
    const auto id = m_currentSessionEntryID ? m_currentSessionEntryID : m_source.snapshot().lastPersistedEntryID;
    if (!id)
        return std::nullopt;
    for (const TranscriptEntry &entry : m_history.entries())
        if (entry.id == *id)
            return entry;
    return std::nullopt;
}

bool DictationViewModel::resultRewritten() const
{
    if (!hasResult())
        return true;
    // While a take is processed a loaded model's refinement streams in; afterwards its entry tells.
    if (resultStreaming())
        return m_source.snapshot().isGemmaLoaded || isExternalRefinementActive();
    const auto entry = resultEntry();
    return !entry || TranscriptRewrite::isRewritten(*entry);
}

QString DictationViewModel::notRewrittenText() const
{
    if (resultRewritten())
        return {};
    if (!m_settings.gemmaEnabled())
        return tr("Nothing was rewritten: AI refinement is off.");
    // Why the model is missing, and what tries again, where the pipeline said so.
    const auto reason = m_settings.gemmaDisabledReason();
    if (m_source.snapshot().isGemmaLoaded)
        return tr("Nothing was rewritten.");
    if (reason && !reason->isEmpty())
        return tr("Nothing was rewritten.") + u' ' + *reason;
    return tr("Nothing was rewritten: no language model is loaded.");
}

QVariant DictationViewModel::resultSpeakerCount() const
{
    const auto &count = m_source.snapshot().speakerCount;
    return hasResult() && count ? QVariant(*count) : QVariant();
}

bool DictationViewModel::resultStreaming() const { return isProcessing() || isExternalRefinementActive(); }

bool DictationViewModel::canEdit() const
{
    return hasResult() && !isProcessing() && !isRecording() && !isExternalRefinementActive();
}

QVariantList DictationViewModel::aliasSuggestionsForView() const
{
    QVariantList list;
    for (const auto &suggestion : m_aliasSuggestions) {
        const bool accepted = m_acceptedAliasSuggestions.contains(suggestion);
        list << QVariantMap{
            {QStringLiteral("pair"), QStringLiteral("“%1” → “%2”").arg(suggestion.alias, suggestion.canonical)},
            {QStringLiteral("accepted"), accepted},
            {QStringLiteral("accessibleName"),
             accepted ? tr("Added “%1” to your vocabulary").arg(suggestion.alias)
                      : tr("Add “%1” to “%2” to your vocabulary").arg(suggestion.alias, suggestion.canonical)}};
    }
    return list;
}

QVariantList DictationViewModel::styleChips() const
{
    QVariantList list;
    const auto restyling = m_source.snapshot().restylingToStyleName;
    for (RefinementStyle style : allCases<RefinementStyle>()) {
        const QString name = displayName(style);
        list << QVariantMap{{QStringLiteral("raw"), rawValue(style)},
                            {QStringLiteral("name"), name},
                            {QStringLiteral("symbol"), systemImage(style)},
                            {QStringLiteral("selected"), style == m_settings.style()},
                            {QStringLiteral("restyling"), restyling && *restyling == name},
                            {QStringLiteral("accessibleName"), tr("%1, refinement style").arg(name)}};
    }
    return list;
}

QString DictationViewModel::railSuffix() const
{
    if (isExternalRefinementActive())
        return QStringLiteral("· re-styling…");
    if (isProcessing())
        return QStringLiteral("· applies to this");
    return {};
}

// ---- Lifecycle and reactions ----

void DictationViewModel::viewShown()
{
    startSetup();
    m_longSessionEnabled = m_settings.longSessionModeEnabled();
    refreshRecoveredSessions();
    Q_EMIT changed();
}

void DictationViewModel::startSetup(bool retry)
{
    QPointer<DictationViewModel> self(this);
    [](QPointer<DictationViewModel> self, DictationViewSource *source, bool refine, bool retry) -> QCoro::Task<void> {
        const std::optional<QString> error = co_await source->initializePipeline(refine);
        if (!self || (!error && !retry))
            co_return;
        self->m_loadError = error;
        if (retry) {
            self->m_retry = error ? Retry::failed : Retry::none;
            self->m_retryEnded = QTime::currentTime();
        }
        Q_EMIT self->changed();
    }(self, &m_source, m_settings.gemmaEnabled(), retry);
}

QString DictationViewModel::retryNote() const
{
    switch (m_retry) {
    case Retry::none:
        return {};
    case Retry::working:
        return tr("Trying again…");
    case Retry::failed:
        return tr("Tried again at %1 — it didn't work.").arg(m_retryEnded.toString(QStringLiteral("HH:mm:ss")));
    }
    return {};
}

void DictationViewModel::escape()
{
    const auto &s = m_source.snapshot();
    if (m_confirmingLongSessionDiscard) {
        keepLongSession();
        return;
    }
    if (!s.isRecording && !s.isProcessing)
        return;
    // A long session can hold hours of speech: one key press must not throw it away.
    if (m_longSessionActive || s.activeLongSession) {
        m_confirmingLongSessionDiscard = true;
        Q_EMIT changed();
        return;
    }
    if (s.isRecording)
        m_source.cancelRecording();
    else
        m_source.cancelProcessing();
}

void DictationViewModel::confirmLongSessionDiscard()
{
    if (!m_confirmingLongSessionDiscard)
        return;
    m_confirmingLongSessionDiscard = false;
    Q_EMIT changed();
    if (m_source.snapshot().isRecording)
        m_source.cancelRecording();
    else if (m_source.snapshot().isProcessing)
        m_source.cancelProcessing();
}

void DictationViewModel::keepLongSession()
{
    m_confirmingLongSessionDiscard = false;
    Q_EMIT changed();
}

void DictationViewModel::toggleRecording()
{
    if (!recordDisabled() || isRecording())
        m_source.toggleRecording();
}

void DictationViewModel::cancelCurrent()
{
    if (isProcessing())
        m_source.cancelProcessing();
    else if (isExternalRefinementActive())
        m_source.cancelExternalRefine();
}

void DictationViewModel::onRecordingChanged(bool recording)
{
    if (recording) {
        resetEditingForNewRecording();
    } else {
        m_waveformSamples = zeros();
        m_silenceCountdownProgress = 0;
        m_currentAudioLevel = 0;
        m_confirmingLongSessionDiscard = m_confirmingLongSessionDiscard && m_source.snapshot().isProcessing;
        m_levelRedraw.stop();
        Q_EMIT levelsChanged();
    }
    Q_EMIT changed();
}

void DictationViewModel::onProcessingChanged(bool processing)
{
    if (!processing) {
        clearStaleError();
        refreshRecoveredSessions();
        if (!m_source.snapshot().isRecording)
            m_confirmingLongSessionDiscard = false;
    }
    followProcessing(processing);
    Q_EMIT changed();
}

void DictationViewModel::clearStaleError()
{
    const auto &s = m_source.snapshot();
    if (!s.isProcessing && !s.processedText.isEmpty() && s.lastError)
        m_source.clearLastError();
}

void DictationViewModel::onActiveLongSessionChanged(bool active)
{
    m_longSessionActive = active;
    if (active) {
        m_recoveredSessions.clear();
        reloadLongSessionChunks();
    } else {
        setLongSessionChunks({});
        refreshRecoveredSessions();
    }
    Q_EMIT changed();
}

void DictationViewModel::onAutoExtendChanged(bool extended)
{
    m_autoExtendNoticeVisible = extended;
    if (extended)
        m_autoExtendNoticeTimer.start(m_timings.autoExtendNoticeMs);
    else
        m_autoExtendNoticeTimer.stop();
    Q_EMIT changed();
}

void DictationViewModel::dismissAutoExtendNotice()
{
    m_autoExtendNoticeTimer.stop();
    m_autoExtendNoticeVisible = false;
    Q_EMIT changed();
}

void DictationViewModel::onAudioLevel(float level)
{
    m_currentAudioLevel = level;
    if (m_source.snapshot().isRecording && !m_waveformSamples.isEmpty()) {
        m_waveformSamples.removeFirst();
        m_waveformSamples.append(level);
    }
    // The samples shift with every level; the redraw that shows them is paced, so a 30 Hz meter
    // does not repaint the window 30 times a second.
    if (!m_levelRedraw.isActive())
        m_levelRedraw.start();
}

void DictationViewModel::onSuggestedStyleChanged()
{
    if (m_source.snapshot().suggestedStyle)
        m_suggestionWithdraw.start(m_timings.suggestionWithdrawMs);
    else
        m_suggestionWithdraw.stop();
}

void DictationViewModel::onCurrentTranscriptionChanged()
{
    if (!m_settings.hasCompletedFirstDictation() && !m_source.snapshot().currentTranscription.trimmed().isEmpty())
        m_settings.setHasCompletedFirstDictation(true);
}

// ---- Style rail, custom style, banners ----

void DictationViewModel::chooseStyle(const QString &rawStyle)
{
    const auto style = fromRaw<RefinementStyle>(rawStyle);
    if (!style || isProcessing())
        return;
    if (*style == RefinementStyle::custom) {
        m_customStyleDraft = m_settings.customInstruction();
        m_customSheetOpen = true;
        Q_EMIT changed();
        return;
    }
    m_source.selectStyle(*style);
}

void DictationViewModel::applyCustomStyle()
{
    if (!m_customSheetOpen)
        return;
    m_settings.setCustomInstruction(m_customStyleDraft);
    m_source.selectStyle(RefinementStyle::custom);
    cancelCustomStyle();
}

void DictationViewModel::cancelCustomStyle()
{
    if (!m_customSheetOpen)
        return;
    m_customSheetOpen = false;
    // The sheet closed: the long-session mode may have changed meanwhile.
    m_longSessionEnabled = m_settings.longSessionModeEnabled();
    refreshRecoveredSessions();
    Q_EMIT changed();
}

void DictationViewModel::setCustomStyleDraft(const QString &draft)
{
    if (m_customStyleDraft == draft)
        return;
    m_customStyleDraft = draft;
    Q_EMIT changed();
}

void DictationViewModel::applySuggestedStyle()
{
    const auto suggested = m_source.snapshot().suggestedStyle;
    if (!suggested)
        return;
    m_source.selectStyle(*suggested);
    m_source.clearSuggestedStyle();
}

void DictationViewModel::dismissSuggestedStyle()
{
    const auto suggested = m_source.snapshot().suggestedStyle;
    if (!suggested)
        return;
    m_dismissedSuggestedStyles.insert(rawValue(*suggested));
    m_source.clearSuggestedStyle();
    Q_EMIT changed();
}

void DictationViewModel::dismissRestoredStyleBanner() { m_source.dismissRestoredStyleBanner(); }

void DictationViewModel::retryModelLoad()
{
    if (m_retry == Retry::working)
        return;
    // The failure stays in view while the set-up runs again, with a word that it does; the
    // outcome replaces both.
    m_retry = Retry::working;
    Q_EMIT changed();
    startSetup(true);
}

void DictationViewModel::downloadOverCellular()
{
    m_settings.setWifiOnlyModelDownload(false);
    retryModelLoad();
}

void DictationViewModel::retryLastRecording()
{
    if (!isRecording() && !isProcessing())
        m_source.retryLastRecording();
}

void DictationViewModel::relaunchApp() { m_source.relaunchApp(); }
void DictationViewModel::dismissError() { m_source.clearLastError(); }
void DictationViewModel::dismissInfo() { m_source.clearInfoMessage(); }
void DictationViewModel::dismissHistorySaveFailure() { m_history.acknowledgeSaveFailure(); }

bool DictationViewModel::historySaveFailed() const { return m_history.historySaveFailed(); }

QString DictationViewModel::historySaveFailedTitle()
{
    return HistoryCorruptionBanner::title(HistoryCorruptionBanner::Kind::save);
}

QString DictationViewModel::historySaveFailedDetail()
{
    return HistoryCorruptionBanner::detailText(HistoryCorruptionBanner::Kind::save, std::nullopt);
}
void DictationViewModel::dismissDowngradeNotice() { m_settings.setWhisperModelDowngradeNotice(std::nullopt); }
void DictationViewModel::openPrivacySettings() { m_source.openPrivacySettings(); }

void DictationViewModel::resetAndReprompt()
{
    if (m_source.resetMicrophonePermission()) {
        QPointer<DictationViewModel> self(this);
        QTimer::singleShot(m_timings.relaunchDelayMs, this, [self] {
            if (self)
                self->m_source.relaunchApp();
        });
    } else {
        m_source.openPrivacySettings();
    }
}

// ---- Copy ----

void DictationViewModel::markCopied(bool refined)
{
    (refined ? m_copiedRefined : m_copiedRaw) = true;
    Q_EMIT changed();
    // Each copy clears the mark after its own wait; an earlier wait is not restarted.
    QTimer::singleShot(m_timings.copiedResetMs, this, [this, refined] {
        (refined ? m_copiedRefined : m_copiedRaw) = false;
        Q_EMIT changed();
    });
}

void DictationViewModel::copyRaw()
{
    const QString text = m_source.snapshot().currentTranscription;
    if (!text.isEmpty())
        m_source.copyToClipboard(text);
    markCopied(false);
}

void DictationViewModel::copyRefined()
{
    const QString text = currentRefinedText();
    if (!text.isEmpty())
        m_source.copyToClipboard(text);
    markCopied(true);
}

// ---- Editing ----

void DictationViewModel::beginEditing()
{
    if (!canEdit())
        return;
    m_editedRefinedText = currentRefinedText();
    m_aliasSuggestions.clear();
    m_acceptedAliasSuggestions.clear();
    m_isEditingRefined = true;
    Q_EMIT editedTextChanged();
    Q_EMIT changed();
    refreshAliasSuggestions(true);
}

void DictationViewModel::saveEdit()
{
    if (!m_isEditingRefined)
        return;
    const QString trimmed = m_editedRefinedText.trimmed();
    if (trimmed.isEmpty()) {
        cancelEditing();
        return;
    }
    m_committedRefinedText = trimmed;
    if (m_currentSessionEntryID) {
        for (const TranscriptEntry &entry : m_history.entries()) {
            if (entry.id == *m_currentSessionEntryID) {
                m_history.update(TranscriptRewrite::withUserEdit(entry, trimmed));
                break;
            }
        }
    }
    cancelAliasRefresh();
    m_aliasSuggestions.clear();
    m_isEditingRefined = false;
    Q_EMIT changed();
}

void DictationViewModel::cancelEditing()
{
    cancelAliasRefresh();
    m_aliasSuggestions.clear();
    m_isEditingRefined = false;
    Q_EMIT changed();
}

void DictationViewModel::setEditedRefinedText(const QString &text)
{
    if (m_editedRefinedText == text)
        return;
    m_editedRefinedText = text;
    Q_EMIT editedTextChanged();
    if (m_isEditingRefined)
        refreshAliasSuggestions(false);
}

void DictationViewModel::resetEditingForNewRecording()
{
    cancelAliasRefresh();
    m_currentSessionEntryID.reset();
    m_committedRefinedText.reset();
    m_aliasSuggestions.clear();
    m_acceptedAliasSuggestions.clear();
    m_isEditingRefined = false;
}

void DictationViewModel::followProcessing(bool processing)
{
    if (processing) {
        if (m_isEditingRefined)
            cancelEditing();
        return;
    }
    // The entry the pipeline stored for this take: "the newest entry" could be another
    // producer's row (a companion's or a re-style's), and an edit must never land there.
    if (!m_source.snapshot().processedText.isEmpty())
        m_currentSessionEntryID = m_source.snapshot().lastPersistedEntryID;
}

void DictationViewModel::acceptAliasSuggestion(int index)
{
    if (index < 0 || index >= m_aliasSuggestions.size())
        return;
    const VocabularyAliasSuggestion suggestion = m_aliasSuggestions.at(index);
    if (m_acceptedAliasSuggestions.contains(suggestion))
        return;
    m_settings.setCustomVocabulary(VocabularyAliasSuggestion::apply(suggestion, m_settings.customVocabulary()));
    m_acceptedAliasSuggestions.append(suggestion);
    Q_EMIT changed();
}

void DictationViewModel::cancelAliasRefresh()
{
    m_aliasDebounce.stop();
    ++m_aliasGeneration;
}

void DictationViewModel::refreshAliasSuggestions(bool immediate)
{
    cancelAliasRefresh();
    m_pendingAliasRaw = m_source.snapshot().currentTranscription;
    m_pendingAliasEdited = m_editedRefinedText;
    if (immediate)
        runAliasComputation(m_pendingAliasRaw, m_pendingAliasEdited, m_aliasGeneration);
    else
        m_aliasDebounce.start(m_timings.aliasDebounceMs);
}

void DictationViewModel::runAliasComputation(QString raw, QString edited, quint64 generation)
{
    ++m_aliasComputationCount;
    auto *watcher = new QFutureWatcher<QList<VocabularyAliasSuggestion>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != m_aliasGeneration)
            return;
        m_aliasSuggestions = watcher->result();
        QList<VocabularyAliasSuggestion> kept;
        for (const auto &accepted : std::as_const(m_acceptedAliasSuggestions)) {
            if (m_aliasSuggestions.contains(accepted))
                kept << accepted;
        }
        m_acceptedAliasSuggestions = kept;
        Q_EMIT changed();
    });
    watcher->setFuture(QtConcurrent::run(
        [raw = std::move(raw), edited = std::move(edited)] { return VocabularyAliasSuggestion::suggestions(raw, edited); }));
}

// ---- Long sessions ----

void DictationViewModel::setLongSessionEnabled(bool enabled)
{
    m_longSessionEnabled = enabled;
    // The coordinator reads the same key when the next recording starts.
    m_settings.defaults().setBool(longSessionModeKey, enabled);
    if (enabled && !m_settings.hasSeenLongSessionExplainer()) {
        m_settings.setHasSeenLongSessionExplainer(true);
        m_showLongSessionExplainer = true;
    }
    Q_EMIT changed();
}

void DictationViewModel::setShowLongSessionExplainer(bool shown)
{
    if (m_showLongSessionExplainer == shown)
        return;
    m_showLongSessionExplainer = shown;
    Q_EMIT changed();
}

void DictationViewModel::noteRecoveredSessionsShown()
{
    QList<QUuid> ids;
    for (const auto &session : m_recoveredSessions)
        ids << session.id;
    if (!ids.isEmpty())
        m_source.markSessionsOffered(ids);
}

void DictationViewModel::transcribeRecoveredSession(int index)
{
    if (index >= 0 && index < m_recoveredSessions.size())
        m_source.transcribeRecoveredSession(m_recoveredSessions.at(index));
}

void DictationViewModel::askDiscardRecoveredSession(int index)
{
    if (index < 0 || index >= m_recoveredSessions.size())
        return;
    m_sessionPendingDiscard = m_recoveredSessions.at(index);
    Q_EMIT changed();
}

void DictationViewModel::confirmDiscardRecoveredSession()
{
    if (const auto session = m_sessionPendingDiscard)
        discardRecoveredSession(*session);
}

void DictationViewModel::keepRecoveredSession()
{
    m_sessionPendingDiscard.reset();
    Q_EMIT changed();
}

void DictationViewModel::discardRecoveredSession(const RecoveredSessionInfo &session)
{
    // Remove the folder the session was read from, and only when it sits directly in the store's
    // root: a journal can name anything, and a path built from it must not reach outside.
    const QFileInfo folder(session.directory);
    const QString root = QFileInfo(m_source.sessionStoreRoot()).canonicalFilePath();
    const bool inStore = !root.isEmpty() && folder.exists() && !folder.isSymLink() && folder.isDir()
        && QFileInfo(folder.canonicalFilePath()).absolutePath() == root;
    if (inStore)
        m_source.removeSessionFolder(folder.canonicalFilePath(), QStringLiteral("discard"));
    else
        qCWarning(lcDictationView) << "Not discarding a recovered session outside the store:" << session.directory;
    m_sessionPendingDiscard.reset();
    refreshRecoveredSessions();
    Q_EMIT changed();
}

void DictationViewModel::refreshRecoveredSessions()
{
    const auto &s = m_source.snapshot();
    if (!s.isRecording && !s.isProcessing && !m_longSessionActive && QDir(m_source.sessionStoreRoot()).exists())
        m_recoveredSessions = m_source.recoverableSessions();
    else
        m_recoveredSessions.clear();
    Q_EMIT changed();
}

void DictationViewModel::reloadLongSessionChunks()
{
    const auto &folder = m_source.snapshot().activeSessionFolder;
    setLongSessionChunks(folder ? m_source.readChunkLog(*folder) : QList<ChunkLogRow>());
    Q_EMIT changed();
}

void DictationViewModel::setLongSessionChunks(QList<ChunkLogRow> rows)
{
    if (rows == m_longSessionChunks)
        return;
    m_longSessionChunks = std::move(rows);
    m_announcedLongSessionCompleted = longSessionCompleted();
    Q_EMIT chunkLogChanged();
}

void DictationViewModel::announceChunkLogIfChanged()
{
    if (longSessionCompleted() == m_announcedLongSessionCompleted)
        return;
    m_announcedLongSessionCompleted = longSessionCompleted();
    Q_EMIT chunkLogChanged();
}

void DictationViewModel::dismissFirstDictationHint() { m_settings.setHasCompletedFirstDictation(true); }

} // namespace quorvel
