#pragma once

#include <QString>

#include <optional>

namespace quorvel {

/// Short status texts for model downloads.
class DownloadProgressFormatter
{
public:
    /// "≈3.6 GB" from 10^9 bytes up; below that megabytes rounded to a multiple of ten ("≈480 MB").
    static QString approximateSize(qint64 bytes);
    /// "Downloading the AI model… 42% (≈3.6 GB)", without the percentage when the fraction is unknown.
    static QString aiModelProgressText(std::optional<double> fraction, qint64 bytes);
    static QString speechModelProgressText(std::optional<double> fraction);
    /// The approximate size of the speech model set and of the speaker-separation set, from their
    /// manifests: the one source every text that names them uses.
    static QString speechModelSize();
    static QString speakerModelSize();
    /// The whole percentage shown for a fraction: 100 from 1 up (or for NaN), halves away from zero.
    static int percent(double fraction);
};

} // namespace quorvel
