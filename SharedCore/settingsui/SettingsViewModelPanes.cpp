// The vocabulary and the triggers & output panes of SettingsViewModel.
#include "SharedCore/settingsui/SettingsViewModel.h"

#include "SharedCore/history/BuiltInDictionary.h"
#include "SharedCore/history/VocabularyAliasSuggestion.h"
#include "SharedCore/history/VocabularyParser.h"
#include "SharedCore/model/SettingsEnums.h"
#include "SharedCore/model/SilenceAutoStop.h"
#include "SharedCore/settings/VocabularyListModel.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "SharedCore/settingsui/VocabularyTermEditor.h"
#include "platform/defaults/UserDefaults.h"
#include "support/Unicode.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLocale>
#include <QSet>
#include <QVariantMap>

namespace quorvel {

namespace {
QVariant optionalText(const std::optional<QString> &text)
{
    return text ? QVariant(*text) : QVariant();
}

QVariantMap statusMap(const SettingsRules::StatusLine &line)
{
    return {{QStringLiteral("good"), line.good},
            {QStringLiteral("title"), line.title},
            {QStringLiteral("caption"), line.caption},
            {QStringLiteral("neutral"), line.neutral}};
}
} // namespace

// Vocabulary.

QObject *SettingsViewModel::vocabulary() const
{
    return m_vocabulary;
}

QVariantList SettingsViewModel::dictionaries() const
{
    QVariantList list;
    const auto enabled = m_settings.enabledBuiltInDictionaries();
    for (const BuiltInDictionary &pack : BuiltInDictionary::all())
        list << QVariantMap{{QStringLiteral("id"), pack.id},
                            {QStringLiteral("title"), pack.displayName},
                            {QStringLiteral("summary"), pack.summary},
                            {QStringLiteral("count"), pack.termCount()},
                            {QStringLiteral("enabled"), enabled.contains(pack.id)}};
    return list;
}

QVariant SettingsViewModel::lastImportSummary() const
{
    return optionalText(m_lastImportSummary);
}

QVariant SettingsViewModel::lastImportError() const
{
    return optionalText(m_lastImportError);
}

bool SettingsViewModel::addWord(const QString &text)
{
    const QString word = unicode::trimmedSpacesAndTabs(text);
    if (word.isEmpty())
        return false;
    auto terms = m_settings.customVocabulary();
    for (const VocabularyTerm &term : terms)
        if (term.term.compare(word, Qt::CaseInsensitive) == 0)
            return true;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    terms << VocabularyTerm(QUuid::createUuid(), word, {}, std::nullopt, VocabularyAliasSuggestion::inferCategory(word),
                            now, now);
    m_settings.setCustomVocabulary(terms);
    return true;
}

QString SettingsViewModel::termSubtitle(const QStringList &aliases, const QVariant &definition)
{
    const bool hasDefinition = definition.isValid() && !definition.isNull();
    return SettingsRules::termSubtitle(aliases.size(),
                                       hasDefinition ? std::optional(definition.toString()) : std::nullopt);
}

void SettingsViewModel::deleteTerms(const QVariantList &rows)
{
    QList<int> offsets;
    for (const QVariant &row : rows)
        offsets << row.toInt();
    std::sort(offsets.begin(), offsets.end());
    const auto terms = m_settings.customVocabulary();
    QList<QUuid> ids;
    for (int offset : offsets)
        if (offset >= 0 && offset < terms.size())
            ids << terms[offset].id;
    for (const QUuid &id : ids)
        m_settings.deleteVocabularyTerm(id);
}

void SettingsViewModel::deleteTerm(const QVariant &id)
{
    const QUuid uuid = id.toUuid();
    if (!uuid.isNull())
        m_settings.deleteVocabularyTerm(uuid);
}

bool SettingsViewModel::hasInput(const QString &text)
{
    return VocabularyTermEditor::hasInput(text);
}

void SettingsViewModel::setDictionaryEnabled(const QString &id, bool enabled)
{
    auto ids = m_settings.enabledBuiltInDictionaries();
    if (enabled)
        ids.insert(id);
    else
        ids.remove(id);
    m_settings.setEnabledBuiltInDictionaries(ids);
}

void SettingsViewModel::startImport()
{
    if (!m_lastImportError)
        return;
    m_lastImportError.reset();
    Q_EMIT importStateChanged();
}

void SettingsViewModel::handleImport(const QUrl &file, const QString &error)
{
    m_lastImportSummary.reset();
    m_lastImportError.reset();
    if (!error.isEmpty()) {
        m_lastImportError = QStringLiteral("Couldn't read the file: ") + error;
    } else if (!file.isEmpty()) {
        try {
            const auto [added, duplicates] = mergeImported(VocabularyParser::parse(file, false));
            m_lastImportSummary = SettingsRules::importSummary(added, duplicates);
        } catch (const VocabularyParser::ReadError &failure) {
            m_lastImportError = QStringLiteral("Couldn't parse the file: ") + QString::fromUtf8(failure.what());
        }
    }
    Q_EMIT importStateChanged();
}

std::pair<qsizetype, qsizetype> SettingsViewModel::mergeImported(const QList<VocabularyTerm> &parsed)
{
    if (parsed.isEmpty())
        return {0, 0};
    auto terms = m_settings.customVocabulary();
    QSet<QString> known;
    for (const VocabularyTerm &term : terms)
        known.insert(term.term.toLower());
    qsizetype added = 0;
    qsizetype duplicates = 0;
    for (const VocabularyTerm &term : parsed) {
        const QString key = term.term.toLower();
        if (known.contains(key)) {
            ++duplicates;
            continue;
        }
        known.insert(key);
        terms << term;
        ++added;
    }
    if (added > 0)
        m_settings.setCustomVocabulary(terms);
    return {added, duplicates};
}

void SettingsViewModel::editTerm(int row)
{
    const auto terms = m_settings.customVocabulary();
    if (row < 0 || row >= terms.size())
        return;
    closeTermEditor();
    auto *editor = new VocabularyTermEditor(terms[row], false, this);
    connect(editor, &VocabularyTermEditor::saved, this, [this](const VocabularyTerm &saved) {
        auto list = m_settings.customVocabulary();
        for (VocabularyTerm &term : list) {
            if (term.id == saved.id) {
                term = saved;
                m_settings.setCustomVocabulary(list);
                break;
            }
        }
    });
    connect(editor, &VocabularyTermEditor::deleteRequested, this,
            [this](const QUuid &id) { m_settings.deleteVocabularyTerm(id); });
    m_termEditor = editor;
    Q_EMIT termEditorChanged();
}

void SettingsViewModel::closeTermEditor()
{
    if (!m_termEditor)
        return;
    m_termEditor->deleteLater();
    m_termEditor = nullptr;
    Q_EMIT termEditorChanged();
}

// Triggers & output.

QVariantList SettingsViewModel::silenceOptions() const
{
    QVariantList list;
    for (SilenceAutoStop mode : allCases<SilenceAutoStop>())
        list << QVariantMap{{QStringLiteral("value"), int(mode)},
                            {QStringLiteral("title"), SettingsRules::silenceTitle(mode)},
                            {QStringLiteral("detail"), QString()}};
    return list;
}

QString SettingsViewModel::silenceFooter() const
{
    return SettingsRules::silenceFooter(m_settings.silenceAutoStop());
}

QVariantMap SettingsViewModel::chordStatus() const
{
    return statusMap(SettingsRules::chordStatus(m_session, m_waylandPaths));
}

QVariantMap SettingsViewModel::pasteStatus() const
{
    return statusMap(SettingsRules::pasteStatus(m_xtestUsable, m_waylandPaths));
}

QString SettingsViewModel::toggleShortcut() const
{
    const auto stored = m_settings.defaults().string(toggleShortcutKey);
    if (!stored)
        return SettingsRules::shortcutDisplay(defaultToggleShortcut);
    const QString display = SettingsRules::shortcutDisplay(*stored);
    // An unreadable stored text falls back to the default, as the key layer does.
    return display.isEmpty() && !stored->isEmpty() ? SettingsRules::shortcutDisplay(defaultToggleShortcut) : display;
}

bool SettingsViewModel::toggleShortcutIsDefault() const
{
    return !m_settings.defaults().string(toggleShortcutKey).has_value();
}

bool SettingsViewModel::recordToggleShortcut(int key, int modifiers, int nativeScanCode)
{
    auto shortcut = SettingsRules::shortcutFromKey(key, Qt::KeyboardModifiers(modifiers));
    if (!shortcut && nativeScanCode > 0 && m_environment.latinKeyFor) {
        // Super+Shift with a Cyrillic letter: the same key's letter in the Latin layout.
        if (const int latin = m_environment.latinKeyFor(quint32(nativeScanCode)))
            shortcut = SettingsRules::shortcutFromKey(latin, Qt::KeyboardModifiers(modifiers));
    }
    if (!shortcut)
        return false;
    if (shortcut->storage == defaultToggleShortcut)
        m_settings.defaults().remove(toggleShortcutKey);
    else
        m_settings.defaults().setString(toggleShortcutKey, shortcut->storage);
    if (m_environment.toggleShortcutStored)
        m_environment.toggleShortcutStored();
    Q_EMIT triggersChanged();
    return true;
}

void SettingsViewModel::clearToggleShortcut()
{
    m_settings.defaults().setString(toggleShortcutKey, QString());
    if (m_environment.toggleShortcutStored)
        m_environment.toggleShortcutStored();
    Q_EMIT triggersChanged();
}

void SettingsViewModel::resetToggleShortcut()
{
    m_settings.defaults().remove(toggleShortcutKey);
    if (m_environment.toggleShortcutStored)
        m_environment.toggleShortcutStored();
    Q_EMIT triggersChanged();
}

qint64 SettingsViewModel::snapSessionMinutes(double minutes)
{
    return SettingsRules::snapSessionMinutes(minutes);
}

QString SettingsViewModel::durationText(double seconds)
{
    return SettingsRules::durationText(seconds);
}

bool SettingsViewModel::configureDesktopShortcuts()
{
    return m_environment.configureDesktopShortcuts && m_environment.configureDesktopShortcuts();
}

void SettingsViewModel::testTrigger()
{
    if (m_environment.toggleDictation)
        m_environment.toggleDictation();
}

// ---- General pane ----

void SettingsViewModel::chooseHudAnchor(int anchor)
{
    if (!m_environment.chooseHudAnchor || (anchor != 0 && anchor != 1))
        return;
    m_environment.chooseHudAnchor(anchor);
    if (m_hudAnchor != anchor) {
        m_hudAnchor = anchor;
        Q_EMIT hudAnchorChanged();
    }
}

void SettingsViewModel::resetHudAnchor()
{
    if (!m_environment.resetHudAnchor)
        return;
    m_environment.resetHudAnchor();
    const int anchor = m_environment.hudAnchor ? m_environment.hudAnchor() : 0;
    if (m_hudAnchor != anchor) {
        m_hudAnchor = anchor;
        Q_EMIT hudAnchorChanged();
    }
}

QString SettingsViewModel::cacheLocation() const
{
    const QString folder = m_environment.whisperCacheDirectory ? m_environment.whisperCacheDirectory() : QString();
    if (folder.isEmpty())
        return QStringLiteral("~/.local/share/Quorvel/models");
    const QString home = QDir::homePath();
    if (folder == home || folder.startsWith(home + u'/'))
        return u'~' + folder.mid(home.size());
    return folder;
}

QString SettingsViewModel::reclaimHelp() const
{
    if (m_settings.transcriptionEngine() == TranscriptionEngine::whisper)
        return QStringLiteral("Deletes the downloaded Whisper models to free disk space. Whisper downloads them again "
                              "automatically the next time you dictate.");
    return QStringLiteral("Deletes the downloaded Whisper models to free disk space — useful after switching to "
                          "Parakeet. They are downloaded again automatically if you switch back to Whisper.");
}

QString SettingsViewModel::reclaimedText() const
{
    if (m_reclaimedBytes < 1)
        return {};
    return QStringLiteral("Reclaimed %1 of Whisper cache.")
        .arg(QLocale().formattedDataSize(m_reclaimedBytes, 1, QLocale::DataSizeSIFormat));
}

qint64 SettingsViewModel::directorySize(const QString &folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // A link is counted as the link, not as what it points at (removing it frees no more).
        if (!info.isSymLink())
            total += info.size();
    }
    return total;
}

void SettingsViewModel::reclaimWhisperCache()
{
    const QString folder = m_environment.whisperCacheDirectory ? m_environment.whisperCacheDirectory() : QString();
    if (folder.isEmpty() || m_busy)
        return;
    const qint64 size = directorySize(folder);
    if (!QDir(folder).removeRecursively()) {
        m_reclaimError = QStringLiteral("Could not reclaim Whisper cache: some files in %1 could not be removed.")
                             .arg(cacheLocation());
        Q_EMIT reloadStateChanged();
        refreshSystemState();
        return;
    }
    m_reclaimedBytes = size;
    Q_EMIT reclaimedChanged();
    m_settings.setCachedWhisperModelPath({});
    if (m_environment.unloadWhisper)
        m_environment.unloadWhisper();
    refreshSystemState();
}

} // namespace quorvel
