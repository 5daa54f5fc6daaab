#include "AppGroupSupport/keyboard/KeyboardLogging.h"

QUORVEL_LOG(lcNgramTables, "AppGroupSupport", "NgramTables")
QUORVEL_LOG(lcPersonalNgramStore, "AppGroupSupport", "PersonalNgramStore")
QUORVEL_LOG(lcRejectedCorrectionStore, "AppGroupSupport", "RejectedCorrectionStore")
