#pragma once

#include "platform/speech/ParakeetFrontEnd.h"
#include "platform/speech/ParakeetModel.h"
#include "platform/speech/SpeechToolkit.h"

#include <span>

namespace quorvel::speech::parakeet {

/// How long recordings are cut: windows of `coreSeconds` are decoded, each encoded together
/// with up to `contextSeconds` of audio on either side so that words at a cut see their
/// surroundings; the predictor's state runs on from window to window. A recording no longer than
/// one window with its context is recognised in one pass. Both are rounded to encoder frames.
struct WindowOptions {
    double coreSeconds = 60;
    double contextSeconds = 4;
};

/// Recognises 16 kHz mono samples: features, encoder and greedy TDT decoding, window by window,
/// so that memory stays bounded by one window whatever the length. Continues from `state` (a
/// fresh one when it holds none) and leaves the final state there. Token times are seconds from
/// the first sample, within the audio. Throws InferenceError for non-finite samples and
/// CancellationError when `stop` is requested before it finishes.
RecognitionResult recognize(const Model &model, const FrontEnd &frontEnd, std::span<const float> samples,
                            const WindowOptions &windows, PredictorState &state, std::stop_token stop = {});

/// The text of SentencePiece pieces: "▁" marks a space, "<0xNN>" a byte; other "<…>" pieces
/// (unknown, padding) are left out.
QString piecesToText(const std::vector<QString> &vocabulary, const std::vector<int> &ids);

} // namespace quorvel::speech::parakeet
