#include "app/SharedInstances.h"

#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"

namespace quorvel {

void wireSharedInstances()
{
    // The history expires entries by the settings' current choice, read at each purge.
    static auto *history = new TranscriptHistory(UserDefaults::standard(),
                                                 [] { return VostrimaneSettings::shared().historyExpiryDays(); });
    TranscriptHistory::setShared(history);
    // What a quit on a full disk could not write comes back now.
    history->restoreUnsavedCopies(TranscriptHistory::unsavedCopyFolders());
}

} // namespace quorvel
