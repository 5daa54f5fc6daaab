#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;
class QSystemTrayIcon;
class QMenu;

namespace quorvel {

/// Builds the application's scene: the main window (identifier "main") and the tray item.
class AppShell : public QObject
{
    Q_OBJECT
public:
    explicit AppShell(QObject *parent = nullptr);
    ~AppShell() override;

    /// Loads the main window and shows the tray item; false when the window could not be created.
    bool start();
    QQuickWindow *mainWindow() const;

private:
    void createTrayItem();

    std::unique_ptr<QQmlApplicationEngine> m_engine;
    std::unique_ptr<QMenu> m_trayMenu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
};

} // namespace quorvel
