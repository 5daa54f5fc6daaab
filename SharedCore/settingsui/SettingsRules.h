#pragma once

#include "SharedCore/model/SettingsEnums.h"

#include <QList>
#include <Qt>
#include <QString>

#include <optional>

namespace quorvel {

/// The settings sidebar's categories, in sidebar order.
enum class SettingsCategory { transcription, refinement, vocabulary, triggers, general };

/// The pure rules of the settings panes: texts, tables and decisions that the view model and the
/// tests share.
namespace SettingsRules {
QList<SettingsCategory> allCategories();
QString rawValue(SettingsCategory category);
std::optional<SettingsCategory> categoryFromRaw(const QString &raw);
QString title(SettingsCategory category);
QString systemImage(SettingsCategory category);

/// What a category's status line reads from.
struct StatusInputs
{
    TranscriptionEngine engine = TranscriptionEngine::parakeet;
    TranscriptionLanguage language = TranscriptionLanguage::auto_;
    bool refinementOn = true;
    RefinementStyle style = RefinementStyle::polished;
    QString tierLabel;
    qsizetype termCount = 0;
    qsizetype packCount = 0;
    QString toggleShortcut;
    bool autoPaste = true;
};
QString categorySubtitle(SettingsCategory category, const StatusInputs &in);
QString engineLabel(TranscriptionEngine engine, WhisperModel model);

/// "<1m saved vs typing", "~12m …", "~2h 5m …": one second of typing per word.
QString timeSavedText(qint64 words);

QString whisperSize(WhisperModel model);
QString engineName(TranscriptionEngine engine);
QString engineDescription(TranscriptionEngine engine);
QString outputTitle(TranscriptionOutput output);

// Refinement tiers.
struct Tier
{
    QString title;
    LLMModel model;
};
QList<Tier> tiers(double ramGiB);
LLMModel recommendedModel(double ramGiB, bool qualityDemoted);
QString tierLabel(LLMModel model, double ramGiB);
QString tradeoff(LLMModel model);
QString cost(LLMModel model);
QString description(LLMModel model);
std::optional<QString> memoryNotice(LLMModel model, double ramGiB);
std::optional<QString> diskNotice(LLMModel model, std::optional<double> freeGiB, double ramGiB);
/// The last dot-separated part of a bundle identifier or desktop id, each word capitalised.
QString appDisplayName(const QString &identifier);

// Triggers and output.
QString silenceTitle(SilenceAutoStop mode);
/// The auto-stop picker's footer.
QString silenceFooter(SilenceAutoStop mode);
/// "45 sec", "15 min", "1 hr", "1 hr 30 min"; empty for none or below one second.
QString durationText(std::optional<double> seconds);
/// The session-length slider's value on its 15-minute grid, within 15…180.
qint64 snapSessionMinutes(double minutes);

/// What kind of display session the global keys and the synthetic paste run in.
enum class DisplaySession { x11, waylandWithX, none };
struct StatusLine
{
    bool good = false;
    QString title;
    QString caption;
    bool neutral = false; // nothing known to be right or wrong: an information sign
    bool operator==(const StatusLine &) const = default;
};
/// On Wayland, the ways the input layer found: global keys through the desktop's shortcuts portal
/// or the desktop's own key bindings (with the exact line to add), and how the paste keys go.
struct WaylandPaths
{
    enum class Paste { remoteDesktopPortal, virtualKeyboard, clipboardOnly };
    bool portalShortcuts = false;
    QString bindingLine;
    Paste paste = Paste::clipboardOnly;
    /// Once the desktop answered: its text for the keys of the toggle shortcut and of
    /// push-to-talk, empty when it bound that one to no key.
    std::optional<QString> toggleTrigger;
    std::optional<QString> pushToTalkTrigger;
    /// Where the user changes the desktop's shortcuts ("System Settings → Shortcuts, under “quorvel”").
    QString shortcutSettings;
    /// The desktop's portal has a dialog of its own for the keys.
    bool canConfigure = false;
    /// X11 (XWayland) windows still take the X11 paste keys.
    bool xwayland = false;
    /// The remote-control permission is asked again at every start.
    bool pasteAsksEveryStart = false;
    /// The desktop keeps the front window to itself: a terminal gets Ctrl+V, not its paste keys.
    bool frontWindowUnknown = false;
    /// Only a key binding of the desktop's own starts a dictation (sway; or no X11 windows, where
    /// a grab reaches nothing): a custom shortcut recorded here would do nothing.
    bool bindingOnly = false;
    bool operator==(const WaylandPaths &) const = default;
};
/// The push-to-talk chord's status row; `wayland` when the session is one and its paths are known.
StatusLine chordStatus(DisplaySession session, const std::optional<WaylandPaths> &wayland = std::nullopt);
/// The auto-paste row: XTest usable, missing, or not checked yet (none); on Wayland the way found.
StatusLine pasteStatus(std::optional<bool> xtestUsable, const std::optional<WaylandPaths> &wayland = std::nullopt);
/// The text of the push-to-talk switch, true for the keys the session has.
struct SwitchText {
    QString label;
    QString caption;
    bool operator==(const SwitchText &) const = default;
};
SwitchText pushToTalkText(DisplaySession session, const std::optional<WaylandPaths> &wayland = std::nullopt);
/// The toggle shortcut as the Triggers category names it: the desktop's own key where it binds
/// the shortcuts; `stored` (the recorded one) where Quorvel grabs it.
QString toggleShortcutText(const QString &stored, DisplaySession session,
                           const std::optional<WaylandPaths> &wayland = std::nullopt);
/// The recorder for a custom shortcut is offered where a recorded key starts a dictation.
bool offersCustomShortcut(DisplaySession session, const std::optional<WaylandPaths> &wayland = std::nullopt);
/// The Hotkeys and Output sections' footers, true for the session's paths.
QString hotkeysFooter(DisplaySession session, const std::optional<WaylandPaths> &wayland = std::nullopt);
QString outputFooter(DisplaySession session, const std::optional<WaylandPaths> &wayland = std::nullopt);

/// A recorded global shortcut: the stored form ("super+shift+d") and its display text ("Super+Shift+D").
struct Shortcut
{
    QString storage;
    QString display;
    bool operator==(const Shortcut &) const = default;
};
/// A key press as a shortcut; none for a bare modifier, an unnamed key, or a key without Ctrl,
/// Alt or Super (it would swallow plain typing everywhere).
std::optional<Shortcut> shortcutFromKey(int qtKey, Qt::KeyboardModifiers modifiers);
/// Display text of a stored shortcut; empty for an empty or unreadable text.
QString shortcutDisplay(const QString &storage);

// Vocabulary.
/// "2 aliases · The plan."; empty when there is neither.
QString termSubtitle(qsizetype aliasCount, const std::optional<QString> &definition);
/// "Imported 3 new terms · 1 duplicate skipped".
QString importSummary(qsizetype added, qsizetype duplicates);
} // namespace SettingsRules

} // namespace quorvel
