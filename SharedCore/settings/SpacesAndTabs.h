#pragma once

#include <QString>

namespace quorvel {

/// `text` without spaces and tabs at either end; line breaks and other white space stay. Kept in
/// the bottom library so that prompts, vocabulary and the engines trim alike.
inline QString trimmedSpacesAndTabs(const QString &text)
{
    const auto isSpaceOrTab = [](QChar c) { return c == u' ' || c == u'\t'; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text[begin]))
        ++begin;
    while (end > begin && isSpaceOrTab(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace quorvel
