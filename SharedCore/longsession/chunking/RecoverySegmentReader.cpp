#include "SharedCore/longsession/chunking/RecoverySegmentReader.h"

#include "SharedCore/audio/AudioFileLoader.h"
#include "SharedCore/longsession/chunking/SegmentManifest.h"
#include "support/Logging.h"

#include <QCoroSignal>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHash>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <sys/stat.h>

QUORVEL_LOG(lcRecoverySegmentReader, "SharedCore", "RecoverySegmentReader")

namespace quorvel {

namespace {

constexpr double kSampleRate = 16000.0;
constexpr qint64 kBlockFrames = 65536;

// Runs `work` on the shared pool and waits for it at most `deadline`; none when it did not finish
// in time (it then runs on alone and its result is dropped). `work` must not throw.
template <typename F>
QCoro::Task<std::optional<std::invoke_result_t<F>>> runWithDeadline(F work, std::chrono::milliseconds deadline)
{
    using R = std::invoke_result_t<F>;
    QFuture<R> future = QtConcurrent::run(QThreadPool::globalInstance(), std::move(work));
    QFutureWatcher<R> watcher;
    watcher.setFuture(future);
    if (!future.isFinished()) {
        auto finishing = qCoro(&watcher, &QFutureWatcher<R>::finished, deadline);
        const auto finished = co_await finishing;
        if (!finished && !future.isFinished())
            co_return std::nullopt;
    }
    co_return future.result();
}

} // namespace

struct RecoverySegmentReader::State {
    std::mutex lock;
    std::atomic<bool> gaveUp{false};
    std::shared_ptr<AudioFileIO> io;
    std::vector<Seg> segments;
    std::atomic<bool> laidOut{false};
    // Files in another format than the spool's are decoded whole once and kept.
    QHash<QString, std::vector<float>> cache;
    // The file read last, left open where the read stopped: recovery reads ranges in order.
    QString openURL;
    std::unique_ptr<AudioFileReader> openReader;
    qint64 openPosition = 0;

    bool isSpoolFormat(const AudioFileReader &reader) const
    {
        return reader.channelCount() == 1 && reader.sampleRate() == kSampleRate;
    }

    // Frames of a file, counted by reading it through (the header of a file cut short by a crash
    // may promise more than is there); decodes and caches files of other formats.
    qint64 measure(const QString &url)
    {
        // Only what capture writes: a link may lead to audio outside the session, a FIFO or a
        // device would block the read.
        struct stat status {
        };
        if (::lstat(QFile::encodeName(url).constData(), &status) == 0 && !S_ISREG(status.st_mode))
            throw AudioFileIOError(0, QStringLiteral("not a regular file"));
        std::unique_ptr<AudioFileReader> reader = io->open(url);
        if (!isSpoolFormat(*reader)) {
            std::vector<float> samples = AudioFileLoader::loadSamplesSync(url, kSampleRate, io);
            const qint64 count = qint64(samples.size());
            cache.insert(url, std::move(samples));
            return count;
        }
        std::vector<float> scratch(kBlockFrames);
        qint64 total = 0;
        for (;;) {
            const qint64 got = reader->read(scratch.data(), kBlockFrames);
            if (got <= 0)
                break;
            total += got;
        }
        return total;
    }

    // Exactly `count` frames from `offset` of a spool-format file, or nothing.
    std::optional<std::vector<float>> slice(const QString &url, qint64 offset, qint64 count)
    {
        if (auto cached = cache.constFind(url); cached != cache.cend()) {
            const std::vector<float> &samples = *cached;
            if (offset + count > qint64(samples.size()))
                return std::nullopt;
            return std::vector<float>(samples.begin() + offset, samples.begin() + offset + count);
        }
        if (openURL != url || !openReader || openPosition > offset) {
            openReader.reset();
            openURL = url;
            openPosition = 0;
            openReader = io->open(url);
        }
        std::vector<float> scratch(size_t(std::min<qint64>(kBlockFrames, std::max<qint64>(offset - openPosition, 1))));
        while (openPosition < offset) {
            const qint64 want = std::min<qint64>(qint64(scratch.size()), offset - openPosition);
            const qint64 got = openReader->read(scratch.data(), want);
            if (got <= 0)
                return std::nullopt;
            openPosition += got;
        }
        std::vector<float> out(static_cast<size_t>(count), 0.0f);
        qint64 filled = 0;
        while (filled < count) {
            const qint64 got = openReader->read(out.data() + filled, count - filled);
            if (got <= 0)
                return std::nullopt;
            filled += got;
        }
        openPosition += filled;
        return out;
    }
};

RecoverySegmentReader::RecoverySegmentReader(const QStringList &segmentURLs, std::shared_ptr<AudioFileIO> io,
                                             std::chrono::milliseconds deadline)
    : m_state(std::make_shared<State>())
    , m_deadline(deadline)
{
    m_state->io = std::move(io);
    QStringList ordered = segmentURLs;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const QString &a, const QString &b) { return segmentIndex(a) < segmentIndex(b); });
    for (const QString &url : ordered)
        m_state->segments.push_back({url, std::nullopt});
}

RecoverySegmentReader::~RecoverySegmentReader() = default;

bool RecoverySegmentReader::gaveUp() const
{
    return m_state->gaveUp.load();
}

qint64 RecoverySegmentReader::segmentIndex(const QString &url)
{
    const QString stem = QFileInfo(url).completeBaseName();
    const qsizetype at = stem.indexOf(QStringLiteral("-seg-"));
    if (at < 0)
        return 0;
    bool ok = false;
    const qint64 value = stem.mid(at + 5).toLongLong(&ok);
    return ok ? value : std::numeric_limits<qint64>::max();
}

std::vector<RecoverySegmentReader::Seg> RecoverySegmentReader::segments() const
{
    std::lock_guard lock(m_state->lock);
    return m_state->segments;
}

QCoro::Task<void> RecoverySegmentReader::layOutIfNeeded()
{
    // Not under the lock: a read stuck in a file holds it, and this runs on the caller's thread.
    if (m_state->laidOut.exchange(true))
        co_return;
    auto work = [state = m_state] {
        std::lock_guard lock(state->lock);
        std::optional<SegmentManifest> manifest;
        if (!state->segments.empty())
            manifest = SegmentManifest::read(QFileInfo(state->segments.front().url).absolutePath());
        // Where the next segment starts when the manifest does not say: known only while the
        // segments so far were read in an unbroken run of capture's numbering.
        std::optional<qint64> next = 0;
        qint64 previousKey = -1;
        qint64 placedEnd = 0;
        for (Seg &seg : state->segments) {
            const QString name = QFileInfo(seg.url).fileName();
            const qint64 key = segmentIndex(seg.url);
            const SegmentManifest::Entry *entry = manifest ? manifest->find(name) : nullptr;
            std::optional<qint64> start;
            if (entry)
                start = entry->startFrame;
            else if (key == 0)
                start = 0;
            else if (next && key == previousKey + 1)
                start = next;
            previousKey = key;

            qint64 frames = 0;
            try {
                frames = state->measure(seg.url);
            } catch (const std::exception &error) {
                qCCritical(lcRecoverySegmentReader).noquote()
                    << QStringLiteral("Recovery couldn't read segment %1: %2").arg(name, describeError(error));
                next.reset();
                continue;
            }
            if (!start || *start < placedEnd) {
                qCCritical(lcRecoverySegmentReader).noquote()
                    << QStringLiteral("Recovery couldn't place segment %1: the audio before it is missing.").arg(name);
                next.reset();
                continue;
            }
            if (entry && entry->endFrame)
                frames = std::min(frames, *entry->endFrame - *start);
            seg.range = FrameRange{*start, *start + frames};
            placedEnd = seg.range->upper;
            // A segment that came out shorter than the manifest says leaves the rest of its
            // frames as a gap; without a manifest the next one follows on.
            next = (entry && entry->endFrame) ? *entry->endFrame : seg.range->upper;
        }
        return true;
    };
    auto task = runWithDeadline(std::move(work), m_deadline);
    if (!(co_await task)) {
        m_state->gaveUp = true;
        qCCritical(lcRecoverySegmentReader).noquote()
            << QStringLiteral("Recovery stopped waiting for the session's audio files after %1 s.")
                   .arg(m_deadline.count() / 1000.0);
    }
}

QCoro::Task<QList<FrameRange>> RecoverySegmentReader::coveredRanges()
{
    auto layout = layOutIfNeeded();
    co_await layout;
    QList<FrameRange> ranges;
    if (m_state->gaveUp) // the files are held by a read that never came back
        co_return ranges;
    std::lock_guard lock(m_state->lock);
    for (const Seg &seg : m_state->segments) {
        if (seg.range && !seg.range->isEmpty())
            ranges.append(*seg.range);
    }
    co_return ranges;
}

QCoro::Task<std::optional<std::vector<float>>> RecoverySegmentReader::readSamples(qint64 lower, qint64 upper)
{
    if (lower == upper)
        co_return std::vector<float>();
    if (upper < lower)
        co_return std::nullopt;
    auto layout = layOutIfNeeded();
    co_await layout;
    if (m_state->gaveUp) // every later read would wait for the one that never came back
        co_return std::nullopt;
    auto work = [state = m_state, lower, upper]() -> std::optional<std::vector<float>> {
        std::lock_guard lock(state->lock);
        std::vector<const Seg *> hits;
        for (const Seg &seg : state->segments) {
            if (seg.range && !seg.range->isEmpty() && seg.range->lower < upper && lower < seg.range->upper)
                hits.push_back(&seg);
        }
        if (hits.empty() || lower < hits.front()->range->lower || hits.back()->range->upper < upper)
            return std::nullopt;
        for (size_t i = 1; i < hits.size(); ++i) {
            if (hits[i]->range->lower != hits[i - 1]->range->upper)
                return std::nullopt; // a gap: the range cannot be served whole
        }
        std::vector<float> out;
        out.reserve(size_t(upper - lower));
        for (const Seg *seg : hits) {
            const qint64 from = std::max(lower, seg->range->lower) - seg->range->lower;
            const qint64 to = std::min(upper, seg->range->upper) - seg->range->lower;
            std::optional<std::vector<float>> part;
            try {
                part = state->slice(seg->url, from, to - from);
            } catch (const std::exception &) {
                part.reset();
            }
            if (!part)
                return std::nullopt;
            out.insert(out.end(), part->begin(), part->end());
        }
        return out;
    };
    auto task = runWithDeadline(std::move(work), m_deadline);
    auto result = co_await task;
    if (!result) {
        m_state->gaveUp = true;
        qCCritical(lcRecoverySegmentReader).noquote()
            << QStringLiteral("Recovery stopped waiting for frames %1-%2 after %3 s.")
                   .arg(lower)
                   .arg(upper)
                   .arg(m_deadline.count() / 1000.0);
        co_return std::nullopt;
    }
    co_return std::move(*result);
}

} // namespace quorvel
