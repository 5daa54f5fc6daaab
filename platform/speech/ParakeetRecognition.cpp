/*
 * Turns audio samples into text and timed tokens. recognize cuts the samples into windows and
 * sends each through the front end, the encoder and the decoder. The windows share one token list
 * and one PredictorState, so they must run in order from the start. Once the last is done, the
 * tokens become timings and their ids become text.
 */
#include "platform/speech/ParakeetRecognition.h"

#include "platform/inference/InferenceError.h"
#include "support/Async.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::speech::parakeet {

namespace {
const QChar wordMarker(0x2581);

// Looks at the length and both ends, as in "<0xE2>"; whether the two digits are hexadecimal shows
// when piecesToText converts them.
bool isBytePiece(const QString &piece)
{
    return piece.size() == 6 && piece.startsWith(QLatin1String("<0x")) && piece.endsWith(QLatin1Char('>'));
}
} // namespace

QString piecesToText(const std::vector<QString> &vocabulary, const std::vector<int> &ids)
{
    // Bytes are gathered first and decoded once at the end, because one character may be spread
    // over several byte pieces: "<0xC3>" and "<0xA9>" give "é" only together.
    QByteArray utf8;
    for (int id : ids) {
        if (id < 0 || id >= int(vocabulary.size()))
            continue;
        const QString &piece = vocabulary[id];
        if (isBytePiece(piece)) {
            bool ok = false;
            const int byte = piece.mid(3, 2).toInt(&ok, 16);
            if (ok)
                utf8.append(char(byte));
            continue;
        }
        if (piece.startsWith(QLatin1Char('<')) && piece.endsWith(QLatin1Char('>')))
            continue;
        QString text = piece;
        text.replace(wordMarker, QLatin1Char(' '));
        utf8.append(text.toUtf8());
    }
    return QString::fromUtf8(utf8).trimmed();
}

RecognitionResult recognize(const Model &model, const FrontEnd &frontEnd, std::span<const float> samples,
                            const WindowOptions &windows, PredictorState &state, std::stop_token stop)
{
    const Config &config = model.config();
    const int samplesPerFrame = config.samplesPerFrame();
    const double frameSeconds = config.frameSeconds();
    const std::size_t total = samples.size();
    if (state.hidden.empty())
        state = model.initialState();
    // Frames are counted from the first of these samples, so the position restarts even when the
    // hidden state carries on from an earlier call.
    state.nextFrame = 0;

    RecognitionResult result;
    if (total == 0) {
        result.tokenTimings = QList<TokenTiming>();
        return result;
    }
    if (!std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); }))
        throw inference::InferenceError(inference::InferenceErrorCode::invalidArgument,
                                        QStringLiteral("the audio holds a sample that is not a finite number"));

    // Rounds to whole encoder frames, at least one, so that window edges divide evenly into frame
    // numbers. By default a frame is 160 * 8 = 1280 samples or 0.08 s, and 60 s become 750 frames
    // or 960000 samples.
    const auto toSamples = [&](double seconds) {
        return std::size_t(std::max<long>(1, std::lround(seconds / frameSeconds))) * samplesPerFrame;
    };
    const std::size_t core = toSamples(windows.coreSeconds);
    const std::size_t context = windows.contextSeconds > 0 ? toSamples(windows.contextSeconds) : 0;

    std::vector<DecodedToken> tokens;
    const auto decodeWindow = [&](std::size_t begin, std::size_t end, int64_t endFrame) {
        checkCancellation(stop);
        int frames = 0;
        const std::vector<float> features = frontEnd.compute(samples.subspan(begin, end - begin), &frames);
        int encodedFrames = 0;
        const std::vector<float> encoded = model.encode(features.data(), frames, &encodedFrames, stop);
        model.decode(encoded.data(), encodedFrames, int64_t(begin / samplesPerFrame), endFrame, state, tokens);
    };
    if (total <= core + 2 * context) {
        decodeWindow(0, total, std::numeric_limits<int64_t>::max());
    } else {
        // With the defaults, the second window of a 150 s recording has its core at samples 960000
        // to 1920000 and is encoded from 896000 to 1984000. Its row 0 is frame 700, and decoding
        // ends before frame 1500.
        for (std::size_t coreStart = 0; coreStart < total; coreStart += core) {
            const std::size_t coreEnd = std::min(total, coreStart + core);
            const std::size_t begin = coreStart > context ? coreStart - context : 0;
            const std::size_t end = std::min(total, coreEnd + context);
            // The last window has no end frame, so decoding may run to the last encoded frame.
            const int64_t endFrame =
                coreEnd == total ? std::numeric_limits<int64_t>::max() : int64_t(coreEnd / samplesPerFrame);
            decodeWindow(begin, end, endFrame);
        }
    }

    const double duration = double(total) / config.frontEnd.sampleRate;
    QList<TokenTiming> timings;
    std::vector<int> ids;
    ids.reserve(tokens.size());
    for (const DecodedToken &token : tokens) {
        ids.push_back(token.id);
        // Unknown and padding pieces carry no text of their own.
        const QString &piece = model.vocabulary()[token.id];
        if (piece.startsWith(QLatin1Char('<')) && piece.endsWith(QLatin1Char('>')) && !isBytePiece(piece))
            continue;
        TokenTiming timing;
        timing.tokenId = token.id;
        timing.token = model.vocabulary()[token.id];
        timing.start = std::min(duration, double(token.frame) * frameSeconds);
        // A predicted duration of 0 still counts as one frame: a token at frame 10 then lasts from
        // 0.80 s to 0.88 s.
        timing.end = std::min(duration, double(token.frame + std::max(token.duration, 1)) * frameSeconds);
        timing.confidence = token.confidence;
        timings.append(timing);
    }
    result.text = piecesToText(model.vocabulary(), ids);
    result.tokenTimings = std::move(timings);
    return result;
}

} // namespace quorvel::speech::parakeet
