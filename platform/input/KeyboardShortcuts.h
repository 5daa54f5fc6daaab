#pragma once

#include "platform/input/KeyCombination.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

namespace quorvel {

class KeyEventSource;
class UserDefaults;

/// Named global shortcuts: each name has a default combination, the user may record another one
/// or clear it, and key-down handlers run when it is pressed anywhere. The choice is stored in
/// the user defaults under the shortcut's name ("" when cleared); the key layer grabs it.
class KeyboardShortcuts : public QObject
{
    Q_OBJECT
public:
    /// `keys` may be null (no display): shortcuts are then stored but never fire.
    KeyboardShortcuts(UserDefaults &defaults, KeyEventSource *keys, QObject *parent = nullptr);

    void setDefault(const QString &name, KeyCombination combination);
    /// The combination in force: the stored one, the default when nothing (or an unreadable
    /// text) is stored, none when the user cleared it.
    std::optional<KeyCombination> shortcut(const QString &name) const;
    /// Stores the user's choice (none clears it) and moves the grab.
    void setShortcut(const QString &name, std::optional<KeyCombination> combination);
    /// Forgets the user's choice: the default applies again.
    void reset(const QString &name);

    void onKeyDown(const QString &name, std::function<void()> handler);
    void removeAllHandlers(const QString &name);
    /// The grab of `name` was refused by the display (another client holds the combination).
    bool grabFailed(const QString &name) const { return m_grabFailed.value(name); }
    /// See KeyEventSource::latinKeysymFor; 0 without a key source.
    quint32 latinKeysymFor(quint32 nativeKeycode) const;

Q_SIGNALS:
    void shortcutChanged(const QString &name);

private:
    void regrab(const QString &name);
    void release(const QString &name);
    void keyPressed(const KeyCombination &combination);

    UserDefaults &m_defaults;
    QPointer<KeyEventSource> m_keys;
    QHash<QString, KeyCombination> m_defaultCombinations;
    QHash<QString, std::function<void()>> m_handlers;
    QHash<QString, KeyCombination> m_grabbed;
    QHash<QString, bool> m_grabFailed;
};

} // namespace quorvel
