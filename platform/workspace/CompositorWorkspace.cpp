#include "platform/workspace/CompositorWorkspace.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QtEndian>

#include <cstring>

namespace quorvel {

Q_LOGGING_CATEGORY(lcCompositorWorkspace, "com.quorvel.Platform.Workspace", QtInfoMsg)

namespace {
constexpr quint32 swayRunCommand = 0;
constexpr quint32 swayGetTree = 4;
const QByteArray swayMagic = QByteArrayLiteral("i3-ipc");
// A tree of a busy desktop is a few hundred kilobytes; anything far larger is not an answer.
constexpr qint64 maxAnswerBytes = 32 * 1024 * 1024;
constexpr int ipcTimeoutMs = 1000;

QString processNameOf(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (pid <= 0 || !comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

bool readExactly(QLocalSocket &socket, qint64 size, QByteArray &out)
{
    out.clear();
    while (out.size() < size) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(ipcTimeoutMs))
            return false;
        out += socket.read(size - out.size());
    }
    return true;
}
} // namespace

std::unique_ptr<CompositorWorkspace> CompositorWorkspace::open(const QProcessEnvironment &environment)
{
    const QString sway = environment.value(QStringLiteral("SWAYSOCK"), environment.value(QStringLiteral("I3SOCK")));
    if (!sway.isEmpty())
        return std::make_unique<CompositorWorkspace>(Protocol::sway, sway);
    const QString signature = environment.value(QStringLiteral("HYPRLAND_INSTANCE_SIGNATURE"));
    if (!signature.isEmpty() && !signature.contains(QLatin1Char('/'))) {
        QString path = environment.value(QStringLiteral("XDG_RUNTIME_DIR")) +
                       QStringLiteral("/hypr/%1/.socket.sock").arg(signature);
        if (!QFileInfo::exists(path))
            path = QStringLiteral("/tmp/hypr/%1/.socket.sock").arg(signature);
        return std::make_unique<CompositorWorkspace>(Protocol::hyprland, path);
    }
    return nullptr;
}

CompositorWorkspace::CompositorWorkspace(Protocol protocol, QString socketPath)
    : m_protocol(protocol)
    , m_socket(std::move(socketPath))
{ }

std::optional<QByteArray> CompositorWorkspace::swayRequest(quint32 type, const QByteArray &payload)
{
    QLocalSocket socket;
    socket.connectToServer(m_socket);
    if (!socket.waitForConnected(ipcTimeoutMs))
        return std::nullopt;
    QByteArray message = swayMagic;
    quint32 header[2] = {quint32(payload.size()), type};
    message.append(reinterpret_cast<const char *>(header), sizeof(header));
    message += payload;
    socket.write(message);
    if (!socket.waitForBytesWritten(ipcTimeoutMs))
        return std::nullopt;
    QByteArray head;
    if (!readExactly(socket, swayMagic.size() + 8, head) || !head.startsWith(swayMagic))
        return std::nullopt;
    quint32 length = 0;
    std::memcpy(&length, head.constData() + swayMagic.size(), sizeof(length));
    if (length > maxAnswerBytes)
        return std::nullopt;
    QByteArray body;
    if (!readExactly(socket, length, body))
        return std::nullopt;
    return body;
}

std::optional<QByteArray> CompositorWorkspace::hyprlandRequest(const QByteArray &request)
{
    QLocalSocket socket;
    socket.connectToServer(m_socket);
    if (!socket.waitForConnected(ipcTimeoutMs))
        return std::nullopt;
    socket.write(request);
    if (!socket.waitForBytesWritten(ipcTimeoutMs))
        return std::nullopt;
    QByteArray answer;
    while (socket.waitForReadyRead(ipcTimeoutMs) || socket.bytesAvailable() > 0) {
        answer += socket.readAll();
        if (answer.size() > maxAnswerBytes)
            return std::nullopt;
        if (socket.state() != QLocalSocket::ConnectedState)
            break;
    }
    return answer;
}

std::optional<RunningApplication> CompositorWorkspace::focusedInSwayTree(const QJsonObject &tree)
{
    // Depth first through tiled and floating children; the focused leaf is the window.
    QList<QJsonObject> pending{tree};
    while (!pending.isEmpty()) {
        const QJsonObject node = pending.takeLast();
        const QString type = node.value(QStringLiteral("type")).toString();
        if (node.value(QStringLiteral("focused")).toBool() &&
            (type == QLatin1String("con") || type == QLatin1String("floating_con"))) {
            RunningApplication app;
            app.processIdentifier = node.value(QStringLiteral("pid")).toInteger();
            app.windowId = quint64(node.value(QStringLiteral("id")).toInteger());
            QString id = node.value(QStringLiteral("app_id")).toString();
            if (id.isEmpty())
                id = node.value(QStringLiteral("window_properties"))
                         .toObject()
                         .value(QStringLiteral("class"))
                         .toString();
            if (!id.isEmpty()) {
                app.bundleIdentifier = id;
                app.localizedName = id;
            }
            app.processName = processNameOf(app.processIdentifier);
            return app;
        }
        for (const char *key : {"nodes", "floating_nodes"}) {
            const QJsonArray children = node.value(QLatin1String(key)).toArray();
            for (const QJsonValue &child : children)
                pending.append(child.toObject());
        }
    }
    return std::nullopt;
}

std::optional<RunningApplication> CompositorWorkspace::hyprlandActiveWindow(const QJsonObject &window)
{
    const QString address = window.value(QStringLiteral("address")).toString();
    bool ok = false;
    const quint64 id = address.startsWith(QLatin1String("0x")) ? address.mid(2).toULongLong(&ok, 16) : 0;
    if (!ok)
        return std::nullopt;
    RunningApplication app;
    app.windowId = id;
    app.processIdentifier = window.value(QStringLiteral("pid")).toInteger();
    const QString cls = window.value(QStringLiteral("class")).toString();
    if (!cls.isEmpty()) {
        app.bundleIdentifier = cls;
        app.localizedName = cls;
    }
    app.processName = processNameOf(app.processIdentifier);
    return app;
}

std::optional<RunningApplication> CompositorWorkspace::frontmostApplication()
{
    if (m_protocol == Protocol::sway) {
        const auto tree = swayRequest(swayGetTree, {});
        if (!tree) {
            qCWarning(lcCompositorWorkspace) << "sway did not answer for its window tree";
            return std::nullopt;
        }
        return focusedInSwayTree(QJsonDocument::fromJson(*tree).object());
    }
    const auto window = hyprlandRequest("j/activewindow");
    if (!window) {
        qCWarning(lcCompositorWorkspace) << "Hyprland did not answer for its active window";
        return std::nullopt;
    }
    return hyprlandActiveWindow(QJsonDocument::fromJson(*window).object());
}

bool CompositorWorkspace::activate(const RunningApplication &application)
{
    if (application.windowId == 0)
        return false;
    if (m_protocol == Protocol::sway)
        return swayRequest(swayRunCommand, QStringLiteral("[con_id=%1] focus").arg(application.windowId).toUtf8())
            .has_value();
    return hyprlandRequest(
               QStringLiteral("dispatch focuswindow address:0x%1").arg(application.windowId, 0, 16).toUtf8())
        .has_value();
}

bool CompositorWorkspace::isTerminated(const RunningApplication &application)
{
    if (application.processIdentifier > 0)
        return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(application.processIdentifier));
    return application.windowId == 0;
}

namespace {
/// `text` as a regular expression matching it literally, with spaces left unescaped (neither
/// sway's nor Hyprland's expressions need them escaped).
QString literalPattern(const QString &text)
{
    QString pattern = QRegularExpression::escape(text);
    pattern.replace(QStringLiteral("\\ "), QStringLiteral(" "));
    return pattern;
}

/// A sway criterion matching the whole of `text`; empty when it holds a quote or bracket (the
/// names are this application's own, so that never happens in practice).
QString swayExact(const QString &text)
{
    if (text.isEmpty() || text.contains(QLatin1Char('"')) || text.contains(QLatin1Char(']')) ||
        text.contains(QLatin1Char('\\')))
        return {};
    return QStringLiteral("^%1$").arg(literalPattern(text));
}

QString swayCriteria(const QString &appId, const QString &title)
{
    const QString id = swayExact(appId);
    const QString name = swayExact(title);
    if (id.isEmpty() || name.isEmpty())
        return {};
    return QStringLiteral("[app_id=\"%1\" title=\"%2\"]").arg(id, name);
}
} // namespace

QByteArray CompositorWorkspace::swayPanelRules(const QString &appId, const QString &title, QPoint topLeft)
{
    const QString criteria = swayCriteria(appId, title);
    if (criteria.isEmpty())
        return {};
    // for_window acts when the window maps; no_focus keeps the map from taking the focus. The
    // commands are quoted: at run time a bare comma would end the rule and send the rest to the
    // focused window.
    return QStringLiteral("for_window %1 \"floating enable, sticky enable, border none, "
                          "move absolute position %2 px %3 px\"; no_focus %1")
        .arg(criteria)
        .arg(topLeft.x())
        .arg(topLeft.y())
        .toUtf8();
}

QByteArray CompositorWorkspace::hyprlandPanelRules(const QString &title, QPoint topLeft)
{
    if (title.isEmpty() || title.contains(QLatin1Char(';')) || title.contains(QLatin1Char(',')))
        return {};
    const QString match = QStringLiteral("title:^(%1)$").arg(literalPattern(title));
    QStringList rules;
    for (const QString &rule :
         {QStringLiteral("float"), QStringLiteral("nofocus"), QStringLiteral("pin"), QStringLiteral("noborder"),
          QStringLiteral("move %1 %2").arg(topLeft.x()).arg(topLeft.y())})
        rules << QStringLiteral("keyword windowrulev2 %1,%2").arg(rule, match);
    return (QStringLiteral("[[BATCH]]") + rules.join(QLatin1Char(';'))).toUtf8();
}

bool CompositorWorkspace::swayCommandSucceeded(const QByteArray &answer)
{
    const QJsonArray replies = QJsonDocument::fromJson(answer).array();
    if (replies.isEmpty())
        return false;
    for (const QJsonValue &reply : replies)
        if (!reply.toObject().value(QStringLiteral("success")).toBool())
            return false;
    return true;
}

bool CompositorWorkspace::keepPanelFloating(const QString &appId, const QString &title, QPoint topLeft)
{
    if (m_protocol == Protocol::sway) {
        const QByteArray rules = swayPanelRules(appId, title, topLeft);
        const auto answer = rules.isEmpty() ? std::nullopt : swayRequest(swayRunCommand, rules);
        const bool ok = answer && swayCommandSucceeded(*answer);
        if (!ok)
            qCWarning(lcCompositorWorkspace) << "sway did not take the rules for" << title
                                             << (answer ? QString::fromUtf8(*answer) : QStringLiteral("(no answer)"));
        return ok;
    }
    const QByteArray rules = hyprlandPanelRules(title, topLeft);
    return !rules.isEmpty() && hyprlandRequest(rules).has_value();
}

bool CompositorWorkspace::placePanel(const QString &appId, const QString &title, QPoint topLeft)
{
    if (m_protocol == Protocol::sway) {
        const QString criteria = swayCriteria(appId, title);
        if (criteria.isEmpty())
            return false;
        const auto answer = swayRequest(swayRunCommand, QStringLiteral("%1 move absolute position %2 px %3 px")
                                                            .arg(criteria)
                                                            .arg(topLeft.x())
                                                            .arg(topLeft.y())
                                                            .toUtf8());
        return answer && swayCommandSucceeded(*answer);
    }
    if (title.contains(QLatin1Char(',')) || title.contains(QLatin1Char(';')))
        return false;
    return hyprlandRequest(QStringLiteral("dispatch movewindowpixel exact %1 %2,title:^(%3)$")
                               .arg(topLeft.x())
                               .arg(topLeft.y())
                               .arg(literalPattern(title))
                               .toUtf8())
        .has_value();
}

UnknownFrontWorkspace::UnknownFrontWorkspace(std::shared_ptr<Workspace> x11)
    : m_x11(std::move(x11))
{ }

std::optional<RunningApplication> UnknownFrontWorkspace::frontmostApplication()
{
    if (m_x11) {
        if (auto app = m_x11->frontmostApplication())
            return app;
    }
    RunningApplication app;
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) &&
        QGuiApplication::applicationState() == Qt::ApplicationActive) {
        app.processIdentifier = QCoreApplication::applicationPid();
        app.processName = processNameOf(app.processIdentifier);
        return app;
    }
    if (!m_logged) {
        m_logged = true;
        qCInfo(lcCompositorWorkspace) << "This desktop does not tell which window is in front; it is taken "
                                         "for an application that is not a terminal (Ctrl+V)";
    }
    return app;
}

bool UnknownFrontWorkspace::activate(const RunningApplication &application)
{
    if (m_x11 && application.windowId != 0)
        return m_x11->activate(application);
    // The window in front is still the one that was; nothing can be asked.
    return false;
}

bool UnknownFrontWorkspace::isTerminated(const RunningApplication &application)
{
    if (m_x11 && application.windowId != 0)
        return m_x11->isTerminated(application);
    if (application.processIdentifier > 0)
        return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(application.processIdentifier));
    return false;
}

} // namespace quorvel
