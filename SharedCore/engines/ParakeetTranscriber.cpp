#include "SharedCore/engines/ParakeetTranscriber.h"

#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/EnginesLogging.h"
#include "SharedCore/model/DownloadProgressFormatter.h"
#include "platform/inference/InferenceError.h"
#include "support/Async.h"
#include "support/Unicode.h"

namespace quorvel {

namespace {
// A load failure that comes from the files' content, not from this machine.
bool isDamagedModel(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const inference::InferenceError &e) {
        return e.code() == inference::InferenceErrorCode::malformedFile ||
               e.code() == inference::InferenceErrorCode::invalidConfig ||
               e.code() == inference::InferenceErrorCode::missingTensor;
    } catch (...) {
        return false;
    }
}

template <typename Cause> bool isPipelineCause(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Cause &) {
        return true;
    } catch (...) {
        return false;
    }
}

double clampedFraction(double fraction)
{
    const double capped = std::min(fraction, 1.0);
    return capped < 0 ? 0.0 : capped;
}
} // namespace

ParakeetTranscriber::ParakeetTranscriber(std::shared_ptr<speech::SpeechToolkit> toolkit)
    : ParakeetTranscriber(std::move(toolkit), PinnedSource())
{ }

ParakeetTranscriber::ParakeetTranscriber(std::shared_ptr<speech::SpeechToolkit> toolkit, PinnedSource source)
    : m_toolkit(std::move(toolkit))
    , m_source(std::move(source))
{ }

void ParakeetTranscriber::setProgressReporter(ProgressReporter reporter)
{
    m_progressReporter = std::move(reporter);
}

QCoro::Task<void> ParakeetTranscriber::loadModels(std::stop_token stop)
{
    if (isLoaded())
        co_return;
    const ProgressReporter reporter = m_progressReporter;

    std::exception_ptr failure;
    std::shared_ptr<speech::ParakeetModels> models;
    // A copy that fails its check or its load is set aside and the set is fetched again: the hub
    // cache's, then our own download, then that download once more.
    std::optional<QString> setAside = m_toolkit->setAsideParakeetCopy();
    bool endedOnSetAside = false; // the last copy tried was set aside too
    for (int attempt = 0; !models && attempt < 3; ++attempt) {
        failure = nullptr;
        endedOnSetAside = false;
        QString folder;
        bool loading = false;
        try {
            // GCC 12 destroys temporaries of a co_await expression twice: every awaited task is named.
            auto prefetching = prefetchPinnedModels(*m_toolkit, m_source, reporter, stop);
            co_await prefetching;
            speech::ToolkitProgressHandler handler;
            if (reporter)
                handler = [reporter](const speech::ToolkitDownloadProgress &report) { progressText(report, reporter); };
            auto downloading = m_toolkit->downloadParakeetModels(handler, stop);
            folder = co_await downloading;
            auto checking = m_toolkit->verifyParakeetModels(
                folder,
                [reporter](double fraction) {
                    if (reporter)
                        reporter(QStringLiteral("Checking the Parakeet model…"), fraction);
                },
                stop);
            co_await checking;
            loading = true;
            auto loadingModels = m_toolkit->loadParakeetModels(folder, stop);
            models = co_await loadingModels;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure || isCancellationError(failure) || stop.stop_requested())
            break;
        const bool damaged = loading ? isDamagedModel(failure) && m_toolkit->setAsideParakeetModels(folder)
                                     : isPipelineCause<speech::DamagedModelError>(failure);
        if (!damaged)
            break;
        QString cause = describeError(failure);
        while (cause.endsWith(u'.'))
            cause.chop(1);
        setAside = loading ? QStringLiteral("%1 (%2), so Quorvel no longer uses that copy.").arg(cause, folder)
                           : describeError(failure);
        qCCritical(lcParakeetTranscriber, "%s Fetching the set again.", qUtf8Printable(*setAside));
        endedOnSetAside = true;
    }
    if (failure) {
        if (isCancellationError(failure) || stop.stop_requested())
            throw CancellationError();
        // What went wrong after a copy was set aside is told together with why it was.
        if (setAside && endedOnSetAside) {
            failure = std::make_exception_ptr(speech::DamagedModelError(setAside->toStdString()));
        } else if (setAside) {
            try {
                std::rethrow_exception(failure);
            } catch (...) {
                failure = std::make_exception_ptr(speech::DamagedModelError(setAside->toStdString()));
            }
        }
        qCCritical(lcParakeetTranscriber, "Parakeet model download/load failed: %s",
                   qUtf8Printable(describeError(failure)));
        throw DictationPipelineFailure(DictationPipelineError::parakeetModelDownloadFailed, failure);
    }

    auto recognizer = m_toolkit->makeRecognizer();
    try {
        auto loading = recognizer->loadModels(models);
        co_await loading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qCCritical(lcParakeetTranscriber, "Parakeet manager load failed: %s", qUtf8Printable(describeError(failure)));
        throw DictationPipelineFailure(DictationPipelineError::parakeetModelLoadFailed, failure);
    }

    m_asrModels = std::move(models);
    m_asrManager = recognizer;
    m_decoderLayers = recognizer->decoderLayerCount();
    auto warming = prewarm(recognizer);
    co_await warming;
    qCInfo(lcParakeetTranscriber, "Parakeet (parakeet-tdt-0.6b-v3-coreml) loaded.");
}

QCoro::Task<void> ParakeetTranscriber::prefetchPinnedModels(speech::SpeechToolkit &toolkit, const PinnedSource &source,
                                                            ProgressReporter reporter, std::stop_token stop)
{
    const QString folder = toolkit.parakeetModelFolder();
    if (toolkit.modelsExist(folder))
        co_return;

    PinnedModelDownloader::Spec spec{toolkit.modelHubBaseURL(), source.manifest.repo, source.manifest.revision,
                                     source.manifest.entries};
    const QString toolkitName = toolkit.name();
    PinnedModelDownloader downloader(source.session, PinnedModelDownloader::defaultChunkSize);
    auto progress = [reporter](std::optional<double> fraction) {
        if (reporter)
            reporter(DownloadProgressFormatter::speechModelProgressText(fraction), fraction);
    };
    std::exception_ptr failure;
    try {
        auto downloading = downloader.download(spec, folder, progress, stop);
        co_await downloading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        qCInfo(lcParakeetTranscriber, "Parakeet custom prefetch complete; %s will load the models from its cache.",
               qUtf8Printable(toolkitName));
        co_return;
    }
    if (isCancellationError(failure) || stop.stop_requested())
        throw CancellationError();
    // No unverified way round a failed verified download: the failure is the load's.
    qCCritical(lcParakeetTranscriber, "Parakeet pinned download failed: %s", qUtf8Printable(describeError(failure)));
    std::rethrow_exception(failure);
}

void ParakeetTranscriber::progressText(const speech::ToolkitDownloadProgress &report, const ProgressReporter &reporter)
{
    if (!reporter)
        return;
    switch (report.phase) {
    case speech::ToolkitDownloadProgress::Phase::downloading:
        reporter(DownloadProgressFormatter::speechModelProgressText(std::nullopt),
                 clampedFraction(report.fractionCompleted));
        break;
    case speech::ToolkitDownloadProgress::Phase::compiling:
        reporter(QStringLiteral("Optimizing Parakeet for this computer…"),
                 clampedFraction(report.fractionCompleted));
        break;
    case speech::ToolkitDownloadProgress::Phase::listing:
        reporter(QStringLiteral("Preparing Parakeet download (") + DownloadProgressFormatter::speechModelSize() +
                     QStringLiteral(", first launch only)…"),
                 std::nullopt);
        break;
    }
}

QCoro::Task<void> ParakeetTranscriber::prewarm(std::shared_ptr<speech::ParakeetRecognizer> recognizer)
{
    std::vector<float> silence(16000, 0.0f);
    auto state = m_toolkit->makeDecoderState(m_decoderLayers);
    std::exception_ptr failure;
    try {
        auto recognizing = recognizer->recognize(std::move(silence), state, std::nullopt, {});
        co_await recognizing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        qCCritical(lcParakeetTranscriber, "Parakeet prewarm failed (non-fatal): %s",
                   qUtf8Printable(describeError(failure)));
    else
        qCInfo(lcParakeetTranscriber, "Parakeet prewarm inference complete.");
}

QCoro::Task<void> ParakeetTranscriber::unload()
{
    m_asrManager.reset();
    m_asrModels.reset();
    qCInfo(lcParakeetTranscriber, "Parakeet models unloaded.");
    co_return;
}

QCoro::Task<std::optional<speech::RecognitionResult>> ParakeetTranscriber::recognize(std::vector<float> samples,
                                                                                     const char *kind,
                                                                                     std::stop_token stop)
{
    const auto recognizer = m_asrManager;
    if (!recognizer)
        throw DictationPipelineFailure::transcriberUnavailable(QStringLiteral("Parakeet"));
    if (samples.empty())
        co_return std::nullopt;
    auto state = m_toolkit->makeDecoderState(m_decoderLayers);
    std::exception_ptr failure;
    speech::RecognitionResult result;
    try {
        auto recognizing = recognizer->recognize(std::move(samples), state, std::nullopt, stop);
        result = co_await recognizing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (stop.stop_requested() && isCancellationError(failure))
        std::rethrow_exception(failure);
    if (failure) {
        qCCritical(lcParakeetTranscriber, "Parakeet %s failed: %s", kind, qUtf8Printable(describeError(failure)));
        throw DictationPipelineFailure(DictationPipelineError::parakeetTranscriptionFailed, failure);
    }
    co_return result;
}

QCoro::Task<QString> ParakeetTranscriber::transcribe(std::vector<float> samples)
{
    return transcribe(std::move(samples), std::stop_token());
}

QCoro::Task<QString> ParakeetTranscriber::transcribe(std::vector<float> samples, std::stop_token stop)
{
    auto recognizing = recognize(std::move(samples), "transcription", stop);
    const std::optional<speech::RecognitionResult> result = co_await recognizing;
    co_return result ? unicode::trimmed(result->text) : QString();
}

QCoro::Task<TimedTranscript> ParakeetTranscriber::transcribeTimed(std::vector<float> samples)
{
    auto recognizing = recognize(std::move(samples), "timed transcription", {});
    const std::optional<speech::RecognitionResult> result = co_await recognizing;
    if (!result)
        co_return TimedTranscript{QString(), QList<TimedWord>{}};
    TimedTranscript transcript{unicode::trimmed(result->text), std::nullopt};
    if (result->tokenTimings)
        transcript.words = timedWords(*result->tokenTimings);
    co_return transcript;
}

QList<TimedWord> ParakeetTranscriber::timedWords(const QList<speech::TokenTiming> &timings)
{
    QList<TimedWord> words;
    QString open;
    double wordStart = 0;
    double wordEnd = 0;
    auto close = [&]() {
        const QString text = unicode::trimmedSpacesAndTabs(open);
        if (!text.isEmpty())
            words.append({text, wordStart, wordEnd});
        open.clear();
    };
    for (const auto &timing : timings) {
        const QString &token = timing.token;
        if (token.isEmpty() || token == u"<blank>" || token == u"<pad>")
            continue;
        const bool beginsWord = token.startsWith(QChar(0x2581)) || token.startsWith(u' ');
        if (beginsWord) {
            if (!open.isEmpty())
                close();
            open = token.mid(1);
            wordStart = timing.start;
            wordEnd = timing.end;
        } else if (!open.isEmpty()) {
            open += token;
            wordEnd = timing.end;
        } else {
            open = token;
            wordStart = timing.start;
            wordEnd = timing.end;
        }
    }
    close();
    return words;
}

} // namespace quorvel
