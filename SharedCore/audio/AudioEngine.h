#pragma once

#include "SharedCore/audio/AudioEngineDelegate.h"
#include "SharedCore/audio/AudioEngineError.h"
#include "SharedCore/audio/AudioSpoolFile.h"
#include "SharedCore/audio/DiskHeadroom.h"
#include "SharedCore/audio/FrameRange.h"
#include "SharedCore/audio/SharedSlot.h"
#include "platform/audio/CaptureBackend.h"
#include "platform/audio/SampleRateConverter.h"

#include <QCoroTask>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace quorvel {

class UserDefaults;

/// The application's one microphone recorder. Captures the default input in blocks, converts
/// every block to 16 kHz mono float on the capture thread, appends it to the take's spool, hands
/// it to the delegate and meters it. Start, stop and the rebuild after a device change share one
/// lock; published state changes only on the main thread.
class AudioEngine : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool didReachMaxDuration READ didReachMaxDuration NOTIFY didReachMaxDurationChanged)
    Q_PROPERTY(bool didFailToPersistAudio READ didFailToPersistAudio NOTIFY didFailToPersistAudioChanged)
    Q_PROPERTY(bool lastRecordingHadConversionFailures READ lastRecordingHadConversionFailures NOTIFY
                   lastRecordingHadConversionFailuresChanged)
    Q_PROPERTY(bool inputRouteChanged READ inputRouteChanged NOTIFY inputRouteChangedChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)

public:
    /// A silent stretch of captured audio, in absolute 16 kHz frames (used by the chunk cutter).
    struct SilenceGap {
        FrameRange range;
        bool operator==(const SilenceGap &) const = default;
    };

    struct ConversionStats {
        qint64 framesIn = 0;
        qint64 framesConverted = 0;
        qint64 converterErrors = 0;
        qint64 droppedBuffers = 0;
    };

    /// What the engine runs on; the system's by default, doubles in tests.
    struct Environment {
        CaptureBackendFactory makeBackend;
        SampleRateConverterFactory makeConverter;
        std::shared_ptr<AudioFileIO> fileIO;
        CapacityReader capacity;
        /// The current segment's frame ceiling for the next take.
        std::function<qint64()> captureCeiling;
        std::function<void(std::chrono::milliseconds)> sleep;
        std::function<quint64()> uptimeNanos;
        /// Runs a rebuild task; none means the engine's own pool.
        std::function<void(std::function<void()>)> schedule;

        static Environment system();
    };

    static constexpr double targetSampleRate = 16000.0;
    static constexpr unsigned targetChannelCount = 1;
    static constexpr qint64 tapBufferFrames = 4096;
    static constexpr qint64 minimumFreeBytes = 67108864;
    static constexpr qint64 normalTakeCeiling = 57600000;

    /// Created on first use and kept for the life of the process.
    static AudioEngine &shared();
    explicit AudioEngine(Environment environment = Environment::system(), QObject *parent = nullptr);
    ~AudioEngine() override;

    /// `$XDG_CACHE_HOME/Quorvel/AudioSpool`, computed once per process.
    static QString defaultSpoolDirectory();
    /// The ceiling the settings ask for: long sessions get their maximum length, others an hour.
    static qint64 captureCeiling(const UserDefaults &defaults);

    std::optional<QString> spoolDirectoryOverride() const;
    void setSpoolDirectoryOverride(std::optional<QString> folder);
    void setDelegate(std::weak_ptr<AudioEngineDelegate> delegate);

    /// Starts a take on a pool thread; throws AudioSpoolException (disk, spool) or AudioEngineException.
    QCoro::Task<void> start();
    /// The same start on the calling thread (it sleeps between retries).
    void startBlocking();
    /// Ends capture; the take's spool stays readable. Harmless when nothing runs.
    void stop();

    // Spool services.
    qint64 spoolFrameCount() const;
    qint64 framesWrittenToDisk() const;
    qint64 segmentBaseFrame() const;
    qint64 totalCapturedFrames() const;
    QCoro::Task<std::vector<float>> readAllSamples();
    QCoro::Task<std::vector<float>> readSealedSamples(FrameRange range);
    qint64 sealCurrentSegment();
    qint64 transitionSpool(const QString &folder);
    QCoro::Task<void> adoptSealedSegments(QString folder);
    void discardSpool();
    void relinquishSpool();
    std::shared_ptr<AudioSpoolFile> spool() const { return m_spool.load(); }

    /// Where one is installed, the launch sweep hands it every leftover take that was never
    /// delivered; it answers true when it took the file away (kept for recovery or set aside), and
    /// the sweep deletes the file otherwise.
    using LeftoverTakeKeeper = std::function<bool(const QString &file)>;
    static void setLeftoverTakeKeeper(LeftoverTakeKeeper keeper);

    /// Clears leftover ".caf" files of the default spool folder, once per process: a delivered
    /// take's file is deleted, any other goes to the leftover-take keeper first. Files of a take
    /// this process is recording are spared.
    static void sweepOrphanedSpoolFiles();
    /// The sweep itself, on any folder; answers how many files it removed.
    static int sweepSpoolFolder(const QString &folder);

    bool isRecording() const { return m_isRecording; }
    bool didReachMaxDuration() const { return m_didReachMaxDuration; }
    bool didFailToPersistAudio() const { return m_didFailToPersistAudio; }
    bool lastRecordingHadConversionFailures() const { return m_lastRecordingHadConversionFailures; }
    bool inputRouteChanged() const { return m_inputRouteChanged; }
    float audioLevel() const { return m_audioLevel; }
    ConversionStats conversionStats() const;
    /// The converter was given audio in the last take and turned none of it into samples. Known at
    /// once after stop(), unlike lastRecordingHadConversionFailures, which is published a turn later.
    bool lastTakeConvertedNothing() const;

Q_SIGNALS:
    void isRecordingChanged(bool value);
    void didReachMaxDurationChanged(bool value);
    void didFailToPersistAudioChanged(bool value);
    void lastRecordingHadConversionFailuresChanged(bool value);
    void inputRouteChangedChanged(bool value);
    /// Every published level, also a repeated one.
    void audioLevelChanged(float level);

private:
    struct ConversionPath {
        std::shared_ptr<SampleRateConverter> converter;
        CaptureFormat target;
    };

    void installCapture(const std::shared_ptr<CaptureBackend> &engine);
    void tearDownCapture(const std::shared_ptr<CaptureBackend> &engine);
    void startCleanup(const std::shared_ptr<CaptureBackend> &engine);
    void stopLocked();
    void makeSpool(const QString &directory, qint64 maxFrames);
    void observeConfigurationChanges();
    void stopObservingConfigurationChanges();
    void handleConfigurationChange();
    void rebuildAfterConfigurationChange();
    std::variant<CaptureFormat, QString> attemptRebuild(const std::shared_ptr<CaptureBackend> &engine,
                                                        const CaptureFormat &target);
    void convertAndDeliver(const float *interleaved, qint64 frames, const CaptureFormat &format);
    void deliverConvertedBuffer(std::vector<float> samples);
    CaptureBlockHandler tapHandler();

    void post(std::function<void()> work);
    void publishRouteChanged();
    void publishRecording(bool value);
    void publishLevel(float level);
    void publishFlag(bool AudioEngine::*field, void (AudioEngine::*signal)(bool), bool value);

    Environment m_env;
    std::mutex m_routeRebuildLock;
    std::shared_ptr<CaptureBackend> m_engine; // under the lock
    std::shared_ptr<CaptureBackend> m_observedEngine; // under the lock: the configuration observer
    quint64 m_engineEpoch = 0; // under the lock
    std::atomic<bool> m_hasInputTap = false;
    SharedSlot<std::shared_ptr<ConversionPath>> m_conversion;
    SharedSlot<std::shared_ptr<AudioSpoolFile>> m_spool;
    SharedSlot<std::weak_ptr<AudioEngineDelegate>> m_delegate;
    mutable std::mutex m_overrideMutex;
    std::optional<QString> m_spoolDirectoryOverride;
    mutable std::mutex m_statsLock;
    ConversionStats m_stats;
    // Capture thread only (reset by start before a tap exists).
    bool m_didReportPersistFailure = false;
    bool m_didReportReachedCap = false;
    quint64 m_lastAudioLevelPublishNanos = 0;
    // Main thread only.
    bool m_isRecording = false;
    bool m_didReachMaxDuration = false;
    bool m_didFailToPersistAudio = false;
    bool m_lastRecordingHadConversionFailures = false;
    bool m_inputRouteChanged = false;
    float m_audioLevel = 0;

    std::atomic<bool> m_shuttingDown = false;
    QThreadPool m_rebuildPool;
};

} // namespace quorvel
