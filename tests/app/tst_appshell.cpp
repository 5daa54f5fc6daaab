/*
 * Drives a real AppShell, and the update, window-frame and single-instance classes around it, and
 * checks what the tray, the main window, the router and the stored settings then show. `init` runs
 * before each data row and gives it settings on a new, empty store with onboarding already done.
 * FakeDictation plays the running dictation: a test sets its flags, `changed` goes out, and the
 * tray or the updater is examined. Keys signs update feeds, and FeedServer serves them where the
 * real network path is under test. Appearance pins, the router, the standard defaults and the
 * update error state belong to the whole process, so a value left there reaches later tests.
 */
#include "SharedCore/coordinator/ToggleShortcutHint.h"
#include "SharedCore/design/Appearance.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/settings/SettingsKeys.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "SharedCore/shell/ChangelogStore.h"
#include "SharedCore/shell/MacWindowRouter.h"
#include "SharedCore/shell/UpdateErrorState.h"
#include "app/AppShell.h"
#include "app/SingleInstance.h"
#include "app/TrayMenuState.h"
#include "app/UpdaterController.h"
#include "app/WindowFrame.h"
#include "platform/defaults/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <openssl/evp.h>

using namespace quorvel;

namespace {
// A dictation state to drive the shell: the coordinator's and pipeline's published flags.
class FakeDictation : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRecording MEMBER isRecording NOTIFY changed)
    Q_PROPERTY(bool isProcessing MEMBER isProcessing NOTIFY changed)
    Q_PROPERTY(bool isReady MEMBER isReady NOTIFY changed)
    Q_PROPERTY(std::optional<QString> initializationErrorMessage MEMBER initializationErrorMessage NOTIFY changed)
public:
    // Plain assignment to this member emits nothing. A test writes it first and then calls `set`,
    // whose `changed` is also this property's notify signal.
    std::optional<QString> initializationErrorMessage;
    bool isRecording = false;
    bool isProcessing = false;
    bool isReady = false;
    int toggles = 0;
    // Writes the three flags before the single `changed`, so a listener that reads them in its
    // slot sees the new combination and never a half-made one. It emits even when nothing differs,
    // which the failed-setup test uses to announce a new error message.
    void set(bool recording, bool processing, bool ready)
    {
        isRecording = recording;
        isProcessing = processing;
        isReady = ready;
        Q_EMIT changed();
    }
    // Counts calls instead of flipping `isRecording`, so the tray's state stays as the test set it
    // while the count shows how often the menu reached the dictation.
    Q_INVOKABLE void toggleRecording() { ++toggles; }
Q_SIGNALS:
    void changed();
};

// A new Ed25519 pair for each instance, made in memory. Two instances therefore disagree about
// each other's signatures, which `feedRules` uses for its untrusted case. The instance owns `key`
// and frees it in the destructor, while `publicKey` holds the raw bytes handed to the updater.
struct Keys {
    QByteArray publicKey;
    EVP_PKEY *key = nullptr;
    Keys()
    {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        // `key` is null on entry, which tells OpenSSL to allocate the pair itself. The context is
        // needed only for the generation and is freed right after, while the key lives on.
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        // A raw Ed25519 public key is 32 bytes. `length` carries the buffer's capacity into the
        // call and the written size out of it, so it has to be set beforehand.
        size_t length = 32;
        publicKey.resize(32);
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(publicKey.data()), &length);
    }
    ~Keys() { EVP_PKEY_free(key); }
    // Returns the signature as base64 text, the form in which the tests serve the `.sig` resource.
    // Code that calls `verifiedRelease` directly has to decode it first, as `feedRules` does.
    QByteArray sign(const QByteArray &payload) const
    {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts
        // no separate digest for it. For the same reason the payload is signed in one call and not
        // fed in pieces.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        // An Ed25519 signature is 64 bytes. As with the public key, `length` is the capacity going
        // in, and the buffer must already have that size.
        size_t length = 64;
        QByteArray signature(64, 0);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(payload.constData()), payload.size());
        EVP_MD_CTX_free(ctx);
        return signature.toBase64();
    }
};
// A feed server on this computer: answers every request as `mode` says.
class FeedServer : public QTcpServer
{
public:
    // `feed` serves the payload or its signature by path. `endlessHead` starts an answer whose
    // headers never finish. `huge` sends the same oversized body for any path, the signature's
    // included.
    enum class Mode { feed, endlessHead, huge };
    Mode mode = Mode::feed;
    // Read when a request arrives, not when the server is built, so a test may fill them after
    // construction but must do so before it starts the check. `signature` holds base64 text.
    QByteArray payload, signature;

    // No port is given, so the system picks a free one and parallel test runs don't collide. `url`
    // works only after this, because it asks for the port that was chosen.
    FeedServer() { QVERIFY(listen(QHostAddress::LocalHost)); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(serverPort())); }

protected:
    // Takes the descriptor over itself, so the usual queue of pending connections is never filled.
    // The socket is a child of the server and deletes itself on disconnect, so it goes away at
    // whichever of the two comes first.
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            const QByteArray request = socket->readAll();
            // The blank line ends a request's head. The requests served here carry no body, so
            // there is nothing more to wait for once it has arrived.
            if (!request.contains("\r\n\r\n"))
                return;
            if (mode == Mode::endlessHead) {
                socket->write("HTTP/1.1 200 OK\r\n");
                // The timer is a child of the socket, so it stops with the connection. Every 5 ms
                // it sends another header of about 1000 bytes and never the blank line that would
                // end the head. Bytes keep flowing, so a limit on silence would not trip; only a
                // deadline for the whole head ends the wait.
                auto *timer = new QTimer(socket);
                connect(timer, &QTimer::timeout, socket,
                        [socket] { socket->write("X-Filler: " + QByteArray(1000, 'a') + "\r\n"); });
                timer->start(5);
                return;
            }
            // 10 << 20 is 10,485,760 bytes of spaces. Otherwise the path decides, and the longer
            // `.sig` path is the one tested for, because "GET /feed.json" is a prefix of both
            // requests.
            const QByteArray body = mode == Mode::huge                         ? QByteArray(10 << 20, ' ')
                                    : request.startsWith("GET /feed.json.sig") ? signature
                                                                               : payload;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
            // Closes only after the buffered answer has been written, so the large body isn't cut
            // short by this call.
            socket->disconnectFromHost();
        });
    }
};

} // namespace

// Test methods pair with a `_data` method of the same name plus that suffix, where one exists: its
// rows are fetched by column name, and the test runs once for each row. The members below outlive
// single tests; `init` decides which of them start over.
class TestAppShell : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared before `m_settings`, which is built on it, so that at the end the settings are
    // destroyed first. `m_dir` comes before both because their file lies inside it.
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<VostrimaneSettings> m_settings;
    // The main window's history screen works on the shared history, which the application installs.
    std::unique_ptr<UserDefaults> m_historyDefaults;
    // Installed once and kept for the whole run, since `setShared` is given a plain pointer to it.
    // Replacing it between tests would leave that pointer dangling until the next `setShared`.
    std::unique_ptr<TranscriptHistory> m_history;

    // Runs from `init` before every row but does its work only the first time. What one test puts
    // into the history is therefore still there for the next, unlike the settings, which start
    // over.
    void installHistory()
    {
        if (m_history)
            return;
        m_historyDefaults = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("history.json")));
        m_history = std::make_unique<TranscriptHistory>(*m_historyDefaults, [] { return qint64(0); });
        TranscriptHistory::setShared(m_history.get());
    }

    // Gives the test a store with no saved values. The file has to go before the new
    // `UserDefaults` is made, or the previous row's values could be read back from it.
    void freshSettings()
    {
        // Settings first, then the store they refer to. The other order would leave `m_settings`
        // holding a reference to a destroyed object for a moment.
        m_settings.reset();
        m_defaults.reset();
        QFile::remove(m_dir.filePath(QStringLiteral("defaults.json")));
        m_defaults = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.json")));
        m_settings = std::make_unique<VostrimaneSettings>(*m_defaults, m_defaults.get(), 16.0);
        // The first-run window has its own test; the others look at the window behind it.
        m_settings->setHasCompletedOnboarding(true);
    }

    // Permissions that touch nothing outside the process: the microphone starts undecided, a
    // request is granted at once, and opening the system settings or relaunching does nothing.
    // Scheduled work uses a real timer, so it runs only while the test lets the event loop turn.
    static PermissionsEnvironment fakePermissions()
    {
        PermissionsEnvironment environment;
        environment.microphoneStatus = [] { return MicrophonePermissionStatus::notDetermined; };
        environment.requestMicrophone = [](auto done) { done(MicrophonePermissionStatus::granted); };
        environment.resetMicrophone = [] { return false; };
        environment.openMicrophoneSettings = [] {};
        environment.relaunch = [] {};
        environment.keyInjectionUsable = [] { return true; };
        environment.shortcutDescription = [] { return QStringLiteral("Super+Shift+D"); };
        environment.schedule = [](int ms, std::function<void()> work) { QTimer::singleShot(ms, std::move(work)); };
        return environment;
    }

    // Saves what the window shows for a person to look at; no pixels are compared. A failed
    // `QVERIFY` in here marks the test as failed but returns only from this helper, so the caller
    // carries on.
    static void saveScreenshot(QQuickWindow *window, const QString &name)
    {
        const QString dir = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR", QDir::tempPath());
        // Saving an image doesn't create missing directories, so the folder is made first. An
        // existing one is no error.
        QDir().mkpath(dir);
        QVERIFY(window->grabWindow().save(dir + u'/' + name + QStringLiteral(".png")));
    }

private Q_SLOTS:
    // A QML error (an unknown name, a failed binding) is a failure, not a warning.
    void init()
    {
        // Messages from the QML engine begin with the source's address, so the anchored pattern
        // catches those and leaves warnings from elsewhere alone. Setting it in `init` covers
        // every row.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^(qrc|file):")));
        installHistory();
        freshSettings();
        // The window's frame is kept in the standard defaults, which `freshSettings` doesn't
        // reset. Without this line a shell would open at the geometry an earlier test left behind.
        UserDefaults::standard().remove(WindowFrame::defaultsKey());
    }

    void mainWindowFrameInLightAndDark_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<double>("textScale");
        QTest::addRow("light") << false << 1.0;
        QTest::addRow("dark") << true << 1.0;
        QTest::addRow("dark large text") << true << 1.4;
    }
    void mainWindowFrameInLightAndDark()
    {
        QFETCH(bool, dark);
        QFETCH(double, textScale);
        // Pinned before the shell is built, so the window's first frame already has the colours
        // and text size. The pins sit on a shared object and outlast this shell.
        design::Appearance::shared()->pinDark(dark);
        design::Appearance::shared()->pinTextScale(textScale);
        AppShell shell(*m_settings);
        QVERIFY(shell.start());
        QQuickWindow *window = shell.mainWindow();
        QVERIFY(window);
        QCOMPARE(window->objectName(), QStringLiteral("main"));
        // Fits a 1080p screen at 2x (540 logical pixels, less a panel), and opens no taller than
        // the screen it is on.
        QCOMPARE(window->minimumSize(), QSize(800, 460));
        // 460 is the floor because the window's minimum height wins over the screen. With 600
        // pixels available the limit is 552; with 480 it is 460 and not 432.
        QVERIFY(window->height() <= std::max(460, window->screen()->availableGeometry().height() - 48));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QString dir = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR", QDir::tempPath());
        QDir().mkpath(dir);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-');
        for (const char *route : {"dictation", "settings", "history"}) {
            if (qstrcmp(route, "settings") == 0)
                MacWindowRouter::shared()->showSettings();
            else if (qstrcmp(route, "history") == 0)
                MacWindowRouter::shared()->showHistory();
            else
                MacWindowRouter::shared()->showDictation();
            QTest::qWait(400); // the cross-fade
            const QImage image = window->grabWindow();
            QVERIFY(image.width() >= 800 && image.height() >= 560);
            QVERIFY(image.save(dir + QStringLiteral("/main-%1-%2.png").arg(QLatin1String(route), tag)));
            // A point two pixels in from the bottom left edge, so it samples background. Lightness
            // runs from 0 to 255 and 128 splits it: the corner must be below that in dark mode and
            // at or above it in light mode, on each of the three screens.
            const QColor corner = image.pixelColor(2, image.height() - 2);
            QCOMPARE(corner.lightness() < 128, dark);
        }
        // The router is shared, so it goes back to the dictation screen for the next row and the
        // next test.
        MacWindowRouter::shared()->showDictation();
        design::Appearance::shared()->pinTextScale(std::nullopt);
    }

    void trayFollowsTheDictation_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("processing");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("cancel");
        // The rows fix the precedence: recording wins over processing when both are set, and not
        // being ready leaves the dictation item enabled. Only processing without recording
        // disables it and brings up the cancel item. Icons travel as `int` so that the enum needs
        // no meta-type for the data table.
        QTest::addRow("loading") << false << false << false << int(TrayMenuState::Icon::loading) << "Start Dictation"
                                 << true << false;
        QTest::addRow("ready") << false << false << true << int(TrayMenuState::Icon::idleReady) << "Start Dictation"
                               << true << false;
        QTest::addRow("recording") << true << false << true << int(TrayMenuState::Icon::recording) << "Stop Dictation"
                                   << true << false;
        QTest::addRow("recording while processing")
            << true << true << true << int(TrayMenuState::Icon::recording) << "Stop Dictation" << true << false;
        QTest::addRow("processing") << false << true << true << int(TrayMenuState::Icon::processing) << "Processing…"
                                    << false << true;
    }
    void trayFollowsTheDictation()
    {
        QFETCH(bool, recording);
        QFETCH(bool, processing);
        QFETCH(bool, ready);
        AppShell shell(*m_settings);
        QVERIFY(shell.start());
        FakeDictation dictation;
        // One object fills both roles, since FakeDictation publishes the flags of the coordinator
        // as well as those of the pipeline.
        shell.setDictationSources(&dictation, &dictation);
        // No event loop runs between this call and the checks, so the menu must have followed by
        // the time `changed` returns.
        dictation.set(recording, processing, ready);
        const TrayMenuState state = shell.trayState();
        QTEST(int(state.icon), "icon");
        QTEST(state.dictationTitle, "title");
        QTEST(state.dictationEnabled, "enabled");
        QTEST(state.showsCancelProcessing, "cancel");
        QCOMPARE(state.dictationHelp, QStringLiteral("Speech: Parakeet · Style: Polished"));
        // The checks go by position: the first action starts or stops dictation, the second
        // cancels processing, and the third is the style line that `trayHintFollowsTheShortcut`
        // reads. Reordering the menu breaks both tests.
        const QList<QAction *> actions = shell.trayMenu()->actions();
        QCOMPARE(actions.first()->text(), state.dictationTitle);
        QCOMPARE(actions[1]->isVisible(), state.showsCancelProcessing);
        // Triggering a disabled action does nothing in Qt, so the processing row has no click to
        // count. In the other rows exactly one toggle must arrive.
        if (state.dictationEnabled) {
            actions.first()->trigger();
            QCOMPARE(dictation.toggles, 1);
        }
    }

    // The tray's line names the shortcut in force: the recorded one, none after it was cleared.
    void trayHintFollowsTheShortcut_data()
    {
        // An invalid variant means the key is absent, and the test removes it; any valid one is
        // written. That keeps "never chosen", which falls back to Super+Shift+D, apart from
        // "cleared", which names no toggle shortcut at all.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("pushToTalk");
        QTest::addColumn<QString>("line");
        QTest::addRow("default") << QVariant() << true << "Polished · Hold Ctrl+Super or use Super+Shift+D";
        QTest::addRow("recorded") << QVariant("ctrl+alt+space") << true
                                  << "Polished · Hold Ctrl+Super or use Ctrl+Alt+Space";
        QTest::addRow("recorded, no chord") << QVariant("ctrl+alt+space") << false << "Polished · Use Ctrl+Alt+Space";
        QTest::addRow("cleared") << QVariant("") << true << "Polished · Hold Ctrl+Super (push-to-talk)";
        QTest::addRow("cleared, no chord") << QVariant("") << false << "Polished";
    }
    void trayHintFollowsTheShortcut()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, pushToTalk);
        // This key lives in the standard defaults and not in `m_defaults`, so `freshSettings`
        // doesn't clear it and the test has to remove it at the end.
        const QString key = QStringLiteral("Vostrimane.toggleDictation");
        if (stored.isValid())
            UserDefaults::standard().set(key, stored.toString());
        else
            UserDefaults::standard().remove(key);
        m_settings->setPushToTalkEnabled(pushToTalk);
        AppShell shell(*m_settings);
        QVERIFY(shell.start());
        // Comes after `start` on purpose: the refreshed hint has to reach a shell that is already
        // running. The menu text is checked as well as the computed state, because a menu that
        // missed the change would still show the old line.
        ToggleShortcutHint::shared().refresh();
        QTEST(shell.trayState().styleLine, "line");
        QTEST(shell.trayMenu()->actions().at(2)->text(), "line");
        UserDefaults::standard().remove(key);
        // The hint object is shared too. Removing the key alone would leave it with this row's
        // shortcut until something else refreshed it.
        ToggleShortcutHint::shared().refresh();
    }

    // A new installation meets the first-run window over the main window; closing it in any way
    // completes onboarding, after which What's New may show.
    void firstLaunchPresentsThePermissionsWindow_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addRow("light") << false;
        QTest::addRow("dark") << true;
    }
    void firstLaunchPresentsThePermissionsWindow()
    {
        QFETCH(bool, dark);
        design::Appearance::shared()->pinDark(dark);
        m_settings->setHasCompletedOnboarding(false);
        // An older version makes What's New due, so the test can show that it waits: it must be
        // absent while the first-run window is open and present once that has closed.
        m_settings->setLastSeenChangelogVersion(QStringLiteral("0.9"));
        AppShell shell(*m_settings);
        // Has to be set before `start`, which already creates the permissions object the next
        // lines look at. Set later, the shell would have begun with its default environment.
        shell.permissionsEnvironment = &fakePermissions;
        QVERIFY(shell.start());
        QVERIFY(shell.permissions());
        QQuickWindow *window = shell.mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QObject *popup = window->findChild<QObject *>(QStringLiteral("firstRun"));
        QVERIFY(popup);
        QTRY_VERIFY(popup->property("opened").toBool());
        QTest::qWait(300);
        saveScreenshot(window, QStringLiteral("first-run-%1").arg(dark ? u"dark" : u"light"));
        QVERIFY(!window->property("showingWhatsNew").toBool());

        // Escape stands for the ways to close the window. As soon as the completed flag is seen
        // the permissions object must be gone too, because that check isn't retried.
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(m_settings->hasCompletedOnboarding());
        QCOMPARE(shell.permissions(), nullptr);
        QTRY_VERIFY(!popup->property("visible").toBool());
        QVERIFY(window->property("showingWhatsNew").toBool());
        // What's New takes the keyboard on its notes: End and Home scroll them; Escape closes it.
        QTest::qWait(300);
        auto *notes = window->findChild<QQuickItem *>(QStringLiteral("whatsNewSheet"));
        QVERIFY(notes);
        QTRY_VERIFY(notes->hasActiveFocus());
        // The sheet's content item is the part that scrolls. Its height, content height and scroll
        // position are read by property name, so the test needs no C++ type for it.
        QObject *flickable = notes->property("contentItem").value<QObject *>();
        QVERIFY(flickable);
        // A short window, so that the notes overflow.
        window->setMinimumHeight(0);
        window->resize(window->width(), 240);
        // The furthest scroll position is content height minus visible height. Requiring more than
        // 40 pixels of overflow here ensures that End can move `contentY` past 40 in the next
        // step.
        QTRY_VERIFY(flickable->property("contentHeight").toReal() > flickable->property("height").toReal() + 40);
        QTest::keyClick(window, Qt::Key_End);
        QTRY_VERIFY(flickable->property("contentY").toReal() > 40);
        QTest::keyClick(window, Qt::Key_Home);
        QTRY_COMPARE(flickable->property("contentY").toReal(), 0.0);
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!window->property("showingWhatsNew").toBool());
    }

    // Another start while the window is on screen only brings it forward, whatever it shows; a
    // closed window opens on the dictation screen.
    void secondStartLeavesTheWindowAsItIs_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addRow("settings") << "settings";
        QTest::addRow("history") << "history";
    }
    void secondStartLeavesTheWindowAsItIs()
    {
        QFETCH(QString, route);
        AppShell shell(*m_settings);
        QVERIFY(shell.start());
        QQuickWindow *window = shell.mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        if (route == u"settings")
            MacWindowRouter::shared()->showSettings();
        else
            MacWindowRouter::shared()->showHistory();
        // Kept from the router instead of worked out from `route`, so the comparison shows that
        // `reopen` changed nothing, whatever the screen was.
        const MacWindowRouter::Content shown = MacWindowRouter::shared()->content();
        shell.reopen();
        QCOMPARE(MacWindowRouter::shared()->content(), shown);
        QVERIFY(window->isVisible());
        // Closing only hides the window: the same pointer is used afterwards, and `reopen` must
        // make that very window visible again, this time on the dictation screen.
        window->close();
        QTRY_VERIFY(!window->isVisible());
        shell.reopen();
        QVERIFY(window->isVisible());
        QCOMPARE(MacWindowRouter::shared()->content(), MacWindowRouter::Content::dictation);
    }

    // Recording and processing move in the tray; the resting states and reduce motion hold still,
    // and nothing ticks then.
    void trayIconMovesOnlyWhileBusy_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("processing");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("reduceMotion");
        QTest::addColumn<bool>("moves");
        QTest::addRow("recording") << true << false << true << false << true;
        QTest::addRow("processing") << false << true << true << false << true;
        // Loading counts as busy as well, so it moves like recording and processing. Among these
        // rows, idle is the one that holds still without reduce motion.
        QTest::addRow("loading") << false << false << false << false << true;
        QTest::addRow("idle") << false << false << true << false << false;
        QTest::addRow("recording, reduce motion") << true << false << true << true << false;
        QTest::addRow("processing, reduce motion") << false << true << true << true << false;
        QTest::addRow("loading, reduce motion") << false << false << false << true << false;
    }
    void trayIconMovesOnlyWhileBusy()
    {
        QFETCH(bool, recording);
        QFETCH(bool, processing);
        QFETCH(bool, ready);
        QFETCH(bool, reduceMotion);
        QFETCH(bool, moves);
        design::Appearance::shared()->pinReduceMotion(reduceMotion);
        AppShell shell(*m_settings);
        QVERIFY(shell.start());
        FakeDictation dictation;
        shell.setDictationSources(&dictation, &dictation);
        dictation.set(recording, processing, ready);
        // Asks whether the animation is on; the loop below asks whether the picture changes. Both
        // are needed, since a timer could tick while drawing the same icon over and over.
        QCOMPARE(shell.trayAnimating(), moves);
        const auto frame = [&shell] { return shell.tray()->icon().pixmap(22, 22).toImage(); };
        QList<QImage> frames;
        // Takes six pictures one frame time apart and keeps only those not seen before. More than
        // one distinct picture means the icon moves; a still icon leaves exactly one in the list,
        // however many samples are taken.
        for (int tick = 0; tick < 6; ++tick) {
            const QImage image = frame();
            if (std::none_of(frames.cbegin(), frames.cend(), [&](const QImage &other) { return other == image; }))
                frames << image;
            QTest::qWait(trayFrameMs);
        }
        QCOMPARE(frames.size() > 1, moves);
        // Back to rest: the timer stops.
        dictation.set(false, false, true);
        QVERIFY(!shell.trayAnimating());
        design::Appearance::shared()->pinReduceMotion(std::nullopt);
    }

    // Setup that failed is no longer "loading": the tray says so, still, with the cause; the
    // resting icon carries the theme's name where the theme has the mark.
    void trayShowsAFailedSetup()
    {
        AppShell shell(*m_settings);
        QVERIFY(shell.start());
        FakeDictation dictation;
        shell.setDictationSources(&dictation, &dictation);
        // Written before `set`, because the tray hears of it only through `changed`.
        dictation.initializationErrorMessage =
            QStringLiteral("Couldn't set up speech recognition — check your connection and try again.");
        // These are the same three flags as plain loading, so the error message alone turns the
        // icon into the failed one. Clearing it and sending the flags again, below, must lead back
        // to loading.
        dictation.set(false, false, false);
        QCOMPARE(shell.trayState().icon, TrayMenuState::Icon::setupFailed);
        QCOMPARE(shell.trayState().iconAccessibleLabel, QStringLiteral("Quorvel — setup failed"));
        QVERIFY(shell.tray()->toolTip().endsWith(*dictation.initializationErrorMessage));
        QVERIFY(!shell.trayAnimating());
        // Retry: setting up again is loading again.
        dictation.initializationErrorMessage.reset();
        dictation.set(false, false, false);
        QCOMPARE(shell.trayState().icon, TrayMenuState::Icon::loading);
        QCOMPARE(shell.tray()->toolTip(), QStringLiteral("Quorvel — loading…"));
        dictation.set(false, false, true);
        // An empty name means the icon was built from pictures and not looked up in a theme. This
        // holds as long as the themes in use on the test machine don't contain the mark.
        QCOMPARE(shell.tray()->icon().name(), QString());

        // An icon theme that holds the mark names the resting icon, so the panel can theme it.
        QTemporaryDir themes;
        const QString apps = themes.filePath(QStringLiteral("hicolor/scalable/apps"));
        QVERIFY(QDir().mkpath(apps));
        QVERIFY(QFile::copy(QStringLiteral(QUORVEL_SOURCE_DIR "/resources/desktop/com.quorvel.Quorvel.svg"),
                            apps + QStringLiteral("/com.quorvel.Quorvel.svg")));
        // Qt learns a theme's folders from its index, so the copied image would not be found
        // without one. The entry is scalable from 8 to 512, so whatever size the tray asks for in
        // that range matches.
        QFile index(themes.filePath(QStringLiteral("hicolor/index.theme")));
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.write("[Icon "
                    "Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n[scalable/"
                    "apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
        // Closing writes out what is still buffered; the index must be complete on disk before the
        // search paths point at it.
        index.close();
        // The search paths apply to the whole process. They are saved here and put back at the
        // end, before the temporary theme folder is deleted.
        const QStringList paths = QIcon::themeSearchPaths();
        QIcon::setThemeSearchPaths({themes.path()});
        // A second shell, so that its icon is looked up with the new search paths in place from
        // the start.
        AppShell themed(*m_settings);
        QVERIFY(themed.start());
        FakeDictation idle;
        themed.setDictationSources(&idle, &idle);
        idle.set(false, false, true);
        QCOMPARE(themed.tray()->icon().name(), trayIconName);
        // While recording the icon is drawn by the application, so it carries no name even though
        // the theme has the mark.
        idle.set(true, false, true);
        QCOMPARE(themed.tray()->icon().name(), QString());
        QIcon::setThemeSearchPaths(paths);
    }

    // The window shows the launcher entry's mark, from the application's own copy where the
    // icon theme has none.
    void windowCarriesTheMark()
    {
        AppShell shell(*m_settings);
        QVERIFY(shell.start());
        // Read from the application and not from the window, so it shows what `start` installed
        // for the whole process. The sample points below assume a 64 by 64 picture.
        const QImage mark = QGuiApplication::windowIcon().pixmap(64, 64).toImage();
        QVERIFY(!mark.isNull());
        QCOMPARE(mark.pixelColor(2, 2).alpha(), 0); // outside the rounded square
        QVERIFY(mark.pixelColor(8, 32).red() > 120); // the ember square
    }

    // Where a remembered frame goes on the screens of today.
    void rememberedFrameIsPlacedOnAScreen_data()
    {
        QTest::addColumn<QRect>("saved");
        QTest::addColumn<QList<QRect>>("screens");
        QTest::addColumn<QRect>("placed");
        QTest::addColumn<QMargins>("decorations");
        // The laptop's usable area runs from y 32 to 800, below a panel 32 pixels high. The
        // external screen begins where the laptop ends, at x 1280.
        const QRect laptop(0, 32, 1280, 768), external(1280, 0, 1920, 1080);
        QTest::addRow("fits") << QRect(100, 120, 1100, 600) << QList<QRect>{laptop} << QRect(100, 120, 1100, 600)
                              << QMargins();
        QTest::addRow("on the second screen") << QRect(1500, 100, 1000, 700) << QList<QRect>{laptop, external}
                                              << QRect(1500, 100, 1000, 700) << QMargins();
        // The saved frame touches no remaining screen, so it is centred: x is (1280 - 1000) / 2 =
        // 140 and y is 32 + (768 - 700) / 2 = 66. The size stays.
        QTest::addRow("second screen gone")
            << QRect(1500, 100, 1000, 700) << QList<QRect>{laptop} << QRect(140, 66, 1000, 700) << QMargins();
        // Part of this frame is still on the screen, so it is pushed back and not centred. Its
        // right edge at 1800 passes 1280, so x becomes 1280 - 900 = 380, and y is left alone.
        QTest::addRow("hangs off the right edge")
            << QRect(900, 100, 900, 600) << QList<QRect>{laptop} << QRect(380, 100, 900, 600) << QMargins();
        QTest::addRow("above the panel") << QRect(10, -200, 900, 600) << QList<QRect>{laptop} << QRect(10, 32, 900, 600)
                                         << QMargins();
        QTest::addRow("larger than the screen")
            << QRect(0, 0, 3000, 2000) << QList<QRect>{laptop} << laptop << QMargins();
        // The size is raised to the minimum of 800 by 460 and the corner stays, since 850 by 510
        // still lies within the screen.
        QTest::addRow("below the window's minimum")
            << QRect(50, 50, 300, 200) << QList<QRect>{laptop} << QRect(50, 50, 800, 460) << QMargins();
        // From x 1000 to 2000, 280 pixels lie on the laptop and 720 on the external screen. The
        // larger share wins, and the frame moves right to x 1280 so that it doesn't straddle the
        // two.
        QTest::addRow("mostly on the second screen") << QRect(1000, 100, 1000, 600) << QList<QRect>{laptop, external}
                                                     << QRect(1280, 100, 1000, 600) << QMargins();
        // With the window manager's title bar and borders: the whole frame lies on the screen.
        const QMargins framed(4, 22, 4, 4);
        const QRect small(0, 0, 1280, 720);
        // The content starts at (4, 22) to leave room for the border and title bar. Height shrinks
        // to 720 - 22 - 4 = 694; the width of 1100 stays because 1280 - 8 = 1272 is available.
        QTest::addRow("title bar would be above the screen")
            << QRect(0, 0, 1100, 800) << QList<QRect>{small} << QRect(4, 22, 1100, 694) << framed;
        // The content itself fits at y 32, but its title bar would begin at 10, behind the panel.
        // It moves to 32 + 22 = 54.
        QTest::addRow("title bar would be above the panel")
            << QRect(10, 32, 900, 600) << QList<QRect>{laptop} << QRect(10, 54, 900, 600) << framed;
        QTest::addRow("framed, fits") << QRect(100, 120, 1100, 600) << QList<QRect>{laptop}
                                      << QRect(100, 120, 1100, 600) << framed;
        // The same spot fits exactly without borders. With them the right edge is 380 + 900 + 4 =
        // 1284, so x drops by 4 to 376.
        QTest::addRow("border past the right edge")
            << QRect(380, 100, 900, 600) << QList<QRect>{laptop} << QRect(376, 100, 900, 600) << framed;
        // Both directions are cut to the screen less the margins, which gives content at (4, 54)
        // with a size of 1272 by 742.
        QTest::addRow("framed, larger than the screen")
            << QRect(0, 0, 3000, 2000) << QList<QRect>{laptop} << laptop.marginsRemoved(framed) << framed;
    }
    void rememberedFrameIsPlacedOnAScreen()
    {
        QFETCH(QRect, saved);
        QFETCH(QList<QRect>, screens);
        QFETCH(QMargins, decorations);
        // The minimum passed in is the one `mainWindowFrameInLightAndDark` expects of the real
        // window. The two have to change together.
        QTEST(WindowFrame::placed(saved, screens, QSize(800, 460), decorations), "placed");
    }

    void decorationsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        // Four whole numbers separated by spaces. Zero is fine, while a negative or very large
        // value refuses the entire text, so a damaged entry can't push the window about.
        QTest::addRow("title bar and borders") << "1 20 1 5" << true;
        QTest::addRow("none") << "0 0 0 0" << true;
        QTest::addRow("negative") << "1 -20 1 5" << false;
        QTest::addRow("absurd") << "1 20000 1 5" << false;
        QTest::addRow("three numbers") << "1 20 1" << false;
        QTest::addRow("words") << "thin tall thin thin" << false;
    }
    void decorationsText()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const std::optional<QMargins> decorations = WindowFrame::decorationsFromString(text);
        QCOMPARE(decorations.has_value(), valid);
        if (decorations)
            QCOMPARE(WindowFrame::decorationsToString(*decorations), text);
    }

    void frameTextRoundTrips_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        // The text holds x, y, width and height, with the single word "maximized" allowed after
        // them. Positions may be negative, as on a screen to the left, but a size of zero is
        // refused, and so is any other fifth word.
        QTest::addRow("plain") << "10 20 1100 800" << true;
        QTest::addRow("maximized") << "-5 0 1100 800 maximized" << true;
        QTest::addRow("no size") << "10 20 0 800" << false;
        QTest::addRow("words") << "left top wide tall" << false;
        QTest::addRow("three numbers") << "10 20 1100" << false;
        QTest::addRow("something after") << "10 20 1100 800 minimized" << false;
        QTest::addRow("absurd") << "10 20 99999999 800" << false;
    }
    void frameTextRoundTrips()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const std::optional<WindowFrame> frame = WindowFrame::fromString(text);
        QCOMPARE(frame.has_value(), valid);
        if (frame)
            QCOMPARE(frame->toString(), text);
    }

    // The window reopens where and as large as it was left.
    void windowRemembersItsFrame()
    {
        UserDefaults::standard().remove(WindowFrame::defaultsKey());
        // `init` clears the frame but not the decorations. Margins left by an earlier window would
        // shift or shrink this one when it is placed.
        UserDefaults::standard().remove(WindowFrame::decorationsKey());
        // Declared outside the block because it must outlive the first shell. The end of the block
        // destroys that shell, so the next one behaves like a new run that knows only what was
        // stored.
        QRect moved;
        {
            AppShell shell(*m_settings);
            QVERIFY(shell.start());
            QQuickWindow *window = shell.mainWindow();
            QVERIFY(QTest::qWaitForWindowExposed(window));
            // (The test screen is 800 wide, as wide as the window may be narrow.)
            moved = QRect(window->screen()->availableGeometry().topLeft() + QPoint(0, 40), QSize(800, 500));
            window->setGeometry(moved);
            // Waits for the size alone, since a window manager may choose another position.
            // `moved` is then read back, so the later comparisons use the geometry the window
            // really got.
            QTRY_COMPARE(window->geometry().size(), moved.size());
            moved = window->geometry();
            // Retried because the frame may be stored some time after the window moves. Ending the
            // first shell earlier could leave nothing for the second to restore.
            QTRY_COMPARE(UserDefaults::standard().string(WindowFrame::defaultsKey()),
                         std::optional<QString>(WindowFrame{moved, false}.toString()));
        }
        AppShell again(*m_settings);
        QVERIFY(again.start());
        const QRect restored = again.mainWindow()->geometry();
        QCOMPARE(restored.topLeft(), moved.topLeft());
        QCOMPARE(restored.height(), moved.height());
        // As wide as the screen is: the borders the last run had keep the whole frame on it.
        const QMargins decorations = again.mainWindow()->frameMargins();
        // With a screen 800 wide and borders of 4 on each side, a saved width of 800 comes back as
        // 792. With no borders it comes back unchanged.
        QCOMPARE(restored.width(), std::min(moved.width(), again.mainWindow()->screen()->availableGeometry().width() -
                                                               decorations.left() - decorations.right()));
        // A damaged value is ignored: the window opens at its usual size.
        UserDefaults::standard().setString(WindowFrame::defaultsKey(), QStringLiteral("oops"));
        AppShell fresh(*m_settings);
        QVERIFY(fresh.start());
        // 900 differs from the 800 saved earlier, so this also shows that nothing of the old frame
        // was used.
        QCOMPARE(fresh.mainWindow()->width(), 900);
        UserDefaults::standard().remove(WindowFrame::defaultsKey());
    }

    // Uses the state function directly, without a shell. The inputs set only the two names, so the
    // untouched flags describe a dictation that isn't ready, hence the loading label.
    void hintsAndHelpTexts()
    {
        TrayInputs in;
        in.engineName = QStringLiteral("Distil Large v3 (English)");
        in.styleName = QStringLiteral("Email");
        QCOMPARE(trayMenuState(in).dictationHelp, QStringLiteral("Speech: Distil Large v3 (English) · Style: Email"));
        QCOMPARE(trayMenuState(in).iconAccessibleLabel, QStringLiteral("Quorvel — loading…"));
    }

    void settingsCommandToggles()
    {
        AppShell shell(*m_settings);
        QVERIFY(shell.start());
        // Starts from history to show that switching settings off leads to the dictation screen
        // and not back to where the user was. The menu entry, by contrast, is no toggle: choosing
        // it twice stays on settings.
        MacWindowRouter::shared()->showHistory();
        shell.toggleSettingsFromCommand();
        QCOMPARE(MacWindowRouter::shared()->content(), MacWindowRouter::Content::settings);
        shell.toggleSettingsFromCommand();
        QCOMPARE(MacWindowRouter::shared()->content(), MacWindowRouter::Content::dictation);
        shell.showSettingsFromMenu();
        shell.showSettingsFromMenu();
        QCOMPARE(MacWindowRouter::shared()->content(), MacWindowRouter::Content::settings);
        shell.openMainWindow();
        QCOMPARE(MacWindowRouter::shared()->content(), MacWindowRouter::Content::dictation);
    }

    // Quitting during a model load or a refinement is never counted as a crash.
    void orderlyQuitIsNoCrash()
    {
        // Both marks say that work was under way. The quit duty must remove them, and a second run
        // must do no harm. A generation mark set after that needs clearing in its turn, so the
        // duty can't be something that works only once.
        m_settings->markGemmaLoadStarted();
        m_settings->markGemmaGenerationStarted(false);
        AppShell::runQuitDuty(*m_settings);
        AppShell::runQuitDuty(*m_settings);
        m_settings->markGemmaGenerationStarted(false);
        AppShell::runQuitDuty(*m_settings);
        // Plays the next launch, where marks still standing would be taken as signs of a crash.
        // The checks below want the keys to be absent, not merely false.
        m_settings->applyLaunchCrashLoopGuards();
        QVERIFY(m_settings->gemmaEnabled());
        QVERIFY(!m_defaults->boolValue(settingskeys::gemmaLoadInProgress).has_value());
        QVERIFY(!m_defaults->boolValue(settingskeys::gemmaGenerationInProgress).has_value());
    }

    void whatsNewAfterAnUpdate_data()
    {
        QTest::addColumn<QString>("lastSeen");
        QTest::addColumn<bool>("shown");
        QTest::addRow("first installation") << QString() << false;
        QTest::addRow("after an update") << QStringLiteral("0.9") << true;
        // For this row to hold, "1.0.0" must count as the release already seen. It has to move
        // along when the newest changelog entry does.
        QTest::addRow("same release") << QStringLiteral("1.0.0") << false;
    }
    void whatsNewAfterAnUpdate()
    {
        QFETCH(QString, lastSeen);
        QFETCH(bool, shown);
        // The first installation is told apart by having no stored version, so that row leaves the
        // setting untouched.
        if (!lastSeen.isEmpty())
            m_settings->setLastSeenChangelogVersion(lastSeen);
        AppShell shell(*m_settings);
        QVERIFY(shell.start());
        shell.presentWhatsNewIfNeeded();
        QCOMPARE(shell.mainWindow()->property("showingWhatsNew").toBool(), shown);
        // The latest version is recorded in every row, also when nothing was shown. A first
        // installation is thus not greeted at its next start with notes for the release it began
        // with.
        QCOMPARE(m_settings->lastSeenChangelogVersion(), ChangelogStore().latestVersion());
    }

    void updateChecksAreVerifiedAndDeferred()
    {
        Keys keys;
        QByteArray payload = "{\"version\":\"9.9\",\"url\":\"https://quorvel.com/releases/9.9\",\"notes\":\"n\"}";
        QByteArray signature = keys.sign(payload);
        // Answers at once, without a network, and chooses by the path's ending. It captures
        // `payload` and `signature` by reference, so later changes to them are what the next check
        // receives.
        auto fetch = [&](const QUrl &url, std::function<void(std::optional<QByteArray>, QString)> done) {
            done(url.path().endsWith(QStringLiteral(".sig")) ? signature : payload, QString());
        };
        UpdaterController controller(QUrl(QStringLiteral("https://example.invalid/feed.json")), keys.publicKey,
                                     QStringLiteral("1.0"), fetch);
        // The offer dialog is the user's; the test answers it.
        disconnect(&controller.updater(), &SoftwareUpdater::updateAvailable, nullptr, nullptr);
        disconnect(&controller.updater(), &SoftwareUpdater::upToDate, nullptr, nullptr);
        QSignalSpy offered(&controller.updater(), &SoftwareUpdater::updateAvailable);
        FakeDictation dictation;
        controller.observe(&dictation);

        controller.checkForUpdatesAction();
        QCOMPARE(offered.count(), 1);
        QCOMPARE(offered.first().first().value<ReleaseInfo>().version, QStringLiteral("9.9"));
        // Ends the open offer in place of the removed dialog, so that the following checks don't
        // run into one still waiting for an answer.
        controller.updater().finishOffer(false);
        QCoreApplication::processEvents();
        QCOMPARE(AppUpdate::errorState()->lastUpdateError(), std::nullopt);

        // A tampered feed is not trusted, and says so on the About page.
        payload.replace("9.9", "9.8");
        controller.checkForUpdatesAction();
        QCoreApplication::processEvents();
        QCOMPARE(AppUpdate::errorState()->lastUpdateError(),
                 std::optional<QString>(QStringLiteral("The update information could not be verified.")));

        // A scheduled check during a take is refused silently: the error stays as it was.
        dictation.set(true, false, true);
        controller.updater().checkInBackground();
        QCoreApplication::processEvents();
        QCOMPARE(offered.count(), 1);
        QVERIFY(AppUpdate::errorState()->lastUpdateError().has_value());
        // Processing without recording must hold a scheduled check back too, so the offer count
        // stays at 1.
        dictation.set(false, true, true);
        controller.updater().checkInBackground();
        QCOMPARE(offered.count(), 1);

        // A check the user asks for runs even while recording.
        dictation.set(true, false, true);
        // The offered version equals the running one, so the result is "up to date". The payload
        // is signed again after the change, and this success also removes the error the tampered
        // feed had left.
        payload = "{\"version\":\"1.0\",\"url\":\"https://quorvel.com/releases/1.0\"}";
        signature = keys.sign(payload);
        QSignalSpy upToDate(&controller.updater(), &SoftwareUpdater::upToDate);
        controller.checkForUpdatesAction();
        QCoreApplication::processEvents();
        QCOMPARE(upToDate.count(), 1);
        QCOMPARE(AppUpdate::errorState()->lastUpdateError(), std::nullopt);
    }

    void feedRules_data()
    {
        QTest::addColumn<QByteArray>("payload");
        // The `UpdateError` code expected, or 0 for a release that must be accepted. Every payload
        // is signed correctly, so a refusal in the first half of the test comes from its content.
        QTest::addColumn<int>("code");
        QTest::addRow("plain http page") << QByteArray("{\"version\":\"2\",\"url\":\"http://quorvel.com/x\"}")
                                         << UpdateError::feedMalformed;
        QTest::addRow("no version") << QByteArray("{\"url\":\"https://quorvel.com/x\"}") << UpdateError::feedMalformed;
        QTest::addRow("not json") << QByteArray("nonsense") << UpdateError::feedMalformed;
        QTest::addRow("good") << QByteArray("{\"version\":\"2\",\"url\":\"https://quorvel.com/x\"}") << 0;
    }
    void feedRules()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, code);
        Keys keys;
        UpdateError error;
        // `verifiedRelease` takes the signature as raw bytes, while `sign` returns base64, hence
        // the decoding here.
        const auto release = SoftwareUpdater::verifiedRelease(payload, QByteArray::fromBase64(keys.sign(payload)),
                                                              keys.publicKey, &error);
        QCOMPARE(release.has_value(), code == 0);
        if (code)
            QCOMPARE(error.code, code);
        // With a stranger's key each row must end in `feedNotTrusted`, the malformed payloads too.
        // That fixes the order: the signature is checked before the content is read.
        Keys other;
        QVERIFY(!SoftwareUpdater::verifiedRelease(payload, QByteArray::fromBase64(keys.sign(payload)), other.publicKey,
                                                  &error));
        QCOMPARE(error.code, int(UpdateError::feedNotTrusted));
    }

    // What the update check says about hostile and careless feed servers, fetched for real.
    void feedServers_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("host"); // in place of the local server's, over plain http
        QTest::addColumn<QString>("error"); // empty: the release is offered
        const QString refused = u"The update feed address must begin with https://."_qs;
        QTest::addRow("good feed on this computer") << int(FeedServer::Mode::feed) << QString() << QString();
        QTest::addRow("endless answer head")
            << int(FeedServer::Mode::endlessHead) << QString() << u"The update server did not answer in time."_qs;
        QTest::addRow("10 MB feed") << int(FeedServer::Mode::huge) << QString()
                                    << u"The update information is too large."_qs;
        QTest::addRow("plain http feed address") << int(FeedServer::Mode::feed) << u"quorvel.com"_qs << refused;
        // This name and the next only begin like a local address. A check that compared prefixes
        // would let them through over plain http.
        QTest::addRow("plain http, loopback-like name")
            << int(FeedServer::Mode::feed) << u"localhost.quorvel.com"_qs << refused;
        QTest::addRow("plain http, loopback-like address")
            << int(FeedServer::Mode::feed) << u"127.0.0.1.quorvel.com"_qs << refused;
    }
    void feedServers()
    {
        QFETCH(int, mode);
        QFETCH(QString, host);
        QFETCH(QString, error);
        Keys keys;
        FeedServer server;
        server.mode = FeedServer::Mode(mode);
        server.payload = "{\"version\":\"9.9\",\"url\":\"https://quorvel.com/releases/9.9\"}";
        // Signed only after the payload is set, since the signature covers its exact bytes.
        server.signature = keys.sign(server.payload);
        QNetworkAccessManager network;
        QUrl feed = server.url();
        // Replaces the host alone. The scheme stays http, which is what must be refused for any
        // host that isn't this computer.
        if (!host.isEmpty())
            feed.setHost(host);
        // A short head deadline only where it is the point; elsewhere the product's, so that a
        // loaded machine never makes a good answer late.
        const auto headTimeout =
            server.mode == FeedServer::Mode::endlessHead ? std::chrono::milliseconds(1000) : hub::answerHeadTimeout;
        // The fetch function keeps a pointer to `network`, which is declared earlier and so
        // outlives the controller.
        UpdaterController controller(feed, keys.publicKey, u"1.0"_qs,
                                     SoftwareUpdater::networkFetch(&network, headTimeout));
        disconnect(&controller.updater(), &SoftwareUpdater::updateAvailable, nullptr, nullptr);
        QSignalSpy offered(&controller.updater(), &SoftwareUpdater::updateAvailable);
        // The error state is shared between rows. Three rows expect the same refusal text, so
        // without this reset the later ones could pass on the message left by the one before.
        AppUpdate::errorState()->setLastUpdateError(std::nullopt);
        // An announced message that never arrives fails the test, so this also requires the log
        // line. Rows with a foreign host require both messages.
        if (!error.isEmpty())
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Update aborted: "_qs));
        if (!host.isEmpty())
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Refusing an update feed that is not https"_qs));
        controller.checkForUpdatesAction();
        if (error.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(offered.count(), 1, 30000);
            controller.updater().finishOffer(false);
        } else {
            // The answer comes through the event loop, so the expected text is polled for up to 30
            // seconds. The offer count is read after that, when the check has already ended.
            QTRY_COMPARE_WITH_TIMEOUT(AppUpdate::errorState()->lastUpdateError(), std::optional<QString>(error), 30000);
            QCOMPARE(offered.count(), 0);
        }
    }

    void interlockDelegate()
    {
        DictationActivityMirror mirror;
        UpdateInterlockDelegate delegate(mirror);
        std::optional<UpdateError> error;
        // One of the two flags is enough to count as a dictation. Check kind 1 is then refused
        // with a reason, while kind 0 is let through; once both flags are down, kind 1 passes too.
        mirror.store({false, true});
        QVERIFY(!delegate.mayPerformUpdateCheck(1, &error));
        QCOMPARE(error->description, QStringLiteral("Update check deferred: a dictation is in progress."));
        QVERIFY(delegate.mayPerformUpdateCheck(0, &error));
        mirror.store({false, false});
        QVERIFY(delegate.mayPerformUpdateCheck(1, &error));
        // Code 1001 from another domain is a genuine error.
        delegate.didAbort({QStringLiteral("org.example"), 1001, QStringLiteral("other")});
        QCoreApplication::processEvents();
        QCOMPARE(AppUpdate::errorState()->lastUpdateError(), std::optional<QString>(QStringLiteral("other")));
        // The updater's own "no update found" is a normal end and not a failure, so it clears the
        // stored error instead of replacing it. As above, pending events must run before the state
        // is read.
        delegate.didAbort({UpdateError::updaterDomain(), UpdateError::noUpdateFound, QString()});
        QCoreApplication::processEvents();
        QCOMPARE(AppUpdate::errorState()->lastUpdateError(), std::nullopt);
    }

    void secondStartShowsTheFirst()
    {
        // A socket in a folder of its own, so a copy of the application running on the same
        // machine is neither contacted nor in the way.
        QTemporaryDir runtime;
        const QString name = runtime.filePath(QStringLiteral("quorvel.socket"));
        SingleInstance first(name);
        QVERIFY(first.claim());
        // Listens before the second instance exists, so its activation can't be missed. `first`
        // must stay alive throughout, because it holds the socket that the second finds.
        QSignalSpy activation(&first, &SingleInstance::activationRequested);
        SingleInstance second(name);
        // A refused claim is the expected result here, and it is also what must tell the first
        // instance to show itself.
        QVERIFY(!second.claim());
        QVERIFY(activation.wait(2000));
    }
};

// Supplies `main` with an application object, which the windows and the tray need. The include
// after it brings in the meta-object code for the classes marked Q_OBJECT above, which moc can't
// put in a header of their own.
QTEST_MAIN(TestAppShell)
#include "tst_appshell.moc"
