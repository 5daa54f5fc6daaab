#pragma once

#include "SharedCore/model/ModelManifestDigests.h"
#include "SharedCore/model/RemoteFile.h"

#include <QList>

namespace quorvel {

/// The files of a model fetched through the verifying downloader, at its pinned revision.
///
/// The entries name the files; their sizes and digests come from the model hub's file list at the
/// pinned commit when the set is downloaded, or from the compiled table where it has them (the
/// downloader checks the two agree). `totalBytes` is the approximate total shown before that.
struct ModelManifest {
    QString repo;
    QString revision;
    qint64 totalBytes = 0;
    QList<RemoteFile> entries;

    static const ModelManifest &parakeet();
    /// The Parakeet set the Linux speech toolkit runs (config.json, model.safetensors).
    static const ModelManifest &parakeetSafetensors();
    static const ModelManifest &diarizer();
    /// The Linux diarizer's two checkpoints, each downloaded into its own subfolder.
    static const ModelManifest &diarizerSegmentation();
    static const ModelManifest &diarizerEmbedding();
    static const ModelManifest &gemma4E2B();
    static const ModelManifest &gemma4E4B();
    static const ModelManifest &qwen25_1_5B();
    static const ModelManifest &qwen3_0_6B();
    static const ModelManifest &qwen25_0_5B();
    static const ModelManifest &smolLM_135M();
    static QList<const ModelManifest *> all();

    /// False only when every entry has a size and the sizes do not add up to `totalBytes`.
    bool sizesMatchTotal() const;

    /// The manifest of `files` at one pinned revision with the digests `table` knows for them. A
    /// table that gives every file a size that does not add up to `totalBytes` was not made for
    /// these files: none of its digests is kept, so nothing passes as verified.
    static ModelManifest pinned(const QString &repo, const QString &revision, qint64 totalBytes,
                                const QList<RemoteFile> &files,
                                const std::vector<KnownFile> &table = generatedDigests());
};

} // namespace quorvel
