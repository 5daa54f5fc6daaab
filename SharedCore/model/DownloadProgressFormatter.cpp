#include "SharedCore/model/DownloadProgressFormatter.h"

#include "SharedCore/model/ModelManifest.h"

#include <cmath>

namespace quorvel {

QString DownloadProgressFormatter::approximateSize(qint64 bytes)
{
    if (bytes > 999'999'999)
        return QString::asprintf("≈%.1f GB", double(bytes) / 1e9);
    // Whole tens of megabytes, halves rounded up (the count is never negative here).
    const qint64 tens = (std::max<qint64>(bytes, 0) + 5'000'000) / 10'000'000;
    return QStringLiteral("≈%1 MB").arg(tens * 10);
}

int DownloadProgressFormatter::percent(double fraction)
{
    if (std::isnan(fraction) || fraction >= 1.0)
        return 100;
    return int(std::round(std::max(fraction, 0.0) * 100.0));
}

QString DownloadProgressFormatter::aiModelProgressText(std::optional<double> fraction, qint64 bytes)
{
    const QString size = approximateSize(bytes);
    if (!fraction)
        return QStringLiteral("Downloading the AI model… (") + size + QLatin1Char(')');
    return QStringLiteral("Downloading the AI model… %1% (").arg(percent(*fraction)) + size + QLatin1Char(')');
}

QString DownloadProgressFormatter::speechModelProgressText(std::optional<double> fraction)
{
    const QString tail = QStringLiteral("(") + speechModelSize() + QStringLiteral(", first launch only)");
    if (!fraction)
        return QStringLiteral("Downloading the speech model… ") + tail;
    return QStringLiteral("Downloading the speech model… %1% ").arg(percent(*fraction)) + tail;
}

QString DownloadProgressFormatter::speechModelSize()
{
    return approximateSize(ModelManifest::parakeetSafetensors().totalBytes);
}

QString DownloadProgressFormatter::speakerModelSize()
{
    return approximateSize(ModelManifest::diarizerSegmentation().totalBytes +
                           ModelManifest::diarizerEmbedding().totalBytes);
}

} // namespace quorvel
