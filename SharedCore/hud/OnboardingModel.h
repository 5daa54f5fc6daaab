#pragma once

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QVariantList>

#include <functional>
#include <optional>

namespace quorvel {

class VostrimaneSettings;

/// One page of the paged onboarding.
struct OnboardingPage {
    QString icon;
    QString iconColor; // "ember", "red", "green", "orange"
    QString title;
    QString body;
    bool showsRefinementOptIn = false;
    std::optional<QString> brandImage;
};

/// What the onboarding's download step watches of the dictation pipeline, and its one call
/// (initialise again). The application keeps it in step with the pipeline; tests script it.
class OnboardingPipelineFacts : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    bool isReady = false;
    bool modelDownloadInProgress = false;
    std::optional<QDateTime> modelDownloadStartedAt;
    std::optional<double> parakeetDownloadFraction;
    bool downloadingLLMModel = false;
    QString progressMessage;
    std::optional<QString> initializationErrorMessage;

    /// Starts a setup (also loading the language model when asked); `done` runs when it ended,
    /// whether it succeeded or failed.
    std::function<void(bool loadGemma, std::function<void()> done)> initialize = [](bool, std::function<void()> done) {
        done();
    };

    /// Call after changing any field above.
    void publish() { Q_EMIT changed(); }
    void publishReady(bool ready)
    {
        isReady = ready;
        Q_EMIT changed();
        Q_EMIT readyChanged(ready);
    }

Q_SIGNALS:
    void changed();
    void readyChanged(bool ready);
};

/// The paged onboarding: five or six pages by memory, the AI-refinement opt-in, and the download
/// step that waits for the speech model. Its lasting effects are `gemmaEnabled` and
/// `hasCompletedOnboarding`.
class OnboardingModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int currentPage READ currentPage WRITE setCurrentPage NOTIFY changed)
    Q_PROPERTY(int pageCount READ pageCount CONSTANT)
    Q_PROPERTY(QVariantList pages READ pagesForView CONSTANT)
    Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY changed)
    Q_PROPERTY(QString secondaryTitle READ secondaryTitle NOTIFY changed)
    Q_PROPERTY(bool refinementEnabled READ refinementEnabled NOTIFY changed)
    Q_PROPERTY(QString optInLabel READ optInLabel NOTIFY changed)
    Q_PROPERTY(QString optInHint READ optInHint NOTIFY changed)
    Q_PROPERTY(QString optInNote READ optInNote NOTIFY changed)
    Q_PROPERTY(bool showingDownloadProgress READ showingDownloadProgress NOTIFY changed)
    Q_PROPERTY(QString stepView READ stepView NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(bool showsSpinner READ showsSpinner NOTIFY changed)
    Q_PROPERTY(bool showsProgressBar READ showsProgressBar NOTIFY changed)
    Q_PROPERTY(QVariant downloadFraction READ downloadFractionForView NOTIFY changed)
    Q_PROPERTY(bool showsReassurance READ showsReassurance NOTIFY changed)
    Q_PROPERTY(QString termsText READ termsText CONSTANT)
    /// "≈2.5 GB": the speech model set's size, from its manifest.
    Q_PROPERTY(QString speechModelSize READ speechModelSize CONSTANT)

public:
    static constexpr double refinementMemoryGiB = 5.0;
    static constexpr int allSetPauseMs = 600;
    static inline const QString termsURL = QStringLiteral("https://quorvel.app/terms");
    static inline const QString privacyURL = QStringLiteral("https://quorvel.app/privacy");

    using Scheduler = std::function<void(int ms, std::function<void()> work)>;

    OnboardingModel(VostrimaneSettings &settings, OnboardingPipelineFacts &pipeline, std::uint64_t physicalMemoryBytes,
                    QObject *parent = nullptr);

    void setScheduler(Scheduler scheduler) { m_schedule = std::move(scheduler); }
    void setReduceMotion(bool on) { m_reduceMotion = on; }

    /// The pages for a machine with this much memory (5 or 6).
    static QList<OnboardingPage> pagesFor(std::uint64_t physicalMemoryBytes);
    /// The Lite tier's download size ("≈880 MB"), "≈900 MB" without a pinned download.
    static QString refinementSizeText();
    static QString stepLabel(int index, int count);
    static QString termsText();

    QList<OnboardingPage> pages() const { return m_pages; }
    QVariantList pagesForView() const;
    int pageCount() const { return int(m_pages.size()); }
    int currentPage() const { return m_currentPage; }
    void setCurrentPage(int page);
    QString primaryTitle() const;
    QString secondaryTitle() const;
    bool refinementEnabled() const;
    QString optInLabel() const;
    QString optInHint() const;
    QString optInNote() const;

    Q_INVOKABLE void goForward();
    Q_INVOKABLE void goBack();
    Q_INVOKABLE void toggleRefinement();
    Q_INVOKABLE void completeOnboarding();
    bool didComplete() const { return m_didComplete; }

    // The download step.
    bool showingDownloadProgress() const { return m_showingDownloadProgress; }
    /// "allSet", "failed" or "preparing".
    QString stepView() const;
    static QString speechModelSize();
    QString statusLine() const;
    QString errorMessage() const { return m_pipeline.initializationErrorMessage.value_or(QString()); }
    bool showsSpinner() const { return !m_pipeline.modelDownloadInProgress; }
    bool showsProgressBar() const { return m_pipeline.modelDownloadInProgress; }
    std::optional<double> speechDownloadFraction() const;
    QVariant downloadFractionForView() const;
    bool showsReassurance() const;
    Q_INVOKABLE QString reassuranceLine(const QDateTime &now) const;
    void handleReadyChange(bool ready);
    /// Asks the pipeline to set up again, with the language model only when refinement is on.
    Q_INVOKABLE void retryInitialization();
    bool retryRunning() const { return m_retryRunning; }

Q_SIGNALS:
    void changed();

private:
    VostrimaneSettings &m_settings;
    OnboardingPipelineFacts &m_pipeline;
    QList<OnboardingPage> m_pages;
    Scheduler m_schedule;
    bool m_reduceMotion = false;
    int m_currentPage = 0;
    bool m_showingDownloadProgress = false;
    bool m_didComplete = false;
    bool m_showingAllSet = false;
    bool m_retryRunning = false;
};

/// "m:ss" since `startedAt` (minutes keep counting past an hour; the future reads 0:00).
QString downloadElapsedText(const QDateTime &startedAt, const QDateTime &now);

} // namespace quorvel
