#pragma once

namespace quorvel::design {

/// Makes a disabled control read as disabled to assistive technology: Qt Quick 6.4 reports every
/// item enabled on the accessibility bus. Installs an accessibility factory once (idempotent);
/// every QML engine the application makes calls it through registerDesignModule.
void installAccessibleStates();

} // namespace quorvel::design
