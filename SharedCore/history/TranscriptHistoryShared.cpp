#include "SharedCore/history/TranscriptHistory.h"

#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"

namespace quorvel {

TranscriptHistory &TranscriptHistory::shared()
{
    // Expiry follows the settings (reading it creates them when they do not exist yet).
    static TranscriptHistory *history = new TranscriptHistory(
        UserDefaults::standard(), [] { return VostrimaneSettings::shared().historyExpiryDays(); });
    return *history;
}

} // namespace quorvel
