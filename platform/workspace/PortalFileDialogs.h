#pragma once

namespace quorvel {

/// Whether the desktop portal is on the session bus or can be started there, as the bus itself
/// says (the portal is not asked, so a portal that hangs cannot hold up the caller).
bool desktopPortalOnBus();

/// Called before the application object exists: routes Qt's file dialogs through the file chooser
/// portal when a portal is on the bus and the user chose no platform theme of their own. Qt's
/// portal theme wraps the desktop's own theme and asks the portal's version without waiting, so
/// only the file dialogs change, and only once the portal answered. Without a portal the
/// desktop's theme, or else Qt Quick's own dialog, serves.
void preferPortalFileDialogs();

} // namespace quorvel
