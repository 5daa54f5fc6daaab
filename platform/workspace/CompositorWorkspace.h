#pragma once

#include "platform/workspace/Workspace.h"

#include <QByteArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>

#include <memory>

namespace quorvel {

/// The front window on a Wayland desktop, as far as its compositor tells: sway and i3 through
/// their IPC socket, Hyprland through its request socket. The bundle identifier is the window's
/// app id (X11 windows: their class), as the terminal table and "our own window" need it.
class CompositorWorkspace : public Workspace
{
public:
    enum class Protocol { sway, hyprland };

    /// None when the environment names no such compositor.
    static std::unique_ptr<CompositorWorkspace> open(const QProcessEnvironment &environment);
    CompositorWorkspace(Protocol protocol, QString socketPath);

    std::optional<RunningApplication> frontmostApplication() override;
    bool activate(const RunningApplication &application) override;
    bool isTerminated(const RunningApplication &application) override;
    bool keepPanelFloating(const QString &appId, const QString &title, QPoint topLeft) override;
    bool placePanel(const QString &appId, const QString &title, QPoint topLeft) override;

    /// The sway command (criteria and commands) that keeps the panel floating and unfocused;
    /// empty when the names hold characters a criterion cannot quote.
    static QByteArray swayPanelRules(const QString &appId, const QString &title, QPoint topLeft);
    /// Hyprland's batch of window rules for the same.
    static QByteArray hyprlandPanelRules(const QString &title, QPoint topLeft);
    /// Whether every reply of a sway RUN_COMMAND answer says success.
    static bool swayCommandSucceeded(const QByteArray &answer);

    /// The focused window of a sway GET_TREE answer; none when no window has the focus.
    static std::optional<RunningApplication> focusedInSwayTree(const QJsonObject &tree);
    /// Hyprland's activewindow answer; none when it names no window.
    static std::optional<RunningApplication> hyprlandActiveWindow(const QJsonObject &window);

private:
    /// One i3-ipc message and its answer's payload; none when the socket did not answer in time.
    std::optional<QByteArray> swayRequest(quint32 type, const QByteArray &payload);
    std::optional<QByteArray> hyprlandRequest(const QByteArray &request);

    Protocol m_protocol;
    QString m_socket;
};

/// Where the compositor tells nothing (GNOME, Plasma without scripting access): the front
/// window counts as an unknown application that is not a terminal, or as this application while
/// one of its windows has the focus, which the toolkit knows. X11 windows come from X11.
class UnknownFrontWorkspace : public Workspace
{
public:
    explicit UnknownFrontWorkspace(std::shared_ptr<Workspace> x11);
    std::optional<RunningApplication> frontmostApplication() override;
    bool activate(const RunningApplication &application) override;
    bool isTerminated(const RunningApplication &application) override;

private:
    std::shared_ptr<Workspace> m_x11;
    bool m_logged = false;
};

} // namespace quorvel
