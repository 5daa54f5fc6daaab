#include "SharedCore/settings/VostrimaneSettings.h"

#include "AppGroupSupport/VostrimaneAppGroup.h"
#include "SharedCore/settings/CoalescedWriter.h"
#include "SharedCore/settings/SettingsKeys.h"
#include "SharedCore/settings/SettingsLog.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/system/SystemInfo.h"
#include "support/AtomicFile.h"
#include "support/Json.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJSEngine>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel {

namespace keys = settingskeys;

namespace {
constexpr double kGiB = 1073741824.0;

const QStringList kDefaultBuiltInDictionaries{QStringLiteral("programming"), QStringLiteral("security-exec"),
                                              QStringLiteral("engineering")};

/// A language's position in declaration order; a missing or unknown language counts as auto (0).
int languageIndex(const std::optional<QString> &raw)
{
    const auto language = raw ? fromRaw<TranscriptionLanguage>(*raw) : std::nullopt;
    return language ? int(allCases<TranscriptionLanguage>().indexOf(*language)) : 0;
}

/// Streaks saturate instead of overflowing.
qint64 incremented(qint64 streak)
{
    return streak == std::numeric_limits<qint64>::max() ? streak : streak + 1;
}

std::optional<QJsonObject> storedObject(const UserDefaults &suite, const QString &key)
{
    const auto data = suite.data(key);
    if (!data)
        return std::nullopt;
    try {
        return json::decodeObject(*data);
    } catch (const json::DecodingError &) {
        return std::nullopt;
    }
}

std::optional<QJsonArray> storedArray(const UserDefaults &suite, const QString &key)
{
    const auto data = suite.data(key);
    if (!data)
        return std::nullopt;
    try {
        return json::decodeArray(*data);
    } catch (const json::DecodingError &) {
        return std::nullopt;
    }
}

/// A JSON object whose values are all strings; anything else does not decode.
QMap<QString, QString> storedStringMap(const UserDefaults &suite, const QString &key)
{
    const auto object = storedObject(suite, key);
    if (!object)
        return {};
    QMap<QString, QString> map;
    for (auto it = object->begin(); it != object->end(); ++it) {
        if (!it.value().isString())
            return {};
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

QByteArray encodeStringMap(const QMap<QString, QString> &map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value());
    return json::encode(object);
}

template <typename T> T readPlain(const UserDefaults &suite, const QString &key, T fallback);
template <> bool readPlain<bool>(const UserDefaults &suite, const QString &key, bool fallback)
{
    return suite.boolValue(key).value_or(fallback);
}
template <> qint64 readPlain<qint64>(const UserDefaults &suite, const QString &key, qint64 fallback)
{
    return suite.integer(key).value_or(fallback);
}

QByteArray encodeDictionaries(const QSet<QString> &identifiers)
{
    QStringList sorted(identifiers.begin(), identifiers.end());
    sorted.sort();
    return json::encode(QJsonArray::fromStringList(sorted));
}
} // namespace

VostrimaneSettings::VostrimaneSettings(UserDefaults &defaults, UserDefaults *vocabularyDefaults,
                                       std::optional<double> physicalMemoryGB, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_vocabularyDefaults(vocabularyDefaults)
    , m_writer(new CoalescedWriter(defaults, CoalescedWriter::defaultWindow, this))
{
    // The computed settings live in the suite only; views also write some of their keys directly.
    connect(&m_defaults, &UserDefaults::changed, this, &VostrimaneSettings::suiteKeyChanged);
    if (!m_vocabularyDefaults)
        m_vocabularyDefaults = VostrimaneAppGroup::defaults();
    if (!m_vocabularyDefaults)
        m_vocabularyDefaults = &m_defaults;
    load(physicalMemoryGB);
    publishSharedVocabulary();
}

VostrimaneSettings::~VostrimaneSettings()
{
    m_writer->flush();
}

VostrimaneSettings *VostrimaneSettings::create(QQmlEngine *, QJSEngine *)
{
    VostrimaneSettings *settings = &shared();
    QJSEngine::setObjectOwnership(settings, QJSEngine::CppOwnership);
    return settings;
}

VostrimaneSettings &VostrimaneSettings::shared()
{
    static VostrimaneSettings *const instance = [] {
        Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
        auto *settings = new VostrimaneSettings(UserDefaults::standard()); // never torn down
        settings->startVocabularySync();
        return settings;
    }();
    return *instance;
}

void VostrimaneSettings::load(std::optional<double> physicalMemoryGB)
{
    // An installation counts as existing when it finished onboarding or chose any of these.
    const bool existingInstallation = m_defaults.boolValue(keys::hasCompletedOnboarding).value_or(false) ||
                                      m_defaults.string(keys::style) || m_defaults.string(keys::whisperModel) ||
                                      m_defaults.string(keys::transcriptionLanguage);

    const auto storedStyle = m_defaults.string(keys::style);
    m_style =
        fromRaw<RefinementStyle>(storedStyle.value_or(QStringLiteral("polished"))).value_or(RefinementStyle::polished);
    m_customInstruction = m_defaults.string(keys::customInstruction).value_or(defaultCustomInstruction);

    // Whisper variant: older installs on base (or on nothing) move to Distil Large v3 once.
    const QString storedVariant = m_defaults.string(keys::whisperModel).value_or(QString());
    const QList<WhisperModel> variants = allCases<WhisperModel>();
    const auto variantIt = std::find_if(variants.begin(), variants.end(),
                                        [&](WhisperModel model) { return rawValue(model) == storedVariant; });
    const bool recognisedVariant = variantIt != variants.end();
    m_whisperModel = recognisedVariant ? *variantIt : WhisperModel::distilLargeV3;
    if (!m_defaults.boolValue(keys::modelUpgradeMacWhisperV1).value_or(false)) {
        if (m_whisperModel == WhisperModel::base || !recognisedVariant) {
            m_whisperModel = WhisperModel::distilLargeV3;
            m_defaults.setString(keys::whisperModel, rawValue(WhisperModel::distilLargeV3));
        }
        m_defaults.setBool(keys::modelUpgradeMacWhisperV1, true);
    }

    // Engine: an existing installation without a stored engine gets one chosen once, by language.
    const auto storedLanguage = m_defaults.string(keys::transcriptionLanguage);
    if (!m_defaults.boolValue(keys::transcriptionEngineMacParakeetV1).value_or(false)) {
        if (existingInstallation && !m_defaults.string(keys::transcriptionEngine)) {
            const bool parakeet = languageIndex(storedLanguage) < 9;
            m_defaults.setString(keys::transcriptionEngine,
                                 rawValue(parakeet ? TranscriptionEngine::parakeet : TranscriptionEngine::whisper));
            m_macParakeetMigrationApplied = parakeet;
        }
        m_defaults.setBool(keys::transcriptionEngineMacParakeetV1, true);
    }
    const auto language = fromRaw<TranscriptionLanguage>(storedLanguage.value_or(QStringLiteral("auto")))
                              .value_or(TranscriptionLanguage::auto_);
    m_transcriptionEngine = defaultEngine(m_defaults.string(keys::transcriptionEngine), language);
    m_transcriptionLanguage = language;
    if (m_transcriptionEngine == TranscriptionEngine::whisper && m_whisperModel == WhisperModel::distilLargeV3)
        m_transcriptionLanguage = TranscriptionLanguage::english; // the variant is English only
    m_transcriptionOutput =
        m_defaults.string(keys::transcriptionOutput) == rawValue(TranscriptionOutput::translateToEnglish)
            ? TranscriptionOutput::translateToEnglish
            : TranscriptionOutput::originalLanguage;

    m_llmModel =
        defaultMacLLM(m_defaults.string(keys::llmModel),
                      qualityThroughputDemoted(m_defaults.data(keys::qualityThroughputDemote), currentBuildString()),
                      physicalMemoryGB.value_or(deviceRAMGB()));

    m_gemmaEnabled = m_defaults.boolValue(keys::gemmaEnabled).value_or(true);
    // The plain preferences of the table (reads only, so their order does not matter).
#define QUORVEL_SETTINGS_LOAD(Type, name, Name, fallback) m_##name = readPlain<Type>(m_defaults, keys::name, fallback);
    QUORVEL_PLAIN_SETTINGS(QUORVEL_SETTINGS_LOAD)
#undef QUORVEL_SETTINGS_LOAD

    // Custom vocabulary: the term list, or the older list of plain strings.
    m_customVocabulary.clear();
    const auto storedVocabulary = m_vocabularyDefaults->data(keys::customVocabulary);
    bool vocabularyRead = !storedVocabulary;
    if (const auto array = storedArray(*m_vocabularyDefaults, keys::customVocabulary)) {
        try {
            m_customVocabulary = VocabularyTerm::listFromJson(*array);
            vocabularyRead = true;
        } catch (const json::DecodingError &) {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            QList<VocabularyTerm> converted;
            bool allStrings = true;
            for (const auto &element : *array) {
                if (!element.isString()) {
                    allStrings = false;
                    break;
                }
                converted.append(VocabularyTerm(QUuid::createUuid(), element.toString(), {}, std::nullopt,
                                                VocabularyTerm::Category::other, now));
            }
            if (allStrings)
                m_customVocabulary = converted;
            vocabularyRead = allStrings;
        }
    }
    // The next vocabulary change (or the first sync) replaces the stored list, so the user's
    // unreadable terms are copied aside first.
    if (!vocabularyRead)
        keepDamagedVocabularyAside(*storedVocabulary);

    bool dictionariesRead = false;
    if (const auto array = storedArray(*m_vocabularyDefaults, keys::enabledBuiltInDictionaries)) {
        QSet<QString> identifiers;
        dictionariesRead = true;
        for (const auto &element : *array) {
            if (!element.isString()) {
                dictionariesRead = false;
                break;
            }
            identifiers.insert(element.toString());
        }
        if (dictionariesRead)
            m_enabledBuiltInDictionaries = identifiers;
    }
    if (!dictionariesRead) {
        m_enabledBuiltInDictionaries =
            QSet<QString>(kDefaultBuiltInDictionaries.begin(), kDefaultBuiltInDictionaries.end());
        m_vocabularyDefaults->setData(keys::enabledBuiltInDictionaries,
                                      json::encode(QJsonArray::fromStringList(kDefaultBuiltInDictionaries)));
    }

    const auto mode = m_defaults.string(keys::silenceAutoStop);
    const auto parsedMode = mode ? fromRaw<SilenceAutoStop>(*mode) : std::nullopt;
    m_silenceAutoStop = parsedMode.value_or(SilenceAutoStop::relaxed);
    if (!parsedMode)
        m_defaults.setString(keys::silenceAutoStop, rawValue(SilenceAutoStop::relaxed));

    m_reviewPromptLastVersion = m_defaults.string(keys::reviewPromptLastVersion);

    m_watchCaptureSettings = WatchCaptureSettings::defaultValue();
    if (const auto object = storedObject(m_defaults, keys::watchCaptureSettings)) {
        try {
            m_watchCaptureSettings = WatchCaptureSettings::fromJson(*object);
        } catch (const json::DecodingError &) { }
    }
    m_perAppStyleMemory = storedStringMap(m_defaults, keys::perAppStyleMemory);
    m_cachedWhisperModelPath = storedStringMap(m_defaults, keys::cachedWhisperModelPath);

    m_lastSeenChangelogVersion = m_defaults.string(keys::lastSeenChangelogVersion);
    if (!m_lastSeenChangelogVersion) {
        m_lastSeenChangelogVersion = m_defaults.string(keys::legacyLastSeenChangelogVersion);
        if (m_lastSeenChangelogVersion)
            m_defaults.setString(keys::lastSeenChangelogVersion, *m_lastSeenChangelogVersion);
    }

    m_gemmaDisabledReason = VostrimaneAppGroup::gemmaDisabledReason();

    m_vocabularyTombstones.clear();
    if (const auto array = storedArray(*m_vocabularyDefaults, keys::vocabularyTombstones)) {
        try {
            for (const auto &element : *array) {
                if (!element.isObject())
                    throw json::DecodingError(QStringLiteral("A tombstone is not an object."));
                m_vocabularyTombstones.append(VocabularyTombstone::fromJson(element.toObject()));
            }
        } catch (const json::DecodingError &) {
            m_vocabularyTombstones.clear();
        }
    }
    m_builtInsModifiedAt =
        json::dateFromReferenceSeconds(m_vocabularyDefaults->doubleValue(keys::builtInsModifiedAt).value_or(0));
}

std::optional<QString> VostrimaneSettings::keepDamagedVocabularyAside(const QByteArray &bytes)
{
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Vostrimane");
    const QString path = folder + QStringLiteral("/custom-vocabulary-corrupt-%1-%2.json")
                                      .arg(QDateTime::currentMSecsSinceEpoch())
                                      .arg(json::uuidToJson(QUuid::createUuid()).left(8));
    QString error;
    if (!QDir().mkpath(folder) || !files::writeAtomically(path, bytes, &error)) {
        qCCritical(lcSettings).noquote()
            << QStringLiteral("Custom vocabulary does not decode and could not be copied to %1: %2").arg(path, error);
        return std::nullopt;
    }
    qCCritical(lcSettings).noquote() << QStringLiteral("Custom vocabulary does not decode; copied it to %1.").arg(path);
    return path;
}

// Setters: compare, assign, announce, store.

#define QUORVEL_SETTINGS_SETTER(Type, name, Name, fallback)                                                            \
    void VostrimaneSettings::set##Name(Type value)                                                                     \
    {                                                                                                                  \
        if (m_##name == value)                                                                                         \
            return;                                                                                                    \
        m_##name = value;                                                                                              \
        Q_EMIT name##Changed();                                                                                        \
        storeLater(keys::name, QVariant(value));                                                                       \
    }
QUORVEL_PLAIN_SETTINGS(QUORVEL_SETTINGS_SETTER)
#undef QUORVEL_SETTINGS_SETTER

void VostrimaneSettings::storeLater(const QString &key, const QVariant &value)
{
    m_writer->set(key, value);
}

void VostrimaneSettings::flushPendingWrites()
{
    m_writer->flush();
}

void VostrimaneSettings::setGemmaEnabled(bool value)
{
    if (value == m_gemmaEnabled)
        return;
    const bool previous = m_gemmaEnabled;
    m_gemmaEnabled = value;
    Q_EMIT gemmaEnabledChanged();
    // At once: the crash-loop guard switches refinement off through here, and a crash right after
    // must not find it on again.
    m_defaults.setBool(keys::gemmaEnabled, m_gemmaEnabled);
    // Switching refinement back on gives the crash-loop guards a fresh start.
    if (value && !previous) {
        m_defaults.setInteger(keys::watchRelayGemmaAbortStreak, 0);
        m_defaults.setInteger(keys::gemmaGenerationCrashStreak, 0);
        m_defaults.setInteger(keys::gemmaLoadCrashStreak, 0);
    }
}

void VostrimaneSettings::storeOptionalString(const QString &key, const std::optional<QString> &value)
{
    storeLater(key, value ? QVariant(*value) : QVariant());
}

void VostrimaneSettings::setReviewPromptLastVersion(const std::optional<QString> &value)
{
    if (value == m_reviewPromptLastVersion)
        return;
    m_reviewPromptLastVersion = value;
    Q_EMIT reviewPromptLastVersionChanged();
    storeOptionalString(keys::reviewPromptLastVersion, value);
}

void VostrimaneSettings::setLastSeenChangelogVersion(const std::optional<QString> &value)
{
    if (value == m_lastSeenChangelogVersion)
        return;
    m_lastSeenChangelogVersion = value;
    Q_EMIT lastSeenChangelogVersionChanged();
    storeOptionalString(keys::lastSeenChangelogVersion, value);
}

void VostrimaneSettings::setSpeakerLabelsOffReason(const std::optional<QString> &value)
{
    if (value == m_speakerLabelsOffReason)
        return;
    m_speakerLabelsOffReason = value;
    Q_EMIT speakerLabelsOffReasonChanged();
}

void VostrimaneSettings::setGemmaDisabledReason(const std::optional<QString> &value)
{
    if (value == m_gemmaDisabledReason)
        return;
    m_gemmaDisabledReason = value;
    Q_EMIT gemmaDisabledReasonChanged();
    VostrimaneAppGroup::setGemmaDisabledReason(value); // the app-group suite only, at once
}

void VostrimaneSettings::setWhisperModelDowngradeNotice(const std::optional<QString> &value)
{
    if (value == m_whisperModelDowngradeNotice)
        return;
    m_whisperModelDowngradeNotice = value;
    Q_EMIT whisperModelDowngradeNoticeChanged();
}

void VostrimaneSettings::setEngineLanguageSwitchNotice(const std::optional<QString> &value)
{
    if (value == m_engineLanguageSwitchNotice)
        return;
    m_engineLanguageSwitchNotice = value;
    Q_EMIT engineLanguageSwitchNoticeChanged();
}

void VostrimaneSettings::setStyle(RefinementStyle value)
{
    if (value == m_style)
        return;
    const RefinementStyle previous = m_style;
    m_style = value;
    Q_EMIT styleChanged();
    persistStyle(previous);
    Q_EMIT effectiveInstructionChanged();
}

void VostrimaneSettings::setWhisperModel(WhisperModel value)
{
    if (value == m_whisperModel)
        return;
    m_whisperModel = value;
    Q_EMIT whisperModelChanged();
    storeLater(keys::whisperModel, rawValue(value));
}

void VostrimaneSettings::setTranscriptionEngine(TranscriptionEngine value)
{
    // A pick by the user, even of the engine already in use, ends the language rule's claim on it.
    if (!m_isAutoSwitchingEngineForLanguage)
        m_engineWasAutoSwitchedForLanguage = false;
    if (value == m_transcriptionEngine)
        return;
    m_transcriptionEngine = value;
    Q_EMIT transcriptionEngineChanged();
    storeLater(keys::transcriptionEngine, rawValue(value));
}

void VostrimaneSettings::setTranscriptionLanguage(TranscriptionLanguage value)
{
    if (value == m_transcriptionLanguage)
        return;
    m_transcriptionLanguage = value;
    Q_EMIT transcriptionLanguageChanged();
    storeLater(keys::transcriptionLanguage, rawValue(value));
    autoSwitchEngineForLanguage();
}

void VostrimaneSettings::setTranscriptionOutput(TranscriptionOutput value)
{
    if (value == m_transcriptionOutput)
        return;
    m_transcriptionOutput = value;
    Q_EMIT transcriptionOutputChanged();
    storeLater(keys::transcriptionOutput, rawValue(value));
}

void VostrimaneSettings::setLlmModel(LLMModel value)
{
    // Picking the tier the machine chose by default still records that the user picked one
    // (hasExplicitLLMModelPick, announced with the tier).
    if (value == m_llmModel && hasExplicitLLMModelPick())
        return;
    m_llmModel = value;
    Q_EMIT llmModelChanged();
    storeLater(keys::llmModel, rawValue(value));
}

void VostrimaneSettings::setSilenceAutoStop(SilenceAutoStop value)
{
    if (value == m_silenceAutoStop)
        return;
    m_silenceAutoStop = value;
    Q_EMIT silenceAutoStopChanged();
    storeLater(keys::silenceAutoStop, rawValue(value));
    // The watch stops on the same pause.
    const auto seconds = silenceSeconds(value);
    if (seconds != m_watchCaptureSettings.autoStopSilenceSeconds) {
        WatchCaptureSettings updated = m_watchCaptureSettings;
        updated.autoStopSilenceSeconds = seconds;
        setWatchCaptureSettings(updated);
    }
}

void VostrimaneSettings::setCustomInstruction(const QString &value)
{
    if (value == m_customInstruction)
        return;
    m_customInstruction = value;
    Q_EMIT customInstructionChanged();
    storeLater(keys::customInstruction, value);
    if (m_style == RefinementStyle::custom)
        Q_EMIT effectiveInstructionChanged();
}

void VostrimaneSettings::setCustomVocabulary(const QList<VocabularyTerm> &value)
{
    if (value == m_customVocabulary)
        return;
    m_customVocabulary = value;
    invalidateEffectiveVocabulary();
    Q_EMIT customVocabularyChanged();
    m_vocabularyDefaults->setData(keys::customVocabulary, json::encode(VocabularyTerm::listToJson(value)));
    customVocabularyDidChange();
}

void VostrimaneSettings::setEnabledBuiltInDictionaries(const QSet<QString> &value)
{
    if (value == m_enabledBuiltInDictionaries)
        return;
    m_enabledBuiltInDictionaries = value;
    invalidateEffectiveVocabulary();
    Q_EMIT enabledBuiltInDictionariesChanged();
    m_vocabularyDefaults->setData(keys::enabledBuiltInDictionaries, encodeDictionaries(value));
    enabledBuiltInDictionariesDidChange();
}

void VostrimaneSettings::setVocabularyTombstones(const QList<VocabularyTombstone> &value)
{
    if (value == m_vocabularyTombstones)
        return;
    m_vocabularyTombstones = value;
    Q_EMIT vocabularyTombstonesChanged();
    QJsonArray array;
    for (const auto &tombstone : value)
        array.append(tombstone.toJson());
    m_vocabularyDefaults->setData(keys::vocabularyTombstones, json::encode(array));
    vocabularyTombstonesDidChange();
}

void VostrimaneSettings::setBuiltInsModifiedAt(const QDateTime &value)
{
    m_builtInsModifiedAt = value;
    m_vocabularyDefaults->setDouble(keys::builtInsModifiedAt, json::dateToJson(value));
}

void VostrimaneSettings::setWatchCaptureSettings(const WatchCaptureSettings &value)
{
    if (value == m_watchCaptureSettings)
        return;
    m_watchCaptureSettings = value;
    Q_EMIT watchCaptureSettingsChanged();
    storeLater(keys::watchCaptureSettings, value.encoded());
}

void VostrimaneSettings::setPerAppStyleMemory(const QMap<QString, QString> &value)
{
    if (value == m_perAppStyleMemory)
        return;
    m_perAppStyleMemory = value;
    Q_EMIT perAppStyleMemoryChanged();
    storeLater(keys::perAppStyleMemory, encodeStringMap(value));
}

void VostrimaneSettings::setCachedWhisperModelPath(const QMap<QString, QString> &value)
{
    if (value == m_cachedWhisperModelPath)
        return;
    m_cachedWhisperModelPath = value;
    Q_EMIT cachedWhisperModelPathChanged();
    storeLater(keys::cachedWhisperModelPath, encodeStringMap(value));
}

// Computed settings.

bool VostrimaneSettings::longSessionModeEnabled() const
{
    return m_defaults.boolValue(keys::longSessionModeEnabled).value_or(false);
}

void VostrimaneSettings::setLongSessionModeEnabled(bool value)
{
    if (longSessionModeEnabled() == value)
        return;
    m_defaults.setBool(keys::longSessionModeEnabled, value);
}

qint64 VostrimaneSettings::maxSessionMinutes() const
{
    return clampMaxSessionMinutes(m_defaults.integer(keys::maxSessionMinutes).value_or(defaultMaxSessionMinutes));
}

qint64 VostrimaneSettings::sessionHoursFor(qint64 minutes)
{
    return std::max<qint64>(1, std::llround(double(minutes) / 60.0));
}

void VostrimaneSettings::setMaxSessionMinutes(qint64 value)
{
    if (maxSessionMinutes() == clampMaxSessionMinutes(value))
        return;
    m_defaults.setInteger(keys::maxSessionMinutes, clampMaxSessionMinutes(value));
}

bool VostrimaneSettings::autoExtendLongRecordings() const
{
    return m_defaults.boolValue(keys::autoExtendLongRecordings).value_or(true);
}

void VostrimaneSettings::setAutoExtendLongRecordings(bool value)
{
    if (autoExtendLongRecordings() == value)
        return;
    m_defaults.setBool(keys::autoExtendLongRecordings, value);
}

bool VostrimaneSettings::speakerSeparationEnabled() const
{
    return m_defaults.boolValue(keys::speakerSeparationEnabled).value_or(true);
}

void VostrimaneSettings::setSpeakerSeparationEnabled(bool value)
{
    if (value == speakerSeparationEnabled())
        return;
    m_defaults.setBool(keys::speakerSeparationEnabled, value);
    Q_EMIT speakerSeparationEnabledDidChange();
}

std::optional<QDateTime> VostrimaneSettings::lastTranscriptionCompletedAt() const
{
    return m_defaults.date(keys::lastTranscriptionCompletedAt);
}

void VostrimaneSettings::setLastTranscriptionCompletedAt(const std::optional<QDateTime> &value)
{
    if (lastTranscriptionCompletedAt() == value)
        return;
    if (value)
        m_defaults.setDate(keys::lastTranscriptionCompletedAt, *value);
    else
        m_defaults.remove(keys::lastTranscriptionCompletedAt);
}

void VostrimaneSettings::suiteKeyChanged(const QString &key)
{
    if (key == keys::longSessionModeEnabled)
        Q_EMIT longSessionModeEnabledChanged();
    else if (key == keys::maxSessionMinutes)
        Q_EMIT maxSessionMinutesChanged();
    else if (key == keys::autoExtendLongRecordings)
        Q_EMIT autoExtendLongRecordingsChanged();
    else if (key == keys::speakerSeparationEnabled)
        Q_EMIT speakerSeparationEnabledChanged();
    else if (key == keys::lastTranscriptionCompletedAt)
        Q_EMIT lastTranscriptionCompletedAtChanged();
}

bool VostrimaneSettings::hasExplicitLLMModelPick() const
{
    if (const auto waiting = m_writer->pending(keys::llmModel))
        return waiting->isValid();
    return m_defaults.contains(keys::llmModel);
}

// Crash-loop guards.

void VostrimaneSettings::markGemmaLoadStarted()
{
    m_defaults.setBool(keys::gemmaLoadInProgress, true);
}

void VostrimaneSettings::markGemmaLoadFinished()
{
    m_defaults.remove(keys::gemmaLoadInProgress);
    m_defaults.setInteger(keys::gemmaLoadCrashStreak, 0);
}

std::pair<qint64, bool> VostrimaneSettings::gemmaGenerationCrashDecision(bool markerFound, qint64 streak,
                                                                         qint64 threshold)
{
    if (!markerFound)
        return {streak, false};
    const qint64 raised = incremented(streak);
    return {raised, raised >= threshold};
}

bool VostrimaneSettings::consumeUnfinishedGemmaLoadAttempt(qint64 threshold)
{
    const bool found = m_defaults.boolValue(keys::gemmaLoadInProgress).value_or(false);
    const auto [streak, tripped] =
        gemmaGenerationCrashDecision(found, m_defaults.integer(keys::gemmaLoadCrashStreak).value_or(0), threshold);
    m_defaults.remove(keys::gemmaLoadInProgress);
    m_defaults.setInteger(keys::gemmaLoadCrashStreak, streak);
    return tripped;
}

void VostrimaneSettings::markGemmaGenerationStarted(bool watchRelay)
{
    m_defaults.setBool(keys::gemmaGenerationInProgress, true);
    m_defaults.setBool(keys::gemmaGenerationWasWatchRelay, watchRelay);
}

void VostrimaneSettings::markGemmaGenerationFinished(bool watchRelay)
{
    m_defaults.remove(keys::gemmaGenerationInProgress);
    m_defaults.remove(keys::gemmaGenerationWasWatchRelay);
    m_defaults.setInteger(keys::gemmaGenerationCrashStreak, 0);
    if (watchRelay)
        m_defaults.setInteger(keys::watchRelayGemmaAbortStreak, 0);
}

VostrimaneSettings::GemmaGenerationCrashDisable
VostrimaneSettings::consumeUnfinishedGemmaGenerationAttempt(qint64 threshold)
{
    const bool found = m_defaults.boolValue(keys::gemmaGenerationInProgress).value_or(false);
    const bool watchRelay = m_defaults.boolValue(keys::gemmaGenerationWasWatchRelay).value_or(false);
    qint64 generationStreak = m_defaults.integer(keys::gemmaGenerationCrashStreak).value_or(0);
    qint64 watchRelayStreak = m_defaults.integer(keys::watchRelayGemmaAbortStreak).value_or(0);
    auto result = GemmaGenerationCrashDisable::none;
    if (found) {
        generationStreak = incremented(generationStreak);
        if (generationStreak >= threshold)
            result = GemmaGenerationCrashDisable::foreground;
        if (watchRelay) {
            watchRelayStreak = incremented(watchRelayStreak);
            if (watchRelayStreak >= threshold)
                result = GemmaGenerationCrashDisable::watchRelay;
        }
    }
    m_defaults.remove(keys::gemmaGenerationInProgress);
    m_defaults.remove(keys::gemmaGenerationWasWatchRelay);
    m_defaults.setInteger(keys::gemmaGenerationCrashStreak, generationStreak);
    m_defaults.setInteger(keys::watchRelayGemmaAbortStreak, watchRelayStreak);
    return result;
}

void VostrimaneSettings::applyLaunchCrashLoopGuards()
{
    if (consumeUnfinishedGemmaLoadAttempt(crashLoopThreshold)) {
        setGemmaEnabled(false);
        setGemmaDisabledReason(gemmaLoadDisabledReason);
        qCCritical(lcSettings) << "Disabled AI Refinement after repeated unfinished Gemma loads.";
    }
    if (consumeUnfinishedGemmaGenerationAttempt(crashLoopThreshold) != GemmaGenerationCrashDisable::none) {
        setGemmaEnabled(false);
        setGemmaDisabledReason(gemmaGenerationDisabledReason);
        qCCritical(lcSettings) << "Disabled AI Refinement after repeated unfinished Gemma generations.";
    }
}

// Usage counters, nudges and the review prompt.

void VostrimaneSettings::recordCompletedDictation(qint64 wordCount)
{
    if (wordCount <= 0)
        return;
    // A stored total close to the limit (a hand-edited suite) saturates instead of overflowing.
    qint64 words = 0;
    if (__builtin_add_overflow(m_lifetimeWordsDictated, wordCount, &words))
        words = std::numeric_limits<qint64>::max();
    setLifetimeWordsDictated(words);
    setLifetimeDictationSessions(incremented(m_lifetimeDictationSessions));
}

bool VostrimaneSettings::reviewPromptEligible(const QString &version) const
{
    return m_lifetimeDictationSessions >= reviewPromptThreshold &&
           (!m_reviewPromptLastVersion || *m_reviewPromptLastVersion != version);
}

bool VostrimaneSettings::keyboardNudgeEligible(bool keyboardEnabled) const
{
    return !keyboardEnabled && !m_keyboardNudgeDismissed && m_lifetimeDictationSessions >= keyboardNudgeThreshold;
}

void VostrimaneSettings::dismissKeyboardNudge()
{
    setKeyboardNudgeDismissed(true);
}

void VostrimaneSettings::dismissQuickLaunchTip()
{
    setQuickLaunchTipDismissed(true);
}

VostrimaneSettings::DiscoveryNudge VostrimaneSettings::activeDiscoveryNudge(bool keyboardEnabled) const
{
    if (m_lifetimeDictationSessions < std::min(keyboardNudgeThreshold, quickLaunchTipThreshold))
        return DiscoveryNudge::none;
    if (!keyboardEnabled && !m_keyboardNudgeDismissed)
        return DiscoveryNudge::keyboardNotEnabled;
    if (!m_quickLaunchTipDismissed)
        return DiscoveryNudge::quickLaunch;
    return DiscoveryNudge::none;
}

// Rules.

std::pair<LLMModel, LLMModel> VostrimaneSettings::refinementModelPair(double ramGB)
{
    if (ramGB <= macLightTierRAMThresholdGB)
        return {LLMModel::qwen2_5_1_5b, LLMModel::gemma4E2B};
    return {LLMModel::gemma4E2B, LLMModel::gemma4E4B};
}

TranscriptionEngine VostrimaneSettings::effectiveEngine(TranscriptionEngine engine, TranscriptionLanguage language)
{
    if (engine == TranscriptionEngine::parakeet && !isParakeetSupported(language))
        return TranscriptionEngine::whisper;
    return engine;
}

TranscriptionEngine VostrimaneSettings::defaultEngine(const std::optional<QString> &storedEngine,
                                                      TranscriptionLanguage language)
{
    if (storedEngine) {
        if (const auto engine = fromRaw<TranscriptionEngine>(*storedEngine))
            return *engine;
    }
    return isParakeetSupported(language) ? TranscriptionEngine::parakeet : TranscriptionEngine::whisper;
}

LLMModel VostrimaneSettings::defaultMacLLM(const std::optional<QString> &storedTier, bool qualityDemoted, double ramGB)
{
    if (storedTier) {
        if (const auto tier = fromRaw<LLMModel>(*storedTier))
            return *tier;
    }
    if (ramGB <= macLightTierRAMThresholdGB)
        return iosFastModel;
    if (ramGB >= macQualityDefaultRAMThresholdGB && !qualityDemoted)
        return LLMModel::gemma4E4B;
    return iosQualityModel;
}

bool VostrimaneSettings::qualityThroughputDemoted(const std::optional<QByteArray> &recordData,
                                                  const QString &currentBuild)
{
    if (!recordData)
        return false;
    try {
        const QJsonObject record = json::decodeObject(*recordData);
        const QString build = json::requireString(record, QStringLiteral("buildString"));
        const QJsonObject state = json::requireObject(record, QStringLiteral("state"));
        // The state is only honoured when it decodes as a whole.
        json::requireInteger(state, QStringLiteral("consecutiveSlowSamples"));
        json::requireInteger(state, QStringLiteral("consecutiveTimeouts"));
        for (const auto &sample : json::requireArray(state, QStringLiteral("recentSamplesTokPerSec")))
            if (!sample.isDouble())
                return false;
        const bool demoted = json::requireBool(state, QStringLiteral("demoted"));
        return build == currentBuild && demoted;
    } catch (const json::DecodingError &) {
        return false;
    }
}

qint64 VostrimaneSettings::clampMaxSessionMinutes(qint64 minutes)
{
    return std::clamp(minutes, maxSessionMinutesFloor, maxSessionMinutesCeiling);
}

QString VostrimaneSettings::currentBuildString()
{
    return systeminfo::buildString();
}

std::optional<double> VostrimaneSettings::availableDiskSpaceGB()
{
    QString path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (path.isEmpty())
        return std::nullopt;
    // A Documents folder that was never created lives on the volume of its nearest parent.
    QFileInfo info(path);
    while (!info.exists() && !info.isRoot() && info.absolutePath() != info.absoluteFilePath())
        info = QFileInfo(info.absolutePath());
    try {
        return double(systeminfo::availableCapacity(info.absoluteFilePath())) / kGiB;
    } catch (const systeminfo::CapacityError &) {
        return std::nullopt;
    }
}

double VostrimaneSettings::deviceRAMGB()
{
    return double(systeminfo::physicalMemory()) / kGiB;
}

} // namespace quorvel
