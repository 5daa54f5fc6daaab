#include "platform/hub/FetchBounds.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QTimer>

#include <memory>

namespace quorvel::hub {

bool isSecureAddress(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https")
        return true;
    if (scheme != u"http")
        return false;
    const QString host = url.host();
    return host == u"localhost" || QHostAddress(host).isLoopback();
}

QString describe(FetchBreach breach)
{
    switch (breach) {
    case FetchBreach::slowHead:
        return QStringLiteral("the server's answer did not begin in time");
    case FetchBreach::tooLarge:
        return QStringLiteral("the server sent more than expected");
    }
    return {};
}

void bound(QNetworkReply *reply, std::optional<qint64> maxBodyBytes, std::function<void(FetchBreach)> onBreach,
           std::chrono::milliseconds headTimeout)
{
    auto stopped = std::make_shared<bool>(false);
    auto stop = [reply, stopped, onBreach = std::move(onBreach)](FetchBreach why) {
        if (*stopped)
            return;
        *stopped = true;
        if (onBreach)
            onBreach(why);
        reply->abort();
    };
    auto *headTimer = new QTimer(reply);
    headTimer->setSingleShot(true);
    QObject::connect(headTimer, &QTimer::timeout, reply, [stop] { stop(FetchBreach::slowHead); });
    QObject::connect(reply, &QNetworkReply::requestSent, headTimer,
                     [headTimer, headTimeout] { headTimer->start(headTimeout); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, headTimer, &QTimer::stop);
    if (maxBodyBytes) {
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                         [stop, max = *maxBodyBytes](qint64 received, qint64 total) {
                             if (received > max || total > max)
                                 stop(FetchBreach::tooLarge);
                         });
    }
}

} // namespace quorvel::hub
