#pragma once

#include "platform/input/KeySynthesizer.h"
#include "platform/input/LatinKeyPositions.h"

#include <QByteArray>

typedef struct _XDisplay Display;

namespace quorvel {

/// The paste chord through the XTest extension, on its own display connection.
class X11KeySynthesizer : public KeySynthesizer
{
public:
    /// The key engraved with V, used when no key of the layout types "v" (plain "ru").
    static constexpr quint32 fallbackKeyCodeForV = latinkeys::keycodeOf('v');

    /// None when no display can be opened.
    static std::unique_ptr<X11KeySynthesizer> open(const QByteArray &displayName = {});
    ~X11KeySynthesizer() override;

    bool isAvailable() override;
    bool postPasteChord(bool withShift) override;
    bool postPasteKeys(PasteKeys keys) override;
    quint32 keyCodeForV() override;

private:
    explicit X11KeySynthesizer(Display *display);
    /// Takes in keyboard map changes that came since the last chord.
    void followKeyboardMap();
    Display *m_display;
};

} // namespace quorvel
