#pragma once

#include "SharedCore/audio/MicrophonePermission.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace quorvel {

class VostrimaneSettings;

/// Where the speech model stands, as the first-run window tells it.
struct SpeechModelStatus {
    /// ready: installed (loaded or not); missing: not installed, its setup not begun.
    enum class State { ready, missing, preparing, downloading, failed };
    State state = State::ready;
    std::optional<double> fraction; ///< downloading: how far, when known
    QString message; ///< failed: the setup's failure, cause and remedy included

    friend bool operator==(const SpeechModelStatus &, const SpeechModelStatus &) = default;
};

/// The facts and actions of the first-run permissions window, replaceable for tests. On Linux the
/// "Accessibility" permission is whether synthetic key presses reach other windows (XTest on X11).
struct PermissionsEnvironment {
    std::function<MicrophonePermissionStatus()> microphoneStatus;
    std::function<void(std::function<void(MicrophonePermissionStatus)>)> requestMicrophone;
    std::function<bool()> resetMicrophone;
    std::function<void()> openMicrophoneSettings;
    std::function<void()> relaunch;
    std::function<bool()> keyInjectionUsable;
    /// One plain line on how keys and paste work in this session and what the user can do;
    /// empty when everything works (an X11 session).
    std::function<QString()> sessionLine;
    /// The toggle shortcut's text; empty when no key combination is stored.
    std::function<QString()> shortcutDescription;
    std::function<void(int ms, std::function<void()>)> schedule;
    /// The speech model's state (none: ready) and the action that sets it up again.
    std::function<SpeechModelStatus()> speechModelStatus;
    std::function<void()> retrySpeechModel;

    static PermissionsEnvironment system();
};

/// The first-run window: a microphone card and a key-injection card, each with its live state and
/// the one action that fits, tips, and a footer that always completes onboarding.
class PermissionsModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantMap microphoneCard READ microphoneCard NOTIFY changed)
    Q_PROPERTY(QVariantMap accessibilityCard READ accessibilityCard NOTIFY changed)
    Q_PROPERTY(bool allGranted READ allGranted NOTIFY changed)
    Q_PROPERTY(QString footerButton READ footerButton NOTIFY changed)
    Q_PROPERTY(QString footerCaption READ footerCaption NOTIFY changed)
    Q_PROPERTY(QString downloadTip READ downloadTip NOTIFY changed)
    Q_PROPERTY(bool requestingMic READ requestingMic NOTIFY changed)
    /// The speech model could not be set up: the window offers Retry.
    Q_PROPERTY(bool speechModelFailed READ speechModelFailed NOTIFY changed)

public:
    PermissionsModel(VostrimaneSettings &settings, PermissionsEnvironment environment, QObject *parent = nullptr);

    MicrophonePermissionStatus micStatus() const { return m_micStatus; }
    bool accessibilityTrusted() const { return m_accessibilityTrusted; }
    bool requestingMic() const { return m_requestingMic; }
    bool fallbackShown() const { return m_showAccessibilityFallback && !m_accessibilityTrusted; }
    bool allGranted() const;

    /// badge, badgeSymbol, badgeTone, description, action, actionEnabled, actionProminent, accessory.
    QVariantMap microphoneCard() const;
    QVariantMap accessibilityCard() const;
    QString footerButton() const;
    QString footerCaption() const;
    QString downloadTip() const;
    bool speechModelFailed() const { return m_speech.state == SpeechModelStatus::State::failed; }

    Q_INVOKABLE void markComplete();
    Q_INVOKABLE void requestMicrophone();
    Q_INVOKABLE void resetMicrophonePermission();
    Q_INVOKABLE void promptAccessibility();
    Q_INVOKABLE void relaunch();
    Q_INVOKABLE void openMicrophoneSettings();
    Q_INVOKABLE void retrySpeechModel();
    /// Re-reads both permissions (the window does this once a second while shown).
    Q_INVOKABLE void poll();
    void startPolling() { m_poll.start(); }
    void stopPolling() { m_poll.stop(); }

Q_SIGNALS:
    void changed();
    void completed();

private:
    VostrimaneSettings &m_settings;
    PermissionsEnvironment m_env;
    MicrophonePermissionStatus m_micStatus;
    bool m_accessibilityTrusted;
    bool m_requestingMic = false;
    bool m_showAccessibilityFallback = false;
    SpeechModelStatus m_speech;
    QTimer m_poll;
};

} // namespace quorvel
