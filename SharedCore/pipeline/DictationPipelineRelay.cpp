// Results relayed from the companion watch: refined or transcribed once the desktop is idle,
// and stored in the history.

#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/history/TranscriptRewrite.h"
#include "SharedCore/pipeline/DictationPipeline.h"
#include "SharedCore/pipeline/PipelineLogging.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "support/Errors.h"

namespace quorvel {

// Serves refinement and transcription requests from the watch with the same engines that serve the
// desktop, one job at a time. Both relay jobs first poll this check and then raise
// m_isWatchRelayInFlight, which the check itself counts as busy, so a second relay job waits for
// the first just as it waits for a desktop take. Relayed audio can go on into the history through
// recordRelayResult, and updateRefinedText replaces the refined text of an entry already stored
// there.
bool DictationPipeline::desktopBusy() const
{
    return (m_coordinatorBusy && m_coordinatorBusy()) || m_isChunkedSessionActive || m_isRefining ||
           m_isExternalRefinementActive || m_isWatchRelayInFlight;
}

QCoro::Task<void> DictationPipeline::waitUntilIdle(std::stop_token stop)
{
    // The state is polled every 25 ms. The stop token goes to the sleep; the loop condition itself
    // does not look at it.
    while (desktopBusy()) {
        auto pause = sleepFor(std::chrono::milliseconds(25), stop);
        co_await pause;
    }
}

QCoro::Task<std::pair<QString, bool>> DictationPipeline::refineForWatchRelay(QString text)
{
    if (text.trimmed().isEmpty())
        co_return std::pair{QString(), false};
    // The empty stop token means no caller can cancel this wait: it lasts as long as the pipeline
    // stays busy.
    auto idle = waitUntilIdle({});
    co_await idle;
    m_isWatchRelayInFlight = true;
    auto running = runRefinement(text, true, {});
    const auto [returned, refined] = co_await running;
    qCInfo(lcDictationPipeline).noquote()
        << QStringLiteral("Watch refine: %1 raw → %2 refined chars.").arg(text.size()).arg(returned.size());
    m_isWatchRelayInFlight = false;
    // A fallback hands back the raw transcript: it is not a refinement, whatever its text.
    if (!refined || returned.isEmpty())
        co_return std::pair{text, false};
    co_return std::pair{returned, true};
}

std::pair<std::optional<QUuid>, bool>
DictationPipeline::recordRelayResult(const QString &raw, const std::optional<QString> &refined,
                                     std::optional<TranscriptOrigin> origin,
                                     const std::optional<QString> &sourceRequestID)
{
    if (raw.trimmed().isEmpty())
        return {std::nullopt, false};
    // Blank refined text counts as none: raw "hello" with refined "  " delivers "hello" and is
    // stored as not rewritten.
    const bool wasRefined = refined && !refined->trimmed().isEmpty();
    const QString delivered = wasRefined ? *refined : raw;
    TranscriptEntry entry = newEntry(raw, TranscriptRewrite::storedRefinedText(raw, delivered, wasRefined),
                                     settings().style(), origin.value_or(TranscriptOrigin::macOS));
    entry.sourceRequestID = sourceRequestID;
    const QUuid id = storeEntry(entry);
    m_deps.learnText(raw);
    // The clipboard is not touched here; the flag tells the caller whether the delivered text is
    // to be copied.
    const bool copy = settings().alwaysCopyTranscriptionToClipboard() && !delivered.trimmed().isEmpty();
    return {id, copy};
}

void DictationPipeline::updateRefinedText(const QUuid &id, const QString &refined)
{
    if (refined.trimmed().isEmpty())
        return;
    for (const TranscriptEntry &entry : history().entries()) {
        if (entry.id != id)
            continue;
        // The same words back are no rewrite: the entry stays as it was.
        const QString stored = TranscriptRewrite::storedRefinedText(entry.rawTranscript, refined, true);
        if (stored.isEmpty())
            return;
        TranscriptEntry updated = entry;
        updated.refinedText = stored;
        updated.refinedByUser = false;
        // The method returns right after the update, so the loop does not go on over entries that
        // the update may have changed.
        history().update(updated);
        return;
    }
}

QCoro::Task<std::pair<QString, bool>>
DictationPipeline::transcribeRelayAudioWhenIdle(std::vector<float> samples, std::optional<TranscriptOrigin> origin,
                                                bool persist, std::optional<QString> sourceRequestID,
                                                std::stop_token stop)
{
    auto idle = waitUntilIdle(stop);
    co_await idle;
    m_isWatchRelayInFlight = true;
    std::optional<QString> text;
    try {
        auto transcribing = transcribe(std::move(samples), false, stop);
        text = co_await transcribing;
    } catch (...) {
        // The flag has to drop before the error leaves, or desktopBusy would stay true and later
        // relay jobs would keep waiting.
        m_isWatchRelayInFlight = false;
        throw;
    }
    bool persisted = false;
    // Whether an entry id came back decides the persisted flag; the copy flag is dropped. A take
    // without text skips this step and returns an empty string with false.
    if (text && persist)
        persisted = recordRelayResult(*text, std::nullopt, origin.value_or(TranscriptOrigin::macOS), sourceRequestID)
                        .first.has_value();
    m_isWatchRelayInFlight = false;
    co_return std::pair{text.value_or(QString()), persisted};
}

void DictationPipeline::cancelWatchRelayStreamsForBackground()
{
    // values() builds a separate list, so a cancel callback that removes its own entry does not
    // disturb the loop.
    const auto cancellations = m_watchRelayGPUCancellations.values();
    if (cancellations.isEmpty())
        return;
    qCInfo(lcDictationPipeline).noquote()
        << QStringLiteral("Backgrounding: cancelling %1 in-flight watch-relay MLX stream(s) to avoid a "
                          "Metal-completion abort (#155).")
               .arg(cancellations.size());
    for (const auto &cancel : cancellations)
        cancel();
}

} // namespace quorvel
