#pragma once

#include "SharedCore/audio/AudioSpoolError.h"
#include "SharedCore/audio/FrameRange.h"
#include "platform/audio/AudioFileIO.h"
#include "support/SerialQueue.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvel {

/// One sealed segment file of a spool.
struct SegmentRecord {
    qint64 index = 0;
    QString url; ///< the file's path; adoption changes it
    FrameRange frameRange;
    qint64 framesAccepted = 0;
    bool operator==(const SegmentRecord &) const = default;
};

/// The on-disk spool of one recording: 16 kHz mono float CAF files, written on a serial queue of
/// their own so that the capture thread never waits for the disk. A long session cuts it into
/// numbered, sealed segments that can be read back by frame range while recording goes on. The
/// spool deletes its files when discarded or destroyed, unless they were handed over
/// (relinquished) to a long session.
class AudioSpoolFile : public std::enable_shared_from_this<AudioSpoolFile>
{
public:
    enum class AppendOutcome { accepted, reachedCap, failed };

    static constexpr double sampleRate = 16000.0;
    static constexpr qint64 backlogWatermarkBytes = 8388608;
    /// How often the writer pushes the spool to the disk itself while a take goes on.
    static constexpr qint64 syncIntervalMs = 1000;

    /// Throws the folder-creation error itself (a std::runtime_error naming the folder), or
    /// AudioSpoolException::openFailed when the first file cannot be made.
    AudioSpoolFile(const QString &directory, qint64 maxFrames,
                   std::shared_ptr<AudioFileIO> io = SndfileAudioFileIO::shared());
    ~AudioSpoolFile();
    AudioSpoolFile(const AudioSpoolFile &) = delete;
    AudioSpoolFile &operator=(const AudioSpoolFile &) = delete;

    /// From the capture thread: counts and queues the samples; never waits for the disk.
    AppendOutcome append(const float *samples, qint64 count);
    AppendOutcome append(const std::vector<float> &samples) { return append(samples.data(), qint64(samples.size())); }

    /// Seals the current file and goes on in the next one (in `directory`, or the same folder).
    SegmentRecord rotateSegment(const std::optional<QString> &directory = std::nullopt);
    /// Moves the sealed segment files into `directory` (across file systems too); failures are logged.
    void adoptSealedSegments(const QString &directory);
    /// Deletes the files (unless relinquished); later read-backs answer an empty list.
    void discard();

    /// Ends writing and returns every sample of the current file (memoised).
    QCoro::Task<std::vector<float>> readAllSamples();
    std::vector<float> readAllSamplesSync();
    /// Exactly the samples of `range`, taken from sealed segments.
    QCoro::Task<std::vector<float>> readSealedFrames(FrameRange range);
    std::vector<float> readSealedFramesSync(FrameRange range);

    /// The engine's stop: appends are refused and the file is closed after every queued write.
    void sealAndClose();
    /// Everything appended so far is written and pushed to the disk itself; writing goes on.
    void syncToDisk();
    /// Moves the current file (open or closed) into `directory` under its own name; writing, reading
    /// and sealing go on there. Across file systems, where it cannot move, a copy of everything
    /// written so far is put there instead and the file stays. Answers whether it moved; throws
    /// std::runtime_error when neither could be done.
    bool moveCurrentFile(const QString &directory);
    /// The engine's hand-over to a long session: sealed, closed, never deletes its files again.
    void relinquish();

    qint64 maxFrames() const { return m_maxFrames; }
    qint64 frameCount() const;
    qint64 framesWrittenToDisk() const;
    qint64 segmentBaseFrame() const;
    qint64 segmentIndex() const;
    QString fileUrl() const;
    QString sessionStem() const;
    std::vector<SegmentRecord> segments() const;
    bool isSealed() const;
    bool isRotating() const;
    bool isRelinquished() const;
    std::optional<AudioSpoolException> error() const;

    /// True for a file that a spool of this process is writing or keeps (the launch sweep spares it).
    static bool isLiveFile(const QString &path);

    /// Notes beside the current file that its words reached the user, so that a run that ends
    /// without quitting leaves nothing the next launch offers again. Gone with the file.
    void markDelivered();
    static QString deliveredMarkerSuffix() { return QStringLiteral(".delivered"); }
    static QString deliveredMarkerFor(const QString &file) { return file + deliveredMarkerSuffix(); }

private:
    void writeFrames(std::vector<float> batch);
    void setWriter(std::unique_ptr<AudioFileWriter> writer);
    void removeFiles(const QString &current, const std::vector<SegmentRecord> &records);
    void validateSealedRange(FrameRange range, std::vector<SegmentRecord> &records) const;
    static void appendSlice(std::vector<float> &out, const std::vector<float> &decoded, const SegmentRecord &record,
                            FrameRange range);

    const qint64 m_maxFrames;
    std::shared_ptr<AudioFileIO> m_io;
    mutable std::mutex m_stateLock;
    QString _fileURL;
    qint64 _frameCount = 0;
    qint64 _framesWrittenToDisk = 0;
    bool _sealed = false;
    bool _relinquished = false;
    std::optional<AudioSpoolException> _error;
    qint64 _queuedBytes = 0;
    std::optional<std::vector<float>> _memoizedSamples;
    QString _sessionStem;
    std::vector<SegmentRecord> _segments;
    qint64 _segmentIndex = 0;
    qint64 _segmentBaseFrame = 0;
    bool _rotating = false;
    std::vector<float> _rotationBuffer;
    std::unique_ptr<AudioFileWriter> m_writer; // only on the writer queue
    QElapsedTimer m_sinceSync; // only on the writer queue
    SerialQueue m_writerQueue{"com.quorvel.audioSpool.writer"}; // last: stops first, while the rest lives
};

/// Moves a file, copying across file systems; false with `error` set when it could not.
bool moveFileAcrossVolumes(const QString &from, const QString &to, QString *error);

} // namespace quorvel
