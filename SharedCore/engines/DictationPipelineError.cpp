#include "SharedCore/engines/DictationPipelineError.h"

#include "SharedCore/engines/PinnedModelDownloader.h"
#include "SharedCore/model/DownloadProgressFormatter.h"
#include "platform/hub/ModelHub.h"
#include "platform/inference/InferenceError.h"
#include "platform/speech/SpeechToolkit.h"

#include <QNetworkReply>

namespace quorvel {

namespace {

const QString kTransientRefinement = QStringLiteral(
    "The AI model is still downloading (network issue) — your transcript is ready and never left your device. "
    "It'll refine once the model finishes.");

bool isTransientNetworkCode(int code)
{
    switch (code) {
    case QNetworkReply::RemoteHostClosedError: // connection lost
    case QNetworkReply::TimeoutError:
    case QNetworkReply::NetworkSessionFailedError: // not connected
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::ConnectionRefusedError: // cannot connect to host
    case QNetworkReply::HostNotFoundError: // cannot find host, DNS lookup failed
    case QNetworkReply::BackgroundRequestNotAllowedError: // data not allowed
        return true;
    default:
        return false;
    }
}

const QString kSpeechSetupPrefix = QStringLiteral("Couldn't set up speech recognition — ");

QString withoutFinalStop(QString text)
{
    while (text.endsWith(u'.'))
        text.chop(1);
    return text;
}

QString sizeText(qint64 bytes)
{
    return DownloadProgressFormatter::approximateSize(std::max<qint64>(0, bytes)).mid(1); // without "≈"
}

} // namespace

QString speechSetupCause(const std::exception_ptr &error, const QString &whisperSize)
{
    const bool whisper = !whisperSize.isEmpty();
    const QString model = whisper ? QStringLiteral("Whisper ") + whisperSize : QStringLiteral("speech model");
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 16; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const PinnedModelDownloader::DownloadError &e) {
            using Kind = PinnedModelDownloader::ErrorKind;
            switch (e.kind()) {
            case Kind::sizeMismatch:
            case Kind::hashMismatch:
                return QStringLiteral("the downloaded model was damaged (%1) and has been removed. Click Retry to "
                                      "download it again.")
                    .arg(e.path());
            case Kind::insufficientSpace:
                return QStringLiteral("there isn't enough disk space: the download needs %1 and %2 is free. Free "
                                      "some space, then click Retry.")
                    .arg(sizeText(e.expected()), sizeText(e.got()));
            case Kind::insecureEndpoint:
                return QStringLiteral("the model hub address \"%1\" (HF_ENDPOINT) is not an https:// address, so "
                                      "nothing was downloaded. Set HF_ENDPOINT to an https:// address, or unset it to "
                                      "use the public hub.")
                    .arg(e.path());
            case Kind::insecureTransport:
                return QStringLiteral("the model hub answered without a secure connection, so the download was "
                                      "refused.");
            case Kind::fileDownloadFailed:
                if (e.status() <= 0)
                    return {};
                return QStringLiteral("the model hub answered HTTP %1 for %2. Try again later.")
                    .arg(e.status())
                    .arg(e.path());
            case Kind::invalidURL:
            case Kind::missingDigest:
            case Kind::unlistedFile:
            case Kind::digestConflict:
            case Kind::badHubAnswer:
                return QStringLiteral("the model hub's file list could not be used (%1). Try again later.")
                    .arg(withoutFinalStop(describeError(e)));
            }
            return {};
        } catch (const PinnedModelDownloader::NetworkError &e) {
            if (e.isCertificateFailure())
                return QStringLiteral("the secure connection to %1 was refused: its certificate is not trusted.")
                    .arg(e.host().isEmpty() ? QStringLiteral("the model hub") : e.host());
            if (isNeverConnected(current)) {
                // Nothing was downloaded: the model is simply not here, and the hub is out of reach.
                if (whisper)
                    return QStringLiteral("%1 isn't on this computer and the model hub can't be reached. Check your "
                                          "connection and try again, or choose a size that is on this computer. "
                                          "Without a network, put it in the model hub's cache, %2, as the README "
                                          "says.")
                        .arg(model, hub::cacheDirectory());
                return QStringLiteral("no speech model is on this computer and the model hub can't be reached. Check "
                                      "your connection and click Retry. Without a network, put the model (%1) in the "
                                      "model hub's cache, %2, as the README says.")
                    .arg(DownloadProgressFormatter::speechModelSize(), hub::cacheDirectory());
            }
            return QStringLiteral("the %1 download was interrupted. Check your connection and click Retry; it goes "
                                  "on where it stopped.")
                .arg(model);
        } catch (const inference::InferenceError &e) {
            return QStringLiteral("the %1 on this computer could not be loaded (%2). Click Retry to set it up again.")
                .arg(model, withoutFinalStop(e.description()));
        } catch (const speech::DamagedModelError &e) {
            // Which copy was set aside, then what became of fetching another.
            QString text = QString::fromUtf8(e.what());
            if (!text.isEmpty())
                text[0] = text[0].toLower();
            if (!e.nested_ptr())
                return text;
            const QString next = speechSetupCause(e.nested_ptr());
            return text + QStringLiteral(" Downloading a copy of its own failed: ") +
                   (next.isEmpty() ? QStringLiteral("check your connection and click Retry.") : next);
        } catch (const DictationPipelineFailure &e) {
            if (!e.underlyingError())
                return {};
            current = e.underlyingError();
        } catch (const std::nested_exception &e) {
            current = e.nested_ptr();
        } catch (...) {
            return {};
        }
    }
    return {};
}

bool isNeverConnected(const std::exception_ptr &error)
{
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 16; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const PinnedModelDownloader::NetworkError &network) {
            if (network.noAnswer() && network.code() != QNetworkReply::TimeoutError &&
                network.code() != QNetworkReply::RemoteHostClosedError)
                return true; // refused, unreachable, no route, a proxy that is not there
            return network.code() == QNetworkReply::HostNotFoundError ||
                   network.code() == QNetworkReply::ConnectionRefusedError ||
                   network.code() == QNetworkReply::NetworkSessionFailedError ||
                   network.code() == QNetworkReply::ProxyConnectionRefusedError ||
                   network.code() == QNetworkReply::ProxyNotFoundError;
        } catch (const DictationPipelineFailure &e) {
            current = e.underlyingError();
        } catch (const std::nested_exception &e) {
            current = e.nested_ptr();
        } catch (...) {
            return false;
        }
    }
    return false;
}

QString setupStatusLine(const std::exception_ptr &failure)
{
    if (!isTransientNetworkError(failure))
        return QStringLiteral("Setup didn't finish — click Retry.");
    if (isNeverConnected(failure))
        return QStringLiteral("Couldn't reach the model hub — click Retry.");
    return QStringLiteral("Download interrupted — click Retry.");
}

QString errorDescription(DictationPipelineError code, const QString &underlying)
{
    switch (code) {
    case DictationPipelineError::transcriptionFailed:
        return QStringLiteral("Transcription failed: ") + underlying;
    case DictationPipelineError::blankRetryFailed:
        return QStringLiteral("Transcription couldn't be completed: ") + underlying;
    case DictationPipelineError::refinementFailed:
        if (underlying == kTransientRefinement)
            return kTransientRefinement;
        return QStringLiteral("Couldn't refine — using your raw transcript. Your text stayed on your device.");
    case DictationPipelineError::modelDownloadStalled:
        return QStringLiteral("The ") + underlying +
               QStringLiteral(" download stalled. Click Retry download to try again. Speech recognition still works "
                              "without it.");
    case DictationPipelineError::modelDownloadTimedOut:
        return QStringLiteral("The ") + underlying +
               QStringLiteral(" model download timed out — check your connection and click Retry download. Your "
                              "transcript stayed on your device; speech recognition still works without it.");
    case DictationPipelineError::parakeetModelDownloadFailed:
    case DictationPipelineError::whisperModelUnavailable:
        // `underlying` is the cause when it was not the network (see speechSetupCause).
        if (!underlying.isEmpty())
            return kSpeechSetupPrefix + underlying;
        return QStringLiteral("Couldn't set up speech recognition — check your connection and try again.");
    case DictationPipelineError::parakeetModelLoadFailed:
        return QStringLiteral("Couldn't set up speech recognition. If it keeps happening, switch to Whisper in "
                              "Settings → Transcription Engine.");
    case DictationPipelineError::parakeetTranscriptionFailed:
        return QStringLiteral("Couldn't set up speech recognition — try again.");
    case DictationPipelineError::diarizerModelDownloadFailed:
    case DictationPipelineError::diarizerModelLoadFailed:
    case DictationPipelineError::diarizationFailed:
        return QStringLiteral("Refined without speaker labels — speaker separation was unavailable. Your "
                              "transcript stayed on your device.");
    case DictationPipelineError::transcriberUnavailable:
        return QStringLiteral("The ") + underlying +
               QStringLiteral(" transcription engine is not ready. Re-open Quorvel to retry the model load.");
    case DictationPipelineError::notInitialized:
        return QStringLiteral("Still getting set up — give it a second and try again.");
    case DictationPipelineError::refinementTimeout:
        return QStringLiteral("Refinement timed out. Try a shorter recording or switch to a faster Whisper model.");
    case DictationPipelineError::busy:
        return QStringLiteral("One thing at a time — let this dictation finish first.");
    }
    return {};
}

DictationPipelineFailure::DictationPipelineFailure(DictationPipelineError code, std::exception_ptr underlyingError)
    : Error(code, code == DictationPipelineError::refinementFailed && isTransientNetworkError(underlyingError)
                      ? kTransientRefinement
                  : code == DictationPipelineError::parakeetModelDownloadFailed ? speechSetupCause(underlyingError)
                                                                                : describeError(underlyingError))
    , m_underlyingError(std::move(underlyingError))
{ }

DictationPipelineFailure::DictationPipelineFailure(DictationPipelineError code)
    : Error(code, QString())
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
                                                                           const QString &details,
                                                                           const std::exception_ptr &lastFailure)
{
    DictationPipelineFailure failure(DictationPipelineError::whisperModelUnavailable,
                                     speechSetupCause(lastFailure, modelName));
    failure.m_underlyingError = lastFailure;
    failure.m_modelName = modelName;
    failure.m_attemptedIdentifiers = attemptedIdentifiers;
    failure.m_details = details;
    return failure;
}

DictationPipelineFailure DictationPipelineFailure::modelDownloadStalled(const QString &modelName)
{
    DictationPipelineFailure failure(DictationPipelineError::modelDownloadStalled, modelName);
    failure.m_modelName = modelName;
    return failure;
}

DictationPipelineFailure DictationPipelineFailure::modelDownloadTimedOut(const QString &modelName)
{
    DictationPipelineFailure failure(DictationPipelineError::modelDownloadTimedOut, modelName);
    failure.m_modelName = modelName;
    return failure;
}

DictationPipelineFailure DictationPipelineFailure::refinementFailed(std::exception_ptr underlyingError)
{
    return DictationPipelineFailure(DictationPipelineError::refinementFailed, std::move(underlyingError));
}

bool isPipelineError(const std::exception_ptr &error, DictationPipelineError code)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const Error<DictationPipelineError> &e) {
        return e.code() == code;
    } catch (...) {
        return false;
    }
}

bool isTransientNetworkError(const std::exception_ptr &error)
{
    // Nesting is bounded: each level is an error some code wrapped on purpose.
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 16; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const DictationPipelineFailure &e) {
            if (e.code() == DictationPipelineError::modelDownloadStalled ||
                e.code() == DictationPipelineError::modelDownloadTimedOut)
                return true;
            current = e.underlyingError();
            continue;
        } catch (const Error<DictationPipelineError> &e) {
            return e.code() == DictationPipelineError::modelDownloadStalled ||
                   e.code() == DictationPipelineError::modelDownloadTimedOut;
        } catch (const PinnedModelDownloader::NetworkError &e) {
            return isTransientNetworkCode(e.code());
        } catch (const std::nested_exception &e) {
            current = e.nested_ptr();
            continue;
        } catch (...) {
            return false;
        }
    }
    return false;
}

} // namespace quorvel
