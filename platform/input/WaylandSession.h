#pragma once

#include <QByteArray>
#include <QObject>

#include <memory>

class QSocketNotifier;
struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwp_virtual_keyboard_manager_v1;

namespace quorvel {

/// Our own connection to the Wayland compositor, apart from the toolkit's, for what needs no
/// window: the clipboard through data-control and the paste keys through a virtual keyboard.
/// Events are read on the main thread through a socket notifier. Main thread only.
class WaylandSession : public QObject
{
    Q_OBJECT
public:
    /// None when no compositor answers at `displayName` (WAYLAND_DISPLAY when empty).
    static std::shared_ptr<WaylandSession> open(const QByteArray &displayName = {});
    /// The session's connection, opened on first use; null outside a Wayland session.
    static std::shared_ptr<WaylandSession> shared();
    ~WaylandSession() override;

    wl_display *display() const { return m_display; }
    wl_seat *seat() const { return m_seat; }
    zwlr_data_control_manager_v1 *dataControlManager() const { return m_dataControl; }
    zwp_virtual_keyboard_manager_v1 *virtualKeyboardManager() const { return m_virtualKeyboard; }

    /// The connection still works (a protocol error ends it for good).
    bool isConnected() const;
    /// Sends what is queued and handles every answer; false when the connection broke.
    bool roundtrip();
    /// Sends what is queued without waiting.
    void flush();

    // Registry callbacks.
    void globalAdded(wl_registry *registry, uint32_t name, const char *interface, uint32_t version);

private:
    explicit WaylandSession(wl_display *display);
    void readEvents();

    wl_display *m_display = nullptr;
    wl_registry *m_registry = nullptr;
    wl_seat *m_seat = nullptr;
    zwlr_data_control_manager_v1 *m_dataControl = nullptr;
    zwp_virtual_keyboard_manager_v1 *m_virtualKeyboard = nullptr;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace quorvel
