#include "SharedCore/mainwindow/MainWindowModule.h"

#include "SharedCore/design/DesignModule.h"
#include "SharedCore/historyui/HistoryUIModule.h"
#include "SharedCore/shell/ShellModule.h"

#include <QQmlEngine>

void qml_register_types_Quorvel_MainWindow();

namespace quorvel {

void registerMainWindowModule(QQmlEngine &engine)
{
    static const bool registered = [] {
        qml_register_types_Quorvel_MainWindow();
        return true;
    }();
    Q_UNUSED(registered);
    design::registerDesignModule(engine);
    registerShellModule(engine);
    // The long-session views of the centre column.
    registerHistoryUIModule(engine);
}

} // namespace quorvel
