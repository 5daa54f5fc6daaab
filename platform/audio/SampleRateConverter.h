#pragma once

#include "platform/audio/CaptureFormat.h"

#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <vector>

namespace quorvel {

/// Converts interleaved float blocks of one input format into mono float at the output rate. One
/// instance per capture keeps its filter state across blocks, so consecutive blocks join seamlessly.
class SampleRateConverter
{
public:
    virtual ~SampleRateConverter() = default;

    /// Appends the converted frames of `frames` input frames to `out`; returns false and sets
    /// `error` (possibly empty) when the conversion failed.
    virtual bool convert(const float *interleaved, qint64 frames, std::vector<float> &out, QString *error) = 0;
    virtual CaptureFormat inputFormat() const = 0;
    /// Appends what the filter still holds once the input has ended.
    virtual void flush(std::vector<float> &) { }
};

/// Makes a converter from `input` to `output` (mono); nullptr when that conversion is not possible.
using SampleRateConverterFactory =
    std::function<std::unique_ptr<SampleRateConverter>(const CaptureFormat &input, const CaptureFormat &output)>;

} // namespace quorvel
