#include "platform/input/WaylandSession.h"

#include "platform/input/InputLog.h"

#include <QSocketNotifier>

#include <wayland-client.h>

#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

#include <algorithm>
#include <cstring>

namespace quorvel {

namespace {
void onGlobal(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    static_cast<WaylandSession *>(data)->globalAdded(registry, name, interface, version);
}
void onGlobalRemove(void *, wl_registry *, uint32_t) { }
const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};
} // namespace

std::shared_ptr<WaylandSession> WaylandSession::open(const QByteArray &displayName)
{
    wl_display *display = wl_display_connect(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display)
        return nullptr;
    std::shared_ptr<WaylandSession> session(new WaylandSession(display));
    if (!session->roundtrip()) {
        qCWarning(lcWayland) << "The Wayland compositor did not answer";
        return nullptr;
    }
    qCInfo(lcWayland) << "Wayland compositor offers data-control:" << (session->m_dataControl != nullptr)
                      << "virtual keyboard:" << (session->m_virtualKeyboard != nullptr)
                      << "seat:" << (session->m_seat != nullptr);
    return session;
}

std::shared_ptr<WaylandSession> WaylandSession::shared()
{
    static std::shared_ptr<WaylandSession> instance = []() -> std::shared_ptr<WaylandSession> {
        if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            return nullptr;
        return open();
    }();
    return instance;
}

WaylandSession::WaylandSession(wl_display *display)
    : m_display(display)
{
    m_registry = wl_display_get_registry(m_display);
    wl_registry_add_listener(m_registry, &registryListener, this);
    m_notifier = new QSocketNotifier(wl_display_get_fd(m_display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &WaylandSession::readEvents);
}

WaylandSession::~WaylandSession()
{
    delete m_notifier;
    if (m_virtualKeyboard)
        zwp_virtual_keyboard_manager_v1_destroy(m_virtualKeyboard);
    if (m_dataControl)
        zwlr_data_control_manager_v1_destroy(m_dataControl);
    if (m_seat)
        wl_seat_destroy(m_seat);
    wl_registry_destroy(m_registry);
    wl_display_disconnect(m_display);
}

void WaylandSession::globalAdded(wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !m_seat) {
        m_seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !m_dataControl) {
        // Version 2 adds the primary selection, which Shift+Insert pastes in xterm and rxvt.
        m_dataControl = static_cast<zwlr_data_control_manager_v1 *>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min<uint32_t>(version, 2)));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !m_virtualKeyboard) {
        m_virtualKeyboard = static_cast<zwp_virtual_keyboard_manager_v1 *>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}

bool WaylandSession::isConnected() const
{
    return wl_display_get_error(m_display) == 0;
}

bool WaylandSession::roundtrip()
{
    if (!isConnected())
        return false;
    return wl_display_roundtrip(m_display) >= 0;
}

void WaylandSession::flush()
{
    if (isConnected())
        wl_display_flush(m_display);
}

void WaylandSession::readEvents()
{
    if (!isConnected()) {
        m_notifier->setEnabled(false);
        return;
    }
    // The notifier says the socket is readable, so reading does not block.
    while (wl_display_prepare_read(m_display) != 0)
        wl_display_dispatch_pending(m_display);
    if (wl_display_read_events(m_display) < 0 || wl_display_dispatch_pending(m_display) < 0) {
        qCCritical(lcWayland) << "The Wayland connection broke; error" << wl_display_get_error(m_display);
        m_notifier->setEnabled(false);
        return;
    }
    wl_display_flush(m_display);
}

} // namespace quorvel
