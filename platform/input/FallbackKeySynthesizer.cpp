#include "platform/input/FallbackKeySynthesizer.h"

namespace quorvel {

FallbackKeySynthesizer::FallbackKeySynthesizer(QList<Way> ways)
    : m_ways(std::move(ways))
{ }

KeySynthesizer *FallbackKeySynthesizer::first()
{
    for (const Way &way : std::as_const(m_ways)) {
        if (way.keys && way.keys->isAvailable())
            return way.keys.get();
    }
    return nullptr;
}

bool FallbackKeySynthesizer::isAvailable()
{
    return first() != nullptr;
}

bool FallbackKeySynthesizer::postPasteChord(bool withShift)
{
    KeySynthesizer *keys = first();
    return keys && keys->postPasteChord(withShift);
}

bool FallbackKeySynthesizer::postPasteKeys(PasteKeys keys)
{
    KeySynthesizer *way = first();
    return way && way->postPasteKeys(keys);
}

quint32 FallbackKeySynthesizer::keyCodeForV()
{
    KeySynthesizer *keys = first();
    return keys ? keys->keyCodeForV() : 55;
}

} // namespace quorvel
