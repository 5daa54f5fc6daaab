#include "SharedCore/shell/ChangelogStore.h"

#include <QList>
#include <QStringList>

namespace quorvel {

namespace {

QList<qint64> versionParts(const QString &version)
{
    QList<qint64> parts;
    const QStringList pieces = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        bool ok = false;
        const qint64 value = piece.toLongLong(&ok, 10);
        // toLongLong tolerates surrounding white space; a version part does not.
        parts << ((ok && piece.trimmed().size() == piece.size()) ? value : 0);
    }
    return parts;
}

} // namespace

int ChangelogStore::compareVersions(const QString &a, const QString &b)
{
    const QList<qint64> left = versionParts(a);
    const QList<qint64> right = versionParts(b);
    const qsizetype count = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 l = i < left.size() ? left[i] : 0;
        const qint64 r = i < right.size() ? right[i] : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

} // namespace quorvel
