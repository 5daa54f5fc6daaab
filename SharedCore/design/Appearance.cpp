/*
 * Tracks whether the interface should be dark, reduce motion and scale its text, and signals each
 * value when it changes. Inputs come from pins set by callers, from asynchronous desktop portal
 * replies and from the application's palette and font. Each input stores what it learned, if
 * anything, and then runs update, the one place that ranks the sources and emits the signals.
 */
#include "SharedCore/design/Appearance.h"

#include "support/Logging.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>

#include <algorithm>
#include <functional>

QUORVEL_DECLARE_LOG(lcAppearance)
QUORVEL_LOG(lcAppearance, "SharedCore", "Appearance")

namespace quorvel::design {

namespace {
constexpr auto portalService = "org.freedesktop.portal.Desktop";
constexpr auto portalPath = "/org/freedesktop/portal/desktop";
constexpr auto portalInterface = "org.freedesktop.portal.Settings";

/// Asks the portal for one setting without waiting: `done` runs with the value when it answers,
/// never when it fails or stays silent. A portal that never answers must not hold up the window,
/// so no introspection and no blocking call; the defaults stand until the answer comes.
void readPortalSetting(const QString &ns, const QString &key, QObject *context, std::function<void(QVariant)> done)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage read =
        QDBusMessage::createMethodCall(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                                       QString::fromLatin1(portalInterface), QStringLiteral("Read"));
    read << ns << key;
    // A call unanswered after 2000 ms finishes with an error, which the reply check drops. The
    // watcher is a child of `context`, so no callback runs once that object is gone.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher *w) {
                         // Deferred because the watcher is emitting this very signal, and placed
                         // first so that the early return releases it too.
                         w->deleteLater();
                         const QDBusMessage reply = w->reply();
                         if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
                             return;
                         // A color scheme of 1 can arrive as a variant within a variant: this line
                         // removes the outer layer and the test below the inner one. A value
                         // wrapped only once passes through unchanged.
                         QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
                         // Read wraps the value in one more variant.
                         if (value.canConvert<QDBusVariant>())
                             value = value.value<QDBusVariant>().variant();
                         done(value);
                     });
}
} // namespace

Appearance::Appearance()
{
    // This only sends the requests. The update that follows gives usable values from the palette
    // and font, and the replies correct them later.
    readPortal();
    update();
    if (qGuiApp)
        qGuiApp->installEventFilter(this);
    // The slot takes no arguments, so the signal's own are dropped and the settings are read
    // afresh.
    QDBusConnection::sessionBus().connect(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                                          QString::fromLatin1(portalInterface), QStringLiteral("SettingChanged"),
                                          this, SLOT(onPortalSettingChanged()));
}

Appearance *Appearance::shared()
{
    static Appearance *instance = new Appearance();
    return instance;
}

Appearance *Appearance::create(QQmlEngine *, QJSEngine *)
{
    // Without C++ ownership a QML engine could delete the shared object while C++ code or another
    // engine still uses it.
    QQmlEngine::setObjectOwnership(shared(), QQmlEngine::CppOwnership);
    return shared();
}

bool Appearance::dark() const { return m_dark; }
bool Appearance::reduceMotion() const { return m_reduceMotion; }
double Appearance::textScale() const { return m_textScale; }

// An empty value removes the pin and hands the choice back to the portal or the palette.
void Appearance::pinDark(std::optional<bool> dark)
{
    m_pinnedDark = dark;
    update();
}

void Appearance::pinReduceMotion(std::optional<bool> reduceMotion)
{
    m_pinnedReduceMotion = reduceMotion;
    update();
}

void Appearance::pinTextScale(std::optional<double> scale)
{
    m_pinnedTextScale = scale;
    update();
}

void Appearance::onPortalSettingChanged()
{
    readPortal();
}

// Values other than 1 and 2 give no preference. That also clears an earlier portal answer, so the
// palette decides again.
std::optional<bool> Appearance::darkFromPortalScheme(uint scheme)
{
    if (scheme == 1)
        return true;
    if (scheme == 2)
        return false;
    return std::nullopt;
}

// The two replies may come in either order, and each updates on its own. A failed read leaves the
// last known value in place.
void Appearance::readPortal()
{
    readPortalSetting(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), this,
                      [this](const QVariant &scheme) {
                          m_portalDark = darkFromPortalScheme(scheme.toUInt());
                          update();
                      });
    readPortalSetting(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), this,
                      [this](const QVariant &animations) {
                          m_portalAnimations = animations.toBool();
                          update();
                      });
}

// A filter on the application sees the events of all its objects, hence the test of `watched`. The
// event is passed on, not consumed.
bool Appearance::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qGuiApp &&
        (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ApplicationFontChange))
        update();
    return QObject::eventFilter(watched, event);
}

// A pin outranks the portal, which outranks the palette; without an application object the result
// is light at scale 1. All three results are computed before the first signal is emitted.
void Appearance::update()
{
    bool dark = false;
    if (m_pinnedDark)
        dark = *m_pinnedDark;
    else if (m_portalDark)
        dark = *m_portalDark;
    else if (qGuiApp)
        dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    // The portal reports whether animations are enabled, so its answer is inverted; with no answer
    // motion is not reduced.
    const bool reduceMotion = m_pinnedReduceMotion.value_or(m_portalAnimations ? !*m_portalAnimations : false);
    double scale = 1;
    if (m_pinnedTextScale)
        scale = *m_pinnedTextScale;
    else if (qGuiApp) {
        // The desktop's text size stands in for the user's preferred reading size: 10 pt is 1.
        const double points = QGuiApplication::font().pointSizeF();
        // 11 pt gives 1.1, 7 pt is raised from 0.7 to 0.8 and 30 pt is cut from 3 to 2.5. A font
        // sized in pixels reports -1 and keeps scale 1. Pinned scales are not clamped.
        if (points > 0)
            scale = std::clamp(points / 10.0, 0.8, 2.5);
    }
    if (dark != m_dark) {
        m_dark = dark;
        qCDebug(lcAppearance) << "dark" << dark;
        Q_EMIT darkChanged();
    }
    if (reduceMotion != m_reduceMotion) {
        m_reduceMotion = reduceMotion;
        Q_EMIT reduceMotionChanged();
    }
    // Compared with a tolerance so that rounding noise in the division does not count as a change.
    if (!qFuzzyCompare(scale, m_textScale)) {
        m_textScale = scale;
        Q_EMIT textScaleChanged();
    }
}

} // namespace quorvel::design
