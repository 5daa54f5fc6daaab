#include "platform/input/X11KeySynthesizer.h"

#include "platform/workspace/X11Errors.h"

#include <QList>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quorvel {

std::unique_ptr<X11KeySynthesizer> X11KeySynthesizer::open(const QByteArray &displayName)
{
    Display *display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display)
        return nullptr;
    return std::unique_ptr<X11KeySynthesizer>(new X11KeySynthesizer(display));
}

X11KeySynthesizer::X11KeySynthesizer(Display *display)
    : m_display(display)
{ }

X11KeySynthesizer::~X11KeySynthesizer()
{
    XCloseDisplay(m_display);
}

bool X11KeySynthesizer::isAvailable()
{
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    return XTestQueryExtension(m_display, &event, &error, &major, &minor);
}

void X11KeySynthesizer::followKeyboardMap()
{
    // This connection reads no events of its own accord: after a layout change (us to dvorak)
    // the keys would still be looked up in the old map, and "v" would be sent as another letter.
    XSync(m_display, False);
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type == MappingNotify && event.xmapping.request != MappingPointer)
            XRefreshKeyboardMapping(&event.xmapping);
    }
}

quint32 X11KeySynthesizer::keyCodeForV()
{
    followKeyboardMap();
    const KeyCode code = XKeysymToKeycode(m_display, XK_v);
    return code != 0 ? code : fallbackKeyCodeForV;
}

bool X11KeySynthesizer::postPasteChord(bool withShift)
{
    return postPasteKeys(withShift ? PasteKeys::ctrlShiftV : PasteKeys::ctrlV);
}

bool X11KeySynthesizer::postPasteKeys(PasteKeys keys)
{
    if (!isAvailable())
        return false;
    followKeyboardMap();
    QList<KeyCode> modifiers;
    KeyCode key = 0;
    switch (keys) {
    case PasteKeys::ctrlV:
        modifiers = {XKeysymToKeycode(m_display, XK_Control_L)};
        key = KeyCode(keyCodeForV());
        break;
    case PasteKeys::ctrlShiftV:
        modifiers = {XKeysymToKeycode(m_display, XK_Control_L), XKeysymToKeycode(m_display, XK_Shift_L)};
        key = KeyCode(keyCodeForV());
        break;
    case PasteKeys::shiftInsert:
        modifiers = {XKeysymToKeycode(m_display, XK_Shift_L)};
        key = XKeysymToKeycode(m_display, XK_Insert);
        break;
    }
    if (key == 0 || modifiers.contains(KeyCode(0)))
        return false;

    // Synthetic keys combine with the keys the user still holds (Super after letting go of Ctrl,
    // say), which would turn the chord into another one: let go of them for the chord. They are
    // not pressed again after it: a user who lets go meanwhile (Ctrl a moment after Super) would
    // be left with a key that stays down for every later key press.
    char keymap[32] = {};
    XQueryKeymap(m_display, keymap);
    QList<KeyCode> held;
    for (KeySym sym : {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R,
                       XK_Super_L, XK_Super_R, XK_Hyper_L, XK_Hyper_R, XK_ISO_Level3_Shift}) {
        const KeyCode code = XKeysymToKeycode(m_display, sym);
        if (code != 0 && (keymap[code / 8] & (1 << (code % 8))) && !held.contains(code))
            held.append(code);
    }

    x11::ErrorTrap trap(m_display);
    for (KeyCode code : std::as_const(held))
        XTestFakeKeyEvent(m_display, code, False, CurrentTime);
    for (KeyCode code : std::as_const(modifiers))
        XTestFakeKeyEvent(m_display, code, True, CurrentTime);
    XTestFakeKeyEvent(m_display, key, True, CurrentTime);
    XTestFakeKeyEvent(m_display, key, False, CurrentTime);
    for (auto it = modifiers.crbegin(); it != modifiers.crend(); ++it)
        XTestFakeKeyEvent(m_display, *it, False, CurrentTime);
    XFlush(m_display);
    return !trap.failed();
}

} // namespace quorvel
