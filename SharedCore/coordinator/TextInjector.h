#pragma once

#include "SharedCore/coordinator/MainTask.h"
#include "platform/input/KeySynthesizer.h"
#include "platform/input/Pasteboard.h"
#include "platform/workspace/Workspace.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

/// Puts a finished text into the window that was in front when the dictation started: the text
/// always goes on the clipboard first; when it may paste, the target is activated, confirmed in
/// front 80 ms later and sent the paste chord (Ctrl+V, Ctrl+Shift+V for terminals); a target
/// still in front where that is safe (pasteAtOnceWhenInFront) gets the chord at once. Whenever it
/// cannot paste the text stays on the clipboard and one of three published flags says why.
/// Main thread only.
class TextInjector : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool lastInjectionFailed READ lastInjectionFailed NOTIFY lastInjectionFailedChanged)
    Q_PROPERTY(bool lastInjectionAccessibilityDenied READ lastInjectionAccessibilityDenied NOTIFY
                   lastInjectionAccessibilityDeniedChanged)
    Q_PROPERTY(bool lastInjectionWasClipboardOnly READ lastInjectionWasClipboardOnly NOTIFY
                   lastInjectionWasClipboardOnlyChanged)

public:
    /// The clipboard as it was before a run of overlapping injections. Kept, never written back.
    struct Snapshot {
        struct Item {
            QList<Pasteboard::Representation> representations;
            bool operator==(const Item &) const = default;
        };
        QList<Item> items;
        bool isComplete = true;
        bool operator==(const Snapshot &) const = default;
    };

    struct Environment {
        std::shared_ptr<Pasteboard> pasteboard;
        /// None when synthetic keys are impossible (no display): never trusted.
        std::shared_ptr<KeySynthesizer> keys;
        std::shared_ptr<Workspace> workspace;
        /// The target is this application itself (its text would paste into our own window).
        std::function<bool(const RunningApplication &)> isOwnApplication;
        SleepFunction sleep;
        /// A target whose window is still the one in front is sent the chord at once, without
        /// activating it and waiting. Only where nothing else needs the wait: on X11 the
        /// clipboard is ours when setText returns and the key synthesizer lets go of held
        /// modifiers itself. On Wayland the paste keys and an XWayland window's selection go
        /// through the compositor, which the wait leaves time to settle.
        bool pasteAtOnceWhenInFront = false;

        static Environment system();
    };

    static constexpr std::chrono::nanoseconds activationDelay{80'000'000};

    /// Created on first use over the system's clipboard, keys and windows; never torn down.
    static TextInjector &shared();
    explicit TextInjector(Environment environment, QObject *parent = nullptr);
    ~TextInjector() override;

    /// How long the paste task waits after the paste chord before it ends.
    std::chrono::nanoseconds restoreDelay{700'000'000};

    void inject(const QString &text, const std::optional<RunningApplication> &target);
    void deliverViaClipboard(const QString &text);
    /// Synthetic keys reach other windows. `prompt` has nothing to show on this system: X11
    /// either offers the test extension or it does not.
    bool isAccessibilityTrusted(bool prompt);
    /// The key code posted as V.
    quint32 keyCodeForV();

    /// The keys the window class pastes with by default: Shift+Insert (PRIMARY) in xterm and rxvt,
    /// Ctrl+Shift+V in other terminal emulators (Ctrl+V is a literal there), Ctrl+V elsewhere.
    static PasteKeys pasteKeysFor(const std::optional<QString> &windowClass);

    bool lastInjectionFailed() const { return m_lastInjectionFailed; }
    bool lastInjectionAccessibilityDenied() const { return m_lastInjectionAccessibilityDenied; }
    bool lastInjectionWasClipboardOnly() const { return m_lastInjectionWasClipboardOnly; }
    bool hasPendingPaste() const { return m_pendingRestoreTask != nullptr; }
    const std::optional<Snapshot> &savedOriginal() const { return m_savedOriginal; }

Q_SIGNALS:
    // Every assignment publishes, also one that does not change the value.
    void lastInjectionFailedChanged(bool value);
    void lastInjectionAccessibilityDeniedChanged(bool value);
    void lastInjectionWasClipboardOnlyChanged(bool value);

private:
    Snapshot snapshotPasteboard();
    QCoro::Task<void> pasteIntoTarget(MainTaskHandle self, RunningApplication target, qsizetype characters,
                                      bool hasSnapshot);
    bool synthesizePaste(PasteKeys keys);
    void cancelPendingPaste();
    void setFailed(bool value);
    void setAccessibilityDenied(bool value);
    void pulseClipboardOnly();
    bool sameApplication(const RunningApplication &a, const RunningApplication &b) const;

    Environment m_env;
    MainTaskHandle m_pendingRestoreTask;
    std::optional<Snapshot> m_savedOriginal;
    bool m_lastInjectionFailed = false;
    bool m_lastInjectionAccessibilityDenied = false;
    bool m_lastInjectionWasClipboardOnly = false;
};

} // namespace quorvel
