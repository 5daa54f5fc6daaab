#pragma once

#include "platform/input/Pasteboard.h"

#include <QHash>
#include <QObject>
#include <QStringList>

#include <memory>

struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

namespace quorvel {

class WaylandSession;

/// The clipboard through the compositor's data-control protocol (wlroots compositors, Plasma):
/// it sets and reads the selection without a focused window, which the toolkit's clipboard
/// cannot do on Wayland. Main thread only.
class WaylandPasteboard
    : public QObject
    , public Pasteboard
{
    Q_OBJECT
public:
    /// None when the compositor offers no data-control or no seat.
    static std::shared_ptr<WaylandPasteboard> open(std::shared_ptr<WaylandSession> session);
    ~WaylandPasteboard() override;

    QList<Representation> contents(bool *complete) override;
    void setText(const QString &text) override;
    /// Through data-control version 2; false where the compositor offers only version 1.
    bool setPrimaryText(const QString &text) override;
    QString text() override;

    // Protocol callbacks.
    void offerIntroduced(zwlr_data_control_offer_v1 *offer);
    void offerType(zwlr_data_control_offer_v1 *offer, const char *mimeType);
    void selectionChanged(zwlr_data_control_offer_v1 *offer);
    void primarySelectionChanged(zwlr_data_control_offer_v1 *offer);
    void deviceFinished();
    void sendRequested(zwlr_data_control_source_v1 *source, const char *mimeType, int fd);
    void sourceCancelled(zwlr_data_control_source_v1 *source);

    /// How long one representation of another client's clipboard may take to arrive.
    static constexpr int readTimeoutMs = 500;
    /// How long all representations together may take.
    static constexpr int totalReadTimeoutMs = 1000;
    /// The most bytes read of one representation.
    static constexpr qint64 maxRepresentationBytes = 64 * 1024 * 1024;

private:
    explicit WaylandPasteboard(std::shared_ptr<WaylandSession> session);
    /// Reads one representation of the current offer; none when it did not arrive in time.
    std::optional<QByteArray> receive(const QString &mimeType, int timeoutMs);
    /// A source offering the text types, answered by sendRequested.
    zwlr_data_control_source_v1 *createSource();

    std::shared_ptr<WaylandSession> m_session;
    zwlr_data_control_device_v1 *m_device = nullptr;
    zwlr_data_control_offer_v1 *m_selection = nullptr;
    QHash<zwlr_data_control_offer_v1 *, QStringList> m_offerTypes;
    zwlr_data_control_source_v1 *m_source = nullptr;
    QByteArray m_ownText;
    zwlr_data_control_source_v1 *m_primarySource = nullptr;
    QByteArray m_primaryText;
};

} // namespace quorvel
