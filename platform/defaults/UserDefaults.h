#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

namespace quorvel {

/// A suite of typed preferences kept in one JSON file, in place of the platform's user defaults.
/// Values are bool, 64-bit integer, double, string, date, data, and arrays and dictionaries of
/// these (QVariantList / QVariantMap). A typed read of a value of another type reads as absent
/// (integer and double read each other); a null in the file is kept as a value of no type. Every
/// `set` and `remove` is on disk before it returns, so a marker written before a risky step
/// survives a kill. Safe to use from any thread.
class UserDefaults : public QObject
{
    Q_OBJECT
public:
    enum class Type { Bool, Integer, Double, String, Date, Data, Array, Dictionary };

    static constexpr auto appGroupSuiteName = "group.com.quorvel";

    /// The standard suite, `$XDG_CONFIG_HOME/Quorvel/defaults.json`.
    static UserDefaults &standard();
    /// The app-group suite, `$XDG_CONFIG_HOME/group.com.quorvel/defaults.json`.
    static UserDefaults &appGroup();
    static QString standardFilePath();
    static QString appGroupFilePath();

    /// A suite backed by the file at `filePath` (created on first write).
    explicit UserDefaults(const QString &filePath, QObject *parent = nullptr);

    QString filePath() const { return m_path; }

    /// Stores `value`; an invalid QVariant removes the key. Ints become 64-bit integers and string
    /// lists become arrays. Values of other types are refused (logged, nothing stored). Answers
    /// whether the file now holds the value; when writing failed (a full disk) the value is kept in
    /// memory, goes to disk with the next write that succeeds, and `error` says why.
    bool set(const QString &key, const QVariant &value, QString *error = nullptr);
    void setBool(const QString &key, bool value) { set(key, QVariant(value)); }
    void setInteger(const QString &key, qint64 value) { set(key, QVariant(value)); }
    void setDouble(const QString &key, double value) { set(key, QVariant(value)); }
    void setString(const QString &key, const QString &value) { set(key, QVariant(value)); }
    void setDate(const QString &key, const QDateTime &value) { set(key, QVariant(value)); }
    bool setData(const QString &key, const QByteArray &value, QString *error = nullptr)
    {
        return set(key, QVariant(value), error);
    }
    /// Answers whether the file no longer holds the key (see `set`).
    bool remove(const QString &key, QString *error = nullptr);

    /// The stored value as it is, or absent.
    std::optional<QVariant> object(const QString &key) const;
    std::optional<Type> type(const QString &key) const;
    bool contains(const QString &key) const { return object(key).has_value(); }
    QStringList keys() const;

    std::optional<bool> boolValue(const QString &key) const;
    std::optional<qint64> integer(const QString &key) const;
    std::optional<double> doubleValue(const QString &key) const;
    std::optional<QString> string(const QString &key) const;
    std::optional<QDateTime> date(const QString &key) const;
    std::optional<QByteArray> data(const QString &key) const;
    std::optional<QVariantList> array(const QString &key) const;
    std::optional<QStringList> stringArray(const QString &key) const;
    std::optional<QVariantMap> dictionary(const QString &key) const;
    /// The value under `key` as compact JSON text in the file's own form (data and dates tagged),
    /// whatever its type; none when absent.
    std::optional<QByteArray> jsonText(const QString &key) const;

    /// Reads the file again (another process may have written it).
    void reload();

    static std::optional<Type> typeOf(const QVariant &value);

Q_SIGNALS:
    /// A key was set or removed through this object (emitted on the writing thread).
    void changed(const QString &key);

private:
    /// Reads the file; false when it could not be read or was damaged (and moved aside).
    bool load();
    bool persist(QString *error);
    // Runs `change` on the values read fresh from disk when another process wrote the file since we
    // last saw it, then writes; all under an advisory lock so processes sharing a suite keep each
    // other's keys.
    // Answers whether `change` changed anything; `failure` says why a needed write failed.
    bool writeThrough(const std::function<bool(QVariantMap &)> &change, QString *failure = nullptr);

    struct FileStamp {
        qint64 inode = -1;
        qint64 modifiedNs = -1;
        qint64 size = -1;
        bool operator==(const FileStamp &) const = default;
    };
    FileStamp currentStamp() const;

    QString m_path;
    mutable QMutex m_mutex;
    QVariantMap m_values;
    FileStamp m_stamp;
    bool m_unwritten = false; // a write failed: m_values holds changes the file lacks
};

} // namespace quorvel
