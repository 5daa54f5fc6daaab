#include "SharedCore/engines/WhisperCheckpoints.h"

#include "SharedCore/model/ModelManifestDigests.h"
#include "SharedCore/model/ModelPins.h"

#include <QMetaObject>
#include <QPointer>

namespace quorvel {

namespace {

// One checkpoint through the verifying downloader; its reports reach `progress` on this thread.
QCoro::Task<void> fetchCheckpoint(speech::WhisperCheckpoint checkpoint, QString endpoint, QString folder,
                                  std::function<void(double)> progress, std::stop_token stop,
                                  std::optional<PinnedModelDownloader::Session> session)
{
    PinnedModelDownloader::Spec spec{endpoint, checkpoint.repository, checkpoint.revision, {}};
    for (const auto &file : checkpoint.files)
        spec.files.append({file.path, file.size >= 0 ? std::optional<qint64>(file.size) : std::nullopt,
                           file.sha256.isEmpty() ? std::nullopt : std::optional<QString>(file.sha256)});
    PinnedModelDownloader downloader(session);
    auto context = std::make_unique<QObject>();
    auto running = downloader.download(spec, folder, PinnedModelDownloader::progressOnThreadOf(context.get(), progress),
                                       stop);
    co_await running;
}

} // namespace

speech::LinuxWhisperToolkit::Settings linuxWhisperToolkitSettings(std::optional<PinnedModelDownloader::Session> session)
{
    speech::LinuxWhisperToolkit::Settings settings;
    auto add = [&](std::initializer_list<const char *> identifiers, const ModelPins::Pin &pin) {
        speech::WhisperCheckpoint checkpoint{QString(pin.repo), QString(pin.revision), {}};
        QList<RemoteFile> files;
        for (const QString &path : speech::LinuxWhisperToolkit::requiredFiles())
            files.append({path, std::nullopt, std::nullopt});
        for (const RemoteFile &file : withKnownDigests(checkpoint.repository, checkpoint.revision, files))
            checkpoint.files.append({file.path, file.size.value_or(-1), file.sha256.value_or(QString())});
        for (const char *identifier : identifiers)
            settings.checkpoints.insert(QLatin1String(identifier), checkpoint);
    };
    add({"openai_whisper-tiny"}, ModelPins::whisperTinyCheckpoint);
    add({"openai_whisper-base"}, ModelPins::whisperBaseCheckpoint);
    add({"openai_whisper-small"}, ModelPins::whisperSmallCheckpoint);
    add({"openai_whisper-large-v3-v20240930_turbo", "openai_whisper-large-v3-v20240930_turbo_632MB",
         "openai_whisper-large-v3_turbo_954MB", "openai_whisper-large-v3_turbo"},
        ModelPins::whisperLargeV3TurboCheckpoint);
    add({"openai_whisper-medium"}, ModelPins::whisperMediumCheckpoint);
    add({"distil-whisper_distil-large-v3"}, ModelPins::whisperDistilLargeV3Checkpoint);
    settings.fetch = [session](speech::WhisperCheckpoint checkpoint, QString endpoint, QString folder,
                               std::function<void(double)> progress, std::stop_token stop) {
        return fetchCheckpoint(std::move(checkpoint), std::move(endpoint), std::move(folder), std::move(progress),
                               std::move(stop), session);
    };
    return settings;
}

} // namespace quorvel
