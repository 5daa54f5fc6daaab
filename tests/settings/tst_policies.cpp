#include "AppGroupSupport/VostrimaneAppGroup.h"
#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/pipeline/ExternalRefineFailurePolicy.h"
#include "SharedCore/settings/DeferredModelReload.h"
#include "SharedCore/settings/PendingAutoStartPolicy.h"
#include "platform/defaults/UserDefaults.h"
#include "support/Async.h"
#include "support/Json.h"

#include <QCoroSignal>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using namespace quorvel;

namespace {
// The coordinator's two flags, as the settings window sees them.
class Dictation : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRecording MEMBER isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isProcessing MEMBER isProcessing NOTIFY isProcessingChanged)
public:
    bool isRecording = false;
    bool isProcessing = false;
    void set(bool recording, bool processing)
    {
        // Processing is marked before recording ends, so the pair is never (false, false) between.
        isProcessing = processing;
        Q_EMIT isProcessingChanged();
        isRecording = recording;
        Q_EMIT isRecordingChanged();
    }
Q_SIGNALS:
    void isRecordingChanged();
    void isProcessingChanged();
};

// Opens when the test says so.
class Gate : public QObject
{
    Q_OBJECT
public:
    void open() { Q_EMIT opened(); }
Q_SIGNALS:
    void opened();
};

// A reload whose outcome each test scripts; it waits for the gate when asked to.
struct ScriptedReload
{
    int runs = 0;
    std::function<void()> outcome = [] {};
    Gate gate;
    bool hold = false;
};
} // namespace

class TestPolicies : public QObject
{
    Q_OBJECT

    static void settle() { QTest::qWait(20); }

    DeferredModelReload::Reload reloadOf(ScriptedReload &script)
    {
        return [&script]() -> QCoro::Task<void> {
            ++script.runs;
            if (script.hold)
                co_await qCoro(&script.gate, &Gate::opened);
            script.outcome();
        };
    }

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void idleRequestRunsAtOnce()
    {
        ScriptedReload script;
        DeferredModelReload reload(reloadOf(script));
        Dictation dictation;
        reload.request(QStringLiteral("engine"), false, DeferredModelReload::busyPublisher(&dictation));
        QCOMPARE(reload.deferredMessage(), std::nullopt);
        settle();
        QCOMPARE(script.runs, 1);
    }

    void busyRequestWaitsForTheEnd()
    {
        ScriptedReload script;
        DeferredModelReload reload(reloadOf(script));
        Dictation dictation;
        // The value at subscription is ignored even when it is false (the take ended meanwhile).
        reload.request(QStringLiteral("Whisper model"), true, DeferredModelReload::busyPublisher(&dictation));
        settle();
        QCOMPARE(script.runs, 0);
        QCOMPARE(reload.deferredMessage(),
                 std::optional<QString>(QStringLiteral("Will apply Whisper model change after the current recording.")));
        reload.request(QStringLiteral("language"), true, DeferredModelReload::busyPublisher(&dictation));
        QVERIFY(reload.deferredMessage()->contains(QStringLiteral("language")));
        dictation.set(false, true);
        settle();
        QCOMPARE(script.runs, 0);
        dictation.set(false, false);
        settle();
        QCOMPARE(script.runs, 1);
        QCOMPARE(reload.deferredMessage(), std::nullopt);
        dictation.set(true, false);
        dictation.set(false, false);
        settle();
        QCOMPARE(script.runs, 1); // one reload for the two requests
    }

    void laterIdleRequestCancelsTheParkedOne()
    {
        ScriptedReload script;
        DeferredModelReload reload(reloadOf(script));
        Dictation dictation;
        dictation.set(true, false);
        reload.request(QStringLiteral("engine"), true, DeferredModelReload::busyPublisher(&dictation));
        dictation.set(false, false);
        reload.request(QStringLiteral("engine"), false, DeferredModelReload::busyPublisher(&dictation));
        settle();
        QCOMPARE(script.runs, 1);
    }

    void onlyTheLatestRequestReportsAFailure()
    {
        ScriptedReload script;
        script.hold = true;
        script.outcome = [] { throw std::runtime_error("disk full"); };
        DeferredModelReload reload(reloadOf(script));
        Dictation dictation;
        reload.request(QStringLiteral("engine"), false, DeferredModelReload::busyPublisher(&dictation));
        settle();
        reload.request(QStringLiteral("engine"), true, DeferredModelReload::busyPublisher(&dictation));
        QTest::ignoreMessage(QtCriticalMsg, "Model reload failed: disk full");
        script.gate.open();
        settle();
        QCOMPARE(reload.lastError(), std::nullopt); // the stale failure leaves the newer request alone

        DeferredModelReload current(reloadOf(script));
        script.hold = false;
        QSignalSpy spy(&current, &DeferredModelReload::lastErrorChanged);
        QTest::ignoreMessage(QtCriticalMsg, "Model reload failed: disk full");
        current.request(QStringLiteral("engine"), false, DeferredModelReload::busyPublisher(&dictation));
        settle();
        QCOMPARE(current.lastError(), std::optional<QString>(QStringLiteral("disk full")));
        script.outcome = [] { throw CancellationError(); };
        current.request(QStringLiteral("engine"), false, DeferredModelReload::busyPublisher(&dictation));
        settle();
        QCOMPARE(current.lastError(), std::nullopt);
    }

    void retryDelays_data()
    {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<double>("delay");
        QTest::addRow("negative") << -3 << 1.5;
        QTest::addRow("zero") << 0 << 1.5;
        QTest::addRow("one") << 1 << 1.5;
        QTest::addRow("two") << 2 << 3.0;
        QTest::addRow("seven") << 7 << 10.5;
        QTest::addRow("eight") << 8 << 12.0;
        QTest::addRow("hundred") << 100 << 12.0;
    }
    void retryDelays()
    {
        QFETCH(int, attempt);
        QTEST(ExternalRefineFailurePolicy::retryDelay(attempt), "delay");
    }

    void failureOutcomes()
    {
        using namespace ExternalRefineFailurePolicy;
        const auto busy = std::make_exception_ptr(DictationPipelineFailure::busy());
        QCOMPARE(outcome(busy, 8), Outcome::retry(12.0));
        QCOMPARE(outcome(busy, 9), Outcome::finalizeRaw(busyGiveUpNote));
        const auto timeout = std::make_exception_ptr(DictationPipelineFailure(DictationPipelineError::refinementTimeout));
        QCOMPARE(outcome(timeout, 0), Outcome::finalizeRaw(refinementFailedNote));
        QCOMPARE(outcome(timeout, 20), Outcome::finalizeRaw(refinementFailedNote));
        QCOMPARE(outcome(std::make_exception_ptr(CancellationError()), 3), Outcome::abandon());
        QCOMPARE(outcome(std::make_exception_ptr(std::runtime_error("x")), 1), Outcome::finalizeRaw(refinementFailedNote));
    }

    void autoStartRules()
    {
        using namespace PendingAutoStartPolicy;
        QVERIFY(shouldRefreshFlag(true, 599.9));
        QVERIFY(!shouldRefreshFlag(true, 600));
        QVERIFY(!shouldRefreshFlag(false, 1));
        QCOMPARE(staleOutcome(false, true), StaleOutcome::surfaceExpiredNotice);
        QCOMPARE(staleOutcome(true, true), StaleOutcome::ignore);
        QCOMPARE(staleOutcome(false, false), StaleOutcome::ignore);
        QCOMPARE(dropNotice(false, false, true), std::optional<QString>(externalRefineBusyDropMessage));
        QCOMPARE(dropNotice(true, false, true), std::nullopt);
        QCOMPARE(dropNotice(false, true, true), std::nullopt);
        QCOMPARE(dropNotice(false, false, false), std::nullopt);
    }

    void refreshRestampsOnlyAFreshRequest()
    {
        UserDefaults &suite = *VostrimaneAppGroup::defaults();
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);
        suite.setDouble(VostrimaneAppGroup::pendingAutoStartKey, json::dateToUnixSeconds(now.addSecs(-91)));
        QVERIFY(!PendingAutoStartPolicy::refreshArmedFlag(now));
        QVERIFY(!suite.contains(VostrimaneAppGroup::pendingAutoStartKey));
        suite.setDouble(VostrimaneAppGroup::pendingAutoStartKey, json::dateToUnixSeconds(now.addSecs(-30)));
        QVERIFY(PendingAutoStartPolicy::refreshArmedFlag(now));
        QCOMPARE(suite.doubleValue(VostrimaneAppGroup::pendingAutoStartKey), json::dateToUnixSeconds(now));
    }
};

QTEST_MAIN(TestPolicies)
#include "tst_policies.moc"
