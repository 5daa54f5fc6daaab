#include "platform/speech/LinuxDiarizerToolkit.h"

#include "platform/inference/InferenceError.h"
#include "support/Async.h"
#include "support/RunOnPool.h"

#include <QStandardPaths>
#include <QThreadPool>

namespace quorvel::speech {

using inference::InferenceError;
using inference::InferenceErrorCode;

namespace {

QThreadPool &diarizationPool()
{
    // One diarization at a time: the inference core runs one parallel region at a time anyway.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool();
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

struct Networks {
    std::unique_ptr<diarizer::SegmentationNetwork> segmentation;
    std::unique_ptr<diarizer::EmbeddingNetwork> embedding;
};

class LinuxOfflineDiarizer : public OfflineDiarizer
{
public:
    LinuxOfflineDiarizer(QString repoFolderName, diarizer::PipelineOptions options)
        : m_repoFolderName(std::move(repoFolderName))
        , m_options(options)
    { }

    QCoro::Task<void> prepareModels(QString modelCacheFolder, std::stop_token stop) override
    {
        const std::string folder = (modelCacheFolder + u'/' + m_repoFolderName).toStdString();
        std::function<std::shared_ptr<const Networks>()> load = [folder]() {
            const std::filesystem::path root(folder);
            auto networks = std::make_shared<Networks>();
            networks->segmentation = diarizer::SegmentationNetwork::load(
                root / LinuxDiarizerToolkit::segmentationFile.toStdString(), 3, 2);
            networks->embedding =
                diarizer::EmbeddingNetwork::load(root / LinuxDiarizerToolkit::embeddingFile.toStdString());
            return std::shared_ptr<const Networks>(std::move(networks));
        };
        auto task = runOnPool(&diarizationPool(), std::move(load));
        auto networks = co_await std::move(task);
        checkCancellation(stop);
        m_networks = std::move(networks);
    }

    QCoro::Task<DiarizationResult> process(std::vector<float> samples, std::stop_token stop) override
    {
        const auto networks = m_networks;
        if (!networks)
            throw ModelNotLoadedError(QStringLiteral("offline-diarizer"));
        auto audio = std::make_shared<const std::vector<float>>(std::move(samples));
        std::function<DiarizationResult()> work = [networks, audio, options = m_options, stop]() {
            std::vector<diarizer::Turn> turns;
            try {
                turns = diarizer::diarize(*networks->segmentation, *networks->embedding, *audio, options, stop);
            } catch (const std::invalid_argument &error) {
                throw InferenceError(InferenceErrorCode::invalidArgument, QString::fromUtf8(error.what()));
            }
            DiarizationResult result;
            result.segments.reserve(qsizetype(turns.size()));
            for (const auto &turn : turns)
                result.segments.append(
                    {LinuxDiarizerToolkit::identifier(turn.speaker), float(turn.start), float(turn.end)});
            return result;
        };
        auto task = runOnPool(&diarizationPool(), std::move(work));
        DiarizationResult result = co_await std::move(task);
        co_return result;
    }

private:
    QString m_repoFolderName;
    diarizer::PipelineOptions m_options;
    std::shared_ptr<const Networks> m_networks;
};

} // namespace

LinuxDiarizerToolkit::LinuxDiarizerToolkit()
    : LinuxDiarizerToolkit(Settings())
{ }

LinuxDiarizerToolkit::LinuxDiarizerToolkit(Settings settings)
    : m_settings(std::move(settings))
{ }

QString LinuxDiarizerToolkit::modelCacheFolder() const
{
    if (!m_settings.cacheFolder.isEmpty())
        return m_settings.cacheFolder;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/models");
}

QStringList LinuxDiarizerToolkit::requiredModelNames() const
{
    return {embeddingFile, segmentationFile};
}

std::shared_ptr<OfflineDiarizer> LinuxDiarizerToolkit::makeOfflineDiarizer()
{
    return std::make_shared<LinuxOfflineDiarizer>(m_settings.repoFolderName, m_settings.pipeline);
}

QString LinuxDiarizerToolkit::identifier(int speaker)
{
    return QStringLiteral("SPEAKER_%1").arg(speaker, 2, 10, QLatin1Char('0'));
}

} // namespace quorvel::speech
