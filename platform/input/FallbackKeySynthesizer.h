#pragma once

#include "platform/input/KeySynthesizer.h"

#include <QList>
#include <QString>

#include <memory>

namespace quorvel {

/// Several ways of sending the paste keys in order of preference; the first that is available
/// at the moment of the paste sends them. Which one that was is kept for the status line.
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
    quint32 keyCodeForV() override;

    /// The name of the first available way; empty when none is.
    QString activeWay();

private:
    KeySynthesizer *first();
    QList<Way> m_ways;
};

} // namespace quorvel
