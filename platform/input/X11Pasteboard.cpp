#include "platform/input/X11Pasteboard.h"

#include "platform/input/InputLog.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvel {

namespace {
Atom atom(Display *display, const char *name)
{
    return XInternAtom(display, name, False);
}
} // namespace

std::shared_ptr<X11Pasteboard> X11Pasteboard::open(const QByteArray &displayName)
{
    Display *display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display)
        return nullptr;
    return std::shared_ptr<X11Pasteboard>(new X11Pasteboard(display));
}

X11Pasteboard::X11Pasteboard(Display *display)
    : m_display(display)
{
    m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(m_display, Window(m_window), PropertyChangeMask);
    m_notifier = new QSocketNotifier(ConnectionNumber(m_display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11Pasteboard::readEvents);
    XFlush(m_display);
}

X11Pasteboard::~X11Pasteboard()
{
    delete m_notifier;
    XDestroyWindow(m_display, Window(m_window));
    XCloseDisplay(m_display);
}

bool X11Pasteboard::ownsSelection()
{
    readEvents(); // a SelectionClear may be waiting
    return m_owner && XGetSelectionOwner(m_display, atom(m_display, "CLIPBOARD")) == Window(m_window);
}

void X11Pasteboard::setText(const QString &text)
{
    m_text = text.toUtf8();
    XSetSelectionOwner(m_display, atom(m_display, "CLIPBOARD"), Window(m_window), CurrentTime);
    m_owner = XGetSelectionOwner(m_display, atom(m_display, "CLIPBOARD")) == Window(m_window);
    if (!m_owner)
        qCCritical(lcWayland) << "Could not take the X11 clipboard";
    XFlush(m_display);
}

bool X11Pasteboard::setPrimaryText(const QString &text)
{
    const Atom primary = XA_PRIMARY;
    m_primaryText = text.toUtf8();
    XSetSelectionOwner(m_display, primary, Window(m_window), CurrentTime);
    m_primaryOwner = XGetSelectionOwner(m_display, primary) == Window(m_window);
    if (!m_primaryOwner) {
        qCCritical(lcWayland) << "Could not take the X11 primary selection";
        m_primaryText.clear();
    }
    XFlush(m_display);
    return m_primaryOwner;
}

void X11Pasteboard::readEvents()
{
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type == SelectionClear && event.xselectionclear.window == Window(m_window)) {
            if (event.xselectionclear.selection == XA_PRIMARY) {
                m_primaryOwner = false;
                m_primaryText.clear();
            } else {
                m_owner = false;
                m_text.clear();
            }
        } else if (event.type == SelectionRequest) {
            answerRequest(&event);
        }
    }
}

void X11Pasteboard::answerRequest(void *raw)
{
    const XSelectionRequestEvent &request = static_cast<XEvent *>(raw)->xselectionrequest;
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = request.display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    // An old client leaves the property out: the target's name is used then.
    const Atom property = request.property != None ? request.property : request.target;
    reply.xselection.property = None;
    const Atom utf8 = atom(m_display, "UTF8_STRING");
    const Atom textTypes[] = {utf8, atom(m_display, "text/plain;charset=utf-8"), atom(m_display, "TEXT"),
                              atom(m_display, "STRING"), atom(m_display, "text/plain")};
    // Larger texts would need the incremental transfer; the request size bounds one property
    // (some megabytes with big requests, which every current server offers).
    const long maxWords =
        XExtendedMaxRequestSize(m_display) ? XExtendedMaxRequestSize(m_display) : XMaxRequestSize(m_display);
    const long maxBytes = maxWords * 4 - 256;
    const bool clipboard = m_owner && request.selection == atom(m_display, "CLIPBOARD");
    const bool primary = m_primaryOwner && request.selection == XA_PRIMARY;
    const QByteArray &text = primary ? m_primaryText : m_text;
    if (clipboard || primary) {
        if (request.target == atom(m_display, "TARGETS")) {
            Atom targets[7] = {atom(m_display, "TARGETS")};
            int count = 1;
            for (Atom type : textTypes)
                targets[count++] = type;
            XChangeProperty(m_display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char *>(targets), count);
            reply.xselection.property = property;
        } else if (std::find(std::begin(textTypes), std::end(textTypes), request.target) != std::end(textTypes) &&
                   text.size() <= maxBytes) {
            XChangeProperty(m_display, request.requestor, property,
                            request.target == atom(m_display, "STRING") ? XA_STRING : request.target, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char *>(text.constData()),
                            int(text.size()));
            reply.xselection.property = property;
        }
    }
    XSendEvent(m_display, request.requestor, False, NoEventMask, &reply);
    XFlush(m_display);
}

std::optional<QByteArray> X11Pasteboard::readOtherOwner()
{
    const Atom clipboard = atom(m_display, "CLIPBOARD");
    if (XGetSelectionOwner(m_display, clipboard) == None)
        return QByteArray();
    const Atom property = atom(m_display, "QUORVEL_CLIPBOARD");
    XConvertSelection(m_display, clipboard, atom(m_display, "UTF8_STRING"), property, Window(m_window), CurrentTime);
    XFlush(m_display);
    const QDeadlineTimer deadline(readTimeoutMs);
    while (!deadline.hasExpired()) {
        XEvent event;
        if (XCheckTypedWindowEvent(m_display, Window(m_window), SelectionNotify, &event)) {
            if (event.xselection.property == None)
                return std::nullopt;
            Atom type = None;
            int format = 0;
            unsigned long count = 0;
            unsigned long after = 0;
            unsigned char *data = nullptr;
            std::optional<QByteArray> out;
            if (XGetWindowProperty(m_display, Window(m_window), property, 0, 16 * 1024 * 1024, True, AnyPropertyType,
                                   &type, &format, &count, &after, &data) == Success &&
                format == 8 && data)
                out = QByteArray(reinterpret_cast<const char *>(data), qsizetype(count));
            if (data)
                XFree(data);
            return out;
        }
        QThread::msleep(5);
    }
    return std::nullopt;
}

QList<Pasteboard::Representation> X11Pasteboard::contents(bool *complete)
{
    if (complete)
        *complete = true;
    if (ownsSelection())
        return {{QStringLiteral("text/plain;charset=utf-8"), m_text}};
    const std::optional<QByteArray> text = readOtherOwner();
    if (complete)
        *complete = false; // only the text of another owner is read
    if (!text || text->isEmpty())
        return {};
    return {{QStringLiteral("text/plain;charset=utf-8"), *text}};
}

QString X11Pasteboard::text()
{
    if (ownsSelection())
        return QString::fromUtf8(m_text);
    return QString::fromUtf8(readOtherOwner().value_or(QByteArray()));
}

} // namespace quorvel
