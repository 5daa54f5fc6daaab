#include "SharedCore/engines/PinnedModelDownloader.h"

#include "SharedCore/engines/EnginesLogging.h"
#include "SharedCore/model/DownloadProgressFormatter.h"
#include "platform/hub/ModelHub.h"
#include "support/Async.h"
#include "support/RunOnPool.h"

#include <QMetaObject>
#include <QPointer>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QStorageInfo>
#include <QTimer>
#include <QUuid>

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace quorvel {

PinnedModelDownloader::Progress PinnedModelDownloader::progressOnThreadOf(QObject *context,
                                                                          std::function<void(double)> report)
{
    QPointer<QObject> target(context);
    return [target, report = std::move(report)](std::optional<double> fraction) {
        if (!fraction || !report || !target)
            return;
        QMetaObject::invokeMethod(
            target.data(), [report, value = *fraction] { report(value); }, Qt::QueuedConnection);
    };
}


namespace {

[[noreturn]] void throwFileError(const QString &what, const QString &path, const QString &reason)
{
    throw std::runtime_error((what + QStringLiteral(" ") + path + QStringLiteral(": ") + reason).toStdString());
}

// A failed write names a full disk as such: the system's own text is often "Unknown error" by the
// time the file reports it. `error` is errno right after the failing call.
[[noreturn]] void throwWriteError(const QString &what, const QString &path, const QFileDevice &file, int error)
{
    const qint64 available = QStorageInfo(QFileInfo(path).absolutePath()).bytesAvailable();
    throwFileError(what, path, PinnedModelDownloader::writeFailureReason(file.errorString(), error, available));
}

bool isDiskFull(int error, qint64 bytesAvailable)
{
    return error == ENOSPC || error == EDQUOT ||
           (bytesAvailable >= 0 && bytesAvailable < PinnedModelDownloader::defaultChunkSize);
}

bool isVerifiable(const RemoteFile &file)
{
    static const QRegularExpression sha256(QStringLiteral("^[0-9a-f]{64}$"));
    static const QRegularExpression blobId(QStringLiteral("^[0-9a-f]{40}$"));
    if (!file.size || (!file.sha256 && !file.gitBlobId))
        return false;
    return (!file.sha256 || sha256.match(*file.sha256).hasMatch()) &&
           (!file.gitBlobId || blobId.match(*file.gitBlobId).hasMatch());
}

hub::ListedFile listedOf(const RemoteFile &file)
{
    return {file.path, file.size.value_or(0), file.sha256.value_or(QString()), file.gitBlobId.value_or(QString())};
}

qint64 expectedSize(const RemoteFile &file)
{
    return file.size.value_or(-1);
}

void removeFileQuietly(const QString &path)
{
    QFile::remove(path);
}

void makeFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        throwFileError(QStringLiteral("Couldn't create the folder"), path, QStringLiteral("mkpath failed"));
}

void discardStagedRecord(const QString &staging)
{
    const QString record = staging + u'/' + hub::pinRecordName();
    if (QFileInfo::exists(record) && QFile::remove(record))
        qCInfo(lcPinnedModelDownloader, "Discarded the staged model record in %s; the next attempt asks the hub.",
               qUtf8Printable(staging));
}

// Everything an earlier attempt staged, record and bytes alike; the folder itself stays.
void discardStaging(const QString &staging)
{
    QDir folder(staging);
    for (const QFileInfo &entry :
         folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.filePath()).removeRecursively()
                                                                 : QFile::remove(entry.filePath());
        if (!removed)
            qCCritical(lcPinnedModelDownloader, "Couldn't remove the staged %s.", qUtf8Printable(entry.filePath()));
    }
}

// An inconsistent record of an installed set is kept beside it under another name, never used again.
void setAsideRecord(const QString &folder)
{
    const QString record = folder + u'/' + hub::pinRecordName();
    const QString aside =
        record + QStringLiteral(".inconsistent-") + QString::number(QDateTime::currentSecsSinceEpoch());
    if (!QFile::rename(record, aside))
        QFile::remove(record);
}

// A staging folder holding nothing (or only its record) is not left behind.
void removeIfEmpty(const QString &staging)
{
    QDir folder(staging);
    const QStringList left = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (left.isEmpty() || left == QStringList{hub::pinRecordName()})
        folder.removeRecursively();
}

// Bytes the download still has to receive: staged files that may resume count what they hold.
qint64 bytesStillToFetch(const QList<RemoteFile> &files, const QString &staging)
{
    qint64 needed = 0;
    for (const RemoteFile &file : files) {
        const qint64 size = std::max<qint64>(0, file.size.value_or(0));
        const qint64 staged = PinnedModelDownloader::fileSize(staging + u'/' + file.path);
        needed += staged > 0 && staged <= size ? size - staged : size;
    }
    return needed;
}

/// The proxies the user configured for the system ("https_proxy" and the desktop's settings).
class SystemProxyFactory : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        return QNetworkProxyFactory::systemProxyForQuery(query);
    }
};

constexpr qint64 kReadAhead = 1'048'576;

// The system's authorities plus those of "SSL_CERT_FILE" (OpenSSL's setting, which Qt does not
// read), so a hub behind a local authority is reached as other tools reach it; none when unset.
std::optional<QSslConfiguration> environmentTls()
{
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (file.isEmpty())
        return std::nullopt;
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(file, QSsl::Pem);
    if (extra.isEmpty()) {
        qCCritical(lcPinnedModelDownloader, "SSL_CERT_FILE names no certificates: %s", qUtf8Printable(file));
        return std::nullopt;
    }
    // Setting authorities ends Qt's loading of the system's on demand: they are listed here too.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(tls.caCertificates() + QSslConfiguration::systemCaCertificates() + extra);
    return tls;
}

std::optional<double> fractionOf(qint64 count, qint64 total)
{
    if (total < 1)
        return std::nullopt;
    const double fraction = std::min(double(count) / double(total), 1.0);
    return fraction < 0 ? 0.0 : fraction;
}

} // namespace

/// Keeps reported fractions from going back and passes at most one every 100 ms; the first
/// fraction, a complete one and indeterminate reports always pass. A fraction held back is passed
/// on by `flush`, which is called before anything that can take long (a request, hashing a file).
class PinnedModelDownloader::ProgressGate
{
public:
    explicit ProgressGate(PinnedModelDownloader::Progress sink)
        : m_sink(std::move(sink))
    { }

    void report(std::optional<double> fraction)
    {
        if (!m_sink)
            return;
        if (!fraction) {
            m_pending.reset();
            m_sink(std::nullopt);
            return;
        }
        double value = *fraction;
        if (m_last && value < *m_last)
            value = *m_last;
        const bool first = !m_last;
        const bool complete = value >= 1.0;
        if (!first && m_last && value == *m_last && !complete)
            return;
        if (!first && !complete && m_clock.isValid() && m_clock.elapsed() < 100) {
            m_pending = value;
            return;
        }
        pass(value);
    }

    void flush()
    {
        if (m_pending)
            pass(*m_pending);
    }

private:
    void pass(double value)
    {
        m_pending.reset();
        m_last = value;
        m_clock.start();
        m_sink(value);
    }

    PinnedModelDownloader::Progress m_sink;
    std::optional<double> m_last;
    std::optional<double> m_pending;
    QElapsedTimer m_clock;
};

// MARK: - Errors

PinnedModelDownloader::DownloadError::DownloadError(ErrorKind kind, QString path, int status, qint64 expected,
                                                    qint64 got)
    : m_kind(kind)
    , m_path(std::move(path))
    , m_status(status)
    , m_expected(expected)
    , m_got(got)
{
    QString text;
    switch (kind) {
    case ErrorKind::invalidURL:
        text = QStringLiteral("Invalid model download address: ") + m_path;
        break;
    case ErrorKind::fileDownloadFailed:
        text = QStringLiteral("Download of %1 failed (HTTP status %2).").arg(m_path).arg(status);
        break;
    case ErrorKind::insecureTransport:
        text = QStringLiteral("Download of %1 was refused: the server answered without HTTPS.").arg(m_path);
        break;
    case ErrorKind::sizeMismatch:
        text = QStringLiteral("Downloaded %1 has %2 bytes, expected %3.").arg(m_path).arg(got).arg(expected);
        break;
    case ErrorKind::hashMismatch:
        text = QStringLiteral("Downloaded %1 does not match its digest.").arg(m_path);
        break;
    case ErrorKind::missingDigest:
        text = QStringLiteral("%1 has no size and digest to verify it against.").arg(m_path);
        break;
    case ErrorKind::unlistedFile:
        text = QStringLiteral("The model hub does not list %1 for this model version.").arg(m_path);
        break;
    case ErrorKind::digestConflict:
        text =
            QStringLiteral("The model hub's size or digest of %1 differs from the one built into Quorvel.").arg(m_path);
        break;
    case ErrorKind::badHubAnswer:
        text = m_path; // a whole sentence saying what was wrong with the answer
        break;
    case ErrorKind::insufficientSpace:
        text = QStringLiteral("Not enough disk space: the download needs %1 and %2 is free in %3.")
                   .arg(DownloadProgressFormatter::approximateSize(expected).mid(1),
                        DownloadProgressFormatter::approximateSize(std::max<qint64>(0, got)).mid(1), m_path);
        break;
    case ErrorKind::insecureEndpoint:
        text = QStringLiteral("The model hub address \"%1\" (HF_ENDPOINT) is not an https:// address, so Quorvel "
                              "downloads nothing from it. Set HF_ENDPOINT to an https:// address, or unset it to use "
                              "the public hub.")
                   .arg(m_path);
        break;
    }
    m_what = text.toUtf8();
}

bool PinnedModelDownloader::DownloadError::operator==(const DownloadError &other) const
{
    return m_kind == other.m_kind && m_path == other.m_path && m_status == other.m_status &&
           m_expected == other.m_expected && m_got == other.m_got;
}

auto PinnedModelDownloader::DownloadError::invalidURL(const QString &text) -> DownloadError
{
    return {ErrorKind::invalidURL, text};
}
auto PinnedModelDownloader::DownloadError::fileDownloadFailed(const QString &path, int status) -> DownloadError
{
    return {ErrorKind::fileDownloadFailed, path, status};
}
auto PinnedModelDownloader::DownloadError::insecureTransport(const QString &path) -> DownloadError
{
    return {ErrorKind::insecureTransport, path};
}
auto PinnedModelDownloader::DownloadError::sizeMismatch(const QString &path, qint64 expected, qint64 got)
    -> DownloadError
{
    return {ErrorKind::sizeMismatch, path, 0, expected, got};
}
auto PinnedModelDownloader::DownloadError::hashMismatch(const QString &path) -> DownloadError
{
    return {ErrorKind::hashMismatch, path};
}
auto PinnedModelDownloader::DownloadError::missingDigest(const QString &path) -> DownloadError
{
    return {ErrorKind::missingDigest, path};
}
auto PinnedModelDownloader::DownloadError::unlistedFile(const QString &path) -> DownloadError
{
    return {ErrorKind::unlistedFile, path};
}
auto PinnedModelDownloader::DownloadError::digestConflict(const QString &path) -> DownloadError
{
    return {ErrorKind::digestConflict, path};
}
auto PinnedModelDownloader::DownloadError::badHubAnswer(const QString &reason) -> DownloadError
{
    return {ErrorKind::badHubAnswer, reason};
}
auto PinnedModelDownloader::DownloadError::insufficientSpace(const QString &path, qint64 needed, qint64 available)
    -> DownloadError
{
    return {ErrorKind::insufficientSpace, path, 0, needed, available};
}

auto PinnedModelDownloader::DownloadError::insecureEndpoint(const QString &address) -> DownloadError
{
    return {ErrorKind::insecureEndpoint, address};
}

PinnedModelDownloader::NetworkError::NetworkError(int code, const QString &text, const QString &host, bool noAnswer)
    : UrlRequestError(text.toStdString())
    , m_code(code)
    , m_host(host)
    , m_noAnswer(noAnswer)
{ }

bool PinnedModelDownloader::NetworkError::isCertificateFailure() const
{
    return m_code == QNetworkReply::SslHandshakeFailedError;
}

bool PinnedModelDownloader::NetworkError::cancelled() const noexcept
{
    // Qt's own transfer time-out arrives as a cancellation too, but is turned into a time-out first.
    return m_code == QNetworkReply::OperationCanceledError;
}

// MARK: - The worker: one QNetworkAccessManager on the downloader's thread

class PinnedModelDownloader::Worker
{
public:
    Worker(const Session &session, qint64 chunkSize, ProgressGate &progress, std::stop_token stop)
        : m_session(session)
        , m_chunkSize(chunkSize)
        , m_progress(progress)
        , m_stop(std::move(stop))
    {
        // Redirects are followed here, hop by hop: Qt 6.4's user-verified policy ends a chain of two
        // or more hops with no body.
        m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        m_network.setProxyFactory(new SystemProxyFactory);
        if (!m_session.tls) {
            // Read once for the process: OpenSSL 3 does not take parsing the same bundle on two
            // threads at once well.
            static const std::optional<QSslConfiguration> fromEnvironment = environmentTls();
            m_environmentTls = fromEnvironment;
        }
    }

    qint64 downloadFileResuming(const RemoteFile &file, const Spec &spec, const QString &staging, qint64 before,
                                qint64 total)
    {
        m_progress.flush();
        const QString target = staging + u'/' + file.path;
        makeFolder(QFileInfo(target).absolutePath());
        const qint64 existing = fileSize(target);
        if (existing <= 0 || existing > expectedSize(file)) {
            removeFileQuietly(target);
            return downloadFileFresh(file, spec, target, before, total);
        }
        if (existing == expectedSize(file)) {
            if (fileSize(target) != existing) {
                removeFileQuietly(target);
                return downloadFileFresh(file, spec, target, before, total);
            }
            try {
                verifyFile(target, file);
                m_progress.report(fractionOf(before + existing, total));
                return before + existing;
            } catch (const DownloadError &) {
                // The staged bytes are wrong (and now removed): the file starts over.
            }
            return downloadFileFresh(file, spec, target, before, total);
        }
        m_progress.report(fractionOf(before + existing, total));
        const qint64 done = fetch(file, fileURL(spec, file.path), target, existing, before, total);
        verifyFile(target, file);
        return done;
    }

    qint64 downloadFileFresh(const RemoteFile &file, const Spec &spec, const QString &target, qint64 before,
                             qint64 total)
    {
        const qint64 done = fetch(file, fileURL(spec, file.path), target, std::nullopt, before, total);
        verifyFile(target, file);
        return done;
    }

    /// A JSON answer of the hub's API (a file-list page, a revision) of at most `limit` bytes, fetched
    /// through `scratch` like a file. `next` gets the address of the following page, if any.
    QByteArray fetchDocument(const QUrl &url, const QString &scratch, qint64 limit, QString *next = nullptr)
    {
        const RemoteFile document{url.path(), limit, std::nullopt};
        m_lastLink.clear();
        try {
            fetch(document, url, scratch, std::nullopt, 0, 0);
        } catch (const DownloadError &error) {
            removeFileQuietly(scratch);
            if (error.kind() == ErrorKind::sizeMismatch)
                throw DownloadError::badHubAnswer(QStringLiteral("The model hub's answer is larger than %1 MB.")
                                                      .arg(hub::maxListingBytes / (1024 * 1024)));
            throw;
        } catch (...) {
            removeFileQuietly(scratch); // never left to be installed with the set
            throw;
        }
        QFile in(scratch);
        if (!in.open(QIODevice::ReadOnly))
            throwFileError(QStringLiteral("Couldn't open"), scratch, in.errorString());
        const QByteArray body = in.readAll();
        in.close();
        removeFileQuietly(scratch);
        if (next)
            *next = hub::nextPageAddress(m_lastLink);
        return body;
    }

private:
    enum class Mode { fresh, append };

    // Requests `url` (with a range from `resumeFrom` when given), following up to maxRedirects
    // redirects, each of which must stay on HTTPS, and streams the final answer's body into `target`.
    qint64 fetch(const RemoteFile &file, const QUrl &url, const QString &target, std::optional<qint64> resumeFrom,
                 qint64 before, qint64 total)
    {
        QUrl current = url;
        for (int hops = 0;; ++hops) {
            std::optional<Redirect> redirect;
            const qint64 done = fetchOnce(file, current, target, resumeFrom, before, total, redirect);
            if (!redirect)
                return done;
            if (hops == maxRedirects) {
                qCCritical(lcPinnedModelDownloader, "Pinned download redirected more than %d times: %s", maxRedirects,
                           qUtf8Printable(file.path));
                throw DownloadError::fileDownloadFailed(file.path, redirect->status);
            }
            current = redirect->target;
        }
    }

    struct Redirect {
        QUrl target;
        int status = 0;
    };

    static bool isRedirectStatus(int status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    // One request of `fetch`: sets `redirect` (and writes nothing) when the answer is a redirect.
    qint64 fetchOnce(const RemoteFile &file, const QUrl &url, const QString &target, std::optional<qint64> resumeFrom,
                     qint64 before, qint64 total, std::optional<Redirect> &redirect)
    {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        request.setTransferTimeout(int(m_session.requestTimeout.count()));
        if (m_session.tls)
            request.setSslConfiguration(*m_session.tls);
        else if (m_environmentTls)
            request.setSslConfiguration(*m_environmentTls);
        // HTTP/1.1, like the hub's own clients: reading stops while the read-ahead below is full. An
        // HTTP/2 connection is shared by streams, so its reading cannot stop for one reply.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        // The bytes as stored: a compressed answer would neither resume by range nor count against the size.
        request.setRawHeader("Accept-Encoding", "identity");
        if (resumeFrom)
            request.setRawHeader("Range", "bytes=" + QByteArray::number(*resumeFrom) + "-");

        m_progress.flush();
        QEventLoop loop;
        std::unique_ptr<QNetworkReply> reply(m_network.get(request));
        // Read no further ahead than this, so a fast server cannot fill memory while we write.
        reply->setReadBufferSize(kReadAhead);
        QFile out(target);
        QByteArray buffer;
        qint64 done = before;
        qint64 received = 0;
        qint64 bound = expectedSize(file);
        qint64 onDiskBefore = 0; // bytes of the file already on disk when appending
        bool started = false;
        bool ourAbort = false;
        bool discardTarget = false;
        std::exception_ptr failure;

        auto fail = [&](std::exception_ptr error) {
            if (!failure)
                failure = std::move(error);
            if (!reply->isFinished()) {
                ourAbort = true;
                reply->abort();
            }
            loop.quit();
        };

        // A write, flush or close that failed: `error` is errno right after it. The file's own
        // buffer holds small files and the last piece of any file until the flush, so each of the
        // three can be where a disk fills.
        auto writeFailed = [&](const QString &what, int error) {
            const QString folder = QFileInfo(target).absolutePath();
            const qint64 available = QStorageInfo(folder).bytesAvailable();
            if (total > 0 && isDiskFull(error, available)) {
                // A partial file that cannot complete would only keep the disk full: it goes.
                discardTarget = true;
                const qint64 needed = std::max<qint64>(0, total - before);
                throw DownloadError::insufficientSpace(folder, needed + spaceMargin(needed), available);
            }
            throwWriteError(what, target, out, error);
        };

        auto writeBuffer = [&]() {
            if (buffer.isEmpty())
                return;
            if (out.write(buffer) != buffer.size())
                writeFailed(QStringLiteral("Couldn't write"), errno);
            done += buffer.size();
            buffer.clear();
            m_progress.report(fractionOf(done, total));
        };

        // The answer's head has arrived: check the transport and status, then prepare the file.
        auto begin = [&]() {
            started = true;
            requireHTTPS(reply->url().isEmpty() ? url : reply->url(), file.path);
            const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (!statusAttribute.isValid())
                throw DownloadError::fileDownloadFailed(file.path, -1);
            const int status = statusAttribute.toInt();
            const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            if (isRedirectStatus(status) && location.isValid()) {
                const QUrl next = (reply->url().isEmpty() ? url : reply->url()).resolved(location);
                requireHTTPS(next, file.path); // before anything is asked of the next address
                redirect = Redirect{next, status};
                return;
            }
            Mode mode;
            if (status == 200) {
                mode = Mode::fresh;
                m_lastLink = reply->rawHeader("Link");
            } else if (status == 206 && resumeFrom) {
                mode = Mode::append;
            } else {
                throw DownloadError::fileDownloadFailed(file.path, status);
            }
            if (mode == Mode::fresh) {
                if (QFileInfo::exists(target) && !QFile::remove(target)) {
                    if (!resumeFrom)
                        throwFileError(QStringLiteral("Couldn't remove"), target, QStringLiteral("remove failed"));
                }
                QFile empty(target);
                if (!empty.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    throw DownloadError::fileDownloadFailed(file.path, -1);
                empty.close();
                if (!out.open(QIODevice::WriteOnly))
                    throwFileError(QStringLiteral("Couldn't open"), target, out.errorString());
                done = before;
            } else {
                if (!out.open(QIODevice::ReadWrite))
                    throwFileError(QStringLiteral("Couldn't open"), target, out.errorString());
                if (!out.seek(out.size()))
                    throwFileError(QStringLiteral("Couldn't seek in"), target, out.errorString());
                onDiskBefore = *resumeFrom;
                done = before + onDiskBefore;
                bound = expectedSize(file) - onDiskBefore;
            }
            buffer.reserve(int(std::min<qint64>(m_chunkSize, 64 * 1024 * 1024)));
        };

        auto consume = [&]() {
            if (failure)
                return;
            try {
                if (!started)
                    begin();
                if (redirect) { // a redirect's own body is not wanted
                    if (!reply->isFinished()) {
                        ourAbort = true;
                        reply->abort();
                    }
                    loop.quit();
                    return;
                }
                const QByteArray data = reply->readAll();
                received += data.size();
                if (received > bound) {
                    // A server sending more than the file holds is cut off before the disk fills.
                    qCCritical(lcPinnedModelDownloader, "Pinned download size mismatch: %s", qUtf8Printable(file.path));
                    discardTarget = true;
                    throw DownloadError::sizeMismatch(file.path, expectedSize(file), onDiskBefore + received);
                }
                buffer.append(data);
                if (buffer.size() >= m_chunkSize) {
                    writeBuffer();
                    checkCancellation(m_stop);
                }
            } catch (...) {
                fail(std::current_exception());
            }
        };

        QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, consume);
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, [&]() {
            if (failure) {
                loop.quit();
                return;
            }
            try {
                const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                if (!started && !status.isValid() && reply->error() != QNetworkReply::NoError)
                    throw networkFailure(*reply, ourAbort, true);
                consume();
                if (failure || redirect) {
                    loop.quit();
                    return;
                }
                if (reply->error() != QNetworkReply::NoError)
                    throw networkFailure(*reply, ourAbort);
                writeBuffer();
                errno = 0;
                if (!out.flush())
                    writeFailed(QStringLiteral("Couldn't write"), errno);
                out.close();
                if (out.error() != QFileDevice::NoError)
                    writeFailed(QStringLiteral("Couldn't close"), errno);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
            loop.quit();
        });

        // Qt 6.4 reads an answer's head without any limit, so a head that never ends would grow
        // memory for as long as the server sends: it must be complete soon after the request left.
        QTimer headTimer;
        headTimer.setSingleShot(true);
        QObject::connect(&headTimer, &QTimer::timeout, &loop, [&]() {
            qCCritical(lcPinnedModelDownloader, "Pinned download answer head did not end in time: %s",
                       qUtf8Printable(file.path));
            fail(std::make_exception_ptr(NetworkError(QNetworkReply::TimeoutError,
                                                      QStringLiteral("The server's answer did not begin in time."))));
        });
        QObject::connect(reply.get(), &QNetworkReply::requestSent, &loop,
                         [&]() { headTimer.start(m_session.headerTimeout); });
        QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &headTimer, &QTimer::stop);

        // Once the body flows, every window must bring the minimum (or the rest of the file): a
        // server dripping bytes slower than that is given up, keeping what arrived for a resume.
        QTimer rateTimer;
        qint64 receivedAtWindowStart = 0;
        QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &rateTimer, [&]() {
            if (!rateTimer.isActive() && m_session.rateWindow.count() > 0)
                rateTimer.start(m_session.rateWindow);
        });
        QObject::connect(&rateTimer, &QTimer::timeout, &loop, [&]() {
            if (failure || redirect)
                return;
            const qint64 remaining = bound - receivedAtWindowStart;
            const qint64 wanted = std::min(m_session.minimumBytes, remaining);
            const qint64 arrived = received - receivedAtWindowStart;
            receivedAtWindowStart = received;
            if (arrived >= wanted)
                return;
            qCCritical(lcPinnedModelDownloader, "Pinned download too slow: %lld bytes of %s in %lld ms", arrived,
                       qUtf8Printable(file.path), qint64(m_session.rateWindow.count()));
            try {
                if (out.isOpen())
                    writeBuffer(); // kept for the next attempt to continue
            } catch (...) {
                fail(std::current_exception());
                return;
            }
            fail(std::make_exception_ptr(
                NetworkError(QNetworkReply::TimeoutError,
                             QStringLiteral("The download was too slow: %1 bytes arrived in %2 seconds.")
                                 .arg(arrived)
                                 .arg(double(m_session.rateWindow.count()) / 1000.0))));
        });

        QTimer resourceTimer;
        if (m_session.resourceTimeout) {
            resourceTimer.setSingleShot(true);
            QObject::connect(&resourceTimer, &QTimer::timeout, &loop, [&]() {
                fail(std::make_exception_ptr(
                    NetworkError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."))));
            });
            resourceTimer.start(*m_session.resourceTimeout);
        }
        std::stop_callback onStop(m_stop, [&loop, &fail]() {
            QMetaObject::invokeMethod(
                &loop, [&fail]() { fail(std::make_exception_ptr(CancellationError())); }, Qt::QueuedConnection);
        });

        loop.exec();
        m_progress.flush();

        reply->disconnect();
        if (out.isOpen())
            out.close(); // a failing close after a failure is ignored
        if (discardTarget)
            removeFileQuietly(target);
        if (failure)
            std::rethrow_exception(failure);
        return done;
    }

    NetworkError networkFailure(const QNetworkReply &reply, bool ourAbort, bool noAnswer = false) const
    {
        // Qt reports its own transfer time-out as a cancelled operation.
        if (reply.error() == QNetworkReply::OperationCanceledError && !ourAbort)
            return NetworkError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
        return NetworkError(reply.error(), reply.errorString(), reply.url().host(), noAnswer);
    }

    const Session &m_session;
    qint64 m_chunkSize;
    ProgressGate &m_progress;
    std::stop_token m_stop;
    QNetworkAccessManager m_network;
    QByteArray m_lastLink; ///< the Link header of the last complete answer
    std::optional<QSslConfiguration> m_environmentTls;
};

// MARK: - Downloader

namespace {
// Every downloader's thread, so that quitting can end them all (their owners may be coroutine
// frames that never resume once the event loop is gone).
struct LiveDownloaders {
    std::mutex mutex;
    std::set<QThreadPool *> threads;
    std::stop_source quitting;
};
LiveDownloaders &liveDownloaders()
{
    static auto *live = new LiveDownloaders; // used until the very end: never destroyed
    return *live;
}
} // namespace

PinnedModelDownloader::PinnedModelDownloader(std::optional<Session> session, qint64 chunkSize,
                                             std::optional<std::chrono::milliseconds> resourceTimeout)
    : m_chunkSize(std::max<qint64>(1, chunkSize))
{
    if (session) {
        m_session = *session;
    } else {
        m_session.resourceTimeout = resourceTimeout;
    }
    m_thread.setMaxThreadCount(1);
    m_thread.setExpiryTimeout(-1);
    auto &live = liveDownloaders();
    const std::lock_guard lock(live.mutex);
    live.threads.insert(&m_thread);
}

PinnedModelDownloader::~PinnedModelDownloader()
{
    m_thread.waitForDone();
    auto &live = liveDownloaders();
    const std::lock_guard lock(live.mutex);
    live.threads.erase(&m_thread);
}

bool PinnedModelDownloader::stopAllAndWait(std::chrono::milliseconds bound)
{
    auto &live = liveDownloaders();
    live.quitting.request_stop();
    QDeadlineTimer deadline(bound);
    // Held while waiting, so that no downloader is destroyed under the wait.
    const std::lock_guard lock(live.mutex);
    bool allDone = true;
    for (QThreadPool *thread : live.threads)
        allDone = thread->waitForDone(int(deadline.remainingTime())) && allDone;
    return allDone;
}

QCoro::Task<void> PinnedModelDownloader::download(Spec spec, QString destination, Progress progress,
                                                  std::stop_token stop)
{
    auto work = [this, spec, destination, progress, stop] { run(spec, destination, progress, stop); };
    auto task = runOnPool(&m_thread, std::move(work));
    co_await task;
}

void PinnedModelDownloader::run(const Spec &spec, const QString &destination, const Progress &progress,
                                std::stop_token callerStop)
{
    // Stopped by the caller or by quitting, whichever comes first.
    std::stop_source stopping;
    const auto stopIt = [&stopping] { stopping.request_stop(); };
    const std::stop_callback byCaller(callerStop, stopIt);
    const std::stop_callback byQuitting(liveDownloaders().quitting.get_token(), stopIt);
    const std::stop_token stop = stopping.get_token();
    ProgressGate gate(progress);
    gate.report(std::nullopt);
    recoverReplacedInstall(destination);

    // Refuse up front what could write outside the staging folder or is no commit.
    for (const auto &file : spec.files) {
        if (!hub::isSafeRelativePath(file.path) || file.path == hub::pinRecordName())
            throw DownloadError::invalidURL(file.path);
    }
    if (!hub::isCommitId(spec.revision))
        throw DownloadError::badHubAnswer(
            QStringLiteral("The model's pinned version \"%1\" is not a commit.").arg(spec.revision.left(64)));
    // A mirror set without HTTPS is refused before anything is asked of it, never replaced silently.
    const QUrl base(spec.baseURL, QUrl::StrictMode);
    if (!base.isValid() || base.scheme() != u"https" || base.host().isEmpty()) {
        qCCritical(lcPinnedModelDownloader, "Refused the model hub address %s: it is not an https:// address.",
                   qUtf8Printable(spec.baseURL));
        throw DownloadError::insecureEndpoint(spec.baseURL);
    }

    const QString staging = stagingDirectory(spec, destination);
    makeFolder(staging);
    excludeFromBackup(staging);

    Worker worker(m_session, m_chunkSize, gate, stop);
    // A record's commit that the hub answers 404 or 410 for proves the record wrong (the branch moved,
    // the repository was rewritten): it goes with the bytes staged for it, and the hub is asked anew.
    // A pinned commit is what it is: asking anew would name the same one.
    const bool mayAskAnew = hub::isUnresolvedPin(spec.revision);
    bool trustRecords = true;
    for (;;) {
        bool fromRecord = false;
        try {
            downloadPinned(worker, spec, destination, staging, gate, stop, trustRecords, fromRecord);
            return;
        } catch (const DownloadError &error) {
            const bool gone = error.kind() == ErrorKind::fileDownloadFailed &&
                              (error.status() == 404 || error.status() == 410);
            if (!gone || !fromRecord || !trustRecords || !mayAskAnew)
                throw;
            qCCritical(lcPinnedModelDownloader,
                       "%s: the hub has no commit the recorded list names (HTTP %d for %s); the record and its "
                       "staged files are discarded and the hub is asked anew.",
                       qUtf8Printable(spec.repoPath), error.status(), qUtf8Printable(error.path()));
            discardStaging(staging);
            makeFolder(staging); // a failed attempt removes an empty one
            if (hub::readPinRecord(destination))
                setAsideRecord(destination);
            trustRecords = false;
        }
    }
}

void PinnedModelDownloader::downloadPinned(Worker &worker, const Spec &spec, const QString &destination,
                                           const QString &staging, ProgressGate &gate, std::stop_token stop,
                                           bool trustRecords, bool &fromRecord)
{
    bool fromStaging = false;
    hub::PinRecord record;
    Spec pinned = spec;
    try {
        record = pinnedFiles(worker, spec, destination, staging, trustRecords, fromStaging, fromRecord);
        pinned.revision = record.commit;
        pinned.files = verifiedFiles(spec.files, record.files);
    } catch (...) {
        if (fromStaging)
            discardStagedRecord(staging);
        removeIfEmpty(staging);
        throw;
    }

    qint64 total = 0;
    for (const auto &file : pinned.files)
        total += std::max<qint64>(0, expectedSize(file));

    // Before the first byte: what is still to fetch must fit, with room to spare.
    const qint64 needed = bytesStillToFetch(pinned.files, staging);
    const qint64 available = QStorageInfo(staging).bytesAvailable();
    if (needed > 0 && available >= 0 && needed + spaceMargin(needed) > available) {
        qCCritical(lcPinnedModelDownloader, "Pinned download of %s needs %lld bytes, %lld are free in %s",
                   qUtf8Printable(spec.repoPath), needed, available, qUtf8Printable(staging));
        // The list may be what was wrong (a size no file has): the next attempt asks the hub again.
        if (fromStaging)
            discardStagedRecord(staging);
        removeIfEmpty(staging);
        throw DownloadError::insufficientSpace(QFileInfo(staging).absolutePath(), needed + spaceMargin(needed),
                                               available);
    }
    // Rewritten only when it changes, so an abandoned folder keeps its age for the reaper.
    if (!fromStaging)
        hub::writePinRecord(staging, record);
    gate.report(total < 1 ? std::nullopt : std::optional<double>(0.0));

    qint64 done = 0;
    try {
        for (const auto &file : pinned.files) {
            checkCancellation(stop);
            done = worker.downloadFileResuming(file, pinned, staging, done, total);
        }
    } catch (const DownloadError &error) {
        // A file that failed its check, or a range past the end of what the hub has, proves the list
        // or the staged bytes wrong: both go, and the next attempt starts from the hub's answer.
        const bool provedWrong = error.kind() == ErrorKind::sizeMismatch || error.kind() == ErrorKind::hashMismatch ||
                                 (error.kind() == ErrorKind::fileDownloadFailed && error.status() == 416);
        if (provedWrong) {
            if (error.kind() == ErrorKind::fileDownloadFailed && hub::isSafeRelativePath(error.path()))
                removeFileQuietly(staging + u'/' + error.path());
            discardStagedRecord(staging);
        }
        if (error.kind() == ErrorKind::insufficientSpace)
            discardStagedRecord(staging);
        throw;
    }
    promote(staging, destination);
    gate.report(total < 1 ? std::nullopt : std::optional<double>(1.0));
    qCInfo(lcPinnedModelDownloader, "Pinned download promoted %lld files (%lld bytes) of %s at %s into %s",
           qint64(pinned.files.size()), total, qUtf8Printable(spec.repoPath), qUtf8Printable(record.commit),
           qUtf8Printable(destination));
}

hub::PinRecord PinnedModelDownloader::pinnedFiles(Worker &worker, const Spec &spec, const QString &destination,
                                                  const QString &staging, bool trustRecords, bool &fromStaging,
                                                  bool &fromRecord)
{
    fromStaging = false;
    fromRecord = false;
    const bool unresolved = hub::isUnresolvedPin(spec.revision);
    const auto usable = [&](const std::optional<hub::PinRecord> &record) {
        return trustRecords && record && record->repo == spec.repoPath && record->pin == spec.revision &&
               (unresolved || record->commit == spec.revision);
    };
    // An interrupted attempt's record lets its files resume without a new list; it is discarded as
    // soon as a check proves it wrong.
    std::optional<hub::PinRecord> staged = hub::readPinRecord(staging);
    if (usable(staged)) {
        bool complete = true;
        try {
            verifiedFiles(spec.files, staged->files);
        } catch (const DownloadError &error) {
            if (error.kind() != ErrorKind::unlistedFile) {
                fromStaging = true;
                throw;
            }
            complete = false; // made for fewer files: the hub is asked at its commit
        }
        if (complete) {
            fromStaging = true;
            fromRecord = true;
            return *staged;
        }
    }

    // An installed set is downloaded again only when a file of it must be fetched: its record gives
    // the commit of an unresolved pin, never the list, which the hub gives anew.
    QString commit = spec.revision;
    std::optional<hub::PinRecord> installed = hub::readPinRecord(destination);
    if (usable(staged)) {
        commit = staged->commit;
        fromRecord = true;
    } else if (usable(installed)) {
        commit = installed->commit;
        fromRecord = true;
    } else if (unresolved) {
        const QByteArray answer =
            worker.fetchDocument(revisionURL(spec, QStringLiteral("main")), staging + QStringLiteral("/.revision.json"),
                                 hub::maxListingBytes);
        try {
            commit = hub::parseRevisionCommit(answer);
        } catch (const hub::ListingError &error) {
            throw DownloadError::badHubAnswer(QString::fromStdString(error.what()));
        }
        qCInfo(lcPinnedModelDownloader, "%s: the default branch is at commit %s; this installation keeps that commit.",
               qUtf8Printable(spec.repoPath), qUtf8Printable(commit));
    }

    // The hub's file list at the commit, page by page, every page over HTTPS, all within the bound.
    QList<hub::ListedFile> listed;
    qint64 bytes = 0;
    QUrl page = treeURL(spec, commit);
    for (int pages = 0; page.isValid(); ++pages) {
        if (pages == hub::maxListingPages)
            throw DownloadError::badHubAnswer(QStringLiteral("The model hub's file list has too many pages."));
        requireHTTPS(page, page.path());
        QString next;
        const QByteArray body =
            worker.fetchDocument(page, staging + QStringLiteral("/.listing.json"), hub::maxListingBytes - bytes, &next);
        bytes += body.size();
        try {
            listed += hub::parseTreeListing(body);
        } catch (const hub::ListingError &error) {
            throw DownloadError::badHubAnswer(QString::fromStdString(error.what()));
        }
        page = next.isEmpty() ? QUrl() : page.resolved(QUrl(next));
    }
    const QList<RemoteFile> verified = verifiedFiles(spec.files, listed);
    hub::PinRecord made{spec.repoPath, spec.revision, commit, {}};
    for (const RemoteFile &file : verified)
        made.files.append(listedOf(file));
    if (installed && usable(installed) && installed->files != made.files) {
        qCCritical(lcPinnedModelDownloader,
                   "The record of the installed %s disagrees with the hub; the hub's list is used.",
                   qUtf8Printable(spec.repoPath));
        setAsideRecord(destination);
    }
    return made;
}

QList<RemoteFile> PinnedModelDownloader::verifiedFiles(const QList<RemoteFile> &wanted,
                                                       const QList<hub::ListedFile> &listed)
{
    QList<RemoteFile> files;
    for (const RemoteFile &file : wanted) {
        const auto found = std::find_if(listed.cbegin(), listed.cend(),
                                        [&](const hub::ListedFile &entry) { return entry.path == file.path; });
        if (found == listed.cend()) {
            if (file.optional)
                continue;
            qCCritical(lcPinnedModelDownloader, "Pinned download: the hub does not list %s", qUtf8Printable(file.path));
            throw DownloadError::unlistedFile(file.path);
        }
        const bool conflict = (file.size && *file.size != found->size) ||
                              (file.sha256 && !found->sha256.isEmpty() && *file.sha256 != found->sha256) ||
                              (file.gitBlobId && !found->gitBlobId.isEmpty() && *file.gitBlobId != found->gitBlobId);
        if (conflict) {
            qCCritical(lcPinnedModelDownloader, "Pinned download: the hub and the compiled table disagree on %s",
                       qUtf8Printable(file.path));
            throw DownloadError::digestConflict(file.path);
        }
        RemoteFile merged = file;
        merged.size = found->size;
        if (!merged.sha256 && !found->sha256.isEmpty())
            merged.sha256 = found->sha256;
        if (!merged.gitBlobId && !found->gitBlobId.isEmpty())
            merged.gitBlobId = found->gitBlobId;
        if (!isVerifiable(merged)) {
            qCCritical(lcPinnedModelDownloader, "Pinned download has no digest for %s", qUtf8Printable(file.path));
            throw DownloadError::missingDigest(file.path);
        }
        files.append(merged);
    }
    return files;
}

// MARK: - Static helpers

QString PinnedModelDownloader::stagingDirectory(const Spec &spec, const QString &destination)
{
    const QString parent = QFileInfo(QDir::cleanPath(destination)).absolutePath();
    return parent + u'/' + stagingPrefix + spec.revision;
}

QUrl PinnedModelDownloader::treeURL(const Spec &spec, const QString &revision)
{
    const QString text = hub::treeAddress(spec.baseURL, spec.repoPath, revision);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw DownloadError::invalidURL(text);
    return url;
}

QUrl PinnedModelDownloader::revisionURL(const Spec &spec, const QString &revision)
{
    const QString text = hub::revisionAddress(spec.baseURL, spec.repoPath, revision);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw DownloadError::invalidURL(text);
    return url;
}

QUrl PinnedModelDownloader::fileURL(const Spec &spec, const QString &path)
{
    const QString text = hub::resolveAddress(spec.baseURL, spec.repoPath, spec.revision, path);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw DownloadError::invalidURL(text);
    return url;
}

void PinnedModelDownloader::requireHTTPS(const QUrl &url, const QString &path)
{
    if (!url.scheme().isEmpty() && url.scheme().toLower() == u"https")
        return;
    qCCritical(lcPinnedModelDownloader, "Pinned download refused insecure transport: %s", qUtf8Printable(path));
    throw DownloadError::insecureTransport(path);
}

void PinnedModelDownloader::verifyFile(const QString &filePath, const RemoteFile &file)
{
    if (!isVerifiable(file))
        throw DownloadError::missingDigest(file.path);
    const qint64 size = fileSize(filePath);
    if (size != *file.size) {
        removeFileQuietly(filePath);
        qCCritical(lcPinnedModelDownloader, "Pinned download size mismatch: %s", qUtf8Printable(file.path));
        throw DownloadError::sizeMismatch(file.path, *file.size, size);
    }
    QFile in(filePath);
    if (!in.open(QIODevice::ReadOnly))
        throwFileError(QStringLiteral("Couldn't open"), filePath, in.errorString());
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    hub::GitBlobHasher blob(size);
    QByteArray block(int(defaultChunkSize), Qt::Uninitialized);
    for (;;) {
        const qint64 count = in.read(block.data(), block.size());
        if (count < 0)
            throwFileError(QStringLiteral("Couldn't read"), filePath, in.errorString());
        if (count == 0)
            break;
        const QByteArrayView data(block.constData(), count);
        if (file.sha256)
            sha256.addData(data);
        if (file.gitBlobId)
            blob.addData(data);
    }
    in.close();
    if ((file.sha256 && hexDigest(sha256.result()) != *file.sha256) ||
        (file.gitBlobId && blob.hexResult() != *file.gitBlobId)) {
        removeFileQuietly(filePath);
        qCCritical(lcPinnedModelDownloader, "Pinned download hash mismatch: %s", qUtf8Printable(file.path));
        throw DownloadError::hashMismatch(file.path);
    }
}

qint64 PinnedModelDownloader::fileSize(const QString &filePath)
{
    const QFileInfo info(filePath);
    return info.exists() ? info.size() : 0;
}

bool PinnedModelDownloader::excludeFromBackup(const QString &path)
{
    if (!QFileInfo::exists(path))
        return false;
    // The freedesktop.org attribute that backup tools read to leave a folder out.
    static const char value[] = "false";
    if (::setxattr(QFile::encodeName(path).constData(), "user.xdg.robots.backup", value, sizeof value - 1, 0) == 0)
        return true;
    const int error = errno;
    qCCritical(lcPinnedModelDownloader, "Couldn't exclude %s from backup: %s",
               qUtf8Printable(QFileInfo(path).fileName()), std::strerror(error));
    return false;
}

void PinnedModelDownloader::promote(const QString &staging, const QString &destination)
{
    const QString target = QDir::cleanPath(destination);
    makeFolder(QFileInfo(target).absolutePath());
    // Move an earlier install aside first, so that a failing move leaves it in place.
    QString aside;
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        aside = QFileInfo(target).absolutePath() + u'/' + replacedPrefix + QFileInfo(target).fileName() + u'-' +
                QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (!QDir().rename(target, aside))
            throwFileError(QStringLiteral("Couldn't remove"), target, QStringLiteral("rename failed"));
    }
    if (!QDir().rename(staging, target)) {
        if (!aside.isEmpty())
            QDir().rename(aside, target);
        throwFileError(QStringLiteral("Couldn't move"), staging, QStringLiteral("rename failed"));
    }
    if (!aside.isEmpty()) {
        QFileInfo old(aside);
        if (old.isDir() && !old.isSymLink())
            QDir(aside).removeRecursively();
        else
            QFile::remove(aside);
    }
}

QString PinnedModelDownloader::writeFailureReason(const QString &reported, int error, qint64 bytesAvailable)
{
    if (isDiskFull(error, bytesAvailable))
        return QStringLiteral("The disk is full. Free some space and try again.");
    return reported;
}

void PinnedModelDownloader::recoverReplacedInstall(const QString &destination)
{
    const QFileInfo target(QDir::cleanPath(destination));
    QDir parent(target.absolutePath());
    const QString prefix = replacedPrefix + target.fileName() + u'-';
    const QFileInfoList asides = parent.entryInfoList(
        {prefix + u'*'}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Time);
    const auto installed = [&target] {
        const QFileInfo now(target.absoluteFilePath());
        return now.exists() || now.isSymLink();
    };
    for (const QFileInfo &aside : asides) {
        if (!installed()) {
            // The move of a new set and the rollback both failed: the newest earlier set goes back.
            if (QDir().rename(aside.absoluteFilePath(), target.absoluteFilePath())) {
                qCInfo(lcPinnedModelDownloader, "Restored the earlier model set %s.",
                       qUtf8Printable(target.fileName()));
                continue;
            }
            qCCritical(lcPinnedModelDownloader, "Couldn't restore the earlier model set from %s.",
                       qUtf8Printable(aside.fileName()));
            return;
        }
        // An installed set exists, so what was moved aside is no longer needed.
        const bool removed = aside.isDir() && !aside.isSymLink() ? QDir(aside.absoluteFilePath()).removeRecursively()
                                                                 : QFile::remove(aside.absoluteFilePath());
        if (removed)
            qCInfo(lcPinnedModelDownloader, "Removed the replaced model set %s.", qUtf8Printable(aside.fileName()));
    }
}

QString PinnedModelDownloader::hexDigest(const QByteArray &digest)
{
    return QString::fromLatin1(digest.toHex());
}

int PinnedModelDownloader::reapStagingDirectories(const QString &root, const QSet<QString> &activeRevisions,
                                                  const QDateTime &now, qint64 maxAgeSeconds)
{
    QDir folder(root);
    if (!folder.exists())
        return 0;
    const QStringList names =
        folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    int removed = 0;
    for (const QString &name : names) {
        if (!name.startsWith(stagingPrefix))
            continue;
        const QString revision = name.mid(stagingPrefix.size());
        if (revision.isEmpty())
            continue;
        const QString path = root + u'/' + name;
        bool candidate = activeRevisions.isEmpty() || !activeRevisions.contains(revision);
        if (!candidate) {
            QDateTime newest = QFileInfo(path).lastModified();
            QDirIterator walk(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System,
                              QDirIterator::Subdirectories);
            while (walk.hasNext()) {
                walk.next();
                const QDateTime modified = walk.fileInfo().lastModified();
                if (modified.isValid() && (!newest.isValid() || modified > newest))
                    newest = modified;
            }
            // Compared to the millisecond: an age of the maximum and a fraction of a second is over it.
            candidate = newest.isValid() && newest.msecsTo(now) > maxAgeSeconds * 1000;
        }
        if (!candidate)
            continue;
        const QFileInfo info(path);
        const bool ok = info.isDir() && !info.isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
        if (ok) {
            ++removed;
            qCInfo(lcPinnedModelDownloader, "Reaped abandoned model staging dir %s.", qUtf8Printable(name));
        } else {
            qCCritical(lcPinnedModelDownloader, "Couldn't reap staging dir %s: %s", qUtf8Printable(name),
                       "removal failed");
        }
    }
    return removed;
}

} // namespace quorvel
