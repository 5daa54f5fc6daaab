#include "platform/speech/ScriptedSpeechToolkit.h"
#include "support/Async.h"

namespace quorvel::speech {

namespace {
class ScriptedModels : public ParakeetModels
{
};

class ScriptedRecognizer : public ParakeetRecognizer
{
public:
    explicit ScriptedRecognizer(ScriptedSpeechToolkit &toolkit)
        : m_toolkit(toolkit)
    { }

    QCoro::Task<void> loadModels(std::shared_ptr<ParakeetModels>) override
    {
        ++m_toolkit.recognizerLoadCalls;
        if (m_toolkit.recognizerLoadError)
            std::rethrow_exception(m_toolkit.recognizerLoadError);
        co_return;
    }
    int decoderLayerCount() const override { return m_toolkit.decoderLayers; }
    QCoro::Task<RecognitionResult> recognize(std::vector<float> samples, DecoderState &state,
                                             std::optional<QString> language, std::stop_token stop) override
    {
        ++m_toolkit.recognizeCalls;
        m_toolkit.stopTokens.append(stop);
        checkCancellation(stop);
        m_toolkit.decoderStateLayers.append(state.layers);
        m_toolkit.languages.append(language);
        m_toolkit.recognizedSamples.append(samples);
        if (m_toolkit.recognition)
            co_return m_toolkit.recognition(samples);
        co_return RecognitionResult{};
    }

private:
    ScriptedSpeechToolkit &m_toolkit;
};
} // namespace

QCoro::Task<QString> ScriptedSpeechToolkit::downloadParakeetModels(ToolkitProgressHandler progress, std::stop_token)
{
    ++downloadCalls;
    if (progress) {
        for (const auto &report : std::as_const(downloadReports))
            progress(report);
    }
    if (downloadError && downloadCalls >= downloadErrorFrom)
        std::rethrow_exception(downloadError);
    co_return QString(folder); // a copy: QCoro 0.8 moves from any non-const lvalue given to co_return
}

QCoro::Task<std::shared_ptr<ParakeetModels>> ScriptedSpeechToolkit::loadParakeetModels(QString, std::stop_token)
{
    ++loadCalls;
    if (loadError && (loadErrorTimes < 0 || loadCalls <= loadErrorTimes))
        std::rethrow_exception(loadError);
    co_return std::make_shared<ScriptedModels>();
}

QCoro::Task<void> ScriptedSpeechToolkit::verifyParakeetModels(QString, std::function<void(double)>, std::stop_token)
{
    ++verifyCalls;
    if (!verifyErrors.isEmpty())
        std::rethrow_exception(verifyErrors.takeFirst());
    co_return;
}

std::shared_ptr<ParakeetRecognizer> ScriptedSpeechToolkit::makeRecognizer()
{
    return std::make_shared<ScriptedRecognizer>(*this);
}

} // namespace quorvel::speech
