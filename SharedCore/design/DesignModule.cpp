#include "SharedCore/design/DesignModule.h"

#include "SharedCore/design/AccessibleStates.h"

#include <QFontDatabase>
#include <QQmlEngine>

void qml_register_types_Quorvel_Design();

namespace quorvel::design {

void registerDesignModule(QQmlEngine &engine)
{
    static const bool registered = [] {
        qml_register_types_Quorvel_Design();
        return true;
    }();
    Q_UNUSED(registered);
    installAccessibleStates();
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

} // namespace quorvel::design
