#include "AppGroupSupport/AppGroupLog.h"

QUORVEL_LOG(lcAppGroup, "AppGroupSupport", "AppGroup")
