#include "platform/speech/ScriptedWhisperToolkit.h"

namespace quorvel::speech {

namespace {
class ScriptedRecognizer : public WhisperRecognizer
{
public:
    ScriptedRecognizer(ScriptedWhisperToolkit &toolkit, std::optional<QString> folder)
        : m_toolkit(toolkit)
        , m_folder(std::move(folder))
    { }
    std::optional<QString> modelFolder() const override { return m_folder; }
    QCoro::Task<QList<WhisperResult>> transcribe(std::vector<float> samples, DecodingOptions options,
                                                 std::stop_token stop) override
    {
        ++m_toolkit.transcribeCalls;
        m_toolkit.stopTokens.append(stop);
        m_toolkit.decodingOptions.append(options);
        if (m_toolkit.transcription)
            co_return m_toolkit.transcription(samples, options);
        co_return QList<WhisperResult>{WhisperResult{}};
    }

private:
    ScriptedWhisperToolkit &m_toolkit;
    std::optional<QString> m_folder;
};
} // namespace

QCoro::Task<std::shared_ptr<WhisperRecognizer>> ScriptedWhisperToolkit::create(WhisperConfiguration configuration,
                                                                               std::stop_token)
{
    configurations.append(configuration);
    const QString key = configuration.model ? *configuration.model : configuration.modelFolder.value_or(QString());
    const Creation creation = creations.value(key);
    if (creation.error)
        std::rethrow_exception(creation.error);
    if (afterCreate)
        afterCreate(configuration);
    co_return std::make_shared<ScriptedRecognizer>(*this, creation.loadedFrom);
}

QCoro::Task<QStringList> ScriptedWhisperToolkit::fetchAvailableModels(QString, QStringList globs)
{
    listingGlobs.append(globs);
    if (listingError)
        std::rethrow_exception(listingError);
    co_return QStringList(listing); // a copy: QCoro 0.8 moves from any non-const lvalue given to co_return
}

} // namespace quorvel::speech
