#include "platform/input/PortalKeySynthesizer.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/input/InputLog.h"
#include "platform/input/PortalRequest.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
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
{ }

bool PortalKeySynthesizer::isOffered(QDBusConnection bus)
{
    if (!bus.isConnected())
        return false;
    QDBusMessage get =
        QDBusMessage::createMethodCall(PortalRequest::service, PortalRequest::path,
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << remoteDesktop << QStringLiteral("AvailableDeviceTypes");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return false;
    const QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
    return value.userType() == QMetaType::UInt && (value.toUInt() & keyboardDevice);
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
    if (m_state == State::starting || m_state == State::ready)
        return;
    setState(State::starting);
    const QVariantMap options{{QStringLiteral("session_handle_token"), PortalRequest::newToken()}};
    PortalRequest::call(
        m_bus, remoteDesktop, QStringLiteral("CreateSession"), {options},
        [this](uint response, const QVariantMap &results) {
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
            if (token.userType() == QMetaType::QString && !token.toString().isEmpty())
                m_defaults.setString(restoreTokenKey, token.toString());
            qCInfo(lcPortal) << "Remote desktop keyboard ready for the paste keys";
            setState(State::ready);
        },
        this);
}

void PortalKeySynthesizer::onSessionClosed()
{
    qCWarning(lcPortal) << "The remote desktop session was closed; text stays on the clipboard";
    m_session.clear();
    setState(State::closed);
}

void PortalKeySynthesizer::sendKeysym(int keysym, bool down)
{
    QDBusMessage message = QDBusMessage::createMethodCall(PortalRequest::service, PortalRequest::path, remoteDesktop,
                                                          QStringLiteral("NotifyKeyboardKeysym"));
    message << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariantMap() << keysym << uint(down ? 1 : 0);
    // Sent in order on one connection; no answer is awaited.
    m_bus.send(message);
}

bool PortalKeySynthesizer::postPasteChord(bool withShift)
{
    if (m_state != State::ready)
        return false;
    sendKeysym(keysymControl, true);
    if (withShift)
        sendKeysym(keysymShift, true);
    sendKeysym(keysymV, true);
    sendKeysym(keysymV, false);
    if (withShift)
        sendKeysym(keysymShift, false);
    sendKeysym(keysymControl, false);
    return true;
}

} // namespace quorvel
