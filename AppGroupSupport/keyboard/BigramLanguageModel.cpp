#include "AppGroupSupport/keyboard/BigramLanguageModel.h"

namespace quorvel {

namespace {
constexpr std::uint64_t kHeaderSize = 14;
constexpr std::uint64_t kVocabRecordSize = 10;
constexpr std::uint64_t kBigramRecordSize = 8;
} // namespace

QString errorDescription(BigramLMError code, const QString &)
{
    switch (code) {
    case BigramLMError::invalidMagic:
        return QStringLiteral("The language model is not a bigram model file.");
    case BigramLMError::unsupportedVersion:
        return QStringLiteral("The language model has a version this keyboard cannot read.");
    case BigramLMError::truncatedData:
        return QStringLiteral("The language model is truncated.");
    }
    return {};
}

BigramLanguageModel::BigramLanguageModel(KeyboardBlob data)
    : m_blob(std::move(data))
{
    if (m_blob.size() < kHeaderSize)
        throw Error<BigramLMError>(BigramLMError::truncatedData);
    if (std::memcmp(m_blob.data(), "BGRM", 4) != 0)
        throw Error<BigramLMError>(BigramLMError::invalidMagic);
    if (m_blob.u16(4) != 1)
        throw Error<BigramLMError>(BigramLMError::unsupportedVersion);
    const std::uint32_t vocab = m_blob.u32(6);
    const std::uint32_t bigrams = m_blob.u32(10);
    // 64-bit sizes: 10·V + 8·B cannot overflow.
    const std::uint64_t needed = kHeaderSize + kVocabRecordSize * vocab + kBigramRecordSize * bigrams;
    if (m_blob.size() < needed)
        throw Error<BigramLMError>(BigramLMError::truncatedData);
    m_vocabCount = vocab;
    m_bigramCount = bigrams;
}

std::optional<std::pair<float, float>> BigramLanguageModel::unigramEntry(std::uint16_t wordID) const
{
    std::int64_t low = 0;
    std::int64_t high = std::int64_t(m_vocabCount) - 1;
    while (low <= high) {
        const std::int64_t mid = (low + high) / 2;
        const std::uint64_t record = kHeaderSize + kVocabRecordSize * std::uint64_t(mid);
        const std::uint16_t id = m_blob.u16(record);
        if (id == wordID)
            return std::make_pair(m_blob.f32(record + 2), m_blob.f32(record + 6));
        if (id < wordID)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return std::nullopt;
}

std::optional<float> BigramLanguageModel::bigramEntry(std::uint16_t contextID, std::uint16_t wordID) const
{
    const std::uint32_t wanted = (std::uint32_t(contextID) << 16) | wordID;
    const std::uint64_t base = kHeaderSize + kVocabRecordSize * m_vocabCount;
    std::int64_t low = 0;
    std::int64_t high = std::int64_t(m_bigramCount) - 1;
    while (low <= high) {
        const std::int64_t mid = (low + high) / 2;
        const std::uint64_t record = base + kBigramRecordSize * std::uint64_t(mid);
        const std::uint32_t key = (std::uint32_t(m_blob.u16(record)) << 16) | m_blob.u16(record + 2);
        if (key == wanted)
            return m_blob.f32(record + 4);
        if (key < wanted)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return std::nullopt;
}

float BigramLanguageModel::logProb(std::uint16_t wordID, std::optional<std::uint16_t> contextID) const
{
    if (contextID) {
        if (const auto bigram = bigramEntry(*contextID, wordID))
            return *bigram;
    }
    const auto word = unigramEntry(wordID);
    if (!word)
        return kUnknownLogProb;
    float result = word->first;
    if (contextID) {
        if (const auto context = unigramEntry(*contextID))
            result += context->second;
    }
    return result;
}

} // namespace quorvel
