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
#include "app/WindowFrame.h"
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
#include <QScreen>
#include <QSystemTrayIcon>

#include <cmath>
#include <memory>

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

// The recording mark: five bars of a waveform; `lit` is the bar drawn at full strength (the
// others fade), or -1 for all of them.
void drawWaveform(QPainter &painter, int size, const QColor &color, int lit)
{
    static constexpr double heights[] = {0.34, 0.62, 0.86, 0.62, 0.34};
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double pitch = size / 5.0;
    const double width = std::max(1.5, pitch * 0.62);
    for (int bar = 0; bar < 5; ++bar) {
        QColor shade = color;
        if (lit >= 0 && bar != lit)
            shade.setAlphaF(0.35);
        painter.setBrush(shade);
        const double height = size * heights[bar];
        painter.drawRoundedRect(QRectF(pitch * bar + (pitch - width) / 2, (size - height) / 2, width, height),
                                width / 2, width / 2);
    }
}

// The loading mark's opacity at `frame`: an ease-in-out fade from 1.0 to 0.4 and back.
double loadingOpacity(int frame)
{
    const double t = double(frame) / trayFrameCount(TrayMenuState::Icon::loading, false);
    const double x = t < 0.5 ? 2 * t : 2 - 2 * t;
    const double eased = x < 0.5 ? 2 * x * x : 1 - (2 - 2 * x) * (2 - 2 * x) / 2;
    return 1.0 - 0.6 * eased;
}

QIcon drawnTrayIcon(TrayMenuState::Icon kind, int frame, bool reduceMotion)
{
    const bool dark = design::Appearance::shared()->dark();
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        switch (kind) {
        case TrayMenuState::Icon::recording: {
            // One bar after another lights up, out and back: 0 1 2 3 4 3 2 1.
            const int lit = reduceMotion ? -1 : (frame <= 4 ? frame : 8 - frame);
            drawWaveform(painter, size, design::paletteColor(PaletteColor::ember, dark), lit);
            break;
        }
        case TrayMenuState::Icon::processing: {
            if (!reduceMotion)
                painter.setOpacity(0.4 + 0.3 * (1 + std::cos(2 * M_PI * frame / trayFrameCount(kind, false))));
            QFont font(design::Symbols::fontFamily());
            font.setPixelSize(size);
            painter.setFont(font);
            painter.setPen(design::paletteColor(PaletteColor::gold, dark));
            painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter,
                             design::Symbols::glyph(QStringLiteral("waveform.circle")));
            break;
        }
        case TrayMenuState::Icon::idleReady:
            drawMark(painter, size, design::paletteColor(PaletteColor::textPrimary, true));
            break;
        case TrayMenuState::Icon::loading:
            painter.setOpacity(reduceMotion ? 1.0 : loadingOpacity(frame));
            drawMark(painter, size, design::paletteColor(PaletteColor::muted, true));
            break;
        case TrayMenuState::Icon::setupFailed: {
            drawMark(painter, size, design::paletteColor(PaletteColor::muted, true));
            // A warning badge in the lower right corner.
            const double badge = size * 0.46;
            const QRectF circle(size - badge, size - badge, badge, badge);
            painter.setPen(Qt::NoPen);
            painter.setBrush(design::paletteColor(PaletteColor::ember, dark));
            painter.drawEllipse(circle);
            painter.setPen(QPen(Qt::white, std::max(1.0, badge / 6.0), Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(circle.center().x(), circle.top() + badge * 0.22),
                             QPointF(circle.center().x(), circle.top() + badge * 0.58));
            painter.drawPoint(QPointF(circle.center().x(), circle.top() + badge * 0.78));
            break;
        }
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

int trayFrameCount(TrayMenuState::Icon icon, bool reduceMotion)
{
    if (reduceMotion)
        return 1;
    switch (icon) {
    case TrayMenuState::Icon::recording:
    case TrayMenuState::Icon::processing:
        return 8;
    case TrayMenuState::Icon::loading:
        return 12; // 0.9 s each way
    case TrayMenuState::Icon::idleReady:
    case TrayMenuState::Icon::setupFailed:
        break;
    }
    return 1;
}

QIcon trayIcon(TrayMenuState::Icon icon, int frame, bool reduceMotion)
{
    // A name the desktop's icon theme can answer for, where the resting mark is installed; the
    // moving states are drawn.
    if (icon == TrayMenuState::Icon::idleReady)
        return QIcon::fromTheme(trayIconName, drawnTrayIcon(icon, 0, reduceMotion));
    return drawnTrayIcon(icon, frame, reduceMotion);
}

AppShell::AppShell(VostrimaneSettings &settings, bool launchedAsLoginItem, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_launchedAsLoginItem(launchedAsLoginItem)
{
    m_trayAnimation.setInterval(trayFrameMs);
    connect(&m_trayAnimation, &QTimer::timeout, this, [this] {
        if (!m_tray || m_trayFrames.isEmpty())
            return;
        m_trayFrame = (m_trayFrame + 1) % m_trayFrames.size();
        m_tray->setIcon(m_trayFrames.at(m_trayFrame));
    });
}

AppShell::~AppShell()
{
    // The window goes first: its bindings read the first-run model and the tray's state.
    m_engine.reset();
}

bool AppShell::start()
{
    // Without a desktop that names its icon theme, the freedesktop default is where launchers
    // and panels look; the window carries the launcher entry's icon.
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(QStringLiteral("hicolor"));
    if (QIcon::fallbackThemeName().isEmpty())
        QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
    QGuiApplication::setWindowIcon(
        QIcon::fromTheme(trayIconName, QIcon(QStringLiteral(":/quorvel/desktop/com.quorvel.Quorvel.svg"))));
    m_engine = std::make_unique<QQmlApplicationEngine>();
    design::registerDesignModule(*m_engine);
    registerShellModule(*m_engine);
    registerSettingsUIModule(*m_engine);
    registerMainWindowModule(*m_engine);
    registerHistoryUIModule(*m_engine);
    registerHUDModule(*m_engine);
    followOnboarding();
    QVariantMap initial = rememberedFrameProperties();
    initial.insert(QStringLiteral("shell"), QVariant::fromValue<QObject *>(this));
    m_engine->setInitialProperties(initial);
    m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/App/qml/Main.qml")));
    if (!mainWindow()) {
        qCCritical(lcAppDelegate) << "The main window could not be created";
        return false;
    }
    if (m_restoreMaximized)
        mainWindow()->showMaximized();
    else if (m_restoredFrame) {
        // The decorations' size is known once the window manager has framed the window, by its
        // first frame on screen.
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = connect(
            mainWindow(), &QQuickWindow::frameSwapped, this,
            [this, once] {
                // (Several frames may be queued by then.)
                if (disconnect(*once))
                    keepRestoredFrameOnScreen();
            },
            Qt::QueuedConnection);
    }
    // The frame is kept a moment after the user stops moving or resizing, and at quit.
    m_frameSave.setSingleShot(true);
    m_frameSave.setInterval(500);
    connect(&m_frameSave, &QTimer::timeout, this, &AppShell::saveWindowFrame);
    for (auto signal : {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged})
        connect(mainWindow(), signal, &m_frameSave, qOverload<>(&QTimer::start));
    connect(mainWindow(), &QWindow::windowStateChanged, &m_frameSave, qOverload<>(&QTimer::start));
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppShell::saveWindowFrame);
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
    connect(design::Appearance::shared(), &design::Appearance::reduceMotionChanged, this, &AppShell::refreshTray);
    connect(design::Appearance::shared(), &design::Appearance::darkChanged, this, &AppShell::refreshTray);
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

namespace {
// The screens' available areas, the primary first.
QList<QRect> availableScreenAreas()
{
    QList<QRect> screens;
    if (QScreen *primary = QGuiApplication::primaryScreen())
        screens << primary->availableGeometry();
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen != QGuiApplication::primaryScreen())
            screens << screen->availableGeometry();
    }
    return screens;
}
// The main window's own limits (Main.qml).
constexpr QSize mainWindowMinimum(800, 460);
} // namespace

QVariantMap AppShell::rememberedFrameProperties()
{
    const std::optional<QString> text = UserDefaults::standard().string(WindowFrame::defaultsKey());
    const std::optional<WindowFrame> saved = text ? WindowFrame::fromString(*text) : std::nullopt;
    if (!saved)
        return {};
    // The decorations the window manager drew last time: the whole frame is placed before the
    // window is shown (a move once it is mapped can be lost while the window manager places it).
    const std::optional<QString> decorationsText = UserDefaults::standard().string(WindowFrame::decorationsKey());
    const QMargins decorations =
        decorationsText ? WindowFrame::decorationsFromString(*decorationsText).value_or(QMargins()) : QMargins();
    const QRect frame = WindowFrame::placed(saved->geometry, availableScreenAreas(), mainWindowMinimum, decorations);
    m_restoreMaximized = saved->maximized;
    m_restoredFrame = true;
    return {{QStringLiteral("x"), frame.x()},
            {QStringLiteral("y"), frame.y()},
            {QStringLiteral("width"), frame.width()},
            {QStringLiteral("height"), frame.height()}};
}

void AppShell::keepRestoredFrameOnScreen()
{
    QQuickWindow *window = mainWindow();
    if (!window || window->windowStates() != Qt::WindowNoState)
        return;
    // Looked at again a moment later until the frame is seen in place: the decorations may not be
    // known yet, and a move made while the window manager still places the window can be lost.
    const auto again = [this] {
        if (++m_restoredFrameChecks < 8)
            QTimer::singleShot(250, this, &AppShell::keepRestoredFrameOnScreen);
    };
    const QMargins decorations = window->frameMargins();
    if (decorations.isNull())
        return again();
    const QRect placed =
        WindowFrame::placed(window->geometry(), availableScreenAreas(), mainWindowMinimum, decorations);
    if (placed == window->geometry())
        return;
    qCInfo(lcAppDelegate).noquote() << "Moving the restored window onto the screen, decorations included:"
                                    << WindowFrame{placed, false}.toString();
    // Placed by its frame: how a move of a mapped window's own area is read differs between
    // window managers, the frame's corner (north-west gravity) does not.
    window->resize(placed.size());
    window->setFramePosition(placed.topLeft() - QPoint(decorations.left(), decorations.top()));
    again();
}

void AppShell::saveWindowFrame()
{
    QQuickWindow *window = mainWindow();
    if (!window || !window->isVisible() || (window->windowStates() & (Qt::WindowMinimized | Qt::WindowFullScreen)))
        return;
    const bool maximized = window->windowStates() & Qt::WindowMaximized;
    // A maximized window keeps the frame it had before, to return to.
    WindowFrame frame{window->geometry(), maximized};
    if (maximized) {
        const std::optional<QString> text = UserDefaults::standard().string(WindowFrame::defaultsKey());
        const std::optional<WindowFrame> before = text ? WindowFrame::fromString(*text) : std::nullopt;
        if (before)
            frame.geometry = before->geometry;
    }
    const QString value = frame.toString();
    if (UserDefaults::standard().string(WindowFrame::defaultsKey()) != value)
        UserDefaults::standard().setString(WindowFrame::defaultsKey(), value);
    if (const QMargins decorations = window->frameMargins(); !decorations.isNull()) {
        const QString text = WindowFrame::decorationsToString(decorations);
        if (UserDefaults::standard().string(WindowFrame::decorationsKey()) != text)
            UserDefaults::standard().setString(WindowFrame::decorationsKey(), text);
    }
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
    followProperty(pipeline, "initializationErrorMessage", this, "refreshTray()");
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

void AppShell::reopen()
{
    QQuickWindow *window = mainWindow();
    if (!window || !window->isVisible()) {
        openMainWindow();
        return;
    }
    if (window->windowStates() & Qt::WindowMinimized)
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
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
    if (m_pipeline)
        in.setupError = m_pipeline->property("initializationErrorMessage").value<std::optional<QString>>();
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
    const bool reduceMotion = design::Appearance::shared()->reduceMotion();
    const bool dark = design::Appearance::shared()->dark();
    // The frames are drawn once per state; a tick only hands the next one to the tray, and a
    // still state runs no timer at all.
    if (!m_trayFramesKey || m_trayFramesKey->icon != state.icon || m_trayFramesKey->reduceMotion != reduceMotion ||
        m_trayFramesKey->dark != dark) {
        m_trayFramesKey = TrayFramesKey{state.icon, reduceMotion, dark};
        m_trayFrames.clear();
        const int count = trayFrameCount(state.icon, reduceMotion);
        for (int frame = 0; frame < count; ++frame)
            m_trayFrames << trayIcon(state.icon, frame, reduceMotion);
        m_trayFrame = 0;
        m_tray->setIcon(m_trayFrames.first());
    }
    if (m_trayFrames.size() > 1 && !m_trayAnimation.isActive())
        m_trayAnimation.start();
    else if (m_trayFrames.size() <= 1)
        m_trayAnimation.stop();
    m_tray->setToolTip(state.toolTip.isEmpty() ? state.iconAccessibleLabel : state.toolTip);
    m_dictationAction->setText(state.dictationTitle);
    m_dictationAction->setEnabled(state.dictationEnabled);
    m_dictationAction->setToolTip(state.dictationHelp);
    m_cancelAction->setVisible(state.showsCancelProcessing);
    m_styleLine->setText(state.styleLine);
}

} // namespace quorvel
