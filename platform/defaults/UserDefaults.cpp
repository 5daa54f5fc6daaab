#include "platform/defaults/UserDefaults.h"

#include "support/AtomicFile.h"
#include "support/Json.h"
#include "support/Logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <cmath>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

QUORVEL_DECLARE_LOG(lcDefaults)
QUORVEL_LOG(lcDefaults, "SharedCore", "UserDefaults")

namespace quorvel {

namespace {
const QString kDateTag = QStringLiteral("$date");
const QString kDataTag = QStringLiteral("$data");

QString configRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

// Brings accepted values to their stored form; an invalid result means "refused".
QVariant normalised(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return value;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::Short:
        return QVariant(value.toLongLong());
    case QMetaType::ULongLong:
        return QVariant(qint64(value.toULongLong()));
    case QMetaType::Float:
        return QVariant(value.toDouble());
    case QMetaType::QDateTime:
        return value.toDateTime().isValid() ? value : QVariant();
    case QMetaType::QStringList: {
        QVariantList list;
        for (const auto &s : value.toStringList())
            list.append(s);
        return list;
    }
    case QMetaType::QVariantList: {
        QVariantList list;
        for (const auto &element : value.toList()) {
            const auto n = normalised(element);
            if (!n.isValid())
                return {};
            list.append(n);
        }
        return list;
    }
    case QMetaType::QVariantMap: {
        QVariantMap map;
        const auto source = value.toMap();
        for (auto it = source.begin(); it != source.end(); ++it) {
            const auto n = normalised(it.value());
            if (!n.isValid())
                return {};
            map.insert(it.key(), n);
        }
        return map;
    }
    default:
        return {};
    }
}

QJsonValue toJson(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::LongLong:
        return QJsonValue(value.toLongLong());
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QDateTime:
        return QJsonObject{{kDateTag, json::dateToJson(value.toDateTime())}};
    case QMetaType::QByteArray:
        return QJsonObject{{kDataTag, QString::fromLatin1(value.toByteArray().toBase64())}};
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const auto &element : value.toList())
            array.append(toJson(element));
        return array;
    }
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const auto map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object.insert(it.key(), toJson(it.value()));
        return object;
    }
    default:
        return QJsonValue();
    }
}

QVariant fromJson(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double: {
        // Qt keeps integer literals as 64-bit integers; anything else is a double.
        const QVariant number = value.toVariant();
        if (number.typeId() == QMetaType::LongLong)
            return number;
        return value.toDouble();
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        QVariantList list;
        for (const auto &element : value.toArray())
            list.append(fromJson(element));
        return list;
    }
    case QJsonValue::Object: {
        const auto object = value.toObject();
        if (object.size() == 1 && object.value(kDateTag).isDouble())
            return json::dateFromReferenceSeconds(object.value(kDateTag).toDouble());
        if (object.size() == 1 && object.value(kDataTag).isString()) {
            // Invalid base64 is not data: kept as the dictionary it is, so nothing is lost.
            auto decoded = QByteArray::fromBase64Encoding(object.value(kDataTag).toString().toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
            if (decoded)
                return *decoded;
        }
        QVariantMap map;
        for (auto it = object.begin(); it != object.end(); ++it)
            map.insert(it.key(), fromJson(it.value()));
        return map;
    }
    default:
        return {};
    }
}
} // namespace

UserDefaults &UserDefaults::standard()
{
    static auto *suite = new UserDefaults(standardFilePath());
    return *suite;
}

UserDefaults &UserDefaults::appGroup()
{
    static auto *suite = new UserDefaults(appGroupFilePath());
    return *suite;
}

QString UserDefaults::standardFilePath()
{
    return configRoot() + QStringLiteral("/Quorvel/defaults.json");
}

QString UserDefaults::appGroupFilePath()
{
    return configRoot() + QLatin1Char('/') + QLatin1String(appGroupSuiteName) + QStringLiteral("/defaults.json");
}

UserDefaults::UserDefaults(const QString &filePath, QObject *parent)
    : QObject(parent)
    , m_path(filePath)
{
    files::removeStaleTemporaries(m_path);
    load();
}

UserDefaults::FileStamp UserDefaults::currentStamp() const
{
    struct stat info {
    };
    if (::stat(QFile::encodeName(m_path).constData(), &info) != 0)
        return {};
    return {qint64(info.st_ino), qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, qint64(info.st_size)};
}

bool UserDefaults::load()
{
    m_stamp = currentStamp();
    QFile file(m_path);
    if (!file.exists()) {
        m_values.clear();
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        // Unreadable is not damaged: keep the file and run on what we have.
        qCCritical(lcDefaults) << "Couldn't read" << m_path << ":" << file.errorString();
        return false;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        const QString kept = files::moveAside(m_path);
        qCCritical(lcDefaults) << "Defaults file" << m_path << "is damaged (" << error.errorString() << "); kept as"
                               << kept << "and starting empty";
        m_values.clear();
        return false;
    }
    QVariantMap values;
    const auto object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A null is kept as it stands: every typed read finds nothing, but the key is still there
        // to be seen (a value damaged into null is not silently dropped) and is written back.
        if (it.value().isNull()) {
            values.insert(it.key(), QVariant::fromValue(nullptr));
            continue;
        }
        const auto value = fromJson(it.value());
        if (value.isValid())
            values.insert(it.key(), value);
    }
    m_values = values;
    return true;
}

void UserDefaults::reload()
{
    QMutexLocker lock(&m_mutex);
    load();
}

bool UserDefaults::persist(QString *error)
{
    QJsonObject object;
    for (auto it = m_values.begin(); it != m_values.end(); ++it)
        object.insert(it.key(), toJson(it.value()));
    const bool written = files::writeAtomically(m_path, QJsonDocument(object).toJson(QJsonDocument::Indented), error);
    if (written)
        m_stamp = currentStamp();
    return written;
}

bool UserDefaults::writeThrough(const std::function<bool(QVariantMap &)> &change, QString *failure)
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    const int lock =
        ::open(QFile::encodeName(m_path + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0)
        ::flock(lock, LOCK_EX);
    if (currentStamp() != m_stamp) {
        // A file another process damaged is kept aside by load(); our own values then stand.
        const QVariantMap ours = m_values;
        if (!load())
            m_values = ours;
        else
            m_unwritten = false;
    }
    const bool changed = change(m_values);
    // After a failed write memory is ahead of the file: the next write carries it, even one that
    // changes nothing itself (a removal repeated once the disk has room again).
    if (changed || m_unwritten) {
        QString error;
        m_unwritten = !persist(&error);
        if (m_unwritten) {
            qCCritical(lcDefaults) << "Couldn't write" << m_path << ":" << error;
            if (failure)
                *failure = error.isEmpty() ? QStringLiteral("The file couldn't be written.") : error;
        }
    }
    if (lock >= 0)
        ::close(lock); // releases the lock
    return changed;
}

bool UserDefaults::set(const QString &key, const QVariant &value, QString *error)
{
    if (!value.isValid())
        return remove(key, error);
    const QVariant stored = normalised(value);
    if (!stored.isValid()) {
        qCCritical(lcDefaults) << "Refusing to store a value of type" << value.typeName() << "for" << key;
        if (error)
            *error = QStringLiteral("A value of type %1 can't be stored.").arg(QString::fromLatin1(value.typeName()));
        return false;
    }
    QString failure;
    {
        QMutexLocker lock(&m_mutex);
        writeThrough(
            [&](QVariantMap &values) {
                values.insert(key, stored);
                return true;
            },
            &failure);
    }
    Q_EMIT changed(key);
    if (error)
        *error = failure;
    return failure.isNull();
}

bool UserDefaults::remove(const QString &key, QString *error)
{
    QString failure;
    bool removed = false;
    {
        QMutexLocker lock(&m_mutex);
        removed = writeThrough([&](QVariantMap &values) { return values.remove(key) > 0; }, &failure);
    }
    if (removed)
        Q_EMIT changed(key);
    if (error)
        *error = failure;
    return failure.isNull();
}

std::optional<QVariant> UserDefaults::object(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<UserDefaults::Type> UserDefaults::typeOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return Type::Bool;
    case QMetaType::LongLong:
        return Type::Integer;
    case QMetaType::Double:
        return Type::Double;
    case QMetaType::QString:
        return Type::String;
    case QMetaType::QDateTime:
        return Type::Date;
    case QMetaType::QByteArray:
        return Type::Data;
    case QMetaType::QVariantList:
        return Type::Array;
    case QMetaType::QVariantMap:
        return Type::Dictionary;
    default:
        return std::nullopt;
    }
}

std::optional<UserDefaults::Type> UserDefaults::type(const QString &key) const
{
    const auto value = object(key);
    return value ? typeOf(*value) : std::nullopt;
}

QStringList UserDefaults::keys() const
{
    QMutexLocker lock(&m_mutex);
    return m_values.keys();
}

std::optional<bool> UserDefaults::boolValue(const QString &key) const
{
    const auto value = object(key);
    if (!value || value->typeId() != QMetaType::Bool)
        return std::nullopt;
    return value->toBool();
}

std::optional<qint64> UserDefaults::integer(const QString &key) const
{
    const auto value = object(key);
    if (!value)
        return std::nullopt;
    if (value->typeId() == QMetaType::LongLong)
        return value->toLongLong();
    if (value->typeId() != QMetaType::Double)
        return std::nullopt;
    // Only a double inside the 64-bit range converts (its fraction dropped); a hand-edited 1e300
    // would otherwise wrap to some negative number. NaN fails both comparisons.
    const double number = value->toDouble();
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (!(number >= -limit && number < limit))
        return std::nullopt;
    return qint64(number);
}

std::optional<double> UserDefaults::doubleValue(const QString &key) const
{
    const auto value = object(key);
    if (!value || (value->typeId() != QMetaType::Double && value->typeId() != QMetaType::LongLong))
        return std::nullopt;
    return value->toDouble();
}

std::optional<QByteArray> UserDefaults::jsonText(const QString &key) const
{
    const auto value = object(key);
    if (!value)
        return std::nullopt;
    // A document holds only arrays and objects: wrap the value and take the brackets off again.
    const QByteArray wrapped = QJsonDocument(QJsonArray{toJson(*value)}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

std::optional<QString> UserDefaults::string(const QString &key) const
{
    const auto value = object(key);
    if (!value || value->typeId() != QMetaType::QString)
        return std::nullopt;
    return value->toString();
}

std::optional<QDateTime> UserDefaults::date(const QString &key) const
{
    const auto value = object(key);
    if (!value || value->typeId() != QMetaType::QDateTime)
        return std::nullopt;
    return value->toDateTime();
}

std::optional<QByteArray> UserDefaults::data(const QString &key) const
{
    const auto value = object(key);
    if (!value || value->typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return value->toByteArray();
}

std::optional<QVariantList> UserDefaults::array(const QString &key) const
{
    const auto value = object(key);
    if (!value || value->typeId() != QMetaType::QVariantList)
        return std::nullopt;
    return value->toList();
}

std::optional<QStringList> UserDefaults::stringArray(const QString &key) const
{
    const auto list = array(key);
    if (!list)
        return std::nullopt;
    QStringList out;
    for (const auto &element : *list) {
        if (element.typeId() != QMetaType::QString)
            return std::nullopt;
        out.append(element.toString());
    }
    return out;
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString &key) const
{
    const auto value = object(key);
    if (!value || value->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value->toMap();
}

} // namespace quorvel
