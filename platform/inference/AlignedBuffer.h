#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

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

    /// Discards the contents.
    void resize(std::size_t count)
    {
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        if (count == 0)
            return;
        const std::size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
        m_data = static_cast<T *>(std::aligned_alloc(64, bytes));
        if (!m_data)
            throw std::bad_alloc();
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
    T *m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace quorvel::inference
