#pragma once

// Tiny blobs made with the kbdblobs writers, and a few byte-level helpers for damaged ones.
#include "AppGroupSupport/keyboard/KeyboardBlob.h"
#include "tools/kbdblobs/BlobWriters.h"

#include <QByteArray>
#include <QString>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

using quorvel::KeyboardBlob;
namespace kb = quorvel::kbdblobs;

inline QByteArray bytes(const kb::Bytes &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
}

inline KeyboardBlob blob(const kb::Bytes &data)
{
    return KeyboardBlob::fromBytes(data.data(), data.size());
}

inline KeyboardBlob blob(const QByteArray &data)
{
    return KeyboardBlob::fromBytes(data);
}

/// Words ranked by their position (1, 2, …).
inline kb::Bytes dawg(std::initializer_list<const char *> words)
{
    std::vector<std::pair<std::string, std::uint32_t>> ranked;
    std::uint32_t rank = 1;
    for (const char *word : words)
        ranked.emplace_back(word, rank++);
    return kb::buildDawg(ranked);
}

inline void putU32(QByteArray &out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.append(char(value >> shift));
}

inline void putU16(QByteArray &out, std::uint16_t value)
{
    out.append(char(value & 0xFF));
    out.append(char(value >> 8));
}

inline void setU32(QByteArray &data, qsizetype at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        data[at + i] = char(value >> (8 * i));
}

inline void setU16(QByteArray &data, qsizetype at, std::uint16_t value)
{
    data[at] = char(value & 0xFF);
    data[at + 1] = char(value >> 8);
}

} // namespace fixtures
