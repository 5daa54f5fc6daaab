#include "platform/input/FallbackKeySynthesizer.h"

#include "platform/input/InputLog.h"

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

bool FallbackKeySynthesizer::postThroughFirst(const std::function<bool(KeySynthesizer &)> &post)
{
    // A way that is there but cannot make these keys (XTest on a keymap without them, say) hands
    // them on to the next one.
    for (const Way &way : std::as_const(m_ways)) {
        if (!way.keys || !way.keys->isAvailable())
            continue;
        if (post(*way.keys))
            return true;
        qCWarning(lcWayland) << "The paste keys could not be made through" << way.name << "; trying the next way";
    }
    return false;
}

bool FallbackKeySynthesizer::postPasteChord(bool withShift)
{
    return postThroughFirst([withShift](KeySynthesizer &keys) { return keys.postPasteChord(withShift); });
}

bool FallbackKeySynthesizer::postPasteKeys(PasteKeys keys)
{
    return postThroughFirst([keys](KeySynthesizer &way) { return way.postPasteKeys(keys); });
}

quint32 FallbackKeySynthesizer::keyCodeForV()
{
    KeySynthesizer *keys = first();
    return keys ? keys->keyCodeForV() : 55;
}

} // namespace quorvel
