#include "SharedCore/longsession/chunking/RecoveryChunkPass.h"

#include "SharedCore/longsession/chunking/ChunkWorker.h"
#include "support/Errors.h"
#include "support/Logging.h"
#include "support/Unicode.h"

#include <algorithm>

QUORVEL_LOG(lcRecoveryChunkPass, "SharedCore", "DictationCoordinator")

namespace quorvel {

QList<ChunkRecord> withUnjournaledAudio(QList<ChunkRecord> records, const QList<FrameRange> &onDisk, qint64 pieceFrames,
                                        qint64 sampleRate)
{
    qint64 journaledEnd = 0;
    qint64 nextIndex = 0;
    for (const ChunkRecord &record : records) {
        journaledEnd = std::max(journaledEnd, record.endFrame);
        nextIndex = std::max(nextIndex, record.index + 1);
    }
    QList<FrameRange> ranges = onDisk;
    std::sort(ranges.begin(), ranges.end(), [](const FrameRange &a, const FrameRange &b) { return a.lower < b.lower; });
    const qint64 piece = std::max<qint64>(pieceFrames, 1);
    for (const FrameRange &range : ranges) {
        for (qint64 start = std::max(range.lower, journaledEnd); start < range.upper;) {
            const qint64 end = std::min(range.upper, start + piece);
            ChunkRecord record;
            record.index = nextIndex++;
            record.startFrame = start;
            record.endFrame = end;
            record.startTime = double(start) / double(sampleRate);
            record.endTime = double(end) / double(sampleRate);
            record.status = ChunkStatus::failed;
            records.append(record);
            start = end;
        }
    }
    return records;
}

QCoro::Task<ChunkRecord> refineRecoveredChunk(ChunkRecord record, QString text, RefinementStyle perChunkStyle,
                                              bool refinementAvailable, RecoverySegmentRefining &refiner)
{
    record.rawText = text;
    const QString trimmed = unicode::trimmed(text);
    if (trimmed.isEmpty()) {
        record.status = ChunkStatus::transcribed;
        record.wordCount = 0;
        co_return record;
    }
    if (!refinementAvailable) {
        record.status = ChunkStatus::transcribed;
        record.wordCount = wordCount(trimmed);
        co_return record;
    }
    QString failure;
    try {
        auto refining = refiner.refineSegment(trimmed, perChunkStyle);
        const QString refined = co_await refining;
        record.refinedText = refined;
        record.status = ChunkStatus::refined;
        record.wordCount = wordCount(refined);
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    if (!failure.isNull()) {
        record.status = ChunkStatus::failed;
        record.wordCount = wordCount(trimmed);
        qCCritical(lcRecoveryChunkPass).noquote()
            << QStringLiteral("Recovery refine failed for chunk %1: %2").arg(record.index).arg(failure);
    }
    co_return record;
}

QCoro::Task<RecoveryChunkPassOutcome> runRecoveryChunkPass(QList<ChunkRecord> records, RecoverySegmentReading &reader,
                                                           RecoverySegmentRefining &refiner,
                                                           RefinementStyle perChunkStyle, bool refinementAvailable)
{
    RecoveryChunkPassOutcome outcome;
    for (const ChunkRecord &record : records) {
        const QString refined = unicode::trimmed(record.refinedText.value_or(QString()));
        const QString raw = unicode::trimmed(record.rawText.value_or(QString()));
        if (!refined.isEmpty()) {
            outcome.chunks.append(record);
            continue;
        }
        if (!raw.isEmpty()) {
            auto refining = refineRecoveredChunk(record, raw, perChunkStyle, refinementAvailable, refiner);
            outcome.chunks.append(co_await refining);
            continue;
        }
        if (record.startFrame >= record.endFrame) {
            outcome.chunks.append(record);
            continue;
        }
        auto reading = reader.readSamples(record.startFrame, record.endFrame);
        std::optional<std::vector<float>> samples = co_await reading;
        if (!samples || samples->empty()) {
            outcome.chunks.append(record);
            // A read given up at its deadline says nothing about the audio: try again later.
            (reader.gaveUp() ? outcome.retryNeeded : outcome.audioMissing) = true;
            continue;
        }
        QString transcript;
        QString failure;
        try {
            auto transcribing = refiner.transcribeSegment(std::move(*samples));
            transcript = co_await transcribing;
        } catch (const std::exception &error) {
            failure = describeError(error);
        }
        samples.reset();
        if (!failure.isNull()) {
            ChunkRecord failed = record;
            failed.status = ChunkStatus::failed;
            qCCritical(lcRecoveryChunkPass).noquote()
                << QStringLiteral("Recovery re-transcribe failed for chunk %1: %2").arg(record.index).arg(failure);
            outcome.retryNeeded = true;
            outcome.chunks.append(failed);
            continue;
        }
        auto refining = refineRecoveredChunk(record, transcript, perChunkStyle, refinementAvailable, refiner);
        outcome.chunks.append(co_await refining);
    }
    co_return outcome;
}

} // namespace quorvel
