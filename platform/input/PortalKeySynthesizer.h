#pragma once

#include "platform/input/KeySynthesizer.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace quorvel {

class UserDefaults;

/// The paste chord through the RemoteDesktop portal's keyboard (GNOME, Plasma): a session with
/// the keyboard alone is asked for once; the portal's restore token, kept in the preferences,
/// lets later starts reopen it without asking again. Until the session runs, or after the user
/// refused, it is not available and the text stays on the clipboard. Main thread only.
class PortalKeySynthesizer
    : public QObject
    , public KeySynthesizer
{
    Q_OBJECT
public:
    enum class State { idle, starting, ready, refused, failed, closed };
    Q_ENUM(State)

    /// The preference that keeps the portal's restore token.
    static inline const QString restoreTokenKey = QStringLiteral("RemoteDesktopRestoreToken");
    static constexpr uint keyboardDevice = 1;

    PortalKeySynthesizer(QDBusConnection bus, UserDefaults &defaults, QObject *parent = nullptr);

    /// The portal is on the bus and offers a keyboard (asked synchronously, briefly).
    static bool isOffered(QDBusConnection bus);
    /// Opens the session: CreateSession, SelectDevices (keyboard, persistent), Start. Shows the
    /// portal's dialog unless a kept restore token is accepted. Does nothing while one is open.
    void start();
    State state() const { return m_state; }

    bool isAvailable() override { return m_state == State::ready; }
    bool postPasteChord(bool withShift) override;
    /// The portal takes key symbols; this is the evdev+8 code of V on a US layout.
    quint32 keyCodeForV() override { return 55; }

Q_SIGNALS:
    void stateChanged(quorvel::PortalKeySynthesizer::State state);

private Q_SLOTS:
    void onSessionClosed();

private:
    void setState(State state);
    void fail(const QString &step, uint response);
    void selectDevices();
    void startSession();
    void sendKeysym(int keysym, bool down);

    QDBusConnection m_bus;
    UserDefaults &m_defaults;
    State m_state = State::idle;
    QString m_session;
};

} // namespace quorvel
