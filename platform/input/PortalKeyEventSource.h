#pragma once

#include "platform/input/KeyEventSource.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QVariantMap>

namespace quorvel {

/// Keys through the GlobalShortcuts portal (Plasma, GNOME 48 and later, Hyprland): the push-to-
/// talk chord and each grabbed combination are named shortcuts of one portal session, bound
/// with their default keys as the preferred triggers; the user confirms or changes them in the
/// desktop's own dialog. Activated and Deactivated give press and release, so the chord is
/// reported as the modifiers going down and up, and hold-to-talk works. Main thread only.
class PortalKeyEventSource : public KeyEventSource
{
    Q_OBJECT
public:
    enum class State { idle, starting, bound, failed };
    Q_ENUM(State)

    static inline const QString pushToTalkId = QStringLiteral("push-to-talk");
    static inline const QString toggleId = QStringLiteral("toggle-dictation");

    explicit PortalKeyEventSource(QDBusConnection bus, QObject *parent = nullptr);
    ~PortalKeyEventSource() override;

    /// The portal is on the bus and offers global shortcuts (asked synchronously, briefly).
    static bool isOffered(QDBusConnection bus);
    /// "CTRL+LOGO+SHIFT+d": a combination in the portal's trigger notation.
    static QString trigger(const KeyCombination &combination);

    bool startMonitoring() override;
    void stopMonitoring() override;
    bool isMonitoring() const override { return m_monitoring; }
    quint32 currentModifiers() override { return m_chordHeld ? m_chordFlags : 0; }
    bool grab(const KeyCombination &combination) override;
    void ungrab(const KeyCombination &combination) override;

    State state() const { return m_state; }
    /// Opens the desktop's own dialog for changing the shortcuts' keys; false when the session is
    /// not bound yet or the portal has no such dialog (it is answered later, so only a refusal
    /// to send counts).
    bool configure();

Q_SIGNALS:
    void stateChanged(quorvel::PortalKeyEventSource::State state);

private Q_SLOTS:
    void onActivated(const QDBusObjectPath &session, const QString &id, qulonglong timestamp,
                     const QVariantMap &options);
    void onDeactivated(const QDBusObjectPath &session, const QString &id, qulonglong timestamp,
                       const QVariantMap &options);

private:
    void setState(State state);
    void ensureSession();
    void bind();
    QString idFor(const KeyCombination &combination) const;

    QDBusConnection m_bus;
    State m_state = State::idle;
    QString m_session;
    bool m_monitoring = false;
    bool m_chordHeld = false;
    bool m_bindPending = false;
    quint32 m_chordFlags;
    QList<KeyCombination> m_grabs;
    QStringList m_bound; // "id=trigger" of what the desktop was asked to bind
};

} // namespace quorvel
