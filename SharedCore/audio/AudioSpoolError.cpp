#include "SharedCore/audio/AudioSpoolError.h"

namespace quorvel {

QString errorDescription(AudioSpoolError code, const QString &inserted)
{
    switch (code) {
    case AudioSpoolError::openFailed:
        return QStringLiteral("Couldn't open the capture file on disk: ") + inserted;
    case AudioSpoolError::writeFailed:
        return QStringLiteral("Couldn't write captured audio to disk: ") + inserted;
    case AudioSpoolError::insufficientDiskSpace:
        return QStringLiteral("Not enough free disk space to record (") + inserted + QStringLiteral(" MB available).");
    case AudioSpoolError::readBackFailed:
        return QStringLiteral("Couldn't read the captured audio back from disk: ") + inserted;
    case AudioSpoolError::segmentNotSealed:
        return QStringLiteral("Requested audio segment ") + inserted + QStringLiteral(" has not been sealed yet.");
    case AudioSpoolError::rangeNotSealed:
        return QStringLiteral("Requested audio frame range ") + inserted +
               QStringLiteral(" is not fully sealed on disk.");
    case AudioSpoolError::segmentShortRead:
        return QStringLiteral("Audio segment ") + inserted + QStringLiteral(".");
    case AudioSpoolError::formatUnavailable:
        return QStringLiteral("Couldn't create the 16 kHz audio format for on-disk capture.");
    }
    return {};
}

AudioSpoolException AudioSpoolException::openFailed(const QString &underlying)
{
    return AudioSpoolException(AudioSpoolError::openFailed, underlying);
}

AudioSpoolException AudioSpoolException::writeFailed(const QString &underlying)
{
    return AudioSpoolException(AudioSpoolError::writeFailed, underlying);
}

AudioSpoolException AudioSpoolException::readBackFailed(const QString &underlying)
{
    return AudioSpoolException(AudioSpoolError::readBackFailed, underlying);
}

AudioSpoolException AudioSpoolException::insufficientDiskSpace(qint64 availableBytes)
{
    AudioSpoolException error(AudioSpoolError::insufficientDiskSpace, QString::number(availableBytes / 1000000));
    error.availableBytes = availableBytes;
    return error;
}

AudioSpoolException AudioSpoolException::segmentNotSealed(qint64 index)
{
    AudioSpoolException error(AudioSpoolError::segmentNotSealed, QString::number(index));
    error.index = index;
    return error;
}

AudioSpoolException AudioSpoolException::rangeNotSealed(FrameRange range)
{
    AudioSpoolException error(AudioSpoolError::rangeNotSealed, range.text());
    error.range = range;
    return error;
}

AudioSpoolException AudioSpoolException::segmentShortRead(qint64 index, qint64 expected, qint64 decoded)
{
    AudioSpoolException error(
        AudioSpoolError::segmentShortRead,
        QStringLiteral("%1 decoded %2 samples but should hold %3").arg(index).arg(decoded).arg(expected));
    error.index = index;
    error.expected = expected;
    error.decoded = decoded;
    return error;
}

AudioSpoolException AudioSpoolException::formatUnavailable()
{
    return AudioSpoolException(AudioSpoolError::formatUnavailable);
}

} // namespace quorvel
