#pragma once

#include "watchcontract/WatchTranscriptStage.h"

#include <QList>

namespace quorvel {

/// Keeps the watch from showing a stale or repeated result: remembers the last `capacity`
/// (request, stage) pairs it admitted.
class ResultDedupeWindow
{
public:
    struct Entry {
        QString requestID;
        WatchTranscriptStage stage;
        bool isError;
        bool pendingRefinement;
    };

    /// `capacity` must be at least 1.
    explicit ResultDedupeWindow(qsizetype capacity);

    /// True when the result is to be shown; false for a duplicate or a stale one.
    bool accept(const QString &requestID, WatchTranscriptStage stage, bool isError, bool pendingRefinement);
    qsizetype count() const { return m_entries.size(); }
    qsizetype capacity() const { return m_capacity; }
    const QList<Entry> &entries() const { return m_entries; }

private:
    qsizetype m_capacity;
    QList<Entry> m_entries;
};

} // namespace quorvel
