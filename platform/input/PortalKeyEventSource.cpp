#include "platform/input/PortalKeyEventSource.h"

#include "platform/input/InputLog.h"
#include "platform/input/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include <X11/Xlib.h>

namespace quorvel {

namespace {
const QString globalShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

/// One entry of BindShortcuts' a(sa{sv}).
struct ShortcutEntry {
    QString id;
    QVariantMap properties;
};

QDBusArgument &operator<<(QDBusArgument &argument, const ShortcutEntry &entry)
{
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}
const QDBusArgument &operator>>(const QDBusArgument &argument, ShortcutEntry &entry)
{
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}
} // namespace

} // namespace quorvel

Q_DECLARE_METATYPE(quorvel::ShortcutEntry)

namespace quorvel {

PortalKeyEventSource::PortalKeyEventSource(QDBusConnection bus, QObject *parent)
    : KeyEventSource(parent)
    , m_bus(std::move(bus))
    , m_chordFlags(ModifierFlags::control | ModifierFlags::super)
{
    qDBusRegisterMetaType<ShortcutEntry>();
    qDBusRegisterMetaType<QList<ShortcutEntry>>();
}

PortalKeyEventSource::~PortalKeyEventSource()
{
    if (!m_session.isEmpty())
        m_bus.call(QDBusMessage::createMethodCall(PortalRequest::service, m_session,
                                                  QStringLiteral("org.freedesktop.portal.Session"),
                                                  QStringLiteral("Close")),
                   QDBus::NoBlock);
}

bool PortalKeyEventSource::isOffered(QDBusConnection bus)
{
    if (!bus.isConnected())
        return false;
    QDBusMessage get =
        QDBusMessage::createMethodCall(PortalRequest::service, PortalRequest::path,
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << globalShortcuts << QStringLiteral("version");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

QString PortalKeyEventSource::trigger(const KeyCombination &combination)
{
    QStringList parts;
    if (combination.modifiers & ModifierFlags::control)
        parts << QStringLiteral("CTRL");
    if (combination.modifiers & ModifierFlags::alt)
        parts << QStringLiteral("ALT");
    if (combination.modifiers & ModifierFlags::super)
        parts << QStringLiteral("LOGO");
    if (combination.modifiers & ModifierFlags::shift)
        parts << QStringLiteral("SHIFT");
    if (const char *name = XKeysymToString(KeySym(combination.keysym)))
        parts << QString::fromLatin1(name);
    return parts.join(QLatin1Char('+'));
}

void PortalKeyEventSource::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

QString PortalKeyEventSource::idFor(const KeyCombination &combination) const
{
    // The first combination is the toggle shortcut; it keeps its id whatever keys it has, so the
    // desktop's binding of it survives a change here.
    const qsizetype index = m_grabs.indexOf(combination);
    if (index <= 0)
        return toggleId;
    return QStringLiteral("shortcut-%1").arg(combination.storageText());
}

void PortalKeyEventSource::ensureSession()
{
    if (m_state != State::idle && m_state != State::failed)
        return;
    setState(State::starting);
    const QVariantMap options{{QStringLiteral("session_handle_token"), PortalRequest::newToken()}};
    PortalRequest::call(
        m_bus, globalShortcuts, QStringLiteral("CreateSession"), {options},
        [this](uint response, const QVariantMap &results) {
            const QVariant handle = results.value(QStringLiteral("session_handle"));
            QString session;
            if (handle.userType() == qMetaTypeId<QDBusObjectPath>())
                session = handle.value<QDBusObjectPath>().path();
            else if (handle.userType() == QMetaType::QString)
                session = handle.toString();
            if (response != 0 || session.isEmpty()) {
                qCCritical(lcPortal) << "GlobalShortcuts CreateSession failed; response" << response
                                     << "session handle present" << !session.isEmpty();
                setState(State::failed);
                return;
            }
            m_session = session;
            m_bus.connect(PortalRequest::service, PortalRequest::path, globalShortcuts, QStringLiteral("Activated"),
                          this, SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
            m_bus.connect(PortalRequest::service, PortalRequest::path, globalShortcuts, QStringLiteral("Deactivated"),
                          this, SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
            setState(State::bound);
            bind();
        },
        this);
}

void PortalKeyEventSource::bind()
{
    if (m_state != State::bound || m_session.isEmpty())
        return;
    QList<ShortcutEntry> shortcuts;
    if (m_monitoring)
        shortcuts.append({pushToTalkId,
                          {{QStringLiteral("description"), QStringLiteral("Push-to-talk: hold to dictate")},
                           {QStringLiteral("preferred_trigger"), QStringLiteral("CTRL+LOGO")}}});
    for (const KeyCombination &combination : std::as_const(m_grabs))
        shortcuts.append({idFor(combination),
                          {{QStringLiteral("description"), QStringLiteral("Start or stop dictation")},
                           {QStringLiteral("preferred_trigger"), trigger(combination)}}});
    // Bound once for good: the chord's watch comes and goes with every activation of the
    // application, and asking the desktop again each time could show its dialog again.
    QStringList signature;
    for (const ShortcutEntry &entry : std::as_const(shortcuts))
        signature << entry.id + QLatin1Char('=') +
                         entry.properties.value(QStringLiteral("preferred_trigger")).toString();
    if (shortcuts.isEmpty() ||
        std::all_of(signature.cbegin(), signature.cend(), [this](const QString &one) { return m_bound.contains(one); }))
        return;
    m_bound << signature;
    PortalRequest::call(
        m_bus, globalShortcuts, QStringLiteral("BindShortcuts"),
        {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(shortcuts), QString(), QVariantMap()},
        [](uint response, const QVariantMap &results) {
            if (response != 0) {
                qCWarning(lcPortal) << "The desktop did not bind the shortcuts; response" << response;
                return;
            }
            qCInfo(lcPortal) << "Global shortcuts bound;" << results.value(QStringLiteral("shortcuts")).isValid();
        },
        this);
}

bool PortalKeyEventSource::configure()
{
    if (m_state != State::bound || m_session.isEmpty())
        return false;
    QDBusMessage message = QDBusMessage::createMethodCall(PortalRequest::service, PortalRequest::path, globalShortcuts,
                                                          QStringLiteral("ConfigureShortcuts"));
    message << QVariant::fromValue(QDBusObjectPath(m_session)) << QString() << QVariantMap();
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (w->isError())
            qCWarning(lcPortal) << "The desktop offers no dialog for the shortcuts:" << w->error().message();
    });
    return true;
}

bool PortalKeyEventSource::startMonitoring()
{
    if (m_monitoring)
        return true;
    m_monitoring = true;
    m_chordHeld = false;
    ensureSession();
    bind();
    return true;
}

void PortalKeyEventSource::stopMonitoring()
{
    m_monitoring = false;
    m_chordHeld = false;
}

bool PortalKeyEventSource::grab(const KeyCombination &combination)
{
    if (!m_grabs.contains(combination))
        m_grabs.append(combination);
    ensureSession();
    bind();
    return true;
}

void PortalKeyEventSource::ungrab(const KeyCombination &combination)
{
    m_grabs.removeAll(combination);
}

void PortalKeyEventSource::onActivated(const QDBusObjectPath &session, const QString &id, qulonglong,
                                       const QVariantMap &)
{
    if (session.path() != m_session)
        return;
    qCDebug(lcPortal) << "Shortcut activated" << id;
    if (id == pushToTalkId) {
        if (m_monitoring && !m_chordHeld) {
            m_chordHeld = true;
            Q_EMIT modifiersChanged(m_chordFlags);
        }
        return;
    }
    for (const KeyCombination &combination : std::as_const(m_grabs)) {
        if (idFor(combination) == id) {
            // Another key pressed while the chord is held cancels its arm, as typed keys do.
            if (m_chordHeld)
                Q_EMIT keyPressed(combination.keysym);
            Q_EMIT grabbedKeyPressed(combination);
            return;
        }
    }
}

void PortalKeyEventSource::onDeactivated(const QDBusObjectPath &session, const QString &id, qulonglong,
                                         const QVariantMap &)
{
    if (session.path() != m_session || id != pushToTalkId || !m_chordHeld)
        return;
    m_chordHeld = false;
    if (m_monitoring)
        Q_EMIT modifiersChanged(0);
}

} // namespace quorvel
