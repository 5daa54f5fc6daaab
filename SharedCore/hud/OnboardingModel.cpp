#include "SharedCore/hud/OnboardingModel.h"

#include "SharedCore/model/DownloadProgressFormatter.h"
#include "SharedCore/model/LLMModel.h"
#include "SharedCore/model/PinnedDownload.h"
#include "SharedCore/settings/VostrimaneSettings.h"

#include <QTimer>

#include <cmath>

namespace quorvel {

QString downloadElapsedText(const QDateTime &startedAt, const QDateTime &now)
{
    const double seconds = startedAt.msecsTo(now) / 1000.0;
    const qint64 s = std::isfinite(seconds) && seconds > 0 ? qint64(seconds) : 0;
    return QString::asprintf("%lld:%02lld", s / 60, s % 60);
}

OnboardingModel::OnboardingModel(VostrimaneSettings &settings, OnboardingPipelineFacts &pipeline,
                                 std::uint64_t physicalMemoryBytes, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_pipeline(pipeline)
    , m_pages(pagesFor(physicalMemoryBytes))
{
    m_schedule = [this](int ms, std::function<void()> work) { QTimer::singleShot(ms, this, std::move(work)); };
    connect(&pipeline, &OnboardingPipelineFacts::changed, this, &OnboardingModel::changed);
    connect(&pipeline, &OnboardingPipelineFacts::readyChanged, this, [this](bool ready) {
        if (m_showingDownloadProgress)
            handleReadyChange(ready);
    });
    connect(&settings, &VostrimaneSettings::gemmaEnabledChanged, this, &OnboardingModel::changed);
}

QString OnboardingModel::refinementSizeText()
{
    const auto download = pinnedDownload(LLMModel::qwen2_5_1_5b);
    return download ? DownloadProgressFormatter::approximateSize(download->totalBytes) : QStringLiteral("\u2248900 MB");
}

QList<OnboardingPage> OnboardingModel::pagesFor(std::uint64_t physicalMemoryBytes)
{
    QList<OnboardingPage> pages{
        {u"waveform.circle.fill"_qs, u"ember"_qs, u"Welcome to Quorvel"_qs,
         u"Dictate messages, notes, and emails with on-device AI. Your audio stays on your device."_qs, false,
         u"QuorvelMark"_qs},
        {u"mic.circle.fill"_qs, u"red"_qs, u"Allow the Microphone"_qs,
         u"Quorvel needs microphone access to hear you. You'll see the system's permission prompt the first time "
         u"you record."_qs,
         false, std::nullopt},
        {u"arrow.down.circle.fill"_qs, u"green"_qs, u"Models Download Once"_qs,
         u"Speech recognition downloads once (about "_qs + DownloadProgressFormatter::speechModelSize().mid(1) +
             u"). Your first recording can take a little longer while the model downloads and warms up. You can "
             u"enable AI Refinement on the next step for even better results."_qs,
         false, std::nullopt},
    };
    if (double(physicalMemoryBytes) * std::pow(2.0, -30) >= refinementMemoryGiB)
        pages.append({u"sparkles"_qs, u"ember"_qs, u"Get Polished Results"_qs,
                      u"AI Refinement rewrites your raw transcript into clean, polished text \u2014 entirely "
                      u"on-device. We recommend turning it on. It downloads once ("_qs
                          + refinementSizeText()
                          + u") over Wi-Fi in the background, and you can change this anytime in Settings."_qs,
                      true, std::nullopt});
    pages.append({u"doc.on.clipboard.fill"_qs, u"ember"_qs, u"Paste Anywhere"_qs,
                  u"After each session, Quorvel copies the result to your clipboard. You can paste in any app, "
                  u"trigger dictation from the Action Button, or use the Quorvel keyboard for voice-first editing."_qs,
                  false, std::nullopt});
    pages.append({u"bell.badge.fill"_qs, u"orange"_qs, u"Background Alerts"_qs,
                  u"Quorvel can send a brief notification when your transcript is ready in the background. Click Allow "
                  u"on the next screen to enable this \u2014 you can change it anytime in Settings \u2192 "
                  u"Notifications."_qs,
                  false, std::nullopt});
    return pages;
}

QString OnboardingModel::stepLabel(int index, int count)
{
    return QStringLiteral("Step %1 of %2").arg(index + 1).arg(count);
}

QString OnboardingModel::termsText()
{
    return QStringLiteral("By using Quorvel you agree to our [Terms](%1) and [Privacy Policy](%2).")
        .arg(termsURL, privacyURL);
}

QVariantList OnboardingModel::pagesForView() const
{
    QVariantList list;
    for (int i = 0; i < m_pages.size(); ++i) {
        const OnboardingPage &page = m_pages.at(i);
        list << QVariantMap{{u"icon"_qs, page.icon},
                            {u"iconColor"_qs, page.iconColor},
                            {u"title"_qs, page.title},
                            {u"body"_qs, page.body},
                            {u"showsRefinementOptIn"_qs, page.showsRefinementOptIn},
                            {u"brandImage"_qs, page.brandImage.value_or(QString())},
                            {u"stepLabel"_qs, stepLabel(i, int(m_pages.size()))}};
    }
    return list;
}

void OnboardingModel::setCurrentPage(int page)
{
    page = std::clamp(page, 0, pageCount() - 1);
    if (page == m_currentPage)
        return;
    m_currentPage = page;
    Q_EMIT changed();
}

QString OnboardingModel::primaryTitle() const
{
    return m_currentPage < pageCount() - 1 ? QStringLiteral("Continue") : QStringLiteral("Get Started");
}

QString OnboardingModel::secondaryTitle() const
{
    return m_currentPage != 0 ? QStringLiteral("Back") : QStringLiteral("Skip setup");
}

bool OnboardingModel::refinementEnabled() const
{
    return m_settings.gemmaEnabled();
}

QString OnboardingModel::optInLabel() const
{
    return refinementEnabled() ? QStringLiteral("AI Refinement enabled") : QStringLiteral("Enable AI Refinement");
}

QString OnboardingModel::optInHint() const
{
    return refinementEnabled() ? QStringLiteral("Turns off AI refinement")
                               : QStringLiteral("Enables on-device AI refinement; downloads ") + refinementSizeText()
                                     + QStringLiteral(" once over Wi-Fi");
}

QString OnboardingModel::optInNote() const
{
    if (!refinementEnabled())
        return {};
    return refinementSizeText()
           + QStringLiteral(" one-time Wi-Fi download. You can keep dictating while it finishes \u2014 refinement "
                            "turns on automatically.");
}

void OnboardingModel::goForward()
{
    if (m_currentPage < pageCount() - 1) {
        setCurrentPage(m_currentPage + 1);
        return;
    }
    if (m_showingDownloadProgress)
        return;
    m_showingDownloadProgress = true;
    Q_EMIT changed();
    // The step sees the pipeline's current readiness at once.
    handleReadyChange(m_pipeline.isReady);
}

void OnboardingModel::goBack()
{
    if (m_currentPage != 0)
        setCurrentPage(m_currentPage - 1);
    else
        completeOnboarding();
}

void OnboardingModel::toggleRefinement()
{
    m_settings.setGemmaEnabled(!m_settings.gemmaEnabled());
}

void OnboardingModel::completeOnboarding()
{
    if (m_didComplete)
        return;
    m_didComplete = true;
    m_settings.setHasCompletedOnboarding(true);
    Q_EMIT changed();
}

QString OnboardingModel::stepView() const
{
    if (m_showingAllSet)
        return QStringLiteral("allSet");
    if (m_pipeline.initializationErrorMessage && !m_retryRunning)
        return QStringLiteral("failed");
    return QStringLiteral("preparing");
}

QString OnboardingModel::speechModelSize()
{
    return DownloadProgressFormatter::speechModelSize();
}

QString OnboardingModel::statusLine() const
{
    if (!m_pipeline.progressMessage.isEmpty())
        return m_pipeline.progressMessage;
    return QStringLiteral("Downloading speech model (") + DownloadProgressFormatter::speechModelSize() +
           QStringLiteral(") \u2014 this happens once");
}

std::optional<double> OnboardingModel::speechDownloadFraction() const
{
    if (m_pipeline.downloadingLLMModel)
        return std::nullopt;
    return m_pipeline.parakeetDownloadFraction;
}

QVariant OnboardingModel::downloadFractionForView() const
{
    const auto fraction = speechDownloadFraction();
    return fraction ? QVariant(*fraction) : QVariant();
}

bool OnboardingModel::showsReassurance() const
{
    return m_pipeline.modelDownloadInProgress && m_pipeline.modelDownloadStartedAt.has_value();
}

QString OnboardingModel::reassuranceLine(const QDateTime &now) const
{
    if (!m_pipeline.modelDownloadStartedAt)
        return {};
    return downloadElapsedText(*m_pipeline.modelDownloadStartedAt, now) + QStringLiteral(" elapsed");
}

void OnboardingModel::handleReadyChange(bool ready)
{
    if (!ready || m_didComplete || m_showingAllSet)
        return;
    if (m_reduceMotion) {
        completeOnboarding();
        return;
    }
    m_showingAllSet = true;
    Q_EMIT changed();
    QPointer<OnboardingModel> self(this);
    m_schedule(allSetPauseMs, [self] {
        if (self)
            self->completeOnboarding();
    });
}

void OnboardingModel::retryInitialization()
{
    if (m_retryRunning)
        return;
    m_pipeline.initializationErrorMessage.reset();
    m_retryRunning = true;
    Q_EMIT changed();
    QPointer<OnboardingModel> self(this);
    // The user's refinement choice decides whether the language model loads too.
    m_pipeline.initialize(m_settings.gemmaEnabled(), [self] {
        if (!self)
            return;
        self->m_retryRunning = false;
        Q_EMIT self->changed();
    });
}

} // namespace quorvel
