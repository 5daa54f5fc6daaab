#pragma once

#include "platform/workspace/Workspace.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QHash>
#include <QObject>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace quorvel {

/// The front window on Plasma (Wayland): a small KWin script, loaded through KWin's scripting
/// interface on the session bus, reports every window activation back to this object, which
/// accepts calls from KWin alone. Until the first report, and for the rest, it answers as
/// UnknownFrontWorkspace does. The script reports once as soon as it runs; when no report comes
/// within `reportWaitMs` of running it, the front window counts as unknown for the session.
///
/// The same script keeps this application's panels (the pill) above the other windows, on every
/// desktop, out of the task bar and the switcher, at the origin given here, and hands the
/// activation straight back when KWin gives one to a panel. Main thread only.
class KWinWorkspace
    : public QObject
    , public Workspace
    , protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvel.FrontWindow")
public:
    static inline const QString objectPath = QStringLiteral("/com/quorvel/FrontWindow");
    static inline const QString scriptName = QStringLiteral("quorvel-front-window");
    /// How long a run script has to report before the next way is tried, and then before the
    /// front window counts as unknown.
    static constexpr int reportWaitMs = 1500;

    /// None when KWin is not on the bus or refuses the script.
    static std::unique_ptr<KWinWorkspace> open(QDBusConnection bus, std::shared_ptr<Workspace> fallback);
    ~KWinWorkspace() override;

    std::optional<RunningApplication> frontmostApplication() override;
    bool activate(const RunningApplication &application) override;
    bool isTerminated(const RunningApplication &application) override;
    bool keepPanelFloating(const QString &appId, const QString &title, QPoint topLeft) override;
    bool placePanel(const QString &appId, const QString &title, QPoint topLeft) override;
    bool frontWindowUnknown() const override { return m_unknown; }

    /// The script has reported at least once.
    bool isReporting() const { return m_reported; }

Q_SIGNALS:
    /// `frontWindowUnknown()` changed.
    void frontWindowUnknownChanged();

public Q_SLOTS:
    /// From the script: the active window's class, process id and desktop file ("" for none).
    Q_SCRIPTABLE void report(const QString &resourceClass, const QString &pid, const QString &desktopFile);
    /// From the script: "x y", where the panel of this title goes; "" when it is none.
    Q_SCRIPTABLE QString panelOrigin(const QString &title);

private:
    KWinWorkspace(QDBusConnection bus, std::shared_ptr<Workspace> fallback);
    bool loadScript();
    bool runScript(int id);
    void awaitReport();
    bool fromKWin();

    QDBusConnection m_bus;
    std::shared_ptr<Workspace> m_fallback;
    QTemporaryDir m_scriptDir;
    std::optional<RunningApplication> m_front;
    bool m_reported = false;
    bool m_unknown = false;
    int m_runTries = 0;
    QTimer m_reportWait;
    QHash<QString, QPoint> m_panels; // title → top-left
};

} // namespace quorvel
