#pragma once

#include "platform/input/KeySynthesizer.h"

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QDBusServiceWatcher;

namespace quorvel {

class UserDefaults;

/// The paste chord through the RemoteDesktop portal's keyboard (GNOME, Plasma): a session with
/// the keyboard alone is asked for once; where the portal hands out a restore token, kept in the
/// preferences, later starts reopen it without asking again (xdg-desktop-portal 1.16 hands out
/// none, so its dialog comes back at every start). Until the session runs, after the user refused,
/// or once the portal left the bus, it is not available and the text stays on the clipboard.
///
/// The keys go one at a time, each after the portal answered the one before and a short pause,
/// and every key pressed is released again, also when a press fails: a release that overtakes
/// its press, or one never sent, leaves the key auto-repeating in the window. Nothing here waits
/// on the bus. Main thread only.
class PortalKeySynthesizer
    : public QObject
    , public KeySynthesizer
{
    Q_OBJECT
public:
    enum class State { idle, probing, starting, ready, refused, failed, closed };
    Q_ENUM(State)

    /// The preference that keeps the portal's restore token.
    static inline const QString restoreTokenKey = QStringLiteral("RemoteDesktopRestoreToken");
    static constexpr uint keyboardDevice = 1;
    /// The pause after each key event's answer before the next event.
    static constexpr int keyPaceMs = 12;

    PortalKeySynthesizer(QDBusConnection bus, UserDefaults &defaults, QObject *parent = nullptr);

    /// Opens the session: asks whether the portal offers a keyboard, then CreateSession,
    /// SelectDevices (keyboard, persistent), Start. Shows the portal's dialog unless a kept restore
    /// token is accepted. Does nothing while one is open or being opened.
    void start();
    State state() const { return m_state; }
    /// Started, and the portal gave no restore token: it will ask again at the next start.
    bool asksAtEveryStart() const { return m_state == State::ready && !m_tokenGiven; }

    bool isAvailable() override { return m_state == State::ready; }
    bool postPasteChord(bool withShift) override;
    /// The portal takes key symbols; this is the evdev+8 code of V on a US layout.
    quint32 keyCodeForV() override { return 55; }

Q_SIGNALS:
    void stateChanged(quorvel::PortalKeySynthesizer::State state);
    /// Keys of a paste reported as sent were refused by the portal, or it left before they
    /// went out: that paste went nowhere.
    void pasteLost();

private Q_SLOTS:
    void onSessionClosed();

private:
    struct KeyEvent {
        int keysym;
        bool down;
    };
    void setState(State state);
    void fail(const QString &step, uint response);
    void createSession();
    void selectDevices();
    void startSession();
    void onOwnerChanged(const QString &oldOwner, const QString &newOwner);
    void sendNext();
    /// Drops what is queued and releases what is held; true when a paste was under way.
    bool abandonKeys();
    void sendNow(const KeyEvent &event);

    QDBusConnection m_bus;
    UserDefaults &m_defaults;
    QDBusServiceWatcher *m_watcher = nullptr;
    State m_state = State::idle;
    QString m_session;
    bool m_tokenGiven = false;
    bool m_lostByOwner = false;
    QList<KeyEvent> m_queue;
    QList<int> m_held; // keys pressed and not yet released, in press order
    bool m_inFlight = false;
    quint64 m_generation = 0; // answers of abandoned keys are ignored
    QTimer m_pace;
};

} // namespace quorvel
