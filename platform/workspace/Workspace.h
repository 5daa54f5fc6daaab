#pragma once

#include "platform/workspace/RunningApplication.h"

#include <QPoint>
#include <QString>

#include <memory>
#include <optional>

namespace quorvel {

/// The desktop's windows as the paste path needs them: which application is in front, bringing
/// one to the front, and whether it still runs.
class Workspace
{
public:
    virtual ~Workspace() = default;
    /// The application of the active window; none when no window is active or nothing can be read.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    /// Asks the window manager to make the application's window active; false when it could not ask.
    virtual bool activate(const RunningApplication &application) = 0;
    /// The window is gone or its process has exited.
    virtual bool isTerminated(const RunningApplication &application) = 0;

    /// Asks the compositor to keep this application's window of this title floating above the
    /// others, on every workspace, with its top-left corner at `topLeft`, and never to give it
    /// the focus: for a panel such as the pill, where the compositor takes window rules (sway,
    /// Hyprland). False where it cannot be asked; the window's own hints decide there.
    virtual bool keepPanelFloating(const QString &appId, const QString &title, QPoint topLeft)
    {
        Q_UNUSED(appId);
        Q_UNUSED(title);
        Q_UNUSED(topLeft);
        return false;
    }
    /// Moves that panel, once shown, to `topLeft`; false where it cannot be asked.
    virtual bool placePanel(const QString &appId, const QString &title, QPoint topLeft)
    {
        Q_UNUSED(appId);
        Q_UNUSED(title);
        Q_UNUSED(topLeft);
        return false;
    }

    /// The desktop was asked who is in front and keeps no answer coming: a paste goes to an
    /// unknown window (no terminal's paste keys).
    virtual bool frontWindowUnknown() const { return false; }

    /// The X11 workspace when a display can be opened, else one that knows nothing.
    static std::shared_ptr<Workspace> shared();
};

/// A workspace with no windows (no display): nothing is in front and nothing can be activated.
class NullWorkspace : public Workspace
{
public:
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    bool activate(const RunningApplication &) override { return false; }
    bool isTerminated(const RunningApplication &) override { return true; }
};

} // namespace quorvel
