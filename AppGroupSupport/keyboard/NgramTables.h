#pragma once

#include "AppGroupSupport/keyboard/KeyboardBlob.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel {

/// A malformed n-gram blob; `message` says what is wrong.
class NgramTableError : public std::exception
{
public:
    explicit NgramTableError(QString message)
        : message(std::move(message))
        , m_utf8(this->message.toUtf8())
    { }
    const char *what() const noexcept override { return m_utf8.constData(); }
    QString message;

private:
    QByteArray m_utf8;
};

struct NgramIDContinuation {
    std::uint16_t wordID = 0;
    std::uint32_t count = 0;
    bool operator==(const NgramIDContinuation &) const = default;
};

struct NgramContinuation {
    QString word;
    std::uint32_t count = 0;
    bool operator==(const NgramContinuation &) const = default;
};

/// The shipped vocabulary ("UGRM"): per-word strings and counts, and a list of top words. Read in
/// place; the word-to-id map is built once, on the first id lookup.
class UnigramTable
{
public:
    static constexpr std::uint32_t kMaxVocab = 65536;

    /// Throws NgramTableError.
    explicit UnigramTable(KeyboardBlob data);

    std::uint32_t vocabSize() const { return m_vocabSize; }
    std::optional<std::uint16_t> wordID(const QString &word) const;
    std::optional<QString> word(std::uint16_t id) const;
    /// The id's count; 0 for an id not below the vocabulary size.
    std::uint32_t count(std::uint16_t id) const;
    const std::vector<std::uint16_t> &topIDs() const { return m_topIDs; }

private:
    std::optional<std::string> rawWord(std::uint32_t id) const;

    KeyboardBlob m_blob;
    std::uint32_t m_vocabSize = 0;
    std::uint64_t m_stringOffsets = 0;
    std::uint64_t m_strings = 0;
    std::uint64_t m_stringsEnd = 0;
    std::uint64_t m_counts = 0;
    std::uint64_t m_sortedIDs = 0;
    std::vector<std::uint16_t> m_topIDs;
    mutable std::mutex m_mapLock;
    mutable std::unique_ptr<const std::unordered_map<std::string, std::uint16_t>> m_stringToIDCache;
};

/// The continuations counted after one word ("BGRM", 16-bit keys) or two words ("TGRM", 32-bit
/// keys: the word two back in the high half). Lists are checked when read.
class ContextTable
{
public:
    static constexpr std::uint32_t kBigramMagic = 0x4D524742u; // "BGRM"
    static constexpr std::uint32_t kTrigramMagic = 0x4D524754u; // "TGRM"

    /// Throws NgramTableError.
    ContextTable(KeyboardBlob data, std::uint32_t expectedMagic, int keyWidth);

    std::uint32_t contextCount() const { return m_contextCount; }
    int keyWidth() const { return m_keyWidth; }
    std::vector<NgramIDContinuation> continuations(std::uint32_t key) const;

private:
    KeyboardBlob m_blob;
    std::uint32_t m_contextCount = 0;
    int m_keyWidth = 2;
    std::uint64_t m_keys = 0;
    std::uint64_t m_offsets = 0;
};

/// The shipped word statistics: unigrams, bigram and trigram continuations. A table that is
/// missing or malformed stays absent (one error log line) and the others still answer.
class NgramTables
{
public:
    /// Loads the three shipped tables from the keyboard resources.
    NgramTables();
    /// Loads them from `directory` instead.
    explicit NgramTables(const QString &directory);
    NgramTables(std::shared_ptr<const UnigramTable> unigrams, std::shared_ptr<const ContextTable> bigrams,
                std::shared_ptr<const ContextTable> trigrams);

    static NgramTables &shared();

    bool hasUnigrams() const { return bool(m_unigrams); }
    bool hasBigrams() const { return bool(m_bigrams); }
    bool hasTrigrams() const { return bool(m_trigrams); }
    bool isAvailable() const { return hasUnigrams(); }

    std::optional<std::uint16_t> id(const QString &word) const;
    std::optional<QString> word(std::uint16_t id) const;
    std::uint32_t unigramCount(std::uint16_t id) const;
    std::uint32_t unigramCount(const QString &word) const;
    std::vector<NgramIDContinuation> bigramContinuations(std::uint16_t previous) const;
    std::vector<NgramIDContinuation> trigramContinuations(std::uint16_t prev2, std::uint16_t prev1) const;
    std::vector<std::uint16_t> topUnigramIDs() const;
    std::vector<NgramContinuation> lookupBigram(const QString &previous) const;
    std::vector<NgramContinuation> lookupTrigram(const QString &prev2, const QString &prev1) const;
    QStringList topUnigrams(int limit) const;

private:
    void load(const std::function<std::optional<QString>(const QString &, const QString &)> &locate);
    std::vector<NgramContinuation> toWords(const std::vector<NgramIDContinuation> &entries) const;

    std::shared_ptr<const UnigramTable> m_unigrams;
    std::shared_ptr<const ContextTable> m_bigrams;
    std::shared_ptr<const ContextTable> m_trigrams;
};

} // namespace quorvel
