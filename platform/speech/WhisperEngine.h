#pragma once

#include "platform/speech/WhisperAlignment.h"
#include "platform/speech/WhisperFrontEnd.h"
#include "platform/speech/WhisperEncoderDecoder.h"
#include "platform/speech/WhisperToolkit.h"
#include "platform/speech/WhisperVocabulary.h"

#include <memory>
#include <random>
#include <span>
#include <stop_token>
#include <vector>

namespace quorvel::speech {

/// One decoding of one window.
struct WindowDecoding {
    std::vector<int32_t> tokens; ///< sampled tokens, without the end of text
    double sumLogprob = 0;
    double avgLogprob = 0;
    double firstTokenLogprob = 0;
    double noSpeechProb = 0;
    double compressionRatio = 0;
    float temperature = 0;
};

/// Whisper recognition over audio of any length: the log-mel front end, language detection,
/// windows of 30 s moved on by the decoded timestamps, temperature fallback, segments and word
/// timings. Stateless between calls; one call at a time per engine is not required.
class WhisperEngine
{
public:
    WhisperEngine(std::shared_ptr<const WhisperEncoderDecoder> model, std::shared_ptr<const WhisperVocabulary> vocabulary);
    /// Loads the model and the tokenizer of a model folder, as the application does. Throws as
    /// WhisperEncoderDecoder::load() and WhisperVocabulary::load() do.
    static std::shared_ptr<const WhisperEngine> load(const QString &folder, const inference::LoadOptions &options = {});

    const WhisperEncoderDecoder &model() const { return *m_model; }
    const WhisperVocabulary &vocabulary() const { return *m_vocabulary; }

    /// Throws std::invalid_argument for non-finite samples, CancellationError when `stop` fires.
    WhisperResult transcribe(std::span<const float> samples, const DecodingOptions &options,
                             const SegmentCallback &callback = {}, std::stop_token stop = {}) const;

    /// Runs the encoder once and the decoder one step on silence, so that the first recognition
    /// does not pay for first touches of the weights.
    void warmUp() const;

    /// The most likely language of an encoded window (its code, e.g. "en").
    QString detectLanguage(const std::vector<float> &encoded) const;

    /// Decodes one encoded window from `initial` tokens at one temperature.
    WindowDecoding decodeWindow(WhisperDecoderState &state, const std::vector<int32_t> &initial, int sotIndex,
                                float temperature, const DecodingOptions &options, std::mt19937 &random,
                                std::stop_token stop) const;

    /// The words of `textTokens` timed against the window `state` was started for (times from the
    /// window start). The state's cached tokens are replaced: its cross-attention caches serve again.
    std::vector<alignment::Word> alignWords(WhisperDecoderState &state, const std::vector<int32_t> &startSequence,
                                            const std::vector<int32_t> &textTokens, int frames,
                                            const QString &language) const;

    /// Compressed-size ratio of the text (gzip's zlib level), as the repetition test uses it.
    static double compressionRatio(const QString &text);

private:
    std::shared_ptr<const WhisperEncoderDecoder> m_model;
    std::shared_ptr<const WhisperVocabulary> m_vocabulary;
    WhisperFrontEnd m_frontEnd;

    void applyRules(std::vector<float> &logits, const std::vector<int32_t> &sampled, const DecodingOptions &options) const;
};

} // namespace quorvel::speech
