#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::llm {

/// BPE tokenizer read from a model's "tokenizer.json" (and "tokenizer_config.json"): the byte-level
/// Qwen and GPT-2/SmolLM layouts, and the SentencePiece-style Gemma layout (characters merged,
/// spaces written "▁", unknown characters as "<0xNN>" byte tokens). Added and special tokens are
/// split out first, the rest is normalised, pre-tokenised by the file's split rules and merged by
/// rank. Immutable once loaded, so one instance serves every thread.
class Tokenizer
{
public:
    /// Reads "tokenizer.json" and, when present, "tokenizer_config.json" from a model folder.
    /// Throws LanguageModelException (missingFile, invalidTokenizer).
    static Tokenizer fromFolder(const QString &folder);
    /// fromFolder(), through a compact copy of the parsed vocabulary and merges kept in `copyFile`:
    /// used only for the same tokenizer.json and tokenizer_config.json (size, modification and
    /// status-change times, inode) and while its checksum holds; otherwise the JSON is parsed and
    /// the copy written afresh (a failure to write is logged, never thrown: it only saves time).
    static Tokenizer fromFolderThroughCopy(const QString &folder, const QString &copyFile);
    /// `configJson` may be empty. Throws LanguageModelException (invalidTokenizer).
    static Tokenizer fromJson(const QByteArray &tokenizerJson, const QByteArray &configJson = {});

    /// A stretch of text [begin, end) in UTF-16 units.
    struct TextRange {
        qsizetype begin = 0;
        qsizetype end = 0;
    };

    /// Added and special tokens are recognised anywhere but inside `literalRanges`, where their
    /// text is tokenised like any other text (so that a user's words cannot forge chat markers).
    std::vector<int32_t> encode(const QString &text, const std::vector<TextRange> &literalRanges = {}) const;
    /// Special tokens (e.g. "<|im_end|>") are left out when `skipSpecialTokens`; bytes that do not
    /// form UTF-8 become U+FFFD.
    QString decode(std::span<const int32_t> ids, bool skipSpecialTokens = false) const;

    /// The raw bytes a token stands for (an added token: its text in UTF-8); empty when unknown.
    QByteArray tokenBytes(int32_t id) const;
    bool isSpecial(int32_t id) const;
    std::optional<int32_t> tokenToId(const QString &token) const;
    /// The token's text as written in the vocabulary; empty when unknown.
    QString idToToken(int32_t id) const;
    /// One more than the largest token id.
    int32_t vocabularySize() const;
    /// One more than the largest id of the merged vocabulary itself; added tokens (a multimodal
    /// model's image and audio placeholders) may lie beyond the network's outputs.
    int32_t modelVocabularySize() const;

    QString bosToken() const;
    QString eosToken() const;
    QString unknownToken() const;
    std::optional<int32_t> eosTokenId() const;
    /// "chat_template" of tokenizer_config.json (empty when it has none).
    QString chatTemplate() const;

    struct Data;

private:
    /// What parsing tokenizer.json spends its time on, as the compact copy keeps it.
    struct Compact;
    explicit Tokenizer(std::shared_ptr<const Data> data);
    /// With `compact`, the vocabulary and merges come from it and `tokenizerJson` holds the rest;
    /// with `record`, they are recorded there as parsed (with the rest of the JSON).
    static std::shared_ptr<Data> parse(const QByteArray &tokenizerJson, const QByteArray &configJson,
                                       const Compact *compact = nullptr, Compact *record = nullptr);
    static void readTemplateFile(const QString &folder, Data &data);
    std::shared_ptr<const Data> m_data;
};

/// UTF-8 to text, invalid bytes as U+FFFD, a leading byte order mark kept.
QString utf8ToString(QByteArrayView bytes);

} // namespace quorvel::llm
