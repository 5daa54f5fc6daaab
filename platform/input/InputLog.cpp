#include "platform/input/InputLog.h"

QUORVEL_LOG(lcWayland, "Platform", "Wayland")
QUORVEL_LOG(lcPortal, "Platform", "Portal")
QUORVEL_LOG(lcX11Keys, "Platform", "X11Keys")
