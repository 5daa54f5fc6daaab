#include "platform/input/WaylandPasteboard.h"

#include "platform/input/InputLog.h"
#include "platform/input/WaylandSession.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>

#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quorvel {

namespace {

const QStringList textTypes = {QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("text/plain"),
                               QStringLiteral("UTF8_STRING"), QStringLiteral("TEXT"), QStringLiteral("STRING")};

void onDataOffer(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer);
void onSelection(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
{
    static_cast<WaylandPasteboard *>(data)->selectionChanged(offer);
}
void onFinished(void *data, zwlr_data_control_device_v1 *)
{
    static_cast<WaylandPasteboard *>(data)->deviceFinished();
}
void onPrimarySelection(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
{
    static_cast<WaylandPasteboard *>(data)->primarySelectionChanged(offer);
}
const zwlr_data_control_device_v1_listener deviceListener = {onDataOffer, onSelection, onFinished, onPrimarySelection};

void onOfferType(void *data, zwlr_data_control_offer_v1 *offer, const char *mimeType)
{
    static_cast<WaylandPasteboard *>(data)->offerType(offer, mimeType);
}
const zwlr_data_control_offer_v1_listener offerListener = {onOfferType};

void onDataOffer(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
{
    zwlr_data_control_offer_v1_add_listener(offer, &offerListener, data);
    static_cast<WaylandPasteboard *>(data)->offerIntroduced(offer);
}

void onSend(void *data, zwlr_data_control_source_v1 *source, const char *mimeType, int32_t fd)
{
    static_cast<WaylandPasteboard *>(data)->sendRequested(source, mimeType, fd);
}
void onCancelled(void *data, zwlr_data_control_source_v1 *source)
{
    static_cast<WaylandPasteboard *>(data)->sourceCancelled(source);
}
const zwlr_data_control_source_v1_listener sourceListener = {onSend, onCancelled};

/// Writes `bytes` to a pipe whose reader may be slow, from the event loop, then closes it.
class PipeWriter : public QObject
{
public:
    PipeWriter(int fd, QByteArray bytes)
        : m_fd(fd)
        , m_bytes(std::move(bytes))
        , m_notifier(fd, QSocketNotifier::Write, this)
    {
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        connect(&m_notifier, &QSocketNotifier::activated, this, &PipeWriter::writeSome);
        // A reader that never reads does not keep the text forever.
        startTimer(10000);
    }
    ~PipeWriter() override { ::close(m_fd); }

protected:
    void timerEvent(QTimerEvent *) override { deleteLater(); }

private:
    void writeSome()
    {
        // A reader that went away must not end this process with SIGPIPE.
        struct sigaction ignore {
        };
        struct sigaction previous {
        };
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &previous);
        const ssize_t written = ::write(m_fd, m_bytes.constData() + m_offset, size_t(m_bytes.size() - m_offset));
        const int error = errno;
        sigaction(SIGPIPE, &previous, nullptr);
        if (written < 0 && (error == EAGAIN || error == EINTR))
            return;
        if (written > 0)
            m_offset += written;
        if (written < 0 || m_offset >= m_bytes.size()) {
            m_notifier.setEnabled(false);
            deleteLater();
        }
    }

    int m_fd;
    QByteArray m_bytes;
    qsizetype m_offset = 0;
    QSocketNotifier m_notifier;
};

} // namespace

std::shared_ptr<WaylandPasteboard> WaylandPasteboard::open(std::shared_ptr<WaylandSession> session)
{
    if (!session || !session->dataControlManager() || !session->seat())
        return nullptr;
    std::shared_ptr<WaylandPasteboard> board(new WaylandPasteboard(std::move(session)));
    // The first selection event arrives right after the device is made.
    if (!board->m_session->roundtrip())
        return nullptr;
    return board;
}

WaylandPasteboard::WaylandPasteboard(std::shared_ptr<WaylandSession> session)
    : m_session(std::move(session))
{
    m_device = zwlr_data_control_manager_v1_get_data_device(m_session->dataControlManager(), m_session->seat());
    zwlr_data_control_device_v1_add_listener(m_device, &deviceListener, this);
}

WaylandPasteboard::~WaylandPasteboard()
{
    if (m_source)
        zwlr_data_control_source_v1_destroy(m_source);
    if (m_primarySource)
        zwlr_data_control_source_v1_destroy(m_primarySource);
    for (auto it = m_offerTypes.cbegin(); it != m_offerTypes.cend(); ++it)
        zwlr_data_control_offer_v1_destroy(it.key());
    if (m_device)
        zwlr_data_control_device_v1_destroy(m_device);
    m_session->flush();
}

void WaylandPasteboard::offerIntroduced(zwlr_data_control_offer_v1 *offer)
{
    m_offerTypes.insert(offer, {});
}

void WaylandPasteboard::offerType(zwlr_data_control_offer_v1 *offer, const char *mimeType)
{
    auto it = m_offerTypes.find(offer);
    if (it != m_offerTypes.end() && it->size() < 256)
        it->append(QString::fromUtf8(mimeType));
}

void WaylandPasteboard::selectionChanged(zwlr_data_control_offer_v1 *offer)
{
    if (m_selection && m_selection != offer) {
        m_offerTypes.remove(m_selection);
        zwlr_data_control_offer_v1_destroy(m_selection);
    }
    m_selection = offer;
}

void WaylandPasteboard::primarySelectionChanged(zwlr_data_control_offer_v1 *offer)
{
    // Another client's primary selection is never read; its offer goes at once.
    if (!offer || offer == m_selection)
        return;
    m_offerTypes.remove(offer);
    zwlr_data_control_offer_v1_destroy(offer);
}

void WaylandPasteboard::deviceFinished()
{
    qCWarning(lcWayland) << "The compositor ended the data-control device";
    zwlr_data_control_device_v1_destroy(m_device);
    m_device = nullptr;
}

void WaylandPasteboard::sendRequested(zwlr_data_control_source_v1 *source, const char *mimeType, int fd)
{
    if ((source != m_source && source != m_primarySource) || !textTypes.contains(QString::fromUtf8(mimeType))) {
        ::close(fd);
        return;
    }
    new PipeWriter(fd, source == m_source ? m_ownText : m_primaryText);
}

void WaylandPasteboard::sourceCancelled(zwlr_data_control_source_v1 *source)
{
    zwlr_data_control_source_v1_destroy(source);
    if (source == m_source) {
        m_source = nullptr;
        m_ownText.clear();
    }
    if (source == m_primarySource) {
        m_primarySource = nullptr;
        m_primaryText.clear();
    }
}

zwlr_data_control_source_v1 *WaylandPasteboard::createSource()
{
    zwlr_data_control_source_v1 *source =
        zwlr_data_control_manager_v1_create_data_source(m_session->dataControlManager());
    zwlr_data_control_source_v1_add_listener(source, &sourceListener, this);
    for (const QString &type : textTypes)
        zwlr_data_control_source_v1_offer(source, type.toUtf8().constData());
    return source;
}

bool WaylandPasteboard::setPrimaryText(const QString &text)
{
    if (!m_device || zwlr_data_control_device_v1_get_version(m_device) <
                         ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION_SINCE_VERSION)
        return false;
    zwlr_data_control_source_v1 *source = createSource();
    if (m_primarySource)
        zwlr_data_control_source_v1_destroy(m_primarySource);
    m_primarySource = source;
    m_primaryText = text.toUtf8();
    zwlr_data_control_device_v1_set_primary_selection(m_device, source);
    m_session->roundtrip();
    return m_primarySource != nullptr;
}

void WaylandPasteboard::setText(const QString &text)
{
    if (!m_device) {
        qCCritical(lcWayland) << "No data-control device; the text cannot be put on the clipboard";
        return;
    }
    zwlr_data_control_source_v1 *source = createSource();
    if (m_source)
        zwlr_data_control_source_v1_destroy(m_source);
    m_source = source;
    m_ownText = text.toUtf8();
    zwlr_data_control_device_v1_set_selection(m_device, source);
    // The selection event for our own source comes back before the paste keys are sent.
    m_session->roundtrip();
}

std::optional<QByteArray> WaylandPasteboard::receive(const QString &mimeType, int timeoutMs)
{
    int fds[2];
    if (!m_selection || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::nullopt;
    zwlr_data_control_offer_v1_receive(m_selection, mimeType.toUtf8().constData(), fds[1]);
    m_session->flush();
    ::close(fds[1]);
    QByteArray bytes;
    QDeadlineTimer deadline(std::min(timeoutMs, readTimeoutMs));
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
        if (got > 0) {
            bytes.append(buffer, got);
            if (bytes.size() > maxRepresentationBytes)
                break;
            continue;
        }
        if (got == 0) {
            ::close(fds[0]);
            return bytes;
        }
        if (errno != EAGAIN && errno != EINTR)
            break;
        pollfd wait{fds[0], POLLIN, 0};
        const qint64 left = deadline.remainingTime();
        if (left <= 0 || poll(&wait, 1, int(left)) <= 0)
            break;
    }
    ::close(fds[0]);
    return std::nullopt;
}

QList<Pasteboard::Representation> WaylandPasteboard::contents(bool *complete)
{
    if (complete)
        *complete = true;
    m_session->roundtrip(); // another client may have taken the clipboard since
    if (m_source)
        return {{textTypes.first(), m_ownText}};
    QList<Representation> out;
    if (!m_selection)
        return out;
    // The whole snapshot waits at most this long, however many types another client offers.
    const QDeadlineTimer budget(totalReadTimeoutMs);
    for (const QString &type : m_offerTypes.value(m_selection)) {
        if (budget.hasExpired()) {
            if (complete)
                *complete = false;
            break;
        }
        if (const std::optional<QByteArray> bytes = receive(type, int(budget.remainingTime())))
            out.append({type, *bytes});
        else if (complete)
            *complete = false;
    }
    return out;
}

QString WaylandPasteboard::text()
{
    m_session->roundtrip();
    if (m_source)
        return QString::fromUtf8(m_ownText);
    if (!m_selection)
        return {};
    const QStringList offered = m_offerTypes.value(m_selection);
    for (const QString &type : textTypes) {
        if (offered.contains(type))
            return QString::fromUtf8(receive(type, readTimeoutMs).value_or(QByteArray()));
    }
    return {};
}

} // namespace quorvel
