#pragma once

#include "SharedCore/history/TranscriptOrigin.h"
#include "SharedCore/model/RefinementStyle.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>
#include <stop_token>
#include <vector>

namespace quorvel {

/// The one interface through which the dictation coordinator drives the pipeline: the state it
/// reads or resets, setup, processing a take, re-styling a text, the live preview and cancelling.
/// A QObject so that the coordinator and the views observe the same published properties whatever
/// stands behind it (the pipeline itself, or a fake in tests and the offline variant). Main thread
/// only.
///
/// Asynchronous requirements take the caller's stop token: a stop ends the caller's wait with
/// CancellationError. Errors are DictationPipelineFailure values and CancellationError.
class DictationPipelineDriving : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isReady READ isReady NOTIFY isReadyChanged)
    Q_PROPERTY(QString currentTranscription READ currentTranscription WRITE setCurrentTranscription NOTIFY
                   currentTranscriptionChanged)
    Q_PROPERTY(QString processedText READ processedText WRITE setProcessedText NOTIFY processedTextChanged)
    Q_PROPERTY(QString progressMessage READ progressMessage WRITE setProgressMessage NOTIFY progressMessageChanged)
    Q_PROPERTY(std::optional<quorvel::RefinementStyle> suggestedStyle READ suggestedStyle WRITE setSuggestedStyle NOTIFY
                   suggestedStyleChanged)
    Q_PROPERTY(bool isExternalRefinementActive READ isExternalRefinementActive NOTIFY isExternalRefinementActiveChanged)
    Q_PROPERTY(bool isGemmaLoaded READ isGemmaLoaded NOTIFY isGemmaLoadedChanged)
    Q_PROPERTY(std::optional<QString> refinementFallbackMessage READ refinementFallbackMessage WRITE
                   setRefinementFallbackMessage NOTIFY refinementFallbackMessageChanged)

public:
    using QObject::QObject;
    ~DictationPipelineDriving() override = default;

    /// Setup has finished: the speech engine is loaded and, when asked for, the model step is done.
    virtual bool isReady() const = 0;
    /// The raw transcript of the current work (the live preview while recording).
    virtual QString currentTranscription() const = 0;
    virtual void setCurrentTranscription(const QString &text) = 0;
    /// The text to deliver (the partial output while a refinement streams).
    virtual QString processedText() const = 0;
    virtual void setProcessedText(const QString &text) = 0;
    /// A one-line status ("Refining…", "Done", "Canceled").
    virtual QString progressMessage() const = 0;
    virtual void setProgressMessage(const QString &message) = 0;
    /// The style the keyword rules propose for the last transcript.
    virtual std::optional<RefinementStyle> suggestedStyle() const = 0;
    virtual void setSuggestedStyle(std::optional<RefinementStyle> style) = 0;
    /// True from the moment an external refinement is accepted until it ends.
    virtual bool isExternalRefinementActive() const = 0;
    /// A language model is loaded and refinement can run.
    virtual bool isGemmaLoaded() const = 0;
    /// Why the raw transcript was delivered instead of a refinement; none when it went through.
    virtual std::optional<QString> refinementFallbackMessage() const = 0;
    virtual void setRefinementFallbackMessage(const std::optional<QString> &message) = 0;
    /// Names the history row that holds the result just delivered, for the result card and its edits.
    virtual void setLastPersistedEntryID(const std::optional<QUuid> &id) = 0;

    /// Sets the pipeline up for the current settings (speech engine, and the model tier when
    /// `loadGemma`). Returns at once when already ready for them; joins a setup under way for the
    /// same request. A stopped caller stops waiting at once while the setup goes on.
    virtual QCoro::Task<void> initialize(bool loadGemma, std::stop_token stop = {}) = 0;
    /// Does nothing; no driver calls it.
    virtual QCoro::Task<void> emptyAsyncHook() = 0;
    /// Turns one finished take (16 kHz mono) into text, refines it when asked and stores it.
    /// Throws for transcription failures; a refinement failure falls back to the raw transcript.
    virtual QCoro::Task<void> processRecording(std::vector<float> samples, std::optional<TranscriptOrigin> origin,
                                               bool recordStats, std::stop_token stop = {}) = 0;
    /// Refines a given text in a style (none: the settings' style) and stores it. Throws busy,
    /// refinementFailed, or CancellationError after `cancel`. A time-out delivers the raw text.
    virtual QCoro::Task<void> refineExternalText(QString text, std::optional<RefinementStyle> style) = 0;
    /// Transcribes the samples so far for the live preview of session `sessionID`; never throws.
    virtual QCoro::Task<void> updateLivePreview(std::vector<float> samples, int sessionID) = 0;
    /// Cancels a running external refinement, clears the texts and the suggestion, shows
    /// "Canceled" and advances the live-preview session.
    virtual void cancel() = 0;
    /// Advances the live-preview session, clears the texts and the suggestion; the new number.
    virtual int beginLivePreviewSession() = 0;
    /// Advances the live-preview session so that a late preview cannot publish.
    virtual void endLivePreviewSession() = 0;

Q_SIGNALS:
    void isReadyChanged();
    void currentTranscriptionChanged();
    void processedTextChanged();
    void progressMessageChanged();
    void suggestedStyleChanged();
    void isExternalRefinementActiveChanged();
    void isGemmaLoadedChanged();
    void refinementFallbackMessageChanged();
};

} // namespace quorvel
