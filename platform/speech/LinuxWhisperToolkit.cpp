#include "platform/speech/LinuxWhisperToolkit.h"

#include "platform/hub/CachedBlobs.h"
#include "platform/hub/ModelHub.h"
#include "platform/inference/InferenceError.h"
#include "platform/inference/WeightMatrix.h"
#include "platform/speech/WhisperEngine.h"
#include "support/Async.h"
#include "support/Logging.h"
#include "support/RunOnPool.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThreadPool>

#include <functional>
#include <mutex>
#include <stdexcept>

QUORVEL_LOG(lcLinuxWhisper, "SharedCore", "WhisperToolkit")

namespace quorvel::speech {

using inference::InferenceError;
using inference::InferenceErrorCode;

namespace {

QThreadPool &recognitionPool()
{
    // One recognition at a time: the inference core runs one parallel region at a time anyway.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool();
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

/// A recogniser over one model folder; the model loads when created (or at first use).
class LinuxWhisperRecognizer : public WhisperRecognizer
{
public:
    LinuxWhisperRecognizer(QString folder, std::shared_ptr<const WhisperEngine> engine)
        : m_folder(std::move(folder))
        , m_engine(std::move(engine))
    {
    }

    std::optional<QString> modelFolder() const override { return m_folder; }

    std::shared_ptr<const WhisperTokenizer> tokenizer() const override
    {
        return std::shared_ptr<const WhisperTokenizer>(m_engine, &m_engine->vocabulary());
    }

    QCoro::Task<QList<WhisperResult>> transcribe(std::vector<float> samples, DecodingOptions options,
                                                 std::stop_token stop) override
    {
        auto audio = std::make_shared<const std::vector<float>>(std::move(samples));
        std::function<QList<WhisperResult>()> work = [engine = m_engine, audio, options, callback = segmentCallback(),
                                                      stop]() {
            try {
                return QList<WhisperResult>{engine->transcribe(*audio, options, callback, stop)};
            } catch (const std::invalid_argument &error) {
                throw InferenceError(InferenceErrorCode::invalidArgument, QString::fromUtf8(error.what()));
            }
        };
        auto task = runOnPool(&recognitionPool(), std::move(work));
        QList<WhisperResult> results = co_await std::move(task);
        co_return results;
    }

private:
    QString m_folder;
    std::shared_ptr<const WhisperEngine> m_engine;
};

} // namespace

LinuxWhisperToolkit::LinuxWhisperToolkit()
    : LinuxWhisperToolkit(Settings{})
{
}

LinuxWhisperToolkit::LinuxWhisperToolkit(Settings settings)
    : m_settings(std::move(settings))
{
    if (m_settings.downloadBase.isEmpty())
        m_settings.downloadBase =
            QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/models");
    if (m_settings.endpoint.isEmpty())
        m_settings.endpoint = hub::defaultEndpoint();
}

QStringList LinuxWhisperToolkit::requiredFiles()
{
    return {QStringLiteral("config.json"), QStringLiteral("generation_config.json"), QStringLiteral("tokenizer.json"),
            QStringLiteral("tokenizer_config.json"), QStringLiteral("model.safetensors")};
}

bool LinuxWhisperToolkit::isCompleteModelFolder(const QString &folder)
{
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return false;
    for (const QString &name : {QStringLiteral("config.json"), QStringLiteral("tokenizer.json")})
        if (!QFileInfo(folder + u'/' + name).isFile())
            return false;
    if (QFileInfo(folder + QStringLiteral("/model.safetensors")).isFile())
        return true;
    // Sharded weights: every shard the index names.
    QFile index(folder + QStringLiteral("/model.safetensors.index.json"));
    if (!index.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject map = QJsonDocument::fromJson(index.readAll()).object().value(QLatin1String("weight_map")).toObject();
    if (map.isEmpty())
        return false;
    for (const QJsonValue &shard : map) {
        const QString name = shard.toString();
        if (!hub::isSafeRelativePath(name) || !QFileInfo(folder + u'/' + name).isFile())
            return false;
    }
    return true;
}

QString LinuxWhisperToolkit::cacheRoot() const
{
    return m_settings.downloadBase + u'/' + m_settings.repository;
}

QString LinuxWhisperToolkit::modelCacheFolder(const QString &identifier) const
{
    return cacheRoot() + u'/' + identifier;
}

std::optional<QString> LinuxWhisperToolkit::installedFolder(const QString &identifier) const
{
    const auto it = m_settings.checkpoints.constFind(identifier);
    if (it == m_settings.checkpoints.constEnd())
        return std::nullopt;
    if (const auto cached = hub::cachedSnapshot(it->repository, it->revision, requiredFiles()))
        return cached;
    const QString own = modelCacheFolder(identifier);
    if (isCompleteModelFolder(own) && QFileInfo(own + QStringLiteral("/generation_config.json")).isFile())
        return own;
    return std::nullopt;
}

QCoro::Task<QStringList> LinuxWhisperToolkit::fetchAvailableModels(QString, QStringList globs)
{
    QStringList names = m_settings.checkpoints.keys();
    names.sort();
    QStringList matching;
    for (const QString &name : std::as_const(names))
        for (const QString &glob : std::as_const(globs))
            if (QRegularExpression(QRegularExpression::wildcardToRegularExpression(glob)).match(name).hasMatch()) {
                matching.append(name);
                break;
            }
    co_return matching;
}

QCoro::Task<QString> LinuxWhisperToolkit::download(QString identifier, WhisperCheckpoint checkpoint, QString folder,
                                                   std::stop_token stop)
{
    if (!m_settings.fetch)
        throw InferenceError(InferenceErrorCode::unreadableFile,
                             QStringLiteral("%1 is not downloaded and cannot be downloaded here").arg(identifier));
    if (checkpoint.files.isEmpty())
        for (const QString &path : requiredFiles())
            checkpoint.files.append({path, -1, QString()});
    const QString phase = QStringLiteral("Downloading %1").arg(identifier);
    qCInfo(lcLinuxWhisper, "%s from %s at %s.", qUtf8Printable(phase), qUtf8Printable(checkpoint.repository),
           qUtf8Printable(checkpoint.revision));
    const auto report = m_settings.progress;
    if (report)
        report(phase, 0.0);
    auto fetching = m_settings.fetch(checkpoint, m_settings.endpoint, folder,
                                     [report, phase](double fraction) {
                                         if (report)
                                             report(phase, fraction);
                                     },
                                     stop);
    co_await fetching;
    checkCancellation(stop);
    if (report)
        report(QStringLiteral("Downloaded"), 1.0);
    co_return folder;
}

QCoro::Task<bool> LinuxWhisperToolkit::hubCopyIsSound(QString snapshot, std::stop_token stop) const
{
    // Used once its stored weights match the digests they are stored under (checked once per
    // file); one that did not is left alone and not used.
    if (hub::hasRejectedBlob(snapshot, requiredFiles())) {
        qCInfo(lcLinuxWhisper, "The model hub cache's copy %s was found damaged earlier; it is not used.",
               qUtf8Printable(snapshot));
        co_return false;
    }
    const auto report = m_settings.progress;
    auto check = [snapshot, files = requiredFiles(), report, stop] {
        return hub::firstDamagedBlob(
            snapshot, files,
            [report](double fraction) {
                if (report)
                    report(QStringLiteral("Checking the Whisper model"), fraction);
            },
            stop);
    };
    auto checking = runOnPool(QThreadPool::globalInstance(), std::move(check));
    const std::optional<hub::CachedBlob> damaged = co_await checking;
    checkCancellation(stop);
    co_return !damaged;
}

QCoro::Task<std::shared_ptr<WhisperRecognizer>> LinuxWhisperToolkit::create(WhisperConfiguration configuration,
                                                                            std::stop_token stop)
{
    if (configuration.model.has_value() == configuration.modelFolder.has_value())
        throw InferenceError(InferenceErrorCode::invalidArgument,
                             QStringLiteral("a configuration names either a model or a model folder"));
    QString folder;
    if (configuration.modelFolder) {
        folder = *configuration.modelFolder;
        if (!isCompleteModelFolder(folder))
            throw InferenceError(InferenceErrorCode::unreadableFile,
                                 QStringLiteral("%1 is not a complete Whisper model folder").arg(folder));
        // A remembered folder of the hub cache gets the same check as one found there.
        if (hub::isHubCacheSnapshot(folder)) {
            auto checking = hubCopyIsSound(folder, stop);
            if (!co_await checking)
                throw InferenceError(InferenceErrorCode::malformedFile,
                                     QStringLiteral("the model hub cache's copy %1 is damaged").arg(folder));
        }
    } else {
        const QString identifier = *configuration.model;
        const auto it = m_settings.checkpoints.constFind(identifier);
        if (it == m_settings.checkpoints.constEnd())
            throw InferenceError(InferenceErrorCode::unsupportedModel,
                                 QStringLiteral("no checkpoint is known for %1 on this system").arg(identifier));
        const WhisperCheckpoint checkpoint = *it;
        std::optional<QString> cached = hub::cachedSnapshot(checkpoint.repository, checkpoint.revision, requiredFiles());
        if (cached) {
            auto checking = hubCopyIsSound(*cached, stop);
            if (!co_await checking)
                cached.reset();
        }
        if (cached)
            folder = *cached;
        else if (isCompleteModelFolder(modelCacheFolder(identifier))
                 && QFileInfo(modelCacheFolder(identifier) + QStringLiteral("/generation_config.json")).isFile())
            folder = modelCacheFolder(identifier);
        else if (configuration.download)
            folder = co_await download(identifier, checkpoint, modelCacheFolder(identifier), stop);
        else
            throw InferenceError(InferenceErrorCode::unreadableFile,
                                 QStringLiteral("%1 is not downloaded and downloading is off").arg(identifier));
    }
    checkCancellation(stop);

    const bool prewarm = configuration.prewarm;
    std::function<std::shared_ptr<const WhisperEngine>()> load = [folder, prewarm, stop]() {
        inference::LoadOptions options;
        options.stopToken = stop;
        auto engine = WhisperEngine::load(folder, options);
        if (prewarm)
            engine->warmUp();
        return engine;
    };
    auto loading = runOnPool(&recognitionPool(), std::move(load));
    const std::shared_ptr<const WhisperEngine> engine = co_await std::move(loading);
    checkCancellation(stop);
    if (configuration.verbose)
        qCInfo(lcLinuxWhisper, "Whisper model loaded from %s (%.1f MB of weights, %s integer kernels).",
               qUtf8Printable(folder), double(engine->model().weightBytes()) / 1e6,
               inference::WeightMatrix::kernelName());
    co_return std::make_shared<LinuxWhisperRecognizer>(folder, engine);
}

} // namespace quorvel::speech
