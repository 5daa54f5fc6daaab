#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/settings/SettingsKeys.h"
#include "SharedCore/settings/VostrimaneSettings.h"

#include "SharedCore/audio/AudioLog.h"
#include "platform/audio/ExceptionCatchingBridge.h"
#include "platform/audio/QtCaptureBackend.h"
#include "platform/audio/SoxrConverter.h"
#include "platform/defaults/UserDefaults.h"
#include "support/RunOnPool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <cmath>
#include <thread>

namespace quorvel {

namespace {

using namespace std::chrono_literals;

constexpr int maxStartAttempts = 4;
constexpr std::chrono::milliseconds startBackoff[] = {120ms, 250ms, 500ms};
constexpr int maxRebuildAttempts = 4;
constexpr std::chrono::milliseconds rebuildBackoff[] = {150ms, 400ms, 900ms};
constexpr quint64 levelIntervalNanos = 33000000;

CaptureFormat targetFormat()
{
    return CaptureFormat{AudioEngine::targetSampleRate, int(AudioEngine::targetChannelCount), false};
}

// The nearest folder on the way up that exists, so that the volume can be asked on a fresh machine.
QString existingAncestor(const QString &folder)
{
    QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    while (!QFileInfo::exists(path)) {
        const QString up = QFileInfo(path).absolutePath();
        if (up == path)
            break;
        path = up;
    }
    return path;
}

} // namespace

AudioEngine::Environment AudioEngine::Environment::system()
{
    QtCaptureBackend::prepareDeviceList();
    Environment env;
    env.makeBackend = [] { return std::make_shared<QtCaptureBackend>(); };
    env.makeConverter = &SoxrConverter::make;
    env.fileIO = SndfileAudioFileIO::shared();
    env.capacity = DiskHeadroom::systemCapacityReader();
    env.captureCeiling = [] { return AudioEngine::captureCeiling(UserDefaults::standard()); };
    env.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    env.uptimeNanos = [] {
        return quint64(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    return env;
}

AudioEngine &AudioEngine::shared()
{
    static AudioEngine *instance = new AudioEngine();
    return *instance;
}

AudioEngine::AudioEngine(Environment environment, QObject *parent)
    : QObject(parent)
    , m_env(std::move(environment))
{
    m_rebuildPool.setMaxThreadCount(4);
    // Published state changes on the main thread, wherever the engine was first made.
    if (!parent && QCoreApplication::instance() && thread() != QCoreApplication::instance()->thread())
        moveToThread(QCoreApplication::instance()->thread());
}

AudioEngine::~AudioEngine()
{
    m_shuttingDown = true;
    m_rebuildPool.waitForDone();
    std::lock_guard lock(m_routeRebuildLock);
    if (m_engine) {
        if (m_hasInputTap)
            ExceptionCatchingBridge::runBlock([&] { m_engine->removeTap(); });
        m_hasInputTap = false;
        ExceptionCatchingBridge::runBlock([&] { m_engine->stop(); });
    }
    stopObservingConfigurationChanges();
    m_engine.reset();
}

QString AudioEngine::defaultSpoolDirectory()
{
    static const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Quorvel/AudioSpool");
    return folder;
}

qint64 AudioEngine::captureCeiling(const UserDefaults &defaults)
{
    // Read straight from the suite: the settings object is main-thread only, this runs at start.
    if (defaults.boolValue(settingskeys::longSessionModeEnabled).value_or(false)) {
        const qint64 minutes = VostrimaneSettings::clampMaxSessionMinutes(
            defaults.integer(settingskeys::maxSessionMinutes).value_or(VostrimaneSettings::defaultMaxSessionMinutes));
        return minutes * 60 * qint64(targetSampleRate);
    }
    return normalTakeCeiling;
}

std::optional<QString> AudioEngine::spoolDirectoryOverride() const
{
    std::lock_guard lock(m_overrideMutex);
    return m_spoolDirectoryOverride;
}

void AudioEngine::setSpoolDirectoryOverride(std::optional<QString> folder)
{
    std::lock_guard lock(m_overrideMutex);
    m_spoolDirectoryOverride = std::move(folder);
}

void AudioEngine::setDelegate(std::weak_ptr<AudioEngineDelegate> delegate)
{
    m_delegate.store(std::move(delegate));
}

AudioEngine::ConversionStats AudioEngine::conversionStats() const
{
    std::lock_guard lock(m_statsLock);
    return m_stats;
}

bool AudioEngine::lastTakeConvertedNothing() const
{
    const ConversionStats stats = conversionStats();
    return stats.framesIn >= 1 && stats.framesConverted == 0;
}

// MARK: publishing

void AudioEngine::post(std::function<void()> work)
{
    // Queued on the engine's own thread; dropped when the engine is gone by then.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void AudioEngine::publishFlag(bool AudioEngine::*field, void (AudioEngine::*signal)(bool), bool value)
{
    post([this, field, signal, value] {
        if (this->*field == value)
            return;
        this->*field = value;
        Q_EMIT(this->*signal)(value);
    });
}

void AudioEngine::publishRouteChanged()
{
    // Every route change is told, also when the flag is already set from an earlier one in the
    // same take: the later one may be the one that stopped the take.
    post([this] {
        m_inputRouteChanged = true;
        Q_EMIT inputRouteChangedChanged(true);
    });
}

void AudioEngine::publishRecording(bool value)
{
    publishFlag(&AudioEngine::m_isRecording, &AudioEngine::isRecordingChanged, value);
}

void AudioEngine::publishLevel(float level)
{
    post([this, level] {
        m_audioLevel = level;
        Q_EMIT audioLevelChanged(level);
    });
}

// MARK: start and stop

QCoro::Task<void> AudioEngine::start()
{
    auto work = [this] {
        startBlocking();
        return true;
    };
    auto task = runOnPool(std::move(work));
    co_await task;
}

void AudioEngine::startBlocking()
{
    std::unique_lock lock(m_routeRebuildLock);
    if (m_engine && m_engine->isRunning())
        ExceptionCatchingBridge::runBlock([&] { m_engine->stop(); });
    if (m_engine && m_hasInputTap) {
        ExceptionCatchingBridge::runBlock([&] { m_engine->removeTap(); });
        m_hasInputTap = false;
    }
    stopObservingConfigurationChanges();
    m_engine = m_env.makeBackend();
    publishFlag(&AudioEngine::m_inputRouteChanged, &AudioEngine::inputRouteChangedChanged, false);
    ++m_engineEpoch;
    publishFlag(&AudioEngine::m_didReachMaxDuration, &AudioEngine::didReachMaxDurationChanged, false);
    publishFlag(&AudioEngine::m_didFailToPersistAudio, &AudioEngine::didFailToPersistAudioChanged, false);
    publishFlag(&AudioEngine::m_lastRecordingHadConversionFailures,
                &AudioEngine::lastRecordingHadConversionFailuresChanged, false);
    m_didReportPersistFailure = false;
    m_didReportReachedCap = false;
    {
        std::lock_guard stats(m_statsLock);
        m_stats = {};
    }

    const QString folder = spoolDirectoryOverride().value_or(defaultSpoolDirectory());
    std::optional<qint64> available;
    try {
        available = m_env.capacity(existingAncestor(QFileInfo(folder).absolutePath()));
    } catch (const std::exception &) {
        available.reset();
    }
    if (available && *available < minimumFreeBytes) {
        startCleanup(m_engine);
        throw AudioSpoolException::insufficientDiskSpace(*available);
    }

    try {
        makeSpool(folder, m_env.captureCeiling());
    } catch (...) {
        startCleanup(m_engine);
        throw;
    }

    for (int attempt = 1;; ++attempt) {
        try {
            installCapture(m_engine);
            publishRecording(true);
            return;
        } catch (const AudioEngineException &error) {
            const bool transient =
                error.code() == AudioEngineError::setupFailed || error.code() == AudioEngineError::engineStartFailed;
            if (!transient || attempt >= maxStartAttempts) {
                startCleanup(m_engine);
                throw;
            }
            qCCritical(lcAudioEngine, "start() attempt %d/%d failed transiently: %s. Retrying after backoff.", attempt,
                       maxStartAttempts, qUtf8Printable(error.description()));
            tearDownCapture(m_engine);
            lock.unlock();
            m_env.sleep(startBackoff[attempt - 1]);
            lock.lock();
            m_engine = m_env.makeBackend();
            m_hasInputTap = false;
        } catch (...) {
            startCleanup(m_engine);
            throw;
        }
    }
}

CaptureBlockHandler AudioEngine::tapHandler()
{
    return [this](const float *interleaved, qint64 frames, const CaptureFormat &format) {
        convertAndDeliver(interleaved, frames, format);
    };
}

void AudioEngine::installCapture(const std::shared_ptr<CaptureBackend> &engine)
{
    std::optional<CaptureFormat> input;
    if (auto error = ExceptionCatchingBridge::runBlock([&] { input = engine->inputFormat(); }))
        throw AudioEngineException(AudioEngineError::setupFailed, QStringLiteral("Failed to read input node format: ") +
                                                                      error->localizedDescription());
    if (!input)
        throw AudioEngineException(AudioEngineError::missingInputNode);
    if (!(input->sampleRate > 0) || input->channelCount == 0)
        throw AudioEngineException(
            AudioEngineError::setupFailed,
            QStringLiteral("Input node has no valid format (sampleRate=%1, channels=%2). Microphone may not be "
                           "connected, or permission was just granted and the audio HAL hasn't refreshed yet.")
                .arg(formatSampleRate(input->sampleRate))
                .arg(input->channelCount));
    const CaptureFormat target = targetFormat();
    std::shared_ptr<SampleRateConverter> converter = m_env.makeConverter(*input, target);
    if (!converter)
        throw AudioEngineException(AudioEngineError::setupFailed,
                                   QStringLiteral("Failed to create audio converter from ") + input->description() +
                                       QStringLiteral(" to ") + target.description() + QStringLiteral("."));
    m_conversion.store(std::make_shared<ConversionPath>(ConversionPath{converter, target}));
    qCInfo(lcAudioEngine, "Starting capture. Input: %f Hz × %u ch → target 16 kHz mono.", input->sampleRate,
           unsigned(input->channelCount));

    if (auto error =
            ExceptionCatchingBridge::runBlock([&] { engine->installTap(tapBufferFrames, *input, tapHandler()); }))
        throw AudioEngineException(AudioEngineError::setupFailed,
                                   QStringLiteral("Failed to start audio capture: ") + error->localizedDescription());
    m_hasInputTap = true;
    observeConfigurationChanges();

    try {
        if (auto error = ExceptionCatchingBridge::runBlock([&] {
                engine->prepare();
                engine->start();
            }))
            throw AudioEngineException(AudioEngineError::engineStartFailed, error->localizedDescription());
    } catch (const CaptureStartError &error) {
        throw AudioEngineException(AudioEngineError::engineStartFailed, QString::fromStdString(error.what()));
    }
}

void AudioEngine::tearDownCapture(const std::shared_ptr<CaptureBackend> &engine)
{
    if (engine) {
        if (m_hasInputTap) {
            ExceptionCatchingBridge::runBlock([&] { engine->removeTap(); });
            m_hasInputTap = false;
        }
        if (engine->isRunning())
            ExceptionCatchingBridge::runBlock([&] { engine->stop(); });
    }
    m_conversion.store(nullptr);
    stopObservingConfigurationChanges();
}

void AudioEngine::startCleanup(const std::shared_ptr<CaptureBackend> &engine)
{
    tearDownCapture(engine);
    publishRecording(false);
    publishLevel(0);
}

void AudioEngine::makeSpool(const QString &directory, qint64 maxFrames)
{
    auto fresh = std::make_shared<AudioSpoolFile>(directory, maxFrames, m_env.fileIO);
    std::shared_ptr<AudioSpoolFile> previous = m_spool.exchange(fresh);
    if (previous)
        previous->discard();
}

void AudioEngine::stop()
{
    std::lock_guard lock(m_routeRebuildLock);
    stopLocked();
}

void AudioEngine::stopLocked()
{
    ++m_engineEpoch;
    if (m_engine) {
        if (m_hasInputTap) {
            ExceptionCatchingBridge::runBlock([&] { m_engine->removeTap(); });
            m_hasInputTap = false;
        }
        if (m_engine->isRunning())
            ExceptionCatchingBridge::runBlock([&] { m_engine->stop(); });
    }
    stopObservingConfigurationChanges();
    // The capture thread is quiet now; what the resampler still holds is the end of the take.
    if (const std::shared_ptr<ConversionPath> path = m_conversion.load(); path && path->converter) {
        std::vector<float> tail;
        path->converter->flush(tail);
        if (!tail.empty()) {
            {
                std::lock_guard stats(m_statsLock);
                m_stats.framesConverted += qint64(tail.size());
            }
            deliverConvertedBuffer(std::move(tail));
        }
    }
    const std::shared_ptr<AudioSpoolFile> spool = m_spool.load();
    if (spool)
        spool->sealAndClose();
    publishRecording(false);
    publishLevel(0);

    const qint64 frames = spool ? spool->frameCount() : 0;
    if (frames > 0)
        qCInfo(lcAudioEngine, "Captured %ld frames to disk.", long(frames));
    else
        qCCritical(lcAudioEngine, "Stop called but no frames were captured.");

    if (lastTakeConvertedNothing()) {
        const ConversionStats stats = conversionStats();
        qCCritical(lcAudioEngine, "Conversion produced no frames: in=%ld, errors=%ld, dropped=%ld.",
                   long(stats.framesIn), long(stats.converterErrors), long(stats.droppedBuffers));
        publishFlag(&AudioEngine::m_lastRecordingHadConversionFailures,
                    &AudioEngine::lastRecordingHadConversionFailuresChanged, true);
    }
}

// MARK: capture thread

void AudioEngine::convertAndDeliver(const float *interleaved, qint64 frames, const CaptureFormat &format)
{
    const std::shared_ptr<ConversionPath> path = m_conversion.load();
    if (!path || !path->converter)
        return;
    {
        std::lock_guard lock(m_statsLock);
        m_stats.framesIn += frames;
    }
    const double capacity = std::ceil(path->target.sampleRate / format.sampleRate * double(frames));
    if (!std::isfinite(capacity) || capacity > 4294967279.0) {
        qCCritical(lcAudioEngine, "Audio converter capacity overflow; dropping buffer.");
        std::lock_guard lock(m_statsLock);
        ++m_stats.droppedBuffers;
        return;
    }
    std::vector<float> output;
    try {
        output.reserve(size_t(capacity) + 16);
    } catch (const std::bad_alloc &) {
        qCCritical(lcAudioEngine, "Failed to allocate output audio buffer.");
        std::lock_guard lock(m_statsLock);
        ++m_stats.droppedBuffers;
        return;
    }
    QString failure;
    if (!path->converter->convert(interleaved, frames, output, &failure)) {
        if (failure.isEmpty())
            qCCritical(lcAudioEngine, "Audio converter failed with unknown error.");
        else
            qCCritical(lcAudioEngine, "Audio converter failed: %s", qUtf8Printable(failure));
        std::lock_guard lock(m_statsLock);
        ++m_stats.converterErrors;
        return;
    }
    if (output.empty()) {
        std::lock_guard lock(m_statsLock);
        ++m_stats.droppedBuffers;
        return;
    }
    {
        std::lock_guard lock(m_statsLock);
        m_stats.framesConverted += qint64(output.size());
    }
    deliverConvertedBuffer(std::move(output));
}

void AudioEngine::deliverConvertedBuffer(std::vector<float> samples)
{
    if (const std::shared_ptr<AudioSpoolFile> spool = m_spool.load()) {
        switch (spool->append(samples)) {
        case AudioSpoolFile::AppendOutcome::reachedCap:
            if (!m_didReportReachedCap) {
                m_didReportReachedCap = true;
                publishFlag(&AudioEngine::m_didReachMaxDuration, &AudioEngine::didReachMaxDurationChanged, true);
            }
            break;
        case AudioSpoolFile::AppendOutcome::failed:
            if (!m_didReportPersistFailure) {
                m_didReportPersistFailure = true;
                publishFlag(&AudioEngine::m_didFailToPersistAudio, &AudioEngine::didFailToPersistAudioChanged, true);
            }
            break;
        case AudioSpoolFile::AppendOutcome::accepted:
            break;
        }
    }
    if (const std::shared_ptr<AudioEngineDelegate> delegate = m_delegate.load().lock())
        delegate->audioEngineDidCapture(*this, samples);

    double sum = 0;
    for (float s : samples)
        sum += double(s) * double(s);
    const double meanSquare = samples.empty() ? 0.0 : sum / double(samples.size());
    const quint64 now = m_env.uptimeNanos();
    if (now - m_lastAudioLevelPublishNanos < levelIntervalNanos)
        return;
    const float level = float(std::min(1.0, std::sqrt(meanSquare) / 0.08));
    m_lastAudioLevelPublishNanos = now;
    publishLevel(level);
}

// MARK: device changes

void AudioEngine::observeConfigurationChanges()
{
    if (!m_engine)
        return;
    stopObservingConfigurationChanges();
    m_engine->setConfigurationChangeHandler([this] { handleConfigurationChange(); });
    m_observedEngine = m_engine;
}

void AudioEngine::stopObservingConfigurationChanges()
{
    if (!m_observedEngine)
        return;
    m_observedEngine->setConfigurationChangeHandler({});
    m_observedEngine.reset();
}

void AudioEngine::handleConfigurationChange()
{
    if (!m_hasInputTap || m_shuttingDown)
        return;
    qCInfo(lcAudioEngine, "Audio input configuration changed (device connected or disconnected) — scheduling rebuild.");
    auto task = [this] {
        if (!m_shuttingDown)
            rebuildAfterConfigurationChange();
    };
    if (m_env.schedule)
        m_env.schedule(task);
    else
        m_rebuildPool.start(task);
}

void AudioEngine::rebuildAfterConfigurationChange()
{
    std::unique_lock lock(m_routeRebuildLock);
    const std::shared_ptr<ConversionPath> path = m_conversion.load();
    if (!m_engine || !m_hasInputTap || !path)
        return;
    const std::shared_ptr<CaptureBackend> engine = m_engine;
    const quint64 epoch = m_engineEpoch;
    const CaptureFormat target = path->target;
    const bool hasPrevious = path->converter != nullptr;
    const CaptureFormat previous = hasPrevious ? path->converter->inputFormat() : CaptureFormat{};

    for (int attempt = 1; attempt <= maxRebuildAttempts; ++attempt) {
        if (attempt > 1 && (m_engine != engine || m_engineEpoch != epoch)) {
            qCInfo(lcAudioEngine, "Engine config rebuild abandoned: the recording was stopped or replaced by a "
                                  "concurrent start()/stop() during a settle delay.");
            return;
        }
        const std::variant<CaptureFormat, QString> result = attemptRebuild(engine, target);
        if (const auto *format = std::get_if<CaptureFormat>(&result)) {
            qCInfo(lcAudioEngine, "Capture restarted after config change. New input: %f Hz × %u ch.",
                   format->sampleRate, unsigned(format->channelCount));
            if (hasPrevious && previous.sampleRate == format->sampleRate &&
                previous.channelCount == format->channelCount) {
                qCInfo(lcAudioEngine,
                       "Engine configuration changed but input format is unchanged; suppressing route-changed banner.");
            } else {
                publishRouteChanged();
            }
            return;
        }
        const QString failure = std::get<QString>(result);
        qCCritical(lcAudioEngine, "Engine config rebuild attempt %d/%d failed: %s.", attempt, maxRebuildAttempts,
                   qUtf8Printable(failure));
        if (attempt < maxRebuildAttempts) {
            lock.unlock();
            m_env.sleep(rebuildBackoff[attempt - 1]);
            lock.lock();
            continue;
        }
        qCCritical(lcAudioEngine, "Engine config rebuild gave up after %d attempts. Last failure: %s. Stopping.",
                   maxRebuildAttempts, qUtf8Printable(failure));
        stopLocked();
        publishRouteChanged();
    }
}

std::variant<CaptureFormat, QString> AudioEngine::attemptRebuild(const std::shared_ptr<CaptureBackend> &engine,
                                                                 const CaptureFormat &target)
{
    if (m_hasInputTap) {
        const auto error = ExceptionCatchingBridge::runBlock([&] { engine->removeTap(); });
        m_hasInputTap = false;
        if (error)
            return QStringLiteral("removeTap raised: ") + error->localizedDescription();
    }
    std::optional<CaptureFormat> format;
    if (const auto error = ExceptionCatchingBridge::runBlock([&] { format = engine->inputFormat(); }))
        return QStringLiteral("outputFormat raised: ") + error->localizedDescription();
    if (!format || !(format->sampleRate > 0) || format->channelCount == 0)
        return QStringLiteral("New input format invalid (sampleRate=%1, channels=%2)")
            .arg(formatSampleRate(format ? format->sampleRate : -1.0))
            .arg(format ? format->channelCount : 0);
    std::shared_ptr<SampleRateConverter> converter = m_env.makeConverter(*format, target);
    if (!converter)
        return QStringLiteral("Audio converter init failed for ") + format->description() + QStringLiteral(" → ") +
               target.description();
    m_conversion.store(std::make_shared<ConversionPath>(ConversionPath{converter, target}));
    try {
        if (const auto error = ExceptionCatchingBridge::runBlock([&] {
                engine->reset();
                engine->prepare();
                engine->start();
            }))
            return QStringLiteral("engine.start() raised: ") + error->localizedDescription();
    } catch (const CaptureStartError &error) {
        return QStringLiteral("engine.start() threw: ") + QString::fromStdString(error.what());
    }
    if (const auto error =
            ExceptionCatchingBridge::runBlock([&] { engine->installTap(tapBufferFrames, *format, tapHandler()); }))
        return QStringLiteral("installTap raised: ") + error->localizedDescription();
    m_hasInputTap = true;
    return *format;
}

// MARK: spool services

qint64 AudioEngine::spoolFrameCount() const
{
    const auto spool = m_spool.load();
    return spool ? spool->frameCount() : 0;
}

qint64 AudioEngine::framesWrittenToDisk() const
{
    const auto spool = m_spool.load();
    return spool ? spool->framesWrittenToDisk() : 0;
}

qint64 AudioEngine::segmentBaseFrame() const
{
    const auto spool = m_spool.load();
    return spool ? spool->segmentBaseFrame() : 0;
}

qint64 AudioEngine::totalCapturedFrames() const
{
    const auto spool = m_spool.load();
    if (!spool)
        return 0;
    const qint64 base = spool->segmentBaseFrame();
    return base + spool->frameCount();
}

QCoro::Task<std::vector<float>> AudioEngine::readAllSamples()
{
    const auto spool = m_spool.load();
    if (!spool)
        co_return std::vector<float>();
    auto task = spool->readAllSamples();
    auto result = co_await task;
    co_return result;
}

QCoro::Task<std::vector<float>> AudioEngine::readSealedSamples(FrameRange range)
{
    const auto spool = m_spool.load();
    if (!spool)
        co_return std::vector<float>();
    auto task = spool->readSealedFrames(range);
    auto result = co_await task;
    co_return result;
}

qint64 AudioEngine::sealCurrentSegment()
{
    const auto spool = m_spool.load();
    if (!spool)
        throw AudioEngineException(AudioEngineError::setupFailed, QStringLiteral("No active recording to seal."));
    return spool->rotateSegment().frameRange.upper;
}

qint64 AudioEngine::transitionSpool(const QString &folder)
{
    const auto spool = m_spool.load();
    if (!spool)
        throw AudioEngineException(AudioEngineError::setupFailed, QStringLiteral("No active recording to transition."));
    return spool->rotateSegment(folder).frameRange.upper;
}

QCoro::Task<void> AudioEngine::adoptSealedSegments(QString folder)
{
    const auto spool = m_spool.load();
    if (!spool)
        co_return;
    auto work = [spool, folder] {
        spool->adoptSealedSegments(folder);
        return true;
    };
    auto task = runOnPool(std::move(work));
    co_await task;
}

void AudioEngine::discardSpool()
{
    if (const auto spool = m_spool.load())
        spool->discard();
}

void AudioEngine::relinquishSpool()
{
    if (const auto spool = m_spool.load())
        spool->relinquish();
    m_spool.store(nullptr);
}

namespace {
std::mutex g_keeperMutex;
AudioEngine::LeftoverTakeKeeper g_leftoverTakeKeeper;
} // namespace

void AudioEngine::setLeftoverTakeKeeper(LeftoverTakeKeeper keeper)
{
    std::lock_guard lock(g_keeperMutex);
    g_leftoverTakeKeeper = std::move(keeper);
}

void AudioEngine::sweepOrphanedSpoolFiles()
{
    static std::mutex mutex;
    static bool swept = false;
    {
        std::lock_guard lock(mutex);
        if (swept)
            return;
        swept = true;
    }
    sweepSpoolFolder(defaultSpoolDirectory());
}

int AudioEngine::sweepSpoolFolder(const QString &folder)
{
    QDir dir(folder);
    if (!dir.exists())
        return 0;
    LeftoverTakeKeeper keeper;
    {
        std::lock_guard lock(g_keeperMutex);
        keeper = g_leftoverTakeKeeper;
    }
    int removed = 0;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.suffix() != QLatin1String("caf"))
            continue;
        const QString path = entry.absoluteFilePath();
        // A take recording now keeps its files: the sweep may run while it records.
        if (AudioSpoolFile::isLiveFile(path))
            continue;
        const QString marker = AudioSpoolFile::deliveredMarkerFor(path);
        const bool delivered = QFileInfo::exists(marker);
        // Audio that nobody got the words of is the user's: never deleted unasked.
        if (!delivered && keeper && keeper(path))
            continue;
        if (QFile::remove(path))
            ++removed;
        if (delivered)
            QFile::remove(marker);
    }
    // Marks whose take is gone (deleted by its spool, or kept elsewhere) mean nothing now.
    for (const QFileInfo &entry : entries) {
        const QString path = entry.absoluteFilePath();
        if (!path.endsWith(AudioSpoolFile::deliveredMarkerSuffix()))
            continue;
        const QString take = path.chopped(AudioSpoolFile::deliveredMarkerSuffix().size());
        if (!QFileInfo::exists(take) && !AudioSpoolFile::isLiveFile(take))
            QFile::remove(path);
    }
    return removed;
}

} // namespace quorvel
