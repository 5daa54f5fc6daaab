#include "SharedCore/audio/DiskHeadroom.h"

#include "SharedCore/audio/AudioLog.h"
#include "platform/system/SystemInfo.h"

namespace quorvel {

QString errorDescription(DiskHeadroomError, const QString &path)
{
    return QStringLiteral("Couldn't read available disk space for the volume at ") + path + QStringLiteral(".");
}

namespace DiskHeadroom {

CapacityReader systemCapacityReader()
{
    return [](const QString &path) -> std::optional<qint64> { return systeminfo::availableCapacity(path); };
}

qint64 availableCapacity(const QString &path, const CapacityReader &reader)
{
    const std::optional<qint64> capacity = reader(path);
    if (!capacity)
        throw DiskHeadroomException(DiskHeadroomError::volumeCapacityUnavailable, path);
    return *capacity;
}

bool isLow(const QString &path, qint64 threshold, const CapacityReader &reader)
{
    try {
        return availableCapacity(path, reader) < threshold;
    } catch (const std::exception &error) {
        qCCritical(lcDiskHeadroom,
                   "Disk-headroom probe couldn't read capacity at %s: %s. Treating as NOT low (fail-safe).",
                   qUtf8Printable(path), qUtf8Printable(describeError(error)));
        return false;
    }
}

} // namespace DiskHeadroom

} // namespace quorvel
