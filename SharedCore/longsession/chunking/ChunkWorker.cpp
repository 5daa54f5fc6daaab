#include "SharedCore/longsession/chunking/ChunkWorker.h"

#include "support/Async.h"
#include "support/Errors.h"
#include "support/Logging.h"
#include "support/Unicode.h"

#include <QCoroSignal>
#include <QTimer>

#include <algorithm>
#include <cmath>

QUORVEL_LOG(lcChunkWorker, "SharedCore", "ChunkWorker")

namespace quorvel {

namespace {

bool isWordSeparator(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x20 || u == 0x09 || (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// Sleeps, waking early when the token is stopped; false when it was stopped.
QCoro::Task<bool> sleepUnlessStopped(std::chrono::milliseconds duration, std::stop_token token)
{
    if (token.stop_requested())
        co_return false;
    auto woke = std::make_shared<detail::RaceSignal>();
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, woke.get(), [w = woke.get()] { w->settle(); });
    // Resumed from the event loop, never from inside request_stop().
    std::stop_callback onStop(token, [woke] {
        QMetaObject::invokeMethod(
            woke.get(), [woke] { woke->settle(); }, Qt::QueuedConnection);
    });
    timer.start(duration);
    if (!woke->settled) {
        auto settled = qCoro(woke.get(), &detail::RaceSignal::done);
        co_await settled;
    }
    co_return !token.stop_requested();
}

} // namespace

QStringList splitOnWhitespace(const QString &text, qsizetype maxSplits, bool omittingEmpty)
{
    QStringList pieces;
    qsizetype start = 0;
    qsizetype splits = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (maxSplits >= 0 && splits >= maxSplits)
            break;
        if (!isWordSeparator(text.at(i)))
            continue;
        if (!omittingEmpty || i > start) {
            pieces.append(text.mid(start, i - start));
            ++splits;
        }
        start = i + 1;
    }
    if (!omittingEmpty || start < text.size())
        pieces.append(text.mid(start));
    return pieces;
}

qint64 wordCount(const QString &text)
{
    return splitOnWhitespace(text).size();
}

QString ChunkWorker::message(StopReason reason)
{
    switch (reason) {
    case StopReason::diskHeadroomLow:
        return QStringLiteral("Running low on disk space. Finishing up your dictation to keep what you've recorded…");
    case StopReason::sessionCap:
        return QStringLiteral("Reached the maximum session length. Finishing up your dictation…");
    case StopReason::journalPersistFailed:
        return QStringLiteral(
            "Can't autosave your session anymore. Finishing up your dictation to keep what you've recorded…");
    }
    return {};
}

ChunkWorker::ChunkWorker(std::shared_ptr<ChunkWorkerEnvironment> env, ChunkWorkerConfig config,
                         RefinementStyle requestedStyle, RefinementRouting routing, RefinementStyle perChunkStyle,
                         bool captureTimedWords, ChunkWorkerDelegate *delegate, QObject *delegateObject,
                         SessionJournal journal)
    : m_env(std::move(env))
    , m_config(config)
    , m_requestedStyle(requestedStyle)
    , m_routing(routing)
    , m_perChunkStyle(perChunkStyle)
    , m_captureTimedWords(captureTimedWords)
    , m_delegate(delegate)
    , m_delegateObject(delegateObject)
    , m_delegateGuarded(delegateObject != nullptr)
    , m_journal(std::move(journal))
{ }

ChunkWorker::~ChunkWorker() = default;

ChunkWorkerDelegate *ChunkWorker::delegate() const
{
    if (m_delegateGuarded && !m_delegateObject)
        return nullptr;
    return m_delegate;
}

QCoro::Task<void> ChunkWorker::start()
{
    auto activate = m_env->setChunkedSessionActive(true);
    co_await activate;
    auto available = m_env->isRefinementAvailable();
    m_refinementAvailable = co_await available;
    auto saved = autosave();
    co_await saved;
    m_loopStop = std::stop_source();
    m_loopEnded = std::make_shared<detail::RaceSignal>();
    m_loopTask.emplace(runLoop(weak_from_this(), m_loopStop.get_token(), m_loopEnded));
}

QCoro::Task<void> ChunkWorker::runLoop(std::weak_ptr<ChunkWorker> weak, std::stop_token token,
                                       std::shared_ptr<detail::RaceSignal> ended)
{
    std::shared_ptr<ChunkWorker> self = weak.lock();
    if (self) {
        const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(self->m_config.pollIntervalNanos));
        for (;;) {
            if (token.stop_requested())
                break;
            auto sleeping = sleepUnlessStopped(interval, token);
            if (!co_await sleeping)
                break;
            if (token.stop_requested() || self->m_stopped)
                break;
            try {
                auto pass = self->livePass(token);
                co_await pass;
            } catch (const std::exception &error) {
                qCCritical(lcChunkWorker).noquote() << QStringLiteral("Live pass failed: %1").arg(describeError(error));
            }
            if (self->m_stopped)
                break;
        }
        self.reset();
    }
    ended->settle();
}

QCoro::Task<void> ChunkWorker::endLoop()
{
    if (!m_loopTask)
        co_return;
    m_loopStop.request_stop();
    if (!m_loopEnded->settled) {
        auto ended = qCoro(m_loopEnded.get(), &detail::RaceSignal::done);
        co_await ended;
    }
    m_loopTask.reset();
}

QCoro::Task<void> ChunkWorker::livePass(std::stop_token token)
{
    auto totalTask = m_env->totalCapturedFrames();
    qint64 total = co_await totalTask;
    if (total >= m_config.sessionCapFrames) {
        requestStop(StopReason::sessionCap, message(StopReason::sessionCap));
        co_return;
    }
    auto lowTask = m_env->isDiskHeadroomLow();
    if (co_await lowTask) {
        requestStop(StopReason::diskHeadroomLow, message(StopReason::diskHeadroomLow));
        co_return;
    }
    auto sealedTask = m_env->segmentBaseFrame();
    qint64 sealed = co_await sealedTask;
    auto totalAgain = m_env->totalCapturedFrames();
    total = co_await totalAgain;
    const bool due = m_didFirstSeal ? total - sealed >= m_config.sealIntervalFrames : total >= m_config.firstSealFrames;
    if (due) {
        auto seal = checkpointSeal();
        co_await seal;
        auto again = m_env->segmentBaseFrame();
        sealed = co_await again;
    }
    auto cutting = cuttingLoop(sealed, false, token);
    co_await cutting;
}

QCoro::Task<void> ChunkWorker::finalPass(std::stop_token token)
{
    auto sealedTask = m_env->segmentBaseFrame();
    qint64 sealed = co_await sealedTask;
    if (!m_didFirstSeal)
        co_return;
    if (m_stopReason != StopReason::diskHeadroomLow) {
        auto totalTask = m_env->totalCapturedFrames();
        const qint64 total = co_await totalTask;
        if (sealed < total) {
            auto seal = checkpointSeal();
            co_await seal;
            auto again = m_env->segmentBaseFrame();
            sealed = co_await again;
        }
    }
    auto cutting = cuttingLoop(sealed, true, token);
    co_await cutting;
}

QCoro::Task<void> ChunkWorker::checkpointSeal()
{
    try {
        auto seal = m_env->sealActiveSegment();
        co_await seal;
        m_didFirstSeal = true;
    } catch (const std::exception &error) {
        const QString description = describeError(error);
        qCCritical(lcChunkWorker).noquote() << QStringLiteral("Chunk boundary seal failed: %1").arg(description);
        reportIssue(-1, QStringLiteral("Couldn't save an audio checkpoint: ") + description);
    }
}

QCoro::Task<void> ChunkWorker::cuttingLoop(qint64 sealed, bool finalPass, std::stop_token token)
{
    const qint64 reach = m_config.chunkTargetFrames + m_config.lookForwardFrames;
    while ((finalPass || !m_stopped) && !token.stop_requested()) {
        const qint64 start = m_chunkStartFrame;
        if (start >= sealed)
            break;
        if (!finalPass && sealed - start < reach)
            break;
        qint64 cut = sealed;
        if (!finalPass || sealed - start > reach) {
            auto near = cutNear(start, start + m_config.chunkTargetFrames, sealed);
            cut = co_await near;
        }
        if (m_chunkStartFrame >= cut)
            break;
        auto processing = processChunk(start, cut, token);
        if (!co_await processing)
            break;
        m_chunkStartFrame = cut;
    }
}

QCoro::Task<qint64> ChunkWorker::cutNear(qint64 start, qint64 target, qint64 sealed)
{
    const qint64 lower = std::max(start + 1, target - m_config.lookBackFrames);
    const qint64 upper = std::min(target + m_config.lookForwardFrames, sealed);
    std::vector<float> window;
    if (lower < upper) {
        try {
            auto read = m_env->readSealedSamples(FrameRange{lower, upper});
            window = co_await read;
        } catch (const std::exception &) {
            window.clear(); // an unreadable window cuts at the target
        }
    }
    if (window.empty())
        co_return target;
    co_return chooseCutFrame(window, lower, target, m_config);
}

std::vector<float> ChunkWorker::rmsPerHop(const std::vector<float> &samples, qint64 hop)
{
    std::vector<float> levels;
    if (hop <= 0 || samples.empty())
        return levels;
    const qint64 count = qint64(samples.size());
    levels.reserve(size_t((count + hop - 1) / hop));
    for (qint64 from = 0; from < count; from += hop) {
        const qint64 to = std::min(count, from + hop);
        double sum = 0;
        for (qint64 i = from; i < to; ++i)
            sum += double(samples[size_t(i)]) * double(samples[size_t(i)]);
        levels.push_back(float(std::sqrt(sum / double(to - from))));
    }
    return levels;
}

qint64 ChunkWorker::chooseCutFrame(const std::vector<float> &samples, qint64 windowStart, qint64 target,
                                   const ChunkWorkerConfig &config)
{
    const std::vector<float> levels = rmsPerHop(samples, config.hopFrames);
    const qint64 hops = qint64(levels.size());
    const qint64 relativeTarget = target - windowStart;
    std::optional<qint64> best;
    qint64 bestDistance = 0;
    qint64 hop = 0;
    while (hop < hops) {
        if (!(levels[size_t(hop)] < config.silenceThreshold)) {
            ++hop;
            continue;
        }
        const qint64 runStart = hop;
        while (hop < hops && levels[size_t(hop)] < config.silenceThreshold)
            ++hop;
        const qint64 from = config.hopFrames * runStart;
        const qint64 to = config.hopFrames * hop;
        const qint64 length = to - from;
        if (length < config.minGapFrames)
            continue;
        const qint64 midpoint = from + length / 2;
        if (midpoint > qint64(samples.size()))
            continue;
        const qint64 distance = std::abs(midpoint - relativeTarget);
        if (!best || distance < bestDistance) {
            best = midpoint;
            bestDistance = distance;
        }
    }
    return best ? windowStart + *best : target;
}

void ChunkWorker::appendRecord(const ChunkRecord &record)
{
    m_journal.chunks.append(record);
}

QCoro::Task<bool> ChunkWorker::processChunk(qint64 from, qint64 to, std::stop_token token)
{
    const qint64 index = m_chunkIndex++;
    auto availability = m_env->isRefinementAvailable();
    m_refinementAvailable = co_await availability;

    ChunkRecord record;
    record.index = index;
    record.startFrame = from;
    record.endFrame = to;
    record.startTime = double(from) / double(m_config.sampleRate);
    record.endTime = double(to) / double(m_config.sampleRate);
    const QString number = QString::number(index + 1);

    std::vector<float> samples;
    QString failure;
    try {
        auto read = m_env->readSealedSamples(FrameRange{from, to});
        samples = co_await read;
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    if (!failure.isNull()) {
        record.status = ChunkStatus::failed;
        appendRecord(record);
        auto saved = autosave();
        co_await saved;
        reportIssue(index, QStringLiteral("Couldn't read chunk ") + number + QStringLiteral(" audio: ") + failure);
        co_return true;
    }

    QString transcript;
    std::optional<QList<TimedWord>> words;
    bool cancelled = false;
    try {
        bool plain = !m_captureTimedWords;
        if (m_captureTimedWords) {
            auto timed = m_env->transcribeTimed(samples, token);
            std::optional<TimedTranscript> result = co_await timed;
            if (result) {
                transcript = result->text;
                words = result->words;
            } else {
                plain = true;
            }
        }
        if (plain) {
            auto transcribing = m_env->transcribe(std::move(samples), token);
            transcript = (co_await transcribing).value_or(QString());
        }
    } catch (const std::exception &error) {
        if (isCancellationError(error))
            cancelled = true;
        else
            failure = describeError(error);
    }
    if (cancelled) {
        --m_chunkIndex;
        co_return false;
    }
    if (!failure.isNull()) {
        record.status = ChunkStatus::failed;
        appendRecord(record);
        auto saved = autosave();
        co_await saved;
        reportIssue(index, QStringLiteral("Couldn't transcribe chunk ") + number + QStringLiteral(": ") + failure);
        co_return true;
    }

    record.rawText = transcript;
    const QString trimmed = unicode::trimmed(transcript);
    if (trimmed.isEmpty()) {
        record.status = ChunkStatus::transcribed;
        record.wordCount = 0;
        appendRecord(record);
        auto saved = autosave();
        co_await saved;
        reportProgress();
        co_return true;
    }
    if (m_captureTimedWords)
        collectTimedWords(words, from);

    if (m_refinementAvailable) {
        QString refined;
        try {
            auto refining = m_env->refineSegment(trimmed, m_perChunkStyle, token);
            refined = co_await refining;
        } catch (const std::exception &error) {
            if (isCancellationError(error))
                cancelled = true;
            else
                failure = describeError(error);
        }
        if (cancelled) {
            --m_chunkIndex;
            co_return false;
        }
        if (failure.isNull()) {
            record.refinedText = refined;
            record.status = ChunkStatus::refined;
            record.wordCount = wordCount(refined);
            appendRecord(record);
            auto saved = autosave();
            co_await saved;
            reportProgress();
            co_return true;
        }
        record.status = ChunkStatus::failed;
        record.wordCount = wordCount(trimmed);
        appendRecord(record);
        auto saved = autosave();
        co_await saved;
        reportIssue(index, QStringLiteral("Couldn't refine chunk ") + number +
                               QStringLiteral("; kept the raw transcript: ") + failure);
        reportProgress();
        co_return true;
    }

    record.status = ChunkStatus::transcribed;
    record.wordCount = wordCount(trimmed);
    appendRecord(record);
    auto saved = autosave();
    co_await saved;
    reportProgress();
    co_return true;
}

void ChunkWorker::collectTimedWords(const std::optional<QList<TimedWord>> &words, qint64 from)
{
    if (m_timedCaptureDegraded)
        return;
    if (!words) {
        m_timedCaptureDegraded = true;
        m_timedWords.clear();
        return;
    }
    const double offset = double(from) / double(m_config.sampleRate);
    for (TimedWord word : *words) {
        word.start += offset;
        word.end += offset;
        m_timedWords.append(word);
    }
}

QCoro::Task<bool> ChunkWorker::autosave()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    m_journal.lastAutosaveAt = now;
    try {
        auto writing = m_env->writeJournal(m_journal);
        co_await writing;
    } catch (const std::exception &error) {
        const qint64 failures = ++m_consecutiveAutosaveFailures;
        const QString description = describeError(error);
        qCCritical(lcChunkWorker).noquote()
            << QStringLiteral("Journal autosave failed (%1 in a row): %2").arg(failures).arg(description);
        if (failures == 1)
            reportIssue(-1, QStringLiteral("Couldn't autosave this session for recovery: ") + description);
        if (failures >= 3)
            requestStop(StopReason::journalPersistFailed, message(StopReason::journalPersistFailed));
        co_return false;
    }
    m_consecutiveAutosaveFailures = 0;
    if (ChunkWorkerDelegate *d = delegate())
        d->chunkWorkerDidAutosave(now);
    co_return true;
}

void ChunkWorker::requestStop(StopReason reason, const QString &text)
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_stopReason = reason;
    if (ChunkWorkerDelegate *d = delegate())
        d->chunkWorkerDidRequestStop(text);
}

void ChunkWorker::reportProgress(std::optional<qint64> knownTotal)
{
    LongSessionChunkProgress progress;
    if (knownTotal) {
        progress.completed = *knownTotal;
        progress.knownTotal = knownTotal;
    } else {
        for (const ChunkRecord &record : m_journal.chunks) {
            if (record.status == ChunkStatus::transcribed || record.status == ChunkStatus::refined)
                ++progress.completed;
        }
    }
    if (ChunkWorkerDelegate *d = delegate())
        d->chunkWorkerDidUpdateProgress(progress);
}

void ChunkWorker::reportIssue(qint64 index, const QString &text)
{
    if (ChunkWorkerDelegate *d = delegate())
        d->chunkWorkerDidReportIssue(index, text);
}

QCoro::Task<ChunkWorker::Result> ChunkWorker::finish(std::stop_token stop)
{
    auto ending = endLoop();
    co_await ending;
    auto draining = finalPass(stop);
    co_await draining;
    auto deactivate = m_env->setChunkedSessionActive(false);
    co_await deactivate;

    auto sealedTask = m_env->segmentBaseFrame();
    const qint64 sealed = co_await sealedTask;
    auto totalTask = m_env->totalCapturedFrames();
    const qint64 captured = std::max(sealed, co_await totalTask);

    bool drainComplete = true;
    if (m_didFirstSeal && m_chunkStartFrame < captured) {
        drainComplete = false;
        qCCritical(lcChunkWorker).noquote()
            << QStringLiteral("Long-session drain stopped at frame %1 of %2 captured — journaling the un-carved tail "
                              "and keeping the session for recovery.")
                   .arg(m_chunkStartFrame)
                   .arg(captured);
        bool allSaved = true;
        for (qint64 start = m_chunkStartFrame; start < captured;) {
            const qint64 end = std::min(captured, start + m_config.chunkTargetFrames);
            ChunkRecord record;
            record.index = m_chunkIndex++;
            record.startFrame = start;
            record.endFrame = end;
            record.startTime = double(start) / double(m_config.sampleRate);
            record.endTime = double(end) / double(m_config.sampleRate);
            record.status = ChunkStatus::failed;
            appendRecord(record);
            auto saved = autosave();
            if (!co_await saved)
                allSaved = false;
            start = end;
        }
        if (!allSaved)
            reportIssue(-1, QStringLiteral("Couldn't fully save this session for recovery — some of the recording may "
                                           "not be retryable. The audio that was captured is still on disk."));
    }

    Result result;
    result.assembledText = assembleChunkTexts(m_journal.chunks).join(QStringLiteral("\n\n"));
    result.rawAssembledText = assembleRawText(m_journal.chunks);
    reportProgress(m_journal.chunks.size());
    result.journal = m_journal;
    result.chunkCount = m_journal.chunks.size();
    result.producedAnySeal = m_didFirstSeal;
    result.routing = m_routing;
    result.drainComplete = drainComplete;
    if (m_captureTimedWords && !m_timedCaptureDegraded)
        result.timedWords = m_timedWords;
    co_return result;
}

QCoro::Task<void> ChunkWorker::cancel()
{
    auto ending = endLoop();
    co_await ending;
    auto deactivate = m_env->setChunkedSessionActive(false);
    co_await deactivate;
}

namespace {
QList<ChunkRecord> sortedByIndex(QList<ChunkRecord> records)
{
    std::stable_sort(records.begin(), records.end(),
                     [](const ChunkRecord &a, const ChunkRecord &b) { return a.index < b.index; });
    return records;
}
} // namespace

QStringList ChunkWorker::assembleChunkTexts(const QList<ChunkRecord> &records)
{
    QStringList texts;
    for (const ChunkRecord &record : sortedByIndex(records)) {
        const QString text = unicode::trimmed(record.refinedText.value_or(record.rawText.value_or(QString())));
        if (!text.isEmpty())
            texts.append(text);
    }
    return texts;
}

QString ChunkWorker::assembleRawText(const QList<ChunkRecord> &records)
{
    QStringList texts;
    for (const ChunkRecord &record : sortedByIndex(records)) {
        const QString text = unicode::trimmed(record.rawText.value_or(QString()));
        if (!text.isEmpty())
            texts.append(text);
    }
    return texts.join(QStringLiteral("\n\n"));
}

} // namespace quorvel
