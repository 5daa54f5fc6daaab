#pragma once

#include "SharedCore/hud/HUDPlacement.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <QVariantList>

#include <functional>
#include <memory>

class QQuickView;
class QScreen;

namespace quorvel {

class NotchHUDSignals;
class UserDefaults;
class VostrimaneSettings;

/// The floating pill that follows every dictation: listening, processing, then done, error or
/// clipboard-only for a moment, and back to idle. It condenses the dictation's published state into
/// `state`, a rolling 24-sample waveform and a few flags, owns the pill's window and its place on
/// the primary screen, and keeps the user's anchor. The window never takes keyboard focus.
class NotchHUDController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
    Q_PROPERTY(QVariantList waveformSamples READ waveformSamplesForView NOTIFY waveformChanged)
    Q_PROPERTY(double meterLevel READ meterLevel NOTIFY waveformChanged)
    Q_PROPERTY(bool soundCuesEnabled READ soundCuesEnabled NOTIFY soundCuesEnabledChanged)
    Q_PROPERTY(bool isPanelActive READ isPanelActive NOTIFY layoutChanged)
    Q_PROPERTY(bool isNotchedLayout READ isNotchedLayout CONSTANT)
    Q_PROPERTY(bool isIdlePillHovered READ isIdlePillHovered NOTIFY layoutChanged)
    Q_PROPERTY(bool isInSilenceCountdown READ isInSilenceCountdown NOTIFY labelChanged)
    Q_PROPERTY(QString currentAnchor READ currentAnchorName WRITE setCurrentAnchorName NOTIFY currentAnchorChanged)
    Q_PROPERTY(QString shortLabel READ shortLabel NOTIFY labelChanged)
    Q_PROPERTY(QString labelWords READ labelWords NOTIFY labelChanged)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY labelChanged)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY labelChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY labelChanged)
    Q_PROPERTY(QString closeHelp READ closeHelp NOTIFY labelChanged)

public:
    static constexpr int sampleCount = 24;
    static constexpr int doneMs = 1200;
    static constexpr int errorMs = 4000;
    static constexpr int clipboardOnlyMs = 3000;
    static inline const QString anchorKey = QStringLiteral("Vostrimane.notchHUDAnchor");
    static inline const QString centeringMigratedKey = QStringLiteral("Vostrimane.notchHUDCenteringMigratedV2");
    static inline const QString anchorMigratedKey = QStringLiteral("Vostrimane.notchHUDAnchorMigratedV3");
    static inline const QString legacyOffsetKey = QStringLiteral("Vostrimane.notchHUDOffset");

    /// Runs `work` after `ms` on the main thread; tests replace it to step time by hand.
    using Scheduler = std::function<void(int ms, std::function<void()> work)>;

    NotchHUDController(NotchHUDSignals &signals, VostrimaneSettings &settings, UserDefaults &defaults,
                       QObject *parent = nullptr);
    ~NotchHUDController() override;

    void setScheduler(Scheduler scheduler) { m_schedule = std::move(scheduler); }
    /// Whether `start` builds the pill's window (tests of the state machine run without it).
    void setWindowsEnabled(bool enabled) { m_windowsEnabled = enabled; }

    /// Once: migrations, the stored anchor, the subscriptions, the window.
    void start();
    bool didStart() const { return m_didStart; }

    BeaconState state() const { return m_state; }
    QString stateName() const { return caseName(m_state); }
    QList<float> waveformSamples() const { return m_samples; }
    QVariantList waveformSamplesForView() const;
    /// The listening meter: the largest of the last four samples.
    double meterLevel() const;
    bool soundCuesEnabled() const { return m_soundCuesEnabled; }
    bool isPanelActive() const { return m_isPanelActive; }
    bool isNotchedLayout() const { return false; }
    bool isIdlePillHovered() const { return m_isIdlePillHovered; }
    bool isInSilenceCountdown() const { return m_isInSilenceCountdown; }
    NotchHUDAnchor currentAnchor() const { return m_anchor; }
    QString currentAnchorName() const { return rawValue(m_anchor); }
    /// A direct write only publishes; `setAnchor` also stores and lays out.
    void setCurrentAnchor(NotchHUDAnchor anchor);
    void setCurrentAnchorName(const QString &name);
    bool isRecording() const;
    bool isProcessing() const;
    bool isLongSession() const;

    QString elapsedText() const;
    QString shortLabel() const;
    /// The status words of the pill's label for the current state (without the recording forms).
    QString labelWords() const;
    double shortLabelWidth() const;
    double activePillWidth() const;
    QString statusText() const;
    QString closeHelp() const;
    QList<QColor> accentColors() const;
    double lastAppliedActivePillWidth() const { return m_lastAppliedActivePillWidth; }

    void handleRecordingChange(bool recording, bool processing, const std::optional<QString> &lastError);
    void noteDeliveryFailed();
    void noteClipboardOnlyDelivery();
    void handleAudioLevel(float level);
    void handleSilenceCountdown(double value);
    void advanceAnimation();
    bool animationRunning() const { return m_animationTimer.isActive(); }

    NotchHUDAnchor loadPersistedAnchor() const;
    void persistAnchor(NotchHUDAnchor anchor);
    Q_INVOKABLE void setAnchor(const QString &anchor);
    Q_INVOKABLE void resetAnchor();

    /// The pill's frame on a screen for the current state and anchor.
    QRectF frameOn(const QRectF &screen, const QRectF &available) const;
    void rebuildPanels();
    void relayoutPanels();
    Q_INVOKABLE void showPanels();
    Q_INVOKABLE void hidePanels();
    QQuickView *panel() const;

    // The pill's gestures.
    Q_INVOKABLE void toggleRecording();
    Q_INVOKABLE void cancelRecording();
    /// The close button: cancels a recording, else hides the pill until the next recording.
    Q_INVOKABLE void closeAction();
    Q_INVOKABLE void toggleSoundCues();
    Q_INVOKABLE void setIdlePillHovered(bool hovered);
    Q_INVOKABLE void setPillHovered(bool hovered);
    /// A user drag: moves the window with the pointer; the release snaps it to the nearer anchor.
    Q_INVOKABLE void dragBy(double dx, double dy);
    Q_INVOKABLE void endDrag();
    /// Snaps a pill whose top-left corner is at `origin` (screen coordinates).
    void snapToNearestAnchor(const QPointF &origin);

    void setOpenMainWindowHandler(std::function<void()> handler) { m_openMainWindow = std::move(handler); }
    /// Told the pill window's title and frame before each new window shows and whenever the frame
    /// moves: Wayland compositors take no position from the window itself, so the app places and
    /// floats it through the compositor.
    void setPanelFrameHandler(std::function<void(const QString &title, const QRect &frame, bool created)> handler)
    {
        m_panelFrameHandler = std::move(handler);
    }
    /// The pill window's title, by which window rules find it.
    static QString panelTitle() { return QStringLiteral("Quorvel HUD"); }
    Q_INVOKABLE void openMainWindow();

Q_SIGNALS:
    void stateChanged();
    void waveformChanged();
    void soundCuesEnabledChanged();
    void layoutChanged();
    void labelChanged();
    void currentAnchorChanged();

private:
    void setState(BeaconState state);
    void showTransientState(BeaconState state, int ms);
    void showDone();
    void scheduleReturnToIdle(int ms);
    void returnToIdleIfCurrent(const QUuid &token);
    void evaluateDeliveryOutcome();
    void updateAnimationTimer(BeaconState state);
    void pushSample(float value);
    void relayoutIfWidthMoved();
    void handleScreensChanged();

    NotchHUDSignals &m_signals;
    QPointer<VostrimaneSettings> m_settings;
    UserDefaults &m_defaults;
    Scheduler m_schedule;
    bool m_windowsEnabled = true;
    bool m_didStart = false;
    BeaconState m_state = BeaconState::idle;
    QList<float> m_samples;
    bool m_soundCuesEnabled = true;
    bool m_isPanelActive = false;
    bool m_isIdlePillHovered = false;
    bool m_isPillHovered = false;
    bool m_isInSilenceCountdown = false;
    NotchHUDAnchor m_anchor = NotchHUDAnchor::belowNotch;
    double m_animationPhase = 0;
    QUuid m_donePulseID = QUuid::createUuid();
    bool m_deliveryDidFailPaste = false;
    bool m_deliveryWasClipboardOnly = false;
    /// The error of a take that ended without delivering anything, while the pill shows it.
    std::optional<QString> m_takeFailure;
    double m_lastAppliedActivePillWidth = 0;
    QTimer m_animationTimer;
    QTimer m_screenDebounce;
    std::unique_ptr<QQuickView> m_panel;
    QPointer<QScreen> m_panelScreen;
    std::function<void()> m_openMainWindow;
    std::function<void(const QString &, const QRect &, bool)> m_panelFrameHandler;
    bool m_panelFramePending = false;
};

} // namespace quorvel
