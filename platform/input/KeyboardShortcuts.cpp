#include "platform/input/KeyboardShortcuts.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/input/KeyEventSource.h"

#include <QtGlobal>

namespace quorvel {

KeyboardShortcuts::KeyboardShortcuts(UserDefaults &defaults, KeyEventSource *keys, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_keys(keys)
{
    if (m_keys)
        connect(m_keys, &KeyEventSource::grabbedKeyPressed, this, &KeyboardShortcuts::keyPressed);
}

void KeyboardShortcuts::setDefault(const QString &name, KeyCombination combination)
{
    m_defaultCombinations.insert(name, combination);
    if (m_handlers.contains(name))
        regrab(name);
}

std::optional<KeyCombination> KeyboardShortcuts::shortcut(const QString &name) const
{
    const std::optional<QString> stored = m_defaults.string(name);
    if (!stored) {
        if (m_defaultCombinations.contains(name))
            return m_defaultCombinations.value(name);
        return std::nullopt;
    }
    if (stored->isEmpty())
        return std::nullopt;
    if (auto combination = KeyCombination::fromStorage(*stored))
        return combination;
    // A stored text this version cannot read keeps the default working; the text stays stored.
    qWarning("Unreadable shortcut \"%s\" stored for %s; using the default.", qPrintable(*stored), qPrintable(name));
    if (m_defaultCombinations.contains(name))
        return m_defaultCombinations.value(name);
    return std::nullopt;
}

void KeyboardShortcuts::setShortcut(const QString &name, std::optional<KeyCombination> combination)
{
    m_defaults.setString(name, combination ? combination->storageText() : QString());
    if (m_handlers.contains(name))
        regrab(name);
    Q_EMIT shortcutChanged(name);
}

void KeyboardShortcuts::reset(const QString &name)
{
    m_defaults.remove(name);
    if (m_handlers.contains(name))
        regrab(name);
    Q_EMIT shortcutChanged(name);
}

void KeyboardShortcuts::onKeyDown(const QString &name, std::function<void()> handler)
{
    m_handlers.insert(name, std::move(handler));
    regrab(name);
}

void KeyboardShortcuts::removeAllHandlers(const QString &name)
{
    m_handlers.remove(name);
    release(name);
}

void KeyboardShortcuts::release(const QString &name)
{
    if (!m_grabbed.contains(name))
        return;
    const KeyCombination old = m_grabbed.take(name);
    // Another name may share the combination; keep the grab for it.
    if (m_keys && std::find(m_grabbed.cbegin(), m_grabbed.cend(), old) == m_grabbed.cend())
        m_keys->ungrab(old);
}

void KeyboardShortcuts::regrab(const QString &name)
{
    release(name);
    m_grabFailed.remove(name);
    const std::optional<KeyCombination> combination = shortcut(name);
    if (!combination || !m_keys)
        return;
    if (m_keys->grab(*combination))
        m_grabbed.insert(name, *combination);
    else
        m_grabFailed.insert(name, true);
}

void KeyboardShortcuts::keyPressed(const KeyCombination &combination)
{
    // Handlers may change the shortcuts; run them from a copy.
    QList<std::function<void()>> handlers;
    for (auto it = m_grabbed.cbegin(); it != m_grabbed.cend(); ++it) {
        if (it.value() == combination && m_handlers.value(it.key()))
            handlers.append(m_handlers.value(it.key()));
    }
    for (const auto &handler : handlers)
        handler();
}

quint32 KeyboardShortcuts::latinKeysymFor(quint32 nativeKeycode) const
{
    return m_keys ? m_keys->latinKeysymFor(nativeKeycode) : 0;
}

} // namespace quorvel
