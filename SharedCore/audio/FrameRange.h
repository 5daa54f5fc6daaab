#pragma once

#include <QString>
#include <QtGlobal>

namespace quorvel {

/// A half-open range of absolute frame numbers (16 kHz) of a recording: lower ..< upper.
struct FrameRange {
    qint64 lower = 0;
    qint64 upper = 0;

    qint64 length() const { return upper - lower; }
    bool isEmpty() const { return upper <= lower; }
    bool overlaps(const FrameRange &other) const { return lower < other.upper && other.lower < upper; }
    QString text() const { return QStringLiteral("%1..<%2").arg(lower).arg(upper); }
    bool operator==(const FrameRange &) const = default;
};

} // namespace quorvel
