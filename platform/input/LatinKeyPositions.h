#pragma once

#include <cstdint>

namespace quorvel {

/// Where the Latin letters and digits lie on a PC keyboard (the US layout's keys), as X11 keycodes
/// of the evdev keymap (Linux input code + 8). A keyboard map with no Latin layout at all (plain
/// "ru", "gr") still has these keys, engraved with their Latin letter: a shortcut on D is the key
/// at D's place there.
namespace latinkeys {

/// The keycode of a lower-case Latin letter's or digit's key (X keysyms 'a'-'z', '0'-'9'); 0 for
/// any other keysym.
constexpr uint32_t keycodeOf(uint32_t keysym)
{
    // Input codes of the letter rows: KEY_Q = 16, KEY_A = 30, KEY_Z = 44; KEY_1 = 2 … KEY_0 = 11.
    constexpr uint8_t letters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                     49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    if (keysym >= 'a' && keysym <= 'z')
        return letters[keysym - 'a'] + 8u;
    if (keysym >= '1' && keysym <= '9')
        return keysym - '1' + 2u + 8u;
    if (keysym == '0')
        return 11u + 8u;
    return 0;
}

/// The Latin letter or digit whose key `keycode` is (the inverse of keycodeOf); 0 for another key.
constexpr uint32_t keysymAt(uint32_t keycode)
{
    for (uint32_t sym = 'a'; sym <= 'z'; ++sym)
        if (keycodeOf(sym) == keycode)
            return sym;
    for (uint32_t sym = '0'; sym <= '9'; ++sym)
        if (keycodeOf(sym) == keycode)
            return sym;
    return 0;
}

} // namespace latinkeys
} // namespace quorvel
