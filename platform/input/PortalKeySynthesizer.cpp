#include "platform/input/PortalKeySynthesizer.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/input/InputLog.h"
#include "platform/input/PortalRequest.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace quorvel {

namespace {
const QString remoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
constexpr uint persistUntilRevoked = 2;
constexpr int keysymControl = 0xffe3;
constexpr int keysymShift = 0xffe1;
constexpr int keysymV = 0x76;

/// A value of a portal's results that must be text or an object path; empty when it is neither.
QString pathOrText(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    if (value.userType() == QMetaType::QString)
        return value.toString();
    return {};
}
} // namespace

PortalKeySynthesizer::PortalKeySynthesizer(QDBusConnection bus, UserDefaults &defaults, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_defaults(defaults)
{
    m_pace.setSingleShot(true);
    connect(&m_pace, &QTimer::timeout, this, &PortalKeySynthesizer::sendNext);
    m_watcher = new QDBusServiceWatcher(PortalRequest::service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &oldOwner, const QString &newOwner) {
                onOwnerChanged(oldOwner, newOwner);
            });
}

void PortalKeySynthesizer::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void PortalKeySynthesizer::fail(const QString &step, uint response)
{
    if (response == 1) {
        qCWarning(lcPortal) << "Paste keys refused at" << step << "; text stays on the clipboard";
        setState(State::refused);
    } else {
        qCCritical(lcPortal) << "Remote desktop portal failed at" << step << "response" << response;
        setState(State::failed);
    }
    if (!m_session.isEmpty()) {
        m_bus.call(QDBusMessage::createMethodCall(PortalRequest::service, m_session,
                                                  QStringLiteral("org.freedesktop.portal.Session"),
                                                  QStringLiteral("Close")),
                   QDBus::NoBlock);
        m_session.clear();
    }
}

void PortalKeySynthesizer::start()
{
    if (m_state == State::probing || m_state == State::starting || m_state == State::ready)
        return;
    m_lostByOwner = false;
    setState(State::probing);
    PortalRequest::readProperty(m_bus, remoteDesktop, QStringLiteral("AvailableDeviceTypes"), this,
                                [this](const QVariant &value, const QString &error) {
                                    if (m_state != State::probing)
                                        return;
                                    if (value.userType() != QMetaType::UInt || !(value.toUInt() & keyboardDevice)) {
                                        qCInfo(lcPortal) << "No remote desktop keyboard through the portal:" << error;
                                        setState(State::failed);
                                        return;
                                    }
                                    createSession();
                                });
}

void PortalKeySynthesizer::createSession()
{
    setState(State::starting);
    const QVariantMap options{{QStringLiteral("session_handle_token"), PortalRequest::newToken()}};
    PortalRequest::call(
        m_bus, remoteDesktop, QStringLiteral("CreateSession"), {options},
        [this](uint response, const QVariantMap &results) {
            if (m_state != State::starting)
                return;
            const QString session = pathOrText(results.value(QStringLiteral("session_handle")));
            if (response != 0 || session.isEmpty()) {
                if (response == 0)
                    qCCritical(lcPortal) << "CreateSession answered without a session handle";
                fail(QStringLiteral("CreateSession"), response == 0 ? PortalRequest::failed : response);
                return;
            }
            m_session = session;
            m_bus.connect(PortalRequest::service, m_session, QStringLiteral("org.freedesktop.portal.Session"),
                          QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
            selectDevices();
        },
        this);
}

void PortalKeySynthesizer::selectDevices()
{
    QVariantMap options{{QStringLiteral("types"), keyboardDevice},
                        {QStringLiteral("persist_mode"), persistUntilRevoked}};
    if (const auto token = m_defaults.string(restoreTokenKey); token && !token->isEmpty())
        options.insert(QStringLiteral("restore_token"), *token);
    PortalRequest::call(
        m_bus, remoteDesktop, QStringLiteral("SelectDevices"),
        {QVariant::fromValue(QDBusObjectPath(m_session)), options},
        [this](uint response, const QVariantMap &) {
            if (m_state != State::starting)
                return;
            if (response != 0) {
                fail(QStringLiteral("SelectDevices"), response);
                return;
            }
            startSession();
        },
        this);
}

void PortalKeySynthesizer::startSession()
{
    PortalRequest::call(
        m_bus, remoteDesktop, QStringLiteral("Start"),
        {QVariant::fromValue(QDBusObjectPath(m_session)), QString(), QVariantMap()},
        [this](uint response, const QVariantMap &results) {
            if (m_state != State::starting)
                return;
            if (response != 0) {
                fail(QStringLiteral("Start"), response);
                return;
            }
            const QVariant devices = results.value(QStringLiteral("devices"));
            if (devices.userType() != QMetaType::UInt || !(devices.toUInt() & keyboardDevice)) {
                qCCritical(lcPortal) << "Start granted no keyboard";
                fail(QStringLiteral("Start"), PortalRequest::failed);
                return;
            }
            // Each start hands out a new token; the old one is spent.
            const QVariant token = results.value(QStringLiteral("restore_token"));
            m_tokenGiven = token.userType() == QMetaType::QString && !token.toString().isEmpty();
            if (m_tokenGiven)
                m_defaults.setString(restoreTokenKey, token.toString());
            qCInfo(lcPortal) << "Remote desktop keyboard ready for the paste keys;"
                             << (m_tokenGiven ? "the permission is kept for the next start"
                                              : "the portal keeps no permission and asks again at the next start");
            setState(State::ready);
        },
        this);
}

void PortalKeySynthesizer::onSessionClosed()
{
    qCWarning(lcPortal) << "The remote desktop session was closed; text stays on the clipboard";
    m_bus.disconnect(PortalRequest::service, m_session, QStringLiteral("org.freedesktop.portal.Session"),
                     QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
    if (!m_queue.isEmpty() && abandonKeys())
        Q_EMIT pasteLost();
    m_session.clear();
    setState(State::closed);
}

void PortalKeySynthesizer::onOwnerChanged(const QString &oldOwner, const QString &newOwner)
{
    if (!oldOwner.isEmpty() && (m_state == State::probing || m_state == State::starting || m_state == State::ready)) {
        qCWarning(lcPortal) << "The portal left the bus; its remote desktop session is gone, text stays on the "
                               "clipboard";
        const bool lost = abandonKeys();
        m_bus.disconnect(PortalRequest::service, m_session, QStringLiteral("org.freedesktop.portal.Session"),
                         QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
        m_session.clear();
        m_lostByOwner = true;
        setState(State::closed);
        if (lost)
            Q_EMIT pasteLost();
    }
    // A portal that comes back, or comes onto the bus only after the start, gets a new session
    // (and, without a restore token, asks again).
    if (!newOwner.isEmpty() && ((m_lostByOwner && m_state == State::closed) || m_state == State::failed)) {
        qCInfo(lcPortal) << "The portal is back; opening the remote desktop keyboard again";
        start();
    }
}

void PortalKeySynthesizer::sendNow(const KeyEvent &event)
{
    QDBusMessage message = QDBusMessage::createMethodCall(PortalRequest::service, PortalRequest::path, remoteDesktop,
                                                          QStringLiteral("NotifyKeyboardKeysym"));
    message << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariantMap() << event.keysym
            << uint(event.down ? 1 : 0);
    m_bus.send(message);
}

bool PortalKeySynthesizer::abandonKeys()
{
    const bool pending = !m_queue.isEmpty() || !m_held.isEmpty() || m_inFlight;
    m_queue.clear();
    m_pace.stop();
    // Whatever is down goes up, last pressed first, without waiting: better a release the portal
    // refuses than a key left repeating.
    if (!m_session.isEmpty()) {
        for (auto it = m_held.crbegin(); it != m_held.crend(); ++it)
            sendNow({*it, false});
    }
    m_held.clear();
    m_inFlight = false;
    ++m_generation;
    return pending;
}

void PortalKeySynthesizer::sendNext()
{
    if (m_inFlight || m_pace.isActive() || m_queue.isEmpty())
        return;
    const KeyEvent event = m_queue.takeFirst();
    QDBusMessage message = QDBusMessage::createMethodCall(PortalRequest::service, PortalRequest::path, remoteDesktop,
                                                          QStringLiteral("NotifyKeyboardKeysym"));
    message << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariantMap() << event.keysym
            << uint(event.down ? 1 : 0);
    if (event.down)
        m_held.append(event.keysym);
    else
        m_held.removeAll(event.keysym);
    m_inFlight = true;
    const quint64 generation = m_generation;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, event, generation](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (generation != m_generation)
            return;
        m_inFlight = false;
        if (w->isError()) {
            qCCritical(lcPortal) << "The portal refused a paste key:" << w->error().name() << w->error().message()
                                 << "; text stays on the clipboard";
            abandonKeys();
            if (event.down)
                Q_EMIT pasteLost();
            // A session that refuses keys is not used again.
            fail(QStringLiteral("NotifyKeyboardKeysym"), PortalRequest::failed);
            return;
        }
        if (!m_queue.isEmpty())
            m_pace.start(keyPaceMs);
    });
}

bool PortalKeySynthesizer::postPasteChord(bool withShift)
{
    qCDebug(lcPortal) << "Paste keys asked for; state" << m_state << "queued" << m_queue.size();
    if (m_state != State::ready || m_session.isEmpty())
        return false;
    m_queue.append({keysymControl, true});
    if (withShift)
        m_queue.append({keysymShift, true});
    m_queue.append({keysymV, true});
    m_queue.append({keysymV, false});
    if (withShift)
        m_queue.append({keysymShift, false});
    m_queue.append({keysymControl, false});
    sendNext();
    return true;
}

} // namespace quorvel
