#include "platform/input/PortalKeyEventSource.h"

#include "platform/input/InputLog.h"
#include "platform/input/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <X11/Xlib.h>

namespace quorvel {

namespace {
const QString globalShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

/// One entry of the portal's a(sa{sv}) shortcut lists.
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

/// The a(sa{sv}) of an answer as id → trigger_description; none when it is not that shape.
std::optional<QMap<QString, QString>> readShortcutList(const QVariant &value)
{
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument list = value.value<QDBusArgument>();
    if (list.currentSignature() != QLatin1String("a(sa{sv})"))
        return std::nullopt;
    QMap<QString, QString> out;
    list.beginArray();
    while (!list.atEnd()) {
        ShortcutEntry entry;
        list >> entry;
        out.insert(entry.id, entry.properties.value(QStringLiteral("trigger_description")).toString());
    }
    list.endArray();
    return out;
}
} // namespace

} // namespace quorvel

Q_DECLARE_METATYPE(quorvel::ShortcutEntry)

namespace quorvel {

PortalKeyEventSource::PortalKeyEventSource(QDBusConnection bus, std::unique_ptr<KeyEventSource> fallback,
                                           QObject *parent)
    : KeyEventSource(parent)
    , m_bus(std::move(bus))
    , m_fallback(std::move(fallback))
    , m_chordFlags(ModifierFlags::control | ModifierFlags::super)
{
    qDBusRegisterMetaType<ShortcutEntry>();
    qDBusRegisterMetaType<QList<ShortcutEntry>>();
    if (m_fallback) {
        connect(m_fallback.get(), &KeyEventSource::modifiersChanged, this, &KeyEventSource::modifiersChanged);
        connect(m_fallback.get(), &KeyEventSource::keyPressed, this, &KeyEventSource::keyPressed);
        connect(m_fallback.get(), &KeyEventSource::grabbedKeyPressed, this, &KeyEventSource::grabbedKeyPressed);
    }
    m_watcher = new QDBusServiceWatcher(PortalRequest::service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &oldOwner, const QString &newOwner) {
                onOwnerChanged(oldOwner, newOwner);
            });
}

PortalKeyEventSource::~PortalKeyEventSource()
{
    closeSession(true);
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

QString PortalKeyEventSource::toggleTrigger() const
{
    return m_triggers.value(toggleId);
}

QList<PortalKeyEventSource::Wanted> PortalKeyEventSource::wanted() const
{
    // Push-to-talk is always offered, so turning it on later needs no new session; its
    // activations count only while the chord is watched.
    QList<Wanted> out{{pushToTalkId, QStringLiteral("Push-to-talk: hold to dictate"), QStringLiteral("CTRL+LOGO")}};
    for (const KeyCombination &combination : std::as_const(m_grabs))
        out.append({idFor(combination), QStringLiteral("Start or stop dictation"), trigger(combination)});
    return out;
}

QStringList PortalKeyEventSource::signature(const QList<Wanted> &shortcuts) const
{
    QStringList out;
    for (const Wanted &one : shortcuts)
        out << one.id + QLatin1Char('=') + one.trigger;
    return out;
}

namespace {
QVariant shortcutList(const QList<ShortcutEntry> &entries)
{
    return QVariant::fromValue(entries);
}
} // namespace

void PortalKeyEventSource::ensureSession()
{
    if (m_useFallback || m_state != State::idle)
        return;
    probe();
}

void PortalKeyEventSource::probe()
{
    setState(State::probing);
    PortalRequest::readProperty(m_bus, globalShortcuts, QStringLiteral("version"), this,
                                [this](const QVariant &value, const QString &error) {
                                    if (m_state != State::probing)
                                        return;
                                    if (value.userType() != QMetaType::UInt) {
                                        qCInfo(lcPortal) << "No GlobalShortcuts portal:" << error;
                                        setState(State::failed);
                                        useFallback();
                                        return;
                                    }
                                    m_version = value.toUInt();
                                    createSession();
                                });
}

void PortalKeyEventSource::createSession()
{
    setState(State::starting);
    const QList<Wanted> shortcuts = wanted();
    QList<ShortcutEntry> entries;
    for (const Wanted &one : shortcuts)
        entries.append(
            {one.id,
             {{QStringLiteral("description"), one.description}, {QStringLiteral("preferred_trigger"), one.trigger}}});
    // Plasma 5.27 binds only what CreateSession carries; newer portals bind through BindShortcuts.
    const QVariantMap options{{QStringLiteral("session_handle_token"), sessionToken},
                              {QStringLiteral("shortcuts"), shortcutList(entries)}};
    const QStringList sent = signature(shortcuts);
    PortalRequest::call(
        m_bus, globalShortcuts, QStringLiteral("CreateSession"), {options},
        [this, sent](uint response, const QVariantMap &results) {
            if (m_state != State::starting)
                return;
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
                useFallback();
                return;
            }
            m_session = session;
            m_bus.connect(PortalRequest::service, PortalRequest::path, globalShortcuts, QStringLiteral("Activated"),
                          this, SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
            m_bus.connect(PortalRequest::service, PortalRequest::path, globalShortcuts, QStringLiteral("Deactivated"),
                          this, SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
            m_bus.connect(PortalRequest::service, PortalRequest::path, globalShortcuts,
                          QStringLiteral("ShortcutsChanged"), this, SLOT(onShortcutsChanged(QDBusMessage)));
            m_boundAtCreate = readShortcutList(results.value(QStringLiteral("shortcuts"))).has_value();
            if (m_boundAtCreate) {
                m_sent = sent;
                takeTriggers(results.value(QStringLiteral("shortcuts")));
            } else {
                m_sent.clear();
            }
            setState(State::bound);
            bind();
        },
        this);
}

void PortalKeyEventSource::closeSession(bool sendClose)
{
    if (m_session.isEmpty())
        return;
    m_bus.disconnect(PortalRequest::service, PortalRequest::path, globalShortcuts, QStringLiteral("Activated"), this,
                     SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    m_bus.disconnect(PortalRequest::service, PortalRequest::path, globalShortcuts, QStringLiteral("Deactivated"), this,
                     SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    m_bus.disconnect(PortalRequest::service, PortalRequest::path, globalShortcuts, QStringLiteral("ShortcutsChanged"),
                     this, SLOT(onShortcutsChanged(QDBusMessage)));
    if (sendClose)
        m_bus.call(QDBusMessage::createMethodCall(PortalRequest::service, m_session,
                                                  QStringLiteral("org.freedesktop.portal.Session"),
                                                  QStringLiteral("Close")),
                   QDBus::NoBlock);
    m_session.clear();
}

void PortalKeyEventSource::takeTriggers(const QVariant &shortcuts)
{
    const auto list = readShortcutList(shortcuts);
    if (!list)
        return;
    QStringList bound, keyless;
    for (auto it = list->cbegin(); it != list->cend(); ++it)
        (it.value().isEmpty() ? keyless : bound) << it.key() + QLatin1Char('=') + it.value();
    if (!bound.isEmpty())
        qCInfo(lcPortal) << "The desktop bound" << bound;
    if (!keyless.isEmpty())
        qCWarning(lcPortal) << "The desktop bound no key to" << keyless;
    if (list->isEmpty())
        qCWarning(lcPortal) << "The desktop bound none of the shortcuts";
    if (*list == m_triggers)
        return;
    m_triggers = *list;
    Q_EMIT triggersChanged();
}

void PortalKeyEventSource::bind()
{
    if (m_state != State::bound || m_session.isEmpty())
        return;
    const QList<Wanted> shortcuts = wanted();
    const QStringList sent = signature(shortcuts);
    // Asked once for each set: the chord's watch comes and goes with every activation of the
    // application, and asking the desktop again each time could show its dialog again.
    if (sent == m_sent)
        return;
    if (m_boundAtCreate) {
        closeSession(true);
        m_sent.clear();
        createSession();
        return;
    }
    m_sent = sent;
    QList<ShortcutEntry> entries;
    for (const Wanted &one : shortcuts)
        entries.append(
            {one.id,
             {{QStringLiteral("description"), one.description}, {QStringLiteral("preferred_trigger"), one.trigger}}});
    PortalRequest::call(
        m_bus, globalShortcuts, QStringLiteral("BindShortcuts"),
        {QVariant::fromValue(QDBusObjectPath(m_session)), shortcutList(entries), QString(), QVariantMap()},
        [this](uint response, const QVariantMap &results) {
            if (response != 0) {
                qCWarning(lcPortal) << "The desktop did not bind the shortcuts; response" << response;
                return;
            }
            if (!readShortcutList(results.value(QStringLiteral("shortcuts")))) {
                qCWarning(lcPortal) << "The desktop answered BindShortcuts without a list of shortcuts";
                return;
            }
            takeTriggers(results.value(QStringLiteral("shortcuts")));
        },
        this);
}

void PortalKeyEventSource::onShortcutsChanged(const QDBusMessage &message)
{
    const QVariantList arguments = message.arguments();
    if (arguments.size() != 2 || arguments.first().value<QDBusObjectPath>().path() != m_session)
        return;
    takeTriggers(arguments.at(1));
}

void PortalKeyEventSource::useFallback()
{
    if (!m_fallback || m_useFallback)
        return;
    qCInfo(lcPortal) << "Global keys through X11 (X11 windows only)";
    m_useFallback = true;
    if (m_monitoring)
        m_fallback->startMonitoring();
    for (const KeyCombination &combination : std::as_const(m_grabs))
        m_fallback->grab(combination);
}

void PortalKeyEventSource::leaveFallback()
{
    if (!m_useFallback)
        return;
    m_useFallback = false;
    if (m_fallback) {
        m_fallback->stopMonitoring();
        for (const KeyCombination &combination : std::as_const(m_grabs))
            m_fallback->ungrab(combination);
    }
}

void PortalKeyEventSource::onOwnerChanged(const QString &oldOwner, const QString &newOwner)
{
    if (m_useFallback || m_state == State::failed) {
        // A portal that comes up after the start (or comes back) is asked again: it may offer
        // the shortcuts this session went without.
        if (newOwner.isEmpty())
            return;
        qCInfo(lcPortal) << "A portal came onto the bus; asking it for global shortcuts";
        leaveFallback();
        setState(State::idle);
        m_version = 0;
        if (m_monitoring || !m_grabs.isEmpty())
            ensureSession();
        return;
    }
    if (!oldOwner.isEmpty() && m_state != State::idle) {
        qCWarning(lcPortal) << "The portal left the bus; its shortcuts are gone";
        if (m_chordHeld && m_monitoring)
            Q_EMIT modifiersChanged(0);
        m_chordHeld = false;
        m_active.clear();
        // The session went with the portal; nothing to close.
        closeSession(false);
        m_sent.clear();
        m_version = 0;
        if (!m_triggers.isEmpty()) {
            m_triggers.clear();
            Q_EMIT triggersChanged();
        }
        setState(State::idle);
    }
    if (!newOwner.isEmpty() && m_state == State::idle && (m_monitoring || !m_grabs.isEmpty())) {
        qCInfo(lcPortal) << "The portal is back; binding the shortcuts again";
        ensureSession();
    }
}

bool PortalKeyEventSource::configure()
{
    if (!canConfigure() || m_session.isEmpty())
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

quint32 PortalKeyEventSource::currentModifiers()
{
    if (m_useFallback)
        return m_fallback->currentModifiers();
    return m_chordHeld ? m_chordFlags : 0;
}

bool PortalKeyEventSource::startMonitoring()
{
    if (m_monitoring)
        return true;
    m_monitoring = true;
    m_chordHeld = false;
    if (m_useFallback)
        return m_fallback->startMonitoring();
    ensureSession();
    return true;
}

void PortalKeyEventSource::stopMonitoring()
{
    m_monitoring = false;
    m_chordHeld = false;
    if (m_useFallback)
        m_fallback->stopMonitoring();
}

bool PortalKeyEventSource::grab(const KeyCombination &combination)
{
    if (!m_grabs.contains(combination))
        m_grabs.append(combination);
    if (m_useFallback)
        return m_fallback->grab(combination);
    ensureSession();
    bind();
    return true;
}

void PortalKeyEventSource::ungrab(const KeyCombination &combination)
{
    m_grabs.removeAll(combination);
    if (m_useFallback)
        m_fallback->ungrab(combination);
}

void PortalKeyEventSource::onActivated(const QDBusObjectPath &session, const QString &id, qulonglong,
                                       const QVariantMap &)
{
    if (session.path() != m_session)
        return;
    // A held key sends Activated again at every auto-repeat; only the first press counts.
    if (m_active.contains(id))
        return;
    m_active.insert(id);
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
    if (session.path() != m_session)
        return;
    m_active.remove(id);
    if (id != pushToTalkId || !m_chordHeld)
        return;
    m_chordHeld = false;
    if (m_monitoring)
        Q_EMIT modifiersChanged(0);
}

} // namespace quorvel
