#include "platform/input/WaylandKeySynthesizer.h"

#include "platform/input/InputLog.h"
#include "platform/input/WaylandSession.h"

#include <QElapsedTimer>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace quorvel {

namespace {

// xkb key codes are evdev codes + 8.
constexpr quint32 xkbOffset = 8;

struct Keymap {
    QByteArray text;
    quint32 control = 0;
    quint32 shift = 0;
    quint32 v = 0;
    quint32 insert = 0;
    quint32 controlMask = 0;
    quint32 shiftMask = 0;
};

/// A US keymap and the codes and modifier bits of the keys of the paste chords.
std::optional<Keymap> makeKeymap()
{
    xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context)
        return std::nullopt;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap *keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::optional<Keymap> out;
    if (keymap) {
        Keymap map;
        if (char *text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1)) {
            map.text = QByteArray(text, qsizetype(std::strlen(text)) + 1); // the compositor expects the NUL
            free(text);
        }
        const auto find = [keymap](xkb_keysym_t wanted) -> quint32 {
            for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
                const xkb_keysym_t *syms = nullptr;
                const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
                for (int i = 0; i < count; ++i) {
                    if (syms[i] == wanted)
                        return code;
                }
            }
            return 0;
        };
        map.control = find(XKB_KEY_Control_L);
        map.shift = find(XKB_KEY_Shift_L);
        map.v = find(XKB_KEY_v);
        map.insert = find(XKB_KEY_Insert);
        const xkb_mod_index_t control = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
        const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
        if (!map.text.isEmpty() && map.control && map.shift && map.v && map.insert && control != XKB_MOD_INVALID &&
            shift != XKB_MOD_INVALID) {
            map.controlMask = 1u << control;
            map.shiftMask = 1u << shift;
            out = map;
        }
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return out;
}

quint32 now()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return quint32(clock.elapsed());
}

} // namespace

std::unique_ptr<WaylandKeySynthesizer> WaylandKeySynthesizer::open(std::shared_ptr<WaylandSession> session)
{
    if (!session || !session->virtualKeyboardManager() || !session->seat())
        return nullptr;
    const std::optional<Keymap> keymap = makeKeymap();
    if (!keymap) {
        qCCritical(lcWayland) << "Could not make a keymap for the virtual keyboard";
        return nullptr;
    }
    const int fd = memfd_create("quorvel-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, keymap->text.constData(), size_t(keymap->text.size())) != keymap->text.size()) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    zwp_virtual_keyboard_v1 *keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(session->virtualKeyboardManager(), session->seat());
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(keymap->text.size()));
    close(fd);
    // A compositor that refuses virtual keyboards ends the connection with an error here.
    if (!session->roundtrip()) {
        qCWarning(lcWayland) << "The compositor refused a virtual keyboard";
        return nullptr;
    }
    std::unique_ptr<WaylandKeySynthesizer> synthesizer(new WaylandKeySynthesizer(std::move(session), keyboard));
    synthesizer->m_control = keymap->control - xkbOffset;
    synthesizer->m_shift = keymap->shift - xkbOffset;
    synthesizer->m_v = keymap->v - xkbOffset;
    synthesizer->m_insert = keymap->insert - xkbOffset;
    synthesizer->m_controlMask = keymap->controlMask;
    synthesizer->m_shiftMask = keymap->shiftMask;
    return synthesizer;
}

WaylandKeySynthesizer::WaylandKeySynthesizer(std::shared_ptr<WaylandSession> session, zwp_virtual_keyboard_v1 *keyboard)
    : m_session(std::move(session))
    , m_keyboard(keyboard)
{ }

WaylandKeySynthesizer::~WaylandKeySynthesizer()
{
    if (m_session->isConnected()) {
        zwp_virtual_keyboard_v1_destroy(m_keyboard);
        m_session->flush();
    }
}

bool WaylandKeySynthesizer::isAvailable()
{
    return m_session->isConnected();
}

quint32 WaylandKeySynthesizer::keyCodeForV()
{
    return m_v + xkbOffset;
}

bool WaylandKeySynthesizer::postPasteChord(bool withShift)
{
    if (!m_session->isConnected())
        return false;
    const auto key = [this](quint32 code, bool down) {
        zwp_virtual_keyboard_v1_key(m_keyboard, now(), code,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    };
    const auto modifiers = [this](quint32 depressed) {
        zwp_virtual_keyboard_v1_modifiers(m_keyboard, depressed, 0, 0, 0);
    };
    const quint32 held = m_controlMask | (withShift ? m_shiftMask : 0);
    key(m_control, true);
    modifiers(m_controlMask);
    if (withShift) {
        key(m_shift, true);
        modifiers(held);
    }
    key(m_v, true);
    key(m_v, false);
    if (withShift) {
        key(m_shift, false);
        modifiers(m_controlMask);
    }
    key(m_control, false);
    modifiers(0);
    return m_session->roundtrip();
}

bool WaylandKeySynthesizer::postPasteKeys(PasteKeys keys)
{
    if (keys != PasteKeys::shiftInsert)
        return postPasteChord(keys == PasteKeys::ctrlShiftV);
    if (!m_session->isConnected())
        return false;
    // xterm and rxvt (under XWayland) paste the primary selection with Shift+Insert.
    const auto key = [this](quint32 code, bool down) {
        zwp_virtual_keyboard_v1_key(m_keyboard, now(), code,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    };
    key(m_shift, true);
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, m_shiftMask, 0, 0, 0);
    key(m_insert, true);
    key(m_insert, false);
    key(m_shift, false);
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, 0, 0, 0, 0);
    return m_session->roundtrip();
}

} // namespace quorvel
