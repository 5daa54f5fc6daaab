#include "SharedCore/settingsui/SettingsRules.h"

#include "SharedCore/model/LLMModel.h"
#include "SharedCore/model/RefinementStyle.h"
#include "SharedCore/model/TranscriptionLanguage.h"
#include "SharedCore/model/WhisperModel.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace quorvel::SettingsRules {

namespace {
const QString separator = QStringLiteral(" · ");

struct ModelRow
{
    const char *tradeoff;
    const char *cost;
    const char *description;
    double ramNeed;
    int ramFigure;
    double diskThreshold;
    double diskNeed;
};

const ModelRow &row(LLMModel model)
{
    static const ModelRow rows[] = {
        {"Quicker refinement, great for everyday dictation", "~3.6 GB · 6 GB RAM",
         "Fast, lightweight refinement. Great for everyday dictation on this computer.", 6, 6, 3.0, 2.5},
        {"Higher-quality refinement, noticeably slower", "~5.2 GB · 8 GB RAM",
         "Higher-fidelity rewrites with better tone control.", 8, 8, 6.0, 5.0},
        {"Fast, lightweight refinement", "~350 MB · 1 GB RAM",
         "Fast, lightweight on-device refinement. Trained on 36 trillion tokens (Apr 2025).", 1, 1, 1.2, 1.0},
        {"Fast, lightweight refinement — smallest download", "~350 MB · 1 GB RAM",
         "Fast, lightweight on-device refinement — the smallest download. Great for punctuation, capitalization, and "
         "paragraph cleanup.",
         1, 1, 0.84, 0.7},
        {"Basic punctuation and capitalization cleanup only", "~75 MB · 0.5 GB RAM",
         "Basic cleanup only — fixes punctuation and capitalization. Limited restructuring capability.", 0.5, 0, 0.36,
         0.3},
        {"Fast, lightweight refinement — smaller download, clean across all styles", "~880 MB · 2 GB RAM",
         "Fast, lightweight on-device refinement — a smaller, quicker download that stays clean across every "
         "refinement style.",
         2, 2, 2.4, 2.0},
    };
    return rows[static_cast<int>(model)];
}
} // namespace

QList<SettingsCategory> allCategories()
{
    return {SettingsCategory::transcription, SettingsCategory::refinement, SettingsCategory::vocabulary,
            SettingsCategory::triggers, SettingsCategory::general};
}

QString rawValue(SettingsCategory category)
{
    static const char *raws[] = {"transcription", "refinement", "vocabulary", "triggers", "general"};
    return QLatin1String(raws[static_cast<int>(category)]);
}

std::optional<SettingsCategory> categoryFromRaw(const QString &raw)
{
    for (SettingsCategory category : allCategories()) {
        if (rawValue(category) == raw)
            return category;
    }
    return std::nullopt;
}

QString title(SettingsCategory category)
{
    static const char *titles[] = {"Transcription", "AI Refinement", "Vocabulary", "Triggers & Output", "General"};
    return QLatin1String(titles[static_cast<int>(category)]);
}

QString systemImage(SettingsCategory category)
{
    static const char *images[] = {"waveform", "sparkles", "character.book.closed", "command", "gearshape"};
    return QLatin1String(images[static_cast<int>(category)]);
}

QString categorySubtitle(SettingsCategory category, const StatusInputs &in)
{
    switch (category) {
    case SettingsCategory::transcription:
        return (in.engine == TranscriptionEngine::whisper ? QStringLiteral("Whisper") : QStringLiteral("Parakeet"))
            + separator + displayName(in.language);
    case SettingsCategory::refinement:
        if (!in.refinementOn)
            return QStringLiteral("Off");
        return QStringLiteral("On") + separator + displayName(in.style) + separator + in.tierLabel;
    case SettingsCategory::vocabulary:
        return QStringLiteral("%1 %2").arg(in.termCount).arg(in.termCount == 1 ? u"term" : u"terms") + separator
            + QStringLiteral("%1 %2").arg(in.packCount).arg(in.packCount == 1 ? u"pack" : u"packs");
    case SettingsCategory::triggers:
        return in.toggleShortcut + separator + QStringLiteral("Auto-paste ")
            + (in.autoPaste ? QStringLiteral("On") : QStringLiteral("Off"));
    case SettingsCategory::general:
        // Sound cues live in Triggers & Output, so the subtitle does not promise them here.
        return QStringLiteral("History · Privacy");
    }
    return {};
}

QString engineLabel(TranscriptionEngine engine, WhisperModel model)
{
    return engine == TranscriptionEngine::whisper ? displayName(model) : QStringLiteral("Parakeet");
}

QString timeSavedText(qint64 words)
{
    if (words <= 59)
        return QStringLiteral("<1m saved vs typing");
    if (words < 3600)
        return QStringLiteral("~%1m saved vs typing").arg(words / 60);
    return QStringLiteral("~%1h %2m saved vs typing").arg(words / 3600).arg((words / 60) % 60);
}

QString whisperSize(WhisperModel model)
{
    static const char *sizes[] = {"~150 MB", "~290 MB", "~580 MB", "~1.5 GB", "~810 MB", "~756 MB"};
    return QLatin1String(sizes[static_cast<int>(model)]);
}

QString engineName(TranscriptionEngine engine)
{
    return engine == TranscriptionEngine::whisper ? QStringLiteral("Whisper") : QStringLiteral("Parakeet");
}

QString engineDescription(TranscriptionEngine engine)
{
    return engine == TranscriptionEngine::whisper
        ? QStringLiteral("Widest language coverage (99 languages including Tamil, Hindi, Arabic). Higher latency and "
                         "memory footprint.")
        : QStringLiteral("Fastest and most accurate for English. Covers 25 European languages with auto-detection.");
}

QString outputTitle(TranscriptionOutput output)
{
    return output == TranscriptionOutput::translateToEnglish ? QStringLiteral("Translate to English")
                                                             : QStringLiteral("Original language (Tamil script)");
}

QList<Tier> tiers(double ramGiB)
{
    if (ramGiB <= 8)
        return {{QStringLiteral("Fast"), LLMModel::qwen2_5_1_5b}, {QStringLiteral("Quality"), LLMModel::gemma4E2B}};
    return {{QStringLiteral("Fast"), LLMModel::gemma4E2B}, {QStringLiteral("Quality"), LLMModel::gemma4E4B}};
}

LLMModel recommendedModel(double ramGiB, bool qualityDemoted)
{
    if (ramGiB <= 8)
        return LLMModel::qwen2_5_1_5b;
    if (ramGiB >= 32 && !qualityDemoted)
        return LLMModel::gemma4E4B;
    return LLMModel::gemma4E2B;
}

QString tierLabel(LLMModel model, double ramGiB)
{
    for (const Tier &tier : tiers(ramGiB)) {
        if (tier.model == model)
            return tier.title;
    }
    switch (model) {
    case LLMModel::gemma4E4B: return QStringLiteral("Quality");
    case LLMModel::qwen3_0_6b: return QStringLiteral("Lite (Qwen3)");
    case LLMModel::qwen2_5_0_5b: return QStringLiteral("Lite (Qwen2.5 0.5B)");
    case LLMModel::smolLM_135m: return QStringLiteral("Ultra Lite");
    case LLMModel::qwen2_5_1_5b: return QStringLiteral("Lite");
    case LLMModel::gemma4E2B: return QStringLiteral("Fast");
    }
    return {};
}

QString tradeoff(LLMModel model) { return QString::fromUtf8(row(model).tradeoff); }
QString cost(LLMModel model) { return QString::fromUtf8(row(model).cost); }
QString description(LLMModel model) { return QString::fromUtf8(row(model).description); }

std::optional<QString> memoryNotice(LLMModel model, double ramGiB)
{
    if (ramGiB < row(model).ramNeed) {
        return QStringLiteral("This computer has %1 GB RAM. %2 recommends at least %3 GB and may swap heavily.")
            .arg(qint64(ramGiB))
            .arg(tierLabel(model, ramGiB))
            .arg(row(model).ramFigure);
    }
    if (ramGiB < 24 && model == LLMModel::gemma4E4B)
        return QStringLiteral("Quality works on this computer but is noticeably slower. Fast uses less memory and keeps "
                              "up with everyday dictation.");
    return std::nullopt;
}

std::optional<QString> diskNotice(LLMModel model, std::optional<double> freeGiB, double ramGiB)
{
    if (!freeGiB || *freeGiB >= row(model).diskThreshold)
        return std::nullopt;
    return QStringLiteral("Low disk space: %1 GB free. %2 requires %3 GB. Free up space before loading the model.")
        .arg(QString::number(*freeGiB, 'f', 1), tierLabel(model, ramGiB), QString::number(row(model).diskNeed, 'f', 1));
}

QString appDisplayName(const QString &identifier)
{
    const QString last = identifier.section(u'.', -1);
    QStringList words = last.split(u' ');
    for (QString &word : words) {
        word = word.toLower();
        if (!word.isEmpty())
            word[0] = word[0].toUpper();
    }
    return words.join(u' ');
}


QString silenceTitle(SilenceAutoStop mode)
{
    switch (mode) {
    case SilenceAutoStop::off:
        return QStringLiteral("Off");
    case SilenceAutoStop::relaxed:
        return QStringLiteral("Relaxed");
    case SilenceAutoStop::balanced:
        return QStringLiteral("Balanced");
    case SilenceAutoStop::quick:
        return QStringLiteral("Quick");
    }
    return {};
}

QString silenceFooter(SilenceAutoStop mode)
{
    const char *seconds = nullptr;
    switch (mode) {
    case SilenceAutoStop::off:
        return QStringLiteral("Recording continues until you stop it manually.");
    case SilenceAutoStop::relaxed:
        seconds = "2.5";
        break;
    case SilenceAutoStop::balanced:
        seconds = "1.5";
        break;
    case SilenceAutoStop::quick:
        seconds = "0.8";
        break;
    }
    return QStringLiteral("Stops after about %1 seconds of silence. The countdown resets any time you speak.")
        .arg(QLatin1String(seconds));
}

QString durationText(std::optional<double> seconds)
{
    if (!seconds || !(*seconds >= 1))
        return {};
    const qint64 whole = qint64(*seconds);
    if (whole < 60)
        return QStringLiteral("%1 sec").arg(whole);
    if (whole < 3600)
        return QStringLiteral("%1 min").arg(whole / 60);
    const qint64 minutes = (whole % 3600) / 60;
    QString text = QStringLiteral("%1 hr").arg(whole / 3600);
    if (minutes > 0)
        text += QStringLiteral(" %1 min").arg(minutes);
    return text;
}

qint64 snapSessionMinutes(double minutes)
{
    if (!std::isfinite(minutes))
        return 120;
    const qint64 snapped = qint64(std::round(minutes / 15.0)) * 15; // halves away from zero
    return std::clamp<qint64>(snapped, 15, 180);
}

namespace {
/// "Start or stop dictation: Meta+Shift+D. Push-to-talk: no key — …": what the desktop bound.
StatusLine portalShortcutsStatus(const WaylandPaths &wayland)
{
    const QString settings = wayland.shortcutSettings.isEmpty() ? QStringLiteral("your desktop's shortcut settings")
                                                                : wayland.shortcutSettings;
    if (!wayland.toggleTrigger && !wayland.pushToTalkTrigger)
        return {false, QStringLiteral("Wayland session — waiting for your desktop to bind Quorvel's shortcuts"),
                QStringLiteral("Your desktop may ask you to confirm them."), true};
    const QString toggle = wayland.toggleTrigger.value_or(QString());
    const QString hold = wayland.pushToTalkTrigger.value_or(QString());
    if (toggle.isEmpty() && hold.isEmpty())
        return {false, QStringLiteral("Wayland session — your desktop bound none of Quorvel's shortcuts"),
                QStringLiteral("Give “Start or stop dictation” a key in %1, or %2.")
                    .arg(settings, wayland.bindingLine.left(1).toLower() + wayland.bindingLine.mid(1))};
    QStringList lines;
    if (!toggle.isEmpty())
        lines << QStringLiteral("Start or stop dictation: %1.").arg(toggle);
    else
        lines << QStringLiteral("Start or stop dictation has no key yet: give it one in %1.").arg(settings);
    if (!hold.isEmpty())
        lines << QStringLiteral("Push-to-talk: hold %1.").arg(hold);
    else
        lines << QStringLiteral("Hold-to-talk has no key: your desktop cannot bind Ctrl+Super alone. Give "
                                "“Push-to-talk: hold to dictate” another key in %1.")
                     .arg(settings);
    return {!toggle.isEmpty(), QStringLiteral("Wayland session — shortcuts through your desktop"), lines.join(u' ')};
}
} // namespace

StatusLine chordStatus(DisplaySession session, const std::optional<WaylandPaths> &wayland)
{
    if (wayland && session != DisplaySession::x11) {
        if (wayland->portalShortcuts)
            return portalShortcutsStatus(*wayland);
        return {false, QStringLiteral("Wayland session — this desktop gives apps no global shortcuts"),
                wayland->bindingLine + QStringLiteral(".")};
    }
    switch (session) {
    case DisplaySession::x11:
        return {true, QStringLiteral("X11 session — Ctrl+Super works in every window"), {}};
    case DisplaySession::waylandWithX:
        return {false, QStringLiteral("Wayland session — Ctrl+Super only reaches X11 windows"),
                QStringLiteral("Push-to-talk, the custom shortcut and auto-paste work while an X11 (XWayland) window is "
                               "in front. Choose an X11 session at login to use them everywhere; your text is always "
                               "on the clipboard.")};
    case DisplaySession::none:
        break;
    }
    return {false, QStringLiteral("No X11 display — global keys are unavailable"),
            QStringLiteral("Start dictations from the tray menu or the main window; your text is put on the clipboard.")};
}

namespace {
StatusLine waylandPasteStatus(const WaylandPaths &wayland)
{
    switch (wayland.paste) {
    case WaylandPaths::Paste::remoteDesktopPortal:
        return {true, QStringLiteral("Quorvel pastes with your desktop's remote-control permission."),
                wayland.pasteAsksEveryStart ? QStringLiteral("Your desktop cannot remember this permission: it asks "
                                                             "again each time Quorvel starts.")
                                            : QString()};
    case WaylandPaths::Paste::virtualKeyboard:
        return {true, QStringLiteral("Quorvel pastes through the compositor's virtual keyboard."), {}};
    case WaylandPaths::Paste::clipboardOnly:
        break;
    }
    if (wayland.xwayland)
        return {false, QStringLiteral("Auto-paste reaches only X11 (XWayland) windows right now."),
                QStringLiteral("In other windows your text is on the clipboard — press Ctrl+V to paste. Where your "
                               "desktop asks to allow remote control, allow it at Quorvel's next start.")};
    return {false, QStringLiteral("This desktop lets no app type the paste keys right now."),
            QStringLiteral("Your text is on the clipboard — press Ctrl+V to paste. Where your desktop asks to "
                           "allow remote control, allow it at Quorvel's next start.")};
}
} // namespace

StatusLine pasteStatus(std::optional<bool> xtestUsable, const std::optional<WaylandPaths> &wayland)
{
    if (wayland) {
        StatusLine line = waylandPasteStatus(*wayland);
        if (wayland->frontWindowUnknown) {
            const QString unknown = QStringLiteral("Your desktop does not tell Quorvel which window is in front, so "
                                                   "terminals get Ctrl+V — paste there with Ctrl+Shift+V.");
            line.caption = line.caption.isEmpty() ? unknown : line.caption + QLatin1Char(' ') + unknown;
        }
        return line;
    }
    if (!xtestUsable)
        return {true, QStringLiteral("Auto-paste types Ctrl+V through the X11 test extension (XTest)."),
                QStringLiteral("Whether this display offers it is checked when dictation starts."), true};
    if (*xtestUsable)
        return {true, QStringLiteral("XTest available — Quorvel can paste into the focused app."), {}};
    return {false, QStringLiteral("Auto-paste needs the X11 test extension (XTest), which this display does not offer."),
            QStringLiteral("Your text stays on the clipboard; paste it with Ctrl+V.")};
}

SwitchText pushToTalkText(DisplaySession session, const std::optional<WaylandPaths> &wayland)
{
    const QString ordinary =
        QStringLiteral("Dictation runs while you hold both keys. The moment you release either one, transcription "
                       "begins. Pressing any other key during the first 150 ms cancels — so existing Ctrl+Super+key "
                       "shortcuts still work. Disable this if it interferes with your desktop's own shortcuts.");
    const QString label = QStringLiteral("Ctrl+Super push-to-talk (hold to record, release to stop)");
    if (!wayland || session == DisplaySession::x11)
        return {label, ordinary};
    if (wayland->portalShortcuts) {
        const QString hold = wayland->pushToTalkTrigger.value_or(QString());
        if (!wayland->pushToTalkTrigger)
            return {QStringLiteral("Push-to-talk (hold to record, release to stop)"),
                    QStringLiteral("Your desktop decides which key you hold; it has not answered yet.")};
        if (hold.isEmpty())
            return {QStringLiteral("Push-to-talk (hold to record, release to stop)"),
                    QStringLiteral("No key runs it yet: your desktop cannot bind Ctrl+Super alone. Give “Push-to-talk: "
                                   "hold to dictate” a key in %1; dictation then runs while you hold it.")
                        .arg(wayland->shortcutSettings)};
        return {QStringLiteral("Push-to-talk with %1 (hold to record, release to stop)").arg(hold),
                QStringLiteral("Dictation runs while you hold %1, the key your desktop bound. The moment you release "
                               "it, transcription begins.")
                    .arg(hold)};
    }
    if (wayland->xwayland && !wayland->bindingOnly)
        return {label, QStringLiteral("While an X11 (XWayland) window is in front, dictation runs while you hold both "
                                      "keys; the moment you release either one, transcription begins. Other windows "
                                      "do not pass the keys on: ") +
                           wayland->bindingLine.left(1).toLower() + wayland->bindingLine.mid(1) + QLatin1Char('.')};
    return {label, QStringLiteral("This desktop passes no held keys on to Quorvel. ") + wayland->bindingLine +
                       QLatin1Char('.')};
}

QString toggleShortcutText(const QString &stored, DisplaySession session, const std::optional<WaylandPaths> &wayland)
{
    if (!wayland || session == DisplaySession::x11)
        return stored;
    if (wayland->portalShortcuts) {
        // Until the desktop answers, the key asked for is the best guess.
        if (!wayland->toggleTrigger)
            return stored;
        return wayland->toggleTrigger->isEmpty() ? QStringLiteral("No shortcut") : *wayland->toggleTrigger;
    }
    return wayland->bindingOnly ? QStringLiteral("Desktop key binding") : stored;
}

bool offersCustomShortcut(DisplaySession session, const std::optional<WaylandPaths> &wayland)
{
    if (!wayland || session == DisplaySession::x11)
        return true;
    return !wayland->portalShortcuts && !wayland->bindingOnly;
}

QString hotkeysFooter(DisplaySession session, const std::optional<WaylandPaths> &wayland)
{
    if (!wayland || session == DisplaySession::x11)
        return QStringLiteral("The custom shortcut works globally — you don't need Quorvel in the foreground. "
                              "Ctrl+Super push-to-talk is the fastest option in an X11 session.");
    if (wayland->portalShortcuts)
        return QStringLiteral("Your desktop runs the shortcuts it bound for Quorvel in every window — you don't need "
                              "Quorvel in the foreground.");
    if (wayland->xwayland)
        return QStringLiteral("On this Wayland desktop the custom shortcut and Ctrl+Super reach Quorvel only from X11 "
                              "windows. A key your desktop binds to quorvel --toggle works in every window.");
    return QStringLiteral("A key your desktop binds to quorvel --toggle works in every window — you don't need "
                          "Quorvel in the foreground.");
}

QString outputFooter(DisplaySession session, const std::optional<WaylandPaths> &wayland)
{
    const QString what = QStringLiteral("When enabled, your refined transcript is automatically pasted back into the "
                                        "app that was in focus when you started dictating.");
    if (!wayland || session == DisplaySession::x11)
        return what + QStringLiteral(" Requires the X11 test extension (XTest).");
    QString how;
    switch (wayland->paste) {
    case WaylandPaths::Paste::remoteDesktopPortal:
        how = QStringLiteral("Quorvel types the paste keys with your desktop's remote-control permission");
        break;
    case WaylandPaths::Paste::virtualKeyboard:
        how = QStringLiteral("Quorvel types the paste keys through the compositor's virtual keyboard");
        break;
    case WaylandPaths::Paste::clipboardOnly:
        return what + (wayland->xwayland ? QStringLiteral(" Here it reaches X11 (XWayland) windows only; elsewhere the "
                                                          "text stays on the clipboard.")
                                         : QStringLiteral(" This desktop lets no app type the paste keys, so the text "
                                                          "stays on the clipboard."));
    }
    return what + QLatin1Char(' ') + how +
           (wayland->xwayland ? QStringLiteral(", and the X11 test extension (XTest) in X11 windows.")
                              : QStringLiteral("."));
}

namespace {
struct KeyName {
    int key;
    const char *storage;
};
// Qt keys and the X keysym names the shortcut layer stores.
constexpr KeyName namedKeys[] = {
    {Qt::Key_Space, "space"},
    {Qt::Key_Return, "Return"},
    {Qt::Key_Enter, "KP_Enter"},
    {Qt::Key_Tab, "Tab"},
    {Qt::Key_Backspace, "BackSpace"},
    {Qt::Key_Delete, "Delete"},
    {Qt::Key_Insert, "Insert"},
    {Qt::Key_Home, "Home"},
    {Qt::Key_End, "End"},
    {Qt::Key_PageUp, "Prior"},
    {Qt::Key_PageDown, "Next"},
    {Qt::Key_Left, "Left"},
    {Qt::Key_Right, "Right"},
    {Qt::Key_Up, "Up"},
    {Qt::Key_Down, "Down"},
    {Qt::Key_Comma, "comma"},
    {Qt::Key_Period, "period"},
    {Qt::Key_Slash, "slash"},
    {Qt::Key_Minus, "minus"},
    {Qt::Key_Equal, "equal"},
    {Qt::Key_Semicolon, "semicolon"},
    {Qt::Key_Apostrophe, "apostrophe"},
    {Qt::Key_BracketLeft, "bracketleft"},
    {Qt::Key_BracketRight, "bracketright"},
    {Qt::Key_Backslash, "backslash"},
    {Qt::Key_QuoteLeft, "grave"},
};

QString storageKeyName(int key)
{
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        return QString(QChar(key)).toLower();
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1);
    for (const auto &named : namedKeys)
        if (named.key == key)
            return QLatin1String(named.storage);
    return {};
}

const QStringList modifierOrder = {QStringLiteral("ctrl"), QStringLiteral("alt"), QStringLiteral("super"),
                                   QStringLiteral("shift")};
const QStringList modifierDisplay = {QStringLiteral("Ctrl"), QStringLiteral("Alt"), QStringLiteral("Super"),
                                     QStringLiteral("Shift")};
} // namespace

std::optional<Shortcut> shortcutFromKey(int qtKey, Qt::KeyboardModifiers modifiers)
{
    if (!(modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return std::nullopt;
    const QString key = storageKeyName(qtKey);
    if (key.isEmpty())
        return std::nullopt;
    QStringList parts;
    if (modifiers & Qt::ControlModifier)
        parts << modifierOrder[0];
    if (modifiers & Qt::AltModifier)
        parts << modifierOrder[1];
    if (modifiers & Qt::MetaModifier)
        parts << modifierOrder[2];
    if (modifiers & Qt::ShiftModifier)
        parts << modifierOrder[3];
    parts << key;
    const QString storage = parts.join(u'+');
    return Shortcut{storage, shortcutDisplay(storage)};
}

QString shortcutDisplay(const QString &storage)
{
    const QStringList parts = storage.split(u'+');
    if (storage.isEmpty() || parts.last().isEmpty())
        return {};
    QString text;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const qsizetype index = modifierOrder.indexOf(parts[i].toLower());
        if (index < 0)
            return {};
        text += modifierDisplay[index] + u'+';
    }
    const QString key = parts.last();
    if (key == u"space")
        return text + QStringLiteral("Space");
    return text + (key.size() == 1 ? key.toUpper() : key);
}

QString termSubtitle(qsizetype aliasCount, const std::optional<QString> &definition)
{
    QStringList parts;
    if (aliasCount > 0)
        parts << QStringLiteral("%1 %2").arg(aliasCount).arg(aliasCount == 1 ? QStringLiteral("alias")
                                                                              : QStringLiteral("aliases"));
    if (definition && !definition->isEmpty())
        parts << *definition;
    return parts.join(separator);
}

QString importSummary(qsizetype added, qsizetype duplicates)
{
    return QStringLiteral("Imported %1 new term%2 · %3 duplicate%4 skipped")
        .arg(added)
        .arg(added == 1 ? QString() : QStringLiteral("s"))
        .arg(duplicates)
        .arg(duplicates == 1 ? QString() : QStringLiteral("s"));
}

} // namespace quorvel::SettingsRules
