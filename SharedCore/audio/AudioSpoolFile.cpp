#include "SharedCore/audio/AudioSpoolFile.h"

#include "SharedCore/audio/AudioFileLoader.h"
#include "SharedCore/audio/AudioLog.h"
#include "support/RunOnPool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

namespace quorvel {

namespace {

using Lock = std::lock_guard<std::mutex>;

QString standardised(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Files that a spool of this process writes or keeps; the launch sweep leaves them alone.
std::mutex g_liveMutex;
std::set<QString> g_liveFiles;

void markLive(const QString &path)
{
    std::lock_guard lock(g_liveMutex);
    g_liveFiles.insert(standardised(path));
}

void markGone(const QString &path)
{
    std::lock_guard lock(g_liveMutex);
    g_liveFiles.erase(standardised(path));
}

QString segmentFileName(const QString &stem, qint64 index)
{
    return QStringLiteral("%1-seg-%2.caf").arg(stem).arg(index, 3, 10, QLatin1Char('0'));
}

} // namespace

bool moveFileAcrossVolumes(const QString &from, const QString &to, QString *error)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (std::rename(source.constData(), target.constData()) == 0)
        return true;
    if (errno != EXDEV) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Another file system: copy next to the target under a temporary name, then rename into place,
    // so that the target never exists half-written.
    const QString partial =
        QFileInfo(to).absolutePath() + QStringLiteral("/.") + QFileInfo(to).fileName() + QStringLiteral(".partial");
    QFile::remove(partial);
    QFile in(from);
    if (!in.copy(partial)) {
        if (error)
            *error = in.errorString();
        QFile::remove(partial);
        return false;
    }
    if (std::rename(QFile::encodeName(partial).constData(), target.constData()) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(partial);
        return false;
    }
    QFile::remove(from);
    return true;
}

AudioSpoolFile::AudioSpoolFile(const QString &directory, qint64 maxFrames, std::shared_ptr<AudioFileIO> io)
    : m_maxFrames(maxFrames)
    , m_io(std::move(io))
{
    if (!QDir().mkpath(directory))
        throw std::runtime_error(
            QStringLiteral("The folder “%1” couldn’t be created.").arg(QFileInfo(directory).fileName()).toStdString());
    const QString stem = QStringLiteral("spool-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    _sessionStem = stem;
    _fileURL = QDir(directory).absoluteFilePath(stem + QStringLiteral(".caf"));
    markLive(_fileURL);
    try {
        m_writer = m_io->createCaf(_fileURL, sampleRate, 1);
    } catch (const AudioFileIOError &error) {
        markGone(_fileURL);
        throw AudioSpoolException::openFailed(error.message());
    }
}

AudioSpoolFile::~AudioSpoolFile()
{
    setWriter(nullptr);
    QString current;
    std::vector<SegmentRecord> records;
    bool relinquished = false;
    {
        Lock lock(m_stateLock);
        current = _fileURL;
        records = _segments;
        relinquished = _relinquished;
    }
    if (!relinquished)
        removeFiles(current, records);
}

void AudioSpoolFile::setWriter(std::unique_ptr<AudioFileWriter> writer)
{
    // Runs after every write queued before it, so it also waits for them.
    m_writerQueue.sync([&] {
        // What a sealed segment holds is on the disk before it counts as sealed.
        if (m_writer) {
            try {
                m_writer->sync();
            } catch (const AudioFileIOError &) { // a failed write was reported already
            }
        }
        m_writer = std::move(writer);
        m_sinceSync.start();
    });
}

AudioSpoolFile::AppendOutcome AudioSpoolFile::append(const float *samples, qint64 count)
{
    std::unique_lock lock(m_stateLock);
    if (_error)
        return AppendOutcome::failed;
    if (_rotating) {
        _rotationBuffer.insert(_rotationBuffer.end(), samples, samples + count);
        return AppendOutcome::accepted;
    }
    if (_sealed)
        return AppendOutcome::reachedCap;
    const qint64 room = m_maxFrames - _frameCount;
    if (room <= 0) {
        _sealed = true;
        return AppendOutcome::reachedCap;
    }
    const qint64 batch = std::min(room, std::max<qint64>(count, 0));
    _frameCount += batch;
    if (_frameCount >= m_maxFrames)
        _sealed = true;
    _queuedBytes += 4 * batch;
    if (_queuedBytes < backlogWatermarkBytes + 1) {
        std::vector<float> copy(samples, samples + batch);
        m_writerQueue.post([this, copy = std::move(copy)]() mutable { writeFrames(std::move(copy)); });
        return _frameCount >= m_maxFrames ? AppendOutcome::reachedCap : AppendOutcome::accepted;
    }
    _frameCount -= batch;
    _queuedBytes -= 4 * batch;
    _error = AudioSpoolException::writeFailed(AudioSpoolInternalError::backlogExceeded());
    return AppendOutcome::failed;
}

void AudioSpoolFile::writeFrames(std::vector<float> batch)
{
    const qint64 size = qint64(batch.size());
    if (m_writer && size > 0) {
        try {
            m_writer->write(batch.data(), size);
            // A bounded interval keeps the cost of fsync low while a power cut loses at most
            // about this much of the take.
            if (!m_sinceSync.isValid()) {
                m_sinceSync.start();
            } else if (m_sinceSync.hasExpired(syncIntervalMs)) {
                m_writer->sync();
                m_sinceSync.start();
            }
            Lock lock(m_stateLock);
            _framesWrittenToDisk += size;
        } catch (const AudioFileIOError &failure) {
            QString name;
            {
                Lock lock(m_stateLock);
                if (!_error)
                    _error = AudioSpoolException::writeFailed(failure.message());
                name = QFileInfo(_fileURL).fileName();
            }
            qCCritical(lcAudioSpoolFile, "Spool write failed for %s: %s", qUtf8Printable(name),
                       qUtf8Printable(failure.message()));
        } catch (const std::bad_alloc &) {
            Lock lock(m_stateLock);
            if (!_error)
                _error = AudioSpoolException::writeFailed(AudioSpoolInternalError::bufferAllocationFailed());
        }
    }
    Lock lock(m_stateLock);
    _queuedBytes -= 4 * size;
}

SegmentRecord AudioSpoolFile::rotateSegment(const std::optional<QString> &directory)
{
    {
        Lock lock(m_stateLock);
        _rotating = true;
    }
    {
        Lock lock(m_stateLock);
        _sealed = true;
    }
    setWriter(nullptr);

    SegmentRecord record;
    QString stem;
    QString currentFolder;
    {
        Lock lock(m_stateLock);
        const qint64 written = _framesWrittenToDisk;
        record = {_segmentIndex, _fileURL, {_segmentBaseFrame, _segmentBaseFrame + written}, _frameCount};
        stem = _sessionStem;
        currentFolder = QFileInfo(_fileURL).absolutePath();
    }
    const QString folder = directory ? *directory : currentFolder;
    const QString next = QDir(folder).absoluteFilePath(segmentFileName(stem, record.index + 1));

    std::unique_ptr<AudioFileWriter> writer;
    QString failure;
    markLive(next);
    if (!QDir().mkpath(folder)) {
        failure = QStringLiteral("The folder “%1” couldn’t be created.").arg(QFileInfo(folder).fileName());
    } else {
        try {
            writer = m_io->createCaf(next, sampleRate, 1);
        } catch (const AudioFileIOError &error) {
            failure = error.message();
        }
    }
    if (!writer) {
        markGone(next);
        {
            Lock lock(m_stateLock);
            _segments.push_back(record);
            _frameCount = 0;
            _framesWrittenToDisk = 0;
            _queuedBytes = 0;
            _memoizedSamples.reset();
            _segmentBaseFrame = record.frameRange.upper;
            _rotationBuffer.clear();
            _rotating = false;
        }
        qCCritical(lcAudioSpoolFile, "Failed to open next spool segment after %s: %s",
                   qUtf8Printable(QFileInfo(record.url).fileName()), qUtf8Printable(failure));
        throw AudioSpoolException::openFailed(failure);
    }

    setWriter(std::move(writer));
    qint64 flushed = 0;
    {
        Lock lock(m_stateLock);
        _segments.push_back(record);
        _frameCount = 0;
        _framesWrittenToDisk = 0;
        _sealed = false;
        _error.reset();
        _queuedBytes = 0;
        _memoizedSamples.reset();
        _fileURL = next;
        _segmentIndex = record.index + 1;
        _segmentBaseFrame = record.frameRange.upper;
        std::vector<float> buffered;
        buffered.swap(_rotationBuffer);
        flushed = qint64(buffered.size());
        if (flushed > 0) {
            _frameCount += flushed;
            _queuedBytes += 4 * flushed;
            m_writerQueue.post([this, buffered = std::move(buffered)]() mutable { writeFrames(std::move(buffered)); });
        }
        _rotating = false;
    }
    qCInfo(lcAudioSpoolFile, "Sealed spool segment %ld (%ld frames) → opened %s, flushed %ld rotation-buffered frames.",
           long(record.index), long(record.frameRange.length()), qUtf8Printable(QFileInfo(next).fileName()),
           long(flushed));
    return record;
}

void AudioSpoolFile::adoptSealedSegments(const QString &directory)
{
    std::vector<SegmentRecord> records;
    {
        Lock lock(m_stateLock);
        records = _segments;
    }
    const QString target = standardised(directory);
    QDir().mkpath(target);
    for (const SegmentRecord &record : records) {
        if (standardised(QFileInfo(record.url).absolutePath()) == target)
            continue;
        const QString name = QFileInfo(record.url).fileName();
        const QString destination = target + u'/' + name;
        // A file of the same name is replaced by the move itself (rename), so a move that fails
        // leaves it in place rather than losing it.
        QString failure;
        markLive(destination);
        if (moveFileAcrossVolumes(record.url, destination, &failure)) {
            markGone(record.url);
            {
                Lock lock(m_stateLock);
                for (SegmentRecord &stored : _segments) {
                    if (stored.index == record.index) {
                        stored.url = destination;
                        break;
                    }
                }
            }
            qCInfo(lcAudioSpoolFile, "Adopted sealed segment %s into %s.", qUtf8Printable(name),
                   qUtf8Printable(QFileInfo(target).fileName()));
        } else {
            markGone(destination);
            qCCritical(lcAudioSpoolFile, "Couldn't adopt sealed segment %s: %s. Leaving it at its original path.",
                       qUtf8Printable(name), qUtf8Printable(failure));
        }
    }
}

void AudioSpoolFile::discard()
{
    {
        Lock lock(m_stateLock);
        _sealed = true;
    }
    setWriter(nullptr);
    QString current;
    std::vector<SegmentRecord> records;
    bool relinquished = false;
    {
        Lock lock(m_stateLock);
        current = _fileURL;
        _memoizedSamples = std::vector<float>();
        _frameCount = 0;
        _framesWrittenToDisk = 0;
        _queuedBytes = 0;
        _segmentBaseFrame = 0;
        records.swap(_segments);
        relinquished = _relinquished;
    }
    if (!relinquished)
        removeFiles(current, records);
}

void AudioSpoolFile::markDelivered()
{
    QString current;
    {
        Lock lock(m_stateLock);
        if (_relinquished)
            return;
        current = _fileURL;
    }
    if (current.isEmpty() || !QFileInfo::exists(current))
        return;
    QFile marker(deliveredMarkerFor(current));
    if (!marker.open(QIODevice::WriteOnly))
        qCWarning(lcAudioSpoolFile, "Couldn't mark %s as delivered: %s", qUtf8Printable(QFileInfo(current).fileName()),
                  qUtf8Printable(marker.errorString()));
}

void AudioSpoolFile::removeFiles(const QString &current, const std::vector<SegmentRecord> &records)
{
    QFile::remove(current);
    QFile::remove(deliveredMarkerFor(current));
    markGone(current);
    for (const SegmentRecord &record : records) {
        QFile::remove(record.url);
        markGone(record.url);
    }
}

void AudioSpoolFile::sealAndClose()
{
    {
        Lock lock(m_stateLock);
        _sealed = true;
    }
    setWriter(nullptr);
}

void AudioSpoolFile::syncToDisk()
{
    m_writerQueue.sync([&] {
        if (!m_writer)
            return;
        try {
            m_writer->sync();
        } catch (const AudioFileIOError &) { // a failed write was reported already
        }
        m_sinceSync.start();
    });
}

bool AudioSpoolFile::moveCurrentFile(const QString &directory)
{
    bool moved = false;
    QString failure;
    // On the writer queue: no write runs meanwhile, and every queued one is in the file.
    m_writerQueue.sync([&] {
        if (m_writer) {
            try {
                m_writer->sync();
            } catch (const AudioFileIOError &) {
            }
            m_sinceSync.start();
        }
        QString current;
        {
            Lock lock(m_stateLock);
            current = _fileURL;
        }
        const QString target = standardised(QDir(directory).absoluteFilePath(QFileInfo(current).fileName()));
        if (target == standardised(current)) {
            moved = true;
            return;
        }
        if (!QDir().mkpath(directory)) {
            failure = QStringLiteral("The folder “%1” couldn’t be created.").arg(QFileInfo(directory).fileName());
            return;
        }
        // An open file keeps its writer across a rename: the take goes on in the new place.
        markLive(target);
        if (std::rename(QFile::encodeName(current).constData(), QFile::encodeName(target).constData()) == 0) {
            markGone(current);
            // A take marked delivered stays marked where it goes, or the next launch would offer it.
            if (QFileInfo::exists(deliveredMarkerFor(current)))
                std::rename(QFile::encodeName(deliveredMarkerFor(current)).constData(),
                            QFile::encodeName(deliveredMarkerFor(target)).constData());
            Lock lock(m_stateLock);
            _fileURL = target;
            moved = true;
            return;
        }
        if (errno != EXDEV) {
            markGone(target);
            failure = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        // Another file system: a copy of what is written so far, complete under its final name.
        markGone(target);
        const QString partial = QFileInfo(target).absolutePath() + QStringLiteral("/.") +
                                QFileInfo(target).fileName() + QStringLiteral(".partial");
        QFile::remove(partial);
        QFile in(current);
        if (!in.copy(partial) ||
            std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) != 0) {
            failure = in.error() != QFileDevice::NoError ? in.errorString()
                                                         : QString::fromLocal8Bit(std::strerror(errno));
            QFile::remove(partial);
        }
    });
    if (!failure.isNull())
        throw std::runtime_error(failure.toStdString());
    qCInfo(lcAudioSpoolFile, "%s the spool file %s into %s.", moved ? "Moved" : "Copied",
           qUtf8Printable(QFileInfo(fileUrl()).fileName()), qUtf8Printable(directory));
    return moved;
}

void AudioSpoolFile::relinquish()
{
    sealAndClose();
    Lock lock(m_stateLock);
    _relinquished = true;
    _segments.clear();
}

std::vector<float> AudioSpoolFile::readAllSamplesSync()
{
    sealAndClose();
    QString url;
    {
        Lock lock(m_stateLock);
        if (_memoizedSamples)
            return *_memoizedSamples;
        url = _fileURL;
    }
    std::vector<float> samples;
    try {
        samples = AudioFileLoader::loadSamplesSync(url, sampleRate, m_io);
    } catch (const std::exception &error) {
        throw AudioSpoolException::readBackFailed(describeError(error));
    }
    Lock lock(m_stateLock);
    _memoizedSamples = samples;
    return samples;
}

QCoro::Task<std::vector<float>> AudioSpoolFile::readAllSamples()
{
    auto self = shared_from_this();
    auto work = [self] { return self->readAllSamplesSync(); };
    auto task = runOnPool(std::move(work));
    auto result = co_await task;
    co_return result;
}

void AudioSpoolFile::validateSealedRange(FrameRange range, std::vector<SegmentRecord> &records) const
{
    if (range.upper < range.lower) // no frames can answer it; slicing would run backwards
        throw AudioSpoolException::rangeNotSealed(range);
    {
        Lock lock(m_stateLock);
        records = _segments;
    }
    std::erase_if(records,
                  [&](const SegmentRecord &r) { return r.frameRange.isEmpty() || !r.frameRange.overlaps(range); });
    std::sort(records.begin(), records.end(), [](const auto &a, const auto &b) { return a.index < b.index; });
    if (records.empty())
        throw AudioSpoolException::rangeNotSealed(range);
    if (range.lower < records.front().frameRange.lower || records.back().frameRange.upper < range.upper)
        throw AudioSpoolException::rangeNotSealed(range);
    for (size_t i = 1; i < records.size(); ++i) {
        if (records[i].frameRange.lower != records[i - 1].frameRange.upper)
            throw AudioSpoolException::rangeNotSealed(range);
    }
}

void AudioSpoolFile::appendSlice(std::vector<float> &out, const std::vector<float> &decoded,
                                 const SegmentRecord &record, FrameRange range)
{
    const qint64 expected = record.frameRange.length();
    if (qint64(decoded.size()) < expected)
        throw AudioSpoolException::segmentShortRead(record.index, expected, qint64(decoded.size()));
    const qint64 from = std::max(range.lower, record.frameRange.lower) - record.frameRange.lower;
    const qint64 to = std::min(record.frameRange.upper, range.upper) - record.frameRange.lower;
    out.insert(out.end(), decoded.begin() + from, decoded.begin() + to);
}

std::vector<float> AudioSpoolFile::readSealedFramesSync(FrameRange range)
{
    if (range.lower == range.upper)
        return {};
    std::vector<SegmentRecord> records;
    validateSealedRange(range, records);
    std::vector<float> out;
    out.reserve(size_t(range.length()));
    for (const SegmentRecord &record : records) {
        std::vector<float> decoded;
        try {
            decoded = AudioFileLoader::loadSamplesSync(record.url, sampleRate, m_io);
        } catch (const std::exception &error) {
            throw AudioSpoolException::readBackFailed(describeError(error));
        }
        appendSlice(out, decoded, record, range);
    }
    return out;
}

QCoro::Task<std::vector<float>> AudioSpoolFile::readSealedFrames(FrameRange range)
{
    if (range.lower == range.upper)
        co_return std::vector<float>();
    auto self = shared_from_this();
    std::vector<SegmentRecord> records;
    validateSealedRange(range, records);
    std::vector<float> out;
    out.reserve(size_t(range.length()));
    for (const SegmentRecord &record : records) {
        std::vector<float> decoded;
        try {
            auto work = [io = m_io, url = record.url] { return AudioFileLoader::loadSamplesSync(url, sampleRate, io); };
            auto task = runOnPool(std::move(work));
            decoded = co_await task;
        } catch (const std::exception &error) {
            throw AudioSpoolException::readBackFailed(describeError(error));
        }
        appendSlice(out, decoded, record, range);
    }
    co_return out;
}

qint64 AudioSpoolFile::frameCount() const
{
    Lock lock(m_stateLock);
    return _frameCount;
}

qint64 AudioSpoolFile::framesWrittenToDisk() const
{
    Lock lock(m_stateLock);
    return _framesWrittenToDisk;
}

qint64 AudioSpoolFile::segmentBaseFrame() const
{
    Lock lock(m_stateLock);
    return _segmentBaseFrame;
}

qint64 AudioSpoolFile::segmentIndex() const
{
    Lock lock(m_stateLock);
    return _segmentIndex;
}

QString AudioSpoolFile::fileUrl() const
{
    Lock lock(m_stateLock);
    return _fileURL;
}

QString AudioSpoolFile::sessionStem() const
{
    Lock lock(m_stateLock);
    return _sessionStem;
}

std::vector<SegmentRecord> AudioSpoolFile::segments() const
{
    Lock lock(m_stateLock);
    return _segments;
}

bool AudioSpoolFile::isSealed() const
{
    Lock lock(m_stateLock);
    return _sealed;
}

bool AudioSpoolFile::isRotating() const
{
    Lock lock(m_stateLock);
    return _rotating;
}

bool AudioSpoolFile::isRelinquished() const
{
    Lock lock(m_stateLock);
    return _relinquished;
}

std::optional<AudioSpoolException> AudioSpoolFile::error() const
{
    Lock lock(m_stateLock);
    return _error;
}

bool AudioSpoolFile::isLiveFile(const QString &path)
{
    std::lock_guard lock(g_liveMutex);
    return g_liveFiles.count(standardised(path)) > 0;
}

} // namespace quorvel
