#pragma once

namespace quorvel {

/// Whether the desktop portal is on the session bus (or can be started there) and answers a
/// settings question within `timeoutMs`. Without a portal nothing is waited for; a portal that
/// hangs holds up the caller for `timeoutMs` at most.
bool desktopPortalAnswers(int timeoutMs);

/// Called before the application object exists: routes Qt's file dialogs through the file chooser
/// portal when a portal answers promptly and the user chose no platform theme of their own. Qt's
/// portal theme wraps the desktop's own theme, so only the file dialogs change; but it asks the
/// portal a question while the application object is made and waits for the answer, so a portal
/// that does not answer at once is not used. Without it the desktop's theme, or else Qt Quick's
/// own dialog, serves.
void preferPortalFileDialogs();

} // namespace quorvel
