#pragma once

#include "platform/speech/WhisperToolkit.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <stop_token>

namespace quorvel::speech {

/// A Whisper checkpoint in the hub's transformers layout, pinned to one revision.
struct WhisperCheckpoint {
    struct File {
        QString path;
        qint64 size = -1; ///< -1 when not known yet
        QString sha256; ///< lower-case hex; empty when not known yet
    };
    QString repository; ///< e.g. "openai/whisper-base"
    QString revision; ///< a commit (40 hex digits)
    QList<File> files; ///< empty: the standard files of the layout
};

/// The Whisper recogniser on this machine: runs the transformers-layout checkpoints on our own
/// inference core. A configuration names a model folder, or a model identifier that the table of
/// checkpoints maps to a pinned repository; its files are taken from the hub tools' cache when
/// present there, otherwise from (or downloaded into) this toolkit's own model cache.
class LinuxWhisperToolkit : public WhisperToolkit
{
public:
    struct Settings {
        /// Identifier (e.g. "openai_whisper-base") → pinned checkpoint.
        QHash<QString, WhisperCheckpoint> checkpoints;
        /// Root of the model cache; empty: the application's data folder + "/models".
        QString downloadBase;
        QString endpoint; ///< the hub's address; empty: the default
        QString repository = QStringLiteral("quorvel/whisper-linux"); ///< the name modelRepository() reports
        /// Download phases and their fraction (0…1), called on the thread that awaits create().
        std::function<void(const QString &phase, double fraction)> progress;
        /// Fetches a checkpoint from the hub at `endpoint` into `folder`, verified, the whole set or
        /// nothing; reports fractions on the awaiting thread. Without it nothing is downloaded.
        std::function<QCoro::Task<void>(WhisperCheckpoint checkpoint, QString endpoint, QString folder,
                                        std::function<void(double)> progress, std::stop_token stop)>
            fetch;
    };

    LinuxWhisperToolkit();
    explicit LinuxWhisperToolkit(Settings settings);

    QCoro::Task<std::shared_ptr<WhisperRecognizer>> create(WhisperConfiguration configuration,
                                                           std::stop_token stop) override;
    QString modelRepository() const override { return m_settings.repository; }
    /// The identifiers of the checkpoint table matching any of the globs (no network needed).
    QCoro::Task<QStringList> fetchAvailableModels(QString repository, QStringList globs) override;

    /// The files a complete model folder holds.
    static QStringList requiredFiles();
    /// Whether `folder` holds every required file (the weights possibly in shards).
    static bool isCompleteModelFolder(const QString &folder);
    /// Where a model identifier is kept in this toolkit's own cache.
    QString modelCacheFolder(const QString &identifier) const;
    /// The folder that holds every downloaded variant (the model cache the user can reclaim).
    QString cacheRoot() const;
    /// Where the model `identifier` is on this computer, complete: the hub cache's snapshot at
    /// its pin, else this toolkit's own copy; none when it is in neither.
    std::optional<QString> installedFolder(const QString &identifier) const;

private:
    /// Whether the hub cache's snapshot may be used: none of its stored weights set aside, and each
    /// matching the SHA-256 it is stored under.
    QCoro::Task<bool> hubCopyIsSound(QString snapshot, std::stop_token stop) const;
    Settings m_settings;

    QCoro::Task<QString> download(QString identifier, WhisperCheckpoint checkpoint, QString folder,
                                  std::stop_token stop);
};

} // namespace quorvel::speech
