#pragma once

#include "SharedCore/audio/FrameRange.h"
#include "platform/audio/AudioFileIO.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel {

/// Serves frame ranges of a kept session's audio during recovery.
class RecoverySegmentReading
{
public:
    virtual ~RecoverySegmentReading() = default;
    /// The samples of [lower, upper), or nothing when the range cannot be served whole.
    virtual QCoro::Task<std::optional<std::vector<float>>> readSamples(qint64 lower, qint64 upper) = 0;
    /// True once a read was given up at its deadline: the audio may still be there, so the
    /// session is kept for another try rather than treated as cleared.
    virtual bool gaveUp() const { return false; }
};

/// Reads a kept session's segment files as one frame space of 16 kHz mono samples. Segments are
/// placed at their absolute session frames (from the session's segment manifest when there is one,
/// else end to end in capture's numbering); a segment that is missing or cannot be read leaves a
/// gap, and audio after it keeps its place. Only the requested ranges are decoded, so memory stays
/// at the size of one request however long the session is.
class RecoverySegmentReader : public RecoverySegmentReading
{
public:
    struct Seg {
        QString url;
        std::optional<FrameRange> range; ///< absent until laid out, and for good when unreadable
    };

    /// Longest wait for one read (the first also lays the segments out): far beyond what a
    /// working disk needs for hours of audio, so only a file that stopped answering reaches it.
    static constexpr std::chrono::milliseconds defaultDeadline{180'000};

    explicit RecoverySegmentReader(const QStringList &segmentURLs,
                                   std::shared_ptr<AudioFileIO> io = SndfileAudioFileIO::shared(),
                                   std::chrono::milliseconds deadline = defaultDeadline);
    ~RecoverySegmentReader() override;

    QCoro::Task<std::optional<std::vector<float>>> readSamples(qint64 lower, qint64 upper) override;
    bool gaveUp() const override;
    /// The frame ranges that the readable segments cover, in order (lays the segments out).
    QCoro::Task<QList<FrameRange>> coveredRanges();

    /// Capture's segment number in a file name: 0 without "-seg-", the largest integer when the
    /// number after it cannot be read.
    static qint64 segmentIndex(const QString &url);
    std::vector<Seg> segments() const;

private:
    struct State;
    QCoro::Task<void> layOutIfNeeded();

    std::shared_ptr<State> m_state;
    std::chrono::milliseconds m_deadline;
};

} // namespace quorvel
