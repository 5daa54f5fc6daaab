#include "SharedCore/coordinator/TakeRecovery.h"

#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/audio/AudioSpoolFile.h"
#include "SharedCore/coordinator/CoordinatorLog.h"
#include "SharedCore/longsession/SessionStore.h"
#include "platform/audio/AudioFileIO.h"
#include "support/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace quorvel::TakeRecovery {

namespace {

constexpr double kSampleRate = 16000.0;

/// Frames of a take file in capture's format; none when it cannot be read as one.
std::optional<qint64> readableFrames(AudioFileIO &io, const QString &file, QString *why)
{
    try {
        const std::unique_ptr<AudioFileReader> reader = io.open(file);
        if (!reader) {
            *why = QStringLiteral("it could not be opened");
            return std::nullopt;
        }
        if (reader->sampleRate() != kSampleRate || reader->channelCount() != 1) {
            *why = QStringLiteral("it is not audio in the recording format (%1 Hz, %2 channels)")
                       .arg(reader->sampleRate())
                       .arg(reader->channelCount());
            return std::nullopt;
        }
        // The header is kept current while a take records; the first block shows there is audio
        // behind it. (The launch must not read an hour of audio before the window shows.)
        std::vector<float> block(16384);
        const qint64 got = reader->read(block.data(), qint64(block.size()));
        if (got <= 0)
            return qint64(0);
        return std::max(got, reader->frameCount());
    } catch (const std::exception &error) {
        *why = QString::fromUtf8(error.what());
        return std::nullopt;
    }
}

} // namespace

std::optional<QString> keepTakeFile(SessionStore &store, const QString &file, const QString &style,
                                    const QDateTime &startedAt)
{
    SessionHandle handle;
    try {
        handle = store.createSession(style, startedAt);
    } catch (const std::exception &error) {
        qCCritical(lcDictationCoordinator).noquote()
            << QStringLiteral("Couldn't keep the unfinished take for recovery: %1").arg(describeError(error));
        return std::nullopt;
    }
    QString failure;
    if (!moveFileAcrossVolumes(file, handle.directoryURL + u'/' + QFileInfo(file).fileName(), &failure)) {
        qCCritical(lcDictationCoordinator).noquote()
            << QStringLiteral("Couldn't move the unfinished take's audio into the recovery store: %1").arg(failure);
        store.discardSession(handle);
        return std::nullopt;
    }
    return handle.directoryURL;
}

QString setAsideFolder()
{
    return AudioEngine::defaultSpoolDirectory() + QStringLiteral("/Set aside");
}

QString setAsideNotice(const QString &folder)
{
    return QStringLiteral("A recording from an earlier run was empty or damaged, so it couldn't be transcribed. Its "
                          "file was kept in %1.")
        .arg(QDir::toNativeSeparators(folder));
}

Leftover keepLeftoverTake(SessionStore &store, AudioFileIO &io, const QString &file, const QString &style,
                          const QDateTime &now, const QString &setAside)
{
    const QFileInfo info(file);
    const QString name = info.fileName();
    const QDateTime lastWrite = info.lastModified().toUTC();
    QString why;
    const std::optional<qint64> frames = readableFrames(io, file, &why);
    if (frames && *frames == 0)
        why = QStringLiteral("it holds no audio");

    if (frames && *frames > 0) {
        // The store's own limit for a session's audio: audio older than that it would sweep unheard.
        if (lastWrite.isValid() && double(lastWrite.msecsTo(now)) / 1000.0 > store.audioTTL()) {
            QFile::remove(file);
            qCInfo(lcDictationCoordinator).noquote()
                << QStringLiteral("Deleted the take %1 left by an earlier run: older than recovery keeps audio.")
                       .arg(name);
            return {Leftover::Outcome::expired, {}};
        }
        const QDateTime startedAt =
            (lastWrite.isValid() ? lastWrite : now).addMSecs(-qint64(double(*frames) * 1000.0 / kSampleRate));
        if (const std::optional<QString> session = keepTakeFile(store, file, style, startedAt)) {
            qCInfo(lcDictationCoordinator).noquote()
                << QStringLiteral("An earlier run ended during a take: kept its %1 s of audio for recovery in %2.")
                       .arg(double(*frames) / kSampleRate, 0, 'f', 1)
                       .arg(*session);
            return {Leftover::Outcome::kept, *session};
        }
        return {Leftover::Outcome::failed, {}};
    }

    QDir().mkpath(setAside);
    QString target = setAside + u'/' + name;
    if (QFileInfo::exists(target))
        target = setAside + u'/' + now.toString(QStringLiteral("yyyyMMdd-HHmmss-")) + name;
    QString failure;
    if (!QFileInfo(setAside).isDir() || !moveFileAcrossVolumes(file, target, &failure)) {
        qCCritical(lcDictationCoordinator).noquote()
            << QStringLiteral("The take %1 left by an earlier run can't be transcribed (%2) and couldn't be set aside: %3")
                   .arg(name, why, failure.isEmpty() ? QStringLiteral("no folder") : failure);
        return {Leftover::Outcome::failed, {}};
    }
    qCCritical(lcDictationCoordinator).noquote()
        << QStringLiteral("The take %1 left by an earlier run can't be transcribed (%2); set it aside in %3.")
               .arg(name, why, setAside);
    return {Leftover::Outcome::setAside, setAside};
}

} // namespace quorvel::TakeRecovery
