#include "SharedCore/coordinator/HotkeyController.h"

#include "SharedCore/coordinator/CoordinatorLog.h"
#include "SharedCore/coordinator/DictationCoordinator.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/input/DisplaySession.h"
#include "platform/input/KeyEventSource.h"
#include "platform/input/KeyboardShortcuts.h"

#include <X11/keysym.h>

namespace quorvel {

namespace {
const char *actionName(HotkeyController::ChordAction action)
{
    switch (action) {
    case HotkeyController::ChordAction::arm:
        return "arm";
    case HotkeyController::ChordAction::release:
        return "release";
    case HotkeyController::ChordAction::none:
        return "none";
    }
    return "none";
}

bool holdsChord(quint32 flags)
{
    return (flags & HotkeyController::chord) == HotkeyController::chord;
}
} // namespace

KeyCombination HotkeyController::defaultToggleShortcut()
{
    return KeyCombination{XK_d, ModifierFlags::super | ModifierFlags::shift};
}

HotkeyController::CoordinatorBridge HotkeyController::CoordinatorBridge::sharedCoordinator()
{
    CoordinatorBridge bridge;
    bridge.isRecording = [] { return DictationCoordinator::shared().isRecording(); };
    bridge.isProcessing = [] { return DictationCoordinator::shared().isProcessing(); };
    bridge.start = [] { return DictationCoordinator::shared().start(); };
    bridge.setPushToTalk = [](bool value) { DictationCoordinator::shared().setCurrentRecordingIsPushToTalk(value); };
    bridge.stopAndProcess = [] { DictationCoordinator::shared().requestStop(); };
    return bridge;
}

HotkeyController &HotkeyController::shared()
{
    static HotkeyController *instance = [] {
        KeyEventSource *keys = DisplaySession::openKeyEventSource();
        auto *shortcuts = new KeyboardShortcuts(UserDefaults::standard(), keys);
        auto *controller = new HotkeyController(VostrimaneSettings::shared(), keys, shortcuts);
        if (keys)
            keys->setParent(controller);
        shortcuts->setParent(controller);
        controller->coordinator = CoordinatorBridge::sharedCoordinator();
        controller->toggleRecording = [] { DictationCoordinator::shared().toggleRecording(); };
        return controller;
    }();
    return *instance;
}

KeyboardShortcuts *HotkeyController::shortcuts() const
{
    return m_shortcuts;
}

HotkeyController::HotkeyController(VostrimaneSettings &settings, KeyEventSource *keys, KeyboardShortcuts *shortcuts,
                                   QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_keys(keys)
    , m_shortcuts(shortcuts)
{
    micStatusProvider = [] { return MicrophonePermission::currentStatus(); };
    sleep = sleepCancellable;
    showMicrophonePrompt = [this] { Q_EMIT microphonePromptRequested(); };
    if (m_shortcuts)
        m_shortcuts->setDefault(toggleDictationShortcutName, defaultToggleShortcut());
}

HotkeyController::~HotkeyController()
{
    if (m_pendingStartTask)
        m_pendingStartTask->cancel();
}

void HotkeyController::setStatusMessage(const QString &text)
{
    if (m_statusMessage == text)
        return;
    m_statusMessage = text;
    Q_EMIT statusMessageChanged();
}

void HotkeyController::refreshStatus()
{
    if (const auto session = DisplaySession::statusMessage(DisplaySession::detect()); session || !m_keys) {
        setStatusMessage(session.value_or(*DisplaySession::statusMessage(DisplaySession::Kind::none)));
        return;
    }
    if (m_monitoringFailed) {
        setStatusMessage(QStringLiteral("This X server offers no XInput 2 raw key events, so the Ctrl+Super chord "
                                        "cannot be seen. Use the toggle shortcut instead."));
        return;
    }
    if (m_shortcuts && m_shortcuts->grabFailed(toggleDictationShortcutName)) {
        const auto combination = m_shortcuts->shortcut(toggleDictationShortcutName);
        setStatusMessage(QStringLiteral("Another program already uses %1; choose another toggle shortcut.")
                             .arg(combination ? combination->displayText() : QString()));
        return;
    }
    setStatusMessage(QString());
}

void HotkeyController::registerHotkeys()
{
    if (m_registered)
        return;
    m_registered = true;
    qCInfo(lcHotkeyController) << "Registering hotkey monitors";
    if (m_shortcuts) {
        m_shortcuts->removeAllHandlers(toggleDictationShortcutName);
        QPointer<HotkeyController> guard(this);
        m_shortcuts->onKeyDown(toggleDictationShortcutName, [guard] {
            if (guard && guard->toggleRecording)
                guard->toggleRecording();
        });
        connect(m_shortcuts, &KeyboardShortcuts::shortcutChanged, this, [this] { refreshStatus(); });
    }
    if (m_settings.pushToTalkEnabled())
        installChordMonitors();
    m_pushToTalkObservation = connect(&m_settings, &VostrimaneSettings::pushToTalkEnabledChanged, this, [this] {
        if (m_settings.pushToTalkEnabled())
            installChordMonitors();
        else
            removeChordMonitors();
    });
    refreshStatus();
}

void HotkeyController::installChordMonitors()
{
    if (m_monitorsInstalled)
        return;
    qCInfo(lcHotkeyController) << "Installing Ctrl+Super push-to-talk monitors";
    m_monitorsInstalled = true;
    if (!m_keys || !m_keys->startMonitoring()) {
        m_monitoringFailed = m_keys != nullptr;
        qCCritical(lcHotkeyController) << "Global key events unavailable — Ctrl+Super global chord will not fire "
                                          "(no X11 display or no XInput 2).";
        refreshStatus();
        return;
    }
    m_monitoringFailed = false;
    m_monitorConnections.append(connect(m_keys, &KeyEventSource::modifiersChanged, this,
                                        [this](quint32 flags) { handleFlagsChanged(flags & chordMask); }));
    m_monitorConnections.append(
        connect(m_keys, &KeyEventSource::keyPressed, this, [this](quint32) { cancelPendingArm(); }));
    // The chord follows the keys as they are now: monitors installed while the user holds Ctrl+Super
    // (the window's activation refreshes them, often at that very press) arm as a press would.
    m_prevFlags = 0;
    if (const quint32 held = m_keys->currentModifiers() & chordMask)
        handleFlagsChanged(held);
    refreshStatus();
}

void HotkeyController::removeChordMonitors()
{
    if (m_pendingStartTask)
        m_pendingStartTask->cancel();
    m_pendingStartTask.reset();
    ++m_armGeneration;
    const bool owned = std::exchange(m_chordOwnsTake, false);
    if (owned) {
        qCInfo(lcHotkeyController) << "removeChordMonitors: chord recording still in flight — stopping before teardown";
        if (coordinator.stopAndProcess)
            coordinator.stopAndProcess();
    }
    m_prevFlags = 0;
    for (const QMetaObject::Connection &connection : std::as_const(m_monitorConnections))
        disconnect(connection);
    m_monitorConnections.clear();
    if (m_monitorsInstalled && m_keys)
        m_keys->stopMonitoring();
    m_monitorsInstalled = false;
    qCInfo(lcHotkeyController) << "Removed Ctrl+Super push-to-talk monitors";
}

void HotkeyController::cancelPendingArm()
{
    if (m_pendingStartTask)
        m_pendingStartTask->cancel();
    m_pendingStartTask.reset();
    ++m_armGeneration;
}

HotkeyController::ChordAction HotkeyController::classify(quint32 flags, quint32 previous, bool chordOwnsTake)
{
    if (flags == chord && previous != chord && !chordOwnsTake)
        return ChordAction::arm;
    if (holdsChord(previous) && !holdsChord(flags))
        return ChordAction::release;
    return ChordAction::none;
}

void HotkeyController::handleFlagsChanged(quint32 flags)
{
    const ChordAction action = classify(flags, m_prevFlags, m_chordOwnsTake);
    m_prevFlags = flags;
    qCDebug(lcHotkeyController, "flagsChanged observed=%u action=%s", flags, actionName(action));
    switch (action) {
    case ChordAction::none:
        return;
    case ChordAction::release: {
        if (m_pendingStartTask)
            m_pendingStartTask->cancel();
        m_pendingStartTask.reset();
        ++m_armGeneration;
        if (coordinator.setPushToTalk)
            coordinator.setPushToTalk(false);
        if (std::exchange(m_chordOwnsTake, false)) {
            qCInfo(lcHotkeyController) << "Ctrl+Super released — stopping & processing (chord owned the take)";
            if (coordinator.stopAndProcess)
                coordinator.stopAndProcess();
        }
        return;
    }
    case ChordAction::arm:
        break;
    }
    if (micStatusProvider && micStatusProvider() == MicrophonePermissionStatus::notDetermined) {
        qCInfo(lcHotkeyController)
            << "Ctrl+Super pressed but mic permission .notDetermined — surfacing prompt instead of arming";
        if (!m_notDeterminedPromptShown) {
            m_notDeterminedPromptShown = true;
            if (showMicrophonePrompt)
                showMicrophonePrompt();
        }
        return;
    }
    m_notDeterminedPromptShown = false;
    qCInfo(lcHotkeyController) << "Ctrl+Super pressed — arming push-to-talk in 150ms";
    if (m_pendingStartTask)
        m_pendingStartTask->cancel();
    const int generation = m_armGeneration;
    QPointer<HotkeyController> guard(this);
    SleepFunction wait = sleep;
    m_pendingStartTask = MainTask::launch([guard, wait, generation](MainTaskHandle self) -> QCoro::Task<void> {
        {
            auto sleeping = wait(armDelay, self->token());
            co_await sleeping;
        }
        if (guard)
            guard->armTimerFired(generation, self);
    });
}

void HotkeyController::armTimerFired(int generation, const MainTaskHandle &task)
{
    if (task && task->isCancelled())
        return;
    if (m_armGeneration != generation) {
        qCInfo(lcHotkeyController) << "Ctrl+Super arm fired but chord was released during arm window — not starting";
        return;
    }
    m_pendingStartTask.reset();
    if ((coordinator.isRecording && coordinator.isRecording()) ||
        (coordinator.isProcessing && coordinator.isProcessing()))
        return;
    qCInfo(lcHotkeyController) << "Ctrl+Super held past arm delay — starting dictation";
    const bool started = coordinator.start ? coordinator.start() : false;
    m_chordOwnsTake = started;
    if (coordinator.setPushToTalk)
        coordinator.setPushToTalk(started);
}

void HotkeyController::refreshAfterActivation()
{
    if (m_chordOwnsTake && m_keys && !holdsChord(m_keys->currentModifiers())) {
        if (coordinator.isRecording && coordinator.isRecording()) {
            qCInfo(lcHotkeyController) << "Recovery: chord recording in flight but modifiers no longer held — "
                                          "stopping (dropped key-up watchdog)";
            m_chordOwnsTake = false;
            m_prevFlags = 0;
            if (coordinator.stopAndProcess)
                coordinator.stopAndProcess();
            return;
        }
        if (!(coordinator.isProcessing && coordinator.isProcessing())) {
            qCInfo(lcHotkeyController) << "Recovery: chord take flags stuck with no live recording — clearing";
            m_chordOwnsTake = false;
            m_prevFlags = 0;
        }
    }
    bool busy = m_pendingStartTask || m_chordOwnsTake;
    if (!busy)
        busy = coordinator.isRecording && coordinator.isRecording();
    if (m_settings.pushToTalkEnabled() && !busy) {
        removeChordMonitors();
        installChordMonitors();
        qCInfo(lcHotkeyController) << "Refreshed Ctrl+Super monitors (recovery)";
    }
}

void HotkeyController::handleWake()
{
    if (!m_chordOwnsTake)
        m_prevFlags = 0;
    refreshAfterActivation();
}

void HotkeyController::unregisterAll()
{
    removeChordMonitors();
    disconnect(m_pushToTalkObservation);
    if (m_shortcuts) {
        m_shortcuts->removeAllHandlers(toggleDictationShortcutName);
        disconnect(m_shortcuts, &KeyboardShortcuts::shortcutChanged, this, nullptr);
    }
    m_registered = false;
    qCInfo(lcHotkeyController) << "Unregistered all hotkey monitors";
}

} // namespace quorvel
