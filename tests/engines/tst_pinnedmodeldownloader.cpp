#include "SharedCore/engines/PinnedModelDownloader.h"
#include "SharedCore/support/Async.h"
#include "SharedCore/support/Errors.h"
#include "TestTasks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace quorvel;
using namespace std::chrono_literals;
using Downloader = PinnedModelDownloader;
using Kind = PinnedModelDownloader::ErrorKind;

namespace {

const QString kRevision = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

QByteArray pattern(qsizetype size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + seed) % 251);
    return bytes;
}

QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

/// A tiny HTTPS/1.1 server on 127.0.0.1 serving scripted answers, one request per connection.
class LoopbackHubServer : public QTcpServer
{
    Q_OBJECT
public:
    struct Route {
        QByteArray body;
        int status = 200; ///< answered to every request (unless a range is honoured)
        int rangeStatus = 0; ///< when set, answered to ranged requests instead
        bool ignoreRange = false; ///< answer a ranged request with 200 and the whole body
        qint64 cutAfter = -1; ///< close the connection after this many body bytes
        qint64 generatedSize = -1; ///< stream this many bytes instead of `body`
        QByteArray location; ///< answer 302 to this address
    };
    struct Seen {
        QString path;
        QByteArray range;
        int status = 0;
    };

    QSslCertificate certificate;
    QSslKey key;
    QHash<QString, Route> routes; // keyed by the request path as sent
    QList<Seen> seen;
    qint64 lastBodyBytesSent = 0;

    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(serverPort()); }
    QString pathOf(const QString &file) const
    {
        return QStringLiteral("/org/repo/resolve/") + kRevision + u'/' + file;
    }
    QList<Seen> requestsFor(const QString &file) const
    {
        QList<Seen> result;
        for (const auto &s : seen)
            if (s.path == pathOf(file))
                result.append(s);
        return result;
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
        connect(socket, &QSslSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError) {
            socket->abort();
        });
        socket->startServerEncryption();
    }

private:
    void answer(QSslSocket *socket, const QByteArray &head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        const QString path = QString::fromLatin1(requestLine.value(1));
        QByteArray range;
        for (const auto &line : lines) {
            if (line.toLower().startsWith("range:"))
                range = line.mid(6).trimmed();
        }
        Seen seenRequest{path, range, 0};
        const auto found = routes.constFind(path);
        if (found == routes.constEnd()) {
            seenRequest.status = 404;
            seen.append(seenRequest);
            send(socket, 404, {}, {}, 0);
            return;
        }
        const Route &route = *found;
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
            extra = "Content-Range: bytes " + QByteArray::number(from) + "-" + QByteArray::number(body.size() - 1)
                + "/" + QByteArray::number(body.size()) + "\r\n";
            body = body.mid(from);
            status = 206;
        }
        seenRequest.status = status;
        seen.append(seenRequest);
        if (route.generatedSize >= 0) {
            stream(socket, route.generatedSize);
            return;
        }
        send(socket, status, extra, body, route.cutAfter);
    }

    void send(QSslSocket *socket, int status, const QByteArray &extra, const QByteArray &body, qint64 cutAfter)
    {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Answer\r\n" + extra
            + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
        out += cutAfter >= 0 ? body.left(cutAfter) : body;
        socket->write(out);
        socket->disconnectFromHost();
    }

    // Sends a large body piece by piece, only as fast as the client takes it.
    void stream(QSslSocket *socket, qint64 size)
    {
        lastBodyBytesSent = 0;
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size)
                      + "\r\nConnection: close\r\n\r\n");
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

struct Fixture {
    QByteArray config = pattern(300, 1);
    QByteArray weights = pattern(20000, 2);
    QByteArray spaced = pattern(1500, 3);
    QString spacedPath = QStringLiteral("dir with space/a+b.txt");

    QList<Downloader::RemoteFile> files() const
    {
        return {{"config.json", config.size(), sha256(config)},
                {"weights/model.bin", weights.size(), sha256(weights)},
                {spacedPath, spaced.size(), sha256(spaced)}};
    }
};

QStringList filesBelow(const QString &root)
{
    QStringList result;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        result.append(QDir(root).relativeFilePath(it.next()));
    result.sort();
    return result;
}

bool setModified(const QString &path, const QDateTime &when)
{
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = when.toSecsSinceEpoch();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestPinnedModelDownloader : public QObject
{
    Q_OBJECT

    QTemporaryDir m_certificates;
    LoopbackHubServer m_server;
    QSslConfiguration m_tls;
    Fixture m_fixture;
    std::unique_ptr<QTemporaryDir> m_work;

    Downloader::Spec spec(QList<Downloader::RemoteFile> files) const
    {
        return {m_server.base(), QStringLiteral("org/repo"), kRevision, std::move(files)};
    }
    Downloader::Session session() const
    {
        Downloader::Session s;
        s.requestTimeout = 10s;
        s.tls = m_tls;
        return s;
    }
    QString destination() const { return m_work->path() + QStringLiteral("/models/repo"); }
    QString staging() const { return m_work->path() + QStringLiteral("/models/.quorvel-staging-parakeet-") + kRevision; }

    void serveFixture()
    {
        m_server.routes.clear();
        m_server.routes[m_server.pathOf("config.json")].body = m_fixture.config;
        m_server.routes[m_server.pathOf("weights/model.bin")].body = m_fixture.weights;
        m_server.routes[m_server.pathOf("dir%20with%20space/a+b.txt")].body = m_fixture.spaced;
    }

    std::exception_ptr download(const Downloader::Spec &s, QList<std::optional<double>> *reports = nullptr,
                                std::stop_source *stopper = nullptr)
    {
        Downloader downloader(session(), 1024);
        auto mutex = std::make_shared<QMutex>();
        auto progress = [reports, mutex, stopper](std::optional<double> fraction) {
            QMutexLocker lock(mutex.get());
            if (reports)
                reports->append(fraction);
            if (stopper && fraction && *fraction > 0.0)
                stopper->request_stop();
        };
        return failureOf(downloader.download(s, destination(), progress, stopper ? stopper->get_token() : std::stop_token()));
    }

    static std::optional<Downloader::DownloadError> downloadError(const std::exception_ptr &error)
    {
        return as<Downloader::DownloadError>(error);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_certificates.isValid());
        QVERIFY2(QSslSocket::supportsSsl(), "Qt's TLS backend plugin (libqopensslbackend) is missing");

        // A certificate authority made for this run only, and a server certificate it signs.
        const QString dir = m_certificates.path();
        auto openssl = [&dir](const QStringList &arguments) {
            QProcess process;
            process.setWorkingDirectory(dir);
            process.start(QStringLiteral("openssl"), arguments);
            return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
                && process.exitCode() == 0;
        };
        const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        QVERIFY(openssl(QStringList{"req", "-x509"} + ec
                        + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quorvel Test CA",
                                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                      "keyUsage=critical,keyCertSign,cRLSign"}));
        QVERIFY(openssl(QStringList{"req"} + ec + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}));
        QFile ext(dir + "/ext.cnf");
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        ext.close();
        QVERIFY(openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                         "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"}));

        const auto ca = QSslCertificate::fromPath(dir + "/ca.pem");
        QCOMPARE(ca.size(), 1);
        m_server.certificate = QSslCertificate::fromPath(dir + "/server.pem").value(0);
        m_server.key = QSslKey(readAll(dir + "/server.key"), QSsl::Ec);
        QVERIFY(!m_server.certificate.isNull());
        QVERIFY(!m_server.key.isNull());
        QVERIFY(m_server.listen(QHostAddress::LocalHost));

        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.setCaCertificates(ca); // trust this authority only
    }

    void init()
    {
        m_work = std::make_unique<QTemporaryDir>();
        QVERIFY(m_work->isValid());
        m_server.seen.clear();
        serveFixture();
    }

    void freshDownloadInstallsExactlyTheManifest()
    {
        // An earlier install is replaced whole.
        QVERIFY(QDir().mkpath(destination()));
        QFile stale(destination() + "/stale.bin");
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();

        QList<std::optional<double>> reports;
        const auto error = download(spec(m_fixture.files()), &reports);
        QVERIFY2(!error, qPrintable(describeError(error)));

        QCOMPARE(filesBelow(destination()),
                 (QStringList{"config.json", m_fixture.spacedPath, "weights/model.bin"}));
        QCOMPARE(readAll(destination() + "/weights/model.bin"), m_fixture.weights);
        QCOMPARE(readAll(destination() + u'/' + m_fixture.spacedPath), m_fixture.spaced);
        QVERIFY(!QFileInfo::exists(staging()));
        QCOMPARE(m_server.seen.size(), 3);
        for (const auto &request : std::as_const(m_server.seen))
            QVERIFY(request.range.isEmpty());

        // Indeterminate first, then fractions that never go back and end complete.
        QVERIFY(reports.size() >= 3);
        QVERIFY(!reports.first());
        double last = -1;
        for (const auto &report : reports.mid(1)) {
            QVERIFY(report);
            QVERIFY(*report >= last);
            last = *report;
        }
        QCOMPARE(last, 1.0);
    }

    void interruptedDownloadResumesWithRange()
    {
        m_server.routes[m_server.pathOf("weights/model.bin")].cutAfter = 5000;
        const auto first = download(spec(m_fixture.files()));
        QVERIFY(first);
        QVERIFY2(as<Downloader::NetworkError>(first), qPrintable(describeError(first)));
        const qint64 partial = Downloader::fileSize(staging() + "/weights/model.bin");
        QVERIFY(partial > 0 && partial < m_fixture.weights.size());
        QVERIFY(!QFileInfo::exists(destination()));

        m_server.seen.clear();
        m_server.routes[m_server.pathOf("weights/model.bin")].cutAfter = -1;
        const auto second = download(spec(m_fixture.files()));
        QVERIFY2(!second, qPrintable(describeError(second)));

        QVERIFY(m_server.requestsFor("config.json").isEmpty()); // verified on disk, not asked again
        const auto resumed = m_server.requestsFor("weights/model.bin");
        QCOMPARE(resumed.size(), 1);
        QCOMPARE(resumed[0].range, "bytes=" + QByteArray::number(partial) + "-");
        QCOMPARE(resumed[0].status, 206);
        QCOMPARE(readAll(destination() + "/weights/model.bin"), m_fixture.weights);
    }

    void rangeAnsweredWholeRestartsTheFile()
    {
        QVERIFY(QDir().mkpath(staging() + "/weights"));
        QFile junk(staging() + "/weights/model.bin");
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(3000, 'Z')); // appending to this would never verify
        junk.close();
        m_server.routes[m_server.pathOf("weights/model.bin")].ignoreRange = true;

        const auto error = download(spec(m_fixture.files()));
        QVERIFY2(!error, qPrintable(describeError(error)));
        const auto requests = m_server.requestsFor("weights/model.bin");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].range, QByteArray("bytes=3000-"));
        QCOMPARE(requests[0].status, 200);
        QCOMPARE(readAll(destination() + "/weights/model.bin"), m_fixture.weights);
    }

    void stagedFilesOfWrongLengthStartOver_data()
    {
        QTest::addColumn<QByteArray>("staged");
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("longer than expected") << QByteArray(400, 'L');
        QTest::addRow("right length, wrong bytes") << QByteArray(300, 'W');
    }
    void stagedFilesOfWrongLengthStartOver()
    {
        QFETCH(QByteArray, staged);
        QVERIFY(QDir().mkpath(staging()));
        QFile file(staging() + "/config.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(staged);
        file.close();
        const auto error = download(spec(m_fixture.files().mid(0, 1)));
        QVERIFY2(!error, qPrintable(describeError(error)));
        const auto requests = m_server.requestsFor("config.json");
        QCOMPARE(requests.size(), 1);
        QVERIFY(requests[0].range.isEmpty());
        QCOMPARE(readAll(destination() + "/config.json"), m_fixture.config);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("status");

        QTest::addRow("wrong digest") << "digest" << int(Kind::hashMismatch) << 0;
        QTest::addRow("wrong size") << "size" << int(Kind::sizeMismatch) << 0;
        QTest::addRow("not found") << "404" << int(Kind::fileDownloadFailed) << 404;
        QTest::addRow("range not satisfiable") << "416" << int(Kind::fileDownloadFailed) << 416;
        QTest::addRow("redirect to http") << "http" << int(Kind::insecureTransport) << 0;
        QTest::addRow("oversized body") << "oversized" << int(Kind::sizeMismatch) << 0;
        QTest::addRow("no digest in the manifest") << "nodigest" << int(Kind::missingDigest) << 0;
        QTest::addRow("path leaving the folder") << "traversal" << int(Kind::invalidURL) << 0;
    }
    void failures()
    {
        QFETCH(QString, setup);
        QFETCH(int, kind);
        QFETCH(int, status);

        auto files = m_fixture.files();
        const QString weights = QStringLiteral("weights/model.bin");
        auto &route = m_server.routes[m_server.pathOf(weights)];
        QTcpServer plain; // the http server a redirect points at; it must never be asked
        if (setup == u"digest") {
            files[1].sha256 = sha256("something else");
        } else if (setup == u"size") {
            files[1].size = *files[1].size + 10;
        } else if (setup == u"404") {
            m_server.routes.remove(m_server.pathOf(weights));
        } else if (setup == u"416") {
            QVERIFY(QDir().mkpath(staging() + "/weights"));
            QFile partial(staging() + '/' + weights);
            QVERIFY(partial.open(QIODevice::WriteOnly));
            partial.write(m_fixture.weights.left(100));
            partial.close();
            route.rangeStatus = 416;
        } else if (setup == u"http") {
            QVERIFY(plain.listen(QHostAddress::LocalHost));
            route.location = "http://127.0.0.1:" + QByteArray::number(plain.serverPort()) + "/model.bin";
        } else if (setup == u"oversized") {
            route.generatedSize = 64 * 1024 * 1024;
        } else if (setup == u"nodigest") {
            files[1].sha256 = std::nullopt;
        } else if (setup == u"traversal") {
            files[1].path = QStringLiteral("weights/../../escape.bin");
        }

        const auto error = download(spec(files));
        const auto failure = downloadError(error);
        QVERIFY2(failure, qPrintable(describeError(error)));
        QCOMPARE(int(failure->kind()), kind);
        QCOMPARE(failure->status(), status);
        if (setup != u"traversal")
            QCOMPARE(failure->path(), files[1].path);
        QVERIFY(!QFileInfo::exists(destination()));

        if (kind == int(Kind::hashMismatch) || kind == int(Kind::sizeMismatch)) {
            QVERIFY(!QFileInfo::exists(staging() + '/' + weights)); // deleted, so the next try starts fresh
            QVERIFY(QFileInfo::exists(staging() + "/config.json")); // verified files stay
        }
        if (setup == u"size") {
            QCOMPARE(failure->expected(), *files[1].size);
            QCOMPARE(failure->got(), qint64(m_fixture.weights.size()));
        }
        if (setup == u"oversized")
            QVERIFY(m_server.lastBodyBytesSent < 8 * 1024 * 1024);
        if (setup == u"http")
            QVERIFY(!plain.hasPendingConnections());
        if (setup == u"nodigest" || setup == u"traversal") {
            QVERIFY(m_server.seen.isEmpty());
            QVERIFY(!QFileInfo::exists(staging()));
        }
    }

    void redirectWithinHttpsIsFollowed()
    {
        auto files = m_fixture.files().mid(0, 1);
        m_server.routes[m_server.pathOf("moved.json")].body = m_fixture.config;
        m_server.routes[m_server.pathOf("config.json")] = {};
        m_server.routes[m_server.pathOf("config.json")].location = (m_server.base() + m_server.pathOf("moved.json")).toLatin1();
        const auto error = download(spec(files));
        QVERIFY2(!error, qPrintable(describeError(error)));
        QCOMPARE(readAll(destination() + "/config.json"), m_fixture.config);
    }

    void untrustedServerIsRefused()
    {
        Downloader::Session strict = session();
        strict.tls = QSslConfiguration::defaultConfiguration(); // the system's authorities only
        Downloader downloader(strict, 1024);
        const auto error = failureOf(downloader.download(spec(m_fixture.files()), destination(), {}));
        QVERIFY(as<Downloader::NetworkError>(error));
        QVERIFY(m_server.seen.isEmpty());
    }

    void cancellationKeepsThePartialFile()
    {
        std::stop_source stopper;
        auto files = m_fixture.files();
        const auto error = download(spec({files[1]}), nullptr, &stopper);
        QVERIFY2(isCancellationError(error), qPrintable(describeError(error)));
        QVERIFY(QFileInfo::exists(staging()));
        QVERIFY(!QFileInfo::exists(destination()));
    }

    void emptySpecificationInstallsEmptyFolder()
    {
        QList<std::optional<double>> reports;
        const auto error = download(spec({}), &reports);
        QVERIFY2(!error, qPrintable(describeError(error)));
        QVERIFY(QFileInfo(destination()).isDir());
        QVERIFY(filesBelow(destination()).isEmpty());
        QVERIFY(!reports.isEmpty());
        for (const auto &report : reports)
            QVERIFY(!report);
    }

    void fileURLEncodesThePath()
    {
        const auto url = Downloader::fileURL(spec({}), QStringLiteral("Decoder.mlmodelc/model.mil"));
        QCOMPARE(url.toString(), m_server.base() + "/org/repo/resolve/" + kRevision + "/Decoder.mlmodelc/model.mil");
        const auto spaced = Downloader::fileURL(spec({}), m_fixture.spacedPath);
        QVERIFY(spaced.toString(QUrl::FullyEncoded).endsWith("/dir%20with%20space/a+b.txt"));
        QVERIFY_THROWS_EXCEPTION(Downloader::DownloadError, Downloader::fileURL({"not a url", "r", kRevision, {}}, "x"));
        QVERIFY_THROWS_EXCEPTION(Downloader::DownloadError, Downloader::requireHTTPS(QUrl("http://x/y"), "y"));
        Downloader::requireHTTPS(QUrl("HTTPS://x/y"), "y"); // scheme case does not matter
    }

    void reaper_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("active"); // comma-separated revisions
        QTest::addColumn<int>("ageDays"); // of the newest file inside
        QTest::addColumn<bool>("removed");

        const QString prefix = Downloader::stagingPrefix;
        QTest::addRow("inactive revision, new") << prefix + "aaa" << "bbb" << 0 << true;
        QTest::addRow("no active revisions at all") << prefix + "aaa" << "" << 0 << true;
        QTest::addRow("active revision, young") << prefix + "aaa" << "aaa" << 3 << false;
        QTest::addRow("active revision, 15 days") << prefix + "aaa" << "aaa" << 15 << true;
        QTest::addRow("active revision, exactly 14 days") << prefix + "aaa" << "aaa" << 14 << false;
        QTest::addRow("prefix alone") << prefix << "" << 30 << false;
        QTest::addRow("other name") << "models--org--repo" << "" << 30 << false;
        QTest::addRow("other staging-like name") << ".quorvel-staging-other-aaa" << "" << 30 << false;
    }
    void reaper()
    {
        QFETCH(QString, name);
        QFETCH(QString, active);
        QFETCH(int, ageDays);
        QFETCH(bool, removed);

        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime then = now.addDays(-ageDays);
        const QString root = m_work->path();
        const QString folder = root + '/' + name;
        QVERIFY(QDir().mkpath(folder + "/sub"));
        for (const QString &file : {folder + "/sub/model.bin", folder + "/a.json"}) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
            f.close();
            QVERIFY(setModified(file, then));
        }
        for (const QString &dir : {folder + "/sub", folder})
            QVERIFY(setModified(dir, then));
        QSet<QString> revisions;
        for (const QString &r : active.split(',', Qt::SkipEmptyParts))
            revisions.insert(r);

        const int count = Downloader::reapStagingDirectories(root, revisions, now, 14 * 86400);
        QCOMPARE(count, removed ? 1 : 0);
        QCOMPARE(QFileInfo::exists(folder), !removed);
    }

    void reaperUsesTheNewestFileInside()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QString folder = m_work->path() + '/' + Downloader::stagingPrefix + "aaa";
        QVERIFY(QDir().mkpath(folder));
        QFile fresh(folder + "/fresh.bin");
        QVERIFY(fresh.open(QIODevice::WriteOnly));
        fresh.close();
        QVERIFY(setModified(folder, now.addDays(-30)));
        QCOMPARE(Downloader::reapStagingDirectories(m_work->path(), {"aaa"}, now, 14 * 86400), 0);
        QCOMPARE(Downloader::reapStagingDirectories(m_work->path() + "/missing", {}, now, 0), 0);
    }
};

QTEST_GUILESS_MAIN(TestPinnedModelDownloader)
#include "tst_pinnedmodeldownloader.moc"
