#include "platform/hub/HubListing.h"

#include "platform/hub/ModelHub.h"
#include "support/Logging.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

QUORVEL_DECLARE_LOG(lcHubListing)
QUORVEL_LOG(lcHubListing, "platform", "HubListing")

namespace quorvel::hub {

namespace {

bool isHex(const QString &text, int length)
{
    if (text.size() != length)
        return false;
    for (const QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

QString encodedSegment(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString apiBase(const QString &baseURL, const QString &repoId)
{
    return baseURL + QStringLiteral("/api/models/") + repoId;
}

QJsonObject fileToJson(const ListedFile &file)
{
    QJsonObject object{{QStringLiteral("path"), file.path}, {QStringLiteral("size"), double(file.size)}};
    if (!file.sha256.isEmpty())
        object.insert(QStringLiteral("sha256"), file.sha256);
    if (!file.gitBlobId.isEmpty())
        object.insert(QStringLiteral("gitBlobId"), file.gitBlobId);
    return object;
}

std::optional<qint64> sizeOf(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double size = value.toDouble();
    if (size < 0 || size > 9.0e15 || size != double(qint64(size)))
        return std::nullopt;
    return qint64(size);
}

} // namespace

bool isCommitId(const QString &text)
{
    return isHex(text, 40);
}

bool isUnresolvedPin(const QString &revision)
{
    return revision == QString(40, u'0');
}

QString treeAddress(const QString &baseURL, const QString &repoId, const QString &revision)
{
    return apiBase(baseURL, repoId) + QStringLiteral("/tree/") + encodedSegment(revision) +
           QStringLiteral("?recursive=true");
}

QString revisionAddress(const QString &baseURL, const QString &repoId, const QString &revision)
{
    return apiBase(baseURL, repoId) + QStringLiteral("/revision/") + encodedSegment(revision);
}

QString nextPageAddress(const QByteArray &linkHeader)
{
    // Link: <https://…?cursor=…>; rel="next", <…>; rel="prev"
    for (const QByteArray &part : linkHeader.split(',')) {
        const QByteArray link = part.trimmed();
        const qsizetype open = link.indexOf('<');
        const qsizetype close = link.indexOf('>');
        if (open != 0 || close < 0)
            continue;
        for (const QByteArray &parameter : link.mid(close + 1).split(';')) {
            const QByteArray p = parameter.trimmed().toLower();
            if (p == "rel=\"next\"" || p == "rel=next")
                return QString::fromLatin1(link.mid(1, close - 1));
        }
    }
    return {};
}

QList<ListedFile> parseTreeListing(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        throw ListingError(QStringLiteral("The model hub's file list is not a list."));
    QList<ListedFile> files;
    for (const QJsonValue &value : document.array()) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("type")).toString() != u"file")
            continue;
        ListedFile file;
        file.path = entry.value(QStringLiteral("path")).toString();
        if (!isSafeRelativePath(file.path))
            throw ListingError(QStringLiteral("The model hub's file list names an unusable path."));
        const QJsonValue lfs = entry.value(QStringLiteral("lfs"));
        const auto size =
            sizeOf(lfs.isObject() ? lfs.toObject().value(QStringLiteral("size")) : entry.value(QStringLiteral("size")));
        if (!size)
            throw ListingError(QStringLiteral("The model hub's file list gives no size for %1.").arg(file.path));
        file.size = *size;
        if (lfs.isObject()) {
            QString oid = lfs.toObject().value(QStringLiteral("oid")).toString().toLower();
            if (oid.startsWith(u"sha256:"))
                oid = oid.mid(7);
            if (isHex(oid, 64))
                file.sha256 = oid;
        } else {
            const QString oid = entry.value(QStringLiteral("oid")).toString().toLower();
            if (isHex(oid, 40))
                file.gitBlobId = oid;
        }
        files.append(file);
    }
    return files;
}

QString parseRevisionCommit(const QByteArray &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    const QString sha = document.object().value(QStringLiteral("sha")).toString();
    if (!isCommitId(sha))
        throw ListingError(
            QStringLiteral("The model hub named no valid commit for the model (\"%1\").").arg(sha.left(64)));
    return sha;
}

GitBlobHasher::GitBlobHasher(qint64 size)
{
    m_hash.addData(QByteArray("blob ") + QByteArray::number(size) + QByteArray(1, '\0'));
}

QString GitBlobHasher::hexResult() const
{
    return QString::fromLatin1(m_hash.result().toHex());
}

QString pinRecordName()
{
    return QStringLiteral(".quorvel-pin.json");
}

std::optional<PinRecord> readPinRecord(const QString &folder)
{
    QFile file(QDir(folder).filePath(pinRecordName()));
    if (!file.exists())
        return std::nullopt;
    if (file.size() > maxListingBytes || !file.open(QIODevice::ReadOnly)) {
        qCCritical(lcHubListing, "Model pin record in %s cannot be read.", qUtf8Printable(folder));
        return std::nullopt;
    }
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    PinRecord record{object.value(QStringLiteral("repo")).toString(),
                     object.value(QStringLiteral("pin")).toString(),
                     object.value(QStringLiteral("commit")).toString(),
                     {}};
    bool valid = !record.repo.isEmpty() && isCommitId(record.pin) && isCommitId(record.commit) &&
                 object.value(QStringLiteral("files")).isArray();
    for (const QJsonValue &value : object.value(QStringLiteral("files")).toArray()) {
        const QJsonObject entry = value.toObject();
        const auto size = sizeOf(entry.value(QStringLiteral("size")));
        ListedFile listed{entry.value(QStringLiteral("path")).toString(), size.value_or(-1),
                          entry.value(QStringLiteral("sha256")).toString(),
                          entry.value(QStringLiteral("gitBlobId")).toString()};
        if (!size || !isSafeRelativePath(listed.path) || !(isHex(listed.sha256, 64) || isHex(listed.gitBlobId, 40)) ||
            !(listed.sha256.isEmpty() || isHex(listed.sha256, 64)) ||
            !(listed.gitBlobId.isEmpty() || isHex(listed.gitBlobId, 40)))
            valid = false;
        record.files.append(listed);
    }
    if (!valid) {
        qCCritical(lcHubListing, "Model pin record in %s is damaged; it is not used.", qUtf8Printable(folder));
        return std::nullopt;
    }
    return record;
}

void writePinRecord(const QString &folder, const PinRecord &record)
{
    QJsonArray files;
    for (const ListedFile &file : record.files)
        files.append(fileToJson(file));
    const QJsonObject object{{QStringLiteral("repo"), record.repo},
                             {QStringLiteral("pin"), record.pin},
                             {QStringLiteral("commit"), record.commit},
                             {QStringLiteral("files"), files}};
    QSaveFile file(QDir(folder).filePath(pinRecordName()));
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(object).toJson()) < 0 || !file.commit())
        throw std::runtime_error(
            QStringLiteral("Couldn't write the model record in %1: %2").arg(folder, file.errorString()).toStdString());
}

} // namespace quorvel::hub
