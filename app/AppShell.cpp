#include "app/AppShell.h"

#include "SharedCore/coordinator/ToggleShortcutHint.h"
#include "SharedCore/design/Appearance.h"
#include "SharedCore/design/DesignModule.h"
#include "SharedCore/design/DesignTokens.h"
#include "SharedCore/design/Symbols.h"
#include "SharedCore/historyui/HistoryUIModule.h"
#include "SharedCore/hud/HUDModule.h"
#include "SharedCore/hud/NotchHUDBinding.h"
#include "SharedCore/hud/NotchHUDController.h"
#include "SharedCore/hud/NotchHUDSignals.h"
#include "SharedCore/mainwindow/MainWindowModule.h"
#include "SharedCore/model/RefinementStyle.h"
#include "SharedCore/model/TranscriptionEngine.h"
#include "SharedCore/model/WhisperModel.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "SharedCore/settingsui/SettingsUIModule.h"
#include "SharedCore/shell/ChangelogStore.h"
#include "SharedCore/shell/MacWindowRouter.h"
#include "SharedCore/shell/ShellModule.h"
#include "SharedCore/shell/UpdateErrorState.h"
#include "app/UpdaterController.h"
#include "platform/cpu/CpuSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/workspace/Workspace.h"
#include "support/Logging.h"

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QMenu>
#include <QMetaProperty>
#include <QPainter>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSystemTrayIcon>

QUORVEL_DECLARE_LOG(lcAppDelegate)
QUORVEL_LOG(lcAppDelegate, "QuorvelApp", "AppDelegate")

namespace quorvel {

namespace {
using design::PaletteColor;

// The product mark: a drawn microphone nib, so the tray never depends on image plugins.
void drawMark(QPainter &painter, int size, const QColor &color)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const qreal w = size * 0.34;
    painter.drawRoundedRect(QRectF((size - w) / 2, size * 0.12, w, size * 0.52), w / 2, w / 2);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, qMax(1.0, size / 14.0)));
    painter.drawArc(QRectF(size * 0.22, size * 0.30, size * 0.56, size * 0.48), 180 * 16, 180 * 16);
    painter.drawLine(QPointF(size / 2.0, size * 0.78), QPointF(size / 2.0, size * 0.9));
}

QIcon trayIcon(TrayMenuState::Icon kind, bool dimmed)
{
    const bool dark = design::Appearance::shared()->dark();
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        switch (kind) {
        case TrayMenuState::Icon::recording:
        case TrayMenuState::Icon::processing: {
            const bool recording = kind == TrayMenuState::Icon::recording;
            QFont font(design::Symbols::fontFamily());
            font.setPixelSize(size);
            painter.setFont(font);
            painter.setPen(design::paletteColor(recording ? PaletteColor::ember : PaletteColor::gold, dark));
            painter.drawText(
                QRect(0, 0, size, size), Qt::AlignCenter,
                design::Symbols::glyph(recording ? QStringLiteral("waveform") : QStringLiteral("waveform.circle")));
            break;
        }
        case TrayMenuState::Icon::idleReady:
            drawMark(painter, size, design::paletteColor(PaletteColor::textPrimary, true));
            break;
        case TrayMenuState::Icon::loading:
            painter.setOpacity(dimmed ? 0.4 : 1.0);
            drawMark(painter, size, design::paletteColor(PaletteColor::muted, true));
            break;
        }
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

bool boolProperty(const QObject *object, const char *name)
{
    return object && object->property(name).toBool();
}

void followProperty(QObject *source, const char *property, QObject *receiver, const char *slotSignature)
{
    if (!source)
        return;
    const QMetaObject *meta = source->metaObject();
    const int index = meta->indexOfProperty(property);
    if (index < 0 || !meta->property(index).hasNotifySignal())
        return;
    const int slot = receiver->metaObject()->indexOfSlot(slotSignature);
    QObject::connect(source, meta->property(index).notifySignal(), receiver, receiver->metaObject()->method(slot));
}
} // namespace

AppShell::AppShell(VostrimaneSettings &settings, bool launchedAsLoginItem, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_launchedAsLoginItem(launchedAsLoginItem)
{
    m_loadingPulse.setInterval(900);
    connect(&m_loadingPulse, &QTimer::timeout, this, [this] {
        m_loadingDimmed = !m_loadingDimmed;
        if (m_tray)
            m_tray->setIcon(trayIcon(TrayMenuState::Icon::loading, m_loadingDimmed));
    });
}

AppShell::~AppShell() = default;

bool AppShell::start()
{
    m_engine = std::make_unique<QQmlApplicationEngine>();
    design::registerDesignModule(*m_engine);
    registerShellModule(*m_engine);
    registerSettingsUIModule(*m_engine);
    registerMainWindowModule(*m_engine);
    registerHistoryUIModule(*m_engine);
    registerHUDModule(*m_engine);
    followOnboarding();
    m_engine->setInitialProperties({{QStringLiteral("shell"), QVariant::fromValue<QObject *>(this)}});
    m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/App/qml/Main.qml")));
    if (!mainWindow()) {
        qCCritical(lcAppDelegate) << "The main window could not be created";
        return false;
    }
    connect(mainWindow(), &QWindow::visibleChanged, this, [this](bool visible) {
        if (visible && m_settings.hasCompletedOnboarding())
            presentWhatsNewIfNeeded();
    });
    if (m_settings.hasCompletedOnboarding())
        QMetaObject::invokeMethod(this, &AppShell::presentWhatsNewIfNeeded, Qt::QueuedConnection);
    createTrayItem();
    connect(&m_settings, &VostrimaneSettings::styleChanged, this, &AppShell::refreshTray);
    connect(&m_settings, &VostrimaneSettings::transcriptionEngineChanged, this, &AppShell::refreshTray);
    connect(&m_settings, &VostrimaneSettings::whisperModelChanged, this, &AppShell::refreshTray);
    connect(&m_settings, &VostrimaneSettings::pushToTalkEnabledChanged, this, &AppShell::refreshTray);
    connect(&ToggleShortcutHint::shared(), &ToggleShortcutHint::descriptionChanged, this, &AppShell::refreshTray);
    connect(&m_settings, &VostrimaneSettings::hasCompletedOnboardingChanged, this, [this] {
        if (m_settings.hasCompletedOnboarding())
            presentWhatsNewIfNeeded();
    });
    // The application stays usable on an older processor; only refinement is off, and the user
    // is told why once at start.
    if (const auto reason = cpu::inferenceUnavailableReason()) {
        qCWarning(lcAppDelegate).noquote() << *reason;
        if (m_tray && QSystemTrayIcon::supportsMessages())
            m_tray->showMessage(QStringLiteral("Quorvel"), *reason, QSystemTrayIcon::Warning);
    }
    qCInfo(lcAppDelegate) << "Started";
    return true;
}

void AppShell::followOnboarding()
{
    // The first-run window stands over the main window until onboarding is complete; closing it
    // in any way completes it.
    const auto follow = [this] {
        const bool pending = !m_settings.hasCompletedOnboarding();
        if (pending == bool(m_permissions))
            return;
        if (pending) {
            qCInfo(lcAppDelegate) << "Presenting the first-run permissions window";
            m_permissions = std::make_unique<PermissionsModel>(m_settings, permissionsEnvironment());
            m_permissions->startPolling();
        } else {
            m_permissions.release()->deleteLater();
        }
        Q_EMIT permissionsChanged();
    };
    connect(&m_settings, &VostrimaneSettings::hasCompletedOnboardingChanged, this, follow);
    follow();
}

QQuickWindow *AppShell::mainWindow() const
{
    if (!m_engine)
        return nullptr;
    for (QObject *root : m_engine->rootObjects()) {
        if (auto *window = qobject_cast<QQuickWindow *>(root); window && window->objectName() == u"main")
            return window;
    }
    return nullptr;
}

void AppShell::setDictationSources(QObject *coordinator, QObject *pipeline, QObject *injector, QObject *audioEngine)
{
    m_coordinator = coordinator;
    m_pipeline = pipeline;
    followProperty(coordinator, "isRecording", this, "refreshTray()");
    followProperty(coordinator, "isProcessing", this, "refreshTray()");
    followProperty(pipeline, "isReady", this, "refreshTray()");
    // The floating pill follows the same dictation; it starts once there is one to follow.
    if (coordinator && !m_hud) {
        m_hudSignals = std::make_unique<NotchHUDSignals>();
        followPublishedState(*m_hudSignals, coordinator, pipeline, injector, audioEngine);
        m_hud = std::make_unique<NotchHUDController>(*m_hudSignals, m_settings, UserDefaults::standard());
        m_hud->setOpenMainWindowHandler([this] { openMainWindow(); });
        // A wlroots compositor would tile the pill and give it the focus (so that a dictation
        // took Quorvel for its target): rules through its IPC float it and keep the focus away.
        m_hud->setPanelFrameHandler([](const QString &title, const QRect &frame, bool created) {
            const std::shared_ptr<Workspace> workspace = Workspace::shared();
            const QString appId = QGuiApplication::desktopFileName();
            if (created)
                workspace->keepPanelFloating(appId, title, frame.topLeft());
            else
                workspace->placePanel(appId, title, frame.topLeft());
        });
        m_hud->start();
    }
    if (UpdaterController *updater = UpdaterController::shared(); updater && coordinator)
        updater->observe(coordinator);
    refreshTray();
}

void AppShell::runLaunchDuties()
{
    m_settings.applyLaunchCrashLoopGuards();
    qCInfo(lcAppDelegate, "applicationDidFinishLaunching, launchedAtLogin=%d", m_launchedAsLoginItem);
    if (UpdaterController *updater = UpdaterController::shared()) {
        AppUpdate::setCheckHandler([updater] { updater->checkForUpdatesAction(); });
        if (m_coordinator)
            updater->observe(m_coordinator);
    }
    if (m_updatesAction)
        m_updatesAction->setVisible(bool(AppUpdate::checkHandler()));
    if (m_launchedAsLoginItem) {
        // A login launch stays in the tray; the window opens when the user asks for it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (QQuickWindow *window = mainWindow())
                    window->close();
                qCInfo(lcAppDelegate) << "Closed visible windows after login launch.";
            },
            Qt::QueuedConnection);
    }
}

void AppShell::runQuitDuty(VostrimaneSettings &settings)
{
    settings.markGemmaLoadFinished();
    // A refinement cut short by quitting is not a crash either; without this two quits during a
    // refinement would switch refinement off with a false reason.
    settings.markGemmaGenerationFinished(false);
}

void AppShell::openMainWindow()
{
    MacWindowRouter::shared()->showDictation();
    QQuickWindow *window = mainWindow();
    if (!window)
        return;
    window->show();
    window->raise();
    window->requestActivate();
}

void AppShell::showSettingsFromMenu()
{
    openMainWindow();
    MacWindowRouter::shared()->showSettings();
}

void AppShell::toggleSettingsFromCommand()
{
    if (!MacWindowRouter::shared()->isShowingSettings())
        openMainWindow();
    MacWindowRouter::shared()->toggleSettings();
}

void AppShell::presentWhatsNewIfNeeded()
{
    const auto decision =
        ChangelogStore::whatsNewDecision(ChangelogStore().latestVersion(), m_settings.lastSeenChangelogVersion());
    if (decision.show) {
        qCInfo(lcAppDelegate) << "Presenting What's New";
        if (QQuickWindow *window = mainWindow())
            window->setProperty("showingWhatsNew", true);
    }
    if (decision.versionToStore)
        m_settings.setLastSeenChangelogVersion(decision.versionToStore);
}

TrayInputs AppShell::trayInputs() const
{
    TrayInputs in;
    in.isRecording = boolProperty(m_coordinator, "isRecording");
    in.isProcessing = boolProperty(m_coordinator, "isProcessing");
    in.pipelineReady = boolProperty(m_pipeline, "isReady");
    in.reduceMotion = design::Appearance::shared()->reduceMotion();
    in.engineName = m_settings.transcriptionEngine() == TranscriptionEngine::parakeet
                        ? QStringLiteral("Parakeet")
                        : displayName(m_settings.whisperModel());
    in.styleName = displayName(m_settings.style());
    in.shortcutHint = ToggleShortcutHint::shared().menuHint(m_settings.pushToTalkEnabled());
    return in;
}

TrayMenuState AppShell::trayState() const
{
    return trayMenuState(trayInputs());
}

void AppShell::createTrayItem()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        qCInfo(lcAppDelegate) << "No system tray is available; the main window stays the way in";
    m_trayMenu = std::make_unique<QMenu>();
    m_dictationAction = m_trayMenu->addAction(QString());
    connect(m_dictationAction, &QAction::triggered, this, [this] {
        if (m_coordinator)
            QMetaObject::invokeMethod(m_coordinator, "toggleRecording");
    });
    m_cancelAction = m_trayMenu->addAction(QStringLiteral("Cancel Processing"));
    connect(m_cancelAction, &QAction::triggered, this, [this] {
        if (m_coordinator)
            QMetaObject::invokeMethod(m_coordinator, "cancelProcessing");
    });
    m_styleLine = m_trayMenu->addAction(QString());
    m_styleLine->setEnabled(false);
    m_trayMenu->addSeparator();
    connect(m_trayMenu->addAction(QStringLiteral("Open Quorvel")), &QAction::triggered, this,
            &AppShell::openMainWindow);
    connect(m_trayMenu->addAction(QStringLiteral("Settings…")), &QAction::triggered, this,
            &AppShell::showSettingsFromMenu);
    m_updatesAction = m_trayMenu->addAction(QStringLiteral("Check for Updates…"));
    connect(m_updatesAction, &QAction::triggered, this, [] {
        if (const auto &handler = AppUpdate::checkHandler())
            handler();
    });
    m_updatesAction->setVisible(bool(AppUpdate::checkHandler()));
    m_trayMenu->addSeparator();
    connect(m_trayMenu->addAction(QStringLiteral("Quit Quorvel")), &QAction::triggered, qApp, &QCoreApplication::quit);

    m_tray = std::make_unique<QSystemTrayIcon>();
    m_tray->setContextMenu(m_trayMenu.get());
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            openMainWindow();
    });
    refreshTray();
    m_tray->show();
}

void AppShell::refreshTray()
{
    if (!m_tray)
        return;
    const TrayMenuState state = trayState();
    const bool pulsing = state.icon == TrayMenuState::Icon::loading && !design::Appearance::shared()->reduceMotion();
    if (pulsing && !m_loadingPulse.isActive())
        m_loadingPulse.start();
    else if (!pulsing) {
        m_loadingPulse.stop();
        m_loadingDimmed = false;
    }
    m_tray->setIcon(trayIcon(state.icon, m_loadingDimmed));
    m_tray->setToolTip(state.iconAccessibleLabel);
    m_dictationAction->setText(state.dictationTitle);
    m_dictationAction->setEnabled(state.dictationEnabled);
    m_dictationAction->setToolTip(state.dictationHelp);
    m_cancelAction->setVisible(state.showsCancelProcessing);
    m_styleLine->setText(state.styleLine);
}

} // namespace quorvel
