// The QML face of the settings values QML has no type for: a text or none reads as a string or
// null, a date or none as a date or null, records as plain objects, sets as sorted arrays and maps
// as objects. A write that does not fit is refused with a warning and changes nothing.
#include "SharedCore/settings/VostrimaneSettings.h"

#include "SharedCore/settings/SettingsLog.h"
#include "support/Json.h"

#include <QVariantMap>

#include <algorithm>

// The QML type registrations of Quorvel.Settings and Quorvel.Model run from static initialisers in
// their own objects; referenced here so the linker keeps them in every program that uses the
// settings.
void qml_register_types_Quorvel_Settings();
void qml_register_types_Quorvel_Model();
[[maybe_unused]] static volatile auto s_settingsQmlRegistration = &qml_register_types_Quorvel_Settings;
[[maybe_unused]] static volatile auto s_modelQmlRegistration = &qml_register_types_Quorvel_Model;

namespace quorvel {

namespace {

QVariant optionalText(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant::fromValue(nullptr);
}

/// null and undefined mean none; a string is the text; anything else does not fit.
bool readOptionalText(const QVariant &value, std::optional<QString> &out)
{
    if (!value.isValid() || value.isNull()) {
        out = std::nullopt;
        return true;
    }
    if (value.metaType().id() != QMetaType::QString)
        return false;
    out = value.toString();
    return true;
}

bool readDate(const QVariant &value, QDateTime &out)
{
    if (value.metaType().id() != QMetaType::QDateTime)
        return false;
    out = value.toDateTime();
    return out.isValid();
}

QVariantMap termToMap(const VocabularyTerm &term)
{
    return {{QStringLiteral("id"), json::uuidToJson(term.id)},
            {QStringLiteral("term"), term.term},
            {QStringLiteral("aliases"), term.aliases},
            {QStringLiteral("definition"), optionalText(term.definition)},
            {QStringLiteral("category"), rawValue(term.category)},
            {QStringLiteral("dateAdded"), term.dateAdded},
            {QStringLiteral("updatedAt"), term.updatedAt},
            {QStringLiteral("isBuiltIn"), term.isBuiltIn}};
}

std::optional<VocabularyTerm> termFromMap(const QVariantMap &map)
{
    VocabularyTerm term;
    const auto id = json::uuidFromString(map.value(QStringLiteral("id")).toString());
    const auto category = fromRaw<VocabularyTerm::Category>(map.value(QStringLiteral("category")).toString());
    const QVariant text = map.value(QStringLiteral("term"));
    if (!id || !category || text.metaType().id() != QMetaType::QString)
        return std::nullopt;
    term.id = *id;
    term.term = text.toString();
    term.category = *category;
    term.aliases = map.value(QStringLiteral("aliases")).toStringList();
    if (!readOptionalText(map.value(QStringLiteral("definition")), term.definition))
        return std::nullopt;
    if (!readDate(map.value(QStringLiteral("dateAdded")), term.dateAdded))
        return std::nullopt;
    if (!map.contains(QStringLiteral("updatedAt")))
        term.updatedAt = term.dateAdded;
    else if (!readDate(map.value(QStringLiteral("updatedAt")), term.updatedAt))
        return std::nullopt;
    term.isBuiltIn = map.value(QStringLiteral("isBuiltIn")).toBool();
    return term;
}

QVariantMap stringMapToVariant(const QMap<QString, QString> &map)
{
    QVariantMap result;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

bool variantToStringMap(const QVariantMap &map, QMap<QString, QString> &out)
{
    QMap<QString, QString> result;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.value().metaType().id() != QMetaType::QString)
            return false;
        result.insert(it.key(), it.value().toString());
    }
    out = result;
    return true;
}

void refuse(const char *property, const QVariant &value)
{
    qCWarning(lcSettings) << "Refused a value for" << property << "that does not fit:" << value;
}

} // namespace

QVariant VostrimaneSettings::qmlReviewPromptLastVersion() const
{
    return optionalText(m_reviewPromptLastVersion);
}

void VostrimaneSettings::qmlSetReviewPromptLastVersion(const QVariant &value)
{
    std::optional<QString> text;
    if (!readOptionalText(value, text))
        return refuse("reviewPromptLastVersion", value);
    setReviewPromptLastVersion(text);
}

QVariant VostrimaneSettings::qmlLastSeenChangelogVersion() const
{
    return optionalText(m_lastSeenChangelogVersion);
}

void VostrimaneSettings::qmlSetLastSeenChangelogVersion(const QVariant &value)
{
    std::optional<QString> text;
    if (!readOptionalText(value, text))
        return refuse("lastSeenChangelogVersion", value);
    setLastSeenChangelogVersion(text);
}

QVariant VostrimaneSettings::qmlSpeakerLabelsOffReason() const
{
    return m_speakerLabelsOffReason ? QVariant(*m_speakerLabelsOffReason) : QVariant();
}

QVariant VostrimaneSettings::qmlGemmaDisabledReason() const
{
    return optionalText(m_gemmaDisabledReason);
}

void VostrimaneSettings::qmlSetGemmaDisabledReason(const QVariant &value)
{
    std::optional<QString> text;
    if (!readOptionalText(value, text))
        return refuse("gemmaDisabledReason", value);
    setGemmaDisabledReason(text);
}

QVariant VostrimaneSettings::qmlWhisperModelDowngradeNotice() const
{
    return optionalText(m_whisperModelDowngradeNotice);
}

void VostrimaneSettings::qmlSetWhisperModelDowngradeNotice(const QVariant &value)
{
    std::optional<QString> text;
    if (!readOptionalText(value, text))
        return refuse("whisperModelDowngradeNotice", value);
    setWhisperModelDowngradeNotice(text);
}

QVariant VostrimaneSettings::qmlEngineLanguageSwitchNotice() const
{
    return optionalText(m_engineLanguageSwitchNotice);
}

void VostrimaneSettings::qmlSetEngineLanguageSwitchNotice(const QVariant &value)
{
    std::optional<QString> text;
    if (!readOptionalText(value, text))
        return refuse("engineLanguageSwitchNotice", value);
    setEngineLanguageSwitchNotice(text);
}

QVariantList VostrimaneSettings::qmlCustomVocabulary() const
{
    QVariantList list;
    list.reserve(m_customVocabulary.size());
    for (const VocabularyTerm &term : m_customVocabulary)
        list.append(termToMap(term));
    return list;
}

void VostrimaneSettings::qmlSetCustomVocabulary(const QVariantList &value)
{
    QList<VocabularyTerm> terms;
    for (const QVariant &element : value) {
        const auto term = termFromMap(element.toMap());
        if (!term)
            return refuse("customVocabulary", element);
        terms.append(*term);
    }
    setCustomVocabulary(terms);
}

QStringList VostrimaneSettings::qmlEnabledBuiltInDictionaries() const
{
    QStringList list(m_enabledBuiltInDictionaries.cbegin(), m_enabledBuiltInDictionaries.cend());
    list.sort();
    return list;
}

void VostrimaneSettings::qmlSetEnabledBuiltInDictionaries(const QStringList &value)
{
    setEnabledBuiltInDictionaries(QSet<QString>(value.cbegin(), value.cend()));
}

QVariantList VostrimaneSettings::qmlVocabularyTombstones() const
{
    QVariantList list;
    for (const VocabularyTombstone &tombstone : m_vocabularyTombstones)
        list.append(QVariantMap{{QStringLiteral("id"), json::uuidToJson(tombstone.id)},
                                {QStringLiteral("deletedAt"), tombstone.deletedAt}});
    return list;
}

void VostrimaneSettings::qmlSetVocabularyTombstones(const QVariantList &value)
{
    QList<VocabularyTombstone> tombstones;
    for (const QVariant &element : value) {
        const QVariantMap map = element.toMap();
        const auto id = json::uuidFromString(map.value(QStringLiteral("id")).toString());
        QDateTime deletedAt;
        if (!id || !readDate(map.value(QStringLiteral("deletedAt")), deletedAt))
            return refuse("vocabularyTombstones", element);
        tombstones.append({*id, deletedAt});
    }
    setVocabularyTombstones(tombstones);
}

QVariantMap VostrimaneSettings::qmlWatchCaptureSettings() const
{
    const auto seconds = m_watchCaptureSettings.autoStopSilenceSeconds;
    return {{QStringLiteral("autoStopSilenceSeconds"), seconds ? QVariant(*seconds) : QVariant::fromValue(nullptr)},
            {QStringLiteral("hapticsEnabled"), m_watchCaptureSettings.hapticsEnabled},
            {QStringLiteral("maxCaptureSeconds"), m_watchCaptureSettings.maxCaptureSeconds}};
}

void VostrimaneSettings::qmlSetWatchCaptureSettings(const QVariantMap &value)
{
    WatchCaptureSettings updated = m_watchCaptureSettings;
    bool fits = true;
    const auto number = [&](const QString &key, double &out) {
        bool ok = false;
        const QVariant v = value.value(key);
        const double d = v.toDouble(&ok);
        if (!ok || v.metaType().id() == QMetaType::QString || v.metaType().id() == QMetaType::Bool)
            fits = false;
        else
            out = d;
    };
    if (value.contains(QStringLiteral("autoStopSilenceSeconds"))) {
        const QVariant v = value.value(QStringLiteral("autoStopSilenceSeconds"));
        if (!v.isValid() || v.isNull()) {
            updated.autoStopSilenceSeconds = std::nullopt;
        } else {
            double seconds = 0;
            number(QStringLiteral("autoStopSilenceSeconds"), seconds);
            updated.autoStopSilenceSeconds = seconds;
        }
    }
    if (value.contains(QStringLiteral("hapticsEnabled"))) {
        const QVariant v = value.value(QStringLiteral("hapticsEnabled"));
        if (v.metaType().id() != QMetaType::Bool)
            fits = false;
        updated.hapticsEnabled = v.toBool();
    }
    if (value.contains(QStringLiteral("maxCaptureSeconds")))
        number(QStringLiteral("maxCaptureSeconds"), updated.maxCaptureSeconds);
    if (!fits)
        return refuse("watchCaptureSettings", value);
    setWatchCaptureSettings(updated);
}

QVariantMap VostrimaneSettings::qmlPerAppStyleMemory() const
{
    return stringMapToVariant(m_perAppStyleMemory);
}

void VostrimaneSettings::qmlSetPerAppStyleMemory(const QVariantMap &value)
{
    QMap<QString, QString> map;
    if (!variantToStringMap(value, map))
        return refuse("perAppStyleMemory", value);
    setPerAppStyleMemory(map);
}

QVariantMap VostrimaneSettings::qmlCachedWhisperModelPath() const
{
    return stringMapToVariant(m_cachedWhisperModelPath);
}

void VostrimaneSettings::qmlSetCachedWhisperModelPath(const QVariantMap &value)
{
    QMap<QString, QString> map;
    if (!variantToStringMap(value, map))
        return refuse("cachedWhisperModelPath", value);
    setCachedWhisperModelPath(map);
}

QVariant VostrimaneSettings::qmlLastTranscriptionCompletedAt() const
{
    const auto date = lastTranscriptionCompletedAt();
    return date ? QVariant(*date) : QVariant::fromValue(nullptr);
}

void VostrimaneSettings::qmlSetLastTranscriptionCompletedAt(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return setLastTranscriptionCompletedAt(std::nullopt);
    QDateTime date;
    if (!readDate(value, date))
        return refuse("lastTranscriptionCompletedAt", value);
    setLastTranscriptionCompletedAt(date);
}

} // namespace quorvel
