#pragma once

// A tiny HTTPS/1.1 model hub on 127.0.0.1 for tests, with a certificate authority made per run. It
// speaks the hub's protocol: the tree listing of a repository at a revision (large files with their
// SHA-256, small ones with their git blob id, pages joined by Link headers), the commit a branch is
// at, and files by revision, large ones answered with a redirect to another host name ("localhost")
// that serves ranges.

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

inline const QString kRevision = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

inline QByteArray pattern(qsizetype size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + seed) % 251);
    return bytes;
}

inline QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

/// git's id of a blob: sha1("blob <size>\0" + content).
inline QString gitBlobId(const QByteArray &bytes)
{
    const QByteArray blob = "blob " + QByteArray::number(bytes.size()) + '\0' + bytes;
    return QString::fromLatin1(QCryptographicHash::hash(blob, QCryptographicHash::Sha1).toHex());
}

/// One file of a repository as the hub keeps it: in large-file storage (`lfs`) or in git itself.
struct HubFile {
    QString path;
    QByteArray bytes;
    bool lfs = false;
};

/// A tiny HTTPS/1.1 server on 127.0.0.1 serving scripted answers, one request per connection.
class LoopbackHubServer : public QTcpServer
{
public:
    struct Route {
        QByteArray body;
        int status = 200; ///< answered to every request (unless a range is honoured)
        int rangeStatus = 0; ///< when set, answered to ranged requests instead
        bool ignoreRange = false; ///< answer a ranged request with 200 and the whole body
        qint64 cutAfter = -1; ///< close the connection after this many body bytes
        qint64 generatedSize = -1; ///< stream this many bytes instead of `body`
        QByteArray location; ///< answer 302 to this address
        bool endlessHead = false; ///< send header lines for as long as the client reads them
        QByteArray headers; ///< extra header lines ("Name: value\r\n")
        int dripEveryMs = 0; ///< when set, send the body one byte at a time at this interval
        /// When set, the answer waits until this file exists; "<file>.held" is made when one waits.
        QString holdUntil;
    };
    struct Seen {
        QString path;
        QByteArray range;
        int status = 0;
        QByteArray host;
    };

    QSslCertificate certificate;
    QSslKey key;
    QHash<QString, Route> routes; // keyed by the request path as sent
    QList<Seen> seen;
    qint64 lastBodyBytesSent = 0;

    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(serverPort()); }
    /// The same server under another host name, where large files are served from.
    QString storageBase() const { return QStringLiteral("https://localhost:%1").arg(serverPort()); }
    QString pathOf(const QString &file) const { return pathOf(QStringLiteral("org/repo"), kRevision, file); }
    static QString pathOf(const QString &repo, const QString &revision, const QString &file)
    {
        return u'/' + repo + QStringLiteral("/resolve/") + revision + u'/' + encoded(file);
    }
    static QString treePathOf(const QString &repo, const QString &revision)
    {
        return QStringLiteral("/api/models/") + repo + QStringLiteral("/tree/") + revision +
               QStringLiteral("?recursive=true");
    }
    static QString revisionPathOf(const QString &repo, const QString &branch = QStringLiteral("main"))
    {
        return QStringLiteral("/api/models/") + repo + QStringLiteral("/revision/") + branch;
    }
    /// Where the bytes of a published file are served (for a large file, behind the redirect).
    QString contentPathOf(const QString &file) const
    {
        return contentPathOf(QStringLiteral("org/repo"), kRevision, file);
    }
    QString contentPathOf(const QString &repo, const QString &revision, const QString &file) const
    {
        return m_content.value(repo + u'@' + revision + u'/' + file, pathOf(repo, revision, file));
    }
    /// Final answers (redirects left out) for a file of org/repo at kRevision.
    QList<Seen> requestsFor(const QString &file) const
    {
        QList<Seen> result;
        for (const auto &s : seen)
            if ((s.path == pathOf(file) || s.path == contentPathOf(file)) && s.status != 302)
                result.append(s);
        return result;
    }
    /// Requests for files (the API's answers left out).
    QList<Seen> fileRequests() const
    {
        QList<Seen> result;
        for (const auto &s : seen)
            if (!s.path.startsWith(u"/api/"))
                result.append(s);
        return result;
    }
    /// Requests for the API (file lists and revisions).
    QList<Seen> apiRequests() const
    {
        QList<Seen> result;
        for (const auto &s : seen)
            if (s.path.startsWith(u"/api/"))
                result.append(s);
        return result;
    }

    /// Serves `files` of `repo` at `revision`: its tree listing (split into pages of `pageSize`
    /// entries when given) and each file by revision, large ones through a redirect.
    void publish(const QString &repo, const QString &revision, const QList<HubFile> &files, int pageSize = 0)
    {
        QJsonArray entries;
        QSet<QString> folders;
        for (const HubFile &file : files) {
            const QString path = pathOf(repo, revision, file.path);
            QJsonObject entry{{"type", "file"}, {"path", file.path}, {"size", double(file.bytes.size())}};
            if (file.lfs) {
                const QString sha = sha256(file.bytes);
                const QByteArray pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + sha.toLatin1() +
                                           "\nsize " + QByteArray::number(file.bytes.size()) + "\n";
                entry["oid"] = gitBlobId(pointer);
                entry["lfs"] = QJsonObject{{"oid", sha}, {"size", double(file.bytes.size())},
                                           {"pointerSize", double(pointer.size())}};
                const QString stored = QStringLiteral("/storage/") + repo + u'/' + sha;
                routes[path] = Route{};
                routes[path].location = (storageBase() + stored).toLatin1();
                routes[stored] = Route{};
                routes[stored].body = file.bytes;
                m_content[repo + u'@' + revision + u'/' + file.path] = stored;
            } else {
                entry["oid"] = gitBlobId(file.bytes);
                routes[path] = Route{};
                routes[path].body = file.bytes;
                m_content.remove(repo + u'@' + revision + u'/' + file.path);
            }
            const qsizetype slash = file.path.lastIndexOf(u'/');
            if (slash > 0 && !folders.contains(file.path.left(slash))) {
                folders.insert(file.path.left(slash));
                entries.append(QJsonObject{{"type", "directory"}, {"path", file.path.left(slash)}, {"size", 0},
                                           {"oid", gitBlobId(file.path.toUtf8())}});
            }
            entries.append(entry);
        }
        const QString tree = treePathOf(repo, revision);
        const int size = pageSize > 0 ? pageSize : int(std::max<qsizetype>(1, entries.size()));
        for (int start = 0, page = 0; start == 0 || start < entries.size(); start += size, ++page) {
            QJsonArray slice;
            for (int i = start; i < std::min<int>(start + size, int(entries.size())); ++i)
                slice.append(entries[i]);
            const QString here = page == 0 ? tree : tree + QStringLiteral("&cursor=%1").arg(page);
            routes[here] = Route{};
            routes[here].body = QJsonDocument(slice).toJson(QJsonDocument::Compact);
            if (start + size < entries.size())
                routes[here].headers = "Link: <" + (base() + tree + QStringLiteral("&cursor=%1").arg(page + 1)).toLatin1() +
                                       ">; rel=\"next\"\r\n";
        }
    }
    /// Points `branch` of `repo` at `commit` (answered by the revision API).
    void setBranch(const QString &repo, const QString &commit, const QString &branch = QStringLiteral("main"))
    {
        routes[revisionPathOf(repo, branch)] = Route{};
        routes[revisionPathOf(repo, branch)].body =
            QJsonDocument(QJsonObject{{"id", repo}, {"sha", commit}}).toJson(QJsonDocument::Compact);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(certificate);
        socket->setPrivateKey(key);
        auto request = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, request] {
            request->append(socket->readAll());
            const qsizetype end = request->indexOf("\r\n\r\n");
            if (end < 0 || socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            answer(socket, request->left(end));
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QSslSocket::errorOccurred, socket,
                [socket](QAbstractSocket::SocketError) { socket->abort(); });
        socket->startServerEncryption();
    }

private:
    QHash<QString, QString> m_content; // "repo@revision/path" -> where a large file's bytes are served

    static QString encoded(const QString &file)
    {
        return QString::fromLatin1(QUrl::toPercentEncoding(file, "/!$&'()*+,;=:@"));
    }

    void answer(QSslSocket *socket, const QByteArray &head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        const QString path = QString::fromLatin1(requestLine.value(1));
        QByteArray range;
        QByteArray host;
        for (const auto &line : lines) {
            if (line.toLower().startsWith("range:"))
                range = line.mid(6).trimmed();
            if (line.toLower().startsWith("host:"))
                host = line.mid(5).trimmed();
        }
        Seen seenRequest{path, range, 0, host};
        const auto found = routes.constFind(path);
        if (found == routes.constEnd()) {
            seenRequest.status = 404;
            seen.append(seenRequest);
            send(socket, 404, {}, {}, 0);
            return;
        }
        const Route &route = *found;
        if (!route.holdUntil.isEmpty() && !QFileInfo::exists(route.holdUntil)) {
            QFile held(route.holdUntil + QStringLiteral(".held"));
            if (held.open(QIODevice::WriteOnly))
                held.close();
            QTimer::singleShot(50, socket, [this, socket, head] { answer(socket, head); });
            return;
        }
        if (route.endlessHead) {
            seenRequest.status = 200;
            seen.append(seenRequest);
            endlessHead(socket);
            return;
        }
        if (!route.location.isEmpty()) {
            seenRequest.status = 302;
            seen.append(seenRequest);
            send(socket, 302, "Location: " + route.location + "\r\n", {}, 0);
            return;
        }
        int status = route.status;
        if (!range.isEmpty() && route.rangeStatus)
            status = route.rangeStatus;
        if (status != 200 && status != 206) {
            seenRequest.status = status;
            seen.append(seenRequest);
            send(socket, status, {}, {}, 0);
            return;
        }
        QByteArray body = route.body;
        QByteArray extra;
        if (!range.isEmpty() && !route.ignoreRange && range.startsWith("bytes=")) {
            const qint64 from = range.mid(6, range.indexOf('-') - 6).toLongLong();
            extra = "Content-Range: bytes " + QByteArray::number(from) + "-" + QByteArray::number(body.size() - 1) +
                    "/" + QByteArray::number(body.size()) + "\r\n";
            body = body.mid(from);
            status = 206;
        }
        seenRequest.status = status;
        seen.append(seenRequest);
        if (route.generatedSize >= 0) {
            stream(socket, route.generatedSize);
            return;
        }
        if (route.dripEveryMs > 0) {
            drip(socket, status, extra + route.headers, body, route.dripEveryMs);
            return;
        }
        send(socket, status, extra + route.headers, body, route.cutAfter);
    }

    void send(QSslSocket *socket, int status, const QByteArray &extra, const QByteArray &body, qint64 cutAfter)
    {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Answer\r\n" + extra +
                         "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
        out += cutAfter >= 0 ? body.left(cutAfter) : body;
        socket->write(out);
        socket->disconnectFromHost();
    }

    // Sends a status line and then header lines that never end, as fast as the client takes them.
    void endlessHead(QSslSocket *socket)
    {
        socket->write("HTTP/1.1 200 OK\r\n");
        auto pump = [socket] {
            const QByteArray line = "X-Filler: " + QByteArray(1000, 'x') + "\r\n";
            while (socket->state() == QAbstractSocket::ConnectedState &&
                   socket->encryptedBytesToWrite() + socket->bytesToWrite() < 65536)
                socket->write(line);
        };
        connect(socket, &QSslSocket::encryptedBytesWritten, socket, pump);
        pump();
    }

    // Sends the head at once and then the body a byte at a time, for as long as the client stays.
    void drip(QSslSocket *socket, int status, const QByteArray &extra, const QByteArray &body, int everyMs)
    {
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " Answer\r\n" + extra +
                      "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n");
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [socket, body, sent, timer] {
            if (*sent >= body.size() || socket->state() != QAbstractSocket::ConnectedState) {
                timer->stop();
                return;
            }
            socket->write(body.mid((*sent)++, 1));
        });
        timer->start(everyMs);
    }

    // Sends a large body piece by piece, only as fast as the client takes it.
    void stream(QSslSocket *socket, qint64 size)
    {
        lastBodyBytesSent = 0;
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) +
                      "\r\nConnection: close\r\n\r\n");
        auto pump = [this, socket, size] {
            while (lastBodyBytesSent < size && socket->encryptedBytesToWrite() + socket->bytesToWrite() < 65536) {
                const qint64 piece = std::min<qint64>(16384, size - lastBodyBytesSent);
                socket->write(QByteArray(piece, 'x'));
                lastBodyBytesSent += piece;
            }
            if (lastBodyBytesSent >= size)
                socket->disconnectFromHost();
        };
        connect(socket, &QSslSocket::encryptedBytesWritten, socket, pump);
        pump();
    }
};

/// Makes a CA and a server certificate it signs for 127.0.0.1 (openssl CLI) in `dir`, installs
/// them in `server` and starts it; `clientTls` then trusts that CA only.
inline bool startWithTestAuthority(LoopbackHubServer &server, const QString &dir, QSslConfiguration &clientTls)
{
    auto openssl = [&dir](const QStringList &arguments) {
        QProcess process;
        process.setWorkingDirectory(dir);
        process.start(QStringLiteral("openssl"), arguments);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    };
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    if (!openssl(QStringList{"req", "-x509"} + ec +
                 QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quorvel Test CA",
                             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"}))
        return false;
    if (!openssl(QStringList{"req"} + ec +
                 QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}))
        return false;
    QFile ext(dir + "/ext.cnf");
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    ext.close();
    if (!openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                  "server.pem", "-days", "2", "-extfile", "ext.cnf"}))
        return false;

    const auto ca = QSslCertificate::fromPath(dir + "/ca.pem");
    QFile keyFile(dir + "/server.key");
    if (ca.size() != 1 || !keyFile.open(QIODevice::ReadOnly))
        return false;
    server.certificate = QSslCertificate::fromPath(dir + "/server.pem").value(0);
    server.key = QSslKey(keyFile.readAll(), QSsl::Ec);
    if (server.certificate.isNull() || server.key.isNull() || !server.listen(QHostAddress::LocalHost))
        return false;
    clientTls = QSslConfiguration::defaultConfiguration();
    clientTls.setCaCertificates(ca); // trust this authority only
    return true;
}

} // namespace
