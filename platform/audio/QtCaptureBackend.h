#pragma once

#include "platform/audio/CaptureBackend.h"

#include <QThread>

#include <memory>

namespace quorvel {

class QtCaptureWorker;

/// Capture from the default input through Qt Multimedia (PulseAudio or PipeWire). The audio source
/// lives on a capture thread of its own, which also calls the tap handler, so nothing on that path
/// waits for the caller's thread. Device changes are watched through QMediaDevices.
class QtCaptureBackend : public CaptureBackend
{
public:
    QtCaptureBackend();
    ~QtCaptureBackend() override;

    /// Touches the device list once on the calling (main) thread, so that the sound server
    /// connection and its change notifications belong to a thread that lives as long as the process.
    static void prepareDeviceList();

    std::optional<CaptureFormat> inputFormat() override;
    void installTap(qint64 bufferFrames, const CaptureFormat &format, CaptureBlockHandler handler) override;
    void removeTap() override;
    void prepare() override;
    void start() override;
    void stop() override;
    void reset() override;
    bool isRunning() const override;
    void setConfigurationChangeHandler(std::function<void()> handler) override;

private:
    void onWorker(const std::function<void()> &work);

    QThread m_thread;
    QtCaptureWorker *m_worker = nullptr;
};

} // namespace quorvel
