#include "AppGroupSupport/keyboard/RejectedCorrectionStore.h"

#include "AppGroupSupport/VostrimaneAppGroup.h"
#include "AppGroupSupport/keyboard/KeyboardFileStore.h"
#include "AppGroupSupport/keyboard/KeyboardLogging.h"
#include "SharedCore/support/AtomicFile.h"
#include "SharedCore/support/Json.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace quorvel {

namespace {

QStringList decodeEntries(const QByteArray &bytes)
{
    const auto fail = [] { throw json::DecodingError(KeyboardFileStore::decodingFailureText()); };
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        fail();
    const QJsonObject root = document.object();
    const QJsonValue version = root.value(QLatin1String("version"));
    if (!version.isDouble() || std::floor(version.toDouble()) != version.toDouble()
        || std::abs(version.toDouble()) > 9.2e18)
        fail();
    const QJsonValue entries = root.value(QLatin1String("entries"));
    if (!entries.isArray())
        fail();
    QStringList words;
    for (const QJsonValue &value : entries.toArray()) {
        if (!value.isString())
            fail();
        words << value.toString();
    }
    return words;
}

} // namespace

RejectedCorrectionStore::RejectedCorrectionStore(std::optional<QString> filePath)
    : m_fileURL(std::move(filePath))
{
    if (!m_fileURL)
        return;
    Loaded loaded = loadFromDisk(*m_fileURL);
    m_queue.sync([&] {
        m_entries = std::move(loaded.entries);
        m_lastLoadedMtime = loaded.mtime;
    });
}

RejectedCorrectionStore &RejectedCorrectionStore::shared()
{
    // Kept for the life of the process, never torn down.
    // Without an app-group container the store counts in memory only.
    static RejectedCorrectionStore *store = new RejectedCorrectionStore([]() -> std::optional<QString> {
        const std::optional<QString> container = VostrimaneAppGroup::containerURL();
        if (!container)
            return std::nullopt;
        return QDir(*container).filePath(fileName());
    }());
    return *store;
}

RejectedCorrectionStore::Loaded RejectedCorrectionStore::loadFromDisk(const QString &path)
{
    Loaded loaded;
    const std::optional<KeyboardFileStore::FileStamp> mtime = KeyboardFileStore::stamp(path);
    const KeyboardFileStore::FileRead read = KeyboardFileStore::readWholeFile(path);
    if (read.outcome == KeyboardFileStore::FileRead::Outcome::missing)
        return loaded;
    QString failure = read.error;
    if (read.outcome == KeyboardFileStore::FileRead::Outcome::ok) {
        try {
            QStringList entries = decodeEntries(read.bytes);
            if (entries.size() > maxEntries)
                entries = entries.mid(entries.size() - maxEntries);
            loaded.entries = std::move(entries);
            loaded.mtime = mtime;
            return loaded;
        } catch (const json::DecodingError &error) {
            failure = QString::fromUtf8(error.what());
        }
    }
    qCCritical(lcRejectedCorrectionStore, "Failed to decode rejected-correction store: %s. Starting from empty.",
               qUtf8Printable(failure));
    // Keep the damaged file beside the store instead of letting the next write replace it.
    if (read.outcome == KeyboardFileStore::FileRead::Outcome::ok)
        files::moveAside(path);
    loaded.mtime = mtime;
    return loaded;
}

void RejectedCorrectionStore::reloadIfChanged()
{
    if (!m_fileURL)
        return;
    const auto mtime = KeyboardFileStore::stamp(*m_fileURL);
    if (!mtime)
        return;
    if (!KeyboardFileStore::isNewer(*mtime, m_lastLoadedMtime))
        return;
    Loaded loaded = loadFromDisk(*m_fileURL);
    m_entries = std::move(loaded.entries);
    m_lastLoadedMtime = loaded.mtime ? loaded.mtime : mtime;
}

void RejectedCorrectionStore::persist()
{
    if (!m_fileURL)
        return;
    const QString folder = QFileInfo(*m_fileURL).absolutePath();
    if (!QDir().mkpath(folder)) {
        qCCritical(lcRejectedCorrectionStore, "Failed to persist rejected-correction store: %s",
                   qUtf8Printable(QStringLiteral("The folder %1 could not be created.").arg(folder)));
        return;
    }
    std::string json = "{\"version\":" + std::to_string(schemaVersion) + ",\"entries\":[";
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (i > 0)
            json.push_back(',');
        KeyboardFileStore::appendJsonString(json, m_entries[i]);
    }
    json.append("]}");
    const QByteArray data(json.data(), qsizetype(json.size()));
    QString error;
    if (!files::writeAtomically(*m_fileURL, data, &error)) {
        qCCritical(lcRejectedCorrectionStore, "Failed to persist rejected-correction store: %s", qUtf8Printable(error));
        return;
    }
    if (const auto mtime = KeyboardFileStore::stamp(*m_fileURL))
        m_lastLoadedMtime = mtime;
}

void RejectedCorrectionStore::record(const QString &word)
{
    const QString lowered = word.toLower();
    if (lowered.isEmpty())
        return;
    m_queue.post([this, lowered] {
        reloadIfChanged();
        m_entries.removeAll(lowered);
        m_entries << lowered;
        if (m_entries.size() > maxEntries)
            m_entries.remove(0, m_entries.size() - maxEntries);
        persist();
    });
}

bool RejectedCorrectionStore::contains(const QString &word)
{
    const QString lowered = word.toLower();
    bool found = false;
    m_queue.sync([&] {
        reloadIfChanged();
        found = m_entries.contains(lowered);
    });
    return found;
}

QStringList RejectedCorrectionStore::snapshot()
{
    QStringList copy;
    m_queue.sync([&] {
        reloadIfChanged();
        copy = m_entries;
    });
    return copy;
}

void RejectedCorrectionStore::flushSynchronously()
{
    m_queue.sync([this] { persist(); });
}

} // namespace quorvel
