/*
 * Delivers a finished text to another window through the clipboard and a synthetic paste chord. An
 * injection records the old clipboard, writes the text, then launches a coroutine that brings the
 * target to the front, confirms it and posts the keys that suit its window class. The pending task
 * handle and the saved snapshot are shared by both halves: while a task is pending, a further
 * injection cancels it and keeps the first snapshot. Each way out that ends without a posted chord
 * drops the snapshot and leaves the text on the clipboard.
 */
#include "SharedCore/coordinator/TextInjector.h"

#include "SharedCore/coordinator/CoordinatorLog.h"
#include "platform/input/DisplaySession.h"
#include "platform/input/X11KeySynthesizer.h"

#include <QCoreApplication>

namespace quorvel {

TextInjector::Environment TextInjector::Environment::system()
{
    Environment env;
    env.pasteboard = DisplaySession::pasteboard();
    env.keys = DisplaySession::keySynthesizer();
    env.workspace = Workspace::shared();
    env.isOwnApplication = [](const RunningApplication &app) {
        return app.processIdentifier == QCoreApplication::applicationPid();
    };
    env.sleep = sleepCancellable;
    env.pasteAtOnceWhenInFront = DisplaySession::detect() == DisplaySession::Kind::x11;
    return env;
}

TextInjector &TextInjector::shared()
{
    static TextInjector *instance = new TextInjector(Environment::system());
    return *instance;
}

// `pasteboard`, `workspace` and `sleep` are used without a check, so an environment has to supply
// them. `keys` and `isOwnApplication` may be empty.
TextInjector::TextInjector(Environment environment, QObject *parent)
    : QObject(parent)
    , m_env(std::move(environment))
{ }

TextInjector::~TextInjector()
{
    // The paste task ends at its next check without touching this object.
    cancelPendingPaste();
}

// The whole class name has to match, ignoring case; an unknown or missing class gets Ctrl+V. For
// example "org.kde.Konsole.desktop" is lowered, loses its last 8 characters and is found as
// "org.kde.konsole", which gives Ctrl+Shift+V.
PasteKeys TextInjector::pasteKeysFor(const std::optional<QString> &windowClass)
{
    if (!windowClass)
        return PasteKeys::ctrlV;
    // Their default translations paste the PRIMARY selection with Shift+Insert and bind nothing to
    // Ctrl+Shift+V.
    static const QStringList primaryPasting = {
        QStringLiteral("xterm"), QStringLiteral("uxterm"),       QStringLiteral("urxvt"),
        QStringLiteral("rxvt"),  QStringLiteral("rxvt-unicode"),
    };
    // Entries must be in lower case and without ".desktop", since they are compared with the name
    // after both have been normalised away.
    static const QStringList terminals = {
        QStringLiteral("gnome-terminal"),
        QStringLiteral("gnome-terminal-server"),
        QStringLiteral("org.gnome.console"),
        QStringLiteral("kgx"),
        QStringLiteral("konsole"),
        QStringLiteral("xfce4-terminal"),
        QStringLiteral("mate-terminal"),
        QStringLiteral("lxterminal"),
        QStringLiteral("qterminal"),
        QStringLiteral("tilix"),
        QStringLiteral("terminator"),
        QStringLiteral("alacritty"),
        QStringLiteral("kitty"),
        QStringLiteral("st"),
        QStringLiteral("st-256color"),
        QStringLiteral("foot"),
        QStringLiteral("org.wezfurlong.wezterm"),
        QStringLiteral("wezterm"),
        QStringLiteral("guake"),
        QStringLiteral("tilda"),
        QStringLiteral("terminology"),
        QStringLiteral("sakura"),
        QStringLiteral("yakuake"),
        QStringLiteral("cool-retro-term"),
        QStringLiteral("x-terminal-emulator"),
        QStringLiteral("blackbox"),
        QStringLiteral("com.raggesilver.blackbox"),
        QStringLiteral("ghostty"),
        QStringLiteral("com.mitchellh.ghostty"),
        // On Wayland the front window names its app id, the desktop file's name.
        QStringLiteral("org.kde.konsole"),
        QStringLiteral("org.kde.yakuake"),
        QStringLiteral("org.gnome.terminal"),
        QStringLiteral("org.gnome.ptyxis"),
        QStringLiteral("com.gexperts.tilix"),
        QStringLiteral("footclient"),
        QStringLiteral("org.codeberg.dnkl.foot"),
        QStringLiteral("org.xfce.terminal"),
        QStringLiteral("io.elementary.terminal"),
        QStringLiteral("org.contourterminal.contour"),
        QStringLiteral("contour"),
    };
    QString name = windowClass->toLower();
    // KWin may name the desktop file itself.
    if (name.endsWith(QLatin1String(".desktop")))
        name.chop(8);
    if (primaryPasting.contains(name))
        return PasteKeys::shiftInsert;
    return terminals.contains(name) ? PasteKeys::ctrlShiftV : PasteKeys::ctrlV;
}

bool TextInjector::isAccessibilityTrusted(bool)
{
    return m_env.keys && m_env.keys->isAvailable();
}

quint32 TextInjector::keyCodeForV()
{
    return m_env.keys ? m_env.keys->keyCodeForV() : X11KeySynthesizer::fallbackKeyCodeForV;
}

TextInjector::Snapshot TextInjector::snapshotPasteboard()
{
    Snapshot snapshot;
    bool complete = true;
    // An incomplete read that brought no representation still yields one item with an empty list,
    // so it stays distinct from an empty clipboard, which yields no items.
    const QList<Pasteboard::Representation> representations = m_env.pasteboard->contents(&complete);
    // The X11 clipboard holds one item; an empty clipboard is an empty, complete snapshot.
    if (!representations.isEmpty() || !complete)
        snapshot.items.append(Snapshot::Item{representations});
    snapshot.isComplete = complete;
    return snapshot;
}

void TextInjector::setFailed(bool value)
{
    m_lastInjectionFailed = value;
    Q_EMIT lastInjectionFailedChanged(value);
}

void TextInjector::setAccessibilityDenied(bool value)
{
    m_lastInjectionAccessibilityDenied = value;
    Q_EMIT lastInjectionAccessibilityDeniedChanged(value);
}

// The flag's value carries no meaning, only its flip does: two fallbacks in a row go false, true,
// false. Observers have to react to the change rather than test for true.
void TextInjector::pulseClipboardOnly()
{
    m_lastInjectionWasClipboardOnly = !m_lastInjectionWasClipboardOnly;
    Q_EMIT lastInjectionWasClipboardOnlyChanged(m_lastInjectionWasClipboardOnly);
}

// Cancelling only marks the task; the coroutine notices at its next isCancelled check. The paste
// task also calls this on itself when it gives up, to clear the handle, and then returns at once.
void TextInjector::cancelPendingPaste()
{
    if (m_pendingRestoreTask)
        m_pendingRestoreTask->cancel();
    m_pendingRestoreTask.reset();
}

// The process id decides when both sides have one, so two windows of one process count as the same
// application. If either id is missing, the window ids are compared instead.
bool TextInjector::sameApplication(const RunningApplication &a, const RunningApplication &b) const
{
    if (a.processIdentifier > 0 && b.processIdentifier > 0)
        return a.processIdentifier == b.processIdentifier;
    return a.windowId == b.windowId;
}

void TextInjector::inject(const QString &text, const std::optional<RunningApplication> &target)
{
    if (text.isEmpty())
        return;
    if (!isAccessibilityTrusted(true)) {
        qCCritical(lcTextInjector) << "Accessibility not granted; placing text on clipboard for manual paste.";
        cancelPendingPaste();
        m_savedOriginal.reset();
        m_env.pasteboard->setText(text);
        setAccessibilityDenied(true);
        setFailed(true);
        return;
    }
    // If the clipboard held "a" and "b" is still being pasted when "c" arrives, a new snapshot
    // would record "b". Cancelling the task and keeping the old snapshot preserves "a".
    if (m_pendingRestoreTask) {
        // The clipboard from before the earlier injection is still the one to remember.
        cancelPendingPaste();
    } else {
        // Has to come before setText, which replaces the contents being recorded.
        m_savedOriginal = snapshotPasteboard();
    }
    // Cleared before the launch, because a paste that fails at once sets the failed flag again
    // before this method returns.
    setFailed(false);
    setAccessibilityDenied(false);
    m_env.pasteboard->setText(text);
    // The condition stops at the first false part, so PRIMARY is overwritten only for windows that
    // paste from it.
    if (target && pasteKeysFor(target->bundleIdentifier) == PasteKeys::shiftInsert &&
        !m_env.pasteboard->setPrimaryText(text)) {
        // Shift+Insert would paste whatever PRIMARY held before: the text stays on the clipboard.
        m_savedOriginal.reset();
        qCInfo(lcTextInjector, "No PRIMARY selection for %s; delivering %ld characters via clipboard only.",
               qUtf8Printable(target->bundleIdentifier.value_or(QString())), long(text.size()));
        pulseClipboardOnly();
        return;
    }

    // An earlier paste was already cancelled above, so only the snapshot is left to drop.
    if (!target || (m_env.isOwnApplication && m_env.isOwnApplication(*target))) {
        m_savedOriginal.reset();
        qCInfo(lcTextInjector, "Injection target is Quorvel itself; delivering %ld characters via clipboard only.",
               long(text.size()));
        pulseClipboardOnly();
        return;
    }
    // The task can outlive this call while `text` and `target` refer to the caller's objects, so
    // it gets copies.
    const bool hasSnapshot = m_savedOriginal.has_value();
    const qsizetype characters = text.size();
    const RunningApplication app = *target;
    // The body can run to its end inside launch. Storing a finished handle would keep
    // hasPendingPaste true and make the next injection skip its snapshot.
    MainTaskHandle task = MainTask::launch([this, app, characters, hasSnapshot](MainTaskHandle self) {
        return pasteIntoTarget(self, app, characters, hasSnapshot);
    });
    // A target in front may have been pasted into, or have failed, before launch returned.
    if (!task->isFinished())
        m_pendingRestoreTask = task;
    qCInfo(lcTextInjector, "Injected %ld characters.", long(characters));
}

// The parameters are taken by value so that they live in the coroutine across its waits. After
// each wait isCancelled is tested before any member is touched, because the injector may have been
// destroyed meanwhile.
QCoro::Task<void> TextInjector::pasteIntoTarget(MainTaskHandle self, RunningApplication target, qsizetype characters,
                                                bool hasSnapshot)
{
    // Stays empty where pasting at once is not allowed, which leads to the activate-and-wait path.
    // A window id of 0 never counts as being in front.
    const std::optional<RunningApplication> before =
        m_env.pasteAtOnceWhenInFront ? m_env.workspace->frontmostApplication() : std::nullopt;
    // The very window, not only the application: another of its windows in front is activated.
    const bool inFront = before && target.windowId != 0 && before->windowId == target.windowId;
    if (!inFront) {
        m_env.workspace->activate(target);
        auto wait = m_env.sleep(activationDelay, self->token());
        co_await wait;
    }
    if (self->isCancelled())
        co_return;
    const std::optional<RunningApplication> front = inFront ? before : m_env.workspace->frontmostApplication();
    // An unknown front window does not stop the paste; a known one of another application does.
    // With a target of process 500, another window of process 500 passes, while one of process 600
    // leads to the clipboard fallback.
    if (m_env.workspace->isTerminated(target) || (front && !sameApplication(*front, target))) {
        qCCritical(lcTextInjector,
                   "Paste target not frontmost/terminated after activation; delivering %ld characters via clipboard "
                   "only.",
                   long(characters));
        // The handle and the snapshot are cleared before the signal goes out, so a slot that asks
        // sees no pending paste.
        cancelPendingPaste();
        m_savedOriginal.reset();
        pulseClipboardOnly();
        co_return;
    }
    if (self->isCancelled())
        co_return;
    if (!synthesizePaste(pasteKeysFor(target.bundleIdentifier))) {
        cancelPendingPaste();
        m_savedOriginal.reset();
        setFailed(true);
        co_return;
    }
    {
        // The task stays pending during this wait, by default 700 ms after the chord, so an
        // injection within it still counts as overlapping and keeps the first snapshot.
        auto wait = m_env.sleep(restoreDelay, self->token());
        co_await wait;
    }
    // Whoever cancelled has taken over the shared state: the handle may already belong to a newer
    // task, and resetting it here would lose that one.
    if (self->isCancelled())
        co_return;
    if (hasSnapshot)
        qCInfo(lcTextInjector) << "Declining clipboard restore; dictated text left on clipboard for manual Ctrl+V.";
    m_pendingRestoreTask.reset();
    m_savedOriginal.reset();
}

bool TextInjector::synthesizePaste(PasteKeys keys)
{
    if (!m_env.keys || !m_env.keys->postPasteKeys(keys)) {
        qCCritical(lcTextInjector) << "synthesizePaste: key event creation failed — auto-paste aborted; text is on "
                                      "clipboard for manual Ctrl+V";
        return false;
    }
    return true;
}

void TextInjector::deliverViaClipboard(const QString &text)
{
    if (text.isEmpty())
        return;
    // Has to precede setText: an earlier task still waiting for its target to come forward would
    // otherwise post its chord and paste this text there.
    cancelPendingPaste();
    m_savedOriginal.reset();
    m_env.pasteboard->setText(text);
    qCInfo(lcTextInjector, "Auto-paste off: delivered %ld characters via clipboard only.", long(text.size()));
    pulseClipboardOnly();
}

} // namespace quorvel
