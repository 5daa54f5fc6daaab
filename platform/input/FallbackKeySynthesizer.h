#pragma once

#include "platform/input/KeySynthesizer.h"

#include <QList>
#include <QString>
#include <functional>

#include <memory>

namespace quorvel {

/// Several ways of sending the paste keys in order of preference; the first that is available
/// at the moment of the paste and can make the keys sends them.
class FallbackKeySynthesizer : public KeySynthesizer
{
public:
    struct Way {
        QString name;
        std::shared_ptr<KeySynthesizer> keys;
    };

    explicit FallbackKeySynthesizer(QList<Way> ways);

    bool isAvailable() override;
    bool postPasteChord(bool withShift) override;
    bool postPasteKeys(PasteKeys keys) override;
    quint32 keyCodeForV() override;

private:
    KeySynthesizer *first();
    bool postThroughFirst(const std::function<bool(KeySynthesizer &)> &post);
    QList<Way> m_ways;
};

} // namespace quorvel
