#pragma once

#include <QString>

namespace quorvel {

/// The release-notes store. Version texts are compared here, so that every "newer" in the
/// application means the same thing.
class ChangelogStore
{
public:
    /// -1 when `a` is older than `b`, 0 when they are equal, 1 when `a` is newer. Dot-separated
    /// decimal parts; an empty part is dropped, a part that is not a whole number counts as 0 and a
    /// missing part as 0, so "1.2" equals "1.2.0" and "1.10" is newer than "1.9".
    static int compareVersions(const QString &a, const QString &b);
};

} // namespace quorvel
