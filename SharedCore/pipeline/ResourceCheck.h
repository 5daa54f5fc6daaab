#pragma once

#include "SharedCore/model/LLMModel.h"
#include "SharedCore/model/RemoteFile.h"

#include <QList>
#include <QString>

#include <optional>

namespace quorvel::pipeline {

/// The tier to load for a request on this machine, and the sentence that explains a change.
struct ResourceDecision {
    std::optional<LLMModel> model; ///< none: no tier fits, refinement stays off
    std::optional<QString> message;
    bool operator==(const ResourceDecision &) const = default;
};

/// Steps a Gemma or "Lite" request down to the first tier (Enhanced, Standard, Lite) whose memory
/// and free-storage needs this machine meets. `freeStorageGB` none: the probe had no answer, which
/// counts as enough. Other tiers are returned unchanged. GB is 2^30 bytes.
ResourceDecision checkLLMResources(LLMModel requested, std::optional<double> freeStorageGB, double ramGB);

/// True when every manifest file is present in `folder` with its size (sizes only; no digests): the
/// manifest's own, else the one the download recorded in the folder from the hub's list. Optional
/// files the record leaves out are not needed. An empty manifest, or a file of unknown size, gives
/// false.
bool modelFilesPresent(const QString &folder, const QList<RemoteFile> &manifest);

} // namespace quorvel::pipeline
