#include "platform/speech/WhisperEngine.h"

#include "platform/inference/Kernels.h"
#include "platform/inference/ThreadPool.h"
#include "support/Async.h"
#include "support/Logging.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

QUORVEL_LOG(lcWhisperEngine, "SharedCore", "WhisperRecognizer")

namespace quorvel::speech {

namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
constexpr double kTimePrecision = 0.02; // seconds per timestamp token (two mel frames)
constexpr int kFramesPerSecond = whisper::sampleRate / whisper::hopLength; // 100

void logSoftmax(const std::vector<float> &logits, std::vector<double> &out)
{
    out.resize(logits.size());
    const float maximum = logits[std::size_t(inference::kernels::argmax(logits.data(), int(logits.size())))];
    double sum = 0;
    for (float v : logits)
        if (v != kNegativeInfinity)
            sum += std::exp(double(v) - maximum);
    const double logSum = std::log(sum) + maximum;
    for (std::size_t i = 0; i < logits.size(); ++i)
        out[i] = logits[i] == kNegativeInfinity ? -std::numeric_limits<double>::infinity() : logits[i] - logSum;
}

QString clock(double seconds)
{
    const int ms = int(std::lround(seconds * 1000));
    return QStringLiteral("%1:%2.%3")
        .arg(ms / 60000, 2, 10, QLatin1Char('0'))
        .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

} // namespace

WhisperEngine::WhisperEngine(std::shared_ptr<const WhisperEncoderDecoder> model, std::shared_ptr<const WhisperVocabulary> vocabulary)
    : m_model(std::move(model))
    , m_vocabulary(std::move(vocabulary))
    , m_frontEnd(m_model->config().melCount)
{
}

std::shared_ptr<const WhisperEngine> WhisperEngine::load(const QString &folder, const inference::LoadOptions &options)
{
    const inference::ThreadPool::SleepBetweenRegions quiet;
    auto model = WhisperEncoderDecoder::load(folder.toStdString(), options);
    auto vocabulary = WhisperVocabulary::load(folder, model->config());
    return std::make_shared<const WhisperEngine>(std::move(model), std::move(vocabulary));
}

double WhisperEngine::compressionRatio(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty())
        return 0;
    // qCompress adds a four-byte length before the zlib stream.
    const qsizetype compressed = qCompress(bytes, 6).size() - 4;
    return double(bytes.size()) / double(std::max<qsizetype>(compressed, 1));
}

void WhisperEngine::warmUp() const
{
    LogMel silence;
    silence.melCount = m_model->config().melCount;
    silence.frames = m_model->config().windowFrames();
    silence.values.assign(std::size_t(silence.melCount) * silence.frames, -0.5f);
    auto state = m_model->startDecoding(m_model->encode(silence));
    std::vector<float> logits(m_model->config().vocabSize);
    m_model->decode(*state, &m_vocabulary->startOfTranscript, 1, logits.data(), false);
}

QString WhisperEngine::detectLanguage(const std::vector<float> &encoded) const
{
    const WhisperVocabulary &v = *m_vocabulary;
    if (!v.multilingual)
        return QStringLiteral("en");
    auto state = m_model->startDecoding(encoded);
    std::vector<float> logits(m_model->config().vocabSize);
    m_model->decode(*state, &v.startOfTranscript, 1, logits.data(), false);
    QString best;
    float bestLogit = kNegativeInfinity;
    for (const auto &[code, id] : v.languages)
        if (logits[id] > bestLogit) {
            bestLogit = logits[id];
            best = code;
        }
    return best;
}

void WhisperEngine::applyRules(std::vector<float> &logits, const std::vector<int32_t> &sampled,
                               const DecodingOptions &options) const
{
    const WhisperVocabulary &v = *m_vocabulary;
    const int vocab = int(logits.size());
    auto suppress = [&](int32_t id) {
        if (id >= 0 && id < vocab)
            logits[id] = kNegativeInfinity;
    };
    // Blank at the start: no leading space alone and no immediate end.
    if (options.suppressBlank && sampled.empty()) {
        for (int32_t id : v.encodeText(QStringLiteral(" ")))
            suppress(id);
        suppress(v.endOfText);
    }
    if (options.suppressTokens)
        for (int id : *options.suppressTokens)
            suppress(id);
    // Control tokens are never text.
    for (const auto &id : {v.transcribe, v.translate, v.startOfLm, v.startOfPrevious, v.noSpeech})
        if (id)
            suppress(*id);
    suppress(v.startOfTranscript);

    const int32_t tsBegin = v.timestampBegin;
    if (options.withoutTimestamps) {
        // Asked for none, none can appear (a stray one would cut the window into nonsense times).
        std::fill(logits.begin() + v.noTimestamps, logits.end(), kNegativeInfinity);
        return;
    }
    suppress(v.noTimestamps);
    const bool lastWasTimestamp = !sampled.empty() && sampled.back() >= tsBegin;
    const bool penultimateWasTimestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= tsBegin;
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp)
            std::fill(logits.begin() + tsBegin, logits.end(), kNegativeInfinity); // text must follow
        else
            std::fill(logits.begin(), logits.begin() + v.endOfText, kNegativeInfinity); // a timestamp or the end
    }
    // Timestamps never decrease (a closing one may repeat the last).
    int32_t lastTimestamp = -1;
    for (int32_t t : sampled)
        if (t >= tsBegin)
            lastTimestamp = t;
    if (lastTimestamp >= 0) {
        const int32_t limit = lastWasTimestamp && !penultimateWasTimestamp ? lastTimestamp : lastTimestamp + 1;
        std::fill(logits.begin() + tsBegin, logits.begin() + std::min(limit, vocab), kNegativeInfinity);
    }
    if (sampled.empty()) {
        // A window starts with a timestamp, no later than the initial limit.
        std::fill(logits.begin(), logits.begin() + tsBegin, kNegativeInfinity);
        if (options.maxInitialTimestamp) {
            const int index = int(std::lround(*options.maxInitialTimestamp / kTimePrecision));
            const int64_t lastAllowed = int64_t(tsBegin) + index;
            if (lastAllowed + 1 < vocab)
                std::fill(logits.begin() + lastAllowed + 1, logits.end(), kNegativeInfinity);
        }
    }
    // When the timestamps together are likelier than any text token, a timestamp comes next.
    std::vector<double> logprobs;
    logSoftmax(logits, logprobs);
    double maxText = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < tsBegin; ++i)
        maxText = std::max(maxText, logprobs[i]);
    double maxTs = -std::numeric_limits<double>::infinity();
    for (int i = tsBegin; i < vocab; ++i)
        maxTs = std::max(maxTs, logprobs[i]);
    if (maxTs != -std::numeric_limits<double>::infinity()) {
        double sum = 0;
        for (int i = tsBegin; i < vocab; ++i)
            sum += std::exp(logprobs[i] - maxTs);
        const double timestampLogprob = maxTs + std::log(sum);
        if (timestampLogprob > maxText)
            std::fill(logits.begin(), logits.begin() + tsBegin, kNegativeInfinity);
    }
}

WindowDecoding WhisperEngine::decodeWindow(WhisperDecoderState &state, const std::vector<int32_t> &initial, int sotIndex,
                                           float temperature, const DecodingOptions &options, std::mt19937 &random,
                                           std::stop_token stop) const
{
    const WhisperVocabulary &v = *m_vocabulary;
    const int vocab = m_model->config().vocabSize;
    const int capacity = m_model->config().targetPositions;
    WindowDecoding result;
    result.temperature = temperature;
    state.truncate(0);

    // Up to the start-of-transcript token first: its logits give the no-speech probability.
    std::vector<float> logits(vocab);
    m_model->decode(state, initial.data(), sotIndex + 1, logits.data(), false);
    if (v.noSpeech) {
        std::vector<double> logprobs;
        logSoftmax(logits, logprobs);
        result.noSpeechProb = std::exp(logprobs[*v.noSpeech]);
    }
    if (int(initial.size()) > sotIndex + 1)
        m_model->decode(state, initial.data() + sotIndex + 1, int(initial.size()) - sotIndex - 1, logits.data(), false);

    std::vector<double> logprobs;
    std::vector<int> order(vocab);
    const int sampleLength = std::max(1, options.sampleLength);
    bool completed = false;
    for (int i = 0; i < sampleLength; ++i) {
        checkCancellation(stop);
        applyRules(logits, result.tokens, options);
        logSoftmax(logits, logprobs);
        int32_t next = 0;
        if (temperature <= 0) {
            next = inference::kernels::argmax(logits.data(), int(logits.size()));
        } else {
            // Top-k sampling at the temperature.
            const int k = std::clamp(options.topK, 1, vocab);
            std::iota(order.begin(), order.end(), 0);
            std::partial_sort(order.begin(), order.begin() + k, order.end(),
                              [&](int a, int b) { return logits[a] > logits[b]; });
            std::vector<double> weights(k);
            for (int j = 0; j < k; ++j)
                weights[j] = logits[order[j]] == kNegativeInfinity
                    ? 0.0
                    : std::exp((double(logits[order[j]]) - logits[order[0]]) / temperature);
            std::discrete_distribution<int> pick(weights.begin(), weights.end());
            next = order[pick(random)];
        }
        result.sumLogprob += logprobs[next];
        if (i == 0)
            result.firstTokenLogprob = logprobs[next];
        if (next == v.endOfText) {
            completed = true;
            break;
        }
        result.tokens.push_back(next);
        if (state.length() >= capacity)
            break;
        m_model->decode(state, &next, 1, logits.data(), false);
    }
    Q_UNUSED(completed);
    result.avgLogprob = result.sumLogprob / double(result.tokens.size() + 1);
    result.compressionRatio = compressionRatio(v.decodeText(result.tokens));
    return result;
}

std::vector<alignment::Word> WhisperEngine::alignWords(WhisperDecoderState &state,
                                                       const std::vector<int32_t> &startSequence,
                                                       const std::vector<int32_t> &textTokens, int frames,
                                                       const QString &language) const
{
    const WhisperConfig &c = m_model->config();
    const WhisperVocabulary &v = *m_vocabulary;
    if (textTokens.empty() || c.alignmentHeads.empty())
        return {};
    std::vector<int32_t> tokens = startSequence;
    tokens.push_back(v.noTimestamps);
    tokens.insert(tokens.end(), textTokens.begin(), textTokens.end());
    tokens.push_back(v.endOfText);
    const int n = int(tokens.size());
    if (n > c.targetPositions)
        return {};

    state.truncate(0);
    std::vector<float> logits(std::size_t(n) * c.vocabSize);
    std::vector<float> cross;
    m_model->decode(state, tokens.data(), n, logits.data(), true, &cross);

    // Probability of each text token at the position that predicts it (text tokens only).
    const int first = int(startSequence.size());
    std::vector<float> probabilities(textTokens.size());
    for (std::size_t i = 0; i < textTokens.size(); ++i) {
        const float *row = logits.data() + std::size_t(first + i) * c.vocabSize;
        const float maximum = *std::max_element(row, row + v.endOfText);
        double sum = 0;
        for (int t = 0; t < v.endOfText; ++t)
            sum += std::exp(double(row[t]) - maximum);
        probabilities[i] = float(std::exp(double(row[textTokens[i]]) - maximum) / sum);
    }

    // Alignment heads: softmax over the window's frames, standardised per frame over tokens,
    // median-filtered in time, averaged over heads.
    const int source = c.sourcePositions;
    const int columns = std::clamp(frames / 2, 1, source);
    const int heads = int(c.alignmentHeads.size());
    std::vector<float> matrix(std::size_t(n) * columns, 0.0f);
    std::vector<float> weights(std::size_t(n) * columns);
    for (int h = 0; h < heads; ++h) {
        for (int t = 0; t < n; ++t) {
            const float *scores = cross.data() + (std::size_t(h) * n + t) * source;
            float *row = weights.data() + std::size_t(t) * columns;
            std::copy_n(scores, columns, row);
            const float maximum = *std::max_element(row, row + columns);
            double sum = 0;
            for (int f = 0; f < columns; ++f)
                sum += (row[f] = std::exp(row[f] - maximum));
            for (int f = 0; f < columns; ++f)
                row[f] = float(row[f] / sum);
        }
        for (int f = 0; f < columns; ++f) {
            double mean = 0, square = 0;
            for (int t = 0; t < n; ++t)
                mean += weights[std::size_t(t) * columns + f];
            mean /= n;
            for (int t = 0; t < n; ++t) {
                const double d = weights[std::size_t(t) * columns + f] - mean;
                square += d * d;
            }
            const double deviation = std::sqrt(square / n);
            for (int t = 0; t < n; ++t) {
                float &w = weights[std::size_t(t) * columns + f];
                w = deviation > 0 ? float((w - mean) / deviation) : 0.0f;
            }
        }
        alignment::medianFilter(weights, n, columns, 7);
        for (std::size_t i = 0; i < matrix.size(); ++i)
            matrix[i] += weights[i] / float(heads);
    }
    // Rows from the no-timestamps token to the last text token.
    const int rows = int(textTokens.size()) + 1;
    std::vector<float> aligned(matrix.begin() + std::size_t(first) * columns,
                               matrix.begin() + std::size_t(first + rows) * columns);

    std::vector<alignment::Word> words = alignment::splitWords(
        textTokens, language, [&](const std::vector<int32_t> &run) { return v.decodeText(run); });
    alignment::timeWords(words, aligned, rows, columns, probabilities);

    // Words far longer than the median are cut at sentence ends.
    std::vector<float> durations;
    for (const auto &w : words)
        if (w.end > w.start)
            durations.push_back(w.end - w.start);
    if (!durations.empty()) {
        std::nth_element(durations.begin(), durations.begin() + durations.size() / 2, durations.end());
        float median = durations[durations.size() / 2];
        if (durations.size() % 2 == 0) {
            const float lower = *std::max_element(durations.begin(), durations.begin() + durations.size() / 2);
            median = (median + lower) / 2;
        }
        median = std::min(0.7f, median);
        const float maxDuration = 2 * median;
        static const QString sentenceEnds = QStringLiteral(".。!！?？");
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (words[i].end - words[i].start <= maxDuration)
                continue;
            if (sentenceEnds.contains(words[i].word) && !words[i].word.isEmpty())
                words[i].end = words[i].start + maxDuration;
            else if (!words[i - 1].word.isEmpty() && sentenceEnds.contains(words[i - 1].word))
                words[i].start = words[i].end - maxDuration;
        }
    }
    alignment::mergePunctuation(words);
    return words;
}

WhisperResult WhisperEngine::transcribe(std::span<const float> samples, const DecodingOptions &options,
                                        const SegmentCallback &callback, std::stop_token stop) const
{
    const WhisperConfig &c = m_model->config();
    const WhisperVocabulary &v = *m_vocabulary;
    const int windowFrames = c.windowFrames();
    const int windowSamples = windowFrames * whisper::hopLength;

    const LogMel mel = m_frontEnd.compute(samples, windowSamples);
    const int contentFrames = mel.frames - windowFrames;
    const double audioDuration = double(samples.size()) / whisper::sampleRate;
    WhisperResult result;

    QString language = options.language.value_or(QString());
    if (!v.multilingual)
        language = QStringLiteral("en");
    else if (language.isEmpty() || !v.languages.count(language)) {
        if (!language.isEmpty())
            qCWarning(lcWhisperEngine, "Language %s is not one of the model's; detecting it.", qUtf8Printable(language));
        language = QStringLiteral("en");
        if (options.detectLanguage.value_or(true) && contentFrames > 0) {
            checkCancellation(stop);
            language = detectLanguage(m_model->encode(WhisperFrontEnd::slice(mel, 0, windowFrames)));
        }
    }
    result.language = language;
    if (contentFrames <= 0)
        return result;

    // Clip ranges in frames: pairs of start and end, the last end open.
    std::vector<std::pair<int, int>> clips;
    {
        std::vector<int> points;
        for (float t : options.clipTimestamps)
            points.push_back(std::clamp(int(std::lround(double(t) * kFramesPerSecond)), 0, contentFrames));
        if (points.empty())
            points.push_back(0);
        if (points.size() % 2)
            points.push_back(contentFrames);
        for (std::size_t i = 0; i + 1 < points.size(); i += 2)
            clips.emplace_back(points[i], points[i + 1]);
    }

    const std::vector<int32_t> startSequence = v.startSequence(language, options.task);
    std::vector<int32_t> initialPrompt;
    if (options.promptTokens)
        for (int t : *options.promptTokens)
            if (t >= 0 && t < v.endOfText)
                initialPrompt.push_back(t);
    std::vector<int32_t> allTokens = initialPrompt;
    std::size_t promptResetSince = 0;
    std::mt19937 random(0x5EED);

    const int inputStride = 2; // mel frames per encoder position
    int seek = clips.front().first;
    std::size_t clip = 0;
    while (clip < clips.size()) {
        checkCancellation(stop);
        const auto [clipStart, clipEnd] = clips[clip];
        if (seek < clipStart)
            seek = clipStart;
        if (seek >= clipEnd) {
            if (++clip < clips.size())
                seek = clips[clip].first;
            continue;
        }
        const double timeOffset = double(seek) * whisper::hopLength / whisper::sampleRate;
        const int segmentSize = std::min({windowFrames, contentFrames - seek, clipEnd - seek});
        const double segmentDuration = double(segmentSize) * whisper::hopLength / whisper::sampleRate;
        const LogMel window = WhisperFrontEnd::slice(WhisperFrontEnd::slice(mel, seek, segmentSize), 0, windowFrames);
        const std::vector<float> encoded = m_model->encode(window);
        auto state = m_model->startDecoding(encoded);

        // Initial tokens: the previous text as a prompt, the start sequence, any prefix.
        std::vector<int32_t> initial;
        const std::vector<int32_t> prompt(allTokens.begin() + std::ptrdiff_t(promptResetSince), allTokens.end());
        if (!prompt.empty() && options.usePrefillPrompt && v.startOfPrevious) {
            const std::size_t keep = std::min<std::size_t>(prompt.size(), std::size_t(c.targetPositions / 2 - 1));
            initial.push_back(*v.startOfPrevious);
            initial.insert(initial.end(), prompt.end() - std::ptrdiff_t(keep), prompt.end());
        }
        const int sotIndex = int(initial.size());
        initial.insert(initial.end(), startSequence.begin(), startSequence.end());
        if (options.withoutTimestamps)
            initial.push_back(v.noTimestamps);
        if (options.prefixTokens) {
            // The prefix keeps its last tokens within half the context, as the prompt does.
            std::vector<int32_t> prefix;
            for (int t : *options.prefixTokens)
                if (t >= 0 && t < c.vocabSize)
                    prefix.push_back(t);
            const std::size_t room = std::size_t(std::max(0, c.targetPositions / 2 - int(initial.size() - sotIndex)));
            initial.insert(initial.end(), prefix.end() - std::ptrdiff_t(std::min(room, prefix.size())), prefix.end());
        }

        // Decoding with temperature fallback.
        WindowDecoding decoded;
        const int attempts = std::max(0, options.temperatureFallbackCount) + 1;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            const float temperature = options.temperature + options.temperatureIncrementOnFallback * float(attempt);
            decoded = decodeWindow(*state, initial, initial[sotIndex] == v.startOfTranscript ? sotIndex : 0,
                                   temperature, options, random, stop);
            bool fallback = false;
            if (options.compressionRatioThreshold && decoded.compressionRatio > *options.compressionRatioThreshold)
                fallback = true;
            if (options.logProbThreshold && decoded.avgLogprob < *options.logProbThreshold)
                fallback = true;
            if (options.firstTokenLogProbThreshold && decoded.firstTokenLogprob < *options.firstTokenLogProbThreshold)
                fallback = true;
            // Silence: no point in trying harder.
            if (options.noSpeechThreshold && decoded.noSpeechProb > *options.noSpeechThreshold && options.logProbThreshold
                && decoded.avgLogprob < *options.logProbThreshold)
                fallback = false;
            if (!fallback)
                break;
            if (attempt + 1 < attempts)
                qCDebug(lcWhisperEngine, "Falling back to temperature %.1f at %.2f s.",
                        double(temperature + options.temperatureIncrementOnFallback), timeOffset);
        }

        if (options.noSpeechThreshold) {
            bool skip = decoded.noSpeechProb > *options.noSpeechThreshold;
            if (options.logProbThreshold && decoded.avgLogprob > *options.logProbThreshold)
                skip = false;
            if (skip) {
                seek += segmentSize;
                continue;
            }
        }

        // Segments between pairs of timestamps.
        const std::vector<int32_t> &tokens = decoded.tokens;
        const int32_t tsBegin = v.timestampBegin;
        auto isTimestamp = [&](std::size_t i) { return tokens[i] >= tsBegin; };
        struct Piece {
            std::vector<int32_t> tokens;
            double start, end;
        };
        std::vector<Piece> pieces;
        const bool singleTimestampEnding = tokens.size() >= 2 ? !isTimestamp(tokens.size() - 2) && isTimestamp(tokens.size() - 1)
                                                              : tokens.size() == 1 && isTimestamp(0);
        std::vector<std::size_t> consecutive;
        for (std::size_t i = 1; i < tokens.size(); ++i)
            if (isTimestamp(i - 1) && isTimestamp(i))
                consecutive.push_back(i);
        const int previousSeek = seek;
        if (!consecutive.empty()) {
            if (singleTimestampEnding)
                consecutive.push_back(tokens.size());
            std::size_t last = 0;
            for (std::size_t slice : consecutive) {
                std::vector<int32_t> sliced(tokens.begin() + std::ptrdiff_t(last), tokens.begin() + std::ptrdiff_t(slice));
                const double start = timeOffset + (sliced.front() - tsBegin) * kTimePrecision;
                const double end = timeOffset + (sliced.back() - tsBegin) * kTimePrecision;
                pieces.push_back({std::move(sliced), start, end});
                last = slice;
            }
            if (singleTimestampEnding)
                seek += segmentSize;
            else
                seek += (tokens[last - 1] - tsBegin) * inputStride;
        } else {
            double duration = segmentDuration;
            for (auto it = tokens.rbegin(); it != tokens.rend(); ++it)
                if (*it >= tsBegin) {
                    if (*it != tsBegin)
                        duration = (*it - tsBegin) * kTimePrecision;
                    break;
                }
            pieces.push_back({tokens, timeOffset, timeOffset + duration});
            seek += segmentSize;
        }

        // A segment cut off in the last moments of a full window is decoded again from its start
        // in the next window.
        if (!options.withoutTimestamps && options.windowClipTime > 0 && segmentSize == windowFrames
            && seek < contentFrames && pieces.size() > 1) {
            const double windowEnd = timeOffset + segmentDuration;
            const Piece &lastPiece = pieces.back();
            if (lastPiece.end > windowEnd - options.windowClipTime && lastPiece.start > timeOffset) {
                seek = std::max(previousSeek + 1, int(std::lround(lastPiece.start * kFramesPerSecond)));
                pieces.pop_back();
            }
        }

        // Times stay inside the audio (a last window may name a time past its end).
        for (Piece &piece : pieces) {
            piece.start = std::min(piece.start, audioDuration);
            piece.end = std::clamp(piece.end, piece.start, audioDuration);
        }

        QList<WhisperSegment> current;
        for (Piece &piece : pieces) {
            WhisperSegment segment;
            segment.id = int(result.segments.size() + current.size());
            segment.start = float(piece.start);
            segment.end = float(piece.end);
            segment.tokens = QList<int>(piece.tokens.begin(), piece.tokens.end());
            segment.temperature = decoded.temperature;
            segment.avgLogprob = float(decoded.avgLogprob);
            segment.compressionRatio = float(decoded.compressionRatio);
            segment.noSpeechProb = float(decoded.noSpeechProb);
            segment.text = v.decodeText(piece.tokens);
            if (piece.start == piece.end || segment.text.trimmed().isEmpty()) {
                segment.text.clear();
                segment.tokens.clear();
            }
            current.append(segment);
        }

        if (options.wordTimestamps) {
            std::vector<int32_t> text;
            for (const auto &segment : std::as_const(current))
                for (int t : segment.tokens)
                    if (t < v.endOfText)
                        text.push_back(t);
            std::vector<alignment::Word> words = alignWords(*state, startSequence, text, segmentSize, language);
            std::size_t index = 0;
            float lastEnd = -1;
            for (auto &segment : current) {
                QList<WordTiming> timings;
                std::size_t saved = 0;
                std::size_t count = 0;
                for (int t : std::as_const(segment.tokens))
                    count += t < v.endOfText;
                while (index < words.size() && saved < count) {
                    const alignment::Word &w = words[index];
                    if (!w.word.isEmpty()) {
                        WordTiming timing;
                        timing.word = w.word;
                        timing.start = float(std::min(std::round((timeOffset + w.start) * 100) / 100, audioDuration));
                        timing.end = float(std::clamp(std::round((timeOffset + w.end) * 100) / 100,
                                                      double(timing.start), audioDuration));
                        timing.probability = w.probability;
                        timings.append(timing);
                        lastEnd = timing.end;
                    }
                    saved += w.tokens.size();
                    ++index;
                }
                segment.words = timings;
            }
            if (!singleTimestampEnding && lastEnd > timeOffset)
                seek = std::max(previousSeek + 1, int(std::lround(double(lastEnd) * kFramesPerSecond)));
        }

        if (!options.skipSpecialTokens && !current.isEmpty()) {
            // The special tokens stay in the text: the start sequence before the window's first
            // segment, timestamps around each, the end of text after the last.
            std::vector<int32_t> head(initial.begin() + sotIndex, initial.end());
            for (qsizetype i = 0; i < current.size(); ++i) {
                QList<int> shown = current[i].tokens;
                if (i == 0)
                    shown = QList<int>(head.begin(), head.end()) + shown;
                if (i == current.size() - 1)
                    shown.append(v.endOfText);
                current[i].text = v.decode(shown, false);
            }
        }

        for (auto &segment : current) {
            if (options.verbose && !segment.tokens.isEmpty())
                qCInfo(lcWhisperEngine, "[%s --> %s] %s", qUtf8Printable(clock(segment.start)),
                       qUtf8Printable(clock(segment.end)), qUtf8Printable(v.decodeText(
                                                               std::vector<int32_t>(segment.tokens.begin(), segment.tokens.end()))));
            for (int t : std::as_const(segment.tokens))
                allTokens.push_back(t);
            result.segments.append(segment);
        }
        if (decoded.temperature > 0.5f)
            promptResetSince = allTokens.size();
        if (callback)
            callback(result.segments);
        if (seek <= previousSeek) // never stall on a window
            seek = previousSeek + std::max(1, segmentSize);
    }

    if (options.skipSpecialTokens) {
        result.text = v.decodeText(std::vector<int32_t>(allTokens.begin() + std::ptrdiff_t(initialPrompt.size()), allTokens.end()));
    } else {
        for (const auto &segment : std::as_const(result.segments))
            result.text += segment.text;
    }
    return result;
}

} // namespace quorvel::speech
