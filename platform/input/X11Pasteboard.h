#pragma once

#include "platform/input/Pasteboard.h"

#include <QByteArray>
#include <QObject>

#include <memory>

class QSocketNotifier;
typedef struct _XDisplay Display;

namespace quorvel {

/// The X11 CLIPBOARD (and, for Shift+Insert, PRIMARY) selection on a connection of its own, owned by a hidden window.
/// On a Wayland desktop without data-control (GNOME) the compositor hands an X11 selection on to Wayland windows, while
/// the toolkit's Wayland clipboard is taken only from a focused window, which a dictation's target never is. Main
/// thread only.
class X11Pasteboard
    : public QObject
    , public Pasteboard
{
    Q_OBJECT
public:
    /// None when no display can be opened.
    static std::shared_ptr<X11Pasteboard> open(const QByteArray &displayName = {});
    ~X11Pasteboard() override;

    /// The text alone (other types of another owner are not read): `complete` is false then.
    QList<Representation> contents(bool *complete) override;
    void setText(const QString &text) override;
    /// Takes the X11 PRIMARY selection too, which xterm and rxvt paste with Shift+Insert.
    bool setPrimaryText(const QString &text) override;
    QString text() override;

    /// How long another owner may take to hand over its text.
    static constexpr int readTimeoutMs = 500;

private:
    explicit X11Pasteboard(Display *display);
    void readEvents();
    void answerRequest(void *event);
    bool ownsSelection();
    std::optional<QByteArray> readOtherOwner();

    Display *m_display;
    unsigned long m_window = 0;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_text;
    bool m_owner = false;
    QByteArray m_primaryText;
    bool m_primaryOwner = false;
};

} // namespace quorvel
