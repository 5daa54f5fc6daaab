#include "AppGroupSupport/keyboard/KeyboardResources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace quorvel::KeyboardResources {

namespace {

QString executableDirectory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

QString locate()
{
    const QString exeDir = executableDirectory();
    QStringList candidates = {
        exeDir + QStringLiteral("/resources/keyboard"),
        exeDir + QStringLiteral("/../share/quorvel/resources/keyboard"),
    };
#ifdef QUORVEL_KEYBOARD_BUILD_RESOURCES
    candidates << QStringLiteral(QUORVEL_KEYBOARD_BUILD_RESOURCES);
#endif
    for (const QString &candidate : std::as_const(candidates)) {
        if (QFileInfo(candidate).isDir())
            return QDir(candidate).absolutePath();
    }
    return {};
}

} // namespace

QString directory()
{
    static const QString found = locate();
    return found;
}

std::optional<QString> path(const QString &name, const QString &extension)
{
    const QString folder = directory();
    if (folder.isEmpty() || name.contains(QLatin1Char('/')) || extension.contains(QLatin1Char('/')))
        return std::nullopt;
    const QString file = folder + QLatin1Char('/') + name + QLatin1Char('.') + extension;
    if (!QFileInfo(file).isFile())
        return std::nullopt;
    return file;
}

} // namespace quorvel::KeyboardResources
