#include "AppGroupSupport/SharedVocabulary.h"

#include "AppGroupSupport/JsonList.h"

#include <QHash>

namespace quorvel {

const SharedVocabulary &SharedVocabulary::empty()
{
    static const SharedVocabulary vocabulary;
    return vocabulary;
}

QJsonObject SharedVocabulary::toJson() const
{
    return {{QStringLiteral("terms"), QJsonArray::fromStringList(terms)},
            {QStringLiteral("aliases"), recordsToJson(aliases)}};
}

SharedVocabulary SharedVocabulary::fromJson(const QJsonObject &object)
{
    return {json::requireStringArray(object, QStringLiteral("terms")),
            recordsFromJson<SharedVocabularyAlias>(json::requireArray(object, QStringLiteral("aliases")))};
}

size_t qHash(const SharedVocabulary &vocabulary, size_t seed)
{
    seed = qHashMulti(seed, vocabulary.terms.size());
    for (const auto &term : vocabulary.terms)
        seed = qHashMulti(seed, term);
    seed = qHashMulti(seed, vocabulary.aliases.size());
    for (const auto &alias : vocabulary.aliases)
        seed = qHashMulti(seed, alias.alias, alias.replacement);
    return seed;
}

} // namespace quorvel
