#include "app/SingleInstance.h"

#include "support/Logging.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

QUORVEL_DECLARE_LOG(lcSingleInstance)
QUORVEL_LOG(lcSingleInstance, "QuorvelApp", "SingleInstance")

namespace quorvel {

namespace {
// A request is one short word and a newline; anything longer is not ours.
constexpr qint64 maxRequestBytes = 64;
const QByteArray acceptedReply = QByteArrayLiteral("ok\n");
const QByteArray refusedReply = QByteArrayLiteral("refused\n");

struct VerbEntry {
    SingleInstance::Action action;
    const char *word;
};
constexpr VerbEntry verbs[] = {
    {SingleInstance::Action::activate, "activate"}, {SingleInstance::Action::toggle, "toggle"},
    {SingleInstance::Action::start, "start"},       {SingleInstance::Action::stop, "stop"},
    {SingleInstance::Action::cancel, "cancel"},
};

/// The peer runs as this user. The socket's folder is private already; this also holds where
/// the runtime folder is missing and the socket lives in the shared abstract namespace.
bool peerIsThisUser(const QLocalSocket *socket)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    const int fd = int(socket->socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
        return false;
    return credentials.uid == getuid();
}
} // namespace

QByteArray SingleInstance::verb(Action action)
{
    for (const VerbEntry &entry : verbs) {
        if (entry.action == action)
            return QByteArray(entry.word);
    }
    return {};
}

std::optional<SingleInstance::Action> SingleInstance::actionFromVerb(QByteArrayView word)
{
    for (const VerbEntry &entry : verbs) {
        if (word == entry.word)
            return entry.action;
    }
    return std::nullopt;
}

SingleInstance::SingleInstance(QString serverName, QObject *parent)
    : QObject(parent)
    , m_name(std::move(serverName))
{ }

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultServerName()
{
    // The runtime folder is private to the user (mode 0700), so only the user's own processes reach it.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty())
        return runtime + QStringLiteral("/quorvel.socket");
    return QStringLiteral("quorvel-%1").arg(getuid());
}

bool SingleInstance::claim(Action action)
{
    if (handOver(action))
        return false;
    listen();
    return true;
}

bool SingleInstance::handOver(Action action)
{
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(500))
        return false;
    socket.write(verb(action) + '\n');
    socket.waitForBytesWritten(500);
    // An instance busy for a moment still acts on the request later; only a refusal is an error.
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() < maxRequestBytes && socket.waitForReadyRead(3000))
        reply += socket.read(maxRequestBytes);
    socket.disconnectFromServer();
    if (reply == refusedReply)
        qCWarning(lcSingleInstance) << "The running Quorvel refused the request" << verb(action);
    else if (action == Action::activate)
        qCInfo(lcSingleInstance) << "Quorvel is already running; asked it to show its window";
    else
        qCInfo(lcSingleInstance) << "Handed" << verb(action) << "to the running Quorvel";
    return true;
}

bool SingleInstance::listen()
{
    // Nobody answered: a socket file left by a crashed instance is stale.
    QLocalServer::removeServer(m_name);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_name)) {
        qCWarning(lcSingleInstance) << "Could not listen for other starts:" << m_server->errorString();
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection())
            serve(socket);
    });
    return true;
}

void SingleInstance::serve(QLocalSocket *socket)
{
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsThisUser(socket)) {
        qCWarning(lcSingleInstance) << "Ignored a request from another user";
        socket->abort();
        socket->deleteLater();
        return;
    }
    // A peer that connects and says nothing is dropped after a while.
    QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (socket->bytesAvailable() > maxRequestBytes || !socket->canReadLine()) {
            if (socket->bytesAvailable() > maxRequestBytes) {
                qCWarning(lcSingleInstance) << "Dropped an oversized request";
                socket->abort();
            }
            return;
        }
        const QByteArray line = socket->readLine(maxRequestBytes + 1).chopped(1);
        const std::optional<Action> action = actionFromVerb(line);
        if (!action) {
            qCWarning(lcSingleInstance) << "Refused an unknown request";
            socket->write(refusedReply);
            socket->disconnectFromServer();
            return;
        }
        socket->write(acceptedReply);
        socket->flush();
        socket->disconnectFromServer();
        qCInfo(lcSingleInstance) << "Another start asked for" << verb(*action);
        if (*action == Action::activate)
            Q_EMIT activationRequested();
        else
            Q_EMIT actionRequested(*action);
    });
}

} // namespace quorvel
