#include "SharedCore/settings/SettingsLog.h"

QUORVEL_LOG(lcSettings, "SharedCore", "VostrimaneSettings")
