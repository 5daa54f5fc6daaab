#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "platform/hub/FetchBounds.h"

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace quorvel {

/// An update cycle's end, as the updater reports it to its delegate.
struct UpdateError
{
    QString domain;
    int code = 0;
    QString description;

    static QString updaterDomain() { return QStringLiteral("com.quorvel.updates"); }
    static constexpr int noUpdateFound = 1001;
    static constexpr int installationCancelled = 4007;
    static constexpr int downloadFailed = 2001;
    static constexpr int feedNotTrusted = 3001;
    static constexpr int feedMalformed = 3002;
};

/// The newest release a verified feed names.
struct ReleaseInfo
{
    QString version;
    QUrl pageURL;
    QString notes;
};

/// Decides whether a check may run and hears how a cycle ended.
class UpdaterDelegate
{
public:
    virtual ~UpdaterDelegate() = default;
    /// `kind` 0 is a check the user asked for; any other value one the updater started by itself.
    virtual bool mayPerformUpdateCheck(int kind, std::optional<UpdateError> *error) = 0;
    virtual void didAbort(const UpdateError &error) = 0;
};

/// Checks a signed release feed over HTTPS (a feed address that is not https is refused; http to
/// this computer is allowed for tests). Linux users update through their package manager, so an
/// update is only offered (its release page opened); nothing is downloaded or run. The feed is a
/// JSON object {"version", "url", "notes"} with a detached Ed25519 signature at "<feed>.sig"
/// (base64); a feed whose signature does not verify against the configured key is not trusted.
class SoftwareUpdater : public QObject
{
    Q_OBJECT

public:
    /// Fetches a URL's body; the callback gets the bytes or an error text.
    using Fetch = std::function<void(const QUrl &, std::function<void(std::optional<QByteArray>, QString)>)>;

    /// True when the first version is newer than the second.
    using IsNewer = std::function<bool(const QString &, const QString &)>;

    /// The most a feed or its signature may hold.
    static constexpr qint64 maxFeedBytes = 64 * 1024;

    /// Fetches over `network` within the shared network bounds (the answer's head within
    /// `headTimeout`, at most `maxFeedBytes`), failing with a plain sentence.
    static Fetch networkFetch(QNetworkAccessManager *network,
                              std::chrono::milliseconds headTimeout = hub::answerHeadTimeout);

    /// Without `fetch`, fetches with `networkFetch` over a network of its own.
    SoftwareUpdater(UpdaterDelegate &delegate, QUrl feedURL, QByteArray publicKey, QString currentVersion,
                    IsNewer isNewer, Fetch fetch = {}, QObject *parent = nullptr);
    ~SoftwareUpdater() override;

    /// A check the user asked for (kind 0).
    void checkForUpdates();
    /// A check the updater starts on its own schedule.
    void checkInBackground();
    /// Background checks: the first after `firstDelayMs`, then every `intervalMs`.
    void startSchedule(int firstDelayMs, int intervalMs);

    /// Verifies `signature` (raw 64 bytes) of `payload` with a raw 32-byte Ed25519 key and reads the
    /// release from the payload; none with `error` set when either fails.
    static std::optional<ReleaseInfo> verifiedRelease(const QByteArray &payload, const QByteArray &signature,
                                                      const QByteArray &publicKey, UpdateError *error);

Q_SIGNALS:
    /// A newer release than the running one; the listener offers it and reports the user's answer.
    void updateAvailable(const quorvel::ReleaseInfo &release, bool userInitiated);
    /// A check the user asked for found nothing newer.
    void upToDate();

public:
    /// The user's answer to `updateAvailable`: true opened the release page, false declined.
    void finishOffer(bool accepted);

private:
    void check(int kind);
    void fail(UpdateError error);

    UpdaterDelegate &m_delegate;
    QUrl m_feedURL;
    QByteArray m_publicKey;
    QString m_currentVersion;
    IsNewer m_isNewer;
    Fetch m_fetch;
    QNetworkAccessManager *m_network = nullptr;
    QTimer m_timer;
    bool m_inFlight = false;
};

} // namespace quorvel

Q_DECLARE_METATYPE(quorvel::ReleaseInfo)
