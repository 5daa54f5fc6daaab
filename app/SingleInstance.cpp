#include "app/SingleInstance.h"

#include "support/Logging.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

/// The peer runs as this user. The socket's folder is private already; this holds should that
/// ever not be so.
bool peerIsThisUser(const QLocalSocket *socket)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    const int fd = int(socket->socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
        return false;
    return credentials.uid == getuid();
}

/// An abstract address ("@name") lives in no folder: anyone may bind it, so both ends check the
/// peer's user.
bool isAbstract(const QString &name)
{
    return name.startsWith(u'@');
}

void prepare(QLocalSocket &socket, const QString &name)
{
    if (isAbstract(name))
        socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.setServerName(isAbstract(name) ? name.mid(1) : name);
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
    QStringList folders;
    // The runtime folder as the session set it; Qt's stand-in for a missing one is a guessable
    // name in the shared temporary folder, which is never used.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime))
        folders << runtime;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (QDir::isAbsolutePath(cache)) {
        const QString own = cache + QStringLiteral("/Quorvel/instance");
        QDir().mkpath(cache + QStringLiteral("/Quorvel"));
        // Made private from the start; an existing folder is checked as it is, never loosened or tightened.
        ::mkdir(QFile::encodeName(own).constData(), 0700);
        folders << own;
    }
    return serverNameIn(folders, getuid());
}

std::optional<QString> SingleInstance::folderRefusal(const QString &folder, uint owner)
{
    struct stat info {
    };
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
        return QStringLiteral("it cannot be read (%1)").arg(QString::fromLocal8Bit(strerror(errno)));
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("it is not a folder");
    if (info.st_uid != owner)
        return QStringLiteral("it belongs to user %1").arg(info.st_uid);
    if (info.st_mode & (S_IRWXG | S_IRWXO))
        return QStringLiteral("others may enter it (mode %1)").arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return std::nullopt;
}

QString SingleInstance::serverNameIn(const QStringList &folders, uint owner)
{
    for (const QString &folder : folders) {
        const QString name = folder + QStringLiteral("/quorvel.socket");
        std::optional<QString> refusal = folderRefusal(folder, owner);
        if (!refusal && QFile::encodeName(name).size() >= qsizetype(sizeof(sockaddr_un::sun_path)))
            refusal = QStringLiteral("its path is too long for a socket");
        if (!refusal)
            return name;
        qCWarning(lcSingleInstance).noquote()
            << "Not placing the single-instance socket in" << folder << "because" << *refusal;
    }
    // Without a private folder the instance is still found: at an abstract address named after
    // this user and the folders refused, so the same session finds it and another HOME does not.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(folders.join(u'\n').toUtf8());
    const QString name =
        QStringLiteral("@quorvel-%1-%2").arg(owner).arg(QString::fromLatin1(hash.result().toHex().left(16)));
    qCWarning(lcSingleInstance).noquote() << "No private folder for the single-instance socket; using the abstract "
                                             "address"
                                          << name;
    return name;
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
    if (m_name.isEmpty())
        return false;
    QLocalSocket socket;
    prepare(socket, m_name);
    socket.connectToServer();
    if (!socket.waitForConnected(500))
        return false;
    if (!peerIsThisUser(&socket)) {
        qCWarning(lcSingleInstance) << "The single-instance socket is held by another user; not handing anything over";
        socket.abort();
        return false;
    }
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
    if (m_name.isEmpty())
        return false;
    m_server = new QLocalServer(this);
    if (isAbstract(m_name)) {
        m_server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    } else {
        // Nobody answered: a socket file left by a crashed instance is stale.
        QLocalServer::removeServer(m_name);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
    }
    if (!m_server->listen(isAbstract(m_name) ? m_name.mid(1) : m_name)) {
        // An abstract address taken by another user: this start cannot be found by later ones.
        qCWarning(lcSingleInstance) << "Could not listen for other starts:" << m_server->errorString();
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection())
            serve(socket);
    });
    return true;
}

bool SingleInstance::waitUntilReleased(int timeoutMs)
{
    if (m_name.isEmpty())
        return true;
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        QLocalSocket socket;
        prepare(socket, m_name);
        socket.connectToServer();
        const bool answered = socket.waitForConnected(250);
        const QLocalSocket::LocalSocketError error = socket.error();
        socket.abort();
        // Nobody listens (the file is gone, or left by an instance that died): the socket is free.
        if (!answered && (error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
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
