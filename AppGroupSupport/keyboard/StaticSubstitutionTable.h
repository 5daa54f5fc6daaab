#pragma once

#include <QSet>
#include <QString>

#include <optional>

namespace quorvel::StaticSubstitutionTable {

/// Fixed replacements for contractions typed without their apostrophe and a few spoken forms
/// ("dont" → "don't", "im" → "I'm", "gonna" → "going to"). A title-case typed word gets a
/// title-case replacement; every other shape gets the replacement as stored.
std::optional<QString> substitute(const QString &typed, const QSet<QString> &exemptions);

} // namespace quorvel::StaticSubstitutionTable
