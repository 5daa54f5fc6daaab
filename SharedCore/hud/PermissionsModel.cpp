#include "SharedCore/hud/PermissionsModel.h"

#include "SharedCore/model/DownloadProgressFormatter.h"
#include "SharedCore/model/LLMModel.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/hub/ModelHub.h"
#include "platform/input/DisplaySession.h"
#include "platform/input/KeySynthesizer.h"

#include <QGuiApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcOnboarding, "MacOnboardingView")

namespace quorvel {

PermissionsEnvironment PermissionsEnvironment::system()
{
    PermissionsEnvironment env;
    env.microphoneStatus = [] { return MicrophonePermission::currentStatus(); };
    env.requestMicrophone = [](std::function<void(MicrophonePermissionStatus)> done) {
        auto task = MicrophonePermission::requestIfNeeded();
        QCoro::connect(std::move(task), qGuiApp, [done](MicrophonePermissionStatus status) { done(status); });
    };
    env.resetMicrophone = [] { return MicrophonePermission::resetPermission(); };
    env.openMicrophoneSettings = [] { MicrophonePermission::openPrivacySettings(); };
    env.relaunch = [] { MicrophonePermission::relaunchApp(); };
    // Synthetic key presses reach other windows the way the input layer found for this session:
    // XTest on X11; the remote desktop portal or the virtual keyboard on Wayland.
    env.keyInjectionUsable = [] {
        const std::shared_ptr<KeySynthesizer> keys = DisplaySession::keySynthesizer();
        return keys && keys->isAvailable();
    };
    env.sessionLine = [] { return DisplaySession::statusLine(DisplaySession::activePaths()); };
    env.shortcutDescription = [] { return QStringLiteral("Super+Shift+D"); };
    env.schedule = [](int ms, std::function<void()> work) { QTimer::singleShot(ms, qGuiApp, std::move(work)); };
    return env;
}

PermissionsModel::PermissionsModel(VostrimaneSettings &settings, PermissionsEnvironment environment, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_env(std::move(environment))
    , m_micStatus(m_env.microphoneStatus())
    , m_accessibilityTrusted(m_env.keyInjectionUsable())
    , m_speech(m_env.speechModelStatus ? m_env.speechModelStatus() : SpeechModelStatus())
{
    m_poll.setInterval(1000);
    connect(&m_poll, &QTimer::timeout, this, &PermissionsModel::poll);
    connect(&settings, &VostrimaneSettings::llmModelChanged, this, &PermissionsModel::changed);
}

bool PermissionsModel::allGranted() const
{
    return m_micStatus == MicrophonePermissionStatus::granted && m_accessibilityTrusted;
}

QVariantMap PermissionsModel::microphoneCard() const
{
    const QString usual = QStringLiteral("Quorvel needs your microphone to transcribe speech. Audio never leaves "
                                         "your computer.");
    switch (m_micStatus) {
    case MicrophonePermissionStatus::denied:
        return {{u"badge"_qs, u"Denied"_qs},
                {u"badgeSymbol"_qs, u"xmark.circle.fill"_qs},
                {u"badgeTone"_qs, u"red"_qs},
                {u"description"_qs,
                 u"The system is blocking Quorvel \u2014 usually a stale permission left by a previous build. Click "
                 u"Reset & Re-prompt to clear it and try again."_qs},
                {u"action"_qs, u"Reset & Re-prompt"_qs},
                {u"actionEnabled"_qs, !m_requestingMic},
                {u"actionProminent"_qs, true},
                {u"accessory"_qs, u"Open Sound Settings"_qs}};
    case MicrophonePermissionStatus::granted:
        return {{u"badge"_qs, u"Granted"_qs},       {u"badgeSymbol"_qs, u"checkmark.circle.fill"_qs},
                {u"badgeTone"_qs, u"green"_qs},     {u"description"_qs, usual},
                {u"action"_qs, u"Microphone Ready"_qs}, {u"actionEnabled"_qs, false},
                {u"actionProminent"_qs, false},     {u"accessory"_qs, QString()}};
    case MicrophonePermissionStatus::restricted:
        return {{u"badge"_qs, u"Restricted"_qs},    {u"badgeSymbol"_qs, u"exclamationmark.triangle.fill"_qs},
                {u"badgeTone"_qs, u"orange"_qs},    {u"description"_qs, usual},
                {u"action"_qs, u"Microphone Restricted"_qs}, {u"actionEnabled"_qs, false},
                {u"actionProminent"_qs, false},     {u"accessory"_qs, QString()}};
    case MicrophonePermissionStatus::notDetermined:
        break;
    }
    return {{u"badge"_qs, u"Not set"_qs},          {u"badgeSymbol"_qs, u"circle"_qs},
            {u"badgeTone"_qs, u"secondary"_qs},    {u"description"_qs, usual},
            {u"action"_qs, u"Grant Microphone Access"_qs}, {u"actionEnabled"_qs, !m_requestingMic},
            {u"actionProminent"_qs, true},         {u"accessory"_qs, QString()}};
}

QVariantMap PermissionsModel::accessibilityCard() const
{
    QString description = QStringLiteral("Used for the global ") + m_env.shortcutDescription()
                          + QStringLiteral(" hotkey and the optional Ctrl+Super push-to-talk chord, and to paste "
                                           "refined text into the app you were using.");
    const QString session = m_env.sessionLine ? m_env.sessionLine() : QString();
    if (!session.isEmpty())
        description += QLatin1Char(' ') + session;
    else if (fallbackShown())
        description += QStringLiteral(" Quorvel pastes through the X server (XTest): log in to an X11 session, "
                                      "then relaunch Quorvel to apply.");
    if (m_accessibilityTrusted)
        return {{u"badge"_qs, u"Granted"_qs},         {u"badgeSymbol"_qs, u"checkmark.circle.fill"_qs},
                {u"badgeTone"_qs, u"green"_qs},       {u"description"_qs, description},
                {u"action"_qs, u"Key Access Ready"_qs}, {u"actionEnabled"_qs, false},
                {u"actionProminent"_qs, false},       {u"accessory"_qs, QString()}};
    return {{u"badge"_qs, u"Not granted"_qs},       {u"badgeSymbol"_qs, u"circle"_qs},
            {u"badgeTone"_qs, u"secondary"_qs},     {u"description"_qs, description},
            {u"action"_qs, u"Grant Key Access"_qs}, {u"actionEnabled"_qs, true},
            {u"actionProminent"_qs, true},          {u"accessory"_qs, fallbackShown() ? u"Relaunch Quorvel"_qs : QString()}};
}

QString PermissionsModel::footerButton() const
{
    return allGranted() ? QStringLiteral("Get Started")
                        : QStringLiteral("Skip \u2014 you can grant permissions anytime in Settings");
}

QString PermissionsModel::footerCaption() const
{
    if (!allGranted())
        return QStringLiteral("You can grant these later from Settings, but some features will be disabled.");
    const QString shortcut = m_env.shortcutDescription();
    const QString keys = shortcut.isEmpty() ? QStringLiteral("your configured shortcut") : shortcut;
    const QString size = DownloadProgressFormatter::speechModelSize();
    switch (m_speech.state) {
    case SpeechModelStatus::State::ready:
        break;
    case SpeechModelStatus::State::missing:
        return QStringLiteral("Permissions are set. No speech model is installed yet: Quorvel downloads it (") + size +
               QStringLiteral(") once you click Get Started. Without a network, put it in the model hub's cache, ") +
               hub::cacheDirectory() + QStringLiteral(", as the README says.");
    case SpeechModelStatus::State::preparing:
        return QStringLiteral("Permissions are set. The speech model is being prepared \u2014 you can start "
                              "dictating with ") +
               keys + QStringLiteral(" once it is ready.");
    case SpeechModelStatus::State::downloading:
        return QStringLiteral("Permissions are set. The speech model (") + size + QStringLiteral(") is downloading") +
               (m_speech.fraction
                    ? QStringLiteral(" \u2014 %1%").arg(DownloadProgressFormatter::percent(*m_speech.fraction))
                    : QString()) +
               QStringLiteral(". You can start dictating with ") + keys + QStringLiteral(" once it is in place.");
    case SpeechModelStatus::State::failed:
        // The message says where to put a model when the hub was out of reach.
        return QStringLiteral("Permissions are set, but no speech model is installed yet. ") + m_speech.message;
    }
    return QStringLiteral("All set \u2014 you can start dictating with ") + keys + QLatin1Char('.');
}

QString PermissionsModel::downloadTip() const
{
    return QStringLiteral("First launch downloads ") + DownloadProgressFormatter::speechModelSize() +
           QStringLiteral(" (Parakeet) plus ") + approximateDownloadSizeDescription(m_settings.llmModel()) +
           QStringLiteral(" for AI Refinement. Wi-Fi recommended.");
}

void PermissionsModel::markComplete()
{
    qCInfo(lcOnboarding, "Onboarding: marking complete (mic=%s, ax=%d).", qPrintable(caseName(m_micStatus)),
           int(m_accessibilityTrusted));
    m_settings.setHasCompletedOnboarding(true);
    Q_EMIT completed();
}

void PermissionsModel::requestMicrophone()
{
    if (m_requestingMic)
        return;
    m_requestingMic = true;
    Q_EMIT changed();
    qCInfo(lcOnboarding, "Onboarding: requesting microphone permission.");
    QPointer<PermissionsModel> self(this);
    m_env.requestMicrophone([self](MicrophonePermissionStatus status) {
        if (!self)
            return;
        self->m_micStatus = status;
        qCInfo(lcOnboarding, "Onboarding: microphone permission result %s.", qPrintable(caseName(status)));
        self->m_requestingMic = false;
        Q_EMIT self->changed();
    });
}

void PermissionsModel::resetMicrophonePermission()
{
    if (m_requestingMic)
        return;
    m_requestingMic = true;
    Q_EMIT changed();
    qCInfo(lcOnboarding, "Onboarding: attempting a permission reset for the microphone (denied state).");
    if (!m_env.resetMicrophone()) {
        qCCritical(lcOnboarding, "Onboarding: permission reset failed; opening the settings as fallback.");
        m_env.openMicrophoneSettings();
        m_requestingMic = false;
        Q_EMIT changed();
        return;
    }
    QPointer<PermissionsModel> self(this);
    m_env.schedule(250, [self] {
        if (!self)
            return;
        qCInfo(lcOnboarding, "Onboarding: reset succeeded; relaunching to clear cached status.");
        self->m_env.relaunch();
        self->m_requestingMic = false;
        Q_EMIT self->changed();
    });
}

void PermissionsModel::promptAccessibility()
{
    qCInfo(lcOnboarding, "Onboarding: prompting Accessibility access.");
    QPointer<PermissionsModel> self(this);
    m_env.schedule(1500, [self] {
        if (self && !self->m_env.keyInjectionUsable() && !self->m_showAccessibilityFallback) {
            self->m_showAccessibilityFallback = true;
            Q_EMIT self->changed();
        }
    });
}

void PermissionsModel::relaunch()
{
    qCInfo(lcOnboarding, "Onboarding: relaunching to apply Accessibility grant.");
    m_env.relaunch();
}

void PermissionsModel::openMicrophoneSettings()
{
    m_env.openMicrophoneSettings();
}

void PermissionsModel::poll()
{
    const MicrophonePermissionStatus mic = m_env.microphoneStatus();
    const bool trusted = m_env.keyInjectionUsable();
    const SpeechModelStatus speech = m_env.speechModelStatus ? m_env.speechModelStatus() : SpeechModelStatus();
    if (mic == m_micStatus && trusted == m_accessibilityTrusted && speech == m_speech)
        return;
    m_micStatus = mic;
    m_accessibilityTrusted = trusted;
    m_speech = speech;
    Q_EMIT changed();
}

void PermissionsModel::retrySpeechModel()
{
    if (!speechModelFailed() || !m_env.retrySpeechModel)
        return;
    qCInfo(lcOnboarding, "Onboarding: retrying the speech model setup.");
    m_speech = {SpeechModelStatus::State::preparing, std::nullopt, QString()};
    Q_EMIT changed();
    m_env.retrySpeechModel();
}

} // namespace quorvel
