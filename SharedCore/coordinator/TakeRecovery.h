#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace quorvel {

class AudioFileIO;
class SessionStore;

/// Keeps the audio of a take that its run could not finish for the recovery banner: a take
/// still going when the application quits and one that a crash or a kill left in the spool
/// folder take the same road into the recovery store.
namespace TakeRecovery {

/// Moves a closed take file into a new session of `store` that began at `startedAt`, so the
/// recovery banner offers it. The session's folder, or none when it could not be kept (logged;
/// the file then stays where it was).
std::optional<QString> keepTakeFile(SessionStore &store, const QString &file, const QString &style,
                                    const QDateTime &startedAt);

/// What became of a take file that an earlier run left behind.
struct Leftover {
    enum class Outcome {
        kept, ///< in the recovery store, `where` is its session's folder
        setAside, ///< empty or unreadable: moved into `where`, the set-aside folder
        expired, ///< older than the store keeps audio: deleted
        failed, ///< could not be kept or moved: left in place
    };
    Outcome outcome = Outcome::failed;
    QString where;
};

/// The folder that holds leftover take files which could not be offered.
QString setAsideFolder();

/// A take file of an earlier run: audio that reads back is kept for recovery, dated by the
/// file's last write, unless it is older than `store` keeps audio; an empty or unreadable file
/// is moved into `setAsideFolder` (never offered, never deleted unasked).
Leftover keepLeftoverTake(SessionStore &store, AudioFileIO &io, const QString &file, const QString &style,
                          const QDateTime &now, const QString &setAsideFolder);

/// The notice for a leftover take that could not be offered.
QString setAsideNotice(const QString &folder);

} // namespace TakeRecovery

} // namespace quorvel
