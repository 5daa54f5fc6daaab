#pragma once

#include <QList>
#include <QString>

#include <string>

namespace quorvel::KeyboardText {

/// The Unicode scalars of `text` (an unpaired surrogate reads as U+FFFD).
inline std::u32string scalars(const QString &text)
{
    const QList<uint> ucs4 = text.toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

} // namespace quorvel::KeyboardText
