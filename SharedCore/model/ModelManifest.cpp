#include "SharedCore/model/ModelManifest.h"

#include "SharedCore/model/ModelManifestDigests.h"
#include "SharedCore/model/ModelPins.h"
#include "support/Logging.h"

QUORVEL_DECLARE_LOG(lcModelManifest)
QUORVEL_LOG(lcModelManifest, "SharedCore", "ModelManifest")

namespace quorvel {

namespace {
// A compiled CoreML model folder always contributes these five files, in this order.
QList<RemoteFile> compiledModelFiles(const QString &folder)
{
    QList<RemoteFile> files;
    for (const char *name :
         {"analytics/coremldata.bin", "coremldata.bin", "metadata.json", "model.mil", "weights/weight.bin"})
        files.append({folder + QLatin1Char('/') + QLatin1String(name), std::nullopt, std::nullopt});
    return files;
}

QList<RemoteFile> plainFiles(std::initializer_list<const char *> names)
{
    QList<RemoteFile> files;
    for (const char *name : names)
        files.append({QLatin1String(name), std::nullopt, std::nullopt});
    return files;
}

// The files an MLX language-model folder is loaded from, and those of its repository the runtime
// reads when they are there (not every conversion publishes them).
QList<RemoteFile> languageModelFiles()
{
    QList<RemoteFile> files =
        plainFiles({"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"});
    for (const char *name : {"added_tokens.json", "chat_template.jinja", "generation_config.json", "merges.txt",
                             "model.safetensors.index.json", "special_tokens_map.json", "vocab.json"})
        files.append({QLatin1String(name), std::nullopt, std::nullopt, std::nullopt, true});
    return files;
}

QList<RemoteFile> gemmaFiles()
{
    return plainFiles({"chat_template.jinja", "config.json", "generation_config.json", "model.safetensors",
                       "model.safetensors.index.json", "processor_config.json", "tokenizer.json",
                       "tokenizer_config.json"});
}

ModelManifest pinnedManifest(const QString &repo, const QString &revision, qint64 totalBytes,
                             const QList<RemoteFile> &files)
{
    return ModelManifest::pinned(repo, revision, totalBytes, files);
}
} // namespace

bool ModelManifest::sizesMatchTotal() const
{
    qint64 sum = 0;
    for (const auto &entry : entries) {
        if (!entry.size)
            return true;
        sum += *entry.size;
    }
    return sum == totalBytes;
}

ModelManifest ModelManifest::pinned(const QString &repo, const QString &revision, qint64 totalBytes,
                                    const QList<RemoteFile> &files, const std::vector<KnownFile> &table)
{
    ModelManifest manifest{repo, revision, totalBytes, withKnownDigests(repo, revision, files, table)};
    if (!manifest.sizesMatchTotal()) {
        qCCritical(lcModelManifest, "Digest table sizes of %s do not add up to %lld bytes; digests ignored",
                   qUtf8Printable(repo), totalBytes);
        manifest.entries = files;
    }
    return manifest;
}

const ModelManifest &ModelManifest::parakeet()
{
    static const ModelManifest manifest = [] {
        QList<RemoteFile> files;
        for (const char *folder :
             {"Decoder.mlmodelc", "Encoder.mlmodelc", "JointDecisionv3.mlmodelc", "Preprocessor.mlmodelc"})
            files += compiledModelFiles(QLatin1String(folder));
        files += plainFiles({"parakeet_vocab.json"});
        return pinnedManifest(ModelPins::parakeet.repo, ModelPins::parakeet.revision, 483'105'645, files);
    }();
    return manifest;
}

const ModelManifest &ModelManifest::parakeetSafetensors()
{
    // The fp32 checkpoint as published (about 2.5 GB); the toolkit quantises it to 8 bits at load. The
    // vocabulary is the config's "joint.vocabulary"; a vocab.txt is read when the repository has one.
    static const ModelManifest manifest = [] {
        QList<RemoteFile> files = plainFiles({"config.json", "model.safetensors"});
        files.append({QStringLiteral("vocab.txt"), std::nullopt, std::nullopt, std::nullopt, true});
        return pinnedManifest(ModelPins::parakeetSafetensors.repo, ModelPins::parakeetSafetensors.revision,
                              2'510'000'000, files);
    }();
    return manifest;
}

const ModelManifest &ModelManifest::diarizer()
{
    static const ModelManifest manifest = [] {
        QList<RemoteFile> files;
        for (const char *folder : {"Embedding.mlmodelc", "FBank.mlmodelc", "PldaRho.mlmodelc", "Segmentation.mlmodelc"})
            files += compiledModelFiles(QLatin1String(folder));
        files += plainFiles({"plda-parameters.json"});
        return pinnedManifest(QStringLiteral("FluidInference/speaker-diarization-coreml"),
                              QStringLiteral("1ed7a662fdc7109e36d822db793ee6eebdaf8594"), 21'599'417, files);
    }();
    return manifest;
}

const ModelManifest &ModelManifest::diarizerSegmentation()
{
    // Approximate totals for the texts shown before the download; the hub's list gives the exact sizes.
    static const ModelManifest manifest = pinnedManifest(ModelPins::diarizerSegmentationCheckpoint.repo,
                                                         ModelPins::diarizerSegmentationCheckpoint.revision, 5'910'000,
                                                         plainFiles({"config.json", "model.safetensors"}));
    return manifest;
}

const ModelManifest &ModelManifest::diarizerEmbedding()
{
    static const ModelManifest manifest =
        pinnedManifest(ModelPins::diarizerEmbeddingCheckpoint.repo, ModelPins::diarizerEmbeddingCheckpoint.revision,
                       26'600'000, plainFiles({"config.yaml", "pytorch_model.bin"}));
    return manifest;
}

const ModelManifest &ModelManifest::gemma4E2B()
{
    static const ModelManifest manifest =
        pinnedManifest(ModelPins::gemma4E2B.repo, ModelPins::gemma4E2B.revision, 3'613'528'388, gemmaFiles());
    return manifest;
}

const ModelManifest &ModelManifest::gemma4E4B()
{
    static const ModelManifest manifest =
        pinnedManifest(ModelPins::gemma4E4B.repo, ModelPins::gemma4E4B.revision, 5'249'809'327, gemmaFiles());
    return manifest;
}

const ModelManifest &ModelManifest::qwen25_1_5B()
{
    static const ModelManifest manifest = pinnedManifest(
        ModelPins::qwen2_5_1_5b.repo, ModelPins::qwen2_5_1_5b.revision, 878'497'944,
        plainFiles({"added_tokens.json", "config.json", "model.safetensors", "model.safetensors.index.json",
                    "special_tokens_map.json", "tokenizer.json", "tokenizer_config.json", "vocab.json"}));
    return manifest;
}

const ModelManifest &ModelManifest::qwen3_0_6B()
{
    static const ModelManifest manifest =
        pinnedManifest(ModelPins::qwen3_0_6b.repo, ModelPins::qwen3_0_6b.revision, 351'000'000, languageModelFiles());
    return manifest;
}

const ModelManifest &ModelManifest::qwen25_0_5B()
{
    static const ModelManifest manifest = pinnedManifest(ModelPins::qwen2_5_0_5b.repo, ModelPins::qwen2_5_0_5b.revision,
                                                         289'000'000, languageModelFiles());
    return manifest;
}

const ModelManifest &ModelManifest::smolLM_135M()
{
    static const ModelManifest manifest =
        pinnedManifest(ModelPins::smolLM_135m.repo, ModelPins::smolLM_135m.revision, 76'000'000, languageModelFiles());
    return manifest;
}

QList<const ModelManifest *> ModelManifest::all()
{
    return {&parakeet(),          &parakeetSafetensors(), &diarizer(),   &diarizerSegmentation(),
            &diarizerEmbedding(), &gemma4E2B(),           &gemma4E4B(),  &qwen25_1_5B(),
            &qwen3_0_6B(),        &qwen25_0_5B(),         &smolLM_135M()};
}

} // namespace quorvel
