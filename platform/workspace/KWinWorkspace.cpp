#include "platform/workspace/KWinWorkspace.h"

#include <QCoreApplication>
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

// Plasma 6 names the signals windowActivated/windowAdded, Plasma 5 clientActivated/clientAdded.
// Values travel as text. A window of this process is a panel when Quorvel gives an origin for its
// title; a panel is kept above, on every desktop, out of the task bar and the switcher, at that
// origin (asked again when its size changes), and an activation KWin gives it goes back to the
// window before, which is also the one reported.
const char scriptTemplate[] = R"(var service = "%1", path = "%2", iface = "com.quorvel.FrontWindow", ownPid = %3;
var panels = {};
var prior = {}; // for a window of this process: the one active before it
var before = null; // the last window activated that is no panel
function key(w) { return String(w.internalId); }
function report(w) {
    callDBus(service, path, iface, "report",
             w ? String(w.resourceClass) : "", w ? String(w.pid) : "", w ? String(w.desktopFileName || "") : "");
}
function active() { return workspace.windowActivated ? workspace.activeWindow : workspace.activeClient; }
function setActive(w) {
    if (workspace.windowActivated)
        workspace.activeWindow = w;
    else
        workspace.activeClient = w;
}
function place(w) {
    callDBus(service, path, iface, "panelOrigin", String(w.caption), function (origin) {
        var at = String(origin).split(" ");
        if (at.length != 2)
            return;
        panels[key(w)] = true;
        w.keepAbove = true;
        w.skipTaskbar = true;
        w.skipPager = true;
        w.skipSwitcher = true;
        w.onAllDesktops = true;
        var x = parseInt(at[0]), y = parseInt(at[1]), g = w.frameGeometry;
        if (g.x != x || g.y != y)
            w.frameGeometry = {x: x, y: y, width: g.width, height: g.height};
        // Activated before it was known as a panel: the window before it gets the activation back.
        if (before === w) {
            before = prior[key(w)] || null;
            if (before)
                setActive(before);
        }
    });
}
function watch(w) {
    if (!w || w.pid != ownPid)
        return;
    w.frameGeometryChanged.connect(function () { place(w); });
    place(w);
}
function forget(w) {
    if (!w)
        return;
    if (before === w)
        before = null;
    for (var k in prior)
        if (prior[k] === w)
            prior[k] = null;
    delete panels[key(w)];
    delete prior[key(w)];
}
function activated(w) {
    if (w && panels[key(w)]) {
        if (before)
            setActive(before);
        return;
    }
    if (w && w.pid == ownPid)
        prior[key(w)] = before;
    before = w;
    report(w);
}
(workspace.windowAdded || workspace.clientAdded).connect(watch);
(workspace.windowRemoved || workspace.clientRemoved).connect(forget);
var all = workspace.windowList ? workspace.windowList() : workspace.clientList();
for (var i = 0; i < all.length; ++i)
    watch(all[i]);
(workspace.windowActivated || workspace.clientActivated).connect(activated);
before = active();
report(before);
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
{
    m_reportWait.setSingleShot(true);
    m_reportWait.setInterval(reportWaitMs);
    connect(&m_reportWait, &QTimer::timeout, this, &KWinWorkspace::awaitReport);
}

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
        file.write(QString::fromLatin1(scriptTemplate)
                       .arg(m_bus.baseService(), objectPath, QString::number(QCoreApplication::applicationPid()))
                       .toUtf8()) < 0)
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
    if (!runScript(loaded.arguments().first().toInt())) {
        qCWarning(lcKWinWorkspace) << "KWin did not run the front-window script";
        return false;
    }
    return true;
}

bool KWinWorkspace::runScript(int id)
{
    // KWin 5.27 numbers a script by the length of its list, so after another one was unloaded
    // this number's object can be someone else's script: a reply to `run` proves nothing, the
    // script's first report does (awaitReport). Plasma 6 and 5 publish scripts at different paths.
    for (const QString &scriptPath : {QStringLiteral("/Scripting/Script%1").arg(id), QStringLiteral("/%1").arg(id)}) {
        const QDBusMessage run =
            m_bus.call(QDBusMessage::createMethodCall(kwinService, scriptPath, QStringLiteral("org.kde.kwin.Script"),
                                                      QStringLiteral("run")),
                       QDBus::Block, 2000);
        if (run.type() == QDBusMessage::ReplyMessage) {
            qCInfo(lcKWinWorkspace) << "KWin ran script" << id << "; waiting for the front-window script's report";
            m_runTries = 1;
            m_reportWait.start();
            return true;
        }
    }
    return false;
}

void KWinWorkspace::awaitReport()
{
    if (m_reported)
        return;
    if (m_runTries == 1) {
        // The number was another script's: start() runs every loaded script not running yet,
        // this one among them.
        qCWarning(lcKWinWorkspace) << "The front-window script did not report; asking KWin to start its loaded scripts";
        m_runTries = 2;
        m_bus.call(QDBusMessage::createMethodCall(kwinService, QStringLiteral("/Scripting"), scriptingInterface,
                                                  QStringLiteral("start")),
                   QDBus::NoBlock);
        m_reportWait.start();
        return;
    }
    qCWarning(lcKWinWorkspace) << "KWin runs no front-window script: the front window is unknown";
    m_unknown = true;
    Q_EMIT frontWindowUnknownChanged();
}

bool KWinWorkspace::fromKWin()
{
    if (!calledFromDBus())
        return true;
    const QString owner = m_bus.interface() ? m_bus.interface()->serviceOwner(kwinService).value() : QString();
    if (owner.isEmpty() || message().service() != owner) {
        qCWarning(lcKWinWorkspace) << "Ignored a front-window call from" << message().service();
        return false;
    }
    return true;
}

void KWinWorkspace::report(const QString &resourceClass, const QString &pid, const QString &desktopFile)
{
    // Only KWin may say which window is in front.
    if (!fromKWin())
        return;
    if (!m_reported) {
        qCInfo(lcKWinWorkspace) << "The front-window script reported from KWin";
        m_reportWait.stop();
        if (m_unknown) {
            m_unknown = false;
            Q_EMIT frontWindowUnknownChanged();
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

QString KWinWorkspace::panelOrigin(const QString &title)
{
    if (!fromKWin())
        return {};
    const auto found = m_panels.constFind(title);
    if (found == m_panels.cend())
        return {};
    return QStringLiteral("%1 %2").arg(found->x()).arg(found->y());
}

bool KWinWorkspace::keepPanelFloating(const QString &, const QString &title, QPoint topLeft)
{
    // The script asks for the origin when the window appears and whenever its size changes.
    m_panels.insert(title, topLeft);
    return true;
}

bool KWinWorkspace::placePanel(const QString &appId, const QString &title, QPoint topLeft)
{
    return keepPanelFloating(appId, title, topLeft);
}

bool KWinWorkspace::isTerminated(const RunningApplication &application)
{
    if (application.processIdentifier > 0)
        return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(application.processIdentifier));
    return m_fallback ? m_fallback->isTerminated(application) : false;
}

} // namespace quorvel
