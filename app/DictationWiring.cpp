#include "app/DictationWiring.h"

#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/coordinator/DictationCoordinator.h"
#include "SharedCore/coordinator/HotkeyController.h"
#include "SharedCore/coordinator/TextInjector.h"
#include "SharedCore/coordinator/ToggleShortcutHint.h"
#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/ParakeetToolkitSetup.h"
#include "SharedCore/engines/WhisperCheckpoints.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/hud/NotchHUDController.h"
#include "SharedCore/pipeline/DictationPipeline.h"
#include "SharedCore/settings/DeferredModelReload.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "SharedCore/settingsui/SettingsViewModel.h"
#include "app/AppShell.h"
#include "app/PipelineLongSessionServices.h"
#include "app/PipelineSpeakerBackfill.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/hub/ModelHub.h"
#include "platform/input/DisplaySession.h"
#include "platform/input/KeyboardShortcuts.h"
#include "platform/speech/LinuxDiarizerToolkit.h"
#include "platform/system/SleepWatcher.h"

#include <QApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QLoggingCategory>

namespace quorvel {

Q_LOGGING_CATEGORY(lcDictationWiring, "com.quorvel.QuorvelApp.DictationWiring", QtInfoMsg)

void wireDictation(std::function<DictationPipelineDriving &()> pipeline, SpeakerBackfillSource *backfill)
{
    DictationCoordinator::setDefaultPipeline(std::move(pipeline));
    DictationCoordinator &coordinator = DictationCoordinator::shared();
    coordinator.speakerBackfillSource = backfill;
    // A Wayland desktop that lets no app send the paste keys: the text goes to the clipboard with
    // the clipboard-only notice ("press Ctrl+V"), not an error about missing paste permission.
    // The text of the latest paste, for the notice when its keys turn out to have gone nowhere.
    static QString lastPasted;
    coordinator.injectText = [inject = coordinator.injectText](const QString &text,
                                                               const std::optional<RunningApplication> &target) {
        if (DisplaySession::pastesByHandOnly()) {
            qCInfo(lcDictationWiring) << "No paste keys on this desktop now; the text is left on the clipboard";
            DictationCoordinator::shared().copyTextToClipboard(text);
            return;
        }
        lastPasted = text;
        inject(text, target);
    };
    // The portal refused the keys or left the bus after they were handed over: that paste went
    // nowhere, so the clipboard-only notice is shown for it (the text is on the clipboard already).
    DisplaySession::whenPasteKeysLost(&coordinator, [] {
        qCWarning(lcDictationWiring) << "The paste keys went nowhere; the text is left on the clipboard";
        if (!lastPasted.isEmpty())
            DictationCoordinator::shared().copyTextToClipboard(lastPasted);
    });

    HotkeyController &hotkeys = HotkeyController::shared();
    hotkeys.registerHotkeys();
    // Where the desktop binds the keys, the hints show what it answered.
    DisplaySession::whenShortcutsChange(&hotkeys, [] { ToggleShortcutHint::shared().refresh(); });
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &hotkeys, [&hotkeys](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            hotkeys.refreshAfterActivation();
    });
    // After a suspend a chord's key-up may never have arrived: the wake stops such a take and
    // reinstalls the chord monitors.
    static auto *sleepWatcher = new SleepWatcher(&hotkeys);
    QObject::connect(sleepWatcher, &SleepWatcher::didWake, &hotkeys, &HotkeyController::handleWake);
    hotkeys.showMicrophonePrompt = [] {
        // On Linux the only unanswered microphone question is a missing input device. Said where
        // errors show, as the toggle shortcut says it: a dialog would take the focus from the
        // window the user is about to dictate into.
        DictationCoordinator::shared().reportMissingMicrophone();
    };
    const auto logStatus = [&hotkeys] {
        if (!hotkeys.statusMessage().isEmpty())
            qCWarning(lcDictationWiring).noquote() << hotkeys.statusMessage();
    };
    QObject::connect(&hotkeys, &HotkeyController::statusMessageChanged, &hotkeys, logStatus);
    logStatus();

    // A crash or a kill must not lose the user's words either: a take that an earlier run left in
    // the spool folder is offered like one kept at quit. Swept here, before any screen lists the
    // kept sessions.
    AudioEngine::setLeftoverTakeKeeper(
        [](const QString &file) { return DictationCoordinator::shared().keepLeftoverTake(file); });
    AudioEngine::sweepOrphanedSpoolFiles();

    // Quitting (the tray's Quit, a signal, a logout) must not lose the user's words: a take still
    // recording or transcribing is kept for the next launch to offer, and a history write that
    // failed is tried once more, its entries kept off the full disk for the next launch when it
    // fails again. A session manager that ends the session asks first, and another application
    // may still cancel the logout: the take goes on, kept where a kill cannot lose it.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, qApp, [] {
        DictationCoordinator::shared().secureTakeForSessionEnd();
        TranscriptHistory::shared().saveIfPending();
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] {
        DictationCoordinator::shared().keepUnfinishedTakeForRecovery();
        TranscriptHistory::shared().saveBeforeQuit(TranscriptHistory::unsavedCopyFolders());
    });
}

namespace {
std::shared_ptr<speech::LinuxWhisperToolkit> &whisperToolkit()
{
    static std::shared_ptr<speech::LinuxWhisperToolkit> toolkit;
    return toolkit;
}
} // namespace

void performCommandLineAction(SingleInstance::Action action)
{
    DictationCoordinator &coordinator = DictationCoordinator::shared();
    qCInfo(lcDictationWiring) << "Command-line action" << SingleInstance::verb(action) << "recording"
                              << coordinator.isRecording() << "processing" << coordinator.isProcessing();
    switch (action) {
    case SingleInstance::Action::activate:
        return;
    case SingleInstance::Action::toggle:
        coordinator.toggleRecording();
        return;
    case SingleInstance::Action::start:
        if (!coordinator.isRecording() && !coordinator.isProcessing())
            coordinator.start();
        return;
    case SingleInstance::Action::stop:
        if (coordinator.isRecording())
            coordinator.requestStop();
        return;
    case SingleInstance::Action::cancel:
        if (coordinator.isRecording())
            coordinator.cancelRecording();
        else if (coordinator.isProcessing())
            coordinator.cancelProcessing();
        return;
    }
}

void installPipelineDependencies()
{
    // The recognisers and the speaker diarizer on this machine, all on our own inference core.
    DictationPipeline::Dependencies dependencies;
    dependencies.speechToolkit = makeParakeetToolkit();
    whisperToolkit() = std::make_shared<speech::LinuxWhisperToolkit>(linuxWhisperToolkitSettings());
    dependencies.whisperToolkit = whisperToolkit();
    dependencies.diarizerToolkit = std::make_shared<speech::LinuxDiarizerToolkit>();
    DictationPipeline::setSharedDependencies(std::move(dependencies));
}

namespace {
/// The toolkit that tells where Parakeet's set is, before and besides the pipeline's own.
const std::shared_ptr<speech::ParakeetToolkit> &parakeetLookup()
{
    static const std::shared_ptr<speech::ParakeetToolkit> toolkit = makeParakeetToolkit();
    return toolkit;
}

/// The size of a model folder's files, each counted as what a link points at (the hub cache's
/// snapshots link into its blobs).
qint64 modelFilesSize(const QString &folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        total += QFileInfo(it.next()).size();
    return total;
}

/// The failure of the last setup when it was the speech model's.
std::optional<QString> speechSetupFailure()
{
    const auto *pipeline = dynamic_cast<const DictationPipeline *>(DictationPipelineHooks::shared());
    const QString network = errorDescription(DictationPipelineError::parakeetModelDownloadFailed, QString());
    const QString speechFailure = network.left(network.indexOf(u'\u2014'));
    if (const auto error = pipeline ? pipeline->initializationErrorMessage() : std::nullopt;
        error && error->startsWith(speechFailure))
        return error;
    return std::nullopt;
}

/// The speech model the settings choose, where it is on this computer and how its setup went.
SpeechModelInfo speechModelInfo()
{
    const VostrimaneSettings &settings = VostrimaneSettings::shared();
    SpeechModelInfo info;
    info.placeFolder = hub::cacheDirectory();
    const auto *pipeline = dynamic_cast<const DictationPipeline *>(DictationPipelineHooks::shared());
    info.failure = speechSetupFailure();
    info.settingUp = pipeline && pipeline->isSetupRunning() && !pipeline->isTranscriptionReady();
    const TranscriptionEngine engine =
        VostrimaneSettings::effectiveEngine(settings.transcriptionEngine(), settings.transcriptionLanguage());
    if (engine == TranscriptionEngine::parakeet) {
        info.name = QStringLiteral("Parakeet");
        const QString folder = parakeetLookup()->parakeetModelFolder();
        if (parakeetLookup()->modelsExist(folder))
            info.folder = folder;
    } else {
        info.name = QStringLiteral("Whisper ") + displayName(settings.whisperModel());
        if (whisperToolkit())
            for (const QString &identifier : modelIdentifierCandidates(settings.whisperModel()))
                if ((info.folder = whisperToolkit()->installedFolder(identifier)))
                    break;
    }
    if (info.folder)
        info.bytes = modelFilesSize(*info.folder);
    return info;
}

// What the settings window shows and drives of the dictation path.
void wireSettings(AppShell *shell)
{
    SettingsViewModel::setDefaultEnvironment([shell] {
        SettingsViewModel::Environment environment;
        environment.speechModel = speechModelInfo;
        environment.whisperCacheDirectory = [] { return whisperToolkit() ? whisperToolkit()->cacheRoot() : QString(); };
        environment.unloadWhisper = [] {
            QCoro::connect(DictationPipeline::shared().unloadWhisperModels(), qApp, [] {});
        };
        if (shell && shell->hud()) {
            NotchHUDController *hud = shell->hud();
            environment.hudAnchor = [hud] { return int(hud->currentAnchor()); };
            environment.chooseHudAnchor = [hud](int anchor) {
                hud->persistAnchor(NotchHUDAnchor(anchor));
                hud->relayoutPanels();
            };
            environment.resetHudAnchor = [hud] { hud->resetAnchor(); };
        }
        environment.isBusy = [] {
            const DictationCoordinator &coordinator = DictationCoordinator::shared();
            return coordinator.isRecording() || coordinator.isProcessing();
        };
        environment.busy = DeferredModelReload::busyPublisher(&DictationCoordinator::shared());
        environment.toggleDictation = [] { DictationCoordinator::shared().toggleRecording(); };
        environment.xtestUsable = [] {
            return std::optional<bool>(TextInjector::shared().isAccessibilityTrusted(false));
        };
        environment.displaySession = [] {
            switch (DisplaySession::detect()) {
            case DisplaySession::Kind::x11:
                return SettingsRules::DisplaySession::x11;
            case DisplaySession::Kind::waylandWithX:
                return SettingsRules::DisplaySession::waylandWithX;
            case DisplaySession::Kind::waylandOnly:
            case DisplaySession::Kind::none:
                break;
            }
            return SettingsRules::DisplaySession::none;
        };
        environment.waylandPaths = []() -> std::optional<SettingsRules::WaylandPaths> {
            const DisplaySession::Paths paths = DisplaySession::activePaths();
            if (paths.kind != DisplaySession::Kind::waylandWithX && paths.kind != DisplaySession::Kind::waylandOnly)
                return std::nullopt;
            SettingsRules::WaylandPaths wayland;
            wayland.portalShortcuts = paths.keys == DisplaySession::KeysPath::globalShortcutsPortal;
            wayland.bindingLine = DisplaySession::bindingInstructions(paths.desktop);
            wayland.toggleTrigger = paths.toggleTrigger;
            wayland.pushToTalkTrigger = paths.pushToTalkTrigger;
            wayland.shortcutSettings = DisplaySession::shortcutSettingsPlace(paths.desktop);
            wayland.canConfigure = paths.canConfigureShortcuts;
            wayland.xwayland = paths.xwayland;
            wayland.pasteAsksEveryStart = paths.pasteAsksEveryStart;
            wayland.frontWindowUnknown = paths.frontWindowUnknown;
            // sway runs its own bindsym lines; without X11 windows a grab reaches nothing.
            wayland.bindingOnly = paths.keys == DisplaySession::KeysPath::desktopBindings &&
                                  (paths.desktop == DisplaySession::Desktop::sway || !paths.xwayland);
            switch (paths.paste) {
            case DisplaySession::PastePath::remoteDesktopPortal:
                wayland.paste = SettingsRules::WaylandPaths::Paste::remoteDesktopPortal;
                break;
            case DisplaySession::PastePath::virtualKeyboard:
                wayland.paste = SettingsRules::WaylandPaths::Paste::virtualKeyboard;
                break;
            case DisplaySession::PastePath::x11:
            case DisplaySession::PastePath::clipboardOnly:
                wayland.paste = SettingsRules::WaylandPaths::Paste::clipboardOnly;
                break;
            }
            return wayland;
        };
        environment.configureDesktopShortcuts = [] { return DisplaySession::configureShortcuts(); };
        environment.toggleShortcutStored = [] {
            // The recorder wrote the standard suite; the key layer takes it from there and grabs it.
            const QString &name = HotkeyController::toggleDictationShortcutName;
            if (KeyboardShortcuts *shortcuts = HotkeyController::shared().shortcuts()) {
                const auto stored = UserDefaults::standard().string(name);
                if (!stored)
                    shortcuts->reset(name);
                else
                    shortcuts->setShortcut(name,
                                           stored->isEmpty() ? std::nullopt : KeyCombination::fromStorage(*stored));
            }
            ToggleShortcutHint::shared().refresh();
        };
        environment.latinKeyFor = [](quint32 nativeScanCode) -> int {
            KeyboardShortcuts *shortcuts = HotkeyController::shared().shortcuts();
            const quint32 keysym = shortcuts ? shortcuts->latinKeysymFor(nativeScanCode) : 0;
            // Latin letters and digits: the keysym is the character, Qt's key its capital.
            return keysym != 0 ? int(QChar(char16_t(keysym)).toUpper().unicode()) : 0;
        };
        return environment;
    });
}
} // namespace

void wireDictation(AppShell *shell)
{
    wireSettings(shell);
    installPipelineDependencies();
    DictationPipeline &pipeline = DictationPipeline::shared();
    // A change of engine, Whisper size, language or tier in Settings loads the models again, at
    // once or after the running dictation; a new choice clears an earlier refinement switch-off.
    // A switch that could not load keeps the recogniser that works; the reload reports why, and
    // which one is in use, as its failure.
    DeferredModelReload::setSharedReload([]() -> QCoro::Task<void> {
        VostrimaneSettings::shared().setGemmaDisabledReason(std::nullopt);
        co_await DictationPipeline::shared().initialize(VostrimaneSettings::shared().gemmaEnabled());
        if (const std::optional<QString> failure = DictationPipeline::shared().takeEngineSwitchFailure())
            throw std::runtime_error(failure->toStdString());
    });
    // The pipeline refuses outside refinements while a dictation records or processes.
    pipeline.setCoordinatorActivityProbe([] {
        const DictationCoordinator &coordinator = DictationCoordinator::shared();
        return coordinator.isRecording() || coordinator.isProcessing();
    });
    static auto *backfill = new PipelineSpeakerBackfill(pipeline, TranscriptHistory::shared());
    wireDictation([]() -> DictationPipelineDriving & { return DictationPipeline::shared(); }, backfill);
    // Long sessions reach the concrete pipeline through one adapter.
    static auto *longSessions = new PipelineLongSessionServices(pipeline);
    DictationCoordinator &coordinator = DictationCoordinator::shared();
    coordinator.longSessionServicesOverride = longSessions;
    coordinator.finalPassOverride = longSessions;
    coordinator.recoveryRefinerOverride = longSessions;
    if (shell)
        shell->setDictationSources(&DictationCoordinator::shared(), &pipeline, &TextInjector::shared(),
                                   &AudioEngine::shared());
}

PermissionsEnvironment firstRunEnvironment()
{
    PermissionsEnvironment environment = PermissionsEnvironment::system();
    // The speech model as the pipeline's setup has it, so the window never calls a machine without
    // one ready to dictate.
    environment.speechModelStatus = [] {
        // The window opens before the pipeline is made with its engines: it is never made here.
        const auto *pipeline = dynamic_cast<const DictationPipeline *>(DictationPipelineHooks::shared());
        if (pipeline && pipeline->isTranscriptionReady())
            return SpeechModelStatus{};
        if (pipeline && pipeline->modelDownloadInProgress())
            return SpeechModelStatus{SpeechModelStatus::State::downloading, pipeline->parakeetDownloadFraction(), {}};
        // A failure to set a speech model up (other failures, such as a setup begun before the
        // engines were wired, say nothing about the model).
        if (const auto error = speechSetupFailure())
            return SpeechModelStatus{SpeechModelStatus::State::failed, std::nullopt, *error};
        // Before the setup runs: whether the default engine's set is on disk (or in the hub cache).
        if (VostrimaneSettings::shared().transcriptionEngine() == TranscriptionEngine::parakeet) {
            const auto &toolkit = parakeetLookup();
            if (!toolkit->modelsExist(toolkit->parakeetModelFolder()))
                return SpeechModelStatus{SpeechModelStatus::State::missing, std::nullopt, {}};
        }
        return SpeechModelStatus{};
    };
    environment.retrySpeechModel = [] {
        [](bool refine) -> QCoro::Task<void> {
            try {
                co_await DictationPipeline::shared().initialize(refine);
            } catch (...) {
                // The failure is the pipeline's to show; the window reads it back.
            }
        }(VostrimaneSettings::shared().gemmaEnabled());
    };
    environment.shortcutDescription = [] {
        const ToggleShortcutHint &hint = ToggleShortcutHint::shared();
        return hint.hasShortcut() ? hint.description() : QString();
    };
    return environment;
}

} // namespace quorvel
