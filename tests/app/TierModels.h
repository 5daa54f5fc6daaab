#pragma once

#include "../llm/TinyModel.h"
#include "../engines/LoopbackHubServer.h"
#include "SharedCore/model/LLMModel.h"
#include "SharedCore/model/PinnedDownload.h"
#include "SharedCore/model/RawEnum.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tiny {

// A tiny model of the tier's family, written under the tier's file names.
inline void writeTierModel(const QString &folder, quorvel::LLMModel tier)
{
    using quorvel::LLMModel;
    switch (tier) {
    case LLMModel::gemma4E2B:
    case LLMModel::gemma4E4B:
        writeGemmaModel(folder);
        return;
    case LLMModel::qwen3_0_6b:
        writeModel(folder, Family::qwen3, Shape{});
        return;
    case LLMModel::qwen2_5_0_5b:
    case LLMModel::qwen2_5_1_5b:
        writeModel(folder, Family::qwen25, Shape{});
        return;
    case LLMModel::smolLM_135m:
        writeModel(folder, Family::smolLM, Shape{});
        return;
    }
}

// Publishes every tier on `server` at its pin, so whichever tier a machine picks is there: a tiny
// model of its family under the tier's file names, written under `root`/llm/<tier> (files the tiny
// model has no use for hold an empty JSON object).
inline void publishTierModels(LoopbackHubServer &server, const QString &root)
{
    using namespace quorvel;
    const auto contents = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    for (LLMModel tier : allCases<LLMModel>()) {
        const auto download = pinnedDownload(tier);
        if (!download)
            continue;
        const QString folder = QDir(root).filePath(QStringLiteral("llm/") + rawValue(tier));
        writeTierModel(folder, tier);
        QList<HubFile> files{{QStringLiteral("README.md"), "# model"}};
        for (const RemoteFile &file : download->files) {
            const QString path = folder + u'/' + file.path;
            if (QFileInfo::exists(path))
                files.append({file.path, contents(path), file.path.endsWith(QStringLiteral(".safetensors"))});
            else if (!file.optional)
                files.append({file.path, "{}"});
        }
        server.publish(download->repo, download->revision, files);
    }
}

} // namespace tiny
