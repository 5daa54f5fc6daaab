#pragma once

#include "SharedCore/model/LLMModel.h"
#include "SharedCore/model/RemoteFile.h"

#include <QList>

#include <optional>

namespace quorvel {

/// A language-model tier fetched through the verifying downloader: repository, revision and files.
struct PinnedDownload {
    QString repo;
    QString revision;
    qint64 totalBytes = 0;
    QList<RemoteFile> files;

    friend bool operator==(const PinnedDownload &, const PinnedDownload &) = default;
};

/// The tier's manifest as a download; every tier has one.
std::optional<PinnedDownload> pinnedDownload(LLMModel model);

} // namespace quorvel
