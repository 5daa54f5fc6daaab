#include "SharedCore/history/TranscriptRewrite.h"

#include "support/Unicode.h"

namespace quorvel::TranscriptRewrite {

QString storedRefinedText(const QString &raw, const QString &delivered, bool modelRewrote)
{
    if (!modelRewrote)
        return {};
    const QString text = unicode::trimmed(delivered);
    if (text.isEmpty() || text == unicode::trimmed(raw))
        return {};
    return delivered;
}

bool isRewritten(const TranscriptEntry &entry)
{
    return !entry.refinedText.isEmpty() && !entry.refinedByUser;
}

TranscriptEntry withUserEdit(const TranscriptEntry &entry, const QString &text)
{
    TranscriptEntry edited = entry;
    if (!isRewritten(entry)) {
        // Back to the engine's own words: nothing is left of the correction.
        const bool unchanged = unicode::trimmed(text) == unicode::trimmed(entry.rawTranscript);
        edited.refinedByUser = !unchanged;
        edited.refinedText = unchanged ? QString() : text;
        return edited;
    }
    edited.refinedText = text;
    return edited;
}

QString styleTag(const TranscriptEntry &entry)
{
    if (isRewritten(entry))
        return displayName(entry.style);
    return entry.refinedByUser ? QStringLiteral("Edited") : QStringLiteral("Not rewritten");
}

} // namespace quorvel::TranscriptRewrite
