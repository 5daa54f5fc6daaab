/*
 * Converts text to token ids and back with byte-pair merges driven by a model folder's
 * tokenizer.json. Loading ends in parse, fed either by the JSON sources or by a binary copy that
 * holds the vocabulary and merges already resolved; the copy is rewritten when it no longer
 * matches its sources. encode cuts out added tokens first, then normalises, splits and merges the
 * plain text between them, while decode joins token bytes before turning them into text. Once
 * loaded, the tables are shared and constant apart from a word cache behind a mutex.
 */
#include "platform/llm/Tokenizer.h"

#include "platform/inference/ThreadPool.h"
#include "platform/inference/WeightCache.h"
#include "platform/llm/LanguageModelError.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <queue>
#include <unordered_map>

namespace quorvel::llm {

namespace {

// Marked noreturn so that callers can use it as the last branch of a check without a return of
// their own.
[[noreturn]] void invalid(const QString &what)
{
    throw LanguageModelException(LanguageModelError::invalidTokenizer, what);
}

/// The GPT-2 byte ↔ printable-character table that byte-level vocabularies are written in.
const std::array<char32_t, 256> &byteToUnicode()
{
    // Built once on first use; initialisation of a local static is thread-safe, which matters
    // because parse decodes vocabulary entries on several threads.
    static const std::array<char32_t, 256> table = [] {
        std::array<char32_t, 256> t{};
        std::array<bool, 256> direct{};
        for (int b = 33; b <= 126; ++b)
            direct[b] = true;
        for (int b = 161; b <= 172; ++b)
            direct[b] = true;
        for (int b = 174; b <= 255; ++b)
            direct[b] = true;
        // The 68 bytes outside the three ranges take the codes from 256 up in byte order: byte 0
        // becomes U+0100, the line feed (10) U+010A and the space (32) U+0120.
        char32_t next = 256;
        for (int b = 0; b < 256; ++b)
            t[b] = direct[b] ? char32_t(b) : next++;
        return t;
    }();
    return table;
}

/// The vocabulary entry's bytes, or nullopt when it is not written in the byte alphabet.
std::optional<QByteArray> byteLevelDecode(const QString &token)
{
    // The alphabet lies below U+0200, so one table indexed by UTF-16 unit decodes it (a unit past
    // it, a surrogate included, is no byte). A vocabulary holds tens of thousands of entries.
    static const std::array<int, 512> table = [] {
        // The highest code in use is 323, so 512 slots hold the whole inverse; -1 marks a unit
        // that stands for no byte.
        std::array<int, 512> t{};
        t.fill(-1);
        const auto &forward = byteToUnicode();
        for (int b = 0; b < 256; ++b)
            t[forward[b]] = b;
        return t;
    }();
    // One UTF-16 unit yields exactly one byte, so the final size is known in advance.
    QByteArray bytes(token.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < token.size(); ++i) {
        const char16_t unit = token.at(i).unicode();
        // A single foreign unit rejects the whole entry; parse then stores the entry's plain UTF-8
        // instead.
        if (unit >= table.size() || table[unit] < 0)
            return std::nullopt;
        bytes[i] = char(table[unit]);
    }
    return bytes;
}

// The order of the alternatives matters. A word takes one space in front of it, and the lookahead
// makes a run of spaces leave its last one to the next word: "a  b" with two spaces splits into
// "a", " " and " b".
const char *const kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// A new kind needs a branch in parseNormalizer and a case in Data::normalize; without the case the
// step would pass text through unchanged.
enum class NormalizerKind { nfc, nfd, nfkc, nfkd, lowercase, replace, prepend };

// Steps run in the order they are stored, each on the result of the one before.
struct NormalizerStep {
    NormalizerKind kind;
    QString from; ///< replace: the literal text replaced
    QString to; ///< replace: its replacement; prepend: the text put in front
};

/// SentencePiece vocabularies write a space as this mark.
const QChar kSpaceMark(0x2581);

// The kind decides which fields encode reads. For byteLevel and metaspace an empty regex pattern
// means that the step does not split.
struct PreTokenizerStep {
    enum class Kind { split, byteLevel, digits, metaspace } kind;
    QRegularExpression regex;
    bool removeMatches = false;
    bool mergeWithPrevious = false;
    bool addPrefixSpace = false;
    bool individualDigits = false;
    QString replacement; ///< metaspace: what a space becomes
};

// The two flags let a match swallow the whitespace before it (lstrip) or after it (rstrip), so
// that whitespace produces no ids of its own.
struct AddedToken {
    QString content;
    int32_t id = 0;
    bool lstrip = false;
    bool rstrip = false;
};

// The config writes a token either as a plain string or as an object with its text in "content".
// Null and other values give an empty string, which eosTokenId reads as no token.
QString tokenText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isObject())
        return value.toObject().value(QLatin1String("content")).toString();
    return {};
}

// The Unicode option makes classes such as \s cover more than ASCII. A pattern that does not
// compile is reported while loading, not at the first encode.
QRegularExpression compile(const QString &pattern)
{
    QRegularExpression regex(pattern, QRegularExpression::UseUnicodePropertiesOption);
    if (!regex.isValid())
        invalid(QStringLiteral("pre-tokenizer pattern %1: %2").arg(pattern, regex.errorString()));
    regex.optimize();
    return regex;
}

// Nested sequences are flattened into one list in file order, so normalize needs no recursion. An
// absent or null value adds no step.
void parseNormalizer(const QJsonValue &value, std::vector<NormalizerStep> &out)
{
    if (value.isNull() || value.isUndefined())
        return;
    const QJsonObject object = value.toObject();
    const QString type = object.value(QLatin1String("type")).toString();
    if (type == QLatin1String("Sequence")) {
        for (const QJsonValue &inner : object.value(QLatin1String("normalizers")).toArray())
            parseNormalizer(inner, out);
    } else if (type == QLatin1String("NFC")) {
        out.push_back({NormalizerKind::nfc, {}, {}});
    } else if (type == QLatin1String("NFD")) {
        out.push_back({NormalizerKind::nfd, {}, {}});
    } else if (type == QLatin1String("NFKC")) {
        out.push_back({NormalizerKind::nfkc, {}, {}});
    } else if (type == QLatin1String("NFKD")) {
        out.push_back({NormalizerKind::nfkd, {}, {}});
    } else if (type == QLatin1String("Lowercase")) {
        out.push_back({NormalizerKind::lowercase, {}, {}});
    } else if (type == QLatin1String("Replace")) {
        const QJsonObject pattern = object.value(QLatin1String("pattern")).toObject();
        // A pattern given as "Regex" has no "String" member and is refused here, since normalize
        // replaces literal text only.
        if (!pattern.value(QLatin1String("String")).isString() ||
            pattern.value(QLatin1String("String")).toString().isEmpty())
            invalid(QStringLiteral("replace normalizer without a literal pattern"));
        out.push_back({NormalizerKind::replace, pattern.value(QLatin1String("String")).toString(),
                       object.value(QLatin1String("content")).toString()});
    } else if (type == QLatin1String("Prepend")) {
        out.push_back({NormalizerKind::prepend, {}, object.value(QLatin1String("prepend")).toString()});
    } else {
        invalid(QStringLiteral("unsupported normalizer \"%1\"").arg(type));
    }
}

// Flattens sequences as parseNormalizer does. An unknown type throws instead of being skipped,
// because leaving out a step would silently yield different ids.
void parsePreTokenizer(const QJsonValue &value, std::vector<PreTokenizerStep> &out)
{
    if (value.isNull() || value.isUndefined())
        return;
    const QJsonObject object = value.toObject();
    const QString type = object.value(QLatin1String("type")).toString();
    if (type == QLatin1String("Sequence")) {
        for (const QJsonValue &inner : object.value(QLatin1String("pretokenizers")).toArray())
            parsePreTokenizer(inner, out);
    } else if (type == QLatin1String("Split")) {
        const QJsonObject pattern = object.value(QLatin1String("pattern")).toObject();
        PreTokenizerStep step{PreTokenizerStep::Kind::split, {}, false, false, false, false, {}};
        // A literal pattern is escaped and compiled as well, so encode has a single way of
        // splitting.
        if (pattern.contains(QLatin1String("Regex")))
            step.regex = compile(pattern.value(QLatin1String("Regex")).toString());
        else if (pattern.contains(QLatin1String("String")))
            step.regex = compile(QRegularExpression::escape(pattern.value(QLatin1String("String")).toString()));
        else
            invalid(QStringLiteral("split pre-tokenizer without a pattern"));
        const QString behaviour = object.value(QLatin1String("behavior")).toString();
        // "Isolated" sets neither flag and keeps a match as its own piece. A missing behaviour
        // reads as an empty string and is refused like an unknown one.
        if (behaviour == QLatin1String("Removed"))
            step.removeMatches = true;
        else if (behaviour == QLatin1String("MergedWithPrevious"))
            step.mergeWithPrevious = true;
        else if (behaviour != QLatin1String("Isolated"))
            invalid(QStringLiteral("unsupported split behaviour \"%1\"").arg(behaviour));
        if (object.value(QLatin1String("invert")).toBool())
            invalid(QStringLiteral("inverted split pre-tokenizer"));
        out.push_back(std::move(step));
    } else if (type == QLatin1String("ByteLevel")) {
        PreTokenizerStep step{PreTokenizerStep::Kind::byteLevel, {}, false, false, false, false, {}};
        step.addPrefixSpace = object.value(QLatin1String("add_prefix_space")).toBool();
        // A missing "use_regex" counts as true, whereas a missing "add_prefix_space" counts as
        // false here.
        if (object.value(QLatin1String("use_regex")).toBool(true))
            step.regex = compile(QString::fromLatin1(kGpt2Pattern));
        out.push_back(std::move(step));
    } else if (type == QLatin1String("Metaspace")) {
        // Spaces become the mark, optionally one in front; with "split", every mark starts a piece.
        PreTokenizerStep step{PreTokenizerStep::Kind::metaspace, {}, false, false, false, false, {}};
        step.replacement = object.value(QLatin1String("replacement")).toString(QString(kSpaceMark));
        // An explicit "prepend_scheme" wins; without it "add_prefix_space" decides, and when both
        // are missing the scheme is "always".
        const QString scheme =
            object.value(QLatin1String("prepend_scheme"))
                .toString(object.value(QLatin1String("add_prefix_space")).toBool(true) ? QStringLiteral("always")
                                                                                       : QStringLiteral("never"));
        if (scheme != QLatin1String("always") && scheme != QLatin1String("first") && scheme != QLatin1String("never"))
            invalid(QStringLiteral("unsupported prepend scheme \"%1\"").arg(scheme));
        step.addPrefixSpace = scheme != QLatin1String("never");
        // For this kind the regex serves as a flag: encode checks that its pattern is not empty
        // and then searches for the mark itself.
        if (object.value(QLatin1String("split")).toBool(true))
            step.regex = compile(QRegularExpression::escape(step.replacement));
        out.push_back(std::move(step));
    } else if (type == QLatin1String("Digits")) {
        PreTokenizerStep step{PreTokenizerStep::Kind::digits, {}, false, false, false, false, {}};
        step.individualDigits = object.value(QLatin1String("individual_digits")).toBool();
        // With individual digits "123" becomes "1", "2" and "3"; otherwise it stays one piece.
        // encode handles both through the same path as a split.
        step.regex = compile(step.individualDigits ? QStringLiteral("\\p{N}") : QStringLiteral("\\p{N}+"));
        out.push_back(std::move(step));
    } else {
        invalid(QStringLiteral("unsupported pre-tokenizer \"%1\"").arg(type));
    }
}

/// Splits every piece at the regex's matches, keeping (or dropping) the matches as pieces of
/// their own, or ending the piece before them with them.
void splitPieces(std::vector<QString> &pieces, const QRegularExpression &regex, bool removeMatches,
                 bool mergeWithPrevious = false)
{
    std::vector<QString> out;
    out.reserve(pieces.size() * 2);
    // Splitting "a-b" at "-" gives "a", "-", "b" by default, "a", "b" with removeMatches, and
    // "a-", "b" with mergeWithPrevious.
    for (const QString &piece : pieces) {
        qsizetype last = 0;
        auto it = regex.globalMatch(piece);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            // An empty match has no text to keep and would add an empty piece.
            if (match.capturedLength() == 0)
                continue;
            // This branch comes first, so removeMatches has no effect when both flags are set.
            if (mergeWithPrevious) {
                out.push_back(piece.mid(last, match.capturedEnd() - last));
                last = match.capturedEnd();
                continue;
            }
            if (match.capturedStart() > last)
                out.push_back(piece.mid(last, match.capturedStart() - last));
            if (!removeMatches)
                out.push_back(match.captured());
            last = match.capturedEnd();
        }
        // Text after the last match stays a piece. A piece that was empty on entry adds nothing
        // and disappears.
        if (last < piece.size())
            out.push_back(piece.mid(last));
    }
    pieces = std::move(out);
}

// Packs both ids into one map key, the left one in the upper half: (1, 2) gives 0x100000002. Going
// through uint32_t keeps a sign bit in b from spilling into a's half, and order matters, since (2,
// 1) is another pair.
uint64_t pairKey(int32_t a, int32_t b)
{
    return (uint64_t(uint32_t(a)) << 32) | uint32_t(b);
}

} // namespace

// Everything encode and decode look up, filled by parse and then shared as const. idToText,
// idToBytes and special have the same length, one more than the highest id, and are indexed by id;
// an id nobody uses has empty text and bytes.
struct Tokenizer::Data {
    QHash<QString, int32_t> vocabulary;
    std::vector<QString> idToText;
    std::vector<QByteArray> idToBytes;
    std::vector<bool> special;
    // The starting symbol for each byte value. parse refuses a vocabulary in which one is absent,
    // so bpe need not check for gaps.
    std::array<int32_t, 256> byteIds{};
    /// SentencePiece style: symbols start as characters, and a character outside the vocabulary
    /// becomes the "<0xNN>" tokens of its UTF-8 bytes.
    bool byteFallback = false;
    // The highest id of the model's own vocabulary plus one, taken before added tokens are
    // counted.
    int32_t modelVocabularySize = 0;
    std::unordered_map<uint64_t, std::pair<int32_t, int32_t>> merges; ///< pair → (rank, merged id)
    // Makes bpe try the whole word in the vocabulary first; a word not found there still goes
    // through the merges.
    bool ignoreMerges = false;
    std::vector<AddedToken> addedTokens; ///< longest first
    QHash<QChar, std::vector<size_t>> addedByFirstChar; ///< indexes into addedTokens, longest first
    std::vector<NormalizerStep> normalizers;
    std::vector<PreTokenizerStep> preTokenizers;
    QString bos, eos, unk, chatTemplate;

    // Guards the cache alone; the other members do not change after loading and are read without a
    // lock.
    mutable std::mutex cacheMutex;
    mutable QHash<QByteArray, std::vector<int32_t>> cache;

    void bpe(const QByteArray &word, std::vector<int32_t> &out) const;
    QString normalize(QString text) const;
};

// Appends the ids of one piece, given as UTF-8, to out. The word cache is tried first; otherwise
// the piece is broken into symbols, and neighbouring symbols are joined, best-ranked pair first,
// until no pair in merges is left.
void Tokenizer::Data::bpe(const QByteArray &word, std::vector<int32_t> &out) const
{
    if (word.isEmpty())
        return;
    if (ignoreMerges) {
        // The vocabulary's keys are written in the byte alphabet, so the word is translated before
        // the lookup.
        QString text;
        for (char b : word)
            text.append(QString::fromUcs4(&byteToUnicode()[uchar(b)], 1));
        const auto it = vocabulary.constFind(text);
        if (it != vocabulary.constEnd()) {
            out.push_back(*it);
            return;
        }
    }
    {
        // The lock covers just the lookup, so threads merge different words at the same time. Two
        // of them may work out the same word, and then both store the same ids.
        std::lock_guard lock(cacheMutex);
        const auto it = cache.constFind(word);
        if (it != cache.constEnd()) {
            out.insert(out.end(), it->begin(), it->end());
            return;
        }
    }

    // Lowest rank first, leftmost on ties; symbols form a linked list so that long words stay
    // O(n log n).
    struct Symbol {
        int32_t id;
        int prev;
        int next;
        // A symbol absorbed by its left neighbour stays in the vector with this cleared, because
        // the queue and the links refer to symbols by index.
        bool alive;
    };
    std::vector<Symbol> symbols;
    if (byteFallback) {
        for (char32_t c : QString::fromUtf8(word).toUcs4()) {
            const auto it = vocabulary.constFind(QString::fromUcs4(&c, 1));
            if (it != vocabulary.constEnd()) {
                symbols.push_back({*it, 0, 0, true});
                continue;
            }
            // If "é" is not in the vocabulary, it starts as the two symbols for bytes C3 and A9.
            for (char b : QString::fromUcs4(&c, 1).toUtf8())
                symbols.push_back({byteIds[uchar(b)], 0, 0, true});
        }
    } else {
        for (char b : word)
            symbols.push_back({byteIds[uchar(b)], 0, 0, true});
    }
    // Both ends are marked by -1: the first symbol gets prev = 0 - 1, and the last gets next = -1
    // explicitly.
    for (int i = 0; i < int(symbols.size()); ++i) {
        symbols[i].prev = i - 1;
        symbols[i].next = i + 1 < int(symbols.size()) ? i + 1 : -1;
    }

    // Remembers the two ids as they were when the pair was queued, so that a later change to
    // either symbol can be noticed.
    struct Candidate {
        int32_t rank;
        int left;
        int32_t leftId;
        int32_t rightId;
        // priority_queue puts its largest element on top; together with std::greater this ordering
        // brings the lowest rank up, and the smallest index among equal ranks.
        bool operator>(const Candidate &o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    // Queues the pair that starts at left, provided that it has a right neighbour and merges knows
    // the two ids. A negative index is accepted, so callers can pass prev unchecked.
    auto consider = [&](int left) {
        if (left < 0)
            return;
        const int right = symbols[left].next;
        if (right < 0)
            return;
        const auto it = merges.find(pairKey(symbols[left].id, symbols[right].id));
        if (it != merges.end())
            queue.push({it->second.first, left, symbols[left].id, symbols[right].id});
    };
    for (int i = 0; i < int(symbols.size()); ++i)
        consider(i);
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        Symbol &left = symbols[c.left];
        // Outdated candidates are not removed from the queue but recognised here. In "abc",
        // joining a and b first kills symbol b, so a queued (b, c) is dropped when its turn comes.
        if (!left.alive || left.id != c.leftId || left.next < 0)
            continue;
        Symbol &right = symbols[left.next];
        // The left symbol may be unchanged while its right neighbour has grown through another
        // merge; that pair was queued anew with its new ids.
        if (right.id != c.rightId)
            continue;
        // The lookup cannot fail, since a candidate is queued only after its pair was found in
        // merges.
        left.id = merges.at(pairKey(c.leftId, c.rightId)).second;
        right.alive = false;
        left.next = right.next;
        if (right.next >= 0)
            symbols[right.next].prev = c.left;
        // The merge creates at most two new pairs, one with the symbol before and one with the
        // symbol after; the rest of the list is untouched.
        consider(left.prev);
        consider(c.left);
    }
    std::vector<int32_t> ids;
    for (int i = 0; i >= 0; i = symbols[i].next)
        ids.push_back(symbols[i].id);
    // Copied rather than moved, because ids itself goes into the cache below.
    out.insert(out.end(), ids.begin(), ids.end());

    // Without a pre-tokenizer split a piece can be a whole paragraph: not worth keeping.
    if (word.size() > 256)
        return;
    std::lock_guard lock(cacheMutex);
    // The whole cache is emptied instead of choosing entries to evict, which bounds its memory
    // without tracking use.
    if (cache.size() > 50000)
        cache.clear();
    cache.insert(word, std::move(ids));
}

// Each step works on the previous one's output, so order matters. With a prepend of "▁" followed
// by a replacement of " " by "▁", "a b" becomes "▁a b" and then "▁a▁b".
QString Tokenizer::Data::normalize(QString text) const
{
    for (const NormalizerStep &step : normalizers) {
        switch (step.kind) {
        case NormalizerKind::nfc:
            text = text.normalized(QString::NormalizationForm_C);
            break;
        case NormalizerKind::nfd:
            text = text.normalized(QString::NormalizationForm_D);
            break;
        case NormalizerKind::nfkc:
            text = text.normalized(QString::NormalizationForm_KC);
            break;
        case NormalizerKind::nfkd:
            text = text.normalized(QString::NormalizationForm_KD);
            break;
        case NormalizerKind::lowercase:
            text = text.toLower();
            break;
        case NormalizerKind::replace:
            text.replace(step.from, step.to);
            break;
        case NormalizerKind::prepend:
            // Empty text stays empty; otherwise the prefix alone would turn into a token.
            if (!text.isEmpty())
                text.prepend(step.to);
            break;
        }
    }
    return text;
}

// The form in which the slow parts of parse travel: parse fills one as its record,
// fromFolderThroughCopy writes it to disk, and a later load hands it back to parse. Vocabulary
// text and merge ids are stored resolved, so neither the large JSON objects nor the merge lookups
// are needed again.
struct Tokenizer::Compact {
    QByteArray rest; ///< tokenizer.json without the vocabulary and merges
    std::vector<std::pair<QString, int32_t>> entries; ///< the vocabulary, in the file's order
    std::vector<std::array<int32_t, 3>> merges; ///< left, right, merged token, by rank
};

Tokenizer::Tokenizer(std::shared_ptr<const Data> data)
    : m_data(std::move(data))
{ }

namespace {

// tokenizer.json and tokenizer_config.json (empty when absent) of a model folder.
std::pair<QByteArray, QByteArray> readSources(const QDir &dir)
{
    QFile file(dir.filePath(QStringLiteral("tokenizer.json")));
    if (!file.open(QIODevice::ReadOnly))
        throw LanguageModelException(LanguageModelError::missingFile, file.fileName());
    // Real vocabularies take a few MB; refuse to pull a runaway file into memory.
    constexpr qint64 kMaxTokenizerBytes = 256LL << 20;
    // Checked before the read, so an oversized file is refused without allocating for it.
    if (file.size() > kMaxTokenizerBytes)
        invalid(QStringLiteral("tokenizer.json is %1 MB").arg(file.size() >> 20));
    QByteArray tokenizerJson = file.readAll();
    QByteArray configJson;
    QFile config(dir.filePath(QStringLiteral("tokenizer_config.json")));
    // The config is optional: if it cannot be opened, configJson stays empty and parse skips it.
    if (config.open(QIODevice::ReadOnly)) {
        if (config.size() > kMaxTokenizerBytes)
            invalid(QStringLiteral("tokenizer_config.json is %1 MB").arg(config.size() >> 20));
        configJson = config.readAll();
    }
    return {std::move(tokenizerJson), std::move(configJson)};
}

} // namespace

// Loads straight from the sources, without a binary copy. The template file has to be read after
// parse, because it is used only if the config supplied no template.
Tokenizer Tokenizer::fromFolder(const QString &folder)
{
    const auto [tokenizerJson, configJson] = readSources(QDir(folder));
    auto data = parse(tokenizerJson, configJson);
    readTemplateFile(folder, *data);
    return Tokenizer(std::move(data));
}

// Fills in the chat template from the folder; one that parse took from tokenizer_config.json has
// precedence.
void Tokenizer::readTemplateFile(const QString &folder, Data &data)
{
    if (!data.chatTemplate.isEmpty())
        return;
    // Newer model folders keep the template in a file of its own.
    QFile jinja(QDir(folder).filePath(QStringLiteral("chat_template.jinja")));
    // At most 1 MiB is read. If the file cannot be opened, the template stays empty.
    if (jinja.open(QIODevice::ReadOnly))
        data.chatTemplate = QString::fromUtf8(jinja.read(1 << 20));
}

// With no folder at hand, a chat template can come from configJson alone.
Tokenizer Tokenizer::fromJson(const QByteArray &tokenizerJson, const QByteArray &configJson)
{
    return Tokenizer(parse(tokenizerJson, configJson));
}

namespace {

Q_LOGGING_CATEGORY(lcTokenizerCopy, "com.quorvel.platform.Tokenizer", QtInfoMsg)

// Raised with every change to what the copy holds.
constexpr std::uint32_t kCopyVersion = 1;
// Stands first in the header, so a file of another kind fails the prefix comparison at its first
// bytes.
constexpr char kCopyMagic[8] = {'Q', 'V', 'T', 'O', 'K', 'C', 'P', 'Y'};

// The sources the copy stands for, as they are now: a copy with another header is not theirs.
QByteArray copyHeader(const QDir &dir)
{
    QByteArray header(kCopyMagic, sizeof kCopyMagic);
    header.append(reinterpret_cast<const char *>(&kCopyVersion), sizeof kCopyVersion);
    // Each identity is preceded by its length, so the boundary between the two files' parts is
    // fixed and one cannot pass for a piece of the other.
    for (const char *name : {"tokenizer.json", "tokenizer_config.json"}) {
        const QByteArray identity = inference::WeightCache::sourceIdentity(
            QFile::encodeName(dir.filePath(QLatin1String(name))).toStdString());
        const auto size = std::uint32_t(identity.size());
        header.append(reinterpret_cast<const char *>(&size), sizeof size);
        header.append(identity);
    }
    return header;
}

// Little-endian fields with their bounds checked: a damaged copy reads as absent, never past its end.
class CopyReader
{
public:
    explicit CopyReader(QByteArrayView bytes)
        : m_bytes(bytes)
    { }
    // Compares with the bytes that remain, so m_at is never pushed past the end. memcpy is used
    // because a field may start at an unaligned position.
    template <typename T> bool read(T &value)
    {
        if (m_bytes.size() - m_at < qsizetype(sizeof value))
            return false;
        std::memcpy(&value, m_bytes.data() + m_at, sizeof value);
        m_at += qsizetype(sizeof value);
        return true;
    }
    // Reads a length and then that many bytes. If the bytes are short, the position has already
    // moved past the length, so a caller must stop after a failed read. The result is a deep copy
    // and does not depend on the reader's buffer.
    bool bytes(QByteArray &out)
    {
        std::uint32_t size = 0;
        if (!read(size) || m_bytes.size() - m_at < qsizetype(size))
            return false;
        out = m_bytes.sliced(m_at, size).toByteArray();
        m_at += size;
        return true;
    }
    // The stored count is in UTF-16 units, two bytes each. Halving the remaining size avoids
    // doubling a count that has not been checked yet.
    bool text(QString &out)
    {
        std::uint32_t units = 0;
        if (!read(units) || (m_bytes.size() - m_at) / 2 < qsizetype(units))
            return false;
        out.resize(qsizetype(units));
        std::memcpy(out.data(), m_bytes.data() + m_at, std::size_t(units) * 2);
        m_at += qsizetype(units) * 2;
        return true;
    }
    // Left-over bytes mean that the content was not what the reader expected, so the caller tests
    // this after the last field.
    bool atEnd() const { return m_at == m_bytes.size(); }

private:
    QByteArrayView m_bytes;
    qsizetype m_at = 0;
};

} // namespace

// Loads from the binary copy if its header matches the sources as they are now, and otherwise
// parses the sources and writes a new copy. Trouble with the copy costs time but does not fail the
// load; errors in the sources themselves still throw.
Tokenizer Tokenizer::fromFolderThroughCopy(const QString &folder, const QString &copyFile)
{
    const QDir dir(folder);
    // Taken before anything is read, and compared again before a new copy is written.
    const QByteArray header = copyHeader(dir);
    // The copy: header, body (the rest of tokenizer.json, tokenizer_config.json, the vocabulary,
    // the merges), the body's checksum.
    QFile copy(copyFile);
    if (copy.open(QIODevice::ReadOnly) && copy.size() < (qint64(512) << 20)) {
        const QByteArray bytes = copy.readAll();
        std::uint64_t expected = 0;
        // For a very short file this is negative; the comparison with the header's size below
        // rejects that case before any pointer is formed.
        const qsizetype bodyEnd = bytes.size() - qsizetype(sizeof expected);
        if (bodyEnd > header.size() && bytes.startsWith(header)) {
            std::memcpy(&expected, bytes.constData() + bodyEnd, sizeof expected);
            const QByteArrayView body = QByteArrayView(bytes).sliced(header.size(), bodyEnd - header.size());
            Compact compact;
            QByteArray config;
            CopyReader in(body);
            std::uint32_t entries = 0, merges = 0;
            // The checksum comes first, so no length field is followed in a damaged body. An entry
            // takes at least 8 bytes, 4 for its id and 4 for its length, so a larger count cannot
            // be real and is refused before memory is reserved for it.
            bool ok = inference::WeightCache::checksum(body.data(), std::size_t(body.size())) == expected &&
                      in.bytes(compact.rest) && in.bytes(config) && in.read(entries) &&
                      entries <= std::uint32_t(body.size() / 8);
            if (ok) {
                compact.entries.resize(entries);
                // Id before text, in the order in which they are written below. After the first
                // failure ok stays false and nothing more is read.
                for (auto &[text, id] : compact.entries)
                    ok = ok && in.read(id) && in.text(text);
            }
            // A merge is three 4-byte ids, hence the bound of 12 bytes each.
            ok = ok && in.read(merges) && merges <= std::uint32_t(body.size() / 12);
            if (ok) {
                compact.merges.resize(merges);
                for (auto &merge : compact.merges)
                    for (int32_t &id : merge)
                        ok = ok && in.read(id);
            }
            if (ok && in.atEnd()) {
                try {
                    auto data = parse(compact.rest, config, &compact);
                    // The copy's header does not cover the template file, so it is read from the
                    // folder on each load and a changed template takes effect at once.
                    readTemplateFile(folder, *data);
                    return Tokenizer(std::move(data));
                } catch (const LanguageModelException &) {
                    // Parsed once before it was written; read afresh below.
                }
            }
        }
        // Reached if a check failed or parse threw. A copy that does not exist yet cannot be
        // opened and produces no message.
        qCInfo(lcTokenizerCopy) << "reading the tokenizer afresh:" << copyFile << "is stale or damaged";
    }

    const auto [tokenizerJson, configJson] = readSources(dir);
    Compact record;
    // Parses the JSON in full and collects in record what the copy needs.
    auto data = parse(tokenizerJson, configJson, nullptr, &record);
    readTemplateFile(folder, *data);

    // Written only when the sources did not change while they were read.
    if (copyHeader(dir) == header) {
        QByteArray body;
        // Writes a value in as many bytes as its type has, which is why sizes are cast to uint32_t
        // first: CopyReader expects exactly that width.
        auto put = [&](auto value) { body.append(reinterpret_cast<const char *>(&value), sizeof value); };
        auto putBytes = [&](const QByteArray &bytes) {
            put(std::uint32_t(bytes.size()));
            body.append(bytes);
        };
        // The order of the fields from here on must match the reading code above; changing it
        // requires a new kCopyVersion.
        putBytes(record.rest);
        putBytes(configJson);
        put(std::uint32_t(record.entries.size()));
        for (const auto &[text, id] : record.entries) {
            put(id);
            put(std::uint32_t(text.size()));
            // The size is in UTF-16 units of two bytes.
            body.append(reinterpret_cast<const char *>(text.constData()), text.size() * 2);
        }
        put(std::uint32_t(record.merges.size()));
        for (const auto &merge : record.merges)
            for (int32_t id : merge)
                put(id);
        // The argument is computed before put appends it, so the checksum covers the body without
        // itself.
        put(inference::WeightCache::checksum(body.constData(), std::size_t(body.size())));
        // QSaveFile replaces the target only on commit, so another process does not see a
        // half-written copy. A failure is logged, and the tokenizer already parsed is returned all
        // the same.
        QSaveFile out(copyFile);
        if (!out.open(QIODevice::WriteOnly) || out.write(header) != header.size() ||
            out.write(body) != body.size() || !out.commit())
            qCWarning(lcTokenizerCopy) << "cannot write" << copyFile << out.errorString();
    }
    return Tokenizer(std::move(data));
}

// Builds Data from the JSON, or from compact for the vocabulary and merges with tokenizerJson
// holding the rest. The stages depend on one another: the vocabulary and added tokens fix the id
// range, the tables are sized by it, and byte symbols and merges are then looked up in the
// finished vocabulary. If record is given, it receives the resolved tables. Unusable input throws.
std::shared_ptr<Tokenizer::Data> Tokenizer::parse(const QByteArray &tokenizerJson, const QByteArray &configJson,
                                                  const Compact *compact, Compact *record)
{
    // Qt's JSON reader drops a byte order mark at the start of a string, which would merge
    // vocabulary entries such as "\ufeff\ufeff" and "\ufeff": hand it the escaped form.
    QByteArray json = tokenizerJson;
    static const QByteArray bom("\xEF\xBB\xBF");
    // A mark at the very start lies outside any string, where the escaped form would be a syntax
    // error, so it is removed instead.
    if (json.startsWith(bom))
        json.remove(0, bom.size());
    json.replace(bom, QByteArrayLiteral("\\ufeff"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (!document.isObject())
        invalid(QStringLiteral("tokenizer.json is not valid JSON (%1)").arg(parseError.errorString()));
    const QJsonObject root = document.object();
    auto data = std::make_shared<Data>();

    const QJsonObject model = root.value(QLatin1String("model")).toObject();
    // A model without a "type" is taken as BPE.
    const QString modelType = model.value(QLatin1String("type")).toString(QStringLiteral("BPE"));
    if (modelType != QLatin1String("BPE"))
        invalid(QStringLiteral("unsupported model \"%1\"").arg(modelType));
    data->byteFallback = model.value(QLatin1String("byte_fallback")).toBool();
    data->ignoreMerges = model.value(QLatin1String("ignore_merges")).toBool();

    std::vector<std::pair<QString, int32_t>> entries;
    if (compact) {
        entries = compact->entries;
    } else {
        const QJsonObject vocabulary = model.value(QLatin1String("vocab")).toObject();
        entries.reserve(size_t(vocabulary.size()));
        for (auto it = vocabulary.begin(); it != vocabulary.end(); ++it) {
            // A value that is not a number reads as -1 and fails the range test; the last
            // comparison rejects fractions such as 1.5.
            const double raw = it.value().toDouble(-1);
            if (raw < 0 || raw > 16'000'000 || raw != double(int32_t(raw)))
                invalid(QStringLiteral("token \"%1\" has an invalid id").arg(it.key()));
            entries.emplace_back(it.key(), int32_t(raw));
        }
    }
    if (entries.empty())
        invalid(QStringLiteral("the vocabulary is empty"));
    int32_t maxId = -1;
    data->vocabulary.reserve(qsizetype(entries.size()));
    for (const auto &[text, id] : entries) {
        // Entries from a copy skipped the check above, and ids are used as indexes below, so the
        // range is tested for both sources.
        if (id < 0 || id > 16'000'000)
            invalid(QStringLiteral("token \"%1\" has an invalid id").arg(text));
        data->vocabulary.insert(text, id);
        maxId = std::max(maxId, id);
    }
    // Must be set before the added tokens below raise maxId.
    data->modelVocabularySize = maxId + 1;

    std::vector<std::pair<AddedToken, bool>> added; // token, special
    for (const QJsonValue &value : root.value(QLatin1String("added_tokens")).toArray()) {
        const QJsonObject object = value.toObject();
        AddedToken token;
        token.content = object.value(QLatin1String("content")).toString();
        const double raw = object.value(QLatin1String("id")).toDouble(-1);
        if (token.content.isEmpty() || raw < 0 || raw > 16'000'000)
            invalid(QStringLiteral("an added token is invalid"));
        token.id = int32_t(raw);
        token.lstrip = object.value(QLatin1String("lstrip")).toBool();
        token.rstrip = object.value(QLatin1String("rstrip")).toBool();
        maxId = std::max(maxId, token.id);
        added.emplace_back(token, object.value(QLatin1String("special")).toBool());
    }

    // Ids are dense in every real vocabulary; a stray huge id would only make us allocate for it.
    if (qsizetype(maxId) >= qsizetype(entries.size()) + qsizetype(added.size()) + 1024)
        invalid(QStringLiteral("token id %1 lies far beyond the vocabulary's %2 entries")
                    .arg(maxId)
                    .arg(entries.size()));
    // Sized by the highest id, not by the number of entries. With 100 entries and 2 added tokens
    // the check above accepts ids up to 1125, and unused slots stay empty.
    data->idToText.resize(size_t(maxId) + 1);
    data->idToBytes.resize(size_t(maxId) + 1);
    data->special.assign(size_t(maxId) + 1, false);
    // Tens of thousands of entries, each decoded on its own: on the pool, then stored in one order.
    std::vector<std::optional<QByteArray>> decoded(data->byteFallback ? 0 : entries.size());
    // A worker writes just the slots of its own range, so no lock is needed. With byteFallback the
    // vector is empty and the loop has nothing to do.
    inference::ThreadPool::shared().parallelFor(decoded.size(), 1024, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            decoded[i] = byteLevelDecode(entries[i].first);
    });
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const auto &[text, id] = entries[i];
        data->idToText[id] = text;
        // An entry outside the byte alphabet stands for its own text.
        data->idToBytes[id] = decoded[i] ? std::move(*decoded[i]) : text.toUtf8();
    }
    if (data->byteFallback) {
        static const QRegularExpression byteToken(QStringLiteral("^<0x([0-9A-F]{2})>$"));
        for (auto it = data->vocabulary.constBegin(); it != data->vocabulary.constEnd(); ++it) {
            data->idToText[*it] = it.key();
            // "<0x0A>" stands for the single byte 10, while an ordinary entry such as "▁the"
            // becomes the bytes of " the".
            const QRegularExpressionMatch match = byteToken.match(it.key());
            data->idToBytes[*it] = match.hasMatch() ? QByteArray(1, char(match.captured(1).toInt(nullptr, 16)))
                                                    : QString(it.key()).replace(kSpaceMark, QLatin1Char(' ')).toUtf8();
        }
    }
    // Runs after the vocabulary was stored, so an added token that shares an id with an entry
    // replaces its text and bytes.
    for (const auto &[token, special] : added) {
        data->idToText[token.id] = token.content;
        // The decoder writes the space mark as a space in added tokens too ("▁▁" runs).
        data->idToBytes[token.id] = data->byteFallback
                                        ? QString(token.content).replace(kSpaceMark, QLatin1Char(' ')).toUtf8()
                                        : token.content.toUtf8();
        data->special[token.id] = special;
        // Added tokens become part of the vocabulary, so tokenToId, the byte symbols and the
        // merges below can find them.
        data->vocabulary.insert(token.content, token.id);
        data->addedTokens.push_back(token);
    }
    // encode takes the first candidate that fits, so a longer token has to come before one that is
    // its prefix. Tokens of equal length keep their order in the file.
    std::stable_sort(data->addedTokens.begin(), data->addedTokens.end(),
                     [](const AddedToken &a, const AddedToken &b) { return a.content.size() > b.content.size(); });
    // Content was checked to be non-empty, so at(0) exists. The lists hold positions in
    // addedTokens, which must not be reordered after this.
    for (size_t i = 0; i < data->addedTokens.size(); ++i)
        data->addedByFirstChar[data->addedTokens[i].content.at(0)].push_back(i);

    const auto &alphabet = byteToUnicode();
    for (int b = 0; b < 256; ++b) {
        // Byte 10 is looked up as "<0x0A>" with byteFallback, where hex digits are upper case and
        // padded to two, and otherwise as its character in the byte alphabet.
        const QString name =
            data->byteFallback
                ? QStringLiteral("<0x%1>").arg(QString::number(b, 16).toUpper().rightJustified(2, QLatin1Char('0')))
                : QString::fromUcs4(&alphabet[b], 1);
        const auto it = data->vocabulary.constFind(name);
        // bpe starts from these symbols for text that has no better match, so one absent byte
        // would make some input impossible to encode.
        if (it == data->vocabulary.constEnd())
            invalid(QStringLiteral("the vocabulary lacks byte %1").arg(b));
        data->byteIds[b] = *it;
    }

    const QJsonArray merges = compact ? QJsonArray() : model.value(QLatin1String("merges")).toArray();
    // Each merge is looked up on its own (on the pool, tens of thousands of them), then recorded in
    // rank order: the first of two equal pairs wins, and the first bad merge is the one reported.
    struct Merge {
        // The ids stay -1 until the lookup succeeds, which is how the loop after the parallel part
        // recognises an unknown token.
        int32_t left = -1, right = -1, merged = -1;
        bool pair = true;
    };
    std::vector<Merge> found(compact ? compact->merges.size() : size_t(merges.size()));
    if (compact) {
        const auto known = int32_t(data->idToText.size());
        for (std::size_t r = 0; r < found.size(); ++r) {
            const auto &[left, right, merged] = compact->merges[r];
            // Ids from a copy are tested against the tables before use. A bad one stays -1 and
            // throws below, and fromFolderThroughCopy then falls back to the sources.
            if (left >= 0 && left < known && right >= 0 && right < known && merged >= 0 && merged < known)
                found[r] = {left, right, merged, true};
        }
    }
    inference::ThreadPool::shared().parallelFor(compact ? 0 : found.size(), 512, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            // Workers share the array and the vocabulary for reading and write to separate slots.
            // Failures are only noted here and thrown afterwards in order.
            const QJsonValue value = merges.at(qsizetype(r));
            QString text, left, right;
            // A merge is written either as an array of two strings or as one string with a space
            // between the halves.
            if (value.isArray()) {
                const QJsonArray pair = value.toArray();
                if (pair.size() != 2) {
                    found[r].pair = false;
                    continue;
                }
                left = pair.at(0).toString();
                right = pair.at(1).toString();
            } else {
                text = value.toString();
                // Searching from 1 leaves at least one character for the left half, so "  b" with
                // two spaces splits into " " and "b".
                const qsizetype space = text.indexOf(QLatin1Char(' '), 1);
                if (space < 0) {
                    found[r].pair = false;
                    continue;
                }
                // Views into `text` (no copies: only looked up, and `text` outlives them).
                left = QString::fromRawData(text.constData(), space);
                right = QString::fromRawData(text.constData() + space + 1, text.size() - space - 1);
            }
            const auto &v = data->vocabulary;
            const auto a = v.constFind(left);
            const auto b = v.constFind(right);
            // The result of a merge is not named in the file: "th" and "e" imply the token "the",
            // which has to exist in the vocabulary.
            const auto merged = v.constFind(left + right);
            if (a != v.constEnd() && b != v.constEnd() && merged != v.constEnd())
                found[r] = {*a, *b, *merged, true};
        }
    });
    data->merges.reserve(found.size());
    for (std::size_t r = 0; r < found.size(); ++r) {
        const Merge &m = found[r];
        if (!m.pair)
            invalid(QStringLiteral("merge %1 is not a pair").arg(r));
        if (m.merged < 0)
            invalid(QStringLiteral("merge %1 names a token outside the vocabulary").arg(r));
        // The position in the list is the rank, and a lower one is merged earlier by bpe.
        // try_emplace leaves an existing pair alone.
        data->merges.try_emplace(pairKey(m.left, m.right), int32_t(r), m.merged);
    }
    if (record) {
        // entries is moved away here, so nothing below may use it.
        record->entries = std::move(entries);
        record->merges.clear();
        record->merges.reserve(found.size());
        for (const Merge &m : found)
            record->merges.push_back({m.left, m.right, m.merged});
        QJsonObject rest = root;
        QJsonObject restModel = model;
        // Only the two large tables are removed. Added tokens, model flags, normalizer and
        // pre-tokenizer stay in the JSON and are parsed again when the copy is loaded.
        restModel.remove(QLatin1String("vocab"));
        restModel.remove(QLatin1String("merges"));
        rest.insert(QLatin1String("model"), restModel);
        record->rest = QJsonDocument(rest).toJson(QJsonDocument::Compact);
    }

    // Needed on both paths. An unsupported step throws here, before fromFolderThroughCopy gets to
    // write a copy.
    parseNormalizer(root.value(QLatin1String("normalizer")), data->normalizers);
    parsePreTokenizer(root.value(QLatin1String("pre_tokenizer")), data->preTokenizers);

    if (!configJson.isEmpty()) {
        const QJsonDocument configDocument = QJsonDocument::fromJson(configJson, &parseError);
        if (!configDocument.isObject())
            invalid(QStringLiteral("tokenizer_config.json is not valid JSON (%1)").arg(parseError.errorString()));
        const QJsonObject config = configDocument.object();
        data->bos = tokenText(config.value(QLatin1String("bos_token")));
        data->eos = tokenText(config.value(QLatin1String("eos_token")));
        data->unk = tokenText(config.value(QLatin1String("unk_token")));
        const QJsonValue chatTemplate = config.value(QLatin1String("chat_template"));
        if (chatTemplate.isString()) {
            data->chatTemplate = chatTemplate.toString();
        } else if (chatTemplate.isArray()) {
            // Several named templates may be listed; the one called "default" is used. Without it
            // the template stays empty, and the folder's template file can still supply one.
            for (const QJsonValue &entry : chatTemplate.toArray()) {
                const QJsonObject named = entry.toObject();
                if (named.value(QLatin1String("name")).toString() == QLatin1String("default"))
                    data->chatTemplate = named.value(QLatin1String("template")).toString();
            }
        }
    }
    return data;
}

// Walks the text looking for added tokens and encodes the plain stretch before each match as a
// unit. Literal ranges include begin but not end; no added token is recognised at a position
// inside one, so such text is encoded as ordinary characters.
std::vector<int32_t> Tokenizer::encode(const QString &text, const std::vector<TextRange> &literalRanges) const
{
    const Data &d = *m_data;
    std::vector<int32_t> ids;

    // Runs normalisation, the pre-tokenizer steps and bpe on one stretch. An empty stretch returns
    // at once, so two adjacent added tokens get no prefix mark or space between them.
    auto encodePlain = [&](QString plain) {
        if (plain.isEmpty())
            return;
        std::vector<QString> pieces{d.normalize(std::move(plain))};
        for (const PreTokenizerStep &step : d.preTokenizers) {
            switch (step.kind) {
            case PreTokenizerStep::Kind::split:
            case PreTokenizerStep::Kind::digits:
                splitPieces(pieces, step.regex, step.removeMatches, step.mergeWithPrevious);
                break;
            case PreTokenizerStep::Kind::metaspace: {
                for (QString &piece : pieces) {
                    piece.replace(QLatin1Char(' '), step.replacement);
                    // With the mark "▁", "a b" becomes "▁a▁b" and is cut into "▁a" and "▁b" below.
                    // Text that began with a space already has its mark and gets no second one.
                    if (step.addPrefixSpace && !piece.startsWith(step.replacement))
                        piece.prepend(step.replacement);
                }
                if (!step.regex.pattern().isEmpty()) {
                    // Each mark begins a new piece.
                    std::vector<QString> out;
                    for (const QString &piece : pieces) {
                        qsizetype begin = 0;
                        // The search starts at 1 because a mark at 0 opens the first piece;
                        // finding it would cut off an empty piece in front.
                        for (qsizetype at = piece.indexOf(step.replacement, 1); at >= 0;
                             at = piece.indexOf(step.replacement, at + 1)) {
                            out.push_back(piece.mid(begin, at - begin));
                            begin = at;
                        }
                        out.push_back(piece.mid(begin));
                    }
                    pieces = std::move(out);
                }
                break;
            }
            case PreTokenizerStep::Kind::byteLevel:
                if (step.addPrefixSpace)
                    for (QString &piece : pieces)
                        if (!piece.startsWith(QLatin1Char(' ')))
                            piece.prepend(QLatin1Char(' '));
                // A default-constructed regex is valid but has an empty pattern, which is the case
                // without "use_regex": the pieces stay whole.
                if (step.regex.isValid() && !step.regex.pattern().isEmpty())
                    splitPieces(pieces, step.regex, false);
                break;
            }
        }
        // The pieces are handed over as raw UTF-8; bpe itself maps bytes to symbols. It appends to
        // ids, so the order of the text is kept.
        for (const QString &piece : pieces)
            d.bpe(piece.toUtf8(), ids);
    };

    // Added tokens are found on the raw text before anything else touches it.
    qsizetype plainStart = 0;
    qsizetype i = 0;
    auto literal = literalRanges.begin(); // ranges are sorted by the caller
    while (i < text.size()) {
        // Drops the ranges that lie behind i. Since i moves only forward, the ranges are walked
        // once for the whole text.
        while (literal != literalRanges.end() && literal->end <= i)
            ++literal;
        if (literal != literalRanges.end() && literal->begin <= i) {
            // plainStart is left where it is, so the literal text joins the plain stretch around
            // it.
            i = literal->end;
            continue;
        }
        const AddedToken *found = nullptr;
        if (const auto candidates = d.addedByFirstChar.constFind(text.at(i));
            candidates != d.addedByFirstChar.constEnd()) {
            // Candidates are ordered longest first, so the first match is also the longest.
            for (size_t index : *candidates) {
                if (QStringView(text).mid(i).startsWith(d.addedTokens[index].content)) {
                    found = &d.addedTokens[index];
                    break;
                }
            }
        }
        if (!found) {
            ++i;
            continue;
        }
        qsizetype plainEnd = i;
        // Spaces before the token are cut from the plain stretch, but not beyond plainStart, where
        // the previous token's share ends.
        if (found->lstrip)
            while (plainEnd > plainStart && text.at(plainEnd - 1).isSpace())
                --plainEnd;
        encodePlain(text.mid(plainStart, plainEnd - plainStart));
        ids.push_back(found->id);
        i += found->content.size();
        if (found->rstrip)
            while (i < text.size() && text.at(i).isSpace())
                ++i;
        plainStart = i;
    }
    // The text after the last added token, or all of it if there was none.
    encodePlain(text.mid(plainStart));
    return ids;
}

// Bytes of all tokens are joined before conversion, because a character may be spread over several
// tokens: C3 and A9 form "é" together but are invalid one by one.
QString Tokenizer::decode(std::span<const int32_t> ids, bool skipSpecialTokens) const
{
    QByteArray bytes;
    for (int32_t id : ids) {
        if (skipSpecialTokens && isSpecial(id))
            continue;
        bytes.append(tokenBytes(id));
    }
    return utf8ToString(bytes);
}

// Used by decode and by StreamingDetokenizer, so both treat a byte order mark alike.
QString utf8ToString(QByteArrayView bytes)
{
    // QString::fromUtf8 drops a leading byte order mark; a generated one is text like any other.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

// An id outside the table gives no bytes instead of an error, so decode passes over it.
QByteArray Tokenizer::tokenBytes(int32_t id) const
{
    if (id < 0 || size_t(id) >= m_data->idToBytes.size())
        return {};
    return m_data->idToBytes[size_t(id)];
}

// True only for added tokens flagged "special"; an ordinary vocabulary entry or an id out of range
// is not special.
bool Tokenizer::isSpecial(int32_t id) const
{
    return id >= 0 && size_t(id) < m_data->special.size() && m_data->special[size_t(id)];
}

// Finds model entries and added tokens alike. The text must be written as in the vocabulary, so a
// word with a leading space is "Ġthe" in a byte-level one.
std::optional<int32_t> Tokenizer::tokenToId(const QString &token) const
{
    const auto it = m_data->vocabulary.constFind(token);
    if (it == m_data->vocabulary.constEnd())
        return std::nullopt;
    return *it;
}

// Returns the stored spelling, not the decoded text: "Ġthe" stays as it is here, while tokenBytes
// gives " the".
QString Tokenizer::idToToken(int32_t id) const
{
    if (id < 0 || size_t(id) >= m_data->idToText.size())
        return {};
    return m_data->idToText[size_t(id)];
}

// The number of id slots, added tokens and unused ids included, so it can exceed the number of
// tokens.
int32_t Tokenizer::vocabularySize() const
{
    return int32_t(m_data->idToText.size());
}

int32_t Tokenizer::modelVocabularySize() const
{
    return m_data->modelVocabularySize;
}

QString Tokenizer::bosToken() const
{
    return m_data->bos;
}

QString Tokenizer::eosToken() const
{
    return m_data->eos;
}

QString Tokenizer::unknownToken() const
{
    return m_data->unk;
}

// No value if the config names no end token, or if its text is not in the vocabulary.
std::optional<int32_t> Tokenizer::eosTokenId() const
{
    if (m_data->eos.isEmpty())
        return std::nullopt;
    return tokenToId(m_data->eos);
}

// Empty if neither the config nor the folder's template file supplied one.
QString Tokenizer::chatTemplate() const
{
    return m_data->chatTemplate;
}

} // namespace quorvel::llm
