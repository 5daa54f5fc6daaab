// Language-model files, loading under the crash marker and the stall watchdog, and the warm-up.

#include "SharedCore/engines/PinnedModelDownloader.h"
#include "SharedCore/model/ModelManifest.h"
#include "SharedCore/model/ModelPins.h"
#include "SharedCore/model/PinnedDownload.h"
#include "SharedCore/pipeline/DictationPipeline.h"
#include "SharedCore/pipeline/ModelLoaderAdapters.h"
#include "SharedCore/pipeline/PipelineLogging.h"
#include "SharedCore/pipeline/PipelinePieces.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/hub/ModelHub.h"
#include "platform/llm/ChatSession.h"
#include "platform/llm/ModelLocator.h"
#include "platform/system/SystemInfo.h"
#include "support/Errors.h"

#include <QDir>
#include <QFileInfo>

namespace quorvel {

namespace {

ModelPins::Pin pinOf(LLMModel tier)
{
    switch (tier) {
    case LLMModel::gemma4E2B:
        return ModelPins::gemma4E2B;
    case LLMModel::gemma4E4B:
        return ModelPins::gemma4E4B;
    case LLMModel::qwen3_0_6b:
        return ModelPins::qwen3_0_6b;
    case LLMModel::qwen2_5_0_5b:
        return ModelPins::qwen2_5_0_5b;
    case LLMModel::smolLM_135m:
        return ModelPins::smolLM_135m;
    case LLMModel::qwen2_5_1_5b:
        return ModelPins::qwen2_5_1_5b;
    }
    return ModelPins::smolLM_135m;
}

/// Every listed file has exactly its listed size in `folder`; a file whose size the manifest does
/// not know can never count as in place, and an empty list is never complete.
bool flatDirectoryIsComplete(const QString &folder, const QList<RemoteFile> &files)
{
    return pipeline::modelFilesPresent(folder, files);
}

bool hubCacheHolds(const QString &hubCache, const QString &repository)
{
    return QFileInfo(QDir(hubCache).filePath(hub::repoFolderName(repository))).isDir();
}

QString sizeText(LLMModel tier)
{
    return approximateDownloadSizeDescription(tier);
}

} // namespace

// ---- Files ----

std::optional<QString> DictationPipeline::llmRootDirectory() const
{
    const QString support = m_deps.applicationSupportDirectory.value_or(systeminfo::applicationSupportDirectory());
    if (support.isEmpty())
        return std::nullopt;
    return QDir(support).filePath(QStringLiteral("quorvel-llm"));
}

std::optional<QString> DictationPipeline::flatModelDirectory(LLMModel tier) const
{
    const auto root = llmRootDirectory();
    if (!root)
        return std::nullopt;
    return QDir(*root).filePath(rawValue(tier));
}

QString DictationPipeline::hubCacheDirectory(const QProcessEnvironment &environment)
{
    return llm::ModelLocator::hubCacheDirectory(environment);
}

bool DictationPipeline::isLLMInstalled(LLMModel tier) const
{
    const auto manifest = pinnedDownload(tier);
    if (!manifest)
        return false;
    if (const auto flat = flatModelDirectory(tier); flat && flatDirectoryIsComplete(*flat, manifest->files))
        return true;
    return hubCacheHolds(hubCacheDirectory(m_deps.environment), manifest->repo);
}

bool DictationPipeline::isResolvedLLMInstalled() const
{
    const auto choice =
        pipeline::checkLLMResources(settings().llmModel(), m_deps.freeStorageGiB(), m_deps.physicalMemoryGiB());
    return choice.model && isLLMInstalled(*choice.model);
}

QSet<QString> DictationPipeline::revisionsAwaitingDownload() const
{
    QSet<QString> revisions;
    const QString hubCache = hubCacheDirectory(m_deps.environment);
    for (LLMModel tier : allCases<LLMModel>()) {
        const auto manifest = pinnedDownload(tier);
        if (!manifest)
            continue;
        const auto flat = flatModelDirectory(tier);
        // A file of unknown size is never taken as installed, so that its partial download is kept.
        if (flat && flatDirectoryIsComplete(*flat, manifest->files))
            continue;
        if (hubCacheHolds(hubCache, manifest->repo))
            continue;
        revisions.insert(manifest->revision);
    }
    return revisions;
}

QCoro::Task<std::optional<QString>> DictationPipeline::customPrefetch(LLMModel tier, std::stop_token stop)
{
    const auto manifest = pinnedDownload(tier);
    if (!manifest)
        co_return std::nullopt;
    const auto flat = flatModelDirectory(tier);
    if (!flat)
        co_return std::nullopt;
    if (hubCacheHolds(hubCacheDirectory(m_deps.environment), manifest->repo))
        co_return std::nullopt;
    if (flatDirectoryIsComplete(*flat, manifest->files)) {
        qCInfo(lcDictationPipeline).noquote()
            << QStringLiteral("LLM %1 already in flat dir; loading without download.").arg(rawValue(tier));
        co_return *flat;
    }

    assign(m_llmDownloadFraction, std::optional<double>(), &DictationPipeline::llmDownloadFractionChanged);
    PinnedModelDownloader downloader(m_deps.downloadSession);
    PinnedModelDownloader::Spec spec{m_deps.hubBaseURL.value_or(hub::defaultEndpoint()), manifest->repo,
                                     manifest->revision, manifest->files};
    QPointer<DictationPipeline> weak(this);
    const qint64 total = manifest->totalBytes;
    std::exception_ptr failure;
    try {
        auto fetching = downloader.download(
            spec, *flat,
            [weak, tier, total](std::optional<double> fraction) {
                if (auto *pipeline = weak.data())
                    pipeline->reportLLMDownloadProgress(fraction, tier, total);
            },
            stop);
        co_await fetching;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        qCInfo(lcDictationPipeline).noquote()
            << QStringLiteral("LLM %1 custom prefetch complete; MLX will load from flat dir.").arg(rawValue(tier));
        co_return *flat;
    }
    if (isCancellationError(failure) || stop.stop_requested())
        throw CancellationError();
    qCCritical(lcDictationPipeline).noquote()
        << QStringLiteral("LLM custom prefetch failed; falling back to #hubDownloader: %1").arg(describeError(failure));
    co_return std::nullopt;
}

// ---- Loading ----

llm::ModelConfiguration DictationPipeline::modelConfiguration(LLMModel tier) const
{
    const ModelPins::Pin pin = pinOf(tier);
    auto configuration = llm::ModelConfiguration::fromRepository(QString(pin.repo), QString(pin.revision));
    if (tier == LLMModel::gemma4E2B || tier == LLMModel::gemma4E4B)
        configuration.extraEndOfTurnTokens = {QStringLiteral("<turn|>")};
    return configuration;
}

QCoro::Task<void> DictationPipeline::selectLLMTier(LLMModel tier, std::stop_token stop)
{
    if (m_gemmaModel) {
        m_loadedForSelection = settings().llmModel();
        co_return;
    }
    if (m_gemmaLoadTask && m_gemmaLoadInFlightLLM == tier) {
        auto awaiting196 = awaitTaskForwardingCancel(m_gemmaLoadTask, stop);
        co_await awaiting196;
        co_return;
    }
    if (m_gemmaLoadTask) {
        qCInfo(lcDictationPipeline).noquote()
            << QStringLiteral("Gemma tier changed mid-load (%1 → %2); cancelling the in-flight load and reloading the "
                              "requested tier.")
                   .arg(m_gemmaLoadInFlightLLM ? rawValue(*m_gemmaLoadInFlightLLM) : QStringLiteral("none"),
                        rawValue(tier));
        auto old = m_gemmaLoadTask;
        old->cancel();
        try {
            auto awaiting208 = awaitTask(old);
            co_await awaiting208;
        } catch (...) { }
    }

    const LLMModel selection = settings().llmModel();
    QPointer<DictationPipeline> weak(this);
    auto task = PipelineTask::start([weak, tier, selection](std::stop_token taskStop) -> QCoro::Task<void> {
        if (!weak)
            co_return;
        auto loading = weak->loadLLM(tier, selection, taskStop);
        co_await loading;
    });
    m_gemmaLoadTask = task;
    m_gemmaLoadInFlightLLM = tier;
    const qint64 generation = ++m_gemmaLoadGeneration;

    std::exception_ptr failure;
    try {
        auto awaiting227 = awaitTaskForwardingCancel(task, stop);
        co_await awaiting227;
    } catch (...) {
        failure = std::current_exception();
    }
    clearDownloadState();
    if (generation == m_gemmaLoadGeneration) {
        m_gemmaLoadTask.reset();
        m_gemmaLoadInFlightLLM.reset();
    }
    if (failure)
        std::rethrow_exception(failure);
}

void DictationPipeline::noteRuntimeDownloadProgress(LLMModel tier)
{
    markDownloadStarted();
    assign(m_downloadingLLMModel, std::optional<LLMModel>(tier), &DictationPipeline::downloadingLLMModelChanged);
    setProgressMessage(QStringLiteral("Downloading ") + displayName(tier) + QStringLiteral(" model (") +
                       sizeText(tier) + QStringLiteral(", first launch only)…"));
}

QCoro::Task<std::shared_ptr<llm::ModelContainer>>
DictationPipeline::loadModelContainer(llm::ModelConfiguration configuration, LLMModel tier, std::stop_token stop)
{
    QPointer<DictationPipeline> weak(this);
    llm::LanguageModelRuntime::LoadOptions options;
    options.environment = m_deps.environment;
    if (m_deps.backendLoader)
        options.backendLoader = m_deps.backendLoader;
    options.progress = [weak, tier](const llm::LanguageModelRuntime::LoadProgress &progress) {
        if (weak && progress.phase == llm::LanguageModelRuntime::LoadProgress::Phase::downloading)
            weak->noteRuntimeDownloadProgress(tier);
    };
    // A fetch by the runtime goes through the verifying downloader, for the repositories with a
    // pinned manifest, into our own model folder (another tool's hub cache is only read).
    pipeline::HubBridge bridge(
        llmRootDirectory().value_or(QDir::tempPath() + QStringLiteral("/quorvel-llm")),
        [](const QString &repository) -> std::optional<ModelManifest> {
            for (const ModelManifest *manifest : ModelManifest::all())
                if (manifest->repo == repository)
                    return *manifest;
            return std::nullopt;
        },
        m_deps.hubBaseURL.value_or(hub::defaultEndpoint()),
        std::make_shared<PinnedModelDownloader>(m_deps.downloadSession));
    options.downloader = &bridge;
    auto loading = llm::LanguageModelRuntime::loadContainer(configuration, options, stop);
    co_return co_await loading;
}

QCoro::Task<void> DictationPipeline::loadLLM(LLMModel tier, LLMModel selection, std::stop_token stop)
{
    setProgressMessage(firstPaintDownloadMessage(tier));
    llm::ModelConfiguration configuration = modelConfiguration(tier);
    auto prefetching = customPrefetch(tier, stop);
    if (const auto folder = co_await prefetching) {
        configuration.directory = *folder;
        configuration.repository.clear();
    }
    checkCancellation(stop);
    pipeline::setRuntimeLimits(tier);
    settings().markGemmaLoadStarted();
    m_lastDownloadProgressAt = now();

    // Race the runtime's load against the stall watchdog; the first to finish decides.
    struct Race {
        detail::RaceSignal signal;
        std::shared_ptr<llm::ModelContainer> container;
        std::exception_ptr error;
        bool loaderFinished = false;
    };
    auto race = std::make_shared<Race>();
    auto loaderStop = std::make_shared<std::stop_source>();
    QPointer<DictationPipeline> weak(this);
    auto loader = [](QPointer<DictationPipeline> weak, std::shared_ptr<Race> race,
                     llm::ModelConfiguration configuration, LLMModel tier, std::stop_token token) -> QCoro::Task<void> {
        try {
            if (weak) {
                auto loading = weak->loadModelContainer(configuration, tier, token);
                auto container = co_await loading;
                if (!race->signal.settled)
                    race->container = std::move(container);
            }
        } catch (...) {
            if (!race->signal.settled)
                race->error = std::current_exception();
        }
        race->loaderFinished = true;
        race->signal.settle();
    };
    loader(weak, race, configuration, tier, loaderStop->get_token());

    QTimer watchdog;
    watchdog.setInterval(m_deps.watchdogTick);
    const QString tierName = displayName(tier);
    QObject::connect(&watchdog, &QTimer::timeout, &race->signal, [weak, race, tierName] {
        if (race->signal.settled)
            return;
        if (!weak) {
            race->signal.settle();
            return;
        }
        const auto last = weak->m_lastDownloadProgressAt;
        if (!last || weak->now() - *last < 120.0)
            return;
        qCCritical(lcDictationPipeline).noquote()
            << QStringLiteral("Gemma download stalled — no progress for %1s; cancelling.").arg(120.0, 0, 'f', 6);
        race->error = pipeline::makeError(pipeline::RunError::modelDownloadStalled, nullptr, tierName);
        race->signal.settle();
    });
    std::stop_callback onStop(stop, [signal = QPointer<detail::RaceSignal>(&race->signal)] {
        QMetaObject::invokeMethod(
            signal.data(),
            [signal] {
                if (signal)
                    signal->settle();
            },
            Qt::QueuedConnection);
    });
    if (!race->signal.settled) {
        watchdog.start();
        auto settled = qCoro(&race->signal, &detail::RaceSignal::done);
        co_await settled;
    }
    watchdog.stop();
    if (!race->loaderFinished)
        loaderStop->request_stop();

    std::exception_ptr failure = race->error;
    std::shared_ptr<llm::ModelContainer> container = race->container;
    if (stop.stop_requested() || (!failure && !container)) {
        failure = std::make_exception_ptr(CancellationError());
        container.reset();
    }
    if (!failure) {
        setGemmaModel(container);
        m_loadedLLMModel = tier;
        m_loadedForSelection = selection;
        m_hasProducedGenerationSinceModelLoad = false;
        settings().setGemmaDisabledReason(std::nullopt);
        startWarmup(container, tier);
        settings().markGemmaLoadFinished();
        co_return;
    }
    settings().markGemmaLoadFinished();
    if (isCancellationError(failure))
        throw CancellationError();

    // Named by its model, as the settings show it; the control named is beside the tier cards.
    const QString model = QStringLiteral("the AI refinement model (") + architectureName(tier) + u')';
    const QString reason =
        isNeverConnected(failure)
            ? QStringLiteral("Couldn't download ") + model +
                  QStringLiteral(" — there's no network connection. Click Retry download in Settings → AI Refinement "
                                 "once you're online. Speech recognition still works without it.")
        : isInterruptedDownload(failure)
            ? QStringLiteral("Couldn't finish downloading ") + model +
                  QStringLiteral(" — the network connection dropped. Click Retry download in Settings → AI Refinement "
                                 "to try again. Speech recognition still works without it.")
            : QStringLiteral("Failed to load ") + tierName + QStringLiteral(": ") + describeError(failure) +
                  QStringLiteral(". AI refinement disabled.");
    qCCritical(lcDictationPipeline).noquote() << QStringLiteral("Gemma load failed: %1").arg(reason);
    settings().setGemmaDisabledReason(reason);
    setGemmaModel(nullptr);
    m_loadedLLMModel.reset();
    m_loadedForSelection.reset();
    if (isTimedOutError(failure))
        pipeline::fail(pipeline::RunError::modelDownloadTimedOut, failure, tierName);
    pipeline::fail(pipeline::RunError::refinementFailed, failure);
}

void DictationPipeline::startWarmup(std::shared_ptr<llm::ModelContainer> container, LLMModel tier)
{
    if (m_gemmaWarmedUp || m_gemmaWarmupTask)
        return;
    m_gemmaWarmedUp = true;
    QPointer<DictationPipeline> weak(this);
    auto task = PipelineTask::start([weak, container, tier](std::stop_token stop) -> QCoro::Task<void> {
        if (!weak)
            co_return;
        if (weak->m_isRefining) {
            qCDebug(lcDictationPipeline) << "Gemma warm-up skipped: a refinement is already in flight.";
        } else if (weak->m_gemmaModel == container) {
            try {
                checkCancellation(stop);
                llm::GenerateParameters parameters;
                parameters.maxTokens = 1;
                parameters.temperature = 0;
                parameters.topP = 1;
                llm::ChatSession session(
                    container, thinkingSuppressionInstruction(tier).value_or(QString()), parameters);
                auto streaming = session.streamResponse(
                    QStringLiteral("Hi"), [](const QString &) { return false; }, stop);
                co_await streaming;
                qCInfo(lcDictationPipeline).noquote()
                    << QStringLiteral("Gemma warm-up decode complete for %1.").arg(displayName(tier));
            } catch (...) {
                const auto failure = std::current_exception();
                if (!isCancellationError(failure))
                    qCCritical(lcDictationPipeline).noquote()
                        << QStringLiteral("Gemma warm-up decode failed (non-fatal): %1").arg(describeError(failure));
            }
        }
        if (weak && weak->m_gemmaModel == container)
            weak->m_gemmaWarmupTask.reset();
    });
    if (!task->isFinished())
        m_gemmaWarmupTask = task;
}

} // namespace quorvel
