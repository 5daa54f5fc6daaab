#pragma once

#include "platform/input/KeyCombination.h"

#include <QObject>

namespace quorvel {

/// Keys seen system-wide, whatever window has the focus: the modifier state as it changes, every
/// other key press, and presses of grabbed key combinations. Signals arrive on the main thread.
class KeyEventSource : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    /// Starts watching every key (needed for the push-to-talk chord); false when the system
    /// offers no way to see keys of other windows.
    virtual bool startMonitoring() = 0;
    virtual void stopMonitoring() = 0;
    virtual bool isMonitoring() const = 0;
    /// The modifiers held right now, asked of the system.
    virtual quint32 currentModifiers() = 0;
    /// Takes the combination for this application alone, whatever lock keys are on; false when
    /// another client holds it already.
    virtual bool grab(const KeyCombination &combination) = 0;
    virtual void ungrab(const KeyCombination &combination) = 0;
    /// The Latin letter or digit (as a keysym) that the key with this native code types in any
    /// layout of the keyboard, for recording a shortcut under a layout of another alphabet; 0
    /// when there is none or the system does not say.
    virtual quint32 latinKeysymFor(quint32 nativeKeycode)
    {
        Q_UNUSED(nativeKeycode);
        return 0;
    }

Q_SIGNALS:
    /// The held ModifierFlags after a modifier key went down or up.
    void modifiersChanged(quint32 flags);
    /// A key that is not a modifier went down.
    void keyPressed(quint32 keysym);
    /// A grabbed combination was pressed (key-down only).
    void grabbedKeyPressed(quorvel::KeyCombination combination);
};

} // namespace quorvel
