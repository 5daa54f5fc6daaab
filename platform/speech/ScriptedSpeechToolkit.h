#pragma once

#include "platform/speech/SpeechToolkit.h"

#include <exception>
#include <functional>

#include <QStringList>

namespace quorvel::speech {

/// A speech toolkit for tests and offline runs: every answer is scripted, every call counted.
class ScriptedSpeechToolkit : public SpeechToolkit
{
public:
    QString toolkitName = QStringLiteral("ScriptedSpeechToolkit");
    QString folder;
    QString baseURL = QStringLiteral("https://hub.invalid");
    /// modelsExist(folder); by default the set is missing.
    std::function<bool(const QString &)> complete = [](const QString &) { return false; };
    /// Sent to the progress handler by the toolkit's own download, in order.
    QList<ToolkitDownloadProgress> downloadReports;
    /// Thrown by the toolkit's own download, the load of the set, the recogniser's load of the set.
    std::exception_ptr downloadError;
    std::exception_ptr loadError;
    std::exception_ptr recognizerLoadError;
    /// The first of the toolkit's own downloads that throws downloadError.
    int downloadErrorFrom = 1;
    /// How many loads throw loadError (-1: every one).
    int loadErrorTimes = -1;
    /// Thrown by the check of the set, once each (then the check passes).
    QList<std::exception_ptr> verifyErrors;
    /// What setting a set aside answers; the folders set aside.
    bool setsAside = true;
    QStringList setAsideFolders;
    std::optional<QString> setAsideCopy;
    int decoderLayers = 2;
    /// Answers recognitions; may throw. By default an empty text without timings.
    std::function<RecognitionResult(const std::vector<float> &)> recognition;

    int downloadCalls = 0;
    int loadCalls = 0;
    int verifyCalls = 0;
    int recognizerLoadCalls = 0;
    int recognizeCalls = 0;
    QList<int> decoderStateLayers; ///< of each recognition's state
    QList<std::optional<QString>> languages; ///< of each recognition
    QList<std::stop_token> stopTokens; ///< of each recognition
    QList<std::vector<float>> recognizedSamples;

    QString name() const override { return toolkitName; }
    QString parakeetModelFolder() const override { return folder; }
    bool modelsExist(const QString &path) const override { return complete(path); }
    QString modelHubBaseURL() const override { return baseURL; }
    QCoro::Task<QString> downloadParakeetModels(ToolkitProgressHandler progress, std::stop_token stop) override;
    QCoro::Task<std::shared_ptr<ParakeetModels>> loadParakeetModels(QString path, std::stop_token stop) override;
    QCoro::Task<void> verifyParakeetModels(QString path, std::function<void(double)> progress,
                                           std::stop_token stop) override;
    bool setAsideParakeetModels(const QString &path) override
    {
        setAsideFolders.append(path);
        return setsAside;
    }
    std::optional<QString> setAsideParakeetCopy() const override { return setAsideCopy; }
    std::shared_ptr<ParakeetRecognizer> makeRecognizer() override;
    DecoderState makeDecoderState(int layers) override { return DecoderState{layers, nullptr}; }
};

} // namespace quorvel::speech
