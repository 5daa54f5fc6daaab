#include "platform/audio/CaptureFormat.h"

#include <charconv>

namespace quorvel {

QString formatSampleRate(double rate)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, rate);
    QString text = QString::fromLatin1(buffer, int(result.ptr - buffer));
    if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'n'))
        text += QStringLiteral(".0");
    return text;
}

QString CaptureFormat::description() const
{
    return QStringLiteral("<%1 Hz, %2 ch, Float32, %3>")
        .arg(formatSampleRate(sampleRate))
        .arg(channelCount)
        .arg(interleaved ? QStringLiteral("interleaved") : QStringLiteral("deinterleaved"));
}

} // namespace quorvel
