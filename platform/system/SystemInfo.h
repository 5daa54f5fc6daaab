#pragma once

#include <QString>

#include <cstdint>
#include <stdexcept>

namespace quorvel::systeminfo {

/// Thrown when a volume's capacity cannot be read (for example, the path does not exist).
class CapacityError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Installed physical memory in bytes.
std::uint64_t physicalMemory();
/// Bytes available to this user on the volume that holds `path`; throws CapacityError when the
/// path does not exist or the volume cannot be read.
std::int64_t availableCapacity(const QString &path);
/// "1.0 (1)": the marketing version and the build number.
QString buildString();
QString marketingVersion();
QString buildNumber();
/// True when the machine reports a power-saving profile.
bool isLowPowerModeEnabled();
/// True when a thermal zone runs at or above its hot/critical trip point ("serious or critical").
bool isThermalStateSeriousOrCritical();
/// Where the application's folders live ("Application Support"): ~/.local/share.
QString applicationSupportDirectory();
/// The app-group container ~/.local/share/group.com.quorvel, created on demand.
QString appGroupContainer();

/// Test seam: the sysfs root that power and thermal state are read from ("/sys" normally).
void setSysfsRootForTesting(const QString &root);

} // namespace quorvel::systeminfo
