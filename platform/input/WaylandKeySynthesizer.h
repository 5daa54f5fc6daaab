#pragma once

#include "platform/input/KeySynthesizer.h"

#include <memory>

struct zwp_virtual_keyboard_v1;

namespace quorvel {

class WaylandSession;

/// The paste chord through the virtual-keyboard protocol (wlroots compositors such as sway).
/// The keyboard carries its own US keymap, so V is found whatever layout the user types with,
/// and the user's held keys (Super after the chord) do not mix into it. Main thread only.
class WaylandKeySynthesizer : public KeySynthesizer
{
public:
    /// None when the compositor offers no virtual keyboard or the keymap cannot be made.
    static std::unique_ptr<WaylandKeySynthesizer> open(std::shared_ptr<WaylandSession> session);
    ~WaylandKeySynthesizer() override;

    bool isAvailable() override;
    bool postPasteChord(bool withShift) override;
    bool postPasteKeys(PasteKeys keys) override;
    /// The keymap's key code (evdev code + 8, as X11 counts) for V.
    quint32 keyCodeForV() override;

private:
    WaylandKeySynthesizer(std::shared_ptr<WaylandSession> session, zwp_virtual_keyboard_v1 *keyboard);

    std::shared_ptr<WaylandSession> m_session;
    zwp_virtual_keyboard_v1 *m_keyboard = nullptr;
    quint32 m_control = 0; // evdev codes
    quint32 m_shift = 0;
    quint32 m_v = 0;
    quint32 m_insert = 0;
    quint32 m_controlMask = 0;
    quint32 m_shiftMask = 0;
};

} // namespace quorvel
