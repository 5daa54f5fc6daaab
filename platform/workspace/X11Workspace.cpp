#include "platform/workspace/X11Workspace.h"

#include "platform/workspace/CompositorWorkspace.h"
#include "platform/workspace/KWinWorkspace.h"
#include "platform/workspace/X11Errors.h"

#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quorvel {

namespace {

/// One 32-bit-format property item (window, cardinal) of `window`; none when absent.
std::optional<unsigned long> cardinalProperty(Display *display, Window window, const char *name, Atom type)
{
    const Atom property = XInternAtom(display, name, False);
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    x11::ErrorTrap trap(display);
    const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &actualFormat,
                                          &count, &after, &data);
    std::optional<unsigned long> value;
    if (status == Success && !trap.failed() && data && actualType == type && actualFormat == 32 && count == 1)
        value = reinterpret_cast<unsigned long *>(data)[0];
    if (data)
        XFree(data);
    return value;
}

QString processNameOf(qint64 pid)
{
    if (pid <= 0)
        return {};
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

} // namespace

std::shared_ptr<Workspace> Workspace::shared()
{
    static std::shared_ptr<Workspace> instance = []() -> std::shared_ptr<Workspace> {
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const bool wayland = !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
        std::shared_ptr<Workspace> x11(X11Workspace::open());
        if (!wayland)
            return x11 ? x11 : std::make_shared<NullWorkspace>();
        // On Wayland the compositor knows every window, X11 ones too; elsewhere X11 knows its own.
        if (auto compositor = CompositorWorkspace::open(environment))
            return std::shared_ptr<Workspace>(std::move(compositor));
        auto unknown = std::make_shared<UnknownFrontWorkspace>(x11);
        const QString desktop = environment.value(QStringLiteral("XDG_CURRENT_DESKTOP"));
        if (desktop.contains(QLatin1String("KDE"), Qt::CaseInsensitive)) {
            if (auto kwin = KWinWorkspace::open(QDBusConnection::sessionBus(), unknown))
                return std::shared_ptr<Workspace>(std::move(kwin));
        }
        return unknown;
    }();
    return instance;
}

std::unique_ptr<X11Workspace> X11Workspace::open(const QByteArray &displayName)
{
    Display *display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display)
        return nullptr;
    return std::unique_ptr<X11Workspace>(new X11Workspace(display));
}

X11Workspace::X11Workspace(Display *display)
    : m_display(display)
{ }

X11Workspace::~X11Workspace()
{
    XCloseDisplay(m_display);
}

bool X11Workspace::windowManagerSupportsActivation()
{
    const Atom supported = XInternAtom(m_display, "_NET_SUPPORTED", False);
    const Atom active = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    bool found = false;
    if (XGetWindowProperty(m_display, DefaultRootWindow(m_display), supported, 0, 4096, False, XA_ATOM, &actualType,
                           &actualFormat, &count, &after, &data) == Success &&
        data && actualFormat == 32) {
        const auto *atoms = reinterpret_cast<Atom *>(data);
        for (unsigned long i = 0; i < count && !found; ++i)
            found = atoms[i] == active;
    }
    if (data)
        XFree(data);
    return found;
}

quint64 X11Workspace::clientWindowFor(quint64 start)
{
    x11::ErrorTrap trap(m_display);
    Window window = Window(start);
    const Window root = DefaultRootWindow(m_display);
    while (window != None && window != root && window != PointerRoot) {
        XClassHint hint{};
        if (XGetClassHint(m_display, window, &hint)) {
            XFree(hint.res_name);
            XFree(hint.res_class);
            return trap.failed() ? 0 : window;
        }
        Window rootReturn = None;
        Window parent = None;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(m_display, window, &rootReturn, &parent, &children, &count))
            return 0;
        if (children)
            XFree(children);
        window = parent;
    }
    return 0;
}

std::optional<RunningApplication> X11Workspace::describe(quint64 window)
{
    if (window == 0)
        return std::nullopt;
    RunningApplication app;
    app.windowId = window;
    {
        x11::ErrorTrap trap(m_display);
        XClassHint hint{};
        if (XGetClassHint(m_display, Window(window), &hint)) {
            const QString cls = QString::fromLocal8Bit(hint.res_class ? hint.res_class : "");
            if (!cls.isEmpty()) {
                app.bundleIdentifier = cls;
                app.localizedName = cls;
            }
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        if (trap.failed())
            return std::nullopt;
    }
    if (auto pid = cardinalProperty(m_display, Window(window), "_NET_WM_PID", XA_CARDINAL))
        app.processIdentifier = qint64(*pid);
    app.processName = processNameOf(app.processIdentifier);
    return app;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication()
{
    const Window root = DefaultRootWindow(m_display);
    quint64 window = 0;
    if (windowManagerSupportsActivation()) {
        if (auto active = cardinalProperty(m_display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW))
            window = *active;
    } else {
        // No EWMH window manager: the window with the input focus, up to its top level.
        Window focus = None;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        window = focus;
    }
    return describe(clientWindowFor(window));
}

bool X11Workspace::activate(const RunningApplication &application)
{
    if (application.windowId == 0)
        return false;
    const Window window = Window(application.windowId);
    x11::ErrorTrap trap(m_display);
    if (windowManagerSupportsActivation()) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // source: a pager, which window managers obey without focus-stealing checks
        event.xclient.data.l[1] = CurrentTime;
        event.xclient.data.l[2] = 0;
        XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    } else {
        XRaiseWindow(m_display, window);
        XSetInputFocus(m_display, window, RevertToParent, CurrentTime);
    }
    XFlush(m_display);
    return !trap.failed();
}

bool X11Workspace::isTerminated(const RunningApplication &application)
{
    if (application.processIdentifier > 0 &&
        !QFileInfo::exists(QStringLiteral("/proc/%1").arg(application.processIdentifier)))
        return true;
    if (application.windowId == 0)
        return application.processIdentifier <= 0;
    x11::ErrorTrap trap(m_display);
    XWindowAttributes attributes{};
    const Status status = XGetWindowAttributes(m_display, Window(application.windowId), &attributes);
    return trap.failed() || status == 0;
}

} // namespace quorvel
