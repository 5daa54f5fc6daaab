#include "SharedCore/coordinator/ToggleShortcutHint.h"

#include "SharedCore/coordinator/HotkeyController.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/input/DisplaySession.h"
#include "platform/input/KeyboardShortcuts.h"

namespace quorvel {

ToggleShortcutHint &ToggleShortcutHint::shared()
{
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
                                       std::function<std::optional<QString>()> desktopKey, QObject *parent)
    : QObject(parent)
    , m_lookup(std::move(lookup))
    , m_desktopKey(std::move(desktopKey))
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
        if (const std::optional<QString> desktop = m_desktopKey()) {
            m_hasShortcut = !desktop->isEmpty();
            m_description = *desktop;
        }
    }
    Q_EMIT descriptionChanged();
}

QString ToggleShortcutHint::menuHint(bool pushToTalkEnabled) const
{
    if (!m_hasShortcut)
        return pushToTalkEnabled ? HotkeyController::pushToTalkOnlyHint : QString();
    return (pushToTalkEnabled ? QStringLiteral("Hold Ctrl+Super or use ") : QStringLiteral("Use ")) + m_description;
}

} // namespace quorvel
