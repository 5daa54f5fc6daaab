/*
 * Works out the key texts shown to the user for starting a dictation and builds the menu line from
 * them. A refresh combines the stored combination with what the desktop reports, caches the texts
 * and publishes; the menu hint reads only that cache, so a changed shortcut shows after the next
 * refresh.
 */
#include "SharedCore/coordinator/ToggleShortcutHint.h"

#include "SharedCore/coordinator/HotkeyController.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/input/DisplaySession.h"
#include "platform/input/KeyboardShortcuts.h"

namespace quorvel {

ToggleShortcutHint &ToggleShortcutHint::shared()
{
    // No source for the hold key is passed, so the hold text of this instance stays Ctrl+Super.
    static ToggleShortcutHint *instance = new ToggleShortcutHint(
        [] {
            // Reads the stored choice the way the shortcut facility does, without needing a display.
            KeyboardShortcuts shortcuts(UserDefaults::standard(), nullptr);
            shortcuts.setDefault(HotkeyController::toggleDictationShortcutName,
                                 HotkeyController::defaultToggleShortcut());
            return shortcuts.shortcut(HotkeyController::toggleDictationShortcutName);
        },
        [] { return DisplaySession::desktopToggleKey(); });
    return *instance;
}

ToggleShortcutHint::ToggleShortcutHint(std::function<std::optional<KeyCombination>()> lookup,
                                       std::function<std::optional<QString>()> desktopKey,
                                       std::function<std::optional<QString>()> desktopHoldKey, QObject *parent)
    : QObject(parent)
    , m_lookup(std::move(lookup))
    , m_desktopKey(std::move(desktopKey))
    , m_desktopHoldKey(std::move(desktopHoldKey))
{
    refresh();
}

void ToggleShortcutHint::refresh()
{
    const std::optional<KeyCombination> combination = m_lookup ? m_lookup() : std::nullopt;
    m_hasShortcut = combination.has_value();
    m_description = combination ? combination->displayText() : QString();
    // Where the desktop binds the keys, its answer is the truth: a stored combination it never
    // bound would be a hint for a key that does nothing.
    if (m_hasShortcut && m_desktopKey) {
        // No answer keeps the stored text, an empty one means no shortcut, and any other replaces
        // the text. With Super+Shift+D stored and "Super+F9" answered, the hint shows Super+F9. A
        // cleared shortcut never gets this far.
        if (const std::optional<QString> desktop = m_desktopKey()) {
            m_hasShortcut = !desktop->isEmpty();
            m_description = *desktop;
        }
    }
    // Only a missing answer falls back to Ctrl+Super; an empty one is kept and makes menuHint
    // leave out the hold part.
    const std::optional<QString> hold = m_desktopHoldKey ? m_desktopHoldKey() : std::nullopt;
    m_holdDescription = hold.value_or(QStringLiteral("Ctrl+Super"));
    Q_EMIT descriptionChanged();
}

QString ToggleShortcutHint::menuHint(bool pushToTalkEnabled) const
{
    const bool hold = pushToTalkEnabled && !m_holdDescription.isEmpty();
    if (!m_hasShortcut) {
        if (!hold)
            return {};
        return m_holdDescription == QLatin1String("Ctrl+Super")
                   ? HotkeyController::pushToTalkOnlyHint
                   : QStringLiteral("Hold %1 (push-to-talk)").arg(m_holdDescription);
    }
    // The parentheses make the description follow either prefix, as in "Hold Ctrl+Super or use
    // Super+Shift+D" or "Use Super+Shift+D".
    return (hold ? QStringLiteral("Hold %1 or use ").arg(m_holdDescription) : QStringLiteral("Use ")) + m_description;
}

} // namespace quorvel
