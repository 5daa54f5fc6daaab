#include "SharedCore/longsession/chunking/LongSessionDelivery.h"

#include "SharedCore/history/TranscriptRewrite.h"
#include "support/Async.h"
#include "support/Errors.h"
#include "support/Logging.h"
#include "support/Unicode.h"

#include <algorithm>
#include <cmath>

QUORVEL_LOG(lcLongSessionDelivery, "SharedCore", "DictationCoordinator")

namespace quorvel {

namespace LongSessionNotes {

namespace {
bool hasText(const std::optional<QString> &text)
{
    return text && !unicode::trimmed(*text).isEmpty();
}
} // namespace

qint64 untranscribedChunkCount(const SessionJournal &journal)
{
    qint64 count = 0;
    for (const ChunkRecord &chunk : journal.chunks) {
        if (chunk.status == ChunkStatus::failed && !hasText(chunk.rawText) && !hasText(chunk.refinedText))
            ++count;
    }
    return count;
}

bool hasChunksKeptRaw(const SessionJournal &journal)
{
    qint64 texted = 0;
    qint64 refined = 0;
    for (const ChunkRecord &chunk : journal.chunks) {
        if (hasText(chunk.rawText) || hasText(chunk.refinedText)) {
            ++texted;
            if (hasText(chunk.refinedText))
                ++refined;
        }
    }
    return refined > 0 && refined < texted;
}

std::optional<QString> longSessionResultNote(bool hasText, bool someUntranscribed, const SessionJournal &journal)
{
    if (!hasText)
        return std::nullopt;
    QStringList notes;
    if (someUntranscribed)
        notes.append(untranscribedNote);
    if (hasChunksKeptRaw(journal))
        notes.append(keptRawNote);
    if (notes.isEmpty())
        return std::nullopt;
    return notes.join(u' ');
}

std::optional<qint64> duration(const QList<ChunkRecord> &chunks)
{
    if (chunks.isEmpty())
        return std::nullopt;
    double end = chunks.front().endTime;
    for (const ChunkRecord &chunk : chunks)
        end = std::max(end, chunk.endTime);
    return qint64(std::llround(end));
}

RefinementStyle sessionStyle(const SessionJournal &journal)
{
    return fromRaw<RefinementStyle>(journal.style).value_or(RefinementStyle::polished);
}

} // namespace LongSessionNotes

namespace {

using namespace LongSessionNotes;

/// A final pass that did not run leaves the per-chunk text as the result. Without a language model
/// nothing can run it, which is no failure for the user to see.
void reportFinalPassFailure(const QString &failure, bool languageModelLoaded, const LongSessionDeliveryHost &host)
{
    if (!languageModelLoaded) {
        qCInfo(lcLongSessionDelivery).noquote()
            << QStringLiteral("Long-session final pass not run — no language model is loaded; delivering the "
                              "per-chunk transcript (%1)")
                   .arg(failure);
        return;
    }
    qCCritical(lcLongSessionDelivery).noquote()
        << QStringLiteral("Long-session final pass failed — delivering the per-chunk assembly: %1").arg(failure);
    host.setLastError(finalPassFailedMessage);
}

/// A session's text was rewritten when a language model refined one of its chunks or ran the
/// final pass over it; a pass that only joined and set the type of raw chunks rewrote nothing.
bool modelRewrote(const QList<ChunkRecord> &chunks, bool finalPassApplied, bool languageModelLoaded)
{
    return (finalPassApplied && languageModelLoaded) ||
           std::any_of(chunks.cbegin(), chunks.cend(), [](const ChunkRecord &c) { return hasText(c.refinedText); });
}

} // namespace

QCoro::Task<LongSessionFinishOutcome> finishLongSession(LongSessionFinishRequest request, LongSessionDeliveryHost host,
                                                        SessionStore &store)
{
    const ChunkWorker::Result &result = request.result;
    const QString trimmed = unicode::trimmed(result.assembledText);
    const bool hasText = !trimmed.isEmpty();
    const QString rawText = result.rawAssembledText.isEmpty() ? result.assembledText : result.rawAssembledText;
    const qint64 untranscribed = untranscribedChunkCount(result.journal);
    const bool incomplete = !result.drainComplete || untranscribed > 0;
    const RefinementStyle style = sessionStyle(result.journal);
    const bool meetingNotes = style == RefinementStyle::meetingNotes;
    const std::optional<qint64> seconds = duration(result.journal.chunks);
    const qint64 minutes = seconds ? *seconds / 60 : 0;

    bool keep = false;
    std::optional<QString> resultNote;
    QString emptyMessage = noSpeechMessage;
    if (incomplete) {
        keep = true;
        resultNote = longSessionResultNote(hasText, true, result.journal);
        emptyMessage = keptForRetryMessage;
    } else if (hasText) {
        resultNote = longSessionResultNote(true, false, result.journal);
    } else if (!unicode::trimmed(result.rawAssembledText).isEmpty()) {
        keep = true;
        emptyMessage = keptForRetryMessage;
    } else if (result.journal.chunks.isEmpty()) {
        keep = true;
        emptyMessage = keptForRetryMessage;
    }

    if (host.setSpeakerLabels)
        host.setSpeakerLabels(std::nullopt, std::nullopt);

    // Speaker labels.
    std::optional<QString> speakerNote;
    std::optional<SpeakerSeparationResult> speakers;
    const bool finalPassMode = !(result.routing.finalPass == FinalPassMode::none());
    const bool separationWanted = request.separateSpeakers && finalPassMode && !result.assembledText.isEmpty() &&
                                  request.speakerSeparationEnabled && seconds && *seconds >= 10 && *seconds <= 5400;
    if (separationWanted && !request.stop.stop_requested()) {
        const bool timed = result.timedWords && !result.timedWords->isEmpty();
        if (meetingNotes && (!request.languageModelLoaded || !timed)) {
            speakerNote = noSpeakerLabelsNote;
        } else if (timed) {
            host.setProcessing(true);
            auto separating = request.separateSpeakers(*result.timedWords);
            speakers = co_await separating;
            if (!speakers && meetingNotes)
                speakerNote = noSpeakerLabelsNote;
        }
    }

    // Final pass.
    QString delivered = result.assembledText;
    std::optional<QString> passNote;
    bool applied = false;
    if (finalPassMode && !result.assembledText.isEmpty()) {
        host.setProcessing(true);
        if (host.finalPass) {
            host.setReviewingCoherence(true);
            host.setProgressMessage(QStringLiteral("Reviewing coherence…"));
            QString failure;
            bool cancelled = false;
            FinalPassResult pass;
            try {
                auto running = host.finalPass->runLongSessionFinalPass(
                    result.assembledText, ChunkWorker::assembleChunkTexts(result.journal.chunks), rawText, minutes,
                    meetingNotes ? speakers : std::nullopt, result.routing, request.stop);
                pass = co_await running;
            } catch (const std::exception &error) {
                cancelled = isCancellationError(error);
                failure = describeError(error);
            }
            if (failure.isNull() && !unicode::trimmed(pass.text).isEmpty()) {
                delivered = pass.text;
                passNote = pass.note;
                applied = true;
            } else if (cancelled) {
                // The user cancelled: the per-chunk text is delivered without an error to show.
                qCInfo(lcLongSessionDelivery) << "Long-session final pass cancelled — delivering the per-chunk assembly.";
            } else if (!failure.isNull()) {
                reportFinalPassFailure(failure, request.languageModelLoaded, host);
            }
            host.setReviewingCoherence(false);
            host.setProgressMessage(QString());
        }
        host.setProcessing(false);
        if (meetingNotes && !applied) {
            speakers.reset();
            if (!speakerNote)
                speakerNote = noSpeakerLabelsNote;
        }
    }

    host.publishTexts(rawText, delivered);
    host.setProgressMessage(QString());
    if (host.setSpeakerLabels)
        host.setSpeakerLabels(speakers && meetingNotes ? std::optional(speakers->speakerCount) : std::nullopt,
                              speakers ? std::optional(speakers->labeledText) : std::nullopt);

    if (!delivered.isEmpty()) {
        TranscriptEntry entry;
        entry.id = QUuid::createUuid();
        entry.date = host.now();
        entry.rawTranscript = rawText;
        entry.refinedText = TranscriptRewrite::storedRefinedText(
            rawText, delivered, modelRewrote(result.journal.chunks, applied, request.languageModelLoaded));
        entry.style = style;
        entry.durationSeconds = seconds;
        if (speakers) {
            entry.speakerCount = speakers->speakerCount;
            entry.labeledRawText = speakers->labeledText;
        }
        host.addToHistory(entry);
        host.copyToClipboard(delivered);
        QString message = QStringLiteral("Long session ready — ") + QString::number(wordCount(delivered)) +
                          QStringLiteral(" words copied to the clipboard. Press Ctrl+V to paste.");
        for (const std::optional<QString> &note : {passNote, speakerNote, resultNote}) {
            if (note)
                message += u' ' + *note;
        }
        host.setInfoMessage(message);
        host.announce(QStringLiteral("Long session transcript ready"));
    } else {
        host.setLastError(emptyMessage);
    }

    if (keep) {
        qCCritical(lcLongSessionDelivery).noquote()
            << QStringLiteral("Long session KEPT for recovery — unrecovered chunks: %1, drain complete: %2.")
                   .arg(untranscribed)
                   .arg(result.drainComplete ? QStringLiteral("true") : QStringLiteral("false"));
    } else {
        store.removeSession(request.handle.directoryURL, QStringLiteral("finalize"));
    }
    co_return LongSessionFinishOutcome{keep, delivered};
}

QCoro::Task<SessionRecoveryOutcome> recoverSession(RecoveredSession session, RecoverySegmentReading &reader,
                                                   RecoverySegmentRefining &refiner, bool refinementAvailable,
                                                   LongSessionDeliveryHost host, RecoverySessionFinalizing &finalizer)
{
    SessionRecoveryOutcome outcome;
    host.setProgressMessage(QStringLiteral("Recovering your dictation…"));
    const RefinementStyle style = sessionStyle(session.journal);
    const RefinementRouting routing = RefinementRouting::forStyle(style);
    QList<ChunkRecord> records = session.journal.chunks;
    std::stable_sort(records.begin(), records.end(),
                     [](const ChunkRecord &a, const ChunkRecord &b) { return a.index < b.index; });
    // A crash leaves the chunk in progress and the audio after the last cut out of the journal.
    if (auto *segments = dynamic_cast<RecoverySegmentReader *>(&reader)) {
        auto covering = segments->coveredRanges();
        const QList<FrameRange> covered = co_await covering;
        records = withUnjournaledAudio(records, covered, ChunkWorkerConfig().chunkTargetFrames);
    }

    auto pass = runRecoveryChunkPass(records, reader, refiner, routing.perChunkStyle, refinementAvailable);
    const RecoveryChunkPassOutcome chunks = co_await pass;
    outcome.audioMissing = chunks.audioMissing;
    outcome.retryNeeded = chunks.retryNeeded;

    const QStringList texts = ChunkWorker::assembleChunkTexts(chunks.chunks);
    const QString assembled = texts.join(QStringLiteral("\n\n"));
    const QString raw = ChunkWorker::assembleRawText(chunks.chunks);
    host.setProgressMessage(QString());

    if (assembled.isEmpty()) {
        if (outcome.retryNeeded) {
            host.setLastError(QStringLiteral("Couldn't transcribe the recovered audio just now — your recording is "
                                             "safe. Click Transcribe to try again."));
        } else {
            host.setLastError(QStringLiteral(
                "Couldn't recover this session — its audio was already cleared and no text had been saved."));
            finalizer.finalizeSession(session.id);
            outcome.removed = true;
        }
        co_return outcome;
    }

    const std::optional<qint64> seconds = duration(chunks.chunks);
    QString delivered = assembled;
    std::optional<QString> note;
    bool applied = false;
    if (!(routing.finalPass == FinalPassMode::none()) && host.finalPass) {
        host.setReviewingCoherence(true);
        host.setProgressMessage(QStringLiteral("Reviewing coherence…"));
        QString failure;
        FinalPassResult result;
        try {
            auto running = host.finalPass->runLongSessionFinalPass(assembled, texts, raw.isEmpty() ? assembled : raw,
                                                                   seconds ? *seconds / 60 : 0, std::nullopt, routing,
                                                                   std::stop_token());
            result = co_await running;
        } catch (const std::exception &error) {
            failure = describeError(error);
        }
        if (failure.isNull()) {
            if (!unicode::trimmed(result.text).isEmpty()) {
                delivered = result.text;
                note = result.note;
                applied = true;
            }
        } else {
            reportFinalPassFailure(failure, refinementAvailable, host);
        }
        host.setReviewingCoherence(false);
        host.setProgressMessage(QString());
    }

    host.publishTexts(raw.isEmpty() ? delivered : raw, delivered);
    TranscriptEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = host.now();
    entry.rawTranscript = raw.isEmpty() ? delivered : raw;
    entry.refinedText = TranscriptRewrite::storedRefinedText(entry.rawTranscript, delivered,
                                                             modelRewrote(chunks.chunks, applied, refinementAvailable));
    entry.style = style;
    entry.durationSeconds = seconds;
    host.addToHistory(entry);
    host.copyToClipboard(delivered);
    QString message = QStringLiteral("Recovered ") + QString::number(wordCount(delivered)) +
                      QStringLiteral(" words — copied to the clipboard. Press Ctrl+V to paste.");
    if (note)
        message += u' ' + *note;
    if (outcome.audioMissing)
        message += QStringLiteral(" Some audio had already been cleared, so parts of the session may be missing.");
    if (outcome.retryNeeded)
        message += u' ' + untranscribedNote;
    host.setInfoMessage(message);
    host.announce(QStringLiteral("Recovered session transcript ready"));
    outcome.delivered = true;
    if (!outcome.retryNeeded) {
        finalizer.finalizeSession(session.id);
        outcome.removed = true;
    }
    co_return outcome;
}

} // namespace quorvel
