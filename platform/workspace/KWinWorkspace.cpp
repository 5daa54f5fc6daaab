#include "platform/workspace/KWinWorkspace.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

namespace quorvel {

Q_LOGGING_CATEGORY(lcKWinWorkspace, "com.quorvel.Platform.KWinWorkspace", QtInfoMsg)

namespace {
const QString kwinService = QStringLiteral("org.kde.KWin");
const QString scriptingInterface = QStringLiteral("org.kde.kwin.Scripting");

// Plasma 6 names the signal windowActivated, Plasma 5 clientActivated. Values travel as text.
const char scriptTemplate[] = R"(function report(w) {
    callDBus("%1", "%2", "com.quorvel.FrontWindow", "report",
             w ? String(w.resourceClass) : "", w ? String(w.pid) : "", w ? String(w.desktopFileName || "") : "");
}
if (workspace.windowActivated) {
    workspace.windowActivated.connect(report);
    report(workspace.activeWindow);
} else {
    workspace.clientActivated.connect(report);
    report(workspace.activeClient);
}
)";

QString processNameOf(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (pid <= 0 || !comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}
} // namespace

std::unique_ptr<KWinWorkspace> KWinWorkspace::open(QDBusConnection bus, std::shared_ptr<Workspace> fallback)
{
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kwinService))
        return nullptr;
    std::unique_ptr<KWinWorkspace> workspace(new KWinWorkspace(std::move(bus), std::move(fallback)));
    if (!workspace->loadScript())
        return nullptr;
    return workspace;
}

KWinWorkspace::KWinWorkspace(QDBusConnection bus, std::shared_ptr<Workspace> fallback)
    : m_bus(std::move(bus))
    , m_fallback(std::move(fallback))
{ }

KWinWorkspace::~KWinWorkspace()
{
    if (m_bus.isConnected()) {
        QDBusMessage unload = QDBusMessage::createMethodCall(kwinService, QStringLiteral("/Scripting"),
                                                             scriptingInterface, QStringLiteral("unloadScript"));
        unload << scriptName;
        m_bus.call(unload, QDBus::NoBlock);
        m_bus.unregisterObject(objectPath);
    }
}

bool KWinWorkspace::loadScript()
{
    if (!m_scriptDir.isValid() || !m_bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots)) {
        qCWarning(lcKWinWorkspace) << "Could not offer the front-window object on the session bus";
        return false;
    }
    const QString path = m_scriptDir.filePath(QStringLiteral("front-window.js"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QString::fromLatin1(scriptTemplate).arg(m_bus.baseService(), objectPath).toUtf8()) < 0)
        return false;
    file.close();
    // A script of an earlier run (which crashed) is replaced.
    QDBusMessage unload = QDBusMessage::createMethodCall(kwinService, QStringLiteral("/Scripting"), scriptingInterface,
                                                         QStringLiteral("unloadScript"));
    unload << scriptName;
    m_bus.call(unload, QDBus::Block, 2000);
    QDBusMessage load = QDBusMessage::createMethodCall(kwinService, QStringLiteral("/Scripting"), scriptingInterface,
                                                       QStringLiteral("loadScript"));
    load << path << scriptName;
    const QDBusMessage loaded = m_bus.call(load, QDBus::Block, 2000);
    if (loaded.type() != QDBusMessage::ReplyMessage || loaded.arguments().size() != 1 ||
        loaded.arguments().first().userType() != QMetaType::Int || loaded.arguments().first().toInt() < 0) {
        qCWarning(lcKWinWorkspace) << "KWin did not load the front-window script:" << loaded.errorMessage();
        return false;
    }
    const int id = loaded.arguments().first().toInt();
    // Plasma 6 and 5 publish the loaded script under different paths.
    for (const QString &scriptPath : {QStringLiteral("/Scripting/Script%1").arg(id), QStringLiteral("/%1").arg(id)}) {
        const QDBusMessage run =
            m_bus.call(QDBusMessage::createMethodCall(kwinService, scriptPath, QStringLiteral("org.kde.kwin.Script"),
                                                      QStringLiteral("run")),
                       QDBus::Block, 2000);
        if (run.type() == QDBusMessage::ReplyMessage) {
            qCInfo(lcKWinWorkspace) << "KWin reports the front window";
            return true;
        }
    }
    qCWarning(lcKWinWorkspace) << "KWin did not run the front-window script";
    return false;
}

void KWinWorkspace::report(const QString &resourceClass, const QString &pid, const QString &desktopFile)
{
    // Only KWin may say which window is in front.
    if (calledFromDBus()) {
        const QString owner = m_bus.interface() ? m_bus.interface()->serviceOwner(kwinService).value() : QString();
        if (owner.isEmpty() || message().service() != owner) {
            qCWarning(lcKWinWorkspace) << "Ignored a front-window report from" << message().service();
            return;
        }
    }
    m_reported = true;
    if (resourceClass.isEmpty() && desktopFile.isEmpty()) {
        m_front.reset();
        return;
    }
    RunningApplication app;
    bool ok = false;
    const qint64 processId = pid.toLongLong(&ok);
    app.processIdentifier = ok && processId > 0 ? processId : 0;
    const QString id = desktopFile.isEmpty() ? resourceClass : desktopFile;
    app.bundleIdentifier = id;
    app.localizedName = resourceClass.isEmpty() ? id : resourceClass;
    app.processName = processNameOf(app.processIdentifier);
    m_front = app;
}

std::optional<RunningApplication> KWinWorkspace::frontmostApplication()
{
    if (m_reported && m_front)
        return m_front;
    return m_fallback ? m_fallback->frontmostApplication() : std::nullopt;
}

bool KWinWorkspace::activate(const RunningApplication &application)
{
    // The window that was in front is asked for nothing; X11 windows are raised by X11.
    return m_fallback ? m_fallback->activate(application) : false;
}

bool KWinWorkspace::isTerminated(const RunningApplication &application)
{
    if (application.processIdentifier > 0)
        return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(application.processIdentifier));
    return m_fallback ? m_fallback->isTerminated(application) : false;
}

} // namespace quorvel
