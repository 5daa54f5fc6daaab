#pragma once

#include <QString>

#include <optional>

namespace quorvel::KeyboardResources {

/// The folder that holds the keyboard's shipped word lists and tables, found once on first use:
/// "resources/keyboard" beside the executable, then "../share/quorvel/resources/keyboard" above
/// it, then the one the build generated. Empty when none exists (an installation fault; every
/// resource then reads as absent).
QString directory();

/// The file `name`.`extension` in that folder, or absent when it is not there.
std::optional<QString> path(const QString &name, const QString &extension);

} // namespace quorvel::KeyboardResources
