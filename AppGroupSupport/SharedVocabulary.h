#pragma once

#include "AppGroupSupport/SharedVocabularyAlias.h"

#include <QList>
#include <QStringList>

namespace quorvel {

/// The user's vocabulary as published to the app group for the companion keyboard.
struct SharedVocabulary {
    QStringList terms;
    QList<SharedVocabularyAlias> aliases;

    static const SharedVocabulary &empty();

    QJsonObject toJson() const;
    static SharedVocabulary fromJson(const QJsonObject &object);

    friend bool operator==(const SharedVocabulary &, const SharedVocabulary &) = default;
};

size_t qHash(const SharedVocabulary &vocabulary, size_t seed = 0);

} // namespace quorvel
