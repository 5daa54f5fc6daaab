#include "platform/inference/TorchCheckpoint.h"

#include "platform/inference/InferenceError.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::inference {

namespace {

// Limits on what a hostile pickle can make us build. A real checkpoint holds a few objects per
// tensor and nests a few levels deep; Python itself cannot pickle anything nested past ~1000.
constexpr std::size_t kMaxObjects = 1'000'000;
constexpr std::size_t kMaxContainerItems = 8'000'000;
constexpr std::size_t kMaxMarks = 1000;
constexpr std::size_t kMaxDimensions = 16;
constexpr std::size_t kMaxZipEntries = 1'000'000;
constexpr int kHighestProtocol = 5;

// What torch.save wrote before it switched to zip archives: the pickled magic number.
constexpr unsigned char kLegacyMagic[] = {0x80, 0x02, 0x8a, 0x0a, 0x6c, 0xfc, 0x9c,
                                          0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19};

QString fileNameOf(const std::filesystem::path &path)
{
    return QString::fromStdString(path.filename().string());
}

[[noreturn]] void fail(InferenceErrorCode code, const QString &fileName, const QString &why)
{
    throw InferenceError(code, QStringLiteral("%1: %2").arg(fileName, why));
}

[[noreturn]] void malformed(const QString &fileName, const QString &why)
{
    fail(InferenceErrorCode::malformedFile, fileName, why);
}

// The bytes that reading may allocate beyond the bookkeeping the caps above bound: the text the
// pickle's objects hold and the tensors copied out of the file (strided, unaligned, big-endian).
// A real checkpoint copies at most about its own size; a hostile one that names one long text
// from a million objects, or views one storage a thousand ways, meets this limit instead of the
// machine's.
constexpr std::size_t kFixedAllowance = std::size_t(64) << 20;
std::size_t byteAllowance(std::size_t fileSize)
{
    return kFixedAllowance + 2 * fileSize;
}

// What is left of the allowance; each allocation is charged before it is made.
class ByteBudget
{
public:
    ByteBudget(std::size_t allowance, const QString &fileName)
        : m_left(allowance)
        , m_allowance(allowance)
        , m_fileName(fileName)
    { }
    void charge(std::size_t bytes)
    {
        if (bytes > m_left)
            malformed(m_fileName,
                      QStringLiteral("reading it would take more than %1 MiB of memory").arg(m_allowance >> 20));
        m_left -= bytes;
    }

private:
    std::size_t m_left;
    std::size_t m_allowance;
    QString m_fileName;
};

QString inQuotes(std::string_view text)
{
    return QStringLiteral("\"%1\"").arg(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

bool startsWithLegacyMagic(const std::byte *data, std::size_t size)
{
    return size >= sizeof kLegacyMagic && std::memcmp(data, kLegacyMagic, sizeof kLegacyMagic) == 0;
}

// ---- zip directory --------------------------------------------------------------------------

struct ZipEntry {
    uint64_t dataOffset = 0;
    uint64_t size = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
};

class ZipReader
{
public:
    ZipReader(const std::byte *base, std::size_t size, const QString &fileName)
        : m_base(base)
        , m_size(size)
        , m_fileName(fileName)
    { }

    std::map<std::string, ZipEntry> entries(std::vector<std::string> &order) const
    {
        constexpr uint64_t eocdSize = 22;
        if (m_size < eocdSize)
            malformed(m_fileName, QStringLiteral("the file is too short to be a zip archive"));
        // The end record sits in the last 64 KiB (after an optional comment).
        uint64_t eocd = UINT64_MAX;
        const uint64_t lowest = m_size - eocdSize > 0xFFFF ? m_size - eocdSize - 0xFFFF : 0;
        for (uint64_t at = m_size - eocdSize + 1; at-- > lowest;) {
            if (u32(at) == 0x06054b50 && at + eocdSize + u16(at + 20) <= m_size) {
                eocd = at;
                break;
            }
        }
        if (eocd == UINT64_MAX)
            malformed(m_fileName, QStringLiteral("the zip archive has no directory (the file may be cut short)"));
        if (u16(eocd + 4) != 0 || u16(eocd + 6) != 0)
            malformed(m_fileName, QStringLiteral("the zip archive spans several disks"));
        uint64_t count = u16(eocd + 10);
        uint64_t directorySize = u32(eocd + 12);
        uint64_t directoryOffset = u32(eocd + 16);
        if (eocd >= 20 && u32(eocd - 20) == 0x07064b50) {
            const uint64_t record = u64(eocd - 20 + 8);
            if (u32(record) != 0x06064b50)
                malformed(m_fileName, QStringLiteral("the zip64 directory record is missing"));
            count = u64(record + 32);
            directorySize = u64(record + 40);
            directoryOffset = u64(record + 48);
        }
        if (count > kMaxZipEntries || directoryOffset > m_size || directorySize > m_size - directoryOffset)
            malformed(m_fileName, QStringLiteral("the zip directory lies outside the file"));

        std::map<std::string, ZipEntry> result;
        uint64_t at = directoryOffset;
        for (uint64_t i = 0; i < count; ++i) {
            if (u32(at) != 0x02014b50)
                malformed(m_fileName, QStringLiteral("zip directory entry %1 is damaged").arg(i));
            ZipEntry entry;
            entry.flags = u16(at + 8);
            entry.method = u16(at + 10);
            uint64_t compressedSize = u32(at + 20);
            uint64_t size = u32(at + 24);
            const uint64_t nameLength = u16(at + 28);
            const uint64_t extraLength = u16(at + 30);
            const uint64_t commentLength = u16(at + 32);
            uint64_t localOffset = u32(at + 42);
            const std::string name = text(at + 46, nameLength);

            // Sizes and offsets that do not fit 32 bits move to the zip64 extra field, in this order.
            uint64_t extra = at + 46 + nameLength;
            const uint64_t extraEnd = extra + extraLength;
            while (extra + 4 <= extraEnd) {
                const uint16_t id = u16(extra);
                const uint64_t length = u16(extra + 2);
                if (extra + 4 + length > extraEnd)
                    malformed(m_fileName, QStringLiteral("zip entry %1 has a damaged extra field").arg(inQuotes(name)));
                if (id == 0x0001) {
                    uint64_t field = extra + 4;
                    auto widen = [&](uint64_t &value) {
                        if (value != 0xFFFFFFFF)
                            return;
                        if (field + 8 > extra + 4 + length)
                            malformed(m_fileName,
                                      QStringLiteral("zip entry %1 has a short zip64 field").arg(inQuotes(name)));
                        value = u64(field);
                        field += 8;
                    };
                    widen(size);
                    widen(compressedSize);
                    widen(localOffset);
                }
                extra += 4 + length;
            }
            at = extraEnd + commentLength;

            if (u32(localOffset) != 0x04034b50)
                malformed(m_fileName, QStringLiteral("zip entry %1 has no local header").arg(inQuotes(name)));
            const uint64_t localNameLength = u16(localOffset + 26);
            const uint64_t localExtraLength = u16(localOffset + 28);
            if (localNameLength != nameLength || text(localOffset + 30, localNameLength) != name)
                malformed(m_fileName,
                          QStringLiteral("zip entry %1 is named differently in its local header").arg(inQuotes(name)));
            entry.dataOffset = localOffset + 30 + localNameLength + localExtraLength;
            entry.size = entry.method == 0 ? size : compressedSize;
            if (entry.method == 0 && compressedSize != size)
                malformed(m_fileName,
                          QStringLiteral("stored zip entry %1 has two different sizes").arg(inQuotes(name)));
            if (entry.dataOffset > m_size || entry.size > m_size - entry.dataOffset)
                malformed(m_fileName,
                          QStringLiteral("zip entry %1 reaches beyond the end of the file").arg(inQuotes(name)));
            if (!result.emplace(name, entry).second)
                malformed(m_fileName, QStringLiteral("the zip archive holds %1 twice").arg(inQuotes(name)));
            order.push_back(name);
        }
        if (at > directoryOffset + directorySize)
            malformed(m_fileName, QStringLiteral("the zip directory is longer than its stated size"));
        return result;
    }

private:
    void need(uint64_t at, uint64_t n) const
    {
        if (at > m_size || n > m_size - at)
            malformed(m_fileName, QStringLiteral("the zip archive refers past the end of the file"));
    }
    uint16_t u16(uint64_t at) const
    {
        need(at, 2);
        uint16_t v;
        std::memcpy(&v, m_base + at, 2);
        return v;
    }
    uint32_t u32(uint64_t at) const
    {
        need(at, 4);
        uint32_t v;
        std::memcpy(&v, m_base + at, 4);
        return v;
    }
    uint64_t u64(uint64_t at) const
    {
        need(at, 8);
        uint64_t v;
        std::memcpy(&v, m_base + at, 8);
        return v;
    }
    std::string text(uint64_t at, uint64_t n) const
    {
        need(at, n);
        return std::string(reinterpret_cast<const char *>(m_base + at), std::size_t(n));
    }

    const std::byte *m_base;
    std::size_t m_size;
    QString m_fileName;
};

// ---- pickle as data -------------------------------------------------------------------------

enum class Kind : uint8_t {
    none,
    boolean,
    integer,
    bigInteger,
    floating,
    text,
    bytes,
    tuple,
    list,
    dict,
    set,
    global,
    opaque,
    storage,
    tensor
};

// The few callables whose meaning we know; everything else a pickle names stays opaque.
enum class Role : uint8_t {
    other,
    rebuildTensor,
    rebuildParameter,
    rebuildParameterWithState,
    orderedDict,
    storageType
};

struct Object {
    Kind kind = Kind::none;
    Role role = Role::other; // of a global
    bool knownDType = false; // of a storage type or storage
    DType dtype = DType::f32;
    int64_t integer = 0; // integer, boolean, storage element count, tensor storage offset
    double floating = 0;
    std::string text; // text, bytes, storage key, "module.name" of a global or placeholder
    std::vector<Object *> items; // tuple, list, set; dict as key, value pairs; storage: its type; tensor: its storage
    std::vector<int64_t> shape; // of a tensor, and its strides
    std::vector<int64_t> strides;
};

struct StorageType {
    const char *name;
    DType dtype;
};

constexpr StorageType kStorageTypes[] = {
    {"FloatStorage", DType::f32},    {"HalfStorage", DType::f16}, {"BFloat16Storage", DType::bf16},
    {"DoubleStorage", DType::f64},   {"LongStorage", DType::i64}, {"IntStorage", DType::i32},
    {"ShortStorage", DType::i16},    {"CharStorage", DType::i8},  {"ByteStorage", DType::u8},
    {"BoolStorage", DType::boolean},
};

class Unpickler
{
public:
    Unpickler(std::span<const std::byte> data, const QString &fileName, ByteBudget &budget)
        : m_data(data)
        , m_fileName(fileName)
        , m_budget(budget)
    { }

    Object *load()
    {
        for (;;) {
            m_opcodeAt = m_at;
            const uint8_t op = u8();
            switch (op) {
            case 0x80: { // PROTO
                const int protocol = u8();
                if (protocol > kHighestProtocol)
                    fail(InferenceErrorCode::unsupportedModel, m_fileName,
                         QStringLiteral("the checkpoint uses pickle protocol %1 (up to %2 is supported)")
                             .arg(protocol)
                             .arg(kHighestProtocol));
                break;
            }
            case 0x95: // FRAME: announces the length of what follows, which is read as usual
                if (le(8) > m_data.size() - m_at)
                    bad(QStringLiteral("a frame runs past the end"));
                break;
            case '(': // MARK
                if (m_marks.size() >= kMaxMarks)
                    bad(QStringLiteral("nested too deeply"));
                m_marks.push_back(m_stack.size());
                break;
            case '.': // STOP
                return pop();
            case '0': // POP
                if (m_stack.size() > floor())
                    m_stack.pop_back();
                else
                    popMark();
                break;
            case '1': // POP_MARK
                popMark();
                break;
            case '2': // DUP
                push(top());
                break;

            case 'I': { // INT
                const std::string_view line = readLine();
                if (line == "00" || line == "01")
                    push(boolean(line == "01"));
                else
                    push(integerFromText(line));
                break;
            }
            case 'L': { // LONG
                std::string_view line = readLine();
                if (!line.empty() && line.back() == 'L')
                    line.remove_suffix(1);
                push(integerFromText(line));
                break;
            }
            case 'J':
                push(integer(int32_t(uint32_t(le(4)))));
                break;
            case 'K':
                push(integer(u8()));
                break;
            case 'M':
                push(integer(int64_t(le(2))));
                break;
            case 0x8a: // LONG1
                push(longFromBytes(u8()));
                break;
            case 0x8b: { // LONG4
                const int32_t n = int32_t(uint32_t(le(4)));
                if (n < 0)
                    bad(QStringLiteral("a negative length"));
                push(longFromBytes(uint64_t(n)));
                break;
            }
            case 'F': { // FLOAT
                const std::string_view line = readLine();
                Object *o = make(Kind::floating);
                const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), o->floating);
                if (ec != std::errc() || end != line.data() + line.size())
                    bad(QStringLiteral("a number that is not one"));
                push(o);
                break;
            }
            case 'G': { // BINFLOAT, big-endian
                uint64_t bits = 0;
                for (const std::byte b : take(8))
                    bits = bits << 8 | uint64_t(b);
                Object *o = make(Kind::floating);
                o->floating = std::bit_cast<double>(bits);
                push(o);
                break;
            }

            case 'S': { // STRING: a quoted literal
                std::string_view line = readLine();
                if (line.size() < 2 || (line.front() != '\'' && line.front() != '"') || line.back() != line.front())
                    bad(QStringLiteral("an unquoted string"));
                push(textObject(Kind::text, line.substr(1, line.size() - 2)));
                break;
            }
            case 'V': // UNICODE (raw-unicode-escape, kept as written)
                push(textObject(Kind::text, readLine()));
                break;
            case 'T': { // BINSTRING
                const int32_t n = int32_t(uint32_t(le(4)));
                if (n < 0)
                    bad(QStringLiteral("a negative length"));
                push(textObject(Kind::text, uint64_t(n)));
                break;
            }
            case 'U': // SHORT_BINSTRING
            case 0x8c: // SHORT_BINUNICODE
                push(textObject(Kind::text, u8()));
                break;
            case 'X': // BINUNICODE
                push(textObject(Kind::text, le(4)));
                break;
            case 0x8d: // BINUNICODE8
                push(textObject(Kind::text, le(8)));
                break;
            case 'B': // BINBYTES
                push(textObject(Kind::bytes, le(4)));
                break;
            case 'C': // SHORT_BINBYTES
                push(textObject(Kind::bytes, u8()));
                break;
            case 0x8e: // BINBYTES8
            case 0x96: // BYTEARRAY8
                push(textObject(Kind::bytes, le(8)));
                break;

            case 'N':
                push(make(Kind::none));
                break;
            case 0x88:
                push(boolean(true));
                break;
            case 0x89:
                push(boolean(false));
                break;

            case ')': // EMPTY_TUPLE
                push(make(Kind::tuple));
                break;
            case 't': // TUPLE
                push(container(Kind::tuple, popMark()));
                break;
            case 0x85: // TUPLE1
            case 0x86: // TUPLE2
            case 0x87: { // TUPLE3
                std::vector<Object *> items(op - 0x84);
                for (auto it = items.rbegin(); it != items.rend(); ++it)
                    *it = pop();
                push(container(Kind::tuple, std::move(items)));
                break;
            }
            case ']': // EMPTY_LIST
                push(make(Kind::list));
                break;
            case 'l': // LIST
                push(container(Kind::list, popMark()));
                break;
            case 'a': { // APPEND
                Object *value = pop();
                addTo(top(), Kind::list, {value});
                break;
            }
            case 'e': { // APPENDS
                std::vector<Object *> values = popMark();
                addTo(top(), Kind::list, std::move(values));
                break;
            }
            case '}': // EMPTY_DICT
                push(make(Kind::dict));
                break;
            case 'd': { // DICT
                std::vector<Object *> pairs = popMark();
                if (pairs.size() % 2)
                    bad(QStringLiteral("a dictionary key without a value"));
                push(container(Kind::dict, std::move(pairs)));
                break;
            }
            case 's': { // SETITEM
                Object *value = pop();
                Object *key = pop();
                addTo(top(), Kind::dict, {key, value});
                break;
            }
            case 'u': { // SETITEMS
                std::vector<Object *> pairs = popMark();
                if (pairs.size() % 2)
                    bad(QStringLiteral("a dictionary key without a value"));
                addTo(top(), Kind::dict, std::move(pairs));
                break;
            }
            case 0x8f: // EMPTY_SET
                push(make(Kind::set));
                break;
            case 0x90: { // ADDITEMS
                std::vector<Object *> values = popMark();
                addTo(top(), Kind::set, std::move(values));
                break;
            }
            case 0x91: // FROZENSET
                push(container(Kind::set, popMark()));
                break;

            case 'p': // PUT
                memoPut(indexFromText(readLine()));
                break;
            case 'q': // BINPUT
                memoPut(u8());
                break;
            case 'r': // LONG_BINPUT
                memoPut(le(4));
                break;
            case 0x94: // MEMOIZE
                memoPut(m_memo.size());
                break;
            case 'g': // GET
                push(memoGet(indexFromText(readLine())));
                break;
            case 'h': // BINGET
                push(memoGet(u8()));
                break;
            case 'j': // LONG_BINGET
                push(memoGet(le(4)));
                break;

            case 'c': { // GLOBAL
                const std::string_view module = readLine();
                push(global(module, readLine()));
                break;
            }
            case 0x93: { // STACK_GLOBAL
                Object *name = pop();
                Object *module = pop();
                if (module->kind != Kind::text || name->kind != Kind::text)
                    bad(QStringLiteral("a global named by something other than text"));
                push(global(module->text, name->text));
                break;
            }
            case 'R': { // REDUCE
                Object *args = pop();
                Object *callable = pop();
                push(reduce(callable, args));
                break;
            }
            case 'b': // BUILD: the state only sets attributes, which carry no tensors we read
                pop();
                top();
                break;
            case 0x81: { // NEWOBJ
                Object *args = pop();
                Object *cls = pop();
                push(newObject(cls, args));
                break;
            }
            case 0x92: { // NEWOBJ_EX
                pop();
                Object *args = pop();
                Object *cls = pop();
                push(newObject(cls, args));
                break;
            }
            case 'i': { // INST
                const std::string_view module = readLine();
                Object *cls = global(module, readLine());
                push(newObject(cls, container(Kind::tuple, popMark())));
                break;
            }
            case 'o': { // OBJ
                std::vector<Object *> items = popMark();
                if (items.empty())
                    bad(QStringLiteral("an object without a class"));
                Object *cls = items.front();
                items.erase(items.begin());
                push(newObject(cls, container(Kind::tuple, std::move(items))));
                break;
            }
            case 'Q': // BINPERSID
                push(persistentLoad(pop()));
                break;

            default:
                bad(QStringLiteral("unknown opcode 0x%1").arg(uint(op), 2, 16, QLatin1Char('0')));
            }
        }
    }

private:
    [[noreturn]] void bad(const QString &what) const
    {
        malformed(m_fileName, QStringLiteral("data.pkl is damaged at byte %1: %2").arg(m_opcodeAt).arg(what));
    }

    // Reading, every step bounds-checked.
    std::span<const std::byte> take(uint64_t n)
    {
        if (m_at == m_data.size())
            bad(QStringLiteral("the data ends before its STOP"));
        if (n > m_data.size() - m_at)
            bad(QStringLiteral("a length of %1 bytes runs past the end").arg(n));
        const auto span = m_data.subspan(m_at, std::size_t(n));
        m_at += std::size_t(n);
        return span;
    }
    uint8_t u8() { return uint8_t(take(1)[0]); }
    uint64_t le(int n)
    {
        uint64_t v = 0;
        const auto bytes = take(uint64_t(n));
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | uint64_t(bytes[std::size_t(i)]);
        return v;
    }
    std::string_view readLine()
    {
        const auto rest = m_data.subspan(m_at);
        const auto newline = std::find(rest.begin(), rest.end(), std::byte('\n'));
        if (newline == rest.end())
            bad(QStringLiteral("a line without its end"));
        const std::size_t n = std::size_t(newline - rest.begin());
        m_at += n + 1;
        return {reinterpret_cast<const char *>(rest.data()), n};
    }

    // Objects.
    Object *make(Kind kind)
    {
        if (m_arena.size() >= kMaxObjects)
            bad(QStringLiteral("more than %1 objects").arg(kMaxObjects));
        Object &o = m_arena.emplace_back();
        o.kind = kind;
        return &o;
    }
    Object *boolean(bool value)
    {
        Object *o = make(Kind::boolean);
        o->integer = value;
        return o;
    }
    Object *integer(int64_t value)
    {
        Object *o = make(Kind::integer);
        o->integer = value;
        return o;
    }
    Object *integerFromText(std::string_view line)
    {
        if (!line.empty() && line.front() == '+')
            line.remove_prefix(1);
        int64_t value = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec == std::errc::result_out_of_range)
            return make(Kind::bigInteger);
        if (ec != std::errc() || end != line.data() + line.size() || line.empty())
            bad(QStringLiteral("an integer that is not one"));
        return integer(value);
    }
    Object *longFromBytes(uint64_t n)
    {
        const auto bytes = take(n);
        if (n > 8)
            return make(Kind::bigInteger);
        uint64_t v = 0;
        for (uint64_t i = n; i-- > 0;)
            v = v << 8 | uint64_t(bytes[std::size_t(i)]);
        if (n > 0 && n < 8 && (uint8_t(bytes[std::size_t(n - 1)]) & 0x80))
            v |= ~uint64_t(0) << (8 * n); // two's complement, sign-extended
        return integer(int64_t(v));
    }
    Object *textObject(Kind kind, uint64_t n)
    {
        const auto bytes = take(n);
        return textObject(kind, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    }
    Object *textObject(Kind kind, std::string_view text)
    {
        Object *o = make(kind);
        m_budget.charge(text.size());
        o->text = text;
        return o;
    }
    Object *container(Kind kind, std::vector<Object *> items)
    {
        Object *o = make(kind);
        countItems(items.size());
        o->items = std::move(items);
        return o;
    }
    void countItems(std::size_t n)
    {
        m_containerItems += n;
        if (m_containerItems > kMaxContainerItems)
            bad(QStringLiteral("more than %1 items in containers").arg(kMaxContainerItems));
    }
    void addTo(Object *target, Kind kind, std::vector<Object *> values)
    {
        if (target->kind == Kind::opaque)
            return; // a placeholder's own items are as opaque as the placeholder
        if (target->kind != kind)
            bad(QStringLiteral("items added to something that cannot hold them"));
        countItems(values.size());
        target->items.insert(target->items.end(), values.begin(), values.end());
    }

    // The stack; a MARK is a floor that pops cannot go through.
    std::size_t floor() const { return m_marks.empty() ? 0 : m_marks.back(); }
    void push(Object *o)
    {
        if (m_stack.size() >= kMaxObjects)
            bad(QStringLiteral("the stack grows beyond %1 entries").arg(kMaxObjects));
        m_stack.push_back(o);
    }
    Object *pop()
    {
        if (m_stack.size() <= floor())
            bad(QStringLiteral("the stack runs empty"));
        Object *o = m_stack.back();
        m_stack.pop_back();
        return o;
    }
    Object *top() const
    {
        if (m_stack.size() <= floor())
            bad(QStringLiteral("the stack runs empty"));
        return m_stack.back();
    }
    std::vector<Object *> popMark()
    {
        if (m_marks.empty())
            bad(QStringLiteral("a MARK is missing"));
        const std::size_t mark = m_marks.back();
        m_marks.pop_back();
        std::vector<Object *> items(m_stack.begin() + std::ptrdiff_t(mark), m_stack.end());
        m_stack.resize(mark);
        return items;
    }

    // The memo.
    uint64_t indexFromText(std::string_view line) const
    {
        uint64_t value = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec != std::errc() || end != line.data() + line.size() || line.empty())
            bad(QStringLiteral("a memo index that is not a number"));
        return value;
    }
    void memoPut(uint64_t index)
    {
        Object *value = top();
        if (m_memo.size() >= kMaxObjects && !m_memo.contains(index))
            bad(QStringLiteral("more than %1 memo entries").arg(kMaxObjects));
        m_memo[index] = value;
    }
    Object *memoGet(uint64_t index) const
    {
        const auto it = m_memo.find(index);
        if (it == m_memo.end())
            bad(QStringLiteral("memo entry %1 does not exist").arg(index));
        return it->second;
    }

    // Globals, calls and instances: meaning for the known few, placeholders for the rest.
    Object *global(std::string_view module, std::string_view name)
    {
        Object *o = make(Kind::global);
        m_budget.charge(module.size() + 1 + name.size());
        o->text = std::string(module) + '.' + std::string(name);
        if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
            o->role = Role::rebuildTensor;
        } else if (module == "torch._utils" && name == "_rebuild_parameter") {
            o->role = Role::rebuildParameter;
        } else if (module == "torch._utils" && name == "_rebuild_parameter_with_state") {
            o->role = Role::rebuildParameterWithState;
        } else if (module == "collections" && name == "OrderedDict") {
            o->role = Role::orderedDict;
        } else if (module == "torch" && name.ends_with("Storage")) {
            o->role = Role::storageType;
            for (const StorageType &type : kStorageTypes) {
                if (name == type.name) {
                    o->knownDType = true;
                    o->dtype = type.dtype;
                }
            }
        }
        return o;
    }
    // Holds no copy of the callable's name: nothing reads it, and a long name copied into every
    // object built from it would multiply memory.
    Object *placeholder(const Object *) { return make(Kind::opaque); }
    static bool isInteger(const Object *o) { return o->kind == Kind::integer || o->kind == Kind::boolean; }

    Object *orderedDict(const Object *args)
    {
        Object *dict = make(Kind::dict);
        if (args->items.empty())
            return dict;
        const Object *source = args->items.front();
        if (args->items.size() != 1)
            bad(QStringLiteral("an OrderedDict made from more than one argument"));
        if (source->kind == Kind::dict) {
            countItems(source->items.size());
            dict->items = source->items;
            return dict;
        }
        if (source->kind != Kind::list && source->kind != Kind::tuple)
            bad(QStringLiteral("an OrderedDict made from something other than pairs"));
        for (const Object *pair : source->items) {
            if ((pair->kind != Kind::tuple && pair->kind != Kind::list) || pair->items.size() != 2)
                bad(QStringLiteral("an OrderedDict made from something other than pairs"));
            countItems(2);
            dict->items.push_back(pair->items[0]);
            dict->items.push_back(pair->items[1]);
        }
        return dict;
    }

    Object *rebuildTensor(const Object *args)
    {
        const auto &a = args->items;
        if (a.size() < 6 || a.size() > 7 || a[0]->kind != Kind::storage || !isInteger(a[1]) ||
            a[2]->kind != Kind::tuple || a[3]->kind != Kind::tuple || a[2]->items.size() != a[3]->items.size())
            bad(QStringLiteral("a tensor whose arguments are not storage, offset, size and stride"));
        if (a[2]->items.size() > kMaxDimensions)
            bad(QStringLiteral("a tensor with more than %1 dimensions").arg(kMaxDimensions));
        Object *tensor = make(Kind::tensor);
        tensor->items = {a[0]};
        tensor->integer = a[1]->integer;
        for (std::size_t i = 0; i < a[2]->items.size(); ++i) {
            if (!isInteger(a[2]->items[i]) || !isInteger(a[3]->items[i]))
                bad(QStringLiteral("a tensor size or stride that is not an integer"));
            tensor->shape.push_back(a[2]->items[i]->integer);
            tensor->strides.push_back(a[3]->items[i]->integer);
        }
        return tensor;
    }

    Object *reduce(Object *callable, const Object *args)
    {
        if (callable->kind != Kind::global || callable->role == Role::other || callable->role == Role::storageType)
            return placeholder(callable);
        if (args->kind != Kind::tuple)
            bad(QStringLiteral("%1 called with arguments that are not a tuple").arg(inQuotes(callable->text)));
        switch (callable->role) {
        case Role::rebuildTensor:
            return rebuildTensor(args);
        case Role::rebuildParameter:
        case Role::rebuildParameterWithState:
            if (args->items.size() < (callable->role == Role::rebuildParameter ? 3u : 4u) ||
                args->items[0]->kind != Kind::tensor)
                bad(QStringLiteral("a parameter that holds no tensor"));
            return args->items[0];
        case Role::orderedDict:
            return orderedDict(args);
        case Role::other:
        case Role::storageType:
            break;
        }
        return placeholder(callable);
    }

    Object *newObject(Object *cls, const Object *args)
    {
        if (cls->kind == Kind::global && cls->role == Role::orderedDict && args->kind == Kind::tuple)
            return orderedDict(args);
        return placeholder(cls);
    }

    // torch.save pickles each storage as ("storage", torch.<Type>Storage, key, location, numel).
    Object *persistentLoad(const Object *id)
    {
        const auto &a = id->items;
        if (id->kind != Kind::tuple || a.size() != 5 || a[0]->kind != Kind::text || a[0]->text != "storage" ||
            a[1]->kind != Kind::global || a[1]->role != Role::storageType || a[2]->kind != Kind::text ||
            a[4]->kind != Kind::integer)
            bad(QStringLiteral("a persistent reference that is not a tensor storage"));
        Object *storage = make(Kind::storage);
        storage->items = {a[1]};
        storage->knownDType = a[1]->knownDType;
        storage->dtype = a[1]->dtype;
        m_budget.charge(a[2]->text.size());
        storage->text = a[2]->text;
        storage->integer = a[4]->integer;
        return storage;
    }

    std::span<const std::byte> m_data;
    QString m_fileName;
    std::size_t m_at = 0;
    std::size_t m_opcodeAt = 0;
    std::deque<Object> m_arena;
    std::vector<Object *> m_stack;
    std::vector<std::size_t> m_marks;
    std::unordered_map<uint64_t, Object *> m_memo;
    std::size_t m_containerItems = 0;
    ByteBudget &m_budget;
};

const Object *lookup(const Object *dict, std::string_view key)
{
    const Object *found = nullptr;
    for (std::size_t i = 0; i + 1 < dict->items.size(); i += 2)
        if (dict->items[i]->kind == Kind::text && dict->items[i]->text == key)
            found = dict->items[i + 1]; // a later assignment wins, as in Python
    return found;
}

} // namespace

TorchCheckpointFile::TorchCheckpointFile(const std::filesystem::path &path)
    : m_path(path)
    , m_file(path)
    , m_base(m_file.data())
    , m_size(m_file.size())
{
    try {
        load();
    } catch (const std::bad_alloc &) {
        // What the allowance admits may still not fit this machine: the reader's error, not a crash.
        m_tensors.clear();
        m_buffers.clear();
        fail(InferenceErrorCode::memoryLimit, fileNameOf(path),
             QStringLiteral("there is not enough memory to read the checkpoint"));
    }
}

void TorchCheckpointFile::load()
{
    const QString fileName = fileNameOf(m_path);
    if (m_size == 0)
        malformed(fileName, QStringLiteral("the file is empty"));

    if (startsWithLegacyMagic(m_base, m_size))
        fail(InferenceErrorCode::unsupportedModel, fileName,
             QStringLiteral(
                 "this is the legacy PyTorch format (before PyTorch 1.6); save it again with a newer PyTorch"));

    std::vector<std::string> order;
    const std::map<std::string, ZipEntry> entries = ZipReader(m_base, m_size, fileName).entries(order);
    if (order.empty())
        malformed(fileName, QStringLiteral("the zip archive is empty"));
    // Every entry lives under one folder (usually "archive", sometimes the file's stem).
    const std::size_t slash = order.front().find('/');
    if (slash == std::string::npos || slash == 0)
        malformed(fileName, QStringLiteral("the zip archive has no top folder"));
    const std::string prefix = order.front().substr(0, slash + 1);

    auto entryBytes = [&](const std::string &name) -> std::span<const std::byte> {
        const auto it = entries.find(name);
        if (it == entries.end())
            return {};
        const ZipEntry &entry = it->second;
        if (entry.method != 0 || (entry.flags & 1))
            fail(InferenceErrorCode::unsupportedModel, fileName,
                 QStringLiteral("zip entry %1 is compressed or encrypted (only stored entries are supported)")
                     .arg(inQuotes(name)));
        return {m_base + entry.dataOffset, std::size_t(entry.size)};
    };

    if (!entries.contains(prefix + "data.pkl"))
        malformed(fileName, QStringLiteral("the archive holds no %1").arg(inQuotes(prefix + "data.pkl")));
    const auto pickle = entryBytes(prefix + "data.pkl");

    bool bigEndian = false;
    if (entries.contains(prefix + "byteorder")) {
        const auto bytes = entryBytes(prefix + "byteorder");
        const std::string_view order(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        if (order == "big")
            bigEndian = true;
        else if (order != "little")
            malformed(fileName, QStringLiteral("unknown byte order %1").arg(inQuotes(order)));
    }

    ByteBudget budget(byteAllowance(m_size), fileName);
    Unpickler unpickler(pickle, fileName, budget);
    const Object *top = unpickler.load();
    if (top->kind != Kind::dict)
        fail(InferenceErrorCode::unsupportedModel, fileName,
             QStringLiteral("the checkpoint holds no dictionary of tensors"));
    const Object *stateDict = lookup(top, "state_dict");
    const Object *dict = stateDict && stateDict->kind == Kind::dict ? stateDict : top;

    // A copied view is made once however many names refer to it (the same tensor under many keys,
    // or the same view of a storage written twice).
    std::map<std::tuple<std::string, int64_t, std::vector<int64_t>, std::vector<int64_t>>, std::span<const std::byte>>
        copies;
    // From the last entry back, so that the assignment Python would keep is the one read, and a key
    // object the pickle repeats (one long name under a million entries) is looked at once.
    std::unordered_set<const Object *> seenKeys;
    for (std::size_t i = dict->items.size() & ~std::size_t(1); i >= 2; i -= 2) {
        const Object *key = dict->items[i - 2];
        const Object *tensor = dict->items[i - 1];
        if (key->kind != Kind::text || tensor->kind != Kind::tensor)
            continue;
        if (!seenKeys.insert(key).second || m_tensors.contains(key->text))
            continue;
        const QString name = inQuotes(key->text);
        const Object *storage = tensor->items.front();
        if (!storage->knownDType)
            fail(InferenceErrorCode::unsupportedModel, fileName,
                 QStringLiteral("tensor %1 is stored as %2, which is not supported")
                     .arg(name, inQuotes(storage->items.front()->text)));
        const std::size_t elementSize = dtypeSize(storage->dtype);

        const std::string entryName = prefix + "data/" + storage->text;
        if (!entries.contains(entryName))
            malformed(fileName,
                      QStringLiteral("the storage %1 of tensor %2 is missing").arg(inQuotes(entryName), name));
        const auto bytes = entryBytes(entryName);
        uint64_t storageBytes = 0;
        if (storage->integer < 0 ||
            __builtin_mul_overflow(uint64_t(storage->integer), elementSize, &storageBytes) ||
            storageBytes != bytes.size())
            malformed(fileName,
                      QStringLiteral("the storage %1 of tensor %2 holds %3 bytes, not %4 elements of %5 bytes")
                          .arg(inQuotes(entryName), name)
                          .arg(bytes.size())
                          .arg(storage->integer)
                          .arg(elementSize));
        const int64_t numel = storage->integer;

        // Every element the view reaches must lie inside the storage.
        const int64_t offset = tensor->integer;
        if (offset < 0 || offset > numel)
            malformed(fileName, QStringLiteral("tensor %1 starts outside its storage").arg(name));
        int64_t count = 1;
        int64_t last = offset;
        bool contiguous = true;
        int64_t expectedStride = 1;
        const std::size_t rank = tensor->shape.size();
        for (std::size_t d = rank; d-- > 0;) {
            const int64_t size = tensor->shape[d];
            const int64_t stride = tensor->strides[d];
            if (size < 0 || stride < 0)
                malformed(fileName, QStringLiteral("tensor %1 has a negative size or stride").arg(name));
            if (__builtin_mul_overflow(count, size, &count))
                malformed(fileName, QStringLiteral("tensor %1 is too large").arg(name));
            if (size > 1 && stride != expectedStride)
                contiguous = false;
            if (__builtin_mul_overflow(expectedStride, size, &expectedStride))
                expectedStride = INT64_MAX;
        }
        if (count > 0) {
            for (std::size_t d = 0; d < rank; ++d) {
                int64_t reach = 0;
                if (__builtin_mul_overflow(tensor->shape[d] - 1, tensor->strides[d], &reach) ||
                    __builtin_add_overflow(last, reach, &last))
                    malformed(fileName, QStringLiteral("tensor %1 reaches beyond its storage").arg(name));
            }
            if (last >= numel)
                malformed(fileName, QStringLiteral("tensor %1 reaches beyond its storage").arg(name));
            if (count > numel)
                fail(InferenceErrorCode::unsupportedModel, fileName,
                     QStringLiteral("tensor %1 repeats elements of its storage (a broadcast view)").arg(name));
        }

        TensorView view;
        view.name = key->text;
        view.dtype = storage->dtype;
        view.shape = tensor->shape;
        const std::byte *first = bytes.data() + std::size_t(offset) * elementSize;
        const std::size_t viewBytes = std::size_t(count) * elementSize;
        const bool aligned = reinterpret_cast<uintptr_t>(first) % elementSize == 0;
        if (count == 0) {
            view.data = {};
        } else if (contiguous && aligned && !bigEndian) {
            view.data = {first, viewBytes};
        } else if (const auto copy = copies.find({storage->text, offset, tensor->shape, tensor->strides});
                   copy != copies.end()) {
            view.data = copy->second;
        } else {
            // A strided view, an unaligned entry or a big-endian file: gather into our own buffer.
            budget.charge(viewBytes);
            auto buffer = std::make_unique<std::byte[]>(viewBytes);
            std::vector<int64_t> index(rank, 0);
            for (int64_t i = 0; i < count; ++i) {
                int64_t element = offset;
                for (std::size_t d = 0; d < rank; ++d)
                    element += index[d] * tensor->strides[d];
                std::memcpy(buffer.get() + std::size_t(i) * elementSize,
                            bytes.data() + std::size_t(element) * elementSize, elementSize);
                for (std::size_t d = rank; d-- > 0;) {
                    if (++index[d] < tensor->shape[d])
                        break;
                    index[d] = 0;
                }
            }
            if (bigEndian && elementSize > 1)
                for (std::size_t i = 0; i < viewBytes; i += elementSize)
                    std::reverse(buffer.get() + i, buffer.get() + i + elementSize);
            view.data = {buffer.get(), viewBytes};
            copies.emplace(std::make_tuple(storage->text, offset, tensor->shape, tensor->strides), view.data);
            m_buffers.push_back(std::move(buffer));
        }
        m_tensors.emplace(view.name, std::move(view));
    }
}

TorchCheckpointFile::~TorchCheckpointFile() = default;

std::unique_ptr<TensorFile> openTensorFile(const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw InferenceError(InferenceErrorCode::unreadableFile,
                             QStringLiteral("%1: %2").arg(QString::fromStdString(path.string()),
                                                          QString::fromLocal8Bit(std::strerror(errno))));
    std::byte head[sizeof kLegacyMagic] = {};
    const ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    const std::size_t n = got > 0 ? std::size_t(got) : 0;
    const bool zip = n >= 4 && std::memcmp(head, "PK\x03\x04", 4) == 0;
    if (zip || startsWithLegacyMagic(head, n))
        return std::make_unique<TorchCheckpointFile>(path);
    return std::make_unique<SafeTensorsFile>(path);
}

} // namespace quorvel::inference
