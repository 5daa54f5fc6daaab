#pragma once

#include "platform/hub/ModelHub.h"
#include "platform/speech/DiarizerNetworks.h"
#include "platform/speech/DiarizerToolkit.h"

namespace quorvel::speech {

/// The speaker diarizer on this machine: a segmentation network and a speaker-embedding network
/// run on our own inference core, and clustering of the embeddings. The model folder holds the
/// two published checkpoints as downloaded: "segmentation/model.safetensors" (raw audio in, 3
/// speakers, at most 2 at once, powerset classes) and "embedding/pytorch_model.bin" (a ResNet over
/// 80 filter-bank bands, read without running any of the checkpoint's code).
class LinuxDiarizerToolkit : public DiarizerToolkit
{
public:
    struct Settings {
        /// Root of the model cache; empty: the application's data folder + "/models".
        QString cacheFolder;
        QString repoFolderName = QStringLiteral("speaker-diarization-linux");
        QString hubBaseURL = hub::defaultEndpoint();
        diarizer::PipelineOptions pipeline;
    };

    LinuxDiarizerToolkit();
    explicit LinuxDiarizerToolkit(Settings settings);

    QString modelCacheFolder() const override;
    QString diarizerRepoFolderName() const override { return m_settings.repoFolderName; }
    QStringList requiredModelNames() const override;
    QString modelHubBaseURL() const override { return m_settings.hubBaseURL; }
    std::shared_ptr<OfflineDiarizer> makeOfflineDiarizer() override;

    static QString identifier(int speaker);

    static inline const QString segmentationFile = QStringLiteral("segmentation/model.safetensors");
    static inline const QString embeddingFile = QStringLiteral("embedding/pytorch_model.bin");

private:
    Settings m_settings;
};

} // namespace quorvel::speech
