#include "SharedCore/historyui/AppendLogFollower.h"

namespace quorvel {

void AppendLogFollower::reportGeometry(double contentBottom, double visibleHeight)
{
    setFollowing(isAtBottom(contentBottom, visibleHeight));
}

bool AppendLogFollower::acceptContent(const QVariantList &chunks, int completed)
{
    const bool first = !m_content;
    if (!first && m_content->first == chunks && m_content->second == completed)
        return false;
    m_content = std::pair{chunks, completed};
    return !first;
}

void AppendLogFollower::jumpToLatest()
{
    setFollowing(true);
}

void AppendLogFollower::setFollowing(bool value)
{
    if (value == m_following)
        return;
    m_following = value;
    Q_EMIT followingChanged();
}

} // namespace quorvel
