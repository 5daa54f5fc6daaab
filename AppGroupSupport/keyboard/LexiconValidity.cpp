#include "AppGroupSupport/keyboard/LexiconValidity.h"

#include "AppGroupSupport/keyboard/DAWGDictionary.h"

namespace quorvel::LexiconValidity {

bool isIngestable(const QString &word, const DAWGDictionary *dawg, const QSet<QString> &userLexicon)
{
    const QString lowered = word.toLower();
    if (lowered.isEmpty())
        return false;
    if (userLexicon.contains(lowered))
        return true;
    return dawg && dawg->contains(lowered);
}

} // namespace quorvel::LexiconValidity
