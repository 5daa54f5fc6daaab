#include "SharedCore/hud/NotchHUDController.h"

#include "SharedCore/hud/HUDModule.h"
#include "SharedCore/hud/NotchHUDSignals.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QQuickView>
#include <QRegion>
#include <QScreen>
#include <QWindow>
#include <utility>

#include <cmath>

Q_LOGGING_CATEGORY(lcHUD, "NotchHUDController")

namespace quorvel {

namespace {

// The xcb platform reads this window property to set _NET_WM_WINDOW_TYPE; 0x800 is "notification",
// which window managers keep above other windows and never focus.
constexpr int xcbNotificationWindowType = 0x800;

QString frameText(const QRectF &r)
{
    return QStringLiteral("(%1, %2, %3, %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

} // namespace

NotchHUDController::NotchHUDController(NotchHUDSignals &signals, VostrimaneSettings &settings, UserDefaults &defaults,
                                       QObject *parent)
    : QObject(parent)
    , m_signals(signals)
    , m_settings(&settings)
    , m_defaults(defaults)
    , m_samples(sampleCount, 0.0f)
    , m_soundCuesEnabled(settings.soundCuesEnabled())
{
    m_schedule = [this](int ms, std::function<void()> work) { QTimer::singleShot(ms, this, std::move(work)); };
    m_animationTimer.setInterval(80);
    m_animationTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_animationTimer, &QTimer::timeout, this, &NotchHUDController::advanceAnimation);
    m_screenDebounce.setSingleShot(true);
    m_screenDebounce.setInterval(250);
    connect(&m_screenDebounce, &QTimer::timeout, this, &NotchHUDController::handleScreensChanged);
}

NotchHUDController::~NotchHUDController() = default;

void NotchHUDController::start()
{
    if (m_didStart)
        return;
    m_didStart = true;
    if (!m_defaults.boolValue(centeringMigratedKey).value_or(false)) {
        m_defaults.remove(legacyOffsetKey);
        m_defaults.setBool(centeringMigratedKey, true);
    }
    if (!m_defaults.boolValue(anchorMigratedKey).value_or(false)) {
        m_defaults.remove(legacyOffsetKey);
        m_defaults.setBool(anchorMigratedKey, true);
    }
    setCurrentAnchor(loadPersistedAnchor());

    connect(&m_signals, &NotchHUDSignals::recordingStateChanged, this, &NotchHUDController::handleRecordingChange);
    connect(&m_signals, &NotchHUDSignals::deliveryFailed, this, &NotchHUDController::noteDeliveryFailed);
    connect(&m_signals, &NotchHUDSignals::clipboardOnlyDelivery, this, &NotchHUDController::noteClipboardOnlyDelivery);
    connect(&m_signals, &NotchHUDSignals::audioLevel, this, &NotchHUDController::handleAudioLevel);
    connect(&m_signals, &NotchHUDSignals::silenceCountdown, this, &NotchHUDController::handleSilenceCountdown);
    connect(&m_signals, &NotchHUDSignals::recordingDurationChanged, this, [this] {
        Q_EMIT labelChanged();
        relayoutIfWidthMoved();
    });
    connect(&m_signals, &NotchHUDSignals::longSessionChanged, this, &NotchHUDController::labelChanged);
    connect(&m_signals, &NotchHUDSignals::pipelineTextsChanged, this, &NotchHUDController::labelChanged);
    connect(m_settings, &VostrimaneSettings::gemmaEnabledChanged, this, [this] {
        Q_EMIT labelChanged();
        relayoutIfWidthMoved();
    });
    connect(m_settings, &VostrimaneSettings::soundCuesEnabledChanged, this, [this] {
        if (!m_settings || m_settings->soundCuesEnabled() == m_soundCuesEnabled)
            return;
        m_soundCuesEnabled = m_settings->soundCuesEnabled();
        Q_EMIT soundCuesEnabledChanged();
    });
    handleRecordingChange(m_signals.isRecording(), m_signals.isProcessing(), m_signals.lastError());
    updateAnimationTimer(m_state);

    if (m_windowsEnabled) {
        auto *app = qGuiApp;
        connect(app, &QGuiApplication::screenAdded, &m_screenDebounce, qOverload<>(&QTimer::start));
        connect(app, &QGuiApplication::screenRemoved, &m_screenDebounce, qOverload<>(&QTimer::start));
        connect(app, &QGuiApplication::primaryScreenChanged, &m_screenDebounce, qOverload<>(&QTimer::start));
        rebuildPanels();
    }
    qCInfo(lcHUD, "Notch HUD started. anchor=%s", qPrintable(rawValue(m_anchor)));
}

QVariantList NotchHUDController::waveformSamplesForView() const
{
    QVariantList list;
    for (float s : m_samples)
        list << double(s);
    return list;
}

double NotchHUDController::meterLevel() const
{
    double level = 0;
    for (qsizetype i = std::max<qsizetype>(0, m_samples.size() - 4); i < m_samples.size(); ++i)
        level = std::max(level, double(m_samples.at(i)));
    return level;
}

void NotchHUDController::setCurrentAnchor(NotchHUDAnchor anchor)
{
    if (anchor == m_anchor)
        return;
    m_anchor = anchor;
    Q_EMIT currentAnchorChanged();
}

void NotchHUDController::setCurrentAnchorName(const QString &name)
{
    setCurrentAnchor(notchHUDAnchor(name).value_or(NotchHUDAnchor::belowNotch));
}

bool NotchHUDController::isRecording() const
{
    return m_signals.isRecording();
}

bool NotchHUDController::isProcessing() const
{
    return m_signals.isProcessing();
}

bool NotchHUDController::isLongSession() const
{
    return m_signals.isLongSession();
}

QString NotchHUDController::elapsedText() const
{
    const double duration = m_signals.recordingDuration();
    const qint64 s = std::isfinite(duration) && duration > 0 ? qint64(duration) : 0;
    return QString::asprintf("%lld:%02lld", s / 60, s % 60);
}

QString NotchHUDController::labelWords() const
{
    switch (m_state) {
    case BeaconState::idle:
        return QStringLiteral("Ready");
    case BeaconState::listening:
        return m_isInSilenceCountdown ? QStringLiteral("Pausing") : QStringLiteral("Listening");
    case BeaconState::processing:
        // With refinement off nothing is refined: the pill says what is happening.
        return m_settings && !m_settings->gemmaEnabled() ? QStringLiteral("Transcribing") : QStringLiteral("Refining");
    case BeaconState::done:
        return QStringLiteral("Done");
    case BeaconState::error:
        if (m_takeFailure)
            return QStringLiteral("Not transcribed");
        return QStringLiteral("Ctrl+V to paste");
    case BeaconState::clipboardOnly:
        return QStringLiteral("Ctrl+V to paste");
    }
    return {};
}

QString NotchHUDController::shortLabel() const
{
    if (isRecording() && m_isInSilenceCountdown)
        return QStringLiteral("Pausing");
    if (isRecording())
        return (isLongSession() ? QStringLiteral("Long session \u00B7 ") : QStringLiteral("Listening \u00B7 ")) +
               elapsedText();
    return labelWords();
}

double NotchHUDController::shortLabelWidth() const
{
    // The label is drawn at 10 px semibold; digits are measured as the widest digit so the pill
    // does not jitter as the seconds tick.
    QFont font = QGuiApplication::font();
    font.setPixelSize(10);
    font.setWeight(QFont::DemiBold);
    QString measured = shortLabel();
    for (QChar &c : measured)
        if (c.isDigit())
            c = u'0';
    return std::ceil(QFontMetricsF(font).horizontalAdvance(measured));
}

double NotchHUDController::activePillWidth() const
{
    const double extra = (m_state == BeaconState::error || m_state == BeaconState::clipboardOnly) ? 46 : 88;
    return std::min(320.0, std::max(120.0, shortLabelWidth() + extra + 26));
}

QString NotchHUDController::statusText() const
{
    if (!m_signals.processedText().isEmpty())
        return m_signals.processedText();
    if (!m_signals.currentTranscription().isEmpty())
        return m_signals.currentTranscription();
    switch (m_state) {
    case BeaconState::idle:
        return QStringLiteral("Quorvel ready");
    case BeaconState::listening:
        return QStringLiteral("Listening\u2026");
    case BeaconState::processing:
        return QStringLiteral("Processing\u2026");
    case BeaconState::done:
        return QStringLiteral("Dictation complete");
    case BeaconState::error:
        if (m_takeFailure)
            return *m_takeFailure;
        return QStringLiteral("Copied \u2014 press Ctrl+V to paste");
    case BeaconState::clipboardOnly:
        return QStringLiteral("Copied \u2014 press Ctrl+V to paste");
    }
    return {};
}

QString NotchHUDController::closeHelp() const
{
    return isRecording() ? QStringLiteral("Cancel recording") : QStringLiteral("Hide HUD");
}

QList<QColor> NotchHUDController::accentColors() const
{
    // Dark-appearance accent colours: the pill is always drawn dark.
    const QColor ember = QColor::fromRgbF(0.835f, 0.400f, 0.329f);
    const QColor gold = QColor::fromRgbF(0.870f, 0.730f, 0.420f);
    QColor base = m_state == BeaconState::processing ? gold : ember;
    QColor faded = base;
    faded.setAlphaF(0.65f);
    return {base, faded};
}

void NotchHUDController::setState(BeaconState state)
{
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT stateChanged();
    Q_EMIT labelChanged();
}

void NotchHUDController::handleRecordingChange(bool recording, bool processing, const std::optional<QString> &lastError)
{
    const BeaconState old = m_state;
    if (recording) {
        m_takeFailure.reset();
        m_donePulseID = QUuid::createUuid();
        m_deliveryDidFailPaste = false;
        m_deliveryWasClipboardOnly = false;
        setState(BeaconState::listening);
        showPanels(); // a pill the user hid comes back when a recording starts
    } else if (processing) {
        m_donePulseID = QUuid::createUuid();
        setState(BeaconState::processing);
    } else {
        switch (old) {
        case BeaconState::idle:
        case BeaconState::listening:
            setState(BeaconState::idle);
            break;
        case BeaconState::processing:
        case BeaconState::done:
            if (m_deliveryDidFailPaste)
                showTransientState(BeaconState::error, errorMs);
            else if (m_deliveryWasClipboardOnly)
                showTransientState(BeaconState::clipboardOnly, clipboardOnlyMs);
            else if (old == BeaconState::processing) {
                if (lastError && m_signals.processedText().isEmpty()) {
                    // Nothing was delivered: the take failed, and the pill says so (the main
                    // window keeps the error with its Re-transcribe).
                    m_takeFailure = lastError;
                    showTransientState(BeaconState::error, errorMs);
                } else if (lastError) {
                    setState(BeaconState::idle);
                } else {
                    showDone();
                }
            }
            break;
        case BeaconState::error:
        case BeaconState::clipboardOnly:
            break;
        }
    }
    Q_EMIT labelChanged();
    if (m_state != old) {
        relayoutPanels();
        updateAnimationTimer(m_state);
    }
}

void NotchHUDController::noteDeliveryFailed()
{
    m_deliveryDidFailPaste = true;
    evaluateDeliveryOutcome();
}

void NotchHUDController::noteClipboardOnlyDelivery()
{
    m_deliveryWasClipboardOnly = true;
    evaluateDeliveryOutcome();
}

void NotchHUDController::evaluateDeliveryOutcome()
{
    if (isRecording() || isProcessing())
        return; // the end of processing decides
    if (m_deliveryDidFailPaste) {
        if (m_state == BeaconState::done || m_state == BeaconState::clipboardOnly)
            showTransientState(BeaconState::error, errorMs);
        return;
    }
    if (m_deliveryWasClipboardOnly && m_state == BeaconState::done)
        showTransientState(BeaconState::clipboardOnly, clipboardOnlyMs);
}

void NotchHUDController::showTransientState(BeaconState state, int ms)
{
    const BeaconState old = m_state;
    setState(state);
    if (m_state != old) {
        relayoutPanels();
        updateAnimationTimer(m_state);
    }
    scheduleReturnToIdle(ms);
}

void NotchHUDController::showDone()
{
    setState(BeaconState::done);
    scheduleReturnToIdle(doneMs);
}

void NotchHUDController::scheduleReturnToIdle(int ms)
{
    const QUuid token = QUuid::createUuid();
    m_donePulseID = token;
    QPointer<NotchHUDController> self(this);
    m_schedule(ms, [self, token] {
        if (self)
            self->returnToIdleIfCurrent(token);
    });
}

void NotchHUDController::returnToIdleIfCurrent(const QUuid &token)
{
    if (token != m_donePulseID || isRecording() || isProcessing())
        return;
    const BeaconState old = m_state;
    m_takeFailure.reset();
    setState(BeaconState::idle);
    if (old != m_state) {
        relayoutPanels();
        updateAnimationTimer(BeaconState::idle);
    }
}

void NotchHUDController::updateAnimationTimer(BeaconState state)
{
    const bool animated =
        state == BeaconState::listening || state == BeaconState::processing || state == BeaconState::done;
    if (animated && !m_animationTimer.isActive())
        m_animationTimer.start();
    else if (!animated)
        m_animationTimer.stop();
}

void NotchHUDController::pushSample(float value)
{
    m_samples.removeFirst();
    m_samples.append(value);
    Q_EMIT waveformChanged();
}

void NotchHUDController::advanceAnimation()
{
    m_animationPhase += 0.22;
    if (m_state == BeaconState::processing)
        pushSample(float((std::sin(m_animationPhase) + 1) * 0.15 * 0.5 + 0.18));
    else if (m_state == BeaconState::done)
        pushSample(float((std::sin(1.8 * m_animationPhase) + 1) * 0.06 * 0.5 + 0.1));
    relayoutIfWidthMoved();
}

void NotchHUDController::handleAudioLevel(float level)
{
    if (m_state != BeaconState::listening)
        return;
    pushSample(std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : 0.0f);
}

void NotchHUDController::handleSilenceCountdown(double value)
{
    const bool counting = value > 0;
    if (counting == m_isInSilenceCountdown)
        return;
    m_isInSilenceCountdown = counting;
    Q_EMIT labelChanged();
    relayoutIfWidthMoved();
}

void NotchHUDController::relayoutIfWidthMoved()
{
    if (m_isPanelActive && std::abs(activePillWidth() - m_lastAppliedActivePillWidth) >= 0.5)
        relayoutPanels();
}

NotchHUDAnchor NotchHUDController::loadPersistedAnchor() const
{
    return m_defaults.string(anchorKey) == QStringLiteral("leftOfNotch") ? NotchHUDAnchor::leftOfNotch
                                                                         : NotchHUDAnchor::belowNotch;
}

void NotchHUDController::persistAnchor(NotchHUDAnchor anchor)
{
    m_defaults.setString(anchorKey, rawValue(anchor));
    setCurrentAnchor(anchor);
    qCInfo(lcHUD, "Persisted notch HUD anchor %s", qPrintable(rawValue(anchor)));
}

void NotchHUDController::setAnchor(const QString &anchor)
{
    persistAnchor(notchHUDAnchor(anchor).value_or(NotchHUDAnchor::belowNotch));
    relayoutPanels();
}

void NotchHUDController::resetAnchor()
{
    m_defaults.remove(anchorKey);
    setCurrentAnchor(NotchHUDAnchor::belowNotch);
    relayoutPanels();
}

namespace {
// A capsule of the pill's size: a rectangle between two half-discs (the hovered idle pill, which
// opens into a card, stays a rectangle).
QRegion capsuleRegion(const QSize &size)
{
    const int h = size.height(), w = size.width();
    if (h <= 0 || w <= 0 || h > int(HUDPlacement::activeHeight) || w < h)
        return QRegion(0, 0, w, h);
    QRegion region(h / 2, 0, w - h, h);
    region += QRegion(0, 0, h, h, QRegion::Ellipse);
    region += QRegion(w - h, 0, h, h, QRegion::Ellipse);
    return region;
}
} // namespace

QRectF NotchHUDController::frameOn(const QRectF &screen, const QRectF &available) const
{
    const QSizeF size = HUDPlacement::pillSize(m_state, m_isIdlePillHovered, activePillWidth());
    return HUDPlacement::frame(m_anchor, screen, available, size, m_state == BeaconState::idle);
}

QQuickView *NotchHUDController::panel() const
{
    return m_panel.get();
}

void NotchHUDController::rebuildPanels()
{
    m_panel.reset();
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        qCCritical(lcHUD, "No screens detected; HUD will not render.");
        return;
    }
    qCInfo(lcHUD, "Rebuilding HUD on primary screen %s frame=%s", qPrintable(screen->name()),
           qPrintable(frameText(screen->geometry())));
    qCInfo(lcHUD, "No notch on primary screen (using fallback pill positioning).");
    m_isPillHovered = false;
    m_isIdlePillHovered = false;
    auto view = std::make_unique<QQuickView>();
    view->setScreen(screen);
    view->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                   Qt::NoDropShadowWindowHint);
    view->setProperty("_q_xcb_wm_window_type", xcbNotificationWindowType);
    view->setColor(Qt::transparent);
    view->setTitle(panelTitle());
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    registerHUDModule(*view->engine());
    view->setInitialProperties({{QStringLiteral("controller"), QVariant::fromValue<QObject *>(this)}});
    view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/HUD/qml/NotchHUDView.qml")));
    if (view->status() != QQuickView::Ready)
        qCWarning(lcHUD, "HUD view failed to load");
    m_panel = std::move(view);
    m_panelScreen = screen;
    m_panelFramePending = true;
    relayoutPanels();
    m_panel->show();
}

void NotchHUDController::relayoutPanels()
{
    const bool active = m_state != BeaconState::idle;
    if (active != m_isPanelActive) {
        m_isPanelActive = active;
        Q_EMIT layoutChanged();
    }
    if (active)
        m_lastAppliedActivePillWidth = activePillWidth();
    if (!m_panel || !m_panelScreen)
        return;
    const QRectF frame = frameOn(m_panelScreen->geometry(), m_panelScreen->availableGeometry());
    const QRect rect = frame.toRect(); // on whole pixels already
    const bool moved = rect.topLeft() != m_panel->position();
    m_panel->setGeometry(rect);
    // Clicks take only the capsule itself: its rounded ends leave the window below reachable (and
    // without a compositor the corners are not drawn as black squares).
    m_panel->setMask(capsuleRegion(rect.size()));
    if (m_panelFrameHandler && (m_panelFramePending || moved))
        m_panelFrameHandler(panelTitle(), rect, std::exchange(m_panelFramePending, false));
    qCDebug(lcHUD, "Fallback panel frame: %s anchor=%s", qPrintable(frameText(frame)), qPrintable(rawValue(m_anchor)));
}

void NotchHUDController::showPanels()
{
    if (m_panel)
        m_panel->show();
}

void NotchHUDController::hidePanels()
{
    if (m_panel)
        m_panel->hide();
}

void NotchHUDController::handleScreensChanged()
{
    qCInfo(lcHUD, "Screen parameters changed; rebuilding HUD.");
    rebuildPanels();
    QPointer<NotchHUDController> self(this);
    m_schedule(350, [self] {
        if (self)
            self->relayoutPanels();
    });
}

void NotchHUDController::toggleRecording()
{
    m_signals.toggleRecording();
}

void NotchHUDController::cancelRecording()
{
    m_signals.cancelRecording();
}

void NotchHUDController::closeAction()
{
    if (isRecording())
        cancelRecording();
    else
        hidePanels();
}

void NotchHUDController::toggleSoundCues()
{
    if (m_settings)
        m_settings->setSoundCuesEnabled(!m_settings->soundCuesEnabled());
}

void NotchHUDController::setIdlePillHovered(bool hovered)
{
    if (m_isPanelActive || hovered == m_isIdlePillHovered)
        return;
    m_isIdlePillHovered = hovered;
    Q_EMIT layoutChanged();
    relayoutPanels();
}

void NotchHUDController::setPillHovered(bool hovered)
{
    if (hovered == m_isPillHovered)
        return;
    m_isPillHovered = hovered;
    // Only the idle pill's window grows to make room for the hover capsule; an active pill keeps
    // its size, so a click on it never meets a window that resizes under the pointer.
    setIdlePillHovered(hovered);
}

void NotchHUDController::dragBy(double dx, double dy)
{
    if (m_panel)
        m_panel->setPosition(m_panel->position() + QPoint(qRound(dx), qRound(dy)));
}

void NotchHUDController::endDrag()
{
    if (m_panel)
        snapToNearestAnchor(m_panel->position());
}

void NotchHUDController::snapToNearestAnchor(const QPointF &origin)
{
    QScreen *screen = m_panelScreen ? m_panelScreen.data() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QSizeF size = HUDPlacement::pillSize(m_state, m_isIdlePillHovered, activePillWidth());
    persistAnchor(HUDPlacement::nearestAnchor(origin, screen->geometry(), screen->availableGeometry(), size));
    relayoutPanels();
}

void NotchHUDController::openMainWindow()
{
    if (m_openMainWindow) {
        m_openMainWindow();
        return;
    }
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (window->objectName() == QLatin1String("main") || window->title() == QLatin1String("Quorvel")) {
            window->show();
            window->raise();
            window->requestActivate();
            return;
        }
    }
}

} // namespace quorvel
