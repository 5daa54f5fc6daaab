#pragma once

#include "platform/audio/SampleRateConverter.h"

#include <vector>

struct soxr;

namespace quorvel {

/// libsoxr resampler (high quality) after a mix-down of all channels to mono.
class SoxrConverter : public SampleRateConverter
{
public:
    /// nullptr when the formats are unusable or the resampler cannot be made.
    static std::unique_ptr<SampleRateConverter> make(const CaptureFormat &input, const CaptureFormat &output);
    ~SoxrConverter() override;

    bool convert(const float *interleaved, qint64 frames, std::vector<float> &out, QString *error) override;
    CaptureFormat inputFormat() const override { return m_input; }
    void flush(std::vector<float> &out) override;

    /// Converts a whole signal at once (mono in, mono out).
    static std::vector<float> resampleMono(const std::vector<float> &samples, double fromRate, double toRate);

private:
    SoxrConverter(const CaptureFormat &input, double outputRate, soxr *handle);

    CaptureFormat m_input;
    double m_outputRate;
    soxr *m_handle;
    std::vector<float> m_mono;
};

} // namespace quorvel
