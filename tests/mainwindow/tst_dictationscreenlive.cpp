// The dictation screen over the real coordinator and pipeline: a scripted recogniser and a
// scripted language model stand in for the models, a fake capture device for the microphone.

#include "../audio/FakeCapture.h"
#include "../coordinator/CoordinatorDoubles.h"
#include "../pipeline/PipelineFixture.h"

#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/coordinator/DictationCoordinator.h"
#include "SharedCore/coordinator/TextInjector.h"
#include "SharedCore/design/Appearance.h"
#include "SharedCore/mainwindow/CoordinatorDictationSource.h"
#include "SharedCore/mainwindow/DictationViewModel.h"
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/longsession/SessionStore.h"
#include <QDir>
#include "SharedCore/longsession/chunking/RecoveryChunkPass.h"
#include "SharedCore/mainwindow/MainWindowModule.h"
#include "platform/audio/AudioFileIO.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {


QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

// The real coordinator over a fake microphone, fake keys and a manual clock.
struct LiveDictation {
    FakeBackendFactory backends;
    AudioEngine engine;
    ManualSleeper clock;
    TextInjector injector;
    std::chrono::steady_clock::time_point now{};
    DictationCoordinator coordinator;
    QStringList pasted;

    static TextInjector::Environment injectorEnvironment(ManualSleeper &clock)
    {
        TextInjector::Environment ie;
        ie.pasteboard = std::make_shared<FakePasteboard>();
        ie.keys = std::make_shared<FakeKeySynthesizer>();
        ie.workspace = std::make_shared<FakeWorkspace>();
        ie.isOwnApplication = [](const RunningApplication &a) { return a.processIdentifier == 1; };
        ie.sleep = clock.function();
        return ie;
    }
    DictationCoordinator::Environment coordinatorEnvironment()
    {
        DictationCoordinator::Environment env;
        env.microphoneStatus = [] { return MicrophonePermissionStatus::granted; };
        env.requestMicrophone = []() -> QCoro::Task<MicrophonePermissionStatus> {
            co_return MicrophonePermissionStatus::granted;
        };
        env.frontmostApplication = [] { return std::optional<RunningApplication>(); };
        env.mediaClock = [] { return 0.0; };
        env.now = [this] { return now; };
        env.wallClock = [] { return QDateTime::currentDateTimeUtc(); };
        env.sleep = clock.function();
        env.playSound = [](SoundCue) {};
        env.announce = [](const QString &) {};
        return env;
    }

    explicit LiveDictation(fixture::Rig &rig)
        : engine(instantAudioEnvironment(backends))
        , injector(injectorEnvironment(clock))
        , coordinator(engine, *rig.pipeline, *rig.settings, injector, coordinatorEnvironment())
    {
        coordinator.injectText = [this](const QString &text, const std::optional<RunningApplication> &) {
            pasted << text;
        };
        coordinator.idleAudioDiscardSleep = clock.function();
    }
};

// A kept session's text comes back from its journal: recovery "transcribes" by echoing.
class EchoRefiner : public RecoverySegmentRefining
{
public:
    QCoro::Task<QString> transcribeSegment(std::vector<float>) override { co_return QString(); }
    QCoro::Task<QString> refineSegment(QString text, RefinementStyle) override { co_return text; }
};

} // namespace

class TestDictationScreenLive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Record with the mouse, speak, stop: the refined text reaches the result card and the
    // history, and an edit lands in the entry the pipeline stored for this take.
    void recordSpeakStopShowsTheRefinedText()
    {
        fixture::Rig rig;
        rig.script->set("The meeting is at noon tomorrow.");
        rig.buildReady();
        if (QTest::currentTestFailed())
            return;

        LiveDictation live(rig);
        AudioEngine &engine = live.engine;
        FakeBackendFactory &backends = live.backends;
        ManualSleeper &clock = live.clock;
        auto &now = live.now;
        DictationCoordinator &coordinator = live.coordinator;
        QStringList &pasted = live.pasted;

        CoordinatorDictationSource source(coordinator, *rig.pipeline, &engine);
        source.refresh();
        DictationViewModel vm(source, *rig.settings, *rig.history);

        design::Appearance::shared()->pinReduceMotion(true);
        QQuickView view;
        registerMainWindowModule(*view.engine());
        view.setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&vm)}});
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(900, 680);
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/MainWindow/qml/DictationView.qml")));
        QVERIFY(view.status() == QQuickView::Ready);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY(vm.statusLine() == QStringLiteral("Capture and refine instantly"));

        QQuickItem *record = findItem(view.rootObject(), QStringLiteral("record.button"));
        QVERIFY(record);
        const QPoint centre = record->mapToScene(QPointF(record->width() / 2, record->height() / 2)).toPoint();
        QTest::mouseClick(&view, Qt::LeftButton, {}, centre);
        QTRY_VERIFY(vm.isRecording());

        std::vector<float> speech = fixture::speech(rig.dir.path(), QStringLiteral("the meeting is at noon tomorrow"));
        if (speech.empty())
            speech = sine(16000, 1, 2.0, 220, 0.3f);
        backends.made.back()->push(speech, 1600);
        QTest::qWait(100);

        now += 5s;
        QTest::mouseClick(&view, Qt::LeftButton, {}, centre);
        QElapsedTimer real;
        real.start();
        while ((vm.isRecording() || vm.isProcessing()) && real.elapsed() < 20000) {
            QTest::qWait(5);
            clock.advance(100ms);
        }
        QVERIFY(!vm.isRecording() && !vm.isProcessing());

        const QString refined = QStringLiteral("The meeting is at noon tomorrow.");
        QCOMPARE(vm.currentRefinedText(), refined);
        QQuickItem *card = findItem(view.rootObject(), QStringLiteral("gemmaRefinedText"));
        QVERIFY(card && card->isVisible());
        QCOMPARE(card->property("text").toString(), refined);
        QCOMPARE(findItem(view.rootObject(), QStringLiteral("whisperRawText"))->property("text").toString(),
                 QStringLiteral("the meeting is at noon tomorrow"));
        QVERIFY(!rig.history->entries().isEmpty());
        QCOMPARE(rig.history->entries().first().refinedText, refined);
        QCOMPARE(vm.currentSessionEntryID(), rig.history->entries().first().id);
        QCOMPARE(pasted, QStringList{refined});

        vm.beginEditing();
        vm.setEditedRefinedText(QStringLiteral("The meeting is at noon on Friday."));
        vm.saveEdit();
        QCOMPARE(rig.history->entries().first().refinedText, QStringLiteral("The meeting is at noon on Friday."));
        engine.stop();
    }

    // Sessions kept on disk from an earlier run are listed from the store, their chunk log read
    // from the journal, and Transcribe hands them to the coordinator, which removes them when done.
    void keptSessionsComeFromTheStore()
    {
        fixture::Rig rig;
        rig.buildReady();
        if (QTest::currentTestFailed())
            return;
        // The coordinator's recovery stores into the shared history, as the application's does.
        TranscriptHistory::setShared(rig.history.get());
        LiveDictation live(rig);
        EchoRefiner refiner;
        live.coordinator.recoveryRefinerOverride = &refiner;
        CoordinatorDictationSource source(live.coordinator, *rig.pipeline, &live.engine);

        SessionStore::shared().purgeAll(); // the test's home outlives a run
        const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-3600);
        const SessionHandle handle = SessionStore::shared().createSession(QStringLiteral("polished"), started);
        SessionJournal journal = SessionJournal::read(handle.journalURL());
        ChunkRecord first;
        first.index = 0;
        first.endFrame = 301 * 16000;
        first.endTime = 301;
        first.wordCount = 4;
        first.status = ChunkStatus::refined;
        first.rawText = QStringLiteral("first part raw");
        first.refinedText = QStringLiteral("First part, refined.");
        ChunkRecord second = first;
        second.index = 1;
        second.startFrame = first.endFrame;
        second.startTime = 301;
        second.endFrame = 1205 * 16000;
        second.endTime = 1205.5;
        second.status = ChunkStatus::failed;
        second.refinedText.reset();
        second.rawText = QStringLiteral("second part kept raw");
        journal.chunks = {second, first};
        journal.write(handle.journalURL());

        const QList<RecoveredSessionInfo> kept = source.recoverableSessions();
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept.first().id, handle.id);
        QCOMPARE(kept.first().chunkEndTimes, (QList<double>{1205.5, 301}));
        QVERIFY(kept.first().audioMissing);
        const QList<ChunkLogRow> rows = source.readChunkLog(handle.directoryURL);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].text, QStringLiteral("First part, refined."));
        QCOMPARE(rows[1].text, QStringLiteral("second part kept raw"));
        QVERIFY(rows[1].isFailed);
        QVERIFY(source.readChunkLog(handle.directoryURL + QStringLiteral("-missing")).isEmpty());

        DictationViewModel vm(source, *rig.settings, *rig.history);
        vm.viewShown();
        QCOMPARE(vm.recoveredSessions().size(), 1);
        // Listing alone offers nothing; the banner on screen does, and only then may the count cap replace it.
        const QString offered = QDir(handle.directoryURL).filePath(SessionStore::offeredMarkerName());
        QVERIFY(!QFileInfo::exists(offered));
        vm.noteRecoveredSessionsShown();
        QVERIFY(QFileInfo::exists(offered));
        vm.transcribeRecoveredSession(0);
        QElapsedTimer real;
        real.start();
        while (QFileInfo::exists(handle.directoryURL) && real.elapsed() < 20000) {
            QTest::qWait(5);
            live.clock.advance(100ms);
        }
        QTRY_VERIFY(!live.coordinator.isProcessing());
        QVERIFY(!QFileInfo::exists(handle.directoryURL));
        QVERIFY(vm.recoveredSessions().isEmpty());
        QVERIFY(!rig.history->entries().isEmpty());
        QVERIFY2(rig.history->entries().first().refinedText.contains(QStringLiteral("First part, refined.")),
                 qPrintable(rig.history->entries().first().refinedText));
        live.engine.stop();
    }
};

QTEST_MAIN(TestDictationScreenLive)
#include "tst_dictationscreenlive.moc"
