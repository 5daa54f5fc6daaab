#pragma once

#include "SharedCore/model/RemoteFile.h"
#include "platform/hub/FetchBounds.h"
#include "support/Async.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>

namespace quorvel {

/// Fetches one model repository at one pinned revision over HTTPS into a staging folder beside the
/// destination, file by file, continuing partial files with range requests and checking each
/// file's size and SHA-256 while it streams; only a complete, verified set is moved into place.
/// A failed or cancelled download leaves the staging folder for the next attempt.
/// All network work runs on the downloader's own thread, one request at a time; make a new
/// downloader for each download.
class PinnedModelDownloader
{
public:
    /// One file of the repository. A file without a size or a well-formed digest can never be
    /// verified, so a download that lists one fails up front with `missingDigest`.
    using RemoteFile = quorvel::RemoteFile;

    struct Spec {
        QString baseURL; ///< the hub's base address, no trailing slash
        QString repoPath; ///< "org/repo"
        QString revision; ///< the pinned 40-hex commit
        QList<RemoteFile> files; ///< fetched in this order
    };

    /// How requests are made. The defaults are the product's; `tls` lets a caller (a test) choose
    /// which certificate authorities are trusted.
    struct Session {
        std::chrono::milliseconds requestTimeout{hub::transferTimeout}; ///< longest silence on a connection
        std::optional<std::chrono::milliseconds> resourceTimeout; ///< longest time for one file
        std::optional<QSslConfiguration> tls;
        /// Longest wait, once a request is sent, for the whole head of its answer.
        std::chrono::milliseconds headerTimeout{hub::answerHeadTimeout};
    };

    enum class ErrorKind {
        invalidURL,
        fileDownloadFailed,
        insecureTransport,
        sizeMismatch,
        hashMismatch,
        missingDigest
    };

    /// The downloader's own failures; callers wrap them in errors of their own.
    class DownloadError : public std::exception
    {
    public:
        static DownloadError invalidURL(const QString &text);
        static DownloadError fileDownloadFailed(const QString &path, int status);
        static DownloadError insecureTransport(const QString &path);
        static DownloadError sizeMismatch(const QString &path, qint64 expected, qint64 got);
        static DownloadError hashMismatch(const QString &path);
        static DownloadError missingDigest(const QString &path);

        ErrorKind kind() const { return m_kind; }
        /// The file's path (the URL text for invalidURL).
        const QString &path() const { return m_path; }
        int status() const { return m_status; }
        qint64 expected() const { return m_expected; }
        qint64 got() const { return m_got; }
        const char *what() const noexcept override { return m_what.constData(); }
        bool operator==(const DownloadError &other) const;

    private:
        DownloadError(ErrorKind kind, QString path, int status = 0, qint64 expected = 0, qint64 got = 0);
        ErrorKind m_kind;
        QString m_path;
        int m_status;
        qint64 m_expected;
        qint64 m_got;
        QByteArray m_what;
    };

    /// A failure of the connection itself (refused, reset, TLS, time-out).
    class NetworkError : public UrlRequestError
    {
    public:
        NetworkError(int code, const QString &text);
        int code() const { return m_code; }
        bool cancelled() const noexcept override;

    private:
        int m_code;
    };

    /// An optional fraction in 0...1 (absent: indeterminate); called on the downloader's thread.
    using Progress = std::function<void(std::optional<double>)>;

    static constexpr qint64 defaultChunkSize = 1'048'576;
    /// Redirects followed for one file; each must stay on HTTPS.
    static constexpr int maxRedirects = 10;
    static inline const QString stagingPrefix = QStringLiteral(".quorvel-staging-parakeet-");
    /// An installed set moved aside during a promotion: "<prefix><destination name>-<uuid>".
    static inline const QString replacedPrefix = QStringLiteral(".quorvel-replaced-");

    explicit PinnedModelDownloader(std::optional<Session> session = std::nullopt, qint64 chunkSize = defaultChunkSize,
                                   std::optional<std::chrono::milliseconds> resourceTimeout = std::nullopt);
    ~PinnedModelDownloader();
    PinnedModelDownloader(const PinnedModelDownloader &) = delete;
    PinnedModelDownloader &operator=(const PinnedModelDownloader &) = delete;

    /// Downloads, verifies and installs `spec` as the folder `destination` (replaced whole).
    /// Throws DownloadError, NetworkError, CancellationError, or std::runtime_error for file-system
    /// failures.
    QCoro::Task<void> download(Spec spec, QString destination, Progress progress, std::stop_token stop = {});

    const Session &session() const { return m_session; }
    qint64 chunkSize() const { return m_chunkSize; }

    static QString stagingDirectory(const Spec &spec, const QString &destination);
    static QUrl fileURL(const Spec &spec, const QString &path);
    static void requireHTTPS(const QUrl &url, const QString &path);
    static void verifyFile(const QString &filePath, const RemoteFile &file);
    static QString sha256OfFile(const QString &filePath);
    static qint64 fileSize(const QString &filePath);
    static bool excludeFromBackup(const QString &path);
    static void promote(const QString &staging, const QString &destination);
    static QString hexDigest(const QByteArray &digest);
    /// The reason given for a failed write: a full disk is named as such (by `error`, the errno of
    /// the failing call, or by the space left), anything else keeps the file's own text.
    static QString writeFailureReason(const QString &reported, int error, qint64 bytesAvailable);
    /// Puts back an installed set that a failed promotion left moved aside, when nothing is
    /// installed; otherwise removes such leftovers. Runs at the start of every download.
    static void recoverReplacedInstall(const QString &destination);

    /// Removes abandoned staging folders under `root`: those of revisions not in `activeRevisions`
    /// whatever their age, and those of active revisions where nothing changed for more than
    /// `maxAgeSeconds`. Returns how many were removed.
    static int reapStagingDirectories(const QString &root, const QSet<QString> &activeRevisions, const QDateTime &now,
                                      qint64 maxAgeSeconds);

private:
    class Worker;
    void run(const Spec &spec, const QString &destination, const Progress &progress, std::stop_token stop);

    Session m_session;
    qint64 m_chunkSize;
    QThreadPool m_thread;
};

} // namespace quorvel
