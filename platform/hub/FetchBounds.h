#pragma once

#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkReply;

/// The bounds every network fetch of the application keeps: a server that never finishes the head
/// of its answer, or sends more than was asked for, costs at most a few seconds and a known amount
/// of memory. One place, so the model downloads, the speech-model fetches and the update check
/// cannot drift apart.
namespace quorvel::hub {

/// Longest wait, once a request has left, for the whole head of its answer. Qt 6.4 reads a head
/// without any limit, so one that never ends would grow memory for as long as the server sends.
inline constexpr std::chrono::milliseconds answerHeadTimeout{10'000};
/// Longest silence on a connection.
inline constexpr std::chrono::milliseconds transferTimeout{60'000};
/// The slowest body accepted: at least this many bytes in every window (about 4 kB/s), so that a
/// server dripping a byte at a time cannot hold a download open for ever.
inline constexpr qint64 minimumTransferBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds transferRateWindow{60'000};

/// True for an https address, and for http to this computer (a local server in tests); never
/// for plain http elsewhere.
bool isSecureAddress(const QUrl &url);

/// Why `bound` stopped a reply.
enum class FetchBreach { slowHead, tooLarge };

/// "the server's answer did not begin in time", "the server sent more than expected".
QString describe(FetchBreach breach);

/// Holds `reply` to the bounds: aborts it when the head of its answer has not ended `headTimeout`
/// after the request left, or when its body (as announced or as received) grows past
/// `maxBodyBytes`. `onBreach` hears why, once, just before the abort; the reply then finishes
/// with an error as usual. Nothing outlives the reply.
void bound(QNetworkReply *reply, std::optional<qint64> maxBodyBytes, std::function<void(FetchBreach)> onBreach,
           std::chrono::milliseconds headTimeout = answerHeadTimeout);

} // namespace quorvel::hub
