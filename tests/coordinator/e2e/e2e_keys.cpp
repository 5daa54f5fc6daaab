// Presses and releases keys through XTest, as a user's keyboard would:
//   e2e_keys press Control_L Super_L | release Super_L Control_L | tap Super_L+Shift_L+d
//   e2e_keys held Control_L Super_L   prints those of the keys the server has down; exit 1 when any

#include "platform/input/LatinKeyPositions.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

static bool send(Display *display, const char *name, bool down)
{
    const KeySym sym = XStringToKeysym(name);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    // A keyboard map without Latin letters (plain "ru"): the key engraved with the letter, as a
    // user reading the key caps would press it.
    if (code == 0 && sym != NoSymbol && XKeysymToKeycode(display, XK_a) == 0)
        code = KeyCode(quorvel::latinkeys::keycodeOf(uint32_t(sym)));
    if (code == 0) {
        std::fprintf(stderr, "no key for %s\n", name);
        return false;
    }
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    XFlush(display);
    usleep(30000);
    return true;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s press|release|tap keys...\n", argv[0]);
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    bool ok = true;
    const std::string verb = argv[1];
    if (verb == "held") {
        char keymap[32] = {};
        XQueryKeymap(display, keymap);
        bool any = false;
        for (int i = 2; i < argc; ++i) {
            const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[i]));
            if (code != 0 && (keymap[code / 8] & (1 << (code % 8)))) {
                std::printf("%s\n", argv[i]);
                any = true;
            }
        }
        XCloseDisplay(display);
        return any ? 1 : 0;
    }
    for (int i = 2; i < argc; ++i) {
        if (verb == "press" || verb == "release") {
            ok = send(display, argv[i], verb == "press") && ok;
            continue;
        }
        std::vector<std::string> keys;
        std::string chord = argv[i];
        for (size_t at = 0; at <= chord.size();) {
            const size_t plus = chord.find('+', at);
            keys.push_back(chord.substr(at, plus == std::string::npos ? std::string::npos : plus - at));
            if (plus == std::string::npos)
                break;
            at = plus + 1;
        }
        for (const auto &key : keys)
            ok = send(display, key.c_str(), true) && ok;
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            ok = send(display, it->c_str(), false) && ok;
    }
    XSync(display, False);
    XCloseDisplay(display);
    return ok ? 0 : 1;
}
