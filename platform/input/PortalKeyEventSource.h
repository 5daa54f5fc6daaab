#pragma once

#include "platform/input/KeyEventSource.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QList>
#include <QMap>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class QDBusServiceWatcher;

namespace quorvel {

/// Keys through the GlobalShortcuts portal (Plasma, GNOME 48 and later, Hyprland): the push-to-
/// talk chord and each grabbed combination are named shortcuts of one portal session, offered
/// with their default keys as the preferred triggers; the desktop decides which it binds and
/// says so in its answers, which `triggers()` keeps. Activated and Deactivated give press and
/// release, so the chord is reported as the modifiers going down and up, and hold-to-talk works.
///
/// Nothing here waits on the bus: the portal's version is asked asynchronously, and until it
/// answers the grabs are only remembered. When the portal offers no global shortcuts, everything
/// is handed to `fallback` (X11 grabs, which reach X11 windows), if there is one. When the portal
/// restarts, the session is made again; one that answers late, or comes onto the bus after the
/// start, is taken up when it does (leaving the fallback). Main thread only.
class PortalKeyEventSource : public KeyEventSource
{
    Q_OBJECT
public:
    enum class State { idle, probing, starting, bound, failed };
    Q_ENUM(State)

    static inline const QString pushToTalkId = QStringLiteral("push-to-talk");
    static inline const QString toggleId = QStringLiteral("toggle-dictation");
    /// The session's token: Plasma names the shortcuts' group after it.
    static inline const QString sessionToken = QStringLiteral("quorvel");

    PortalKeyEventSource(QDBusConnection bus, std::unique_ptr<KeyEventSource> fallback = nullptr,
                         QObject *parent = nullptr);
    ~PortalKeyEventSource() override;

    /// "CTRL+LOGO+SHIFT+d": a combination in the portal's trigger notation.
    static QString trigger(const KeyCombination &combination);

    bool startMonitoring() override;
    void stopMonitoring() override;
    bool isMonitoring() const override { return m_monitoring; }
    quint32 currentModifiers() override;
    bool grab(const KeyCombination &combination) override;
    void ungrab(const KeyCombination &combination) override;

    State state() const { return m_state; }
    /// The interface version the portal reported; 0 until it answered.
    uint version() const { return m_version; }
    /// What the desktop answered for each shortcut id: its text for the keys ("Meta+Shift+D"), or
    /// empty when it bound the shortcut to no key. Ids it did not list are missing.
    QMap<QString, QString> triggers() const { return m_triggers; }
    /// The desktop's answer for the toggle shortcut, whatever id it has now.
    QString toggleTrigger() const;
    /// The portal has a dialog of its own for changing the keys (interface version 2).
    bool canConfigure() const { return m_state == State::bound && m_version >= 2; }
    /// Opens that dialog; false when the session is not bound or the portal has none.
    bool configure();
    /// The portal offered nothing; the fallback source serves the keys.
    bool usesFallback() const { return m_useFallback; }

Q_SIGNALS:
    void stateChanged(quorvel::PortalKeyEventSource::State state);
    /// `triggers()` changed.
    void triggersChanged();

private Q_SLOTS:
    void onActivated(const QDBusObjectPath &session, const QString &id, qulonglong timestamp,
                     const QVariantMap &options);
    void onDeactivated(const QDBusObjectPath &session, const QString &id, qulonglong timestamp,
                       const QVariantMap &options);
    void onShortcutsChanged(const QDBusMessage &message);

private:
    struct Wanted {
        QString id;
        QString description;
        QString trigger;
    };
    void setState(State state);
    void ensureSession();
    void probe();
    void createSession();
    void closeSession(bool sendClose);
    void bind();
    void useFallback();
    void leaveFallback();
    void onOwnerChanged(const QString &oldOwner, const QString &newOwner);
    void takeTriggers(const QVariant &shortcuts);
    QList<Wanted> wanted() const;
    QStringList signature(const QList<Wanted> &shortcuts) const;
    QString idFor(const KeyCombination &combination) const;

    QDBusConnection m_bus;
    std::unique_ptr<KeyEventSource> m_fallback;
    QDBusServiceWatcher *m_watcher = nullptr;
    State m_state = State::idle;
    uint m_version = 0;
    QString m_session;
    bool m_monitoring = false;
    bool m_useFallback = false;
    bool m_chordHeld = false;
    // The desktop took the shortcuts from CreateSession's options (Plasma 5.27); its BindShortcuts
    // would only open a settings page, so a change makes a new session instead.
    bool m_boundAtCreate = false;
    quint32 m_chordFlags;
    QList<KeyCombination> m_grabs;
    QStringList m_sent; // "id=trigger" of what the desktop was last asked to bind
    QMap<QString, QString> m_triggers;
    QSet<QString> m_active; // shortcuts pressed and not yet released: a held key repeats Activated
};

} // namespace quorvel
