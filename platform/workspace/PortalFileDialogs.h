#pragma once

#include <optional>

namespace quorvel {

/// The version of the desktop's file chooser portal on the session bus, or nothing when no portal
/// answers within `timeoutMs` (no bus, no portal, or a portal without a file chooser).
std::optional<unsigned> fileChooserPortalVersion(int timeoutMs);

/// Called before the application object exists: routes Qt's file dialogs through the file chooser
/// portal when one answers and the user chose no platform theme of their own. Qt's portal theme
/// wraps the desktop's own theme, so only the file dialogs change. Without a portal the desktop's
/// theme, or else Qt Quick's own dialog, serves.
void preferPortalFileDialogs();

} // namespace quorvel
