#pragma once

#include <QObject>
#include <QString>

#include <optional>

class QLocalServer;
class QLocalSocket;

namespace quorvel {

/// One Quorvel per user session: the first start listens on a socket only this user can reach; a
/// later start hands its request to it (show the window, or a dictation action from the command
/// line such as `quorvel --toggle` bound to a desktop shortcut) and exits.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    /// What a later start asks of the running instance. One line on the socket each.
    enum class Action { activate, toggle, start, stop, cancel };
    Q_ENUM(Action)

    /// The word sent on the socket ("toggle").
    static QByteArray verb(Action action);
    /// None for anything but a known word.
    static std::optional<Action> actionFromVerb(QByteArrayView word);

    explicit SingleInstance(QString serverName = defaultServerName(), QObject *parent = nullptr);
    ~SingleInstance() override;

    /// True when this process is the first (and now listens); false when another one answered
    /// and was handed `action`.
    bool claim(Action action = Action::activate);
    /// Hands `action` to a running instance; false when none answers. Blocks for at most a
    /// few seconds; callable from any thread.
    bool handOver(Action action);
    /// Starts listening for later starts; false when the socket cannot be made.
    bool listen();

    static QString defaultServerName();

Q_SIGNALS:
    /// Another start asked this instance to show its window.
    void activationRequested();
    /// Another start asked for a dictation action (never `activate`).
    void actionRequested(quorvel::SingleInstance::Action action);

private:
    void serve(QLocalSocket *socket);

    QString m_name;
    QLocalServer *m_server = nullptr;
};

} // namespace quorvel
