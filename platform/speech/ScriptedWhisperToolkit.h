#pragma once

#include "platform/speech/WhisperToolkit.h"

#include <QHash>

#include <exception>
#include <functional>

namespace quorvel::speech {

/// A Whisper recogniser for tests and offline runs: creation answers per identifier or folder,
/// transcription answers and the repository listing are scripted; every call is recorded.
class ScriptedWhisperToolkit : public WhisperToolkit
{
public:
    struct Creation {
        std::exception_ptr error; ///< thrown instead of creating
        std::optional<QString> loadedFrom; ///< the recogniser's reported model folder
    };

    QString repository = QStringLiteral("scripted/whisper-models");
    /// Keyed by the configuration's model identifier or model folder; a key without an entry
    /// creates a recogniser that reports no folder.
    QHash<QString, Creation> creations;
    /// Runs after a creation succeeded, before it is returned (to cancel the caller, say).
    std::function<void(const WhisperConfiguration &)> afterCreate;
    std::exception_ptr listingError;
    QStringList listing;
    /// Answers transcriptions; may throw. By default one empty result.
    std::function<QList<WhisperResult>(const std::vector<float> &, const DecodingOptions &)> transcription;

    QList<WhisperConfiguration> configurations; ///< of every creation attempt
    QList<QStringList> listingGlobs;
    QList<DecodingOptions> decodingOptions; ///< of every transcription
    int transcribeCalls = 0;
    /// The stop token of every transcription, in order.
    QList<std::stop_token> stopTokens;

    QCoro::Task<std::shared_ptr<WhisperRecognizer>> create(WhisperConfiguration configuration,
                                                           std::stop_token stop) override;
    QString modelRepository() const override { return repository; }
    QCoro::Task<QStringList> fetchAvailableModels(QString repo, QStringList globs) override;
};

} // namespace quorvel::speech
