#pragma once

#include "platform/input/KeyEventSource.h"

#include <QByteArray>
#include <QList>
#include <QSet>

#include <functional>

#include <memory>

class QSocketNotifier;
typedef struct _XDisplay Display;

namespace quorvel {

/// Keys over X11: XInput 2 raw key events selected on the root window (they arrive whichever
/// window has the focus, also during other clients' grabs) and passive key grabs for shortcuts.
/// Runs on its own display connection, read on the main thread through a socket notifier.
class X11KeyEventSource : public KeyEventSource
{
    Q_OBJECT
public:
    /// None when no display can be opened.
    static std::unique_ptr<X11KeyEventSource> open(const QByteArray &displayName = {}, QObject *parent = nullptr);
    ~X11KeyEventSource() override;

    bool startMonitoring() override;
    void stopMonitoring() override;
    bool isMonitoring() const override { return m_monitoring; }
    quint32 currentModifiers() override;
    bool grab(const KeyCombination &combination) override;
    void ungrab(const KeyCombination &combination) override;

    /// The server offers XInput 2.1 or later (raw events on the root window).
    bool hasRawEvents() const { return m_xiOpcode >= 0; }

    /// The key that types `keysym` in the keyboard map now, the first layout's key first; 0 when
    /// no layout has it. A map without any Latin layout gives a Latin letter's or digit's key by
    /// its place on the keyboard.
    quint32 keycodeFor(quint32 keysym);
    /// The Latin letter or digit that `keycode` types in any of the layouts, the first one with
    /// one first (Ctrl+Shift+Cyrillic ve is Ctrl+Shift+D); in a map without any Latin layout, the
    /// letter engraved on it; 0 otherwise.
    quint32 latinKeysymFor(quint32 keycode) override;

    /// The modifier keys held after a raw key event: `held` before it, updated by it, less the
    /// keys the server's key state (`serverDown`, read after the event) no longer has down, whose
    /// release was lost. The event's own key counts as the event says.
    static QSet<int> heldAfter(QSet<int> held, int keycode, bool down, const std::function<bool(int)> &serverDown);

private:
    bool hasLatinLayout();
    /// A grabbed combination and the key it was taken on.
    struct Grab {
        KeyCombination combination;
        quint32 keycode = 0;
    };

    X11KeyEventSource(Display *display, QObject *parent);
    bool grabKeycode(quint32 keycode, quint32 modifiers);
    void ungrabKeycode(quint32 keycode, quint32 modifiers);
    /// After a keyboard map change (another layout, a keyboard plugged in): each grab moves to
    /// the key that types its combination now.
    void renewGrabs();
    void queueRenewGrabs();
    void readEvents();
    void drainSoon();
    void handleRawKey(int keycode, bool down);
    quint32 modifierForKeycode(int keycode) const;
    quint32 heldModifiers() const;
    /// Whether the server's key state has the key down now.
    bool isDownOnServer(int keycode, const char (&keymap)[32]) const;
    void readKeymap(char (&keymap)[32]);

    Display *m_display;
    QSocketNotifier *m_notifier = nullptr;
    int m_xiOpcode = -1;
    int m_xkbEventBase = -1;
    bool m_renewQueued = false;
    bool m_monitoring = false;
    QSet<int> m_heldModifierKeys;
    QList<Grab> m_grabs;
};

} // namespace quorvel
