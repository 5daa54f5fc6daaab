#pragma once

#include "support/Errors.h"

#include <QStringList>

#include <exception>

namespace quorvel {

/// The one error type of the dictation pipeline and of the engines it drives (transcription,
/// refinement, the language-model download, the two speech recognisers, the speaker diarizer).
/// It lives here, below the pipeline, because the engines throw it too.
enum class DictationPipelineError {
    transcriptionFailed,
    blankRetryFailed,
    refinementFailed,
    modelDownloadStalled,
    modelDownloadTimedOut,
    whisperModelUnavailable,
    parakeetModelDownloadFailed,
    parakeetModelLoadFailed,
    parakeetTranscriptionFailed,
    diarizerModelDownloadFailed,
    diarizerModelLoadFailed,
    diarizationFailed,
    transcriberUnavailable,
    notInitialized,
    refinementTimeout,
    busy,
};

/// The user-facing sentence. `underlying` is what the case's sentence inserts: the underlying
/// error's description (transcriptionFailed, blankRetryFailed), the model name
/// (modelDownloadStalled, modelDownloadTimedOut) or the engine word (transcriberUnavailable). For
/// refinementFailed it is the sentence itself when the underlying failure was a transient network
/// failure (DictationPipelineFailure decides that), else anything.
QString errorDescription(DictationPipelineError code, const QString &underlying);

/// A DictationPipelineError with its payload: the underlying error, or the engine name, or the
/// model name, or what was tried for an unavailable Whisper model. Catch it as
/// `Error<DictationPipelineError>` to tell the kinds apart, or as this type to read the payload.
class DictationPipelineFailure : public Error<DictationPipelineError>
{
public:
    /// One of the cases that carry an underlying error (transcriptionFailed, blankRetryFailed,
    /// refinementFailed, the Parakeet and diarizer cases).
    DictationPipelineFailure(DictationPipelineError code, std::exception_ptr underlyingError);
    /// One of the payload-free cases: notInitialized, refinementTimeout, busy.
    explicit DictationPipelineFailure(DictationPipelineError code);

    static DictationPipelineFailure transcriberUnavailable(const QString &engine);
    /// `lastFailure`, the last candidate's error, gives the cause the sentence names.
    static DictationPipelineFailure whisperModelUnavailable(const QString &modelName,
                                                            const QStringList &attemptedIdentifiers,
                                                            const QString &details,
                                                            const std::exception_ptr &lastFailure = {});
    static DictationPipelineFailure modelDownloadStalled(const QString &modelName);
    static DictationPipelineFailure modelDownloadTimedOut(const QString &modelName);
    static DictationPipelineFailure refinementFailed(std::exception_ptr underlyingError);
    static DictationPipelineFailure notInitialized()
    {
        return DictationPipelineFailure(DictationPipelineError::notInitialized);
    }
    static DictationPipelineFailure refinementTimeout()
    {
        return DictationPipelineFailure(DictationPipelineError::refinementTimeout);
    }
    static DictationPipelineFailure busy() { return DictationPipelineFailure(DictationPipelineError::busy); }

    std::exception_ptr underlyingError() const { return m_underlyingError; }
    QString engine() const { return m_engine; }
    QString modelName() const { return m_modelName; }
    QStringList attemptedIdentifiers() const { return m_attemptedIdentifiers; }
    QString details() const { return m_details; }

private:
    DictationPipelineFailure(DictationPipelineError code, const QString &underlyingText);

    std::exception_ptr m_underlyingError;
    QString m_engine;
    QString m_modelName;
    QStringList m_attemptedIdentifiers;
    QString m_details;
};

/// Why a speech model could not be set up, as the end of "Couldn't set up speech recognition — …":
/// each cause with what to do (a damaged download, a full disk with the space needed, a refused
/// certificate, an unusable answer, a model on disk that does not load, a hub out of reach with
/// no model here and where to put one, an interrupted download). `whisperSize` names the Whisper
/// size being set up ("Tiny"); empty for Parakeet. Empty for a cause it does not know (the usual
/// sentence then stands).
QString speechSetupCause(const std::exception_ptr &error, const QString &whisperSize = {});

/// The download never reached the model hub (refused, no such host, no network, no proxy), also
/// as the underlying error: nothing was fetched.
bool isNeverConnected(const std::exception_ptr &error);

/// The status line after a setup failed: a download interrupted, a hub never reached (nothing
/// had started), or any other failure.
QString setupStatusLine(const std::exception_ptr &failure);

/// True when `error` is a pipeline failure of that kind.
bool isPipelineError(const std::exception_ptr &error, DictationPipelineError code);

/// Whether a failure is a transient network failure (the model is still downloading): a stalled or
/// timed-out model download, a connection that was lost, timed out, refused, had no network, or
/// could not find its host, and any error whose underlying error is one of those.
bool isTransientNetworkError(const std::exception_ptr &error);

} // namespace quorvel
