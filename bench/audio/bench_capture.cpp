// CPU cost of the capture path: 48 kHz stereo blocks of 4096 frames are converted to 16 kHz mono,
// spooled to a CAF file on disk (writer thread included) and metered, as the capture thread does.
// Prints the CPU time per second of audio, as a share of one core.

#include "SharedCore/audio/AudioEngine.h"
#include "platform/audio/SoxrConverter.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <sys/resource.h>

using namespace quorvel;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// Hands the benchmark's blocks to the engine's tap, as a capture thread would.
class BenchBackend : public CaptureBackend
{
public:
    CaptureBlockHandler handler;
    CaptureFormat format{48000, 2, true};
    bool running = false;
    std::optional<CaptureFormat> inputFormat() override { return format; }
    void installTap(qint64, const CaptureFormat &, CaptureBlockHandler h) override { handler = std::move(h); }
    void removeTap() override { handler = nullptr; }
    void prepare() override { }
    void start() override { running = true; }
    void stop() override { running = false; }
    void reset() override { }
    bool isRunning() const override { return running; }
    void setConfigurationChangeHandler(std::function<void()>) override { }
};

std::vector<float> speechLike(qint64 frames)
{
    // A few partials with a slow envelope: costs the converter what speech would.
    std::vector<float> block(size_t(frames * 2));
    for (qint64 i = 0; i < frames; ++i) {
        const double t = double(i) / 48000;
        const float v = float(0.2 * std::sin(2 * M_PI * 3 * t) *
                              (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 1330 * t) +
                               0.25 * std::sin(2 * M_PI * 3100 * t)));
        block[size_t(2 * i)] = v;
        block[size_t(2 * i + 1)] = v * 0.9f;
    }
    return block;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    const qint64 blockFrames = 4096;
    const qint64 blocks = qint64(seconds * 48000 / blockFrames);
    const double audioSeconds = double(blocks * blockFrames) / 48000;
    const std::vector<float> source = speechLike(48000 * 10);
    const qint64 sourceFrames = qint64(source.size() / 2);

    // Conversion alone.
    {
        auto converter = SoxrConverter::make({48000, 2, true}, {16000, 1, false});
        std::vector<float> out;
        const double before = cpuSeconds();
        for (qint64 b = 0; b < blocks; ++b) {
            out.clear();
            const qint64 at = (b * blockFrames) % (sourceFrames - blockFrames);
            converter->convert(source.data() + at * 2, blockFrames, out, nullptr);
        }
        const double cpu = cpuSeconds() - before;
        std::printf("conversion only:          %.4f %% of one core (%.3f s CPU for %.0f s of audio)\n",
                    100 * cpu / audioSeconds, cpu, audioSeconds);
    }

    // The whole capture path through the engine: conversion, spool, writer thread, meter.
    QTemporaryDir folder;
    auto backend = std::make_shared<BenchBackend>();
    AudioEngine::Environment env;
    env.makeBackend = [backend] { return backend; };
    env.makeConverter = &SoxrConverter::make;
    env.fileIO = SndfileAudioFileIO::shared();
    env.capacity = DiskHeadroom::systemCapacityReader();
    env.captureCeiling = [] { return qint64(172800000); };
    env.sleep = [](std::chrono::milliseconds) {};
    env.uptimeNanos = [] {
        return quint64(std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
    };
    AudioEngine engine(env);
    engine.setSpoolDirectoryOverride(folder.path());
    engine.startBlocking();
    const double before = cpuSeconds();
    for (qint64 b = 0; b < blocks; ++b) {
        const qint64 at = (b * blockFrames) % (sourceFrames - blockFrames);
        backend->handler(source.data() + at * 2, blockFrames, backend->format);
        if (b % 64 == 0)
            QCoreApplication::processEvents(); // level posts, as the main thread would take them
    }
    engine.stop(); // waits for every queued write
    const double cpu = cpuSeconds() - before;
    std::printf(
        "capture path (with spool): %.4f %% of one core (%.3f s CPU for %.0f s of audio, %lld frames on disk)\n",
        100 * cpu / audioSeconds, cpu, audioSeconds, static_cast<long long>(engine.framesWrittenToDisk()));
    std::printf("goal: under 1 %% of one core\n");
    return 0;
}
