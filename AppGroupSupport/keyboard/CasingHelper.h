#pragma once

#include <QString>

#include <optional>

namespace quorvel::CasingHelper {

/// The letter case of a typed word.
enum class Shape { lowercase, titleCase, allCaps, mixedInterior };

Shape shape(const QString &text);
/// `word` re-cased like `typed`: unchanged for lower case, first character upper-cased for title
/// case, upper-cased for all caps; absent for a word mixed inside. An empty `word` stays empty.
std::optional<QString> apply(const QString &typed, const QString &word);
/// `word` with its first character (full mapping, which may give several) upper-cased.
QString upperFirst(const QString &word);

} // namespace quorvel::CasingHelper
