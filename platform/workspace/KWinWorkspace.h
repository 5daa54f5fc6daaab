#pragma once

#include "platform/workspace/Workspace.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QTemporaryDir>

#include <memory>

namespace quorvel {

/// The front window on Plasma (Wayland): a small KWin script, loaded through KWin's scripting
/// interface on the session bus, reports every window activation back to this object, which
/// accepts reports from KWin alone. Until the first report, and for the rest, it answers as
/// UnknownFrontWorkspace does. Main thread only.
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

    /// None when KWin is not on the bus or refuses the script.
    static std::unique_ptr<KWinWorkspace> open(QDBusConnection bus, std::shared_ptr<Workspace> fallback);
    ~KWinWorkspace() override;

    std::optional<RunningApplication> frontmostApplication() override;
    bool activate(const RunningApplication &application) override;
    bool isTerminated(const RunningApplication &application) override;

public Q_SLOTS:
    /// From the script: the active window's class, process id and desktop file ("" for none).
    Q_SCRIPTABLE void report(const QString &resourceClass, const QString &pid, const QString &desktopFile);

private:
    KWinWorkspace(QDBusConnection bus, std::shared_ptr<Workspace> fallback);
    bool loadScript();

    QDBusConnection m_bus;
    std::shared_ptr<Workspace> m_fallback;
    QTemporaryDir m_scriptDir;
    std::optional<RunningApplication> m_front;
    bool m_reported = false;
};

} // namespace quorvel
