#pragma once

#include <QObject>
#include <QVariantList>

#include <QtQml/qqmlregistration.h>
#include <optional>
#include <utility>

namespace quorvel {

/// Whether the long-session log keeps the newest chunk in view. The log follows while the end of
/// its content is at most 48 px below the visible area; scrolling further up stops it, and only the
/// bottom test or "Jump to latest" turns it on again. New content scrolls only while following, and
/// being shown for the first time scrolls nothing. The host may hand over an equal list again (it
/// re-reads its rows on every change of its own state); only a different list or count is new.
class AppendLogFollower : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool following READ following NOTIFY followingChanged)
    Q_PROPERTY(bool showsJumpPill READ showsJumpPill NOTIFY followingChanged)

public:
    static constexpr double bottomSlack = 48;

    using QObject::QObject;

    /// The bottom test: `contentBottom` is the padded content's bottom edge in the viewport's
    /// coordinates (content y + height − scroll offset).
    static bool isAtBottom(double contentBottom, double visibleHeight)
    {
        return contentBottom <= visibleHeight + bottomSlack;
    }

    bool following() const { return m_following; }
    bool showsJumpPill() const { return !m_following; }

    /// A new bottom-test value (after a scroll or a size change).
    Q_INVOKABLE void reportGeometry(double contentBottom, double visibleHeight);
    /// The host handed over rows and a count: true when they differ from the last ones (the view
    /// then shows them, and scrolls to the newest while `following`). The first call only sets
    /// the baseline: being shown scrolls nothing.
    Q_INVOKABLE bool acceptContent(const QVariantList &chunks, int completed);
    /// The pill: follow again; the view then scrolls to the newest.
    Q_INVOKABLE void jumpToLatest();

Q_SIGNALS:
    void followingChanged();

private:
    void setFollowing(bool value);
    bool m_following = true;
    std::optional<std::pair<QVariantList, int>> m_content;
};

} // namespace quorvel
