#include "SharedCore/model/TranscriptionEngine.h"

#include <array>

namespace quorvel {

namespace {
struct Row {
    TranscriptionEngine value;
    const char *raw;
    const char *displayName;
    const char *summary;
};
constexpr std::array<Row, 2> kRows{{
    {TranscriptionEngine::parakeet, "parakeet", "Parakeet",
     "Fastest and most accurate for English. Runs on this computer's processor. Covers 25 European languages "
     "with auto-detection."},
    {TranscriptionEngine::whisper, "whisper", "Whisper",
     "Widest language coverage (99 languages including Tamil, Hindi, Arabic). Higher latency and memory "
     "footprint."},
}};
} // namespace

QString rawValue(TranscriptionEngine engine)
{
    return QString::fromUtf8(rowFor(kRows, engine).raw);
}

QString displayName(TranscriptionEngine engine)
{
    return QString::fromUtf8(rowFor(kRows, engine).displayName);
}

QString summary(TranscriptionEngine engine)
{
    return QString::fromUtf8(rowFor(kRows, engine).summary);
}

template <> std::optional<TranscriptionEngine> fromRaw<TranscriptionEngine>(const QString &raw)
{
    return lookupRaw<TranscriptionEngine>(kRows, raw);
}

template <> QList<TranscriptionEngine> allCases<TranscriptionEngine>()
{
    return casesOf<TranscriptionEngine>(kRows);
}

} // namespace quorvel
