#include "SharedCore/settingsui/SettingsViewModel.h"

#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/model/DownloadProgressFormatter.h"
#include "SharedCore/model/LLMModel.h"
#include "SharedCore/model/RefinementStyle.h"
#include "SharedCore/model/TranscriptionLanguage.h"
#include "SharedCore/model/WhisperModel.h"
#include "SharedCore/settings/DeferredModelReload.h"
#include "SharedCore/settings/VocabularyListModel.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "SharedCore/shell/ChangelogStore.h"
#include "SharedCore/shell/LaunchAtLoginManager.h"
#include "SharedCore/shell/MacWindowRouter.h"

#include <QFileInfo>
#include <QVariantMap>

namespace quorvel {

namespace {
std::function<SettingsViewModel::Environment()> &defaultEnvironment()
{
    static std::function<SettingsViewModel::Environment()> provider;
    return provider;
}

SettingsViewModel::Environment systemEnvironment()
{
    SettingsViewModel::Environment environment;
    if (const auto &provider = defaultEnvironment())
        environment = provider();
    if (!environment.physicalMemoryGiB)
        environment.physicalMemoryGiB = [] { return VostrimaneSettings::deviceRAMGB(); };
    if (!environment.freeDiskGiB)
        environment.freeDiskGiB = [] { return VostrimaneSettings::availableDiskSpaceGB(); };
    if (!environment.isBusy)
        environment.isBusy = [] { return false; };
    if (!environment.clearHistory)
        environment.clearHistory = [] { TranscriptHistory::shared().clear(); };
    if (!environment.purgeHistory)
        environment.purgeHistory = [](qint64 days) { TranscriptHistory::shared().purgeExpired(days); };
    // Without the key layer nothing here can probe XTest: the pane says what auto-paste uses.
    if (!environment.xtestUsable)
        environment.xtestUsable = [] { return std::optional<bool>(); };
    return environment;
}

QVariantMap option(int value, const QString &title, const QString &detail = {})
{
    return {{QStringLiteral("value"), value}, {QStringLiteral("title"), title}, {QStringLiteral("detail"), detail}};
}

QVariant optionalText(const std::optional<QString> &text)
{
    return text ? QVariant(*text) : QVariant();
}
} // namespace

SettingsViewModel::SettingsViewModel(QObject *parent)
    : SettingsViewModel(VostrimaneSettings::shared(), DeferredModelReload::shared(), *LaunchAtLoginManager::shared(),
                        systemEnvironment(), parent)
{ }

SettingsViewModel::SettingsViewModel(VostrimaneSettings &settings, DeferredModelReload &reload,
                                     LaunchAtLoginManager &login, Environment environment, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_reload(reload)
    , m_login(login)
    , m_environment(std::move(environment))
{
    for (auto signal :
         {&VostrimaneSettings::transcriptionEngineChanged, &VostrimaneSettings::transcriptionLanguageChanged,
          &VostrimaneSettings::gemmaEnabledChanged, &VostrimaneSettings::styleChanged,
          &VostrimaneSettings::llmModelChanged, &VostrimaneSettings::customVocabularyChanged,
          &VostrimaneSettings::enabledBuiltInDictionariesChanged, &VostrimaneSettings::autoPasteChanged,
          &VostrimaneSettings::whisperModelChanged, &VostrimaneSettings::lifetimeWordsDictatedChanged,
          &VostrimaneSettings::perAppStyleMemoryChanged, &VostrimaneSettings::gemmaDisabledReasonChanged})
        connect(&m_settings, signal, this, &SettingsViewModel::statusChanged);
    connect(&m_reload, &DeferredModelReload::deferredMessageChanged, this, &SettingsViewModel::reloadStateChanged);
    connect(&m_reload, &DeferredModelReload::lastErrorChanged, this, &SettingsViewModel::reloadStateChanged);
    connect(&m_settings, &VostrimaneSettings::enabledBuiltInDictionariesChanged, this,
            &SettingsViewModel::dictionariesChanged);
    connect(&m_settings, &VostrimaneSettings::silenceAutoStopChanged, this, &SettingsViewModel::triggersChanged);
    connect(this, &SettingsViewModel::triggersChanged, this, &SettingsViewModel::statusChanged);
    for (auto signal : {&VostrimaneSettings::transcriptionEngineChanged, &VostrimaneSettings::whisperModelChanged,
                        &VostrimaneSettings::transcriptionLanguageChanged})
        connect(&m_settings, signal, this, &SettingsViewModel::refreshSpeechModel);
    m_vocabulary = new VocabularyListModel(m_settings, this);
    if (m_environment.hudAnchor)
        m_hudAnchor = m_environment.hudAnchor();
    refreshSystemState();
    m_poll.setInterval(1000);
    connect(&m_poll, &QTimer::timeout, this, &SettingsViewModel::refreshSystemState);
    m_poll.start();
}

void SettingsViewModel::setDefaultEnvironment(std::function<Environment()> provider)
{
    defaultEnvironment() = std::move(provider);
}

double SettingsViewModel::ram() const
{
    return m_environment.physicalMemoryGiB();
}

SettingsRules::StatusInputs SettingsViewModel::statusInputs() const
{
    SettingsRules::StatusInputs in;
    in.engine = m_settings.transcriptionEngine();
    in.language = m_settings.transcriptionLanguage();
    in.refinementOn = m_settings.gemmaEnabled();
    in.style = m_settings.style();
    in.tierLabel = m_settings.refinementModelTierLabel();
    in.termCount = m_settings.customVocabulary().size();
    in.packCount = m_settings.enabledBuiltInDictionaries().size();
    in.toggleShortcut = SettingsRules::toggleShortcutText(
        toggleShortcut().isEmpty() ? QStringLiteral("No shortcut") : toggleShortcut(), m_session, m_waylandPaths);
    in.autoPaste = m_settings.autoPaste();
    return in;
}

QVariantList SettingsViewModel::categories() const
{
    QVariantList list;
    const auto in = statusInputs();
    for (SettingsCategory category : SettingsRules::allCategories()) {
        list << QVariantMap{{QStringLiteral("raw"), SettingsRules::rawValue(category)},
                            {QStringLiteral("title"), SettingsRules::title(category)},
                            {QStringLiteral("symbol"), SettingsRules::systemImage(category)},
                            {QStringLiteral("subtitle"), SettingsRules::categorySubtitle(category, in)}};
    }
    return list;
}

QString SettingsViewModel::categorySubtitle(const QString &raw) const
{
    const auto category = SettingsRules::categoryFromRaw(raw);
    return category ? SettingsRules::categorySubtitle(*category, statusInputs()) : QString();
}

QVariant SettingsViewModel::newestReleaseVersion() const
{
    const auto latest = ChangelogStore().latestVersion();
    return latest ? QVariant(*latest) : QVariant();
}

QString SettingsViewModel::engineChip() const
{
    return SettingsRules::engineLabel(m_settings.transcriptionEngine(), m_settings.whisperModel());
}

QString SettingsViewModel::styleChip() const
{
    return displayName(m_settings.style());
}

QVariant SettingsViewModel::deferredMessage() const
{
    return optionalText(m_reload.deferredMessage());
}

QVariant SettingsViewModel::reloadError() const
{
    return optionalText(m_reclaimError ? m_reclaimError : m_reload.lastError());
}

void SettingsViewModel::selectCategory(const QString &raw)
{
    if (!SettingsRules::categoryFromRaw(raw))
        return;
    m_showingWhatsNew = false;
    m_showingAcknowledgements = false;
    Q_EMIT pushedChanged();
    if (m_detail != raw) {
        m_detail = raw;
        Q_EMIT detailChanged();
    }
}

void SettingsViewModel::showWhatsNewDetail()
{
    m_showingWhatsNew = false;
    m_showingAcknowledgements = false;
    Q_EMIT pushedChanged();
    if (m_detail != u"whatsNew") {
        m_detail = QStringLiteral("whatsNew");
        Q_EMIT detailChanged();
    }
}

void SettingsViewModel::backToDictation()
{
    MacWindowRouter::shared()->showDictation();
}

void SettingsViewModel::requestModelReload(const QString &label)
{
    if (m_reclaimError) {
        m_reclaimError.reset();
        Q_EMIT reloadStateChanged();
    }
    if (m_environment.requestReload) {
        m_environment.requestReload(label);
        return;
    }
    // A reload parks only when the end of the dictation can be observed; otherwise it runs now.
    const bool busy = m_environment.busy && m_environment.isBusy && m_environment.isBusy();
    m_reload.request(label, busy, m_environment.busy);
}

void SettingsViewModel::whisperModelChanged(int model)
{
    requestModelReload(QStringLiteral("Whisper model"));
    if (WhisperModel(model) == WhisperModel::distilLargeV3
        && m_settings.transcriptionLanguage() != TranscriptionLanguage::english) {
        m_settings.setTranscriptionLanguage(TranscriptionLanguage::english);
        requestModelReload(QStringLiteral("language"));
    }
}

void SettingsViewModel::selectModel(int model)
{
    if (m_settings.llmModel() == LLMModel(model))
        return;
    m_settings.setLlmModel(LLMModel(model));
    requestModelReload(QStringLiteral("AI refinement model"));
}

bool SettingsViewModel::offersLanguageModelRetry() const
{
    const auto reason = m_settings.gemmaDisabledReason();
    return reason && reason->contains(QStringLiteral("Click Retry download"));
}

void SettingsViewModel::retryLanguageModel()
{
    if (offersLanguageModelRetry())
        requestModelReload(QStringLiteral("AI refinement model"));
}

void SettingsViewModel::resetCustomInstruction()
{
    m_settings.resetCustomInstruction();
}

void SettingsViewModel::historyExpiryChanged(qint64 days)
{
    m_settings.setHistoryExpiryDays(days);
    m_environment.purgeHistory(days);
}

void SettingsViewModel::setLaunchAtLogin(bool enabled)
{
    m_launchAtLoginError.reset();
    const bool ok = enabled ? m_login.registerItem() : m_login.unregisterItem();
    m_launchAtLogin = m_login.isEnabled();
    if (!ok)
        m_launchAtLoginError = QStringLiteral(
            "The desktop refused the change. Check that ~/.config/autostart can be written.");
    Q_EMIT systemStateChanged();
}

void SettingsViewModel::confirmClearHistory()
{
    // Clearing also removes the long-session store, which a running recording writes to.
    if (!(m_environment.isBusy && m_environment.isBusy()))
        m_environment.clearHistory();
    m_showingHistoryClearConfirm = false;
    Q_EMIT historyClearChanged();
}

void SettingsViewModel::dismissLanguageSwitchNotice()
{
    m_settings.setEngineLanguageSwitchNotice(std::nullopt);
}

QVariantMap SettingsViewModel::speechModel() const
{
    // Every key is there, empty when nothing can tell, so the pane's bindings always hold.
    QVariantMap status{{QStringLiteral("good"), false},         {QStringLiteral("neutral"), false},
                       {QStringLiteral("title"), QString()},    {QStringLiteral("caption"), QString()},
                       {QStringLiteral("failure"), QVariant()}, {QStringLiteral("offersRetry"), false}};
    if (!m_speechModel)
        return status;
    const SpeechModelInfo &model = *m_speechModel;
    status[QStringLiteral("failure")] = optionalText(model.failure);
    status[QStringLiteral("offersRetry")] = !model.settingUp && (model.failure || !model.folder);
    if (model.settingUp) {
        status[QStringLiteral("neutral")] = true;
        status[QStringLiteral("title")] = tr("Setting up the %1 model…").arg(model.name);
        status[QStringLiteral("caption")] = model.folder ? *model.folder : QString();
    } else if (model.folder) {
        status[QStringLiteral("good")] = !model.failure;
        status[QStringLiteral("title")] = tr("%1 model installed").arg(model.name);
        status[QStringLiteral("caption")] =
            tr("%1 · %2").arg(*model.folder).arg(DownloadProgressFormatter::approximateSize(model.bytes).mid(1));
    } else {
        status[QStringLiteral("title")] = tr("%1 model is not on this computer").arg(model.name);
        status[QStringLiteral("caption")] =
            tr("Quorvel downloads it the next time it's needed. Without a network, put it in the model hub's cache, "
               "%1, as the README says.")
                .arg(model.placeFolder);
    }
    return status;
}

void SettingsViewModel::retrySpeechModel()
{
    requestModelReload(QStringLiteral("speech model"));
}

void SettingsViewModel::refreshSpeechModel()
{
    if (!m_environment.speechModel)
        return;
    SpeechModelInfo model = m_environment.speechModel();
    if (model != m_speechModel) {
        m_speechModel = std::move(model);
        Q_EMIT speechModelChanged();
    }
}

void SettingsViewModel::refreshSystemState()
{
    refreshSpeechModel();
    const auto status = m_login.status();
    const bool enabled = status == LoginItemService::Status::enabled;
    const bool approval = status == LoginItemService::Status::requiresApproval;
    const bool busy = m_environment.isBusy && m_environment.isBusy();
    const auto session = m_environment.displaySession ? m_environment.displaySession()
                                                      : SettingsRules::DisplaySession::x11;
    const auto xtest = m_environment.xtestUsable ? m_environment.xtestUsable() : std::nullopt;
    const QString cache = m_environment.whisperCacheDirectory ? m_environment.whisperCacheDirectory() : QString();
    const bool cacheExists = !cache.isEmpty() && QFileInfo(cache).isDir();
    const auto wayland = m_environment.waylandPaths ? m_environment.waylandPaths() : std::nullopt;
    if (enabled == m_launchAtLogin && approval == m_requiresApproval && busy == m_busy && session == m_session
        && xtest == m_xtestUsable && wayland == m_waylandPaths && cacheExists == m_whisperCacheExists)
        return;
    m_waylandPaths = wayland;
    m_whisperCacheExists = cacheExists;
    m_launchAtLogin = enabled;
    m_requiresApproval = approval;
    m_busy = busy;
    m_session = session;
    m_xtestUsable = xtest;
    Q_EMIT systemStateChanged();
    // The Triggers category names the desktop's key.
    Q_EMIT statusChanged();
}

QVariantList SettingsViewModel::engineOptions() const
{
    QVariantList list;
    for (TranscriptionEngine engine : {TranscriptionEngine::parakeet, TranscriptionEngine::whisper})
        list << option(int(engine), SettingsRules::engineName(engine), SettingsRules::engineDescription(engine));
    return list;
}

QVariantList SettingsViewModel::whisperOptions() const
{
    QVariantList list;
    for (WhisperModel model : allCases<WhisperModel>())
        list << option(int(model), displayName(model), SettingsRules::whisperSize(model));
    return list;
}

QVariantList SettingsViewModel::languageOptions() const
{
    QVariantList list;
    for (TranscriptionLanguage language : allCases<TranscriptionLanguage>())
        list << option(int(language), displayName(language));
    return list;
}

QVariantList SettingsViewModel::outputOptions() const
{
    return {option(int(TranscriptionOutput::originalLanguage), SettingsRules::outputTitle(TranscriptionOutput::originalLanguage)),
            option(int(TranscriptionOutput::translateToEnglish), SettingsRules::outputTitle(TranscriptionOutput::translateToEnglish))};
}

QVariantList SettingsViewModel::tierCards() const
{
    QVariantList list;
    const double memory = ram();
    const LLMModel recommended = SettingsRules::recommendedModel(memory, m_settings.qualityThroughputDemoted());
    for (const auto &tier : SettingsRules::tiers(memory)) {
        list << QVariantMap{{QStringLiteral("title"), tier.title},
                            {QStringLiteral("model"), int(tier.model)},
                            {QStringLiteral("tradeoff"), SettingsRules::tradeoff(tier.model)},
                            {QStringLiteral("cost"), SettingsRules::cost(tier.model)},
                            {QStringLiteral("selected"), tier.model == m_settings.llmModel()},
                            {QStringLiteral("recommended"), tier.model == recommended}};
    }
    return list;
}

QString SettingsViewModel::tierDescription() const
{
    return SettingsRules::description(m_settings.llmModel());
}

QVariant SettingsViewModel::memoryNotice() const
{
    return optionalText(SettingsRules::memoryNotice(m_settings.llmModel(), ram()));
}

QVariant SettingsViewModel::diskNotice() const
{
    return optionalText(SettingsRules::diskNotice(m_settings.llmModel(), m_environment.freeDiskGiB(), ram()));
}

QVariantList SettingsViewModel::styleOptions() const
{
    QVariantList list;
    for (RefinementStyle style : allCases<RefinementStyle>())
        list << option(int(style), displayName(style));
    return list;
}

QString SettingsViewModel::styleSummary() const
{
    return summary(m_settings.style());
}

QVariantList SettingsViewModel::styleExamples() const
{
    QVariantList list;
    for (const auto &[input, output] : previewExamples(m_settings.style()))
        list << QVariantMap{{QStringLiteral("input"), input}, {QStringLiteral("output"), output}};
    return list;
}

QVariantList SettingsViewModel::perAppRows() const
{
    QVariantList list;
    if (!m_settings.perAppStyleMemoryEnabled())
        return list;
    const auto memory = m_settings.perAppStyleMemory(); // QMap: ascending identifiers
    for (auto it = memory.begin(); it != memory.end(); ++it) {
        const auto style = fromRaw<RefinementStyle>(it.value());
        if (!style)
            continue;
        list << QVariantMap{{QStringLiteral("app"), SettingsRules::appDisplayName(it.key())},
                            {QStringLiteral("style"), displayName(*style)}};
    }
    return list;
}

QString SettingsViewModel::timeSaved() const
{
    return SettingsRules::timeSavedText(m_settings.lifetimeWordsDictated());
}

} // namespace quorvel
