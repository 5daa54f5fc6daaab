#pragma once

#include <QString>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace quorvel {

/// Read-only bytes of one keyboard blob: a memory-mapped file or an owned copy. Copies share the
/// bytes. Readers are little-endian and unaligned; callers check bounds first (`covers`).
class KeyboardBlob
{
public:
    KeyboardBlob();
    /// An owned copy of `size` bytes (exactly that many are allocated, so an over-read is caught
    /// by the address sanitizer).
    static KeyboardBlob fromBytes(const void *bytes, std::uint64_t size);
    static KeyboardBlob fromBytes(const QByteArray &bytes);
    /// Maps `path` read-only; absent with `error` set when it cannot be opened or mapped. An empty
    /// file gives an empty blob.
    static std::optional<KeyboardBlob> mapFile(const QString &path, QString *error = nullptr);

    const std::uint8_t *data() const { return m_data; }
    std::uint64_t size() const { return m_size; }
    /// True when [offset, offset + length) lies inside the blob (64-bit arithmetic, no overflow).
    bool covers(std::uint64_t offset, std::uint64_t length) const
    {
        return offset <= m_size && length <= m_size - offset;
    }

    std::uint8_t u8(std::uint64_t offset) const { return m_data[offset]; }
    std::uint16_t u16(std::uint64_t offset) const
    {
        return std::uint16_t(m_data[offset] | (std::uint16_t(m_data[offset + 1]) << 8));
    }
    std::uint32_t u32(std::uint64_t offset) const
    {
        return std::uint32_t(m_data[offset]) | (std::uint32_t(m_data[offset + 1]) << 8) |
               (std::uint32_t(m_data[offset + 2]) << 16) | (std::uint32_t(m_data[offset + 3]) << 24);
    }
    float f32(std::uint64_t offset) const
    {
        const std::uint32_t bits = u32(offset);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

private:
    std::shared_ptr<const void> m_owner;
    const std::uint8_t *m_data = nullptr;
    std::uint64_t m_size = 0;
};

} // namespace quorvel
