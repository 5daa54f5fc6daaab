#include "platform/audio/AudioFileIO.h"

#include <QFile>

#include <sndfile.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

namespace {

class SndfileWriter : public AudioFileWriter
{
public:
    explicit SndfileWriter(SNDFILE *file)
        : m_file(file)
    { }
    ~SndfileWriter() override { sf_close(m_file); }

    void write(const float *samples, qint64 frames) override
    {
        const sf_count_t written = sf_writef_float(m_file, samples, frames);
        if (written != frames)
            throw AudioFileIOError(sf_error(m_file), QString::fromUtf8(sf_strerror(m_file)));
    }

    void sync() override { sf_write_sync(m_file); }

private:
    SNDFILE *m_file;
};

class SndfileReader : public AudioFileReader
{
public:
    SndfileReader(SNDFILE *file, const SF_INFO &info, int fd = -1)
        : m_file(file)
        , m_info(info)
        , m_fd(fd)
    { }
    ~SndfileReader() override
    {
        sf_close(m_file);
        if (m_fd >= 0)
            ::close(m_fd);
    }

    double sampleRate() const override { return m_info.samplerate; }
    int channelCount() const override { return m_info.channels; }
    qint64 frameCount() const override { return m_info.frames; }

    qint64 read(float *interleaved, qint64 frames) override
    {
        const sf_count_t got = sf_readf_float(m_file, interleaved, frames);
        const int status = sf_error(m_file);
        if (status != SF_ERR_NO_ERROR)
            throw AudioFileIOError(status, QString::fromUtf8(sf_strerror(m_file)));
        return got;
    }

private:
    SNDFILE *m_file;
    SF_INFO m_info;
    int m_fd; ///< ours to close, after the library is done with it
};

} // namespace

std::shared_ptr<AudioFileIO> SndfileAudioFileIO::shared()
{
    static const std::shared_ptr<AudioFileIO> instance = std::make_shared<SndfileAudioFileIO>();
    return instance;
}

std::unique_ptr<AudioFileWriter> SndfileAudioFileIO::createCaf(const QString &path, double sampleRate, int channels)
{
    SF_INFO info{};
    info.samplerate = int(sampleRate);
    info.channels = channels;
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        throw AudioFileIOError(sf_error(nullptr), QString::fromUtf8(sf_strerror(nullptr)));
    // Rewrite the header after every write so that an unclosed file stays readable after a crash.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return std::make_unique<SndfileWriter>(file);
}

std::unique_ptr<AudioFileReader> SndfileAudioFileIO::open(const QString &path)
{
    // Opened without blocking and checked before anything is read: a FIFO or a device named like
    // an audio file would otherwise block the reading thread for good.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw AudioFileIOError(SF_ERR_SYSTEM, QString::fromLocal8Bit(std::strerror(errno)));
    struct stat status {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw AudioFileIOError(SF_ERR_SYSTEM, QStringLiteral("not a regular file"));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SF_INFO info{};
    SNDFILE *file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!file) {
        ::close(fd);
        throw AudioFileIOError(sf_error(nullptr), QString::fromUtf8(sf_strerror(nullptr)));
    }
    return std::make_unique<SndfileReader>(file, info, fd);
}

} // namespace quorvel
