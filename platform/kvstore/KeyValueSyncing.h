#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorvel {

/// The three operations of a synced key-value store that the vocabulary sync relies on, so that a
/// test double can stand in for the real store.
class KeyValueSyncing
{
public:
    virtual ~KeyValueSyncing() = default;
    /// The bytes stored under `key`, or none.
    virtual std::optional<QByteArray> dataForKey(const QString &key) const = 0;
    /// Stores `data` under `key`; none removes the key.
    virtual void setDataForKey(const std::optional<QByteArray> &data, const QString &key) = 0;
    /// Asks the store to exchange its values with other machines; the result is advisory.
    virtual bool synchronize() = 0;
};

} // namespace quorvel
