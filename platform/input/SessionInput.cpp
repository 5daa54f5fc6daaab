// The system's input layers, chosen at run time from what the session offers.

#include "platform/defaults/UserDefaults.h"
#include "platform/input/DisplaySession.h"
#include "platform/input/FallbackKeySynthesizer.h"
#include "platform/input/InputLog.h"
#include "platform/input/Pasteboard.h"
#include "platform/input/PortalKeyEventSource.h"
#include "platform/input/PortalKeySynthesizer.h"
#include "platform/input/WaylandKeySynthesizer.h"
#include "platform/input/WaylandPasteboard.h"
#include "platform/input/WaylandSession.h"
#include "platform/input/X11KeyEventSource.h"
#include "platform/input/X11KeySynthesizer.h"
#include "platform/input/X11Pasteboard.h"
#include "platform/workspace/X11Workspace.h"

#include <QDBusConnection>
#include <QPointer>

namespace quorvel::DisplaySession {

namespace {

/// What was opened, for activePaths().
struct Opened {
    bool pasteboardChosen = false;
    bool dataControl = false;
    std::shared_ptr<FallbackKeySynthesizer> keys;
    QPointer<PortalKeySynthesizer> portalKeys;
    std::shared_ptr<KeySynthesizer> virtualKeyboard;
    bool keySourceChosen = false;
    QPointer<PortalKeyEventSource> portalShortcuts;
    bool x11Keys = false;
};
Opened &opened()
{
    static Opened state;
    return state;
}

bool isWayland(Kind kind)
{
    return kind == Kind::waylandWithX || kind == Kind::waylandOnly;
}

/// XTest on a Wayland session: it reaches X11 windows only, so it offers itself only while one
/// of them is in front.
class XWaylandKeySynthesizer : public KeySynthesizer
{
public:
    XWaylandKeySynthesizer(std::unique_ptr<X11KeySynthesizer> keys, std::unique_ptr<X11Workspace> workspace)
        : m_keys(std::move(keys))
        , m_workspace(std::move(workspace))
    { }
    bool isAvailable() override
    {
        // The window manager leaves _NET_ACTIVE_WINDOW empty while a Wayland window has the focus.
        return m_keys->isAvailable() && m_workspace->frontmostApplication().has_value();
    }
    bool postPasteChord(bool withShift) override { return m_keys->postPasteChord(withShift); }
    bool postPasteKeys(PasteKeys keys) override { return m_keys->postPasteKeys(keys); }
    quint32 keyCodeForV() override { return m_keys->keyCodeForV(); }

private:
    std::unique_ptr<X11KeySynthesizer> m_keys;
    std::unique_ptr<X11Workspace> m_workspace;
};

} // namespace

std::shared_ptr<Pasteboard> pasteboard()
{
    static std::shared_ptr<Pasteboard> instance = []() -> std::shared_ptr<Pasteboard> {
        opened().pasteboardChosen = true;
        if (isWayland(detect())) {
            if (auto board = WaylandPasteboard::open(WaylandSession::shared())) {
                opened().dataControl = true;
                qCInfo(lcWayland) << "Clipboard through the data-control protocol";
                return board;
            }
            // The toolkit's Wayland clipboard is taken only from a focused window; an X11
            // selection is handed on to Wayland windows by the compositor (GNOME).
            if (detect() == Kind::waylandWithX) {
                if (auto board = X11Pasteboard::open()) {
                    qCInfo(lcWayland) << "No data-control protocol; the clipboard goes through X11";
                    return board;
                }
            }
            qCInfo(lcWayland) << "No data-control protocol; the clipboard goes through the toolkit";
        }
        return QtPasteboard::shared();
    }();
    return instance;
}

std::shared_ptr<KeySynthesizer> keySynthesizer()
{
    static std::shared_ptr<KeySynthesizer> instance = []() -> std::shared_ptr<KeySynthesizer> {
        const Kind kind = detect();
        if (!isWayland(kind))
            return std::shared_ptr<KeySynthesizer>(X11KeySynthesizer::open());
        QList<FallbackKeySynthesizer::Way> ways;
        // XTest first while an X11 window is in front: the portal's keys reach XWayland windows
        // through the compositor and have been seen to stick there, XTest's do not.
        if (kind == Kind::waylandWithX) {
            auto x11 = X11KeySynthesizer::open();
            auto workspace = X11Workspace::open();
            if (x11 && workspace)
                ways.append({QStringLiteral("XTest (X11 windows)"),
                             std::make_shared<XWaylandKeySynthesizer>(std::move(x11), std::move(workspace))});
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            // Whether the portal offers a keyboard is asked without waiting; until it answers this
            // way is not available.
            auto *portal = new PortalKeySynthesizer(bus, UserDefaults::standard());
            opened().portalKeys = portal;
            // Asked once at launch, not in the middle of a paste; a kept token makes it silent.
            portal->start();
            ways.append({QStringLiteral("remote desktop portal"),
                         std::shared_ptr<KeySynthesizer>(portal, [](KeySynthesizer *) {})});
        }
        if (auto virtualKeyboard = WaylandKeySynthesizer::open(WaylandSession::shared())) {
            opened().virtualKeyboard = std::shared_ptr<KeySynthesizer>(std::move(virtualKeyboard));
            ways.append({QStringLiteral("virtual keyboard"), opened().virtualKeyboard});
        }
        opened().keys = std::make_shared<FallbackKeySynthesizer>(ways);
        QStringList names;
        for (const auto &way : std::as_const(ways))
            names << way.name;
        qCInfo(lcWayland) << "Paste keys on Wayland, in order:" << (names.isEmpty() ? QStringList{"none"} : names);
        return opened().keys;
    }();
    return instance;
}

void whenPasteKeysLost(QObject *context, std::function<void()> handler)
{
    keySynthesizer();
    if (PortalKeySynthesizer *portal = opened().portalKeys)
        QObject::connect(portal, &PortalKeySynthesizer::pasteLost, context, std::move(handler));
}

KeyEventSource *openKeyEventSource(QObject *parent)
{
    opened().keySourceChosen = true;
    const Kind kind = detect();
    if (isWayland(kind)) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            // The portal is asked without waiting; where it offers no global shortcuts, X11 grabs
            // (X11 windows only) take over.
            auto fallback = kind == Kind::waylandWithX ? X11KeyEventSource::open({}, nullptr) : nullptr;
            auto *source = new PortalKeyEventSource(bus, std::move(fallback), parent);
            opened().portalShortcuts = source;
            QObject::connect(
                source, &PortalKeyEventSource::stateChanged, source, [](PortalKeyEventSource::State state) {
                    if (state == PortalKeyEventSource::State::bound)
                        qCInfo(lcPortal) << "Global keys through the GlobalShortcuts portal";
                    else if (state == PortalKeyEventSource::State::failed)
                        qCInfo(lcPortal) << "No GlobalShortcuts portal: bind a key of the desktop to quorvel --toggle";
                });
            return source;
        }
        qCInfo(lcPortal) << "No session bus: bind a key of the desktop to quorvel --toggle";
    }
    auto source = X11KeyEventSource::open({}, parent);
    opened().x11Keys = source != nullptr;
    return source.release();
}

void whenShortcutsChange(QObject *context, std::function<void()> handler)
{
    if (PortalKeyEventSource *source = opened().portalShortcuts) {
        QObject::connect(source, &PortalKeyEventSource::triggersChanged, context, handler);
        QObject::connect(source, &PortalKeyEventSource::stateChanged, context, handler);
    }
}

std::optional<QString> desktopToggleKey()
{
    if (!isWayland(detect()) || !opened().keySourceChosen)
        return std::nullopt;
    const PortalKeyEventSource *source = opened().portalShortcuts;
    if (source && !source->usesFallback() && source->state() != PortalKeyEventSource::State::failed)
        return source->toggleTrigger();
    // Nothing runs the stored key in Wayland windows until the user binds one in the desktop.
    return QString();
}

std::optional<QString> desktopHoldKey()
{
    if (!isWayland(detect()) || !opened().keySourceChosen)
        return std::nullopt;
    const PortalKeyEventSource *source = opened().portalShortcuts;
    if (!source || source->usesFallback() || source->state() == PortalKeyEventSource::State::failed)
        return QString(); // the chord reaches X11 windows only: no hint that it works everywhere
    return source->triggers().value(PortalKeyEventSource::pushToTalkId);
}

bool configureShortcuts()
{
    return opened().portalShortcuts && opened().portalShortcuts->configure();
}

bool pastesByHandOnly()
{
    if (!isWayland(detect()))
        return false;
    const std::shared_ptr<KeySynthesizer> keys = keySynthesizer();
    return !keys || !keys->isAvailable();
}

Paths activePaths()
{
    Paths paths;
    paths.kind = detect();
    paths.desktop = detectDesktop();
    paths.xwayland = paths.kind == Kind::waylandWithX;
    if (paths.kind == Kind::none) {
        paths.keys = KeysPath::none;
        paths.paste = PastePath::clipboardOnly;
        return paths;
    }
    if (!isWayland(paths.kind))
        return paths;
    Opened &state = opened();
    paths.clipboard = state.dataControl ? ClipboardPath::dataControl : ClipboardPath::toolkit;
    paths.frontWindowUnknown = Workspace::shared()->frontWindowUnknown();
    const PortalKeyEventSource *shortcuts = state.portalShortcuts;
    if (shortcuts && !shortcuts->usesFallback() && shortcuts->state() != PortalKeyEventSource::State::failed) {
        paths.keys = KeysPath::globalShortcutsPortal;
        if (shortcuts->state() == PortalKeyEventSource::State::bound && !shortcuts->triggers().isEmpty()) {
            const QMap<QString, QString> triggers = shortcuts->triggers();
            paths.toggleTrigger = triggers.value(PortalKeyEventSource::toggleId);
            paths.pushToTalkTrigger = triggers.value(PortalKeyEventSource::pushToTalkId);
        }
        paths.canConfigureShortcuts = shortcuts->canConfigure();
    } else {
        paths.keys = KeysPath::desktopBindings;
    }
    paths.paste = PastePath::clipboardOnly;
    // While the portal is still asking, its way is the one being taken.
    const PortalKeySynthesizer *portalKeys = state.portalKeys;
    if (portalKeys && (portalKeys->state() == PortalKeySynthesizer::State::ready ||
                       portalKeys->state() == PortalKeySynthesizer::State::starting ||
                       portalKeys->state() == PortalKeySynthesizer::State::probing)) {
        paths.paste = PastePath::remoteDesktopPortal;
        paths.pasteAsksEveryStart = portalKeys->asksAtEveryStart();
    } else if (state.virtualKeyboard && state.virtualKeyboard->isAvailable()) {
        paths.paste = PastePath::virtualKeyboard;
    }
    return paths;
}

} // namespace quorvel::DisplaySession
