#include "SharedCore/history/TranscriptHistory.h"

#include "platform/defaults/UserDefaults.h"

namespace quorvel {

TranscriptHistory &TranscriptHistory::shared()
{
    // The expiry is the settings' "Vostrimane.historyExpiryDays" (an integer, 7 when absent or of
    // another type), which the settings store in the same standard suite.
    static TranscriptHistory *history = new TranscriptHistory(UserDefaults::standard(), [] {
        return UserDefaults::standard().integer(QStringLiteral("Vostrimane.historyExpiryDays")).value_or(7);
    });
    return *history;
}

} // namespace quorvel
