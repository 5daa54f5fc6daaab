#include "SharedCore/engines/SpeakerDiarizer.h"

#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/EnginesLogging.h"
#include "SharedCore/model/DownloadProgressFormatter.h"
#include "support/Async.h"

#include "platform/hub/ModelHub.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

using namespace std::chrono_literals;

namespace quorvel {

SpeakerDiarizer::SpeakerDiarizer(std::shared_ptr<speech::DiarizerToolkit> toolkit)
    : SpeakerDiarizer(std::move(toolkit), PinnedSource())
{ }

SpeakerDiarizer::SpeakerDiarizer(std::shared_ptr<speech::DiarizerToolkit> toolkit, PinnedSource source)
    : m_toolkit(std::move(toolkit))
    , m_source(std::move(source))
{ }

QString SpeakerDiarizer::modelFolder() const
{
    return m_toolkit->modelCacheFolder() + u'/' + m_toolkit->diarizerRepoFolderName();
}

QString SpeakerDiarizer::progressText(std::optional<double> fraction)
{
    const QString tail =
        QStringLiteral("(") + DownloadProgressFormatter::speakerModelSize() + QStringLiteral(", first use only)");
    if (!fraction)
        return QStringLiteral("Downloading speaker-separation models… ") + tail;
    return QStringLiteral("Downloading speaker-separation models… ") +
           QString::number(DownloadProgressFormatter::percent(*fraction)) + QStringLiteral("% ") + tail;
}

QCoro::Task<void> SpeakerDiarizer::ensureLoaded(std::stop_token stop)
{
    if (m_manager)
        co_return;
    const QString folder = modelFolder();
    adoptHubCache();
    for (const QString &name : m_toolkit->requiredModelNames()) {
        if (!QFileInfo::exists(folder + u'/' + name)) {
            co_await prefetchPinnedModels(stop);
            break;
        }
    }

    auto diarizer = m_toolkit->makeOfflineDiarizer();
    std::exception_ptr failure;
    try {
        co_await diarizer->prepareModels(m_toolkit->modelCacheFolder(), stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellationError(failure) || stop.stop_requested())
            throw CancellationError();
        qCCritical(lcSpeakerDiarizer, "Offline diarizer load failed: %s", qUtf8Printable(describeError(failure)));
        throw DictationPipelineFailure(DictationPipelineError::diarizerModelLoadFailed, failure);
    }
    m_manager = diarizer;
    QStringList repos;
    for (const auto &part : m_source.parts)
        repos << part.manifest.repo;
    qCInfo(lcSpeakerDiarizer, "Offline speaker diarizer loaded (%s).", qUtf8Printable(repos.join(QStringLiteral(", "))));
}

void SpeakerDiarizer::adoptHubCache() const
{
    for (const auto &part : m_source.parts) {
        if (part.subfolder.isEmpty())
            continue;
        QStringList files;
        for (const auto &entry : part.manifest.entries)
            if (!entry.optional)
                files << entry.path;
        const QString destination = modelFolder() + u'/' + part.subfolder;
        const bool complete = std::all_of(files.cbegin(), files.cend(), [&](const QString &file) {
            return QFileInfo(destination + u'/' + file).isFile();
        });
        if (complete)
            continue;
        const auto snapshot = hub::cachedSnapshot(part.manifest.repo, part.manifest.revision, files);
        if (!snapshot)
            continue;
        // Only a link left dangling (its cache entry removed) is replaced; a folder of ours is not.
        const QFileInfo existing(destination);
        if (existing.exists() && !existing.isSymLink())
            continue;
        if (existing.isSymLink())
            QFile::remove(destination);
        QDir().mkpath(modelFolder());
        if (QFile::link(*snapshot, destination))
            qCInfo(lcSpeakerDiarizer, "Using %s from the model hub cache: %s", qUtf8Printable(part.manifest.repo),
                   qUtf8Printable(*snapshot));
    }
}

QCoro::Task<void> SpeakerDiarizer::prefetchPinnedModels(std::stop_token stop)
{
    const ProgressReporter reporter = m_progressReporter;
    PinnedModelDownloader downloader =
        m_source.session ? PinnedModelDownloader(m_source.session, PinnedModelDownloader::defaultChunkSize)
                         : PinnedModelDownloader(std::nullopt, PinnedModelDownloader::defaultChunkSize, 120s);
    // One fraction over all parts, each weighted by its size.
    qint64 allBytes = 0;
    for (const auto &part : m_source.parts)
        allBytes += std::max<qint64>(1, part.manifest.totalBytes);
    std::exception_ptr failure;
    qint64 doneBytes = 0;
    for (const auto &part : m_source.parts) {
        const qint64 partBytes = std::max<qint64>(1, part.manifest.totalBytes);
        auto progress = [reporter, doneBytes, partBytes, allBytes](std::optional<double> fraction) {
            if (!reporter)
                return;
            if (!fraction)
                reporter(progressText(std::nullopt), std::nullopt);
            else {
                const double overall = (double(doneBytes) + *fraction * double(partBytes)) / double(allBytes);
                reporter(progressText(overall), overall);
            }
        };
        PinnedModelDownloader::Spec spec{m_toolkit->modelHubBaseURL(), part.manifest.repo, part.manifest.revision,
                                         part.manifest.entries};
        const QString destination =
            part.subfolder.isEmpty() ? modelFolder() : modelFolder() + u'/' + part.subfolder;
        try {
            co_await downloader.download(spec, destination, progress, stop);
        } catch (...) {
            failure = std::current_exception();
            break;
        }
        doneBytes += partBytes;
    }
    if (!failure) {
        qCInfo(lcSpeakerDiarizer, "Diarizer pinned prefetch complete; the speech toolkit will load the models from "
                                  "its cache.");
        co_return;
    }
    if (isCancellationError(failure) || stop.stop_requested())
        throw CancellationError();
    qCCritical(lcSpeakerDiarizer, "Diarizer pinned prefetch failed: %s", qUtf8Printable(describeError(failure)));
    throw DictationPipelineFailure(DictationPipelineError::diarizerModelDownloadFailed, failure);
}

QCoro::Task<QList<SpeakerSegment>> SpeakerDiarizer::diarize(std::vector<float> samples, std::stop_token stop)
{
    if (samples.empty())
        co_return QList<SpeakerSegment>{};
    co_await ensureLoaded(stop);
    const auto manager = m_manager;
    if (!manager)
        throw DictationPipelineFailure(
            DictationPipelineError::diarizerModelLoadFailed,
            std::make_exception_ptr(speech::ModelNotLoadedError(QStringLiteral("offline-diarizer"))));
    speech::DiarizationResult result;
    std::exception_ptr failure;
    try {
        result = co_await manager->process(std::move(samples), stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellationError(failure) || stop.stop_requested())
            throw CancellationError();
        qCCritical(lcSpeakerDiarizer, "Diarization failed: %s", qUtf8Printable(describeError(failure)));
        throw DictationPipelineFailure(DictationPipelineError::diarizationFailed, failure);
    }
    QList<SpeakerSegment> segments;
    segments.reserve(result.segments.size());
    for (const auto &segment : std::as_const(result.segments))
        segments.append({segment.speakerId, double(segment.start), double(segment.end)});
    co_return segments;
}

void SpeakerDiarizer::unload()
{
    m_manager.reset();
    qCInfo(lcSpeakerDiarizer, "Speaker diarizer unloaded.");
}

} // namespace quorvel
