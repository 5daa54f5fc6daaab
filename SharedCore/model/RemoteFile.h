#pragma once

#include <QString>

#include <optional>

namespace quorvel {

/// One file of a pinned model download: its path inside the repository and, where known, its exact
/// byte count and digests: the SHA-256 (64 lower-case hex digits) and, for files the hub keeps in
/// git itself, the git blob id (40 lower-case hex digits). Both come from the hub's file list at the
/// pinned commit or from the compiled table; a file with neither can never count as verified.
struct RemoteFile {
    QString path;
    std::optional<qint64> size;
    std::optional<QString> sha256;
    std::optional<QString> gitBlobId = std::nullopt;
    /// Fetched when the repository has it; a set without it is still complete.
    bool optional = false;

    bool isVerifiable() const { return size.has_value() && (sha256.has_value() || gitBlobId.has_value()); }
    friend bool operator==(const RemoteFile &, const RemoteFile &) = default;
};

} // namespace quorvel
