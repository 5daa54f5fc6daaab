#pragma once

#include <csignal>
#include <sys/resource.h>

namespace quorvel::testing {

/// A full disk for every file this process writes while it lives: a file-size limit of 0 fails
/// each write with EFBIG. Unlike a read-only folder it holds for root too, and needs no mount.
class FullDisk
{
public:
    /// `room`: the size a file may still grow to (a disk nearly full: small files fit).
    explicit FullDisk(rlim_t room = 0)
    {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limit = m_saved;
        limit.rlim_cur = room;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FullDisk()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

private:
    rlimit m_saved{};
    void (*m_oldHandler)(int) = nullptr;
};

} // namespace quorvel::testing
