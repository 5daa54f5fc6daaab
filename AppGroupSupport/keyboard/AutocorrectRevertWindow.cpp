#include "AppGroupSupport/keyboard/AutocorrectRevertWindow.h"

namespace quorvel {

void AutocorrectRevertWindow::applied(const QString &original, const QString &replacement, const QString &anchor)
{
    m_armed = Armed{original, replacement, anchor};
}

void AutocorrectRevertWindow::caretMoved(const std::optional<QString> &anchor)
{
    if (m_armed && (!anchor || *anchor != m_armed->anchor))
        m_armed.reset();
}

AutocorrectRevertWindow::Outcome AutocorrectRevertWindow::backspaceTapped(const std::optional<QString> &anchor)
{
    Outcome outcome = Outcome::deleteOne();
    if (m_armed && anchor && *anchor == m_armed->anchor)
        outcome = Outcome::revert(m_armed->original, m_armed->replacement);
    m_armed.reset();
    return outcome;
}

} // namespace quorvel
