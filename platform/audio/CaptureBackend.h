#pragma once

#include "platform/audio/CaptureFormat.h"

#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quorvel {

/// Called on the capture thread with each block of interleaved float frames.
using CaptureBlockHandler =
    std::function<void(const float *interleaved, qint64 frameCount, const CaptureFormat &format)>;

/// An error returned (not raised) by CaptureBackend::start.
class CaptureStartError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// One capture session on the default input device: the input format, a tap that receives blocks
/// on the capture thread, and start/stop. Calls that fail raise PlatformException (run them through
/// ExceptionCatchingBridge); start may also report CaptureStartError. A fresh instance is made for
/// every start attempt; a rebuild after a device change reuses the same one.
class CaptureBackend
{
public:
    virtual ~CaptureBackend() = default;

    /// The default input's format; none when there is no input device.
    virtual std::optional<CaptureFormat> inputFormat() = 0;
    /// Delivers blocks of about `bufferFrames` frames in `format` while the backend runs.
    virtual void installTap(qint64 bufferFrames, const CaptureFormat &format, CaptureBlockHandler handler) = 0;
    virtual void removeTap() = 0;
    virtual void prepare() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void reset() = 0;
    virtual bool isRunning() const = 0;
    /// Called (on any thread) when the input device or its format changed; an empty handler stops
    /// the observation.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

using CaptureBackendFactory = std::function<std::shared_ptr<CaptureBackend>()>;

} // namespace quorvel
