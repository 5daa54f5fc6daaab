#include "platform/audio/QtCaptureBackend.h"

#include "platform/audio/PlatformException.h"

#include "support/Logging.h"
#include <QAudioDevice>
#include <QAudioSource>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QMutex>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

QUORVEL_LOG(lcCaptureBackend, "platform", "QtCaptureBackend")

namespace quorvel {

namespace {
PlatformException captureException(const QString &reason)
{
    return PlatformException(QStringLiteral("CaptureBackendException"), reason);
}
} // namespace

/// The device Qt's audio source writes captured bytes into, on the capture thread.
class CaptureSink : public QIODevice
{
public:
    explicit CaptureSink(std::function<void(const char *, qint64)> consume)
        : m_consume(std::move(consume))
    { }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return 0; }
    qint64 writeData(const char *data, qint64 size) override
    {
        m_consume(data, size);
        return size;
    }

private:
    std::function<void(const char *, qint64)> m_consume;
};

/// Owns the audio source; every member is touched on the capture thread only.
class QtCaptureWorker : public QObject
{
public:
    struct Tap {
        qint64 frames = 4096;
        CaptureFormat format;
        CaptureBlockHandler handler;
    };

    void setUp()
    {
        m_devices = new QMediaDevices(this);
        QObject::connect(m_devices, &QMediaDevices::audioInputsChanged, this, [this] { inputsChanged(); });
        // Qt does not announce every change of the default input (a device that vanishes while
        // the server moves our stream elsewhere goes unannounced), so it is also looked at twice
        // a second while someone listens.
        m_poll = new QTimer(this);
        m_poll->setInterval(500);
        QObject::connect(m_poll, &QTimer::timeout, this, [this] { inputsChanged(); });
    }

    void installTap(Tap tap)
    {
        closeSource();
        m_tap = std::move(tap);
        if (m_running)
            openSource();
    }

    void removeTap()
    {
        closeSource();
        m_tap.reset();
    }

    void start()
    {
        if (m_running)
            return;
        m_running = true;
        if (m_tap) {
            try {
                openSource();
            } catch (...) {
                m_running = false;
                throw;
            }
        }
    }

    void stop()
    {
        closeSource();
        m_running = false;
    }

    bool running() const { return m_running.load(); }

    void setConfigurationChangeHandler(std::function<void()> handler)
    {
        QMutexLocker locker(&m_handlerMutex);
        if (handler)
            m_poll->start();
        else
            m_poll->stop();
        m_configChanged = std::move(handler);
        m_observedId = QMediaDevices::defaultAudioInput().id();
        m_observedFormat = QMediaDevices::defaultAudioInput().preferredFormat();
    }

private:
    void openSource()
    {
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull())
            throw captureException(QStringLiteral("No audio input device is available."));
        QAudioFormat format;
        format.setSampleRate(int(std::lround(m_tap->format.sampleRate)));
        format.setChannelCount(m_tap->format.channelCount);
        format.setSampleFormat(QAudioFormat::Float);
        if (!device.isFormatSupported(format))
            format.setSampleFormat(QAudioFormat::Int16);
        m_format = format;
        m_source = new QAudioSource(device, format, this);
        // Small fragments: the server hands audio over sooner, and less is in flight at a stop.
        m_source->setBufferSize(format.bytesForFrames(2048));
        QObject::connect(m_source, &QAudioSource::stateChanged, this, [this](QAudio::State state) {
            if (state == QAudio::StoppedState && m_source && m_source->error() != QAudio::NoError && m_running) {
                qCWarning(lcCaptureBackend) << "Audio input stopped with error" << m_source->error();
                notifyConfigurationChange();
            }
        });
        m_pending.clear();
        m_pendingOffset = 0;
        m_sink = new CaptureSink([this](const char *data, qint64 size) { consume(data, size); });
        m_sink->open(QIODevice::WriteOnly);
        m_source->start(m_sink);
        if (m_source->error() != QAudio::NoError) {
            const int code = int(m_source->error());
            delete m_source;
            m_source = nullptr;
            delete m_sink;
            m_sink = nullptr;
            throw captureException(QStringLiteral("The audio input could not be opened (error %1).").arg(code));
        }
        qCDebug(lcCaptureBackend) << "Capturing from" << device.description() << format;
    }

    void closeSource()
    {
        if (!m_source)
            return;
        QAudioSource *source = m_source;
        m_source = nullptr;
        source->stop();
        delete source;
        flushPartialBlock();
        delete m_sink;
        m_sink = nullptr;
    }

    void consume(const char *data, qint64 size)
    {
        if (!m_tap || size <= 0)
            return;
        const QByteArray bytes = QByteArray::fromRawData(data, int(size));
        const qint64 samples = bytes.size() / m_format.bytesPerSample();
        const size_t old = m_pending.size();
        m_pending.resize(old + size_t(samples));
        if (m_format.sampleFormat() == QAudioFormat::Float) {
            std::memcpy(m_pending.data() + old, bytes.constData(), size_t(samples) * sizeof(float));
        } else {
            const auto *in = reinterpret_cast<const qint16 *>(bytes.constData());
            for (qint64 i = 0; i < samples; ++i)
                m_pending[old + size_t(i)] = float(in[i]) / 32768.0f;
        }
        const size_t blockSamples = size_t(m_tap->frames) * size_t(m_tap->format.channelCount);
        while (m_pending.size() - m_pendingOffset >= blockSamples) {
            m_tap->handler(m_pending.data() + m_pendingOffset, m_tap->frames, m_tap->format);
            m_pendingOffset += blockSamples;
        }
        if (m_pendingOffset > 0) {
            m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(m_pendingOffset));
            m_pendingOffset = 0;
        }
    }

    void flushPartialBlock()
    {
        if (!m_tap || m_tap->format.channelCount <= 0)
            return;
        const qint64 frames = qint64(m_pending.size() - m_pendingOffset) / m_tap->format.channelCount;
        if (frames > 0)
            m_tap->handler(m_pending.data() + m_pendingOffset, frames, m_tap->format);
        m_pending.clear();
        m_pendingOffset = 0;
    }

    void inputsChanged()
    {
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        {
            QMutexLocker locker(&m_handlerMutex);
            if (device.id() == m_observedId && device.preferredFormat() == m_observedFormat)
                return;
            m_observedId = device.id();
            m_observedFormat = device.preferredFormat();
        }
        qCInfo(lcCaptureBackend) << "Default audio input is now" << device.id();
        notifyConfigurationChange();
    }

    void notifyConfigurationChange()
    {
        std::function<void()> handler;
        {
            QMutexLocker locker(&m_handlerMutex);
            handler = m_configChanged;
        }
        if (handler)
            handler();
    }

    QMediaDevices *m_devices = nullptr;
    QTimer *m_poll = nullptr;
    std::optional<Tap> m_tap;
    std::atomic<bool> m_running = false;
    QAudioSource *m_source = nullptr;
    CaptureSink *m_sink = nullptr;
    QAudioFormat m_format;
    std::vector<float> m_pending;
    size_t m_pendingOffset = 0;
    QMutex m_handlerMutex;
    std::function<void()> m_configChanged;
    QByteArray m_observedId;
    QAudioFormat m_observedFormat;
};

QtCaptureBackend::QtCaptureBackend()
{
    m_thread.setObjectName(QStringLiteral("com.quorvel.audio.capture"));
    m_worker = new QtCaptureWorker;
    m_worker->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start(QThread::TimeCriticalPriority);
    onWorker([this] { m_worker->setUp(); });
}

QtCaptureBackend::~QtCaptureBackend()
{
    onWorker([this] {
        m_worker->removeTap();
        m_worker->stop();
        delete m_worker;
        m_worker = nullptr;
    });
    m_thread.quit();
    m_thread.wait();
}

void QtCaptureBackend::prepareDeviceList()
{
    (void)QMediaDevices::audioInputs();
}

void QtCaptureBackend::onWorker(const std::function<void()> &work)
{
    if (QThread::currentThread() == &m_thread) {
        work();
        return;
    }
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        m_worker,
        [&] {
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
}

std::optional<CaptureFormat> QtCaptureBackend::inputFormat()
{
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return std::nullopt;
    const QAudioFormat preferred = device.preferredFormat();
    return CaptureFormat{double(preferred.sampleRate()), preferred.channelCount(), true};
}

void QtCaptureBackend::installTap(qint64 bufferFrames, const CaptureFormat &format, CaptureBlockHandler handler)
{
    if (format.sampleRate <= 0 || format.channelCount <= 0)
        throw captureException(QStringLiteral("Invalid capture format %1.").arg(format.description()));
    onWorker([&] { m_worker->installTap({bufferFrames, format, std::move(handler)}); });
}

void QtCaptureBackend::removeTap()
{
    onWorker([this] { m_worker->removeTap(); });
}

void QtCaptureBackend::prepare() { }

void QtCaptureBackend::start()
{
    onWorker([this] { m_worker->start(); });
}

void QtCaptureBackend::stop()
{
    onWorker([this] { m_worker->stop(); });
}

void QtCaptureBackend::reset()
{
    onWorker([this] { m_worker->stop(); });
}

bool QtCaptureBackend::isRunning() const
{
    return m_worker && m_worker->running();
}

void QtCaptureBackend::setConfigurationChangeHandler(std::function<void()> handler)
{
    onWorker([&] { m_worker->setConfigurationChangeHandler(std::move(handler)); });
}

} // namespace quorvel
