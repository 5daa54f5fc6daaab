#pragma once

#include "platform/speech/DiarizerToolkit.h"

#include <exception>
#include <functional>

namespace quorvel::speech {

/// A diarizer toolkit for tests and offline runs: scripted answers, counted calls.
class ScriptedDiarizerToolkit : public DiarizerToolkit
{
public:
    QString cacheFolder;
    QString repoFolderName = QStringLiteral("speaker-diarization");
    QStringList modelNames;
    QString baseURL = QStringLiteral("https://hub.invalid");
    std::exception_ptr prepareError;
    /// Answers process(); may throw. By default no segments.
    std::function<DiarizationResult(const std::vector<float> &)> processing;

    int diarizersMade = 0;
    int prepareCalls = 0;
    int processCalls = 0;
    QStringList preparedFrom;

    QString modelCacheFolder() const override { return cacheFolder; }
    QString diarizerRepoFolderName() const override { return repoFolderName; }
    QStringList requiredModelNames() const override { return modelNames; }
    QString modelHubBaseURL() const override { return baseURL; }
    std::shared_ptr<OfflineDiarizer> makeOfflineDiarizer() override;
};

} // namespace quorvel::speech
