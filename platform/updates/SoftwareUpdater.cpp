#include "platform/updates/SoftwareUpdater.h"

#include "support/Logging.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <openssl/evp.h>

#include <memory>

QUORVEL_DECLARE_LOG(lcSoftwareUpdater)
QUORVEL_LOG(lcSoftwareUpdater, "QuorvelApp", "SoftwareUpdater")

namespace quorvel {

namespace {
const QString tooLargeText = QStringLiteral("The update information is too large.");

UpdateError makeError(int code, const QString &description)
{
    return {UpdateError::updaterDomain(), code, description};
}

bool verifySignature(const QByteArray &payload, const QByteArray &signature, const QByteArray &publicKey)
{
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()), publicKey.size()),
        &EVP_PKEY_free);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()), signature.size(),
                            reinterpret_cast<const unsigned char *>(payload.constData()), payload.size())
        == 1;
}
} // namespace

SoftwareUpdater::SoftwareUpdater(UpdaterDelegate &delegate, QUrl feedURL, QByteArray publicKey, QString currentVersion,
                                 IsNewer isNewer, Fetch fetch, QObject *parent)
    : QObject(parent)
    , m_delegate(delegate)
    , m_feedURL(std::move(feedURL))
    , m_publicKey(std::move(publicKey))
    , m_currentVersion(std::move(currentVersion))
    , m_isNewer(std::move(isNewer))
    , m_fetch(std::move(fetch))
{
    if (!m_fetch) {
        m_network = new QNetworkAccessManager(this);
        m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        m_fetch = networkFetch(m_network);
    }
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SoftwareUpdater::checkInBackground);
}

SoftwareUpdater::~SoftwareUpdater() = default;

SoftwareUpdater::Fetch SoftwareUpdater::networkFetch(QNetworkAccessManager *network,
                                                     std::chrono::milliseconds headTimeout)
{
    return [network, headTimeout](const QUrl &url, std::function<void(std::optional<QByteArray>, QString)> done) {
        QNetworkRequest request(url);
        request.setTransferTimeout(int(hub::transferTimeout.count()));
        QNetworkReply *reply = network->get(request);
        auto breach = std::make_shared<std::optional<hub::FetchBreach>>();
        hub::bound(
            reply, maxFeedBytes, [breach](hub::FetchBreach why) { *breach = why; }, headTimeout);
        QObject::connect(reply, &QNetworkReply::finished, network, [reply, breach, done = std::move(done)] {
            reply->deleteLater();
            if (*breach == hub::FetchBreach::tooLarge) {
                done(std::nullopt, tooLargeText);
                return;
            }
            if (*breach == hub::FetchBreach::slowHead) {
                done(std::nullopt, QStringLiteral("The update server did not answer in time."));
                return;
            }
            if (reply->error() != QNetworkReply::NoError) {
                done(std::nullopt, reply->errorString());
                return;
            }
            // A body larger than announced (or announced by no length at all) is cut here.
            const QByteArray body = reply->read(maxFeedBytes + 1);
            if (body.size() > maxFeedBytes) {
                done(std::nullopt, tooLargeText);
                return;
            }
            done(body, QString());
        });
    };
}

void SoftwareUpdater::checkForUpdates()
{
    check(0);
}

void SoftwareUpdater::checkInBackground()
{
    check(1);
}

void SoftwareUpdater::startSchedule(int firstDelayMs, int intervalMs)
{
    m_timer.disconnect();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this, intervalMs] {
        checkInBackground();
        m_timer.start(intervalMs);
    });
    m_timer.start(firstDelayMs);
}

void SoftwareUpdater::fail(UpdateError error)
{
    m_inFlight = false;
    m_delegate.didAbort(error);
}

std::optional<ReleaseInfo> SoftwareUpdater::verifiedRelease(const QByteArray &payload, const QByteArray &signature,
                                                            const QByteArray &publicKey, UpdateError *error)
{
    if (!verifySignature(payload, signature, publicKey)) {
        if (error)
            *error = makeError(UpdateError::feedNotTrusted, QStringLiteral("The update information could not be verified."));
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    const QJsonObject object = document.object();
    const QUrl page(object.value(QLatin1String("url")).toString());
    ReleaseInfo release{object.value(QLatin1String("version")).toString(), page,
                        object.value(QLatin1String("notes")).toString()};
    // Only a web page is ever opened from the feed.
    if (!document.isObject() || release.version.isEmpty() || !page.isValid() || page.scheme() != u"https") {
        if (error)
            *error = makeError(UpdateError::feedMalformed, QStringLiteral("The update information is malformed."));
        return std::nullopt;
    }
    return release;
}

void SoftwareUpdater::check(int kind)
{
    std::optional<UpdateError> refusal;
    if (!m_delegate.mayPerformUpdateCheck(kind, &refusal)) {
        m_delegate.didAbort(refusal.value_or(makeError(0, QStringLiteral("The update check was refused."))));
        return;
    }
    if (m_inFlight)
        return;
    if (!hub::isSecureAddress(m_feedURL)) {
        qCCritical(lcSoftwareUpdater).noquote()
            << "Refusing an update feed that is not https:" << m_feedURL.toDisplayString();
        m_delegate.didAbort(makeError(UpdateError::feedNotTrusted,
                                      QStringLiteral("The update feed address must begin with https://.")));
        return;
    }
    m_inFlight = true;
    const bool userInitiated = kind == 0;
    qCInfo(lcSoftwareUpdater) << "Checking for updates, user initiated:" << userInitiated;
    m_fetch(m_feedURL, [this, userInitiated](std::optional<QByteArray> payload, QString failure) {
        if (!payload) {
            fail(makeError(UpdateError::downloadFailed, failure));
            return;
        }
        QUrl signatureURL = m_feedURL;
        signatureURL.setPath(m_feedURL.path() + QStringLiteral(".sig"));
        m_fetch(signatureURL, [this, userInitiated, payload = *payload](std::optional<QByteArray> signature, QString failure) {
            if (!signature) {
                fail(makeError(UpdateError::downloadFailed, failure));
                return;
            }
            UpdateError error;
            const auto release = verifiedRelease(payload, QByteArray::fromBase64(signature->trimmed()), m_publicKey, &error);
            if (!release) {
                fail(error);
                return;
            }
            if (!m_isNewer(release->version, m_currentVersion)) {
                if (userInitiated)
                    Q_EMIT upToDate();
                fail(makeError(UpdateError::noUpdateFound, QStringLiteral("You're up to date.")));
                return;
            }
            Q_EMIT updateAvailable(*release, userInitiated);
        });
    });
}

void SoftwareUpdater::finishOffer(bool accepted)
{
    if (accepted) {
        m_inFlight = false;
        return;
    }
    fail(makeError(UpdateError::installationCancelled, QStringLiteral("The update was not installed.")));
}

} // namespace quorvel
