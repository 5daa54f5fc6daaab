#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace quorvel {

class KeyEventSource;
class KeySynthesizer;
class Pasteboard;

/// What kind of graphical session the application runs in, as far as global keys and synthetic
/// paste care, and which way each of them takes in it: X11 grabs and XTest; on Wayland the
/// desktop's portals, the wlroots protocols, the desktop's own key bindings running
/// `quorvel --toggle`, or the clipboard alone. The system's layers are chosen here, at run time.
namespace DisplaySession {

enum class Kind { x11, waylandWithX, waylandOnly, none };
/// The desktop, for the key-binding line it needs.
enum class Desktop { gnome, kde, sway, hyprland, other };

/// How global keys reach the application.
enum class KeysPath { x11, globalShortcutsPortal, desktopBindings, none };
/// How the paste keys are sent (right now: a portal still waiting for the user counts as none).
enum class PastePath { x11, remoteDesktopPortal, virtualKeyboard, clipboardOnly };
/// Where the text is put.
enum class ClipboardPath { toolkit, dataControl };

struct Paths {
    Kind kind = Kind::x11;
    Desktop desktop = Desktop::other;
    KeysPath keys = KeysPath::x11;
    PastePath paste = PastePath::x11;
    ClipboardPath clipboard = ClipboardPath::toolkit;
    /// X11 windows of a Wayland session still take the X11 keys and paste.
    bool xwayland = false;
    /// Through the shortcuts portal, once the desktop answered: its text for the keys of the
    /// toggle shortcut and of push-to-talk, empty when it bound that one to no key.
    std::optional<QString> toggleTrigger;
    std::optional<QString> pushToTalkTrigger;
    /// The portal has its own dialog for changing the shortcuts' keys.
    bool canConfigureShortcuts = false;
    /// The remote desktop portal keeps no permission: its dialog comes back at every start.
    bool pasteAsksEveryStart = false;
    /// The desktop was asked who is in front and gives no answer: terminals get plain Ctrl+V.
    bool frontWindowUnknown = false;
    bool operator==(const Paths &) const = default;
};

Kind detect(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
Desktop detectDesktop(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
/// The one status line for the session; none when everything works.
std::optional<QString> statusMessage(Kind kind);

/// The ways the layers opened below take now.
Paths activePaths();
/// One plain line: what works and what the user can do; empty when everything works.
QString statusLine(const Paths &paths);
/// The line to add to the desktop's key bindings so a key runs `quorvel --toggle` (and, where
/// the desktop can bind a release, hold-to-talk with --start/--stop).
QString bindingInstructions(Desktop desktop);

/// Where the user changes the desktop's global shortcuts, Quorvel's among them.
QString shortcutSettingsPlace(Desktop desktop);

/// The clipboard: data-control on a Wayland compositor that offers it, else the toolkit's.
std::shared_ptr<Pasteboard> pasteboard();
/// The paste keys: on Wayland the RemoteDesktop portal, then the virtual keyboard, then XTest
/// while an X11 window is in front; on X11 XTest. None without any display.
std::shared_ptr<KeySynthesizer> keySynthesizer();
/// Global keys: X11 raw events and grabs; on Wayland the GlobalShortcuts portal, else X11
/// (which sees X11 windows only). Null when nothing can see keys. Opened once; owned by the caller.
KeyEventSource *openKeyEventSource(QObject *parent = nullptr);
/// Runs `handler` (on `context`'s thread) whenever the desktop's answer about the shortcuts changes.
void whenShortcutsChange(QObject *context, std::function<void()> handler);
/// Where the desktop, not Quorvel, decides which key toggles a dictation (Wayland): its text for
/// that key, or empty while no key runs it. None where the stored combination is grabbed as it is.
std::optional<QString> desktopToggleKey();
/// The same for the push-to-talk chord, where the desktop's shortcuts portal decides it.
std::optional<QString> desktopHoldKey();
/// Runs `handler` when keys of a paste reported as sent went nowhere (the portal refused them or
/// left the bus): the text is on the clipboard only.
void whenPasteKeysLost(QObject *context, std::function<void()> handler);
/// Opens the desktop's own dialog for Quorvel's global shortcuts (the GlobalShortcuts portal);
/// false where shortcuts are not the portal's.
bool configureShortcuts();
/// On Wayland, no way to send the paste keys works right now: the text is for the user to paste.
bool pastesByHandOnly();

} // namespace DisplaySession

} // namespace quorvel
