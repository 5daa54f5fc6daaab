#include "platform/speech/LinuxWhisperToolkit.h"

#include "platform/hub/FetchBounds.h"
#include "platform/hub/ModelHub.h"
#include "platform/inference/InferenceError.h"
#include "platform/speech/WhisperEngine.h"
#include "support/Async.h"
#include "support/Logging.h"
#include "support/RunOnPool.h"

#include <QCoroSignal>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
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

    QCoro::Task<QList<WhisperResult>> transcribe(std::vector<float> samples, DecodingOptions options) override
    {
        auto audio = std::make_shared<const std::vector<float>>(std::move(samples));
        std::function<QList<WhisperResult>()> work = [engine = m_engine, audio, options, callback = segmentCallback()]() {
            try {
                return QList<WhisperResult>{engine->transcribe(*audio, options, callback)};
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

QString sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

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
    QList<WhisperCheckpoint::File> files = checkpoint.files;
    if (files.isEmpty())
        for (const QString &path : requiredFiles())
            files.append({path});
    if (!QDir().mkpath(folder))
        throw InferenceError(InferenceErrorCode::unreadableFile, QStringLiteral("cannot create %1").arg(folder));
    QNetworkAccessManager network;
    network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    for (qsizetype i = 0; i < files.size(); ++i) {
        const WhisperCheckpoint::File file = files[i];
        if (!hub::isSafeRelativePath(file.path))
            throw InferenceError(InferenceErrorCode::invalidConfig, QStringLiteral("unsafe file name %1").arg(file.path));
        const QString target = folder + u'/' + file.path;
        if (QFileInfo(target).isFile() && (file.size < 0 || QFileInfo(target).size() == file.size))
            continue;
        checkCancellation(stop);
        const QString phase = QStringLiteral("Downloading %1 (%2 of %3)").arg(file.path).arg(i + 1).arg(files.size());
        qCInfo(lcLinuxWhisper, "%s for %s.", qUtf8Printable(phase), qUtf8Printable(identifier));
        if (m_settings.progress)
            m_settings.progress(phase, double(i) / double(files.size()));
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile partial(target + QStringLiteral(".part"));
        if (!partial.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw InferenceError(InferenceErrorCode::unreadableFile, QStringLiteral("cannot write %1").arg(partial.fileName()));
        QNetworkRequest request(QUrl(hub::resolveAddress(m_settings.endpoint, checkpoint.repository, checkpoint.revision,
                                                         file.path)));
        request.setTransferTimeout(int(hub::transferTimeout.count()));
        QNetworkReply *reply = network.get(request);
        std::optional<hub::FetchBreach> breach;
        hub::bound(reply, file.size >= 0 ? std::optional<qint64>(file.size) : std::nullopt,
                   [&breach](hub::FetchBreach why) { breach = why; });
        bool writeFailed = false;
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [&, reply] {
            const QByteArray chunk = reply->readAll();
            if (partial.write(chunk) != chunk.size())
                writeFailed = true;
            if (writeFailed || stop.stop_requested())
                reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&, i](qint64 received, qint64 total) {
            if (m_settings.progress && total > 0)
                m_settings.progress(phase, (double(i) + double(received) / double(total)) / double(files.size()));
        });
        if (!reply->isFinished())
            co_await qCoro(reply, &QNetworkReply::finished);
        partial.write(reply->readAll());
        partial.close();
        const auto error = reply->error();
        const QString errorText = reply->errorString();
        reply->deleteLater();
        if (stop.stop_requested()) {
            partial.remove();
            throw CancellationError();
        }
        if (error != QNetworkReply::NoError || writeFailed) {
            partial.remove();
            throw InferenceError(InferenceErrorCode::unreadableFile,
                                 QStringLiteral("downloading %1 failed: %2")
                                     .arg(file.path, writeFailed ? partial.errorString()
                                                     : breach    ? hub::describe(*breach)
                                                                 : errorText));
        }
        if ((file.size >= 0 && partial.size() != file.size)
            || (!file.sha256.isEmpty() && sha256Of(partial.fileName()) != file.sha256)) {
            partial.remove();
            throw InferenceError(InferenceErrorCode::malformedFile,
                                 QStringLiteral("%1 does not match its pinned size and digest").arg(file.path));
        }
        QFile::remove(target);
        if (!partial.rename(target))
            throw InferenceError(InferenceErrorCode::unreadableFile, QStringLiteral("cannot write %1").arg(target));
    }
    if (m_settings.progress)
        m_settings.progress(QStringLiteral("Downloaded"), 1.0);
    co_return folder;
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
    } else {
        const QString identifier = *configuration.model;
        const auto it = m_settings.checkpoints.constFind(identifier);
        if (it == m_settings.checkpoints.constEnd())
            throw InferenceError(InferenceErrorCode::unsupportedModel,
                                 QStringLiteral("no checkpoint is known for %1 on this system").arg(identifier));
        const WhisperCheckpoint checkpoint = *it;
        if (const auto cached = hub::cachedSnapshot(checkpoint.repository, checkpoint.revision, requiredFiles()))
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
        auto model = WhisperEncoderDecoder::load(folder.toStdString(), options);
        auto vocabulary = WhisperVocabulary::load(folder, model->config());
        auto engine = std::make_shared<const WhisperEngine>(model, vocabulary);
        if (prewarm)
            engine->warmUp();
        return engine;
    };
    auto loading = runOnPool(&recognitionPool(), std::move(load));
    const std::shared_ptr<const WhisperEngine> engine = co_await std::move(loading);
    checkCancellation(stop);
    if (configuration.verbose)
        qCInfo(lcLinuxWhisper, "Whisper model loaded from %s (%.1f MB of weights).", qUtf8Printable(folder),
               double(engine->model().weightBytes()) / 1e6);
    co_return std::make_shared<LinuxWhisperRecognizer>(folder, engine);
}

} // namespace quorvel::speech
