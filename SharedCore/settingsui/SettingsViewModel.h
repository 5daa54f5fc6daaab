#pragma once

#include "SharedCore/settings/DeferredModelReload.h"
#include "SharedCore/settingsui/SettingsRules.h"
#include "SharedCore/settingsui/VocabularyTermEditor.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace quorvel {

class VostrimaneSettings;
class VocabularyListModel;
class LaunchAtLoginManager;

/// The speech model the selected engine needs, as Settings → Transcription shows it.
struct SpeechModelInfo {
    QString name; ///< "Parakeet", "Whisper Tiny"
    std::optional<QString> folder; ///< where it is; none: not on this computer
    qint64 bytes = 0; ///< its files' size, when it is here
    std::optional<QString> failure; ///< why the last setup of a speech model failed
    bool settingUp = false; ///< a setup (download or load) runs now
    QString placeFolder; ///< where a model fetched elsewhere can be put (the model hub's cache)

    friend bool operator==(const SpeechModelInfo &, const SpeechModelInfo &) = default;
};

/// The settings screen's state and rules for QML: which category or page the detail shows, the
/// sidebar's status lines and chips, the panes' derived texts, the model reload requests and the
/// once-a-second poll of system state. The panes bind the settings themselves directly.
class SettingsViewModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool embedded MEMBER m_embedded NOTIFY embeddedChanged)
    Q_PROPERTY(QString detail READ detail NOTIFY detailChanged)
    Q_PROPERTY(bool showingWhatsNew MEMBER m_showingWhatsNew NOTIFY pushedChanged)
    Q_PROPERTY(bool showingAcknowledgements MEMBER m_showingAcknowledgements NOTIFY pushedChanged)
    Q_PROPERTY(bool showingHistoryClearConfirm MEMBER m_showingHistoryClearConfirm NOTIFY historyClearChanged)
    Q_PROPERTY(QVariantList categories READ categories NOTIFY statusChanged)
    Q_PROPERTY(QVariant newestReleaseVersion READ newestReleaseVersion CONSTANT)
    Q_PROPERTY(QString engineChip READ engineChip NOTIFY statusChanged)
    Q_PROPERTY(QString styleChip READ styleChip NOTIFY statusChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY systemStateChanged)
    Q_PROPERTY(bool launchAtLoginRequiresApproval READ launchAtLoginRequiresApproval NOTIFY systemStateChanged)
    Q_PROPERTY(QVariant launchAtLoginError READ launchAtLoginError NOTIFY systemStateChanged)
    Q_PROPERTY(QVariant deferredMessage READ deferredMessage NOTIFY reloadStateChanged)
    Q_PROPERTY(QVariant reloadError READ reloadError NOTIFY reloadStateChanged)
    // Transcription pane
    Q_PROPERTY(QVariantList engineOptions READ engineOptions CONSTANT)
    Q_PROPERTY(QVariantList whisperOptions READ whisperOptions CONSTANT)
    Q_PROPERTY(QVariantList languageOptions READ languageOptions CONSTANT)
    Q_PROPERTY(QVariantList outputOptions READ outputOptions CONSTANT)
    /// The selected engine's model: { good, neutral, title, caption } for a status row, `failure`
    /// (text or null) and `offersRetry`.
    Q_PROPERTY(QVariantMap speechModel READ speechModel NOTIFY speechModelChanged)
    // Refinement pane
    Q_PROPERTY(QVariantList tierCards READ tierCards NOTIFY statusChanged)
    Q_PROPERTY(QString tierDescription READ tierDescription NOTIFY statusChanged)
    Q_PROPERTY(QVariant memoryNotice READ memoryNotice NOTIFY statusChanged)
    Q_PROPERTY(QVariant diskNotice READ diskNotice NOTIFY statusChanged)
    /// The refinement model's download failed for want of the network: the pane offers Retry download.
    Q_PROPERTY(bool offersLanguageModelRetry READ offersLanguageModelRetry NOTIFY statusChanged)
    Q_PROPERTY(QVariantList styleOptions READ styleOptions CONSTANT)
    Q_PROPERTY(QString styleSummary READ styleSummary NOTIFY statusChanged)
    Q_PROPERTY(QVariantList styleExamples READ styleExamples NOTIFY statusChanged)
    Q_PROPERTY(QVariantList perAppRows READ perAppRows NOTIFY statusChanged)
    // General pane
    Q_PROPERTY(QString timeSaved READ timeSaved NOTIFY statusChanged)
    /// A recording runs or is being processed: actions that would pull data from under it wait.
    Q_PROPERTY(bool busy READ busy NOTIFY systemStateChanged)
    // General pane: the pill's position and the Whisper model cache.
    Q_PROPERTY(bool hudAvailable READ hudAvailable CONSTANT)
    /// 0 below the top bar (the default), 1 in the top-left corner.
    Q_PROPERTY(int hudAnchor READ hudAnchor NOTIFY hudAnchorChanged)
    Q_PROPERTY(QString cacheLocation READ cacheLocation CONSTANT)
    Q_PROPERTY(bool whisperCacheExists READ whisperCacheExists NOTIFY systemStateChanged)
    Q_PROPERTY(QString reclaimHelp READ reclaimHelp NOTIFY statusChanged)
    /// "Reclaimed 1.5 GB of Whisper cache."; empty until a reclaim freed something.
    Q_PROPERTY(QString reclaimedText READ reclaimedText NOTIFY reclaimedChanged)
    // Vocabulary pane
    Q_PROPERTY(QObject *vocabulary READ vocabulary CONSTANT)
    Q_PROPERTY(QVariantList dictionaries READ dictionaries NOTIFY dictionariesChanged)
    Q_PROPERTY(QVariant lastImportSummary READ lastImportSummary NOTIFY importStateChanged)
    Q_PROPERTY(QVariant lastImportError READ lastImportError NOTIFY importStateChanged)
    Q_PROPERTY(quorvel::VocabularyTermEditor *termEditor READ termEditor NOTIFY termEditorChanged)
    // Triggers & output pane
    Q_PROPERTY(QVariantList silenceOptions READ silenceOptions CONSTANT)
    Q_PROPERTY(QString silenceFooter READ silenceFooter NOTIFY triggersChanged)
    Q_PROPERTY(QVariantMap chordStatus READ chordStatus NOTIFY systemStateChanged)
    Q_PROPERTY(QVariantMap pasteStatus READ pasteStatus NOTIFY systemStateChanged)
    /// The desktop owns the shortcuts' keys (Wayland portal): the recorder hands over to its dialog.
    Q_PROPERTY(bool desktopOwnsShortcuts READ desktopOwnsShortcuts NOTIFY systemStateChanged)
    Q_PROPERTY(bool offersCustomShortcut READ offersCustomShortcut NOTIFY systemStateChanged)
    Q_PROPERTY(QString pushToTalkLabel READ pushToTalkLabel NOTIFY systemStateChanged)
    Q_PROPERTY(QString pushToTalkCaption READ pushToTalkCaption NOTIFY systemStateChanged)
    /// The desktop's portal has a dialog of its own for the shortcuts' keys.
    Q_PROPERTY(bool canConfigureDesktopShortcuts READ canConfigureDesktopShortcuts NOTIFY systemStateChanged)
    Q_PROPERTY(QString hotkeysFooter READ hotkeysFooter NOTIFY systemStateChanged)
    Q_PROPERTY(QString outputFooter READ outputFooter NOTIFY systemStateChanged)
    Q_PROPERTY(QString toggleShortcut READ toggleShortcut NOTIFY triggersChanged)
    Q_PROPERTY(bool toggleShortcutIsDefault READ toggleShortcutIsDefault NOTIFY triggersChanged)
    Q_PROPERTY(bool canTestTrigger READ canTestTrigger CONSTANT)

public:
    /// Reads system state the panes show; the defaults read this machine.
    struct Environment {
        std::function<double()> physicalMemoryGiB;
        std::function<std::optional<double>()> freeDiskGiB;
        std::function<bool()> isBusy;
        /// Follows "recording or processing" of the dictation, so a parked model reload runs when
        /// it ends; absent when there is no dictation to follow.
        DeferredModelReload::BusyPublisher busy;
        /// Replaces the shared deferred reload (tests record the labels).
        std::function<void(const QString &label)> requestReload;
        std::function<void()> clearHistory;
        std::function<void(qint64 days)> purgeHistory;
        /// Whether the X11 test extension can send the paste chord; none while it is unknown.
        std::function<std::optional<bool>()> xtestUsable;
        std::function<SettingsRules::DisplaySession()> displaySession;
        /// On Wayland, the ways the input layer found; none elsewhere or when not told.
        std::function<std::optional<SettingsRules::WaylandPaths>()> waylandPaths;
        /// Opens the desktop's own dialog for the shortcuts (Wayland portal); false when none opened.
        std::function<bool()> configureDesktopShortcuts;
        /// The dictation toggle the test button fires; absent when nothing can dictate.
        std::function<void()> toggleDictation;
        /// Told after the toggle shortcut was stored, so the key layer and the hints follow.
        std::function<void()> toggleShortcutStored;
        /// The Qt key of the Latin letter or digit that the key with this native scan code types
        /// in another layout of the keyboard (Cyrillic ve: Qt::Key_D); 0 when none.
        std::function<int(quint32 nativeScanCode)> latinKeyFor;
        /// The folder the Whisper recogniser downloads its models into; empty when there is none.
        std::function<QString()> whisperCacheDirectory;
        /// Unloads the Whisper engine, so the next take loads (and downloads) it again.
        std::function<void()> unloadWhisper;
        /// The pill's position (0 below the top bar, 1 top-left), its choice and its reset;
        /// absent when no pill runs.
        std::function<int()> hudAnchor;
        std::function<void(int anchor)> chooseHudAnchor;
        std::function<void()> resetHudAnchor;
        /// The selected engine's speech model; absent when nothing can tell.
        std::function<SpeechModelInfo()> speechModel;
    };

    /// Where the global toggle shortcut's combination is stored ("" when the user cleared it).
    static inline const QString toggleShortcutKey = QStringLiteral("Vostrimane.toggleDictation");
    static inline const QString defaultToggleShortcut = QStringLiteral("super+shift+d");

    explicit SettingsViewModel(QObject *parent = nullptr);
    SettingsViewModel(VostrimaneSettings &settings, DeferredModelReload &reload, LaunchAtLoginManager &login,
                      Environment environment, QObject *parent = nullptr);

    /// What the application uses for the shared instances: the coordinator for busy and reloads.
    static void setDefaultEnvironment(std::function<Environment()> provider);

    QString detail() const { return m_detail; }
    QVariantList categories() const;
    QVariant newestReleaseVersion() const;
    QString engineChip() const;
    QString styleChip() const;
    bool launchAtLogin() const { return m_launchAtLogin; }
    bool launchAtLoginRequiresApproval() const { return m_requiresApproval; }
    QVariant launchAtLoginError() const { return m_launchAtLoginError ? QVariant(*m_launchAtLoginError) : QVariant(); }
    QVariant deferredMessage() const;
    QVariant reloadError() const;

    QVariantList engineOptions() const;
    QVariantList whisperOptions() const;
    QVariantList languageOptions() const;
    QVariantList outputOptions() const;
    QVariantMap speechModel() const;
    /// Sets the speech model up again (a download goes on where it stopped).
    Q_INVOKABLE void retrySpeechModel();
    QVariantList tierCards() const;
    QString tierDescription() const;
    QVariant memoryNotice() const;
    QVariant diskNotice() const;
    QVariantList styleOptions() const;
    QString styleSummary() const;
    QVariantList styleExamples() const;
    QVariantList perAppRows() const;
    QString timeSaved() const;
    bool busy() const { return m_busy; }

    QObject *vocabulary() const;
    QVariantList dictionaries() const;
    QVariant lastImportSummary() const;
    QVariant lastImportError() const;
    VocabularyTermEditor *termEditor() const { return m_termEditor; }

    QVariantList silenceOptions() const;
    QString silenceFooter() const;
    QVariantMap chordStatus() const;
    QVariantMap pasteStatus() const;
    QString toggleShortcut() const;
    bool toggleShortcutIsDefault() const;
    bool canTestTrigger() const { return bool(m_environment.toggleDictation); }

    Q_INVOKABLE QString categorySubtitle(const QString &raw) const;
    Q_INVOKABLE void selectCategory(const QString &raw);
    Q_INVOKABLE void showWhatsNewDetail();
    Q_INVOKABLE void backToDictation();
    Q_INVOKABLE void requestModelReload(const QString &label);
    /// The Whisper variant picker's change: reload, and English for the English-only variant.
    Q_INVOKABLE void whisperModelChanged(int model);
    Q_INVOKABLE void selectModel(int model);
    bool offersLanguageModelRetry() const;
    /// Loads the selected refinement model again (its download continues where it stopped).
    Q_INVOKABLE void retryLanguageModel();
    Q_INVOKABLE void resetCustomInstruction();
    Q_INVOKABLE void historyExpiryChanged(qint64 days);
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);
    Q_INVOKABLE void confirmClearHistory();
    Q_INVOKABLE void dismissLanguageSwitchNotice();
    /// Reads the login item's state; stores only what changed.
    Q_INVOKABLE void refreshSystemState();

    // Vocabulary pane.
    /// Adds the typed word unless it is blank or already listed (ignoring case). True when the
    /// field is to be cleared.
    Q_INVOKABLE bool addWord(const QString &text);
    Q_INVOKABLE static QString termSubtitle(const QStringList &aliases, const QVariant &definition);
    /// Deletes the terms at these rows; their ids are taken before the first removal.
    Q_INVOKABLE void deleteTerms(const QVariantList &rows);
    /// The row's delete action, by id so that a list changed meanwhile loses no other term.
    Q_INVOKABLE void deleteTerm(const QVariant &id);
    /// Whether a typed word or alias counts: not empty once spaces and tabs are trimmed.
    Q_INVOKABLE static bool hasInput(const QString &text);
    Q_INVOKABLE void setDictionaryEnabled(const QString &id, bool enabled);
    Q_INVOKABLE void startImport();
    /// The file dialog's answer: an empty url is a cancel, `error` a failure of the dialog.
    Q_INVOKABLE void handleImport(const QUrl &file, const QString &error = QString());
    /// Merges parsed terms into the custom list (one assignment when any is new).
    std::pair<qsizetype, qsizetype> mergeImported(const QList<VocabularyTerm> &parsed);
    /// Opens the term editor for the term at `row`.
    Q_INVOKABLE void editTerm(int row);
    Q_INVOKABLE void closeTermEditor();

    // Triggers & output pane.
    /// Stores the pressed combination as the toggle shortcut; false when it cannot be one. Under
    /// a layout of another alphabet the key's Latin letter (from `nativeScanCode`) is taken.
    Q_INVOKABLE bool recordToggleShortcut(int key, int modifiers, int nativeScanCode = 0);
    Q_INVOKABLE void clearToggleShortcut();
    Q_INVOKABLE void resetToggleShortcut();
    Q_INVOKABLE static qint64 snapSessionMinutes(double minutes);
    Q_INVOKABLE static QString durationText(double seconds);
    Q_INVOKABLE void testTrigger();
    bool desktopOwnsShortcuts() const { return m_waylandPaths && m_waylandPaths->portalShortcuts; }
    bool canConfigureDesktopShortcuts() const { return desktopOwnsShortcuts() && m_waylandPaths->canConfigure; }
    bool offersCustomShortcut() const { return SettingsRules::offersCustomShortcut(m_session, m_waylandPaths); }
    QString pushToTalkLabel() const { return SettingsRules::pushToTalkText(m_session, m_waylandPaths).label; }
    QString pushToTalkCaption() const { return SettingsRules::pushToTalkText(m_session, m_waylandPaths).caption; }
    QString hotkeysFooter() const { return SettingsRules::hotkeysFooter(m_session, m_waylandPaths); }
    QString outputFooter() const { return SettingsRules::outputFooter(m_session, m_waylandPaths); }
    /// Opens the desktop's shortcut dialog; false when it could not.
    Q_INVOKABLE bool configureDesktopShortcuts();

    // General pane.
    bool hudAvailable() const { return bool(m_environment.hudAnchor); }
    int hudAnchor() const { return m_hudAnchor; }
    /// Moves the pill at once and stores the choice.
    Q_INVOKABLE void chooseHudAnchor(int anchor);
    /// Forgets the stored position: the pill goes back below the top bar.
    Q_INVOKABLE void resetHudAnchor();
    QString cacheLocation() const;
    bool whisperCacheExists() const { return m_whisperCacheExists; }
    QString reclaimHelp() const;
    QString reclaimedText() const;
    /// Measures and deletes the Whisper model cache, then unloads the Whisper engine.
    Q_INVOKABLE void reclaimWhisperCache();
    /// The size of a folder's files, hidden ones included; 0 when it cannot be read.
    static qint64 directorySize(const QString &folder);

Q_SIGNALS:
    void embeddedChanged();
    void detailChanged();
    void pushedChanged();
    void historyClearChanged();
    void statusChanged();
    void systemStateChanged();
    void reloadStateChanged();
    void dictionariesChanged();
    void importStateChanged();
    void termEditorChanged();
    void triggersChanged();
    void hudAnchorChanged();
    void reclaimedChanged();
    void speechModelChanged();

private:
    SettingsRules::StatusInputs statusInputs() const;
    void refreshSpeechModel();
    double ram() const;

    VostrimaneSettings &m_settings;
    DeferredModelReload &m_reload;
    LaunchAtLoginManager &m_login;
    Environment m_environment;
    bool m_embedded = true;
    QString m_detail = QStringLiteral("transcription");
    bool m_showingWhatsNew = false;
    bool m_showingAcknowledgements = false;
    bool m_showingHistoryClearConfirm = false;
    bool m_launchAtLogin = false;
    bool m_requiresApproval = false;
    std::optional<QString> m_launchAtLoginError;
    QTimer m_poll;
    bool m_busy = false;
    SettingsRules::DisplaySession m_session = SettingsRules::DisplaySession::x11;
    std::optional<bool> m_xtestUsable;
    std::optional<SettingsRules::WaylandPaths> m_waylandPaths;
    VocabularyListModel *m_vocabulary = nullptr;
    std::optional<QString> m_lastImportSummary;
    std::optional<QString> m_lastImportError;
    QPointer<VocabularyTermEditor> m_termEditor;
    int m_hudAnchor = 0;
    bool m_whisperCacheExists = false;
    qint64 m_reclaimedBytes = 0;
    /// A failed reclaim, shown where a failed model reload is; cleared by the next reload request.
    std::optional<QString> m_reclaimError;
    std::optional<SpeechModelInfo> m_speechModel;
};

} // namespace quorvel
