#include "platform/input/DisplaySession.h"

namespace quorvel::DisplaySession {

Kind detect(const QProcessEnvironment &environment)
{
    const bool hasX = !environment.value(QStringLiteral("DISPLAY")).isEmpty();
    const bool wayland = !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty() ||
                         environment.value(QStringLiteral("XDG_SESSION_TYPE")) == QLatin1String("wayland");
    if (wayland)
        return hasX ? Kind::waylandWithX : Kind::waylandOnly;
    return hasX ? Kind::x11 : Kind::none;
}

Desktop detectDesktop(const QProcessEnvironment &environment)
{
    if (!environment.value(QStringLiteral("SWAYSOCK")).isEmpty())
        return Desktop::sway;
    if (!environment.value(QStringLiteral("HYPRLAND_INSTANCE_SIGNATURE")).isEmpty())
        return Desktop::hyprland;
    const QString desktops = environment.value(QStringLiteral("XDG_CURRENT_DESKTOP")).toLower();
    for (const QString &name : desktops.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (name == QLatin1String("gnome") || name == QLatin1String("ubuntu") || name == QLatin1String("unity"))
            return Desktop::gnome;
        if (name == QLatin1String("kde"))
            return Desktop::kde;
        if (name == QLatin1String("sway"))
            return Desktop::sway;
        if (name == QLatin1String("hyprland"))
            return Desktop::hyprland;
    }
    return Desktop::other;
}

std::optional<QString> statusMessage(Kind kind)
{
    switch (kind) {
    case Kind::x11:
        return std::nullopt;
    case Kind::waylandWithX:
    case Kind::waylandOnly: {
        const QString line = statusLine(activePaths());
        if (line.isEmpty())
            return std::nullopt;
        return line;
    }
    case Kind::none:
        return QStringLiteral("No display: push-to-talk, the toggle shortcut and auto-paste are unavailable. "
                              "Use the Start Dictation command; your text is put on the clipboard.");
    }
    return std::nullopt;
}

QString bindingInstructions(Desktop desktop)
{
    switch (desktop) {
    case Desktop::sway:
        // Without --no-repeat sway runs the command again for every repeat of a held key.
        return QStringLiteral("Add to your sway config: bindsym --no-repeat Mod4+Shift+d exec quorvel --toggle — "
                              "for hold-to-talk: bindsym --no-repeat Mod4+Control_L exec quorvel --start and "
                              "bindsym --release Mod4+Control_L exec quorvel --stop");
    case Desktop::hyprland:
        // Hyprland's bind runs once per press; only binde repeats.
        return QStringLiteral("Add to hyprland.conf: bind = SUPER SHIFT, D, exec, quorvel --toggle — for "
                              "hold-to-talk: bind = SUPER, Control_L, exec, quorvel --start and "
                              "bindr = SUPER, Control_L, exec, quorvel --stop");
    case Desktop::gnome:
        return QStringLiteral("In Settings → Keyboard → Keyboard Shortcuts → Custom Shortcuts, add a shortcut "
                              "with the command: quorvel --toggle");
    case Desktop::kde:
        return QStringLiteral("In System Settings → Shortcuts, add a command shortcut running: quorvel --toggle");
    case Desktop::other:
        break;
    }
    return QStringLiteral("Bind a key in your desktop's keyboard settings to the command: quorvel --toggle");
}

QString shortcutSettingsPlace(Desktop desktop)
{
    switch (desktop) {
    case Desktop::kde:
        return QStringLiteral("System Settings → Shortcuts, under “%1”").arg(QStringLiteral("quorvel"));
    case Desktop::gnome:
        return QStringLiteral("Settings → Keyboard → Keyboard Shortcuts");
    case Desktop::sway:
    case Desktop::hyprland:
    case Desktop::other:
        break;
    }
    return QStringLiteral("your desktop's shortcut settings");
}

QString statusLine(const Paths &paths)
{
    if (paths.kind == Kind::x11)
        return {};
    if (paths.kind == Kind::none)
        return *statusMessage(Kind::none);
    QString keys;
    switch (paths.keys) {
    case KeysPath::x11:
        break;
    case KeysPath::globalShortcutsPortal:
        // Said once the desktop answered and bound no key to the toggle.
        if (paths.toggleTrigger && paths.toggleTrigger->isEmpty())
            keys = QStringLiteral("Your desktop bound no key to start or stop dictation: give one in %1.")
                       .arg(shortcutSettingsPlace(paths.desktop));
        break;
    case KeysPath::desktopBindings:
    case KeysPath::none:
        keys = QStringLiteral("This desktop gives apps no global shortcuts. ") + bindingInstructions(paths.desktop) +
               QStringLiteral(".");
        break;
    }
    QString paste;
    if (paths.paste == PastePath::clipboardOnly)
        paste = paths.xwayland ? QStringLiteral("Auto-paste reaches only X11 windows here; elsewhere your text is on "
                                                "the clipboard — press Ctrl+V to paste.")
                               : QStringLiteral("This desktop lets no app type the paste keys; your text is on the "
                                                "clipboard — press Ctrl+V to paste.");
    if (keys.isEmpty())
        return paste;
    if (paste.isEmpty())
        return keys;
    return keys + QLatin1Char(' ') + paste;
}

} // namespace quorvel::DisplaySession
