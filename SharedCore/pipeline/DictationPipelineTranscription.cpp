// A take from samples to a stored result: the transcription path, timed transcription, speaker
// separation and the recording processor with its two speaker short paths.

#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/SpeakerDiarizer.h"
#include "SharedCore/engines/SpeakerMerge.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/history/TranscriptRewrite.h"
#include "SharedCore/history/VocabularyTerm.h"
#include "SharedCore/pipeline/AudioGain.h"
#include "SharedCore/pipeline/DictationPipeline.h"
#include "SharedCore/pipeline/PipelineLogging.h"
#include "SharedCore/pipeline/PipelinePieces.h"
#include "SharedCore/pipeline/SpeakerAttributedRefinement.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "support/Errors.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <tuple>

namespace quorvel {

namespace {

// Turns 16 kHz samples into text with Whisper or Parakeet and, for a full recording, into a
// history entry. processRecording offers the take to the meeting-notes path, then to the backfill
// path, and uses plain transcription followed by refineAndPersist when neither handles it. The
// timed variants also return single words, which separateSpeakers combines with the diarizer's
// segments to label who spoke. A stop request seen between these steps ends the take with an
// exception before its entry is stored.
constexpr double sampleRate = 16000.0;
// Compared with the RMS of the whole take, not of single windows: a constant signal of 0.001 is
// gated, one of 0.003 passes. A short word in a long silence is averaged down with the rest.
constexpr float noiseGateThreshold = 0.002f;

float rootMeanSquare(const std::vector<float> &samples)
{
    // An empty take has no mean to divide by. Returning 0 puts it below the gate, so it is skipped
    // like silence when the gate is on.
    if (samples.empty())
        return 0;
    // The sum is kept in double, because a long take adds millions of tiny squares and a float
    // total would lose them.
    double sum = 0;
    for (float s : samples)
        sum += double(s) * double(s);
    return float(std::sqrt(sum / double(samples.size())));
}

// Tells runFirstPass which errors already carry a dictation meaning and can pass unchanged. The
// only way to learn the type behind an exception_ptr is to throw it again and see which handler
// takes it.
bool isDictationError(const std::exception_ptr &error)
{
    if (pipeline::isPipelineError(error))
        return true;
    try {
        std::rethrow_exception(error);
    } catch (const Error<DictationPipelineError> &) {
        return true;
    } catch (...) {
        return false;
    }
}

/// The vocabulary rewrite runs off the main thread: a long vocabulary is many expressions.
QCoro::Task<QString> vocabularyRewrite(QString text, QList<VocabularyTerm> vocabulary)
{
    // Text and vocabulary are captured by value, so the worker thread has its own copies and does
    // not depend on this coroutine's frame or on later changes to the settings.
    auto future = QtConcurrent::run([text, vocabulary] { return pipeline::applyVocabulary(text, vocabulary); });
    co_return co_await future;
}

} // namespace

// ---- Transcription path ----

speech::DecodingOptions DictationPipeline::whisperDecodingOptions() const
{
    speech::DecodingOptions options;
    options.task = speech::DecodingOptions::Task::transcribe;
    options.language = std::nullopt;
    options.temperature = 0;
    // Decoding starts at temperature 0; five fallback steps of 0.2 bring it to at most 1.0.
    options.temperatureIncrementOnFallback = 0.2f;
    options.temperatureFallbackCount = 5;
    options.sampleLength = 224;
    options.topK = 5;
    options.usePrefillPrompt = true;
    options.skipSpecialTokens = false;
    options.withoutTimestamps = false;
    options.windowClipTime = 1.0f;
    options.suppressBlank = false;
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    options.firstTokenLogProbThreshold = -1.5f;
    options.noSpeechThreshold = 0.6f;

    const TranscriptionLanguage language = settings().transcriptionLanguage();
    // The loaded size decides, not a choice made since that applies after the take.
    if (m_whisperTranscriber->loadedModel().value_or(settings().whisperModel()) == WhisperModel::distilLargeV3) {
        options.language = QStringLiteral("en");
    } else if (language == TranscriptionLanguage::tamil) {
        options.language = QStringLiteral("ta");
        options.task = settings().shouldTranslateTamilToEnglish() ? speech::DecodingOptions::Task::translate
                                                                  : speech::DecodingOptions::Task::transcribe;
    } else if (language != TranscriptionLanguage::auto_) {
        options.language = rawValue(language);
    }
    if (settings().lowVoiceBoostEnabled()) {
        options.noSpeechThreshold = 0.3f;
        options.logProbThreshold = -1.5f;
    }
    options.wordTimestamps = true;
    const QString prompt = VocabularyTerm::whisperPromptString(700, settings().effectiveVocabulary());
    if (!prompt.isEmpty()) {
        // The vocabulary prompt has to be handed over as tokens, and encoding needs the loaded
        // recogniser's tokenizer. Prompt and model name go to the token cache together; without a
        // tokenizer it gets an empty encoder.
        const auto recognizer = m_whisperTranscriber->recognizer();
        const auto tokenizer = recognizer ? recognizer->tokenizer() : nullptr;
        const auto model = m_whisperTranscriber->loadedModel();
        options.promptTokens = m_whisperPromptTokens.tokens(
            prompt, model ? std::optional<QString>(rawValue(*model)) : std::nullopt,
            tokenizer ? pipeline::WhisperPromptTokenCache::Encoder(
                            [tokenizer](const QString &text) { return std::optional(tokenizer->encode(text)); })
                      : pipeline::WhisperPromptTokenCache::Encoder());
    }
    return options;
}

namespace {
// The recogniser keeps its control tokens ("<|startoftranscript|>", "<|endoftext|>") in the text it
// returns; a take's text never shows them, like the live preview's.
QString withoutSpecialTokens(QString text)
{
    // The pattern may be absent; then the text is only trimmed. Trimming comes last because
    // removed tokens can leave spaces at the ends.
    if (const auto &special = pipeline::specialTokenPattern())
        text.remove(*special);
    return text.trimmed();
}
} // namespace

// Runs one recognition pass on the engine the caller chose and brings its failures into a common
// form: cancellation becomes CancellationError, other errors are wrapped as a RunError that keeps
// the cause. The engine must be loaded, which transcribe checks first; the Whisper branch uses the
// recogniser without a test of its own. transcribe calls it a second time for the low-voice retry.
QCoro::Task<QString> DictationPipeline::runFirstPass(bool parakeet, std::vector<float> samples,
                                                     const speech::DecodingOptions &options)
{
    if (parakeet) {
        std::exception_ptr failure;
        QString text;
        try {
            auto transcribing = m_parakeetTranscriber->transcribe(std::move(samples));
            text = co_await transcribing;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            co_return text;
        // Cancellation is sorted out first, so that a stopped take is not reported as a failed
        // transcription.
        if (isCancellationError(failure))
            throw CancellationError();
        // Errors that already belong to the pipeline keep their own type and message; only foreign
        // ones are wrapped below.
        if (isDictationError(failure))
            std::rethrow_exception(failure);
        pipeline::fail(pipeline::RunError::parakeetTranscriptionFailed, failure);
    }
    auto recognizer = m_whisperTranscriber->recognizer();
    recognizer->setSegmentCallback(nullptr); // a live preview's callback must not publish the take
    std::exception_ptr failure;
    QList<speech::WhisperResult> results;
    try {
        auto transcribing = recognizer->transcribe(std::move(samples), options);
        results = co_await transcribing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellationError(failure))
            throw CancellationError();
        pipeline::fail(pipeline::RunError::transcriptionFailed, failure);
    }
    // No result at all is treated as an empty transcript, not as an error. Blankness is judged
    // later by transcribe.
    co_return withoutSpecialTokens(results.isEmpty() ? QString() : results.first().text);
}

// Produces the final transcript of a take, or nullopt when it is gated or blank. The sequence is
// gate, first pass, optional louder retry, marker removal and vocabulary rewrite. An engine that
// is not loaded, cancellation and a failed first pass leave as exceptions. With publishProgress
// false the visible texts and messages stay untouched, which the relay and segment callers rely
// on.
QCoro::Task<std::optional<QString>> DictationPipeline::transcribe(std::vector<float> samples, bool publishProgress,
                                                                  std::stop_token stop)
{
    checkCancellation(stop);
    // The engine is read once and kept in a local, so the readiness check, the options and a retry
    // all concern the same engine even if the setting changes during an await.
    const bool parakeet = transcriptionEngineInUse() == TranscriptionEngine::parakeet;
    if (parakeet ? !(m_parakeetTranscriber && m_parakeetIsLoaded) : !m_whisperTranscriber->recognizer())
        pipeline::fail(pipeline::RunError::notInitialized);

    if (settings().noiseGateEnabled()) {
        const float rms = rootMeanSquare(samples);
        if (rms < noiseGateThreshold) {
            if (publishProgress) {
                // Old texts are cleared too, so the previous take's result does not stand beside
                // the message that nothing was heard.
                setCurrentTranscription({});
                setProcessedText({});
                setProgressMessage(
                    QStringLiteral("Didn't catch anything — check your mic isn't muted, then try again."));
            }
            qCInfo(lcDictationPipeline).noquote()
                << QStringLiteral("Noise gate: skipping transcription. RMS=%1").arg(double(rms), 0, 'f', 6);
            co_return std::nullopt;
        }
    }
    if (publishProgress)
        setProgressMessage(QStringLiteral("Transcribing…"));

    const bool boost = settings().lowVoiceBoostEnabled();
    const speech::DecodingOptions options = parakeet ? speech::DecodingOptions() : whisperDecodingOptions();
    // samples itself is not moved, since the retry below boosts the original audio again and must
    // not amplify an already boosted copy.
    std::vector<float> firstPass =
        boost ? pipeline::applyGainNormalization(samples, QStringLiteral("Low-voice boost"), 0.5f, 10.0f).samples
              : samples;
    auto awaiting163 = runFirstPass(parakeet, std::move(firstPass), options);
    QString kept = co_await awaiting163;

    // A retry error is held back instead of thrown at once: it matters only if the transcript is
    // still blank at the end, where it separates a failed attempt from real silence.
    std::exception_ptr retryError;
    if (pipeline::stripBlankAudioMarkers(kept).isEmpty() && boost) {
        const QString label =
            parakeet ? QStringLiteral("Low-voice retry (Parakeet)") : QStringLiteral("Low-voice retry");
        auto [boosted, gain] = pipeline::applyGainNormalization(samples, label, 0.85f, 25.0f);
        // At a gain of 1.05 or less the retry would decode nearly the same audio and cost another
        // full pass for nothing. A gain of 1.0 is skipped, one of 3.0 is tried.
        if (gain > 1.05f) {
            if (publishProgress)
                setProgressMessage(QStringLiteral("Trying again with boosted audio…"));
            std::exception_ptr failure;
            QString retried;
            try {
                auto awaiting175 = runFirstPass(parakeet, std::move(boosted), options);
                retried = co_await awaiting175;
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // A cancelled retry ends the take at once; other failures are noted and the blank
                // first pass goes on.
                if (isCancellationError(failure))
                    throw CancellationError();
                qCCritical(lcDictationPipeline).noquote()
                    << QStringLiteral("%1 low-voice retry failed; first-pass result is blank: %2")
                           .arg(parakeet ? QStringLiteral("Parakeet") : QStringLiteral("Whisper"),
                                describeError(pipeline::underlyingOf(failure) ? pipeline::underlyingOf(failure)
                                                                              : failure));
                // runFirstPass may have wrapped the engine's error. The inner cause is kept where
                // there is one, so that the error raised later does not wrap a wrapper.
                retryError = pipeline::underlyingOf(failure) ? pipeline::underlyingOf(failure) : failure;
            } else if (!pipeline::stripBlankAudioMarkers(retried.trimmed()).isEmpty()) {
                kept = retried.trimmed();
            }
        }
    }

    // Markers go before the vocabulary rewrite, so its expressions see only spoken text.
    const QString cleaned = pipeline::stripBlankAudioMarkers(kept);
    auto awaiting195 = vocabularyRewrite(cleaned, settings().effectiveVocabulary());
    const QString rewritten = co_await awaiting195;
    // A stop may have arrived during recognition or the rewrite. Checking here keeps a cancelled
    // take from publishing its text.
    checkCancellation(stop);

    if (!pipeline::stripBlankAudioMarkers(rewritten).isEmpty()) {
        if (publishProgress) {
            setCurrentTranscription(rewritten);
            // The processed text and the suggested style belong to the take before, so they are
            // cleared as the new transcript appears.
            setProcessedText({});
            setSuggestedStyle(std::nullopt);
        }
        co_return rewritten;
    }
    // Blank text after a failed retry is raised as an error, while blank text without one is
    // reported below as no speech.
    if (retryError) {
        qCCritical(lcDictationPipeline)
            << "Transcript blank after the low-voice retry threw — surfacing a recoverable error "
               "rather than 'No speech detected'.";
        pipeline::fail(pipeline::RunError::blankRetryFailed, retryError);
    }
    if (publishProgress) {
        setCurrentTranscription({});
        setProcessedText({});
        setSuggestedStyle(std::nullopt);
        setProgressMessage(QStringLiteral(
            "No speech detected. Try again — speak near the phone and watch for the waveform while recording."));
    }
    qCInfo(lcDictationPipeline) << "Transcript was blank; skipping refinement.";
    co_return std::nullopt;
}

// ---- Timed transcription and speaker separation ----

QCoro::Task<TimedTranscript> DictationPipeline::timedTranscriptFromEngine(std::vector<float> samples)
{
    if (transcriptionEngineInUse() == TranscriptionEngine::whisper) {
        if (const auto recognizer = m_whisperTranscriber->recognizer()) {
            // As in runFirstPass, a callback left by the live preview would otherwise receive this
            // take's segments.
            recognizer->setSegmentCallback(nullptr);
            auto transcribing = m_whisperTranscriber->transcribeTimed(std::move(samples));
            TimedTranscript transcript = co_await transcribing;
            transcript.text = withoutSpecialTokens(transcript.text);
            co_return transcript;
        }
    } else if (m_parakeetTranscriber && m_parakeetIsLoaded) {
        auto transcribing = m_parakeetTranscriber->transcribeTimed(std::move(samples));
        co_return co_await transcribing;
    }
    pipeline::fail(pipeline::RunError::notInitialized);
}

// Timed counterpart of transcribe, with the same gate and retry but no messages and no error for a
// blank result. A gated take comes back as a transcript with empty text and an empty word list, so
// callers test the text for blankness. The vocabulary rewrite changes only the text; the words
// stay as recognised.
QCoro::Task<std::optional<TimedTranscript>> DictationPipeline::transcribeTimed(std::vector<float> samples,
                                                                               std::stop_token stop)
{
    if (settings().noiseGateEnabled() && rootMeanSquare(samples) < noiseGateThreshold)
        co_return TimedTranscript{QString(), QList<TimedWord>()};
    const bool boost = settings().lowVoiceBoostEnabled();
    std::vector<float> firstPass =
        boost ? pipeline::applyGainNormalization(samples, QStringLiteral("Low-voice boost"), 0.5f, 10.0f).samples
              : samples;
    auto awaiting247 = timedTranscriptFromEngine(std::move(firstPass));
    TimedTranscript transcript = co_await awaiting247;
    if (pipeline::stripBlankAudioMarkers(transcript.text).isEmpty() && boost) {
        auto [boosted, gain] =
            pipeline::applyGainNormalization(samples, QStringLiteral("Low-voice retry (timed)"), 0.85f, 25.0f);
        if (gain > 1.05f) {
            try {
                auto awaiting253 = timedTranscriptFromEngine(std::move(boosted));
                TimedTranscript retried = co_await awaiting253;
                if (!pipeline::stripBlankAudioMarkers(retried.text).isEmpty())
                    transcript = std::move(retried);
            } catch (...) {
                // A failed retry leaves the first pass, without a word.
            }
        }
    }
    // The handler above also swallows a cancellation thrown by the retry, so the stop token is
    // asked again before the rewrite starts.
    checkCancellation(stop);
    auto rewriting =
        vocabularyRewrite(pipeline::stripBlankAudioMarkers(transcript.text), settings().effectiveVocabulary());
    transcript.text = co_await rewriting;
    co_return transcript;
}

QCoro::Task<QString> DictationPipeline::transcribeSegment(std::vector<float> samples, std::stop_token stop)
{
    auto transcribing = transcribe(std::move(samples), false, stop);
    const std::optional<QString> text = co_await transcribing;
    // Gated and blank segments become an empty string, so one silent segment does not look like a
    // failure to the caller.
    co_return text.value_or(QString());
}

// Labels the words of a timed transcript by speaker. Fewer than two speakers gives singleSpeaker,
// and missing input, a failed diarizer or no segments gives the unavailable outcome. Failures of
// the diarizer are not thrown, so the caller can still deliver the text without labels.
QCoro::Task<DictationPipeline::SpeakerSeparationOutcome> DictationPipeline::separateSpeakers(std::vector<float> samples,
                                                                                             QList<TimedWord> words)
{
    SpeakerSeparationOutcome unavailable;
    if (words.isEmpty() || samples.empty() || !m_speakerDiarizer)
        co_return unavailable;
    // Callbacks may run after the pipeline is gone; a QPointer turns null when its object is
    // destroyed, which they test before use.
    QPointer<DictationPipeline> weak(this);
    if (diarizerModelsComplete()) {
        setProgressMessage(QStringLiteral("Separating speakers…"));
    } else {
        setProgressMessage(SpeakerDiarizer::progressText(std::nullopt));
        // The reporter may be called from another thread. The queued call moves the message to the
        // thread the pipeline lives on, and the text is copied into it because the reference ends
        // with the callback.
        m_speakerDiarizer->setProgressReporter([weak](const QString &text, std::optional<double>) {
            QMetaObject::invokeMethod(
                weak.data(),
                [weak, text] {
                    if (weak)
                        weak->setProgressMessage(text);
                },
                Qt::QueuedConnection);
        });
        setProgressMessage(QStringLiteral("Separating speakers…"));
    }
    std::exception_ptr failure;
    QList<SpeakerSegment> segments;
    try {
        auto diarizing = m_speakerDiarizer->diarize(std::move(samples));
        segments = co_await diarizing;
    } catch (...) {
        failure = std::current_exception();
    }
    // The diarizer lets go of this pipeline's callback in a task of its own.
    QMetaObject::invokeMethod(
        this,
        [weak] {
            // This is posted before the failure check below, so the reporter is also released
            // after a run that failed or was cancelled.
            if (weak)
                QCoro::connect(pipeline::clearDiarizerProgressReporter(weak->m_speakerDiarizer.get()), weak.data(),
                               [] {});
        },
        Qt::QueuedConnection);
    if (failure) {
        // Cancellation is expected and not logged as a fault. It too ends as unavailable, so
        // callers learn of a stop through their own token.
        if (!isCancellationError(failure))
            qCCritical(lcDictationPipeline).noquote()
                << QStringLiteral("Speaker diarization unavailable — delivering unlabeled: %1")
                       .arg(describeError(failure));
        co_return unavailable;
    }
    if (weak)
        weak->settings().setSpeakerLabelsOffReason(std::nullopt); // the speaker models are in
    if (segments.isEmpty())
        co_return unavailable;
    auto merged = SpeakerMerge::merge(words, segments);
    // One speaker needs no labels. The outcome carries a count of 0, not 1, so the kind and not
    // the count tells this case apart.
    if (merged.speakerCount < 2)
        co_return SpeakerSeparationOutcome{SpeakerSeparationOutcome::Kind::singleSpeaker, {}, {}, 0};
    const QList<VocabularyTerm> vocabulary = settings().effectiveVocabulary();
    // The words came from the recogniser without vocabulary corrections, so each unit is corrected
    // here, before the labelled text is rendered from it.
    if (!vocabulary.isEmpty())
        for (auto &unit : merged.units)
            unit.text = pipeline::applyVocabulary(unit.text, vocabulary);
    co_return SpeakerSeparationOutcome{
        SpeakerSeparationOutcome::Kind::labeled, SpeakerMerge::renderLabeledText(merged.units, merged.speakerCount),
        SpeakerMerge::speakerLabels(merged.units, merged.speakerCount), merged.speakerCount};
}

// Labels the retained audio of an earlier take again on request. It reads the samples, checks
// their length, runs a timed pass and then separateSpeakers. Apart from cancellation during the
// timed pass, failures of the read and of that pass become a result with a message instead of an
// exception.
QCoro::Task<DictationPipeline::RestyleSpeakerLabels> DictationPipeline::restyleSpeakerLabels(std::stop_token stop)
{
    using Kind = RestyleSpeakerLabels::Kind;
    const RestyleSpeakerLabels unavailable{Kind::unavailable, {}, separationUnavailableMessage};
    if (!settings().speakerSeparationEnabled())
        co_return unavailable;
    std::vector<float> samples;
    try {
        auto reading = m_deps.readRetainedAudio();
        std::optional<std::vector<float>> retained = co_await reading;
        samples = std::move(retained).value_or(std::vector<float>());
    } catch (...) {
        qCCritical(lcDictationPipeline).noquote()
            << QStringLiteral("On-demand re-style: retained-audio read failed — unlabeled: %1")
                   .arg(describeError(std::current_exception()));
        co_return unavailable;
    }
    const double duration = double(samples.size()) / sampleRate;
    // Length limits are 10 seconds to 90 minutes, that is 160,000 to 86,400,000 samples, both ends
    // included. Empty audio is tested first, so missing audio is reported as unavailable and not
    // as too brief.
    if (samples.empty() || duration > 5400.0)
        co_return unavailable;
    if (duration < 10.0)
        co_return RestyleSpeakerLabels{Kind::unavailable, {}, tooBriefMessage};
    std::optional<TimedTranscript> timed;
    try {
        // The samples are passed as a copy, because separateSpeakers needs the same audio
        // afterwards.
        auto transcribing = transcribeTimed(samples, stop);
        timed = co_await transcribing;
    } catch (...) {
        const auto failure = std::current_exception();
        // Once a stop was requested, any error counts as cancellation, since an engine may answer
        // an interrupted run with an error of another type.
        if (isCancellationError(failure) || stop.stop_requested())
            throw CancellationError();
        qCCritical(lcDictationPipeline).noquote()
            << QStringLiteral("On-demand re-style: timed STT failed — unlabeled: %1").arg(describeError(failure));
        co_return unavailable;
    }
    // Speaker separation works on words. An engine that returns only text, or a gated take with an
    // empty list, ends here.
    if (!timed || !timed->words || timed->words->isEmpty())
        co_return unavailable;
    auto awaiting365 = separateSpeakers(std::move(samples), *timed->words);
    const SpeakerSeparationOutcome outcome = co_await awaiting365;
    switch (outcome.kind) {
    case SpeakerSeparationOutcome::Kind::labeled:
        co_return RestyleSpeakerLabels{Kind::labeled, outcome, {}};
    case SpeakerSeparationOutcome::Kind::singleSpeaker:
        co_return RestyleSpeakerLabels{Kind::singleSpeaker, {}, {}};
    case SpeakerSeparationOutcome::Kind::unavailable:
        break;
    }
    co_return unavailable;
}

// ---- Recording processing ----

TranscriptEntry DictationPipeline::newEntry(const QString &raw, const QString &refined, RefinementStyle style,
                                            TranscriptOrigin origin) const
{
    TranscriptEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = QDateTime::currentDateTimeUtc();
    entry.rawTranscript = raw;
    entry.refinedText = refined;
    entry.style = style;
    entry.origin = origin;
    return entry;
}

QUuid DictationPipeline::storeEntry(const TranscriptEntry &entry)
{
    // The history may merge the entry into an earlier row; name the row that holds the result.
    return history().add(entry);
}

// Entry point for a finished recording. It ends the live preview, clears what the last run left
// and then tries the three paths in turn. A short path returns true only after it has stored the
// take; false passes the same samples to the next path, which transcribes them anew.
QCoro::Task<void> DictationPipeline::processRecording(std::vector<float> samples,
                                                      std::optional<TranscriptOrigin> origin, bool recordStats,
                                                      std::stop_token stop)
{
    ++m_livePreviewSessionID;
    // The preview decode is told to stop before the first await, so it does not go on competing
    // with the take.
    m_previewDecodeStop.request_stop();
    // These values describe one run. Without the reset a take with no speakers would show the
    // labels or the fallback message of the one before.
    setRefinementFallbackMessage(std::nullopt);
    setSpeakerCount(std::nullopt);
    setCurrentLabeledRawText(std::nullopt);
    m_diarizeAttemptedThisRun = false;
    m_pendingBackfillTimedWords.reset();
    const TranscriptOrigin takeOrigin = origin.value_or(TranscriptOrigin::macOS);

    // The short paths take the samples by reference. That holds because each is awaited here while
    // this coroutine's frame keeps the vector alive; it is moved only into the last path.
    auto meetingNotes = meetingNotesShortPath(samples, takeOrigin, recordStats, stop);
    const bool handledByMeetingNotes = co_await meetingNotes;
    if (handledByMeetingNotes)
        co_return;
    auto backfill = backfillShortPath(samples, takeOrigin, recordStats, stop);
    const bool handledByBackfill = co_await backfill;
    if (handledByBackfill)
        co_return;
    auto transcribing = transcribe(std::move(samples), true, stop);
    const std::optional<QString> transcript = co_await transcribing;
    if (!transcript)
        co_return;
    auto awaiting427 = refineAndPersist(*transcript, settings().style(), takeOrigin, recordStats, stop);
    co_await awaiting427;
}

// Handles a meeting-notes take with speaker separation on. On false nothing has been stored and
// the ordinary path goes on, though a fallback message may already be set to explain the missing
// labels. On true the entry, statistics and learning are done.
QCoro::Task<bool> DictationPipeline::meetingNotesShortPath(const std::vector<float> &samples, TranscriptOrigin origin,
                                                           bool recordStats, std::stop_token stop)
{
    if (settings().style() != RefinementStyle::meetingNotes || !settings().speakerSeparationEnabled())
        co_return false;
    if (!m_gemmaModel) {
        setRefinementFallbackMessage(separationUnavailableMessage);
        co_return false;
    }
    const double duration = double(samples.size()) / sampleRate;
    if (duration < 10.0) {
        setRefinementFallbackMessage(tooBriefMessage);
        co_return false;
    }
    if (duration > 5400.0)
        co_return false;

    // Set before the timed pass, so the run counts as attempted even when that pass brings no
    // usable text.
    m_diarizeAttemptedThisRun = true;
    auto awaiting448 = transcribeTimed(samples, stop);
    const std::optional<TimedTranscript> timed = co_await awaiting448;
    if (!timed)
        co_return false;
    const QString rawText = timed->text.trimmed();
    if (pipeline::stripBlankAudioMarkers(rawText).isEmpty())
        co_return false;

    // Without words no separation is tried, and the default outcome goes on into the plan.
    SpeakerSeparationOutcome outcome;
    if (timed->words && !timed->words->isEmpty()) {
        auto separating = separateSpeakers(samples, *timed->words);
        outcome = co_await separating;
    }

    // Only labelled and unavailable outcomes are translated; a single speaker leaves this at its
    // default value.
    pipeline::SpeakerLabelingOutcome labeling;
    if (outcome.kind == SpeakerSeparationOutcome::Kind::labeled)
        labeling = {pipeline::SpeakerLabelingOutcome::Kind::labeled, outcome.labeledText};
    else if (outcome.kind == SpeakerSeparationOutcome::Kind::unavailable)
        labeling.kind = pipeline::SpeakerLabelingOutcome::Kind::unavailable;
    const pipeline::MeetingNotesPlanResult plan = pipeline::meetingNotesPlan(rawText, labeling, duration);
    const bool attributed = plan.plan.kind == pipeline::MeetingNotesShortPathRefinePlan::Kind::speakerAttributed;
    // Count and labelled text both hang on the same plan kind, so an entry gets both or neither.
    const std::optional<int> count = attributed ? std::optional(outcome.speakerCount) : std::nullopt;
    const std::optional<QString> labeled = attributed ? std::optional(plan.plan.labeledText) : std::nullopt;
    const std::optional<QString> fallback = plan.fallbackMessage;

    setCurrentTranscription(rawText);
    QString delivered;
    bool rewrote = false;
    if (labeled) {
        auto refining = refineSpeakerAttributedNotes(*labeled, rawText, stop);
        const QString refined = co_await refining;
        // An empty answer from the speaker refinement means it gave nothing to keep, so the raw
        // text is delivered and the entry is marked as not rewritten.
        rewrote = !refined.trimmed().isEmpty();
        delivered = rewrote ? refined : rawText;
        setProcessedText(delivered);
    } else {
        auto refining = runRefinement(rawText, false, stop);
        std::tie(delivered, rewrote) = co_await refining;
    }
    // A take stopped during refinement leaves here, before speaker data is published, an entry is
    // stored or words are counted.
    checkCancellation(stop);

    setSpeakerCount(count);
    setCurrentLabeledRawText(labeled);
    if (fallback)
        setRefinementFallbackMessage(fallback);
    // A refinement that fell back delivers the transcript, cleaned at most: nothing was rewritten.
    TranscriptEntry entry = newEntry(rawText, TranscriptRewrite::storedRefinedText(rawText, delivered, rewrote),
                                     settings().style(), origin);
    entry.speakerCount = count;
    entry.labeledRawText = labeled;
    setLastPersistedEntryID(storeEntry(entry));
    // The words delivered are counted, not those spoken: 120 raw words refined to 90 add 90. Raw
    // words count only if the delivered text is empty.
    if (recordStats)
        settings().recordCompletedDictation(wordCount(delivered.isEmpty() ? rawText : delivered));
    m_deps.learnText(rawText);
    qCInfo(lcDictationPipeline).noquote()
        << QStringLiteral("Speaker short-path complete: %1 speaker(s).").arg(count.value_or(0));
    co_return true;
}

// Handles other styles with speaker separation on. The text is refined and stored without waiting
// for speaker labels, and the timed words are kept aside. False means that the take does not
// qualify or was blank, and nothing was stored.
QCoro::Task<bool> DictationPipeline::backfillShortPath(const std::vector<float> &samples, TranscriptOrigin origin,
                                                       bool recordStats, std::stop_token stop)
{
    const double duration = double(samples.size()) / sampleRate;
    if (settings().style() == RefinementStyle::meetingNotes || !settings().speakerSeparationEnabled() ||
        duration < 10.0 || duration > 5400.0)
        co_return false;
    auto awaiting505 = transcribeTimed(samples, stop);
    const std::optional<TimedTranscript> timed = co_await awaiting505;
    if (!timed)
        co_return false;
    const QString rawText = timed->text.trimmed();
    if (pipeline::stripBlankAudioMarkers(rawText).isEmpty())
        co_return false;
    // The words are set before refinement starts, so they are in place when the entry is stored.
    // An empty list is dropped, so a present value always holds words.
    if (timed->words && !timed->words->isEmpty())
        m_pendingBackfillTimedWords = timed->words;
    else
        m_pendingBackfillTimedWords.reset();
    setCurrentTranscription(rawText);
    auto awaiting516 = refineAndPersist(rawText, settings().style(), origin, recordStats, stop);
    co_await awaiting516;
    co_return true;
}

// Last step for the plain and backfill paths: refines the transcript if a model is present, then
// stores it, teaches the raw text and counts the words. The style is passed in, so the entry keeps
// the style read at the start even if the setting changes during refinement.
QCoro::Task<void> DictationPipeline::refineAndPersist(QString transcript, RefinementStyle style,
                                                      TranscriptOrigin origin, bool recordStats, std::stop_token stop)
{
    if (settings().suggestAutoStyle())
        setSuggestedStyle(pipeline::suggestStyle(transcript, style));
    if (m_gemmaModel) {
        // The run says whether the model's text was kept (false on every fallback).
        auto refining = runRefinement(transcript, false, stop);
        const auto [refined, rewrote] = co_await refining;
        // The check stands between refinement and storage, so a take cancelled meanwhile leaves no
        // entry and no statistics.
        checkCancellation(stop);
        setLastPersistedEntryID(storeEntry(
            newEntry(transcript, TranscriptRewrite::storedRefinedText(transcript, refined, rewrote), style, origin)));
        if (recordStats)
            settings().recordCompletedDictation(wordCount(refined.isEmpty() ? transcript : refined));
        m_deps.learnText(transcript);
        qCInfo(lcDictationPipeline).noquote()
            << QStringLiteral("Complete: %1 raw → %2 refined chars.").arg(transcript.size()).arg(refined.size());
        co_return;
    }
    // Without a model no refinement run takes place, so the result and the closing message are
    // published here.
    setProcessedText(transcript);
    setProgressMessage(QStringLiteral("Done"));
    qCInfo(lcDictationPipeline) << "Refinement off: delivering the raw transcript.";
    setLastPersistedEntryID(storeEntry(
        newEntry(transcript, TranscriptRewrite::storedRefinedText(transcript, transcript, false), style, origin)));
    m_deps.learnText(transcript);
    if (recordStats)
        settings().recordCompletedDictation(wordCount(transcript));
}

} // namespace quorvel
