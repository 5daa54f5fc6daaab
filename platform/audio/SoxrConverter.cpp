#include "platform/audio/SoxrConverter.h"

#include <soxr.h>

#include <cmath>

namespace quorvel {

std::unique_ptr<SampleRateConverter> SoxrConverter::make(const CaptureFormat &input, const CaptureFormat &output)
{
    if (!(input.sampleRate > 0) || input.channelCount <= 0 || !(output.sampleRate > 0) || output.channelCount != 1)
        return nullptr;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t handle = soxr_create(input.sampleRate, output.sampleRate, 1, &error, &io, &quality, nullptr);
    if (error || !handle)
        return nullptr;
    return std::unique_ptr<SampleRateConverter>(new SoxrConverter(input, output.sampleRate, handle));
}

SoxrConverter::SoxrConverter(const CaptureFormat &input, double outputRate, soxr *handle)
    : m_input(input)
    , m_outputRate(outputRate)
    , m_handle(handle)
{ }

SoxrConverter::~SoxrConverter()
{
    soxr_delete(m_handle);
}

bool SoxrConverter::convert(const float *interleaved, qint64 frames, std::vector<float> &out, QString *error)
{
    if (frames <= 0)
        return true;
    const int channels = m_input.channelCount;
    const float *mono = interleaved;
    if (channels > 1) {
        m_mono.resize(size_t(frames));
        const float scale = 1.0f / float(channels);
        for (qint64 i = 0; i < frames; ++i) {
            const float *frame = interleaved + i * channels;
            float sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += frame[c];
            m_mono[size_t(i)] = sum * scale;
        }
        mono = m_mono.data();
    }
    const size_t capacity = size_t(std::ceil(double(frames) * m_outputRate / m_input.sampleRate)) + 16;
    const size_t old = out.size();
    out.resize(old + capacity);
    size_t consumed = 0;
    size_t produced = 0;
    const soxr_error_t failure =
        soxr_process(m_handle, mono, size_t(frames), &consumed, out.data() + old, capacity, &produced);
    if (failure) {
        out.resize(old);
        if (error)
            *error = QString::fromUtf8(failure);
        return false;
    }
    out.resize(old + produced);
    return true;
}

void SoxrConverter::flush(std::vector<float> &out)
{
    for (;;) {
        const size_t old = out.size();
        out.resize(old + 1024);
        size_t produced = 0;
        if (soxr_process(m_handle, nullptr, 0, nullptr, out.data() + old, 1024, &produced)) {
            out.resize(old);
            return;
        }
        out.resize(old + produced);
        if (produced == 0)
            return;
    }
}

std::vector<float> SoxrConverter::resampleMono(const std::vector<float> &samples, double fromRate, double toRate)
{
    if (fromRate == toRate || samples.empty())
        return samples;
    std::vector<float> out(size_t(std::ceil(double(samples.size()) * toRate / fromRate)) + 16);
    size_t produced = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_oneshot(fromRate, toRate, 1, samples.data(), samples.size(), nullptr, out.data(), out.size(), &produced, &io,
                 &quality, nullptr);
    out.resize(produced);
    return out;
}

} // namespace quorvel
