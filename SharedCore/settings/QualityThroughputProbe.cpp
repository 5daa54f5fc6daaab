#include "SharedCore/settings/QualityThroughputProbe.h"

#include "SharedCore/settings/DictationPipelineHooks.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "support/Json.h"
#include "support/Logging.h"

#include <QJsonArray>

QUORVEL_LOG(lcThroughput, "SharedCore", "DictationPipeline")

namespace quorvel::QualityThroughputProbe {

QJsonObject State::toJson() const
{
    QJsonArray samples;
    for (double sample : recentSamplesTokPerSec)
        samples.append(sample);
    return {{QStringLiteral("consecutiveSlowSamples"), consecutiveSlowSamples},
            {QStringLiteral("consecutiveTimeouts"), consecutiveTimeouts},
            {QStringLiteral("recentSamplesTokPerSec"), samples},
            {QStringLiteral("demoted"), demoted}};
}

State State::fromJson(const QJsonObject &object)
{
    State state;
    state.consecutiveSlowSamples = json::requireInteger(object, QStringLiteral("consecutiveSlowSamples"));
    state.consecutiveTimeouts = json::requireInteger(object, QStringLiteral("consecutiveTimeouts"));
    for (const auto &value : json::requireArray(object, QStringLiteral("recentSamplesTokPerSec"))) {
        if (!value.isDouble())
            throw json::DecodingError(QStringLiteral("A throughput sample is not a number."));
        state.recentSamplesTokPerSec << value.toDouble();
    }
    state.demoted = json::requireBool(object, QStringLiteral("demoted"));
    return state;
}

bool qualifiesAsSample(const Completion &c, qint64 minimumTokens)
{
    return c.isAutoDefault && c.runningIsQualityTier && c.cleanCompletion && !c.gemmaDisabledReasonSet &&
           !c.isWarmupGeneration && !c.lowPowerMode && !c.thermalThrottled && c.tokenCount >= minimumTokens;
}

bool qualifiesAsTimeout(const Completion &c)
{
    return c.isAutoDefault && c.runningIsQualityTier && !c.gemmaDisabledReasonSet && !c.isWarmupGeneration &&
           !c.lowPowerMode && !c.thermalThrottled;
}

State applySample(const State &state, double sample, double slowBelow, qint64 demoteAfter)
{
    State next = state;
    next.recentSamplesTokPerSec << sample;
    while (next.recentSamplesTokPerSec.size() > sampleWindow)
        next.recentSamplesTokPerSec.removeFirst();
    if (state.demoted)
        return next;
    if (sample < slowBelow) {
        next.consecutiveSlowSamples += 1;
        if (next.consecutiveSlowSamples >= demoteAfter)
            next.demoted = true;
    } else {
        next.consecutiveSlowSamples = 0;
        next.consecutiveTimeouts = 0;
    }
    return next;
}

State applyTimeout(const State &state, qint64 demoteAfter)
{
    if (state.demoted)
        return state;
    State next = state;
    next.consecutiveTimeouts += 1;
    if (next.consecutiveTimeouts >= demoteAfter)
        next.demoted = true;
    return next;
}

QString demotionNotice()
{
    return QStringLiteral("Quality refinement ran slowly on this computer — Quorvel will use Fast on next launch for a "
                          "snappier experience. Change in Settings.");
}

void observeGeneration(VostrimaneSettings &settings, DictationPipelineHooks *pipeline, const Observation &observation,
                       std::optional<LLMModel> loadedTier, double physicalMemoryGB, bool lowPowerMode,
                       bool thermalThrottled)
{
    Completion completion;
    completion.isAutoDefault = !settings.hasExplicitLLMModelPick();
    completion.runningIsQualityTier =
        loadedTier && *loadedTier == VostrimaneSettings::refinementModelPair(physicalMemoryGB).second;
    completion.gemmaDisabledReasonSet = settings.gemmaDisabledReason().has_value();
    completion.cleanCompletion = observation.cleanCompletion;
    completion.tokenCount = observation.tokenCount;
    completion.isWarmupGeneration = observation.isWarmupGeneration;
    completion.lowPowerMode = lowPowerMode;
    completion.thermalThrottled = thermalThrottled;

    const State before = settings.qualityThroughputState();
    State after;
    if (observation.timedOutOrAborted) {
        if (!qualifiesAsTimeout(completion))
            return;
        after = applyTimeout(before, VostrimaneSettings::qualityDemoteTimeoutsRequired);
        qCInfo(lcThroughput).noquote()
            << QStringLiteral("Quality throughput: timeout/abort on auto-default Quality tier (consecutive %1).")
                   .arg(after.consecutiveTimeouts);
    } else {
        if (!(observation.durationSeconds > 0) ||
            !qualifiesAsSample(completion, VostrimaneSettings::qualityDemoteMinSampleTokens))
            return;
        const double sample = double(observation.tokenCount) / observation.durationSeconds;
        after = applySample(before, sample, VostrimaneSettings::qualityDemoteThresholdTokPerSec,
                            VostrimaneSettings::qualityDemoteConsecutiveRequired);
        qCInfo(lcThroughput).noquote()
            << QStringLiteral("Quality throughput sample: %1 tok/s over %2 tokens (consecutive slow %3).")
                   .arg(sample, 0, 'f', 6)
                   .arg(observation.tokenCount)
                   .arg(after.consecutiveSlowSamples);
    }
    settings.persistQualityThroughputState(after);
    if (after.demoted && !before.demoted) {
        if (observation.timedOutOrAborted) {
            if (pipeline)
                pipeline->setRefinementFallbackMessage(demotionNotice());
        } else {
            settings.setGemmaDisabledReason(demotionNotice());
        }
        qCInfo(lcThroughput)
            << "Quality refinement demoted to Fast on this device (throughput) — effective next launch.";
    }
}

} // namespace quorvel::QualityThroughputProbe
