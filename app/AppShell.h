#pragma once

#include "SharedCore/hud/PermissionsModel.h"
#include "app/TrayMenuState.h"

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <memory>

class QAction;
class QMenu;
class QQmlApplicationEngine;
class QQuickWindow;
class QSystemTrayIcon;

namespace quorvel {

class VostrimaneSettings;

/// The tray icon's name in the icon theme (the launcher entry's icon), for its resting state.
inline const QString trayIconName = QStringLiteral("com.quorvel.Quorvel");
/// How often a moving tray icon turns to its next frame.
inline constexpr int trayFrameMs = 150;
/// How many frames the tray icon of a state has: one for a still state and under reduce motion.
int trayFrameCount(TrayMenuState::Icon icon, bool reduceMotion);
/// One frame of the tray icon of a state.
QIcon trayIcon(TrayMenuState::Icon icon, int frame, bool reduceMotion);

/// The application's scene and duties: the main window (identifier "main") whose content the
/// window router chooses, the tray item with its four states and menu, the launch and quit duties,
/// and the way back to the window from the tray, a second start or the HUD.
class NotchHUDController;
class NotchHUDSignals;

class AppShell : public QObject
{
    Q_OBJECT
    /// The first-run permissions window's model while onboarding is not complete; null after.
    Q_PROPERTY(QObject *permissions READ permissions NOTIFY permissionsChanged)
public:
    explicit AppShell(VostrimaneSettings &settings, bool launchedAsLoginItem = false, QObject *parent = nullptr);
    ~AppShell() override;

    /// Loads the main window and shows the tray item; false when the window could not be created.
    bool start();
    QQuickWindow *mainWindow() const;

    /// Follows the objects that publish the dictation state: `isRecording`/`isProcessing` (and
    /// the actions `toggleRecording`, `cancelProcessing`) of the coordinator, `isReady` of the
    /// pipeline. The pill also hears the text injector's delivery reports and the microphone level.
    void setDictationSources(QObject *coordinator, QObject *pipeline, QObject *injector = nullptr,
                             QObject *audioEngine = nullptr);

    /// Shows the dictation content and brings the main window to the front.
    Q_INVOKABLE void openMainWindow();
    /// Another start of Quorvel: a window on screen keeps what it shows and only comes to the
    /// front; a closed one opens on the dictation content.
    void reopen();
    /// Opens the window on the settings.
    Q_INVOKABLE void showSettingsFromMenu();
    /// Ctrl+, : settings, or back to dictation when they are showing.
    Q_INVOKABLE void toggleSettingsFromCommand();
    /// Runs the What's New rule: shows the sheet after an update, records the newest version.
    Q_INVOKABLE void presentWhatsNewIfNeeded();
    /// Stores the main window's frame now (it is also stored a moment after each move or resize).
    void saveWindowFrame();

    /// The launch duties (crash-loop guards, update checks, a login launch's hidden window).
    void runLaunchDuties();
    /// The quit duty: an orderly quit is never a crash of the model load or of a generation.
    static void runQuitDuty(VostrimaneSettings &settings);

    TrayMenuState trayState() const;
    QMenu *trayMenu() const { return m_trayMenu.get(); }
    QSystemTrayIcon *tray() const { return m_tray.get(); }
    /// True while the tray icon moves (recording, processing, loading without reduce motion).
    bool trayAnimating() const { return m_trayAnimation.isActive(); }

    QObject *permissions() const { return m_permissions.get(); }
    /// The floating pill's controller once a dictation is followed; null before.
    NotchHUDController *hud() const { return m_hud.get(); }
    /// What the first-run window reads of this machine; set before start().
    std::function<PermissionsEnvironment()> permissionsEnvironment = &PermissionsEnvironment::system;

Q_SIGNALS:
    void permissionsChanged();

private Q_SLOTS:
    void refreshTray();

private:
    void createTrayItem();
    /// The remembered frame for the window about to be made, placed on today's screens.
    QVariantMap rememberedFrameProperties();
    /// Once the window manager has framed the restored window: moves it so that its decorations
    /// lie on a screen too (their size is not known before).
    void keepRestoredFrameOnScreen();
    void followOnboarding();
    TrayInputs trayInputs() const;

    VostrimaneSettings &m_settings;
    bool m_launchedAsLoginItem = false;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    std::unique_ptr<QMenu> m_trayMenu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    QAction *m_dictationAction = nullptr;
    QAction *m_cancelAction = nullptr;
    QAction *m_styleLine = nullptr;
    QAction *m_updatesAction = nullptr;
    std::unique_ptr<NotchHUDSignals> m_hudSignals;
    std::unique_ptr<NotchHUDController> m_hud;
    QPointer<QObject> m_coordinator;
    QPointer<QObject> m_pipeline;
    std::unique_ptr<PermissionsModel> m_permissions;
    struct TrayFramesKey {
        TrayMenuState::Icon icon;
        bool reduceMotion;
        bool dark;
    };
    std::optional<TrayFramesKey> m_trayFramesKey;
    QList<QIcon> m_trayFrames;
    int m_trayFrame = 0;
    QTimer m_trayAnimation;
    QTimer m_frameSave;
    bool m_restoreMaximized = false;
    bool m_restoredFrame = false;
    int m_restoredFrameChecks = 0;
};

} // namespace quorvel
