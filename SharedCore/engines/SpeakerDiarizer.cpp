#include "SharedCore/engines/SpeakerDiarizer.h"

#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/EnginesLogging.h"
#include "SharedCore/model/DownloadProgressFormatter.h"
#include "support/Async.h"

#include <QFileInfo>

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
    if (!fraction)
        return QStringLiteral("Downloading speaker-separation models… (≈22 MB, first use only)");
    return QStringLiteral("Downloading speaker-separation models… ") +
           QString::number(DownloadProgressFormatter::percent(*fraction)) +
           QStringLiteral("% (≈22 MB, first use only)");
}

QCoro::Task<void> SpeakerDiarizer::ensureLoaded(std::stop_token stop)
{
    if (m_manager)
        co_return;
    const QString folder = modelFolder();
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
