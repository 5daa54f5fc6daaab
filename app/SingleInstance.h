#pragma once

#include <QObject>
#include <QString>

#include <optional>

class QLocalServer;
class QLocalSocket;

namespace quorvel {

/// One Quorvel per user session: the first start listens on a socket only this user can reach; a
/// later start hands its request to it (show the window, or a dictation action from the command
/// line such as `quorvel --toggle` bound to a desktop shortcut) and exits. The socket lives in a
/// folder that only this user owns and only this user can enter: the runtime folder when it is
/// so, else a folder of Quorvel's own in the user's cache; with neither, at an abstract address
/// whose peer's user is checked on both ends.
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

    /// `serverName` is the socket's path, or "@name" for an abstract address; empty: no socket
    /// (every start runs on its own).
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
    /// Waits until no instance answers on the socket any more (a relaunch waits for the instance
    /// that started it to quit); false when one still answers after `timeoutMs`.
    bool waitUntilReleased(int timeoutMs);

    /// The socket in the first private folder of: the runtime folder, Quorvel's folder in the
    /// user's cache (made 0700 when missing). When neither is private, an abstract address.
    static QString defaultServerName();
    /// Why `folder` cannot hold the socket (not a folder, a symbolic link, owned by a user other
    /// than `owner`, open to the group or others); none when it can.
    static std::optional<QString> folderRefusal(const QString &folder, uint owner);
    /// The socket's path in the first of `folders` that is private to `owner`, else an abstract
    /// address named after `owner` and `folders`; refusals are logged.
    static QString serverNameIn(const QStringList &folders, uint owner);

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
