#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace quorvel::inference {

/// An uninitialised, 64-byte aligned array. Pages that are never written are never made resident,
/// so a large cache costs only what it holds.
template <typename T> class AlignedBuffer
{
public:
    AlignedBuffer() = default;
    explicit AlignedBuffer(std::size_t count) { resize(count); }
    ~AlignedBuffer() { std::free(m_data); }
    AlignedBuffer(AlignedBuffer &&other) noexcept
        : m_data(std::exchange(other.m_data, nullptr))
        , m_size(std::exchange(other.m_size, 0))
    { }
    AlignedBuffer &operator=(AlignedBuffer &&other) noexcept
    {
        if (this != &other) {
            std::free(m_data);
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
        }
        return *this;
    }
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;

    /// Discards the contents. With `hugePages`, a large buffer starts on a 2 MiB boundary and asks
    /// for transparent huge pages: weights streamed once per token then cost a fraction of the TLB
    /// misses, and the hardware prefetcher is not stopped at every 4 KiB page. Only for buffers that
    /// are written in full (a huge page is resident as a whole on its first write).
    void resize(std::size_t count, bool hugePages = false)
    {
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        if (count == 0)
            return;
        const std::size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
        const bool huge = hugePages && bytes >= kHugePage;
        m_data = static_cast<T *>(std::aligned_alloc(huge ? kHugePage : 64, bytes));
        if (!m_data)
            throw std::bad_alloc();
        // Whole huge pages only: a partial one at the end would be made resident past the buffer.
        // Advice only, so a failure is harmless.
        if (huge)
            ::madvise(m_data, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
        m_size = count;
    }

    T *data() { return m_data; }
    const T *data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t bytes() const { return m_size * sizeof(T); }
    bool empty() const { return m_size == 0; }
    T &operator[](std::size_t i) { return m_data[i]; }
    const T &operator[](std::size_t i) const { return m_data[i]; }

private:
    static constexpr std::size_t kHugePage = std::size_t(2) << 20;

    T *m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace quorvel::inference
