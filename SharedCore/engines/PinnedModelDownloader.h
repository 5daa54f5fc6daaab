#pragma once

#include "SharedCore/model/RemoteFile.h"
#include "platform/hub/HubListing.h"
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
/// destination, file by file, continuing partial files with range requests; only a complete,
/// verified set is moved into place. A failed or cancelled download leaves the staging folder for
/// the next attempt.
/// Every file is checked against the hub's own file list at the pinned commit (its size, the SHA-256
/// of large-file-storage files, the git blob id of the others) and against the compiled digest
/// table where that has the file; where the two disagree nothing is downloaded. A pin of 40 zeros is
/// resolved once to the commit the default branch stands at; that commit and the verified file list
/// are recorded in the set's folder and used as the pin of this installation from then on.
/// All network work runs on the downloader's own thread, one request at a time; make a new
/// downloader for each download.
class PinnedModelDownloader
{
public:
    /// One file of the repository, with the digests compiled in where there are any; the hub's file
    /// list supplies the rest. A file left without a size or a digest fails with `missingDigest`.
    using RemoteFile = quorvel::RemoteFile;

    struct Spec {
        QString baseURL; ///< the hub's base address, no trailing slash
        QString repoPath; ///< "org/repo"
        QString revision; ///< the pinned 40-hex commit; 40 zeros: the default branch on first download
        QList<RemoteFile> files; ///< fetched in this order
    };

    /// How requests are made. The defaults are the product's; `tls` lets a caller (a test) choose
    /// which certificate authorities are trusted. Without it the system's are, plus those of the
    /// file "SSL_CERT_FILE" names, as for other tools.
    struct Session {
        std::chrono::milliseconds requestTimeout{hub::transferTimeout}; ///< longest silence on a connection
        std::optional<std::chrono::milliseconds> resourceTimeout; ///< longest time for one file
        std::optional<QSslConfiguration> tls;
        /// Longest wait, once a request is sent, for the whole head of its answer.
        std::chrono::milliseconds headerTimeout{hub::answerHeadTimeout};
        /// The slowest transfer accepted: at least `minimumBytes` (or the rest of the file, when
        /// less) in every `rateWindow` once the answer has begun. A body that trickles slower fails
        /// as timed out; what arrived is kept for the next attempt to continue.
        qint64 minimumBytes = hub::minimumTransferBytes;
        std::chrono::milliseconds rateWindow{hub::transferRateWindow};
    };

    enum class ErrorKind {
        invalidURL,
        fileDownloadFailed,
        insecureTransport,
        sizeMismatch,
        hashMismatch,
        missingDigest,
        unlistedFile,
        digestConflict,
        badHubAnswer,
        insufficientSpace,
        insecureEndpoint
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
        /// A file the set needs is not in the hub's file list at the pinned commit.
        static DownloadError unlistedFile(const QString &path);
        /// The hub's file list and the compiled table disagree about a file.
        static DownloadError digestConflict(const QString &path);
        /// A file list or revision answer that cannot be used; `reason` is the sentence saying why.
        static DownloadError badHubAnswer(const QString &reason);
        /// The files still to fetch need `needed` bytes (margin included) where `available` are free;
        /// `path` is the staging folder.
        static DownloadError insufficientSpace(const QString &path, qint64 needed, qint64 available);
        /// The hub's address (`path`, as "HF_ENDPOINT" gave it) is not an https:// address.
        static DownloadError insecureEndpoint(const QString &address);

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
        NetworkError(int code, const QString &text, const QString &host = {}, bool noAnswer = false);
        int code() const { return m_code; }
        /// The request failed before any answer came back (no connection was ever made).
        bool noAnswer() const { return m_noAnswer; }
        /// The host the request went to, when known.
        const QString &host() const { return m_host; }
        /// A certificate or TLS handshake that was not accepted.
        bool isCertificateFailure() const;
        bool cancelled() const noexcept override;

    private:
        int m_code;
        QString m_host;
        bool m_noAnswer;
    };

    /// An optional fraction in 0...1 (absent: indeterminate); called on the downloader's thread.
    using Progress = std::function<void(std::optional<double>)>;
    /// A `Progress` that hands known fractions to `report` on `context`'s thread, and drops them
    /// once `context` is gone.
    static Progress progressOnThreadOf(QObject *context, std::function<void(double)> report);

    static constexpr qint64 defaultChunkSize = 1'048'576;
    /// Free space kept beyond what a download needs: 64 MiB plus 2 % of the download.
    static qint64 spaceMargin(qint64 bytes) { return 64 * 1024 * 1024 + bytes / 50; }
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

    /// For quitting: cancels every download under way (and any started later) and waits up to
    /// `bound` for their threads, which use the TLS library that is torn down at exit. False when
    /// one is still running then.
    static bool stopAllAndWait(std::chrono::milliseconds bound);

    const Session &session() const { return m_session; }
    qint64 chunkSize() const { return m_chunkSize; }

    static QString stagingDirectory(const Spec &spec, const QString &destination);
    static QUrl fileURL(const Spec &spec, const QString &path);
    static void requireHTTPS(const QUrl &url, const QString &path);
    static void verifyFile(const QString &filePath, const RemoteFile &file);
    /// The files of `wanted` with the sizes and digests of `listed` (the hub's file list or a
    /// record of it). Optional files the list lacks are left out. Throws unlistedFile, digestConflict
    /// (a compiled size or digest differs from the list's) or missingDigest.
    static QList<RemoteFile> verifiedFiles(const QList<RemoteFile> &wanted, const QList<hub::ListedFile> &listed);
    /// The address of the hub's file list at `revision` and of its revision answer for `revision`.
    static QUrl treeURL(const Spec &spec, const QString &revision);
    static QUrl revisionURL(const Spec &spec, const QString &revision);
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
    class ProgressGate;
    void run(const Spec &spec, const QString &destination, const Progress &progress, std::stop_token stop);
    /// The commit and verified files of `spec`. The staging folder's record, left by an interrupted
    /// attempt of this pin, is used as it is (`fromStaging` set); otherwise the hub is asked, at the
    /// commit the installed set's record names when the pin is the default branch.
    /// With `trustRecords` false, neither record is used. `fromRecord` tells whether the commit came
    /// from a record (the staged one or the installed set's) rather than from the hub.
    static hub::PinRecord pinnedFiles(Worker &worker, const Spec &spec, const QString &destination,
                                      const QString &staging, bool trustRecords, bool &fromStaging, bool &fromRecord);
    /// One attempt of `run` on the commit and files `pinnedFiles` gives, up to the promotion.
    static void downloadPinned(Worker &worker, const Spec &spec, const QString &destination, const QString &staging,
                               ProgressGate &gate, std::stop_token stop, bool trustRecords, bool &fromRecord);

    Session m_session;
    qint64 m_chunkSize;
    QThreadPool m_thread;
};

} // namespace quorvel
