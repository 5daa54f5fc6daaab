#include "platform/input/X11KeyEventSource.h"

#include "platform/input/InputLog.h"
#include "platform/input/LatinKeyPositions.h"
#include "platform/workspace/X11Errors.h"

#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace quorvel {

namespace {

unsigned int x11Modifiers(quint32 flags)
{
    unsigned int mask = 0;
    if (flags & ModifierFlags::shift)
        mask |= ShiftMask;
    if (flags & ModifierFlags::control)
        mask |= ControlMask;
    if (flags & ModifierFlags::alt)
        mask |= Mod1Mask;
    if (flags & ModifierFlags::super)
        mask |= Mod4Mask;
    return mask;
}

// A grab matches exact modifier state, so it is taken once for every combination of the lock
// keys: Caps Lock, Num Lock (Mod2) and Scroll Lock (Mod5 on most layouts).
constexpr unsigned int lockVariants[] = {0,
                                         LockMask,
                                         Mod2Mask,
                                         Mod5Mask,
                                         LockMask | Mod2Mask,
                                         LockMask | Mod5Mask,
                                         Mod2Mask | Mod5Mask,
                                         LockMask | Mod2Mask | Mod5Mask};

} // namespace

std::unique_ptr<X11KeyEventSource> X11KeyEventSource::open(const QByteArray &displayName, QObject *parent)
{
    Display *display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display)
        return nullptr;
    return std::unique_ptr<X11KeyEventSource>(new X11KeyEventSource(display, parent));
}

X11KeyEventSource::X11KeyEventSource(Display *display, QObject *parent)
    : KeyEventSource(parent)
    , m_display(display)
{
    int event = 0;
    int error = 0;
    int opcode = 0;
    if (XQueryExtension(m_display, "XInputExtension", &opcode, &event, &error)) {
        int major = 2;
        int minor = 1;
        if (XIQueryVersion(m_display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 1)))
            m_xiOpcode = opcode;
    }
    // Another layout, a keyboard plugged in, a desktop setting the layout after autostart: the
    // keys that type the grabbed combinations move.
    int xkbOpcode = 0;
    int xkbEvent = 0;
    int xkbMajor = XkbMajorVersion;
    int xkbMinor = XkbMinorVersion;
    if (XkbQueryExtension(m_display, &xkbOpcode, &xkbEvent, &error, &xkbMajor, &xkbMinor)) {
        constexpr unsigned long changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        if (XkbSelectEvents(m_display, XkbUseCoreKbd, changes, changes))
            m_xkbEventBase = xkbEvent;
    }
    m_notifier = new QSocketNotifier(ConnectionNumber(m_display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11KeyEventSource::readEvents);
}

X11KeyEventSource::~X11KeyEventSource()
{
    delete m_notifier;
    for (const Grab &grab : std::as_const(m_grabs))
        ungrabKeycode(grab.keycode, grab.combination.modifiers);
    XCloseDisplay(m_display);
}

bool X11KeyEventSource::startMonitoring()
{
    if (m_monitoring)
        return true;
    if (m_xiOpcode < 0)
        return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, int(sizeof(bits)), bits};
    {
        x11::ErrorTrap trap(m_display);
        XISelectEvents(m_display, DefaultRootWindow(m_display), &mask, 1);
        if (trap.failed())
            return false;
    }
    m_monitoring = true;
    // Keys already held when monitoring starts count: their release is what comes next.
    m_heldModifierKeys.clear();
    char keymap[32] = {};
    readKeymap(keymap);
    for (int keycode = 8; keycode < 256; ++keycode)
        if (modifierForKeycode(keycode) != 0 && isDownOnServer(keycode, keymap))
            m_heldModifierKeys.insert(keycode);
    drainSoon();
    return true;
}

void X11KeyEventSource::readKeymap(char (&keymap)[32])
{
    XQueryKeymap(m_display, keymap);
    drainSoon();
}

bool X11KeyEventSource::isDownOnServer(int keycode, const char (&keymap)[32]) const
{
    return keycode >= 0 && keycode < 256 && (keymap[keycode / 8] & (1 << (keycode % 8)));
}

QSet<int> X11KeyEventSource::heldAfter(QSet<int> held, int keycode, bool down,
                                       const std::function<bool(int)> &serverDown)
{
    if (down)
        held.insert(keycode);
    else
        held.remove(keycode);
    for (auto it = held.begin(); it != held.end();) {
        if (*it != keycode && !serverDown(*it))
            it = held.erase(it);
        else
            ++it;
    }
    return held;
}

void X11KeyEventSource::stopMonitoring()
{
    if (!m_monitoring)
        return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, int(sizeof(bits)), bits};
    XISelectEvents(m_display, DefaultRootWindow(m_display), &mask, 1);
    XFlush(m_display);
    m_monitoring = false;
    m_heldModifierKeys.clear();
}

quint32 X11KeyEventSource::currentModifiers()
{
    Window root = None;
    Window child = None;
    int rootX = 0;
    int rootY = 0;
    int x = 0;
    int y = 0;
    unsigned int mask = 0;
    XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &rootX, &rootY, &x, &y, &mask);
    drainSoon();
    quint32 flags = 0;
    if (mask & ShiftMask)
        flags |= ModifierFlags::shift;
    if (mask & ControlMask)
        flags |= ModifierFlags::control;
    if (mask & Mod1Mask)
        flags |= ModifierFlags::alt;
    if (mask & Mod4Mask)
        flags |= ModifierFlags::super;
    return flags;
}

bool X11KeyEventSource::hasLatinLayout()
{
    // A layout that types the Latin letters has an A somewhere.
    return XKeysymToKeycode(m_display, XK_a) != 0;
}

quint32 X11KeyEventSource::keycodeFor(quint32 keysym)
{
    // Every layout's keys, the first layout's first: with "ru,us" the D of the second layout.
    if (const KeyCode code = XKeysymToKeycode(m_display, KeySym(keysym)))
        return code;
    // No layout types Latin letters at all (plain "ru"): the key engraved with the letter.
    return hasLatinLayout() ? 0 : latinkeys::keycodeOf(keysym);
}

quint32 X11KeyEventSource::latinKeysymFor(quint32 keycode)
{
    if (keycode < 8 || keycode > 255)
        return 0;
    for (int group = 0; group < XkbNumKbdGroups; ++group) {
        const KeySym sym = XkbKeycodeToKeysym(m_display, KeyCode(keycode), group, 0);
        if ((sym >= XK_a && sym <= XK_z) || (sym >= XK_0 && sym <= XK_9))
            return quint32(sym);
    }
    return hasLatinLayout() ? 0 : latinkeys::keysymAt(keycode);
}

bool X11KeyEventSource::grabKeycode(quint32 keycode, quint32 modifiers)
{
    x11::ErrorTrap trap(m_display);
    const unsigned int mask = x11Modifiers(modifiers);
    for (unsigned int variant : lockVariants)
        XGrabKey(m_display, int(keycode), mask | variant, DefaultRootWindow(m_display), False, GrabModeAsync,
                 GrabModeAsync);
    if (trap.failed()) {
        for (unsigned int variant : lockVariants)
            XUngrabKey(m_display, int(keycode), mask | variant, DefaultRootWindow(m_display));
        return false;
    }
    return true;
}

void X11KeyEventSource::ungrabKeycode(quint32 keycode, quint32 modifiers)
{
    if (keycode == 0)
        return;
    x11::ErrorTrap trap(m_display);
    const unsigned int mask = x11Modifiers(modifiers);
    for (unsigned int variant : lockVariants)
        XUngrabKey(m_display, int(keycode), mask | variant, DefaultRootWindow(m_display));
}

bool X11KeyEventSource::grab(const KeyCombination &combination)
{
    const quint32 keycode = keycodeFor(combination.keysym);
    if (keycode == 0)
        return false;
    for (const Grab &held : std::as_const(m_grabs))
        if (held.combination == combination && held.keycode == keycode)
            return true;
    if (!grabKeycode(keycode, combination.modifiers))
        return false;
    ungrab(combination);
    m_grabs.append({combination, keycode});
    drainSoon();
    return true;
}

void X11KeyEventSource::ungrab(const KeyCombination &combination)
{
    for (qsizetype i = m_grabs.size() - 1; i >= 0; --i) {
        if (m_grabs[i].combination != combination)
            continue;
        const Grab grab = m_grabs.takeAt(i);
        // Two combinations can share a key (Super+D, Super+Shift+D); only this one's grab goes.
        ungrabKeycode(grab.keycode, grab.combination.modifiers);
    }
    drainSoon();
}

void X11KeyEventSource::renewGrabs()
{
    m_renewQueued = false;
    bool moved = false;
    for (Grab &grab : m_grabs) {
        const quint32 keycode = keycodeFor(grab.combination.keysym);
        if (keycode == grab.keycode)
            continue;
        moved = true;
        ungrabKeycode(grab.keycode, grab.combination.modifiers);
        grab.keycode = 0;
        if (keycode == 0) {
            qCWarning(lcX11Keys) << "No key types" << grab.combination.displayText() << "in the new keyboard layout";
        } else if (grabKeycode(keycode, grab.combination.modifiers)) {
            grab.keycode = keycode;
        } else {
            qCWarning(lcX11Keys) << "Another application holds" << grab.combination.displayText()
                                 << "in the new keyboard layout";
        }
    }
    if (moved)
        qCInfo(lcX11Keys) << "Keyboard layout changed; shortcut grabs moved to the new keys";
    else
        qCInfo(lcX11Keys) << "Keyboard layout changed; shortcut grabs stay on their keys";
    drainSoon();
}

void X11KeyEventSource::queueRenewGrabs()
{
    // One change of layout arrives as several notifications: the grabs move once, after them.
    if (m_renewQueued)
        return;
    m_renewQueued = true;
    QMetaObject::invokeMethod(this, &X11KeyEventSource::renewGrabs, Qt::QueuedConnection);
}

void X11KeyEventSource::drainSoon()
{
    // A call that waits for the server's answer (an error check, a query) also reads the events
    // that came meanwhile off the socket, which then no longer announces them: a key press would
    // wait in Xlib's queue for the next unrelated event. Read them once the caller is done.
    QMetaObject::invokeMethod(this, &X11KeyEventSource::readEvents, Qt::QueuedConnection);
}

quint32 X11KeyEventSource::modifierForKeycode(int keycode) const
{
    switch (XkbKeycodeToKeysym(m_display, KeyCode(keycode), 0, 0)) {
    case XK_Shift_L:
    case XK_Shift_R:
        return ModifierFlags::shift;
    case XK_Control_L:
    case XK_Control_R:
        return ModifierFlags::control;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
        return ModifierFlags::alt;
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
        return ModifierFlags::super;
    default:
        return 0;
    }
}

quint32 X11KeyEventSource::heldModifiers() const
{
    quint32 flags = 0;
    for (int keycode : m_heldModifierKeys)
        flags |= modifierForKeycode(keycode);
    return flags;
}

void X11KeyEventSource::handleRawKey(int keycode, bool down)
{
    const quint32 modifier = modifierForKeycode(keycode);
    if (modifier == 0) {
        if (down)
            Q_EMIT keyPressed(quint32(XkbKeycodeToKeysym(m_display, KeyCode(keycode), 0, 0)));
        return;
    }
    const quint32 before = heldModifiers();
    // A release can be lost (a grab, a server hiccup): the server's key state read now settles
    // which other modifiers are still down, so a stale key cannot keep the chord from forming.
    char keymap[32] = {};
    readKeymap(keymap);
    m_heldModifierKeys =
        heldAfter(m_heldModifierKeys, keycode, down, [&](int other) { return isDownOnServer(other, keymap); });
    const quint32 after = heldModifiers();
    // Auto-repeat of a held modifier repeats its press; only a change is reported.
    if (after != before)
        Q_EMIT modifiersChanged(after);
}

void X11KeyEventSource::readEvents()
{
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type == KeyPress) {
            // A passive grab that fires takes the whole keyboard until its key comes up: a paste
            // sent meanwhile (a short take is done before a slow finger lets go) would come to us
            // and be lost. Only the press counts here, so the keyboard goes back at once.
            XUngrabKeyboard(m_display, CurrentTime);
            XFlush(m_display);
            // The grab's own key, whichever layout is active: the first layout's symbol for it may
            // be a letter of another alphabet.
            const quint32 keycode = event.xkey.keycode;
            const unsigned int state = event.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
            for (const Grab &grab : std::as_const(m_grabs)) {
                if (grab.keycode == keycode && state == x11Modifiers(grab.combination.modifiers)) {
                    Q_EMIT grabbedKeyPressed(grab.combination);
                    break;
                }
            }
            continue;
        }
        if (event.type == MappingNotify) {
            if (event.xmapping.request != MappingPointer)
                XRefreshKeyboardMapping(&event.xmapping);
            queueRenewGrabs();
            continue;
        }
        if (m_xkbEventBase >= 0 && event.type == m_xkbEventBase) {
            auto *xkb = reinterpret_cast<XkbEvent *>(&event);
            if (xkb->any.xkb_type == XkbMapNotify)
                XkbRefreshKeyboardMapping(&xkb->map);
            if (xkb->any.xkb_type == XkbMapNotify || xkb->any.xkb_type == XkbNewKeyboardNotify)
                queueRenewGrabs();
            continue;
        }
        if (event.type != GenericEvent || event.xcookie.extension != m_xiOpcode)
            continue;
        if (!XGetEventData(m_display, &event.xcookie))
            continue;
        if (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease) {
            const auto *raw = static_cast<XIRawEvent *>(event.xcookie.data);
            const int keycode = raw->detail;
            const bool down = event.xcookie.evtype == XI_RawKeyPress;
            XFreeEventData(m_display, &event.xcookie);
            if (m_monitoring)
                handleRawKey(keycode, down);
            continue;
        }
        XFreeEventData(m_display, &event.xcookie);
    }
}

} // namespace quorvel
