#pragma once

#include "support/Logging.h"

// One category per component of the input layer.
QUORVEL_DECLARE_LOG(lcWayland)
QUORVEL_DECLARE_LOG(lcPortal)
QUORVEL_DECLARE_LOG(lcX11Keys)
