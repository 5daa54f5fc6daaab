#pragma once

#include "platform/input/KeyCombination.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace quorvel {

/// The display text of the toggle shortcut, so that every place that tells the user how to start
/// a dictation shows the combination actually registered. After the user cleared the shortcut
/// there is none to show: `hasShortcut` is false, `description` empty, and the hints fall back to
/// push-to-talk.
class ToggleShortcutHint : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString description READ description NOTIFY descriptionChanged)
    Q_PROPERTY(bool hasShortcut READ hasShortcut NOTIFY descriptionChanged)

public:
    static inline const QString defaultDescription = QStringLiteral("Super+Shift+D");

    /// Over the shared hotkey controller's toggle shortcut; created on first use.
    static ToggleShortcutHint &shared();
    /// `lookup` answers the combination in force (none when cleared). `desktopKey`, where the
    /// desktop rather than Quorvel decides the key (Wayland), answers the desktop's text for it,
    /// empty while no key runs the toggle; none where the stored combination is grabbed as it is.
    /// `desktopHoldKey` answers the same for the push-to-talk chord (Ctrl+Super where none).
    explicit ToggleShortcutHint(std::function<std::optional<KeyCombination>()> lookup,
                                std::function<std::optional<QString>()> desktopKey = {},
                                std::function<std::optional<QString>()> desktopHoldKey = {}, QObject *parent = nullptr);

    /// Reads the combination again; every call publishes, also an unchanged text.
    Q_INVOKABLE void refresh();

    QString description() const { return m_description; }
    bool hasShortcut() const { return m_hasShortcut; }
    /// The keys held for push-to-talk: "Ctrl+Super", or the desktop's own; empty when the desktop
    /// bound none.
    QString holdDescription() const { return m_holdDescription; }
    /// The menu's line: "Hold Ctrl+Super or use …", "Use …" without push-to-talk, the
    /// push-to-talk hint when no shortcut is set, and empty when neither works.
    QString menuHint(bool pushToTalkEnabled) const;

Q_SIGNALS:
    void descriptionChanged();

private:
    std::function<std::optional<KeyCombination>()> m_lookup;
    std::function<std::optional<QString>()> m_desktopKey;
    std::function<std::optional<QString>()> m_desktopHoldKey;
    QString m_holdDescription = QStringLiteral("Ctrl+Super");
    QString m_description = defaultDescription;
    bool m_hasShortcut = true;
};

} // namespace quorvel
