#include "platform/inference/SafeTensors.h"

#include "platform/inference/InferenceError.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <immintrin.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::inference {

namespace {

constexpr uint64_t kMaxHeaderBytes = 100ull << 20;

struct DTypeInfo {
    const char *name;
    DType dtype;
    std::size_t size;
};

constexpr DTypeInfo kDTypes[] = {
    {"F32", DType::f32, 4}, {"F16", DType::f16, 2}, {"BF16", DType::bf16, 2}, {"U32", DType::u32, 4},
    {"I32", DType::i32, 4}, {"U8", DType::u8, 1},   {"I8", DType::i8, 1},     {"F64", DType::f64, 8},
    {"I64", DType::i64, 8}, {"U16", DType::u16, 2}, {"I16", DType::i16, 2},   {"BOOL", DType::boolean, 1},
};

[[noreturn]] void malformed(const std::filesystem::path &path, const QString &why)
{
    throw InferenceError(InferenceErrorCode::malformedFile,
                         QStringLiteral("%1: %2").arg(QString::fromStdString(path.filename().string()), why));
}

bool readUnsigned(const QJsonValue &value, uint64_t &out)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d < 0 || std::floor(d) != d || d > 9007199254740992.0)
        return false;
    out = uint64_t(d);
    return true;
}

} // namespace

std::size_t dtypeSize(DType dtype)
{
    for (const auto &info : kDTypes)
        if (info.dtype == dtype)
            return info.size;
    return 0;
}

const char *dtypeName(DType dtype)
{
    for (const auto &info : kDTypes)
        if (info.dtype == dtype)
            return info.name;
    return "?";
}

int64_t TensorView::elementCount() const
{
    int64_t count = 1;
    for (int64_t d : shape)
        count *= d;
    return count;
}

MappedFile::MappedFile(const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw InferenceError(InferenceErrorCode::unreadableFile,
                             QStringLiteral("%1: %2").arg(QString::fromStdString(path.string()),
                                                          QString::fromLocal8Bit(std::strerror(errno))));
    struct stat info {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw InferenceError(InferenceErrorCode::unreadableFile,
                             QStringLiteral("%1 is not a regular file").arg(QString::fromStdString(path.string())));
    }
    m_size = std::size_t(info.st_size);
    if (m_size == 0) {
        ::close(fd);
        return;
    }
    void *mapping = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED)
        throw InferenceError(InferenceErrorCode::unreadableFile,
                             QStringLiteral("%1: cannot map the file").arg(QString::fromStdString(path.string())));
    m_base = static_cast<const std::byte *>(mapping);
}

MappedFile::~MappedFile()
{
    if (m_base)
        ::munmap(const_cast<std::byte *>(m_base), m_size);
}

SafeTensorsFile::SafeTensorsFile(const std::filesystem::path &path)
    : m_path(path)
    , m_file(path)
    , m_base(m_file.data())
    , m_size(m_file.size())
{
    if (m_size < 8)
        malformed(path, QStringLiteral("the file is shorter than its header"));

    uint64_t headerBytes = 0;
    std::memcpy(&headerBytes, m_base, 8); // little-endian on every platform we build for
    if (headerBytes > kMaxHeaderBytes)
        malformed(path, QStringLiteral("the header length %1 is over the limit of %2 MiB")
                            .arg(headerBytes)
                            .arg(kMaxHeaderBytes >> 20));
    if (headerBytes == 0 || headerBytes > m_size - 8)
        malformed(path, QStringLiteral("the header length %1 does not fit the file").arg(headerBytes));
    const std::byte *dataStart = m_base + 8 + headerBytes;
    const uint64_t dataBytes = m_size - 8 - headerBytes;

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char *>(m_base + 8), qsizetype(headerBytes)), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        malformed(path, QStringLiteral("the header is not a JSON object"));
    const QJsonObject header = document.object();

    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (auto it = header.begin(); it != header.end(); ++it) {
        const QString name = it.key();
        if (name == QLatin1String("__metadata__"))
            continue;
        if (!it.value().isObject())
            malformed(path, QStringLiteral("tensor \"%1\" is not an object").arg(name));
        const QJsonObject entry = it.value().toObject();

        TensorView view;
        view.name = name.toStdString();
        const QString dtypeText = entry.value(QLatin1String("dtype")).toString();
        std::size_t elementSize = 0;
        for (const auto &d : kDTypes) {
            if (dtypeText == QLatin1String(d.name)) {
                view.dtype = d.dtype;
                elementSize = d.size;
            }
        }
        if (elementSize == 0)
            malformed(path, QStringLiteral("tensor \"%1\" has unknown dtype \"%2\"").arg(name, dtypeText));

        const QJsonValue shapeValue = entry.value(QLatin1String("shape"));
        if (!shapeValue.isArray() || shapeValue.toArray().size() > 8)
            malformed(path, QStringLiteral("tensor \"%1\" has no valid shape").arg(name));
        uint64_t bytes = elementSize;
        for (const QJsonValue &dimension : shapeValue.toArray()) {
            uint64_t d = 0;
            if (!readUnsigned(dimension, d))
                malformed(path, QStringLiteral("tensor \"%1\" has an invalid dimension").arg(name));
            if (__builtin_mul_overflow(bytes, d, &bytes) || bytes > dataBytes)
                malformed(path, QStringLiteral("tensor \"%1\" is larger than the file").arg(name));
            view.shape.push_back(int64_t(d));
        }

        const QJsonArray offsets = entry.value(QLatin1String("data_offsets")).toArray();
        uint64_t begin = 0;
        uint64_t end = 0;
        if (offsets.size() != 2 || !readUnsigned(offsets[0], begin) || !readUnsigned(offsets[1], end))
            malformed(path, QStringLiteral("tensor \"%1\" has no valid data offsets").arg(name));
        if (begin > end || end > dataBytes)
            malformed(path, QStringLiteral("tensor \"%1\" lies outside the file").arg(name));
        if (end - begin != bytes)
            malformed(path, QStringLiteral("tensor \"%1\" has %2 bytes of data for %3 bytes of shape")
                                .arg(name)
                                .arg(end - begin)
                                .arg(bytes));
        view.data = std::span<const std::byte>(dataStart + begin, std::size_t(bytes));
        if (bytes > 0)
            ranges.emplace_back(begin, end);
        m_tensors.emplace(view.name, std::move(view));
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second)
            malformed(path, QStringLiteral("two tensors share the same bytes"));
}

SafeTensorsFile::~SafeTensorsFile() = default;

const TensorView *TensorFile::find(const std::string &name) const
{
    const auto &all = tensors();
    const auto it = all.find(name);
    return it == all.end() ? nullptr : &it->second;
}

void SafeTensorsFile::release(const TensorView &tensor) const
{
    if (tensor.data.empty())
        return;
    const long page = ::sysconf(_SC_PAGESIZE);
    auto first = reinterpret_cast<uintptr_t>(tensor.data.data());
    auto last = first + tensor.data.size();
    first = (first + uintptr_t(page) - 1) & ~uintptr_t(page - 1);
    last &= ~uintptr_t(page - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}

namespace {

float halfToFloat(uint16_t h)
{
    return _cvtsh_ss(h);
}

float bfloatToFloat(uint16_t b)
{
    const uint32_t bits = uint32_t(b) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

} // namespace

void toFloats(const TensorView &view, std::size_t first, std::size_t n, float *out)
{
    if (n == 0)
        return; // an empty tensor has no data pointer to copy from
    const std::byte *p = view.data.data() + first * dtypeSize(view.dtype);
    switch (view.dtype) {
    case DType::f32:
        std::memcpy(out, p, n * 4);
        break;
    case DType::f16:
    case DType::bf16:
        for (std::size_t i = 0; i < n; ++i) {
            uint16_t h;
            std::memcpy(&h, p + 2 * i, 2);
            out[i] = view.dtype == DType::f16 ? halfToFloat(h) : bfloatToFloat(h);
        }
        break;
    case DType::f64:
        for (std::size_t i = 0; i < n; ++i) {
            double v;
            std::memcpy(&v, p + 8 * i, 8);
            out[i] = float(v); // beyond float's range: infinite, refused below
        }
        break;
    default:
        throw InferenceError(
            InferenceErrorCode::unsupportedModel,
            QStringLiteral("tensor \"%1\" has dtype %2").arg(QString::fromStdString(view.name), QLatin1String(dtypeName(view.dtype))));
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(out[i]))
            throw InferenceError(
                InferenceErrorCode::malformedFile,
                QStringLiteral("tensor \"%1\" holds a value that is not a finite number").arg(QString::fromStdString(view.name)));
}

std::vector<float> toFloats(const TensorView &view)
{
    std::vector<float> out(std::size_t(view.elementCount()));
    toFloats(view, 0, out.size(), out.data());
    return out;
}

} // namespace quorvel::inference
