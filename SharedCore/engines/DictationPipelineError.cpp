#include "SharedCore/engines/DictationPipelineError.h"

namespace quorvel {

QString errorDescription(DictationPipelineError code, const QString &underlying)
{
    switch (code) {
    case DictationPipelineError::transcriptionFailed:
        return QStringLiteral("Transcription failed: ") + underlying;
    case DictationPipelineError::parakeetModelDownloadFailed:
    case DictationPipelineError::whisperModelUnavailable:
        return QStringLiteral("Couldn't set up speech recognition — check your connection and try again.");
    case DictationPipelineError::parakeetModelLoadFailed:
        return QStringLiteral("Couldn't set up speech recognition. If it keeps happening, switch to Whisper in "
                              "Settings → Transcription Engine.");
    case DictationPipelineError::parakeetTranscriptionFailed:
        return QStringLiteral("Couldn't set up speech recognition — try again.");
    case DictationPipelineError::transcriberUnavailable:
        return QStringLiteral("The ") + underlying +
               QStringLiteral(" transcription engine is not ready. Re-open Quorvel to retry the model load.");
    case DictationPipelineError::diarizerModelDownloadFailed:
    case DictationPipelineError::diarizerModelLoadFailed:
    case DictationPipelineError::diarizationFailed:
        return QStringLiteral("Refined without speaker labels — speaker separation was unavailable. Your "
                              "transcript stayed on your device.");
    }
    return {};
}

DictationPipelineFailure::DictationPipelineFailure(DictationPipelineError code, std::exception_ptr underlyingError)
    : Error(code, describeError(underlyingError))
    , m_underlyingError(std::move(underlyingError))
{ }

DictationPipelineFailure::DictationPipelineFailure(DictationPipelineError code, const QString &underlyingText)
    : Error(code, underlyingText)
{ }

DictationPipelineFailure DictationPipelineFailure::transcriberUnavailable(const QString &engine)
{
    DictationPipelineFailure failure(DictationPipelineError::transcriberUnavailable, engine);
    failure.m_engine = engine;
    return failure;
}

DictationPipelineFailure DictationPipelineFailure::whisperModelUnavailable(const QString &modelName,
                                                                           const QStringList &attemptedIdentifiers,
                                                                           const QString &details)
{
    DictationPipelineFailure failure(DictationPipelineError::whisperModelUnavailable, QString());
    failure.m_modelName = modelName;
    failure.m_attemptedIdentifiers = attemptedIdentifiers;
    failure.m_details = details;
    return failure;
}

} // namespace quorvel
