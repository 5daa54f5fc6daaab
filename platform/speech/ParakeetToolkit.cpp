/*
 * Finds, downloads, checks and loads the model set, and runs recognition on it. File and model
 * work goes to the global thread pool, while the coroutines wait for it and turn a stop request
 * into CancellationError. A set comes from the toolkit's own folder or from a hub cache snapshot,
 * and the two are treated differently: the own folder may be deleted, a snapshot's blobs are just
 * marked as rejected. A recognizer starts without models and needs loadModels before recognize;
 * the decoder state handed to it carries the predictor from call to call.
 */
#include "platform/speech/ParakeetToolkit.h"

#include "platform/hub/CachedBlobs.h"
#include "platform/hub/FetchBounds.h"
#include "platform/hub/HubListing.h"
#include "platform/hub/ModelHub.h"
#include "platform/inference/InferenceError.h"
#include "platform/inference/WeightMatrix.h"
#include "platform/system/SystemInfo.h"
#include "support/Async.h"
#include "support/Logging.h"
#include "support/RunOnPool.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <mutex>

QUORVEL_LOG(lcParakeetToolkit, "platform", "ParakeetToolkit")

namespace quorvel::speech {

using parakeet::FrontEnd;
using parakeet::Model;
using parakeet::PredictorState;

namespace {

// What loadParakeetModels hands out behind the ParakeetModels interface. The front end is built
// from this model's own config, so the two belong together and are replaced together.
class LoadedParakeet : public ParakeetModels
{
public:
    std::unique_ptr<Model> model;
    std::unique_ptr<FrontEnd> frontEnd;
};

// Runs recognitions on the pool with the model set it was last given. m_mutex guards just the
// pointer to that set and is not held while a recognition runs.
class Recognizer : public ParakeetRecognizer
{
public:
    explicit Recognizer(parakeet::WindowOptions windows)
        : m_windows(windows)
    { }

    QCoro::Task<void> loadModels(std::shared_ptr<ParakeetModels> models) override
    {
        // The interface accepts any ParakeetModels, so the cast rejects null and sets of another
        // type before the current set is replaced.
        auto loaded = std::dynamic_pointer_cast<LoadedParakeet>(models);
        if (!loaded || !loaded->model)
            throw inference::InferenceError(inference::InferenceErrorCode::invalidArgument,
                                            QStringLiteral("the model set was not loaded by this toolkit"));
        std::lock_guard lock(m_mutex);
        m_models = std::move(loaded);
        co_return;
    }

    int decoderLayerCount() const override
    {
        std::lock_guard lock(m_mutex);
        // Before a set is loaded this answers 2, the default of DecoderConfig::predLayers.
        return m_models ? m_models->model->config().decoder.predLayers : 2;
    }

    QCoro::Task<RecognitionResult> recognize(std::vector<float> samples, DecoderState &state,
                                             std::optional<QString>, std::stop_token stop) override
    {
        // Taking a share of the set under the lock keeps it alive for the whole run, even if
        // loadModels puts another in its place meanwhile.
        std::shared_ptr<LoadedParakeet> models;
        {
            std::lock_guard lock(m_mutex);
            models = m_models;
        }
        if (!models)
            throw inference::InferenceError(inference::InferenceErrorCode::invalidArgument,
                                            QStringLiteral("no model set is loaded"));
        const int layers = models->model->config().decoder.predLayers;
        // The predictor's vectors are sized by layers, so a state made for another layer count
        // must not reach the model.
        if (state.layers != layers)
            throw inference::InferenceError(
                inference::InferenceErrorCode::invalidArgument,
                QStringLiteral("the decoder state has %1 layers, the model %2").arg(state.layers).arg(layers));
        // The cast is unchecked: state.data must be empty or hold a PredictorState, as
        // makeDecoderState provides.
        auto predictor = std::static_pointer_cast<PredictorState>(state.data);
        if (!predictor)
            predictor = std::make_shared<PredictorState>();
        // The caller's state and the worker share this one object, so the next call with the same
        // state continues where this one ended. The state must not be used for anything else until
        // the call finishes.
        state.data = predictor;
        const parakeet::WindowOptions windows = m_windows;
        // The closure owns all that it uses: shares of the models and predictor, the moved samples
        // and copies of the rest. Nothing in it points into the coroutine's frame or the
        // recognizer.
        auto work = [models, predictor, windows, samples = std::move(samples), stop]() {
            // One recognition at a time: they share the inference core's pool.
            static std::mutex running;
            // The lock is static, so it holds across all recognizers, and it is taken on the
            // worker, so the caller's thread does not wait for it.
            std::lock_guard lock(running);
            return parakeet::recognize(*models->model, *models->frontEnd, samples, windows, *predictor, stop);
        };
        auto running = runOnPool(QThreadPool::globalInstance(), std::move(work));
        RecognitionResult result = co_await running;
        co_return result;
    }

private:
    parakeet::WindowOptions m_windows;
    mutable std::mutex m_mutex;
    std::shared_ptr<LoadedParakeet> m_models;
};

// Downloads every missing file of the set into `folder`, each through a ".part" file that is
// renamed into place only when it arrived whole. Runs on a worker thread with its own event loop.
void downloadFiles(const ParakeetToolkit::Options &options, const QString &baseURL, const QString &folder,
                   const ToolkitProgressHandler &progress, const std::stop_token &stop)
{
    if (progress)
        progress({0.0, ToolkitDownloadProgress::Phase::listing, 0, 0, {}});
    if (options.repository.isEmpty() || options.revision.isEmpty())
        throw std::runtime_error("The speech model has no pinned repository and revision.");
    if (!QDir().mkpath(folder))
        throw std::runtime_error(QStringLiteral("The folder %1 cannot be created.").arg(folder).toStdString());
    // Created here because a network manager must be used on the thread it lives on, which is the
    // worker running this function.
    QNetworkAccessManager network;
    // Redirects are followed, but not from HTTPS to plain HTTP, so the address check below also
    // holds for where a redirect leads.
    network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    const int total = int(options.files.size());
    for (int index = 0; index < total; ++index) {
        const QString &path = options.files[index];
        // Checked before the name is joined to the folder, so that a listed name cannot lead to a
        // place outside it.
        if (!hub::isSafeRelativePath(path))
            throw std::runtime_error(QStringLiteral("Unsafe model file name %1.").arg(path).toStdString());
        const QString target = folder + QLatin1Char('/') + path;
        // Files that are already there are passed over, so a run after an interrupted one goes
        // straight to those still missing.
        if (QFileInfo(target).isFile() && QFileInfo(target).size() > 0)
            continue;
        const QUrl url(hub::resolveAddress(baseURL, options.repository, options.revision, path));
        if (!hub::isSecureAddress(url))
            throw std::runtime_error(QStringLiteral("Refusing to download %1 without HTTPS.").arg(path).toStdString());
        QDir().mkpath(QFileInfo(target).absolutePath());
        // QSaveFile writes to a temporary file and replaces the target on commit. Each throw below
        // leaves without a commit, which discards the data and leaves the target untouched.
        QSaveFile file(target);
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error(QStringLiteral("%1 cannot be written.").arg(target).toStdString());
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setTransferTimeout(int(hub::transferTimeout.count()));
        QNetworkReply *reply = network.get(request);
        // Filled in by the callback while the loop runs, so that the error message can name the
        // limit that was broken instead of a plain abort.
        std::optional<hub::FetchBreach> breach;
        hub::bound(reply, std::nullopt, [&breach](hub::FetchBreach why) { breach = why; });
        QEventLoop loop;
        bool writeFailed = false;
        // Writing each chunk as it comes keeps a large weights file out of memory. The loop is the
        // context object of these connections, so they end with it and cannot reach the locals
        // they capture by reference afterwards.
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
            const QByteArray chunk = reply->readAll();
            if (file.write(chunk) != chunk.size()) {
                writeFailed = true;
                // Aborting makes the reply finish, which ends the loop; writeFailed remembers the
                // real cause.
                reply->abort();
            }
        });
        QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64 size) {
            // The size is -1 when the server does not give one, and then no fraction can be told.
            // Each file counts the same whatever its size: half of the second of two files gives
            // (1 + 0.5) / 2 = 0.75.
            if (progress && size > 0)
                progress({(index + double(received) / double(size)) / total,
                          ToolkitDownloadProgress::Phase::downloading,
                          index,
                          total,
                          {}});
        });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A stop token does not wake an event loop, so it is polled; a request is noticed within
        // about 100 ms.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (stop.stop_requested())
                reply->abort();
        });
        poll.start(100);
        // The signals above are delivered while this runs, and it returns when the reply finishes,
        // whether by success, error or abort.
        loop.exec();
        // Data may still be buffered when the reply finishes; without this read the end of the
        // file could be lost.
        const QByteArray rest = reply->readAll();
        if (!rest.isEmpty() && file.write(rest) != rest.size())
            writeFailed = true;
        // Status and error are copied out because the reply is deleted before they are judged.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QNetworkReply::NetworkError error = reply->error();
        const QString errorText = reply->errorString();
        delete reply;
        // The order of these checks matters: a stop and a failed write both abort the reply, which
        // then also reports a network error. Testing the causes first gives the caller the right
        // exception.
        if (stop.stop_requested())
            throw CancellationError();
        if (writeFailed)
            throw std::runtime_error(QStringLiteral("%1 could not be written.").arg(target).toStdString());
        // Just a 200 counts, since other successful statuses need not carry the whole file. The
        // status is 0 when no HTTP answer came, and then Qt's error text is shown.
        if (error != QNetworkReply::NoError || status != 200)
            throw std::runtime_error(QStringLiteral("Downloading %1 failed (%2).")
                                         .arg(path, breach   ? hub::describe(*breach)
                                                    : status ? QString::number(status)
                                                             : errorText)
                                         .toStdString());
        if (!file.commit())
            throw std::runtime_error(QStringLiteral("%1 could not be saved.").arg(target).toStdString());
        if (progress)
            progress({double(index + 1) / total, ToolkitDownloadProgress::Phase::downloading, index + 1, total, {}});
    }
}

} // namespace

// Settles the defaults once, so that the other methods can rely on a folder and a base address
// being set. Trailing slashes are cut off the address, whether given or default.
ParakeetToolkit::ParakeetToolkit(Options options)
    : m_options(std::move(options))
{
    if (m_options.modelFolder.isEmpty())
        m_options.modelFolder = defaultModelFolder(m_options.repository);
    if (m_options.hubBaseURL.isEmpty())
        m_options.hubBaseURL = hub::defaultEndpoint();
    while (m_options.hubBaseURL.endsWith(QLatin1Char('/')))
        m_options.hubBaseURL.chop(1);
}

// Turns "org/name" into "org--name", which keeps each set in a single folder directly under
// SpeechModels. A repository name that cannot serve as a path, falls back to "parakeet".
QString ParakeetToolkit::defaultModelFolder(const QString &repository)
{
    QString name = repository;
    name.replace(QLatin1Char('/'), QLatin1String("--"));
    if (!hub::isSafeRelativePath(name))
        name = QStringLiteral("parakeet");
    return systeminfo::applicationSupportDirectory() + QStringLiteral("/Quorvel/SpeechModels/") + name;
}

QString ParakeetToolkit::name() const
{
    return QStringLiteral("Quorvel speech toolkit");
}

// The result may name a folder without a complete set: when neither place has one, it is the own
// folder, where a download would go. Callers still have to ask modelsExist.
QString ParakeetToolkit::parakeetModelFolder() const
{
    // A set someone already fetched at the pinned revision with the hub's own tools is used where
    // it is, unless our own folder holds it.
    if (!modelsExist(m_options.modelFolder) && !m_options.repository.isEmpty() && !m_options.revision.isEmpty()) {
        if (const auto snapshot = hub::cachedSnapshot(m_options.repository, m_options.revision, m_options.files);
            snapshot && !hub::hasRejectedBlob(*snapshot, m_options.files))
            return *snapshot;
    }
    return m_options.modelFolder;
}

// Without a download record a file only has to exist and not be empty. With one, its size must
// also match its entry; a file the record does not list passes. Contents are not read here.
bool ParakeetToolkit::modelsExist(const QString &folder) const
{
    // A file cut short (a full disk, a crash, a copy) is caught here, before anything loads it.
    const std::optional<hub::PinRecord> record = hub::readPinRecord(folder);
    for (const QString &file : m_options.files) {
        const QFileInfo info(folder + QLatin1Char('/') + file);
        if (!hub::isSafeRelativePath(file) || !info.isFile() || info.size() == 0)
            return false;
        if (!record)
            continue;
        for (const hub::ListedFile &listed : record->files)
            if (listed.path == file && listed.size != info.size()) {
                qCCritical(lcParakeetToolkit, "%s has %lld bytes where its download had %lld; it is fetched again.",
                           qUtf8Printable(info.filePath()), info.size(), listed.size);
                return false;
            }
    }
    return true;
}

// Reads the contents of a hub cache snapshot on the pool and throws DamagedModelError for the
// first file that does not match. It marks nothing as rejected; that is left to
// setAsideParakeetModels.
QCoro::Task<void> ParakeetToolkit::verifyParakeetModels(QString folder, std::function<void(double)> progress,
                                                        std::stop_token stop)
{
    if (!hub::isHubCacheSnapshot(folder))
        co_return; // our own download was verified as it arrived
    const QStringList files = m_options.files;
    auto work = [folder, files, progress, stop] { return hub::firstDamagedBlob(folder, files, progress, stop); };
    auto checking = runOnPool(QThreadPool::globalInstance(), std::move(work));
    const std::optional<hub::CachedBlob> damaged = co_await checking;
    // Asked before the result is looked at, so that a check that was stopped ends as cancelled and
    // does not pass for a finished one.
    checkCancellation(stop);
    if (damaged)
        throw DamagedModelError(QStringLiteral("The model hub cache's %1 (%2) does not match the SHA-256 it is "
                                               "stored under, so Quorvel no longer uses it.")
                                    .arg(damaged->file, damaged->path)
                                    .toStdString());
}

// Explains why parakeetModelFolder passes over a snapshot: it makes the same lookup, but answers
// just when the own folder is incomplete and the snapshot holds a rejected blob.
std::optional<QString> ParakeetToolkit::setAsideParakeetCopy() const
{
    if (modelsExist(m_options.modelFolder) || m_options.repository.isEmpty() || m_options.revision.isEmpty())
        return std::nullopt;
    const auto snapshot = hub::cachedSnapshot(m_options.repository, m_options.revision, m_options.files);
    if (!snapshot || !hub::hasRejectedBlob(*snapshot, m_options.files))
        return std::nullopt;
    return QStringLiteral("The model hub cache's copy of the speech model (%1) was found damaged, so Quorvel no "
                          "longer uses it.")
        .arg(*snapshot);
}

// Returns true when the set was removed or at least one blob was rejected, so that the next
// parakeetModelFolder can choose differently; false means that nothing could be set aside.
bool ParakeetToolkit::setAsideParakeetModels(const QString &folder)
{
    // Both paths are cleaned so that a trailing slash or a "." part does not make the own folder
    // look like a foreign one.
    if (QDir::cleanPath(folder) == QDir::cleanPath(m_options.modelFolder)) {
        if (!QDir(folder).removeRecursively()) {
            qCCritical(lcParakeetToolkit, "Couldn't remove the damaged model set %s.", qUtf8Printable(folder));
            return false;
        }
        qCInfo(lcParakeetToolkit, "Removed the damaged model set %s; it is downloaded again.", qUtf8Printable(folder));
        return true;
    }
    // The hub cache is shared with other tools, so its files are not deleted here. Rejecting the
    // blobs is enough for hasRejectedBlob to keep parakeetModelFolder away from the snapshot.
    const QList<hub::CachedBlob> blobs = hub::cachedBlobs(folder, m_options.files);
    for (const hub::CachedBlob &blob : blobs)
        hub::rejectBlob(blob);
    if (!blobs.isEmpty())
        qCInfo(lcParakeetToolkit, "The model hub cache's set %s failed to load; Quorvel no longer uses it.",
               qUtf8Printable(folder));
    return !blobs.isEmpty();
}

QString ParakeetToolkit::modelHubBaseURL() const
{
    return m_options.hubBaseURL;
}

// Returns a complete set at once if there is one, even with downloads switched off. Otherwise it
// fetches into the own folder, never into the hub cache. The toolkit must outlive the coroutine,
// which reads m_options again after the wait.
QCoro::Task<QString> ParakeetToolkit::downloadParakeetModels(ToolkitProgressHandler progress, std::stop_token stop)
{
    const QString existing = parakeetModelFolder();
    if (modelsExist(existing))
        co_return existing;
    if (!m_options.downloads)
        throw std::runtime_error("The speech model is not downloaded.");
    const QString folder = m_options.modelFolder;
    // The worker gets its own copy of the options and so does not depend on the toolkit while it
    // runs.
    const Options options = m_options;
    auto work = [options, folder, progress, stop] {
        downloadFiles(options, options.hubBaseURL, folder, progress, stop);
    };
    auto downloading = runOnPool(QThreadPool::globalInstance(), std::move(work));
    co_await downloading;
    checkCancellation(stop);
    // The set is tested once more as a whole, so the folder is returned only if the same check
    // that callers use accepts it.
    if (!modelsExist(folder))
        throw std::runtime_error("The speech model download is incomplete.");
    co_return folder;
}

QCoro::Task<std::shared_ptr<ParakeetModels>> ParakeetToolkit::loadParakeetModels(QString folder, std::stop_token stop)
{
    checkCancellation(stop);
    const inference::MatrixFormat weights = m_options.weights;
    auto work = [folder, weights] {
        auto loaded = std::make_shared<LoadedParakeet>();
        // The model comes first because the front end takes its settings from the config read with
        // it.
        loaded->model = Model::load(folder.toStdString(), weights);
        loaded->frontEnd = std::make_unique<FrontEnd>(loaded->model->config().frontEnd);
        return loaded;
    };
    auto loading = runOnPool(QThreadPool::globalInstance(), std::move(work));
    std::shared_ptr<LoadedParakeet> loaded = co_await loading;
    // Model::load takes no stop token, so a request made during loading is noticed here, and the
    // loaded set is then released.
    checkCancellation(stop);
    // Which kernels run tells a slow machine's log apart from a fault.
    qCInfo(lcParakeetToolkit, "Parakeet model loaded from %s (%.1f MB of weights, %s integer kernels).",
           qUtf8Printable(folder), double(loaded->model->weightBytes()) / 1e6, inference::WeightMatrix::kernelName());
    co_return loaded;
}

std::shared_ptr<ParakeetRecognizer> ParakeetToolkit::makeRecognizer()
{
    return std::make_shared<Recognizer>(m_options.windows);
}

// The predictor starts empty, and parakeet::recognize fills it with the model's initial state on
// first use. The layer count should come from decoderLayerCount, as recognize refuses a state that
// differs from the model.
DecoderState ParakeetToolkit::makeDecoderState(int layers)
{
    return DecoderState{layers, std::make_shared<PredictorState>()};
}

} // namespace quorvel::speech
