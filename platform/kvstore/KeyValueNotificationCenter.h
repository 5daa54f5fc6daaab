#pragma once

#include <QObject>
#include <QStringList>

namespace quorvel {

/// Where a key-value store announces that another machine (or process) changed its values.
class KeyValueNotificationCenter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    /// Values were changed from outside this object; `changedKeys` names them when known.
    void didChangeExternally(const QStringList &changedKeys);
};

} // namespace quorvel
