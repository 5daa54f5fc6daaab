#include "LogCapture.h"
#include "tests/shared/TestTasks.h"

#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/audio/AudioEngineError.h"
#include "SharedCore/audio/AudioSpoolError.h"
#include "SharedCore/audio/DiskHeadroom.h"
#include "SharedCore/audio/MicrophonePermission.h"
#include "platform/audio/CaptureFormat.h"
#include "platform/audio/ExceptionCatchingBridge.h"
#include "platform/audio/PlatformException.h"

#include <QDir>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

/// The system side of the microphone permission, scripted.
class FakeMicrophoneAccess : public MicrophoneAccess
{
public:
    // These defaults describe a system that has not asked yet and would say yes, with no settings
    // page and no reset command. Tests change only the fields they need before making the call.
    SystemAudioAuthorization status = SystemAudioAuthorization::NotDetermined;
    bool grant = true;
    int prompts = 0;
    std::optional<QUrl> settingsUrl;
    QList<QUrl> opened;
    std::optional<Command> command;
    bool startSucceeds = true;
    int starts = 0;
    int terminations = 0;

    SystemAudioAuthorization authorization() override { return status; }
    // The prompt is counted on the calling thread before the answer is sent, so prompts is already
    // up to date when the completion runs. The thread is detached and holds copies of the
    // completion and the answer. It never touches this object, which may be gone by the time the
    // thread runs.
    void requestAccess(std::function<void(bool)> completion) override
    {
        ++prompts;
        // The answer comes from another thread, as the system's prompt does.
        std::thread([completion, answer = grant] { completion(answer); }).detach();
    }
    std::optional<QString> applicationIdentifier() override { return QStringLiteral("com.quorvel.QuorvelApp"); }
    std::optional<QUrl> privacySettingsUrl() override { return settingsUrl; }
    void openUrl(const QUrl &url) override { opened << url; }
    std::optional<Command> resetCommand(const QString &) override { return command; }
    QString applicationPath() override { return QStringLiteral("/opt/quorvel/bin/quorvel"); }
    // A failed attempt still counts in starts. The error text is written only on failure and
    // without a null check, so a caller must pass a valid pointer when startSucceeds is false.
    bool startNewInstance(QString *error) override
    {
        ++starts;
        if (!startSucceeds)
            *error = QStringLiteral("No such file or directory");
        return startSucceeds;
    }
    void terminate() override { ++terminations; }
};

} // namespace

// Lets the two enums be stored in data columns and read back by QFETCH. The macro has to stand at
// global scope, outside the unnamed namespace, and before the first use of the types as columns.
Q_DECLARE_METATYPE(SystemAudioAuthorization)
Q_DECLARE_METATYPE(MicrophonePermissionStatus)

class TestAudioMisc : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the other slots, so standard writable locations point to test folders
    // before any code asks for them and the user's own files stay untouched.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // Pins the comparison as strictly less than: 524288000 bytes free against a threshold of
    // 524288000 is enough, 524287999 is low. An empty capacity means the reader could not tell,
    // and that must not count as low.
    void headroom_data()
    {
        QTest::addColumn<std::optional<qint64>>("capacity");
        QTest::addColumn<qint64>("threshold");
        QTest::addColumn<bool>("low");
        QTest::addRow("equal to the threshold is not low")
            << std::optional<qint64>(524288000) << qint64(524288000) << false;
        QTest::addRow("one byte less is low") << std::optional<qint64>(524287999) << qint64(524288000) << true;
        QTest::addRow("plenty") << std::optional<qint64>(qint64(1) << 40) << qint64(524288000) << false;
        QTest::addRow("no value is not low") << std::optional<qint64>() << qint64(524288000) << false;
    }
    void headroom()
    {
        QFETCH(std::optional<qint64>, capacity);
        QFETCH(qint64, threshold);
        QFETCH(bool, low);
        LogCapture logs;
        const QString folder = QStringLiteral("/volumes/session");
        // Ignores the path and hands back the row's value, so the result depends on the row and
        // not on the machine's disk.
        const CapacityReader reader = [&](const QString &) { return capacity; };
        QCOMPARE(DiskHeadroom::isLow(folder, threshold, reader), low);
        if (capacity) {
            QCOMPARE(DiskHeadroom::availableCapacity(folder, reader), *capacity);
            QVERIFY(logs.lines().isEmpty());
            return;
        }
        // Counted before availableCapacity is called below, so the single line belongs to isLow
        // alone. The two differ on a missing value: isLow logs it and answers false, while
        // availableCapacity throws.
        QCOMPARE(logs.count(QStringLiteral("Disk-headroom probe couldn't read capacity at /volumes/session: ")), 1);
        try {
            DiskHeadroom::availableCapacity(folder, reader);
            QFAIL("no value must throw");
        } catch (const DiskHeadroomException &e) {
            QCOMPARE(e.description(),
                     QStringLiteral("Couldn't read available disk space for the volume at /volumes/session."));
        }
    }

    void headroomOfTheRealDisk()
    {
        QTemporaryDir dir;
        QVERIFY(DiskHeadroom::availableCapacity(dir.path()) > 0);
        // With a threshold of 1 only a completely full volume would be low.
        QVERIFY(!DiskHeadroom::isLow(dir.path(), 1));
        // A folder that does not exist: the query's error is logged and the answer is "not low".
        LogCapture logs;
        const QString missing = dir.filePath(QStringLiteral("gone/away"));
        // The threshold is about 4.6e18 bytes, more than a real disk has free, so a successful
        // read would give true. False can therefore only come from the failed query. A shift of 62
        // is the largest that keeps the qint64 positive.
        QVERIFY(!DiskHeadroom::isLow(missing, qint64(1) << 62));
        QVERIFY(logs.contains(QStringLiteral("couldn't read capacity at ") + missing));
        QVERIFY_THROWS_EXCEPTION(std::exception, DiskHeadroom::availableCapacity(missing));
    }

    void permissionStatus_data()
    {
        QTest::addColumn<SystemAudioAuthorization>("system");
        QTest::addColumn<MicrophonePermissionStatus>("status");
        QTest::addRow("not determined") << SystemAudioAuthorization::NotDetermined
                                        << MicrophonePermissionStatus::notDetermined;
        QTest::addRow("restricted") << SystemAudioAuthorization::Restricted << MicrophonePermissionStatus::restricted;
        QTest::addRow("denied") << SystemAudioAuthorization::Denied << MicrophonePermissionStatus::denied;
        QTest::addRow("authorised") << SystemAudioAuthorization::Authorized << MicrophonePermissionStatus::granted;
        // A system value outside the known set is treated as not yet asked, so it leads to a
        // prompt rather than to a refusal.
        QTest::addRow("unknown value") << SystemAudioAuthorization::Other << MicrophonePermissionStatus::notDetermined;
    }
    void permissionStatus()
    {
        QFETCH(SystemAudioAuthorization, system);
        QFETCH(MicrophonePermissionStatus, status);
        auto access = std::make_shared<FakeMicrophoneAccess>();
        access->status = system;
        QCOMPARE(MicrophonePermission::currentStatus(*access), status);
        LogCapture logs;
        // Waits for the asynchronous request to finish. The access is passed as a shared pointer
        // here, while the synchronous currentStatus takes a reference.
        const MicrophonePermissionStatus requested = runTask(MicrophonePermission::requestIfNeeded(access));
        QVERIFY(logs.contains(QStringLiteral("requestIfNeeded called. initial status=") + caseName(status)));
        // A settled status is returned as it is, without a prompt and with only the initial log
        // line. The two rows that map to notDetermined prompt once and end as granted, because the
        // fake's grant is true by default.
        if (status != MicrophonePermissionStatus::notDetermined) {
            QCOMPARE(requested, status);
            QCOMPARE(access->prompts, 0);
            QCOMPARE(logs.lines().size(), 1);
        } else {
            QCOMPARE(requested, MicrophonePermissionStatus::granted);
            QCOMPARE(access->prompts, 1);
        }
    }

    void refusedPromptIsDenied()
    {
        auto access = std::make_shared<FakeMicrophoneAccess>();
        access->grant = false;
        QCOMPARE(runTask(MicrophonePermission::requestIfNeeded(access)), MicrophonePermissionStatus::denied);
    }

    void linuxHasNoPromptSettingsPageOrReset()
    {
        LinuxMicrophoneAccess linux;
        QVERIFY(!linux.privacySettingsUrl());
        QVERIFY(!linux.resetCommand(QStringLiteral("com.quorvel.QuorvelApp")));
        bool answered = false;
        // The callback writes to a local variable that is read on the next line, so this relies on
        // Linux answering before requestAccess returns. It also has to answer true, since there is
        // no prompt that could be refused.
        linux.requestAccess([&](bool granted) { answered = granted; });
        QVERIFY(answered);
        LogCapture logs;
        QVERIFY(!MicrophonePermission::resetPermission(linux));
        MicrophonePermission::openPrivacySettings(linux);
        // The total covers both calls: neither the reset nor the settings request may fail
        // silently when the platform offers nothing.
        QCOMPARE(logs.lines().size(), 2);
    }

    void machineWithoutMicrophone()
    {
        // This test's sound server address leads nowhere: no input device exists.
        LinuxMicrophoneAccess linux;
        // A missing device is not reported as a denial. It shows up only when the engine is
        // started, as missingInputNode.
        QCOMPARE(MicrophonePermission::currentStatus(linux), MicrophonePermissionStatus::notDetermined);
        AudioEngine engine;
        engine.setSpoolDirectoryOverride(QDir::tempPath() + QStringLiteral("/quorvel-no-mic"));
        try {
            engine.startBlocking();
            QFAIL("there is no microphone to start");
        } catch (const AudioEngineException &e) {
            QCOMPARE(e.code(), AudioEngineError::missingInputNode);
            QCOMPARE(e.description(), QStringLiteral("No microphone is available. Connect one, or choose an input "
                                                     "device in your desktop's sound settings, and try again."));
        }
        // Runs the event loop briefly so that work queued by the failed start can be delivered
        // before the state is read.
        QTest::qWait(1);
        QVERIFY(!engine.isRecording());
        // Called after a start that never produced a recording, so discarding has to cope with
        // that state.
        engine.discardSpool();
    }

    // Success is decided by the exit status, and the logged text may come from either stream: the
    // first script writes to standard output, the second to standard error. The last expected text
    // stops after the colon because the rest is the system's own wording.
    void resetPermission_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<QString>("logLine");
        QTest::addRow("exit 0") << "echo done; exit 0" << true << "Permission reset succeeded: done";
        QTest::addRow("exit 1") << "echo nope >&2; exit 1" << false << "Permission reset failed (status 1): nope";
        QTest::addRow("tool missing") << "" << false << "Permission reset threw: ";
    }
    void resetPermission()
    {
        QFETCH(QString, script);
        QFETCH(bool, reset);
        QFETCH(QString, logLine);
        FakeMicrophoneAccess access;
        // An empty script selects a program path that does not exist, so the process fails to
        // start. That is a different path from a shell that starts and exits with a non-zero
        // status.
        access.command = script.isEmpty()
                             ? MicrophoneAccess::Command{QStringLiteral("/nonexistent/reset-tool"), {}}
                             : MicrophoneAccess::Command{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}};
        LogCapture logs;
        QCOMPARE(MicrophonePermission::resetPermission(access), reset);
        QVERIFY2(logs.contains(logLine), qPrintable(logs.lines().join(u'\n')));
    }

    void openPrivacySettingsOpensThePageWhenThereIsOne()
    {
        FakeMicrophoneAccess access;
        MicrophonePermission::openPrivacySettings(access);
        QVERIFY(access.opened.isEmpty());
        access.settingsUrl = QUrl(QStringLiteral("settings://privacy/microphone"));
        MicrophonePermission::openPrivacySettings(access);
        // The list keeps every opened address, so exactly one entry also confirms that the first
        // call, made without a page, opened nothing.
        QCOMPARE(access.opened, QList<QUrl>{*access.settingsUrl});
    }

    void relaunch()
    {
        auto access = std::make_shared<FakeMicrophoneAccess>();
        QElapsedTimer clock;
        clock.start();
        MicrophonePermission::relaunchApp(access);
        QCOMPARE(access->starts, 1);
        // The new instance is started at once but this one must still be alive when relaunchApp
        // returns; termination follows later. QTRY_COMPARE keeps the event loop running while it
        // waits for it.
        QCOMPARE(access->terminations, 0);
        QTRY_COMPARE(access->terminations, 1);
        // The clock started before the call, so this bounds the delay from below. A termination
        // after, say, 50 ms would fail.
        QVERIFY(clock.elapsed() >= 390);

        auto failing = std::make_shared<FakeMicrophoneAccess>();
        failing->startSucceeds = false;
        LogCapture logs;
        MicrophonePermission::relaunchApp(failing);
        QVERIFY(logs.contains(QStringLiteral("relaunchApp: open failed: No such file or directory")));
        // Waits well past the 390 ms checked above, so a termination wrongly scheduled after a
        // failed start would have happened by now.
        QTest::qWait(600);
        QCOMPARE(failing->terminations, 0);
    }

    void bridge_data()
    {
        QTest::addColumn<int>("kind"); // 0 returns, 1 raises with name and reason, 2 without reason, 3 with user info
        QTest::addRow("returns normally") << 0;
        QTest::addRow("name and reason") << 1;
        QTest::addRow("no reason") << 2;
        QTest::addRow("user info") << 3;
    }
    void bridge()
    {
        QFETCH(int, kind);
        int runs = 0;
        const auto error = ExceptionCatchingBridge::runBlock([&] {
            // Counted before any throw, so the check for one run holds for the throwing kinds too
            // and rules out a retry.
            ++runs;
            if (kind == 1)
                throw PlatformException(QStringLiteral("NSInternalInconsistencyException"),
                                        QStringLiteral("tap exists"));
            if (kind == 2)
                throw PlatformException(QStringLiteral("Odd"), std::nullopt);
            if (kind == 3)
                throw PlatformException(std::nullopt, QStringLiteral("busy"), QVariantMap{{QStringLiteral("bus"), 0}});
        });
        QCOMPARE(runs, 1);
        if (kind == 0) {
            QVERIFY(!error);
            return;
        }
        // Stops the test here if there is no error, since the lines below dereference it.
        QVERIFY(error);
        QVERIFY(error->domain.startsWith(QStringLiteral("com.vostrimane.")));
        QCOMPARE(error->code, -1);
        // Absent parts leave their key out instead of storing an empty value. Kind 3 has no name
        // but carries user info; kinds 1 and 2 are the reverse.
        QCOMPARE(error->userInfo.contains(ExceptionCatchingBridge::nameKey), kind != 3);
        QCOMPARE(error->userInfo.contains(ExceptionCatchingBridge::userInfoKey), kind == 3);
        // The reason becomes the description. Kind 2 has none, so the bridge's fixed text is used,
        // not the name "Odd".
        const QString expected = kind == 1   ? QStringLiteral("tap exists")
                                 : kind == 2 ? ExceptionCatchingBridge::unknownExceptionDescription
                                             : QStringLiteral("busy");
        QCOMPARE(error->localizedDescription(), expected);
        // Other failures are not the bridge's business.
        QVERIFY_THROWS_EXCEPTION(std::logic_error, ExceptionCatchingBridge::runBlock(
                                                       [] { throw std::logic_error("not a platform exception"); }));
    }

    // Whole numbers keep one decimal place, so 44100.0 gives "44100.0" and not "44100", and a
    // negative rate is printed like any other number.
    void sampleRateText_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<QString>("text");
        QTest::addRow("whole") << 44100.0 << "44100.0";
        QTest::addRow("zero") << 0.0 << "0.0";
        QTest::addRow("missing") << -1.0 << "-1.0";
        QTest::addRow("fraction") << 22050.5 << "22050.5";
    }
    void sampleRateText()
    {
        QFETCH(double, rate);
        QFETCH(QString, text);
        QCOMPARE(formatSampleRate(rate), text);
    }

    // Compares whole sentences, so a change of wording must be made here as well. The
    // missing-microphone text is also checked in machineWithoutMicrophone, where the engine throws
    // it.
    void errorTexts()
    {
        QCOMPARE(AudioEngineException(AudioEngineError::permissionDenied).description(),
                 QStringLiteral(
                     "Microphone access is denied. Enable it in your desktop's sound settings."));
        QCOMPARE(AudioEngineException(AudioEngineError::missingInputNode).description(),
                 QStringLiteral("No microphone is available. Connect one, or choose an input device in your desktop's "
                                "sound settings, and try again."));
        QCOMPARE(AudioEngineException(AudioEngineError::audioSessionUnavailable, QStringLiteral("x")).description(),
                 QStringLiteral("The audio session is unavailable: x"));
        // Megabytes are decimal and cut off, not rounded: 62914560 / 1000000 is 62.9 and is shown
        // as 62. Dividing by 1048576 would give 60.
        QCOMPARE(AudioSpoolException::insufficientDiskSpace(62914560).description(),
                 QStringLiteral("Not enough free disk space to record (62 MB available)."));
        QCOMPARE(AudioSpoolException::segmentNotSealed(3).description(),
                 QStringLiteral("Requested audio segment 3 has not been sealed yet."));
        QCOMPARE(AudioSpoolException::formatUnavailable().description(),
                 QStringLiteral("Couldn't create the 16 kHz audio format for on-disk capture."));
        QCOMPARE(AudioSpoolException::readBackFailed(QStringLiteral("gone")).description(),
                 QStringLiteral("Couldn't read the captured audio back from disk: gone"));
    }
};

// Provides a core application without a GUI, which gives the waiting tests their event loop. The
// moc include after it is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestAudioMisc)
#include "tst_audiomisc.moc"
