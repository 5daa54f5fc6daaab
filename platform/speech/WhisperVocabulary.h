#pragma once

#include "platform/llm/Tokenizer.h"
#include "platform/speech/WhisperEncoderDecoder.h"
#include "platform/speech/WhisperToolkit.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace quorvel::speech {

/// Whisper's tokenizer: the byte-level BPE of the model's tokenizer.json with the special tokens
/// the decoder is driven by (start of transcript, languages, tasks, timestamps).
class WhisperVocabulary : public WhisperTokenizer
{
public:
    /// Reads tokenizer.json (and tokenizer_config.json) from a model folder and resolves the
    /// special tokens against the model's configuration. Throws InferenceError(invalidConfig) when
    /// a token the decoder needs is missing or lies outside the model's vocabulary.
    static std::shared_ptr<const WhisperVocabulary> load(const QString &folder, const WhisperConfig &config);
    static std::shared_ptr<const WhisperVocabulary> fromTokenizer(llm::Tokenizer tokenizer, const WhisperConfig &config);
    /// The tokenizer of a model folder; throws InferenceError(invalidConfig) when it cannot be read.
    static llm::Tokenizer readTokenizer(const QString &folder);

    QList<int> encode(const QString &text) const override;
    QString decode(const QList<int> &tokens, bool skipSpecialTokens = false) const override;
    std::optional<int> tokenId(const QString &token) const override;

    /// Text tokens only (ids below endOfText), as one string.
    QString decodeText(const std::vector<int32_t> &tokens) const;
    std::vector<int32_t> encodeText(const QString &text) const;

    int32_t endOfText = 0;
    int32_t startOfTranscript = 0;
    std::optional<int32_t> translate, transcribe, startOfLm, startOfPrevious, noSpeech;
    int32_t noTimestamps = 0;
    int32_t timestampBegin = 0;
    bool multilingual = false;
    std::map<QString, int32_t> languages; ///< "en" → <|en|>
    int vocabularySize = 0;

    /// [sot] or [sot, language, task] for multilingual models.
    std::vector<int32_t> startSequence(const QString &language, DecodingOptions::Task task) const;
    /// The language code of a language token, empty when it is none.
    QString languageOf(int32_t token) const;

private:
    explicit WhisperVocabulary(llm::Tokenizer tokenizer);
    llm::Tokenizer m_tokenizer;
};

} // namespace quorvel::speech
