#include "watchcontract/ResultDedupeWindow.h"

#include "SharedCore/history/CanonicalText.h"

#include <QtGlobal>

namespace quorvel {

ResultDedupeWindow::ResultDedupeWindow(qsizetype capacity)
    : m_capacity(capacity)
{
    if (capacity < 1)
        qFatal("ResultDedupeWindow needs a capacity of at least 1 (got %lld)", static_cast<long long>(capacity));
}

bool ResultDedupeWindow::accept(const QString &requestID, WatchTranscriptStage stage, bool isError,
                                bool pendingRefinement)
{
    for (Entry &entry : m_entries) {
        if (entry.stage != stage || !canonicalText::equal(entry.requestID, requestID))
            continue;
        if (entry.isError && !isError) {
            // A success replaces an earlier failure of the same stage.
            entry.isError = false;
            entry.pendingRefinement = pendingRefinement;
            return true;
        }
        if (entry.stage == WatchTranscriptStage::final_ && entry.pendingRefinement && !isError && !pendingRefinement) {
            // The refined final text follows the unrefined one.
            entry.pendingRefinement = false;
            return true;
        }
        return false;
    }
    if (stage == WatchTranscriptStage::interim) {
        for (const Entry &entry : m_entries)
            if (entry.stage == WatchTranscriptStage::final_ && !entry.isError &&
                canonicalText::equal(entry.requestID, requestID))
                return false; // an interim text after the final one is stale
    }
    m_entries.append({requestID, stage, isError, pendingRefinement});
    while (m_entries.size() > m_capacity)
        m_entries.removeFirst();
    return true;
}

} // namespace quorvel
