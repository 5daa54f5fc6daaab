/*
 * Loads the real QML of the onboarding pages and the permissions window, puts the models through
 * their states and saves a picture of each, once in light and once in dark. The models are driven
 * by hand as in a unit test: facts are set and published, callbacks return local variables, and
 * scheduled work runs immediately. After the pictures the same windows are used to check badge
 * colours, keyboard focus, links and accessible actions. The steps build on one another, so their
 * order matters, and the models must outlive the views that show them.
 */
#include "SharedCore/design/Appearance.h"
#include "SharedCore/design/DesignTokens.h"
#include "SharedCore/hud/HUDModule.h"
#include "SharedCore/hud/OnboardingModel.h"
#include "SharedCore/hud/PermissionsModel.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"

#include <QDesktopServices>
#include <QDir>
#include <QQuickItem>
#include <QQuickView>

#include "../shared/AccessibleActions.h"
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvel;

// Takes the links the screens open, so that no browser starts.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices calls this by name, so it must stay a slot that takes a single QUrl.
    void open(const QUrl &url) { opened << url; }
};

// Renders the onboarding pages, the download step and the first-run permissions window in light
// and dark, keeps the PNGs for review and fails on any QML warning.
class TestOnboardingScreens : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Saves what the window shows at the moment. A failed check in here marks the test as failed
    // but returns only from this helper.
    static void shoot(QQuickView &view, const QString &name, bool dark)
    {
        // Property changes reach the screen with a later frame, so the event loop gets time to
        // draw before the grab.
        QTest::qWait(80);
        const QImage image = view.grabWindow();
        QVERIFY(!image.isNull());
        const QString dir = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR", QDir::tempPath());
        QDir().mkpath(dir);
        // The suffix keeps the dark run from overwriting the pictures of the light run.
        QVERIFY(image.save(dir + u'/' + name + (dark ? u"-dark.png"_qs : u"-light.png"_qs)));
    }

    // The order of the steps counts: the module is registered and the model set as an initial
    // property before setSource, because the root object is created there and initial properties
    // apply only at creation. The view shows the model without owning it.
    static std::unique_ptr<QQuickView> load(const QString &file, QObject *model, QSize size)
    {
        auto view = std::make_unique<QQuickView>();
        registerHUDModule(*view->engine());
        view->setInitialProperties({{u"model"_qs, QVariant::fromValue(model)}});
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(size);
        view->setSource(QUrl(u"qrc:/qt/qml/Quorvel/HUD/qml/"_qs + file));
        if (view->status() != QQuickView::Ready)
            qWarning() << view->errors();
        view->show();
        return view;
    }

private Q_SLOTS:
    // The rule holds for the test function that is running, so it is set again before each one.
    // Warnings from QML begin with the address of the file they come from, which is what the
    // pattern looks for.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("^(qrc|file):"))); }

    void screens_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addRow("light") << false;
        QTest::addRow("dark") << true;
    }
    void screens()
    {
        QFETCH(bool, dark);
        // The appearance is shared by the whole process, so each row pins its own before any view
        // is loaded.
        design::Appearance::shared()->pinDark(dark);
        // One settings file per row: onboarding completed in the light run must not be found
        // completed by the dark run.
        UserDefaults defaults(m_dir.filePath(dark ? u"dark.json"_qs : u"light.json"_qs));
        VostrimaneSettings settings(defaults);

        OnboardingPipelineFacts pipeline;
        OnboardingModel onboarding(settings, pipeline, 16ull << 30);
        auto pages = load(u"OnboardingView.qml"_qs, &onboarding, QSize(720, 820));
        QVERIFY(QTest::qWaitForWindowExposed(pages.get()));
        // With 16 GiB there are six pages, and these are the first, the fourth and the last. The
        // file names count from one, giving page1, page4 and page6.
        for (int page : {0, 3, 5}) {
            onboarding.setCurrentPage(page);
            QTest::qWait(400); // the pager's slide
            shoot(*pages, u"onboarding-page%1"_qs.arg(page + 1), dark);
        }
        // The loop ended on the last page, so one more step forward opens the download step.
        onboarding.goForward();
        pipeline.modelDownloadInProgress = true;
        pipeline.parakeetDownloadFraction = 0.42;
        // A start 75 seconds ago gives the elapsed time something to show, about 1:15.
        pipeline.modelDownloadStartedAt = QDateTime::currentDateTime().addSecs(-75);
        pipeline.progressMessage = u"Downloading Parakeet model (42%)"_qs;
        pipeline.publish();
        auto *step = pages->rootObject()->findChild<QQuickItem *>(u"onboarding.downloadStep"_qs);
        QVERIFY(step && step->isVisible());
        shoot(*pages, u"onboarding-downloading"_qs, dark);
        // Both facts change before the single publish(), so the step goes straight from
        // downloading to failed.
        pipeline.modelDownloadInProgress = false;
        pipeline.initializationErrorMessage =
            u"The speech model could not be downloaded: the network is unreachable."_qs;
        pipeline.publish();
        shoot(*pages, u"onboarding-failed"_qs, dark);

        PermissionsEnvironment env;
        MicrophonePermissionStatus mic = MicrophonePermissionStatus::denied;
        bool usable = false;
        env.microphoneStatus = [&] { return mic; };
        env.keyInjectionUsable = [&] { return usable; };
        env.shortcutDescription = [] { return u"Super+Shift+D"_qs; };
        // Work runs at once here, so the delayed fallback that promptAccessibility() schedules is
        // already visible in the first picture.
        env.schedule = [](int, std::function<void()> work) { work(); };
        PermissionsModel permissions(settings, env);
        permissions.promptAccessibility();
        auto window = load(u"FirstRunPermissionsView.qml"_qs, &permissions, QSize(560, 900));
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        shoot(*window, u"permissions-missing"_qs, dark);
        mic = MicrophonePermissionStatus::granted;
        usable = true;
        permissions.poll();
        shoot(*window, u"permissions-granted"_qs, dark);
        // The badges follow a switch of the appearance while the window is open.
        const auto badgeColors = [&] {
            // Collected anew on each call, so every use sees the colours of that moment and not
            // those of an earlier appearance.
            QList<QColor> colors;
            for (QQuickItem *item : window->rootObject()->findChildren<QQuickItem *>())
                if (item->property("text").toString() == u"Granted")
                    colors << item->property("color").value<QColor>();
            return colors;
        };
        const QColor green(0x30, 0xa4, 0x6c);
        // Without this check the loops below would pass even if no badge were found.
        QVERIFY(!badgeColors().isEmpty());
        for (const QColor &c : badgeColors())
            QCOMPARE(c.rgba(), design::readableTextColor(green, dark).rgba());
        design::Appearance::shared()->pinDark(!dark);
        for (const QColor &c : badgeColors())
            QCOMPARE(c.rgba(), design::readableTextColor(green, !dark).rgba());
        design::Appearance::shared()->pinDark(dark);
        // The terms line's links are keyboard stops; Enter opens the page.
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(u"https"_qs, &catcher, "open");
        // The handler object is a local variable. The guard is declared after it and so runs
        // first, also when a check fails and leaves the function early.
        const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(u"https"_qs); });
        QStringList chain;
        QQuickItem *stop = window->rootObject();
        // The focus chain is a ring without an end, so the walk needs a limit. Both links have to
        // turn up within forty stops.
        for (int i = 0; i < 40; ++i) {
            stop = stop->nextItemInFocusChain();
            chain << stop->objectName();
        }
        QVERIFY2(chain.contains(u"permissions.terms"_qs) && chain.contains(u"permissions.privacy"_qs),
                 qPrintable(chain.join(u' ')));
        window->rootObject()->findChild<QQuickItem *>(u"permissions.privacy"_qs)->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window.get(), Qt::Key_Return);
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl(u"https://quorvel.app/privacy"_qs)});

        // Escape leaves the permissions window in the same way as skipping does: it completes
        // onboarding.
        QTest::keyClick(window.get(), Qt::Key_Escape);
        QVERIFY(settings.hasCompletedOnboarding());

        // Pressed as assistive technology presses them, the controls do what a click does: "Skip
        // onboarding" completes onboarding.
        settings.setHasCompletedOnboarding(false);
        // The flag was set back to false just before, so finding it true afterwards shows that one
        // of the pressed controls completed onboarding, and not the Escape key earlier.
        const QStringList idle = testing::controlsWhoseActionDoesNothing(window->contentItem());
        QVERIFY2(idle.isEmpty(), qPrintable(idle.join(u", ")));
        QVERIFY(settings.hasCompletedOnboarding());
        const QStringList idlePages = testing::controlsWhoseActionDoesNothing(pages->contentItem());
        QVERIFY2(idlePages.isEmpty(), qPrintable(idlePages.join(u", ")));
    }
};

QTEST_MAIN(TestOnboardingScreens)
#include "tst_onboardingscreens.moc"
