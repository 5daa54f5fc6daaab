#pragma once

#include <QString>

#include <optional>

namespace quorvel {

/// What a long session's final pass gives back: the finished text and, when the session could not
/// be given the requested structure, one sentence for the user.
struct FinalPassResult {
    QString text;
    std::optional<QString> note;
    bool operator==(const FinalPassResult &) const = default;
};

} // namespace quorvel
