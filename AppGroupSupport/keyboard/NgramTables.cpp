#include "AppGroupSupport/keyboard/NgramTables.h"

#include "AppGroupSupport/keyboard/KeyboardLogging.h"
#include "AppGroupSupport/keyboard/KeyboardResources.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

namespace quorvel {

namespace {

void requireRange(const KeyboardBlob &blob, std::uint64_t lo, std::uint64_t hi)
{
    if (hi < lo || hi > blob.size())
        throw NgramTableError(QStringLiteral("Range %1..<%2 out of bounds (size=%3)").arg(lo).arg(hi).arg(blob.size()));
}

std::optional<QString> decodeUtf8(const std::string &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString hex8(std::uint32_t value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

} // namespace

// MARK: - UnigramTable

UnigramTable::UnigramTable(KeyboardBlob data)
    : m_blob(std::move(data))
{
    requireRange(m_blob, 0, 4);
    if (std::memcmp(m_blob.data(), "UGRM", 4) != 0)
        throw NgramTableError(QStringLiteral("Unigram magic mismatch"));
    requireRange(m_blob, 4, 8);
    const std::uint32_t version = m_blob.u32(4);
    if (version != 1)
        throw NgramTableError(QStringLiteral("Unsupported unigram version %1").arg(version));
    requireRange(m_blob, 8, 12);
    const std::uint32_t vocab = m_blob.u32(8);
    requireRange(m_blob, 12, 16);
    const std::uint32_t stringBytes = m_blob.u32(12);
    if (vocab > kMaxVocab)
        throw NgramTableError(
            QStringLiteral("Unigram vocab %1 exceeds u16 addressable limit (%2)").arg(vocab).arg(kMaxVocab));
    std::uint64_t cursor = 16;
    auto take = [&](std::uint64_t length) {
        requireRange(m_blob, cursor, cursor + length);
        const std::uint64_t start = cursor;
        cursor += length;
        return start;
    };
    m_stringOffsets = take(4ull * vocab);
    m_strings = take(stringBytes);
    m_stringsEnd = cursor;
    m_counts = take(4ull * vocab);
    m_sortedIDs = take(2ull * vocab);
    const std::uint64_t topCountAt = take(4);
    const std::uint32_t topCount = m_blob.u32(topCountAt);
    const std::uint64_t topAt = take(2ull * topCount);
    m_topIDs.reserve(topCount);
    for (std::uint32_t i = 0; i < topCount; ++i)
        m_topIDs.push_back(m_blob.u16(topAt + 2ull * i));
    m_vocabSize = vocab;
}

std::optional<std::string> UnigramTable::rawWord(std::uint32_t id) const
{
    if (id >= m_vocabSize)
        return std::nullopt;
    const std::uint64_t p = m_strings + m_blob.u32(m_stringOffsets + 4ull * id);
    if (p >= m_stringsEnd)
        return std::nullopt;
    const std::uint8_t length = m_blob.u8(p);
    if (p + 1 + length > m_stringsEnd)
        return std::nullopt;
    return std::string(reinterpret_cast<const char *>(m_blob.data() + p + 1), length);
}

std::optional<QString> UnigramTable::word(std::uint16_t id) const
{
    const auto raw = rawWord(id);
    if (!raw)
        return std::nullopt;
    return decodeUtf8(*raw);
}

std::uint32_t UnigramTable::count(std::uint16_t id) const
{
    return id < m_vocabSize ? m_blob.u32(m_counts + 4ull * id) : 0;
}

std::optional<std::uint16_t> UnigramTable::wordID(const QString &word) const
{
    const std::unordered_map<std::string, std::uint16_t> *map = nullptr;
    {
        std::lock_guard lock(m_mapLock);
        if (!m_stringToIDCache) {
            auto built = std::make_unique<std::unordered_map<std::string, std::uint16_t>>();
            built->reserve(m_vocabSize);
            for (std::uint32_t id = 0; id < m_vocabSize; ++id) {
                auto raw = rawWord(id);
                if (raw && decodeUtf8(*raw))
                    (*built)[std::move(*raw)] = std::uint16_t(id);
            }
            m_stringToIDCache = std::move(built);
        }
        map = m_stringToIDCache.get();
    }
    const QByteArray utf8 = word.toUtf8();
    const auto found = map->find(std::string(utf8.constData(), std::size_t(utf8.size())));
    if (found == map->end())
        return std::nullopt;
    return found->second;
}

// MARK: - ContextTable

ContextTable::ContextTable(KeyboardBlob data, std::uint32_t expectedMagic, int keyWidth)
    : m_blob(std::move(data))
    , m_keyWidth(keyWidth == 4 ? 4 : 2)
{
    requireRange(m_blob, 0, 4);
    const std::uint32_t magic = m_blob.u32(0);
    if (magic != expectedMagic)
        throw NgramTableError(
            QStringLiteral("Context magic mismatch (got %1, want %2)").arg(hex8(magic), hex8(expectedMagic)));
    requireRange(m_blob, 4, 8);
    const std::uint32_t version = m_blob.u32(4);
    if (version != 1)
        throw NgramTableError(QStringLiteral("Unsupported context version %1").arg(version));
    requireRange(m_blob, 8, 12);
    const std::uint32_t count = m_blob.u32(8);
    m_keys = 12;
    requireRange(m_blob, m_keys, m_keys + std::uint64_t(m_keyWidth) * count);
    m_offsets = m_keys + std::uint64_t(m_keyWidth) * count;
    requireRange(m_blob, m_offsets, m_offsets + 4ull * count);
    m_contextCount = count;
}

std::vector<NgramIDContinuation> ContextTable::continuations(std::uint32_t key) const
{
    std::vector<NgramIDContinuation> result;
    std::uint64_t lo = 0;
    std::uint64_t hi = m_contextCount;
    std::optional<std::uint64_t> found;
    while (lo < hi) {
        const std::uint64_t mid = (lo + hi) / 2;
        const std::uint64_t at = m_keys + std::uint64_t(m_keyWidth) * mid;
        const std::uint32_t stored = m_keyWidth == 4 ? m_blob.u32(at) : m_blob.u16(at);
        if (stored == key) {
            found = mid;
            break;
        }
        if (stored > key)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (!found)
        return result;
    const std::uint64_t offset = m_blob.u32(m_offsets + 4ull * *found);
    if (offset >= m_blob.size())
        return result;
    const std::uint8_t n = m_blob.u8(offset);
    if (!m_blob.covers(offset + 1, 6ull * n))
        return result;
    result.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t entry = offset + 1 + 6 * i;
        result.push_back({m_blob.u16(entry), m_blob.u32(entry + 2)});
    }
    return result;
}

// MARK: - NgramTables

NgramTables::NgramTables()
{
    load([](const QString &name, const QString &extension) { return KeyboardResources::path(name, extension); });
}

NgramTables::NgramTables(const QString &directory)
{
    load([directory](const QString &name, const QString &extension) -> std::optional<QString> {
        const QString file = QDir(directory).filePath(name + QLatin1Char('.') + extension);
        if (!QFileInfo(file).isFile())
            return std::nullopt;
        return file;
    });
}

NgramTables::NgramTables(std::shared_ptr<const UnigramTable> unigrams, std::shared_ptr<const ContextTable> bigrams,
                         std::shared_ptr<const ContextTable> trigrams)
    : m_unigrams(std::move(unigrams))
    , m_bigrams(std::move(bigrams))
    , m_trigrams(std::move(trigrams))
{ }

NgramTables &NgramTables::shared()
{
    static NgramTables tables;
    return tables;
}

void NgramTables::load(const std::function<std::optional<QString>(const QString &, const QString &)> &locate)
{
    const QString bin = QStringLiteral("bin");
    auto readBlob = [&](const QString &name, bool unigram) -> std::optional<KeyboardBlob> {
        const auto location = locate(name, bin);
        if (!location) {
            if (unigram)
                qCCritical(lcNgramTables, "Unigram blob %s.%s not found in bundle.", qUtf8Printable(name),
                           qUtf8Printable(bin));
            else
                qCCritical(lcNgramTables, "Context blob %s.%s not found in bundle.", qUtf8Printable(name),
                           qUtf8Printable(bin));
            return std::nullopt;
        }
        QString error;
        auto blob = KeyboardBlob::mapFile(*location, &error);
        if (!blob) {
            if (unigram)
                qCCritical(lcNgramTables, "Unigram load failed: %s", qUtf8Printable(error));
            else
                qCCritical(lcNgramTables, "Context load %s failed: %s", qUtf8Printable(name), qUtf8Printable(error));
        }
        return blob;
    };

    if (auto blob = readBlob(QStringLiteral("ngram_unigrams"), true)) {
        try {
            m_unigrams = std::make_shared<const UnigramTable>(std::move(*blob));
        } catch (const NgramTableError &error) {
            qCCritical(lcNgramTables, "Unigram load failed: %s", qUtf8Printable(error.message));
        }
    }
    const struct {
        const char *name;
        std::uint32_t magic;
        int width;
        std::shared_ptr<const ContextTable> *slot;
    } contexts[] = {
        {"ngram_bigrams", ContextTable::kBigramMagic, 2, &m_bigrams},
        {"ngram_trigrams", ContextTable::kTrigramMagic, 4, &m_trigrams},
    };
    for (const auto &context : contexts) {
        const QString name = QString::fromLatin1(context.name);
        if (auto blob = readBlob(name, false)) {
            try {
                *context.slot = std::make_shared<const ContextTable>(std::move(*blob), context.magic, context.width);
            } catch (const NgramTableError &error) {
                qCCritical(lcNgramTables, "Context load %s failed: %s", qUtf8Printable(name),
                           qUtf8Printable(error.message));
            }
        }
    }
}

std::optional<std::uint16_t> NgramTables::id(const QString &word) const
{
    return m_unigrams ? m_unigrams->wordID(word) : std::nullopt;
}

std::optional<QString> NgramTables::word(std::uint16_t id) const
{
    return m_unigrams ? m_unigrams->word(id) : std::nullopt;
}

std::uint32_t NgramTables::unigramCount(std::uint16_t id) const
{
    return m_unigrams ? m_unigrams->count(id) : 0;
}

std::uint32_t NgramTables::unigramCount(const QString &word) const
{
    if (!m_unigrams)
        return 0;
    const auto wordID = m_unigrams->wordID(word);
    return wordID ? m_unigrams->count(*wordID) : 0;
}

std::vector<NgramIDContinuation> NgramTables::bigramContinuations(std::uint16_t previous) const
{
    return m_bigrams ? m_bigrams->continuations(previous) : std::vector<NgramIDContinuation>{};
}

std::vector<NgramIDContinuation> NgramTables::trigramContinuations(std::uint16_t prev2, std::uint16_t prev1) const
{
    return m_trigrams ? m_trigrams->continuations((std::uint32_t(prev2) << 16) | prev1)
                      : std::vector<NgramIDContinuation>{};
}

std::vector<std::uint16_t> NgramTables::topUnigramIDs() const
{
    return m_unigrams ? m_unigrams->topIDs() : std::vector<std::uint16_t>{};
}

std::vector<NgramContinuation> NgramTables::toWords(const std::vector<NgramIDContinuation> &entries) const
{
    std::vector<NgramContinuation> words;
    words.reserve(entries.size());
    for (const NgramIDContinuation &entry : entries) {
        if (auto text = m_unigrams->word(entry.wordID))
            words.push_back({std::move(*text), entry.count});
    }
    return words;
}

std::vector<NgramContinuation> NgramTables::lookupBigram(const QString &previous) const
{
    if (!m_unigrams)
        return {};
    const auto previousID = m_unigrams->wordID(previous);
    if (!previousID)
        return {};
    return toWords(bigramContinuations(*previousID));
}

std::vector<NgramContinuation> NgramTables::lookupTrigram(const QString &prev2, const QString &prev1) const
{
    if (!m_unigrams)
        return {};
    const auto id2 = m_unigrams->wordID(prev2);
    const auto id1 = m_unigrams->wordID(prev1);
    if (!id2 || !id1)
        return {};
    return toWords(trigramContinuations(*id2, *id1));
}

QStringList NgramTables::topUnigrams(int limit) const
{
    QStringList words;
    if (!m_unigrams || limit <= 0)
        return words;
    const auto &ids = m_unigrams->topIDs();
    const std::size_t count = std::min<std::size_t>(ids.size(), std::size_t(limit));
    for (std::size_t i = 0; i < count; ++i) {
        if (auto text = m_unigrams->word(ids[i]))
            words << *text;
    }
    return words;
}

} // namespace quorvel
