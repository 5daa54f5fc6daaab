#pragma once

#include <memory>
#include <mutex>

namespace quorvel {

/// A smart pointer read and replaced from several threads; each access holds a short lock.
/// (std::atomic<std::shared_ptr> in GCC 12's library loses references, so it is not used.)
template <typename Pointer> class SharedSlot
{
public:
    Pointer load() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void store(Pointer value)
    {
        Pointer old;
        {
            std::lock_guard lock(m_mutex);
            old = std::exchange(m_value, std::move(value));
        }
    }
    Pointer exchange(Pointer value)
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_value, std::move(value));
    }

private:
    mutable std::mutex m_mutex;
    Pointer m_value;
};

} // namespace quorvel
