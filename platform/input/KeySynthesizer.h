#pragma once

#include <QtGlobal>

#include <memory>

namespace quorvel {

/// The keys a window pastes with by default: Ctrl+V; Ctrl+Shift+V in most terminals; Shift+Insert,
/// which pastes the PRIMARY selection, in xterm and rxvt (they bind no Ctrl+Shift+V).
enum class PasteKeys { ctrlV, ctrlShiftV, shiftInsert };

/// Synthetic key presses for the paste.
class KeySynthesizer
{
public:
    virtual ~KeySynthesizer() = default;
    /// The system lets this process send key events to other windows (the "trusted" state).
    virtual bool isAvailable() = 0;
    /// Posts the chord: Ctrl (and Shift) down, V down, V up, the modifiers up. False when the
    /// events could not be made.
    virtual bool postPasteChord(bool withShift) = 0;
    /// Posts the paste keys, the held modifiers let go around them as for the chord. False when
    /// the events could not be made or this layer cannot send these keys.
    virtual bool postPasteKeys(PasteKeys keys)
    {
        return keys != PasteKeys::shiftInsert && postPasteChord(keys == PasteKeys::ctrlShiftV);
    }
    /// The key code that types "v" in the current layout; a fallback when none does.
    virtual quint32 keyCodeForV() = 0;
};

} // namespace quorvel
