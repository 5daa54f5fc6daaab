#include "FakeCapture.h"
#include "LogCapture.h"
#include "tests/shared/TestTasks.h"

#include "SharedCore/audio/AudioEngine.h"
#include "SharedCore/audio/AudioFileLoader.h"
#include "platform/audio/SoxrConverter.h"
#include "platform/defaults/UserDefaults.h"

#include <QCoroTask>
#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

/// Passes 16 kHz mono through untouched, so that levels and counts are exact.

struct Collector : AudioEngineDelegate {
    std::vector<float> samples;
    int blocks = 0;
    void audioEngineDidCapture(AudioEngine &, const std::vector<float> &block) override
    {
        samples.insert(samples.end(), block.begin(), block.end());
        ++blocks;
    }
};

/// Everything the engine runs on, as doubles.
struct Rig {
    FakeBackendFactory backends;
    std::optional<qint64> capacity = qint64(10) << 30;
    bool capacityUnreadable = false;
    qint64 ceiling = AudioEngine::normalTakeCeiling;
    std::vector<int> sleeps;
    std::function<void()> onSleep;
    quint64 clock = 1000000000;
    bool identity = false;
    bool failingConverter = false;

    AudioEngine::Environment env()
    {
        AudioEngine::Environment e;
        e.makeBackend = backends.factory();
        e.makeConverter = [this](const CaptureFormat &in,
                                 const CaptureFormat &out) -> std::unique_ptr<SampleRateConverter> {
            if (failingConverter)
                return std::make_unique<FailingConverter>(in);
            if (identity)
                return std::make_unique<IdentityConverter>(in);
            return SoxrConverter::make(in, out);
        };
        e.fileIO = SndfileAudioFileIO::shared();
        e.capacity = [this](const QString &) -> std::optional<qint64> {
            if (capacityUnreadable)
                throw std::runtime_error("no such volume");
            return capacity;
        };
        e.captureCeiling = [this] { return ceiling; };
        e.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(int(d.count()));
            if (onSleep)
                onSleep();
        };
        e.uptimeNanos = [this] { return clock; };
        e.schedule = [](std::function<void()> task) { task(); };
        return e;
    }
    FakeCaptureBackend &current() { return *backends.made.back(); }
};

std::vector<float> constant(qint64 frames, float value)
{
    return std::vector<float>(size_t(frames), value);
}

QStringList cafFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.caf")}, QDir::Files | QDir::CaseSensitive, QDir::Name);
}

} // namespace

class TestAudioEngine : public QObject
{
    Q_OBJECT

    std::unique_ptr<Rig> rig;
    std::unique_ptr<AudioEngine> engine;
    std::shared_ptr<Collector> collector;

    void makeEngine()
    {
        engine = std::make_unique<AudioEngine>(rig->env());
        collector = std::make_shared<Collector>();
        engine->setDelegate(collector);
    }

    void identity16k()
    {
        rig->identity = true;
        rig->backends.configure = [](FakeCaptureBackend &b, int) { b.format = CaptureFormat{16000, 1, true}; };
    }

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        QDir(AudioEngine::defaultSpoolDirectory()).removeRecursively();
        rig = std::make_unique<Rig>();
        makeEngine();
    }

    void cleanup()
    {
        engine.reset();
        rig.reset();
    }

    void takeSpoolsAndReadsBackWhatWasDelivered()
    {
        runTask(engine->start());
        QTRY_VERIFY(engine->isRecording());
        QCOMPARE(rig->current().tapFormat, (CaptureFormat{44100, 2, true}));

        rig->current().push(sine(44100, 2, 2.0, 440, 0.5f));
        engine->stop();
        QTRY_VERIFY(!engine->isRecording());

        const QStringList files = cafFiles(AudioEngine::defaultSpoolDirectory());
        QCOMPARE(files.size(), 1);
        QVERIFY(QRegularExpression(
                    QStringLiteral("^spool-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.caf$"))
                    .match(files.first())
                    .hasMatch());

        const std::vector<float> readBack = runTask(engine->readAllSamples());
        QCOMPARE(readBack.size(), collector->samples.size());
        QVERIFY(readBack == collector->samples);
        QCOMPARE(engine->spoolFrameCount(), qint64(readBack.size()));
        QVERIFY2(std::abs(qint64(readBack.size()) - 32000) < 200, qPrintable(QString::number(readBack.size())));

        // A 0.5 sine stays a 0.5 sine at 16 kHz: RMS 0.354, 440 crossings up per second.
        double sum = 0;
        int rising = 0;
        for (size_t i = 2000; i < readBack.size() - 2000; ++i) {
            sum += double(readBack[i]) * readBack[i];
            rising += (readBack[i - 1] < 0 && readBack[i] >= 0) ? 1 : 0;
        }
        const double seconds = double(readBack.size() - 4000) / 16000;
        QVERIFY(std::abs(std::sqrt(sum / double(readBack.size() - 4000)) - 0.3536) < 0.01);
        QVERIFY(std::abs(rising / seconds - 440) < 3);

        // The file itself holds the same samples, and a second start replaces the take's spool.
        const QString first = AudioEngine::defaultSpoolDirectory() + u'/' + files.first();
        QVERIFY2(QFileInfo::exists(first), qPrintable(first));
        QVERIFY(AudioFileLoader::loadSamplesSync(first, 16000) == readBack);
        engine->startBlocking();
        QVERIFY(!QFileInfo::exists(first));
        QCOMPARE(cafFiles(AudioEngine::defaultSpoolDirectory()).size(), 1);
        engine->stop();
    }

    void publishesOnTheMainThreadWhenMadeElsewhere()
    {
        // The shared engine is made on first use, which may be on a worker thread.
        std::unique_ptr<AudioEngine> made;
        std::thread([&] {
            made = std::make_unique<AudioEngine>(rig->env());
            made->startBlocking();
        }).join();
        QCOMPARE(made->thread(), QCoreApplication::instance()->thread());
        QThread *emittedOn = nullptr;
        connect(
            made.get(), &AudioEngine::isRecordingChanged, made.get(),
            [&](bool) { emittedOn = QThread::currentThread(); }, Qt::DirectConnection);
        QTRY_VERIFY(made->isRecording());
        QCOMPARE(emittedOn, QThread::currentThread());
        made->stop();
        QTRY_VERIFY(!made->isRecording());
    }

    void diskCheck_data()
    {
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<qint64>("available");
        QTest::addColumn<bool>("starts");
        QTest::addRow("60 MiB refused") << false << qint64(60) * 1024 * 1024 << false;
        QTest::addRow("one byte short of 64 MiB refused") << false << qint64(67108863) << false;
        QTest::addRow("exactly 64 MiB starts") << false << qint64(67108864) << true;
        QTest::addRow("unreadable capacity starts") << true << qint64(0) << true;
    }
    void diskCheck()
    {
        QFETCH(bool, unreadable);
        QFETCH(qint64, available);
        QFETCH(bool, starts);
        rig->capacityUnreadable = unreadable;
        rig->capacity = available;
        if (starts) {
            engine->startBlocking();
            QVERIFY(engine->spool());
            engine->stop();
            return;
        }
        try {
            engine->startBlocking();
            QFAIL("start should have refused");
        } catch (const AudioSpoolException &error) {
            QCOMPARE(error.code(), AudioSpoolError::insufficientDiskSpace);
            QCOMPARE(error.availableBytes, available);
            QCOMPARE(
                error.description(),
                QStringLiteral("Not enough free disk space to record (%1 MB available).").arg(available / 1000000));
        }
        QVERIFY(!engine->spool());
        QCOMPARE(rig->current().installs, 0);
        QCOMPARE(rig->current().starts, 0);
        QVERIFY(cafFiles(AudioEngine::defaultSpoolDirectory()).isEmpty());
    }

    void startRetries_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<bool>("hasFormat");
        QTest::addColumn<int>("refusals"); // backends whose start is refused, from the first
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QList<int>>("sleeps");
        QTest::addColumn<int>("error"); // AudioEngineError, or -1 for success
        QTest::addRow("0 Hz fails four times")
            << 0.0 << true << 0 << 4 << QList<int>{120, 250, 500} << int(AudioEngineError::setupFailed);
        QTest::addRow("no format is not retried")
            << 44100.0 << false << 0 << 1 << QList<int>{} << int(AudioEngineError::missingInputNode);
        QTest::addRow("refused once then starts") << 44100.0 << true << 1 << 2 << QList<int>{120} << -1;
        QTest::addRow("refused three times then starts")
            << 44100.0 << true << 3 << 4 << QList<int>{120, 250, 500} << -1;
        QTest::addRow("refused every time")
            << 44100.0 << true << 4 << 4 << QList<int>{120, 250, 500} << int(AudioEngineError::engineStartFailed);
    }
    void startRetries()
    {
        QFETCH(double, rate);
        QFETCH(bool, hasFormat);
        QFETCH(int, refusals);
        QFETCH(int, attempts);
        QFETCH(QList<int>, sleeps);
        QFETCH(int, error);
        rig->backends.configure = [&](FakeCaptureBackend &b, int index) {
            b.format = hasFormat ? std::optional<CaptureFormat>(CaptureFormat{rate, 2, true}) : std::nullopt;
            b.refuseStart = index < refusals;
        };
        LogCapture logs;
        std::shared_ptr<AudioSpoolFile> spoolAtFirstSleep;
        rig->onSleep = [&] {
            if (!spoolAtFirstSleep)
                spoolAtFirstSleep = engine->spool();
        };
        int thrown = -1;
        QString description;
        try {
            engine->startBlocking();
        } catch (const AudioEngineException &e) {
            thrown = int(e.code());
            description = e.description();
        }
        QCOMPARE(thrown, error);
        QCOMPARE(int(rig->backends.made.size()), attempts);
        QCOMPARE(QList<int>(rig->sleeps.begin(), rig->sleeps.end()), sleeps);
        for (int k = 1; k < attempts; ++k)
            QVERIFY(logs.contains(QStringLiteral("start() attempt %1/4 failed transiently").arg(k)));
        QVERIFY(!logs.contains(QStringLiteral("attempt 4/4")));
        if (rate == 0.0)
            QCOMPARE(description,
                     QStringLiteral("Couldn't start the microphone: Input node has no valid format (sampleRate=0.0, "
                                    "channels=2). Microphone may not be connected, or permission was just granted and "
                                    "the audio HAL hasn't refreshed yet."));
        if (error == int(AudioEngineError::engineStartFailed))
            QCOMPARE(description, QStringLiteral("Couldn't start audio capture: device busy. If you just connected "
                                                 "Bluetooth headphones, try again or switch input in your desktop's "
                                                 "sound settings."));
        // One spool, made before the first attempt, whatever happened after.
        if (spoolAtFirstSleep)
            QCOMPARE(engine->spool(), spoolAtFirstSleep);
        QCOMPARE(cafFiles(AudioEngine::defaultSpoolDirectory()).size(), 1);
        if (error == -1) {
            QTRY_VERIFY(engine->isRecording());
            QVERIFY(rig->current().running);
            QVERIFY(rig->current().handler);
        } else {
            // A failed start leaves nothing running and nothing tapped.
            for (const auto &b : rig->backends.made) {
                QVERIFY(!b->running);
                QVERIFY(!b->handler);
                QVERIFY(!b->configHandler);
            }
            QTest::qWait(1);
            QVERIFY(!engine->isRecording());
        }
        engine->stop();
    }

    void bridgedFailuresNameTheStep_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("description");
        QTest::addRow("format")
            << "format"
            << "Couldn't start the microphone: Failed to read input node format: format query raised";
        QTest::addRow("tap") << "tap"
                             << "Couldn't start the microphone: Failed to start audio capture: tap refused";
        QTest::addRow("start") << "start"
                               << "Couldn't start audio capture: start raised. If you just connected Bluetooth "
                                  "headphones, try again or switch input in your desktop's sound settings.";
    }
    void bridgedFailuresNameTheStep()
    {
        QFETCH(QString, which);
        QFETCH(QString, description);
        rig->backends.configure = [&](FakeCaptureBackend &b, int) {
            b.raiseOnFormat = which == u"format";
            b.raiseOnInstall = which == u"tap";
            b.raiseOnStart = which == u"start";
        };
        QVERIFY_THROWS_EXCEPTION(AudioEngineException, engine->startBlocking());
        try {
            engine->startBlocking();
        } catch (const AudioEngineException &e) {
            QCOMPARE(e.description(), description);
        }
    }

    void meter_data()
    {
        QTest::addColumn<float>("amplitude");
        QTest::addColumn<float>("level");
        QTest::addRow("silence") << 0.0f << 0.0f;
        QTest::addRow("0.02 reads a quarter") << 0.02f << 0.25f;
        QTest::addRow("0.04 reads half") << 0.04f << 0.5f;
        QTest::addRow("0.08 is full scale") << 0.08f << 1.0f;
        QTest::addRow("louder stays at 1") << 0.5f << 1.0f;
        QTest::addRow("negative values count by their square") << -0.04f << 0.5f;
    }
    void meter()
    {
        QFETCH(float, amplitude);
        QFETCH(float, level);
        identity16k();
        makeEngine();
        engine->startBlocking();
        QSignalSpy spy(engine.get(), &AudioEngine::audioLevelChanged);
        rig->current().push(constant(1600, amplitude), 1600);
        QTRY_COMPARE(spy.count(), 1);
        QVERIFY(std::abs(spy.at(0).at(0).toFloat() - level) < 1e-5f);
        QVERIFY(std::abs(engine->audioLevel() - level) < 1e-5f);
        engine->stop();
        QTRY_COMPARE(engine->audioLevel(), 0.0f);
    }

    void meterPublishesAtMostEvery33ms()
    {
        identity16k();
        makeEngine();
        engine->startBlocking();
        QSignalSpy spy(engine.get(), &AudioEngine::audioLevelChanged);
        std::vector<quint64> published;
        for (int i = 0; i < 20; ++i) { // a 160-frame block every 10 ms
            const auto before = spy.count();
            rig->current().push(constant(160, 0.04f), 160);
            QCoreApplication::processEvents();
            if (spy.count() > before)
                published.push_back(rig->clock);
            rig->clock += 10000000;
        }
        const quint64 start = 1000000000;
        QCOMPARE(published, (std::vector<quint64>{start, start + 40000000, start + 80000000, start + 120000000,
                                                  start + 160000000}));
        engine->stop();
    }

    void ceilingStopsStoringButNotDelivering()
    {
        identity16k();
        rig->ceiling = 16000;
        makeEngine();
        engine->startBlocking();
        QSignalSpy spy(engine.get(), &AudioEngine::didReachMaxDurationChanged);
        rig->current().push(constant(32000, 0.1f), 4000);
        QTRY_VERIFY(engine->didReachMaxDuration());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(collector->samples.size(), size_t(32000));
        QCOMPARE(engine->spoolFrameCount(), qint64(16000));
        engine->stop();
        QCOMPARE(runTask(engine->readAllSamples()).size(), size_t(16000));

        // The next take clears the flag.
        engine->startBlocking();
        QTRY_VERIFY(!engine->didReachMaxDuration());
        engine->stop();
    }

    void ceilingFollowsLongSessionSettings_data()
    {
        QTest::addColumn<QVariant>("longSession");
        QTest::addColumn<QVariant>("minutes");
        QTest::addColumn<qint64>("ceiling");
        QTest::addRow("normal take: one hour") << QVariant() << QVariant() << qint64(57600000);
        QTest::addRow("long session default 120 min") << QVariant(true) << QVariant() << qint64(115200000);
        QTest::addRow("long session 180 min") << QVariant(true) << QVariant(qint64(180)) << qint64(172800000);
        QTest::addRow("clamped to 180") << QVariant(true) << QVariant(qint64(500)) << qint64(172800000);
        QTest::addRow("clamped to 1") << QVariant(true) << QVariant(qint64(0)) << qint64(960000);
        QTest::addRow("switch off ignores minutes") << QVariant(false) << QVariant(qint64(30)) << qint64(57600000);
        QTest::addRow("not a bool counts as off") << QVariant(QStringLiteral("yes")) << QVariant() << qint64(57600000);
    }
    void ceilingFollowsLongSessionSettings()
    {
        QFETCH(QVariant, longSession);
        QFETCH(QVariant, minutes);
        QFETCH(qint64, ceiling);
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        defaults.set(QStringLiteral("Vostrimane.longSessionModeEnabled"), longSession);
        defaults.set(QStringLiteral("Vostrimane.maxSessionMinutes"), minutes);
        QCOMPARE(AudioEngine::captureCeiling(defaults), ceiling);
    }

    void conversionFailures()
    {
        rig->failingConverter = true;
        makeEngine();
        engine->startBlocking();
        LogCapture logs;
        rig->current().push(sine(44100, 2, 0.1, 440, 0.1f), 882); // 5 blocks
        QCOMPARE(engine->conversionStats().converterErrors, qint64(5));
        QCOMPARE(engine->conversionStats().framesConverted, qint64(0));
        QCOMPARE(engine->conversionStats().framesIn, qint64(4410));
        engine->stop();
        QTRY_VERIFY(engine->lastRecordingHadConversionFailures());
        QVERIFY(logs.contains(QStringLiteral("Conversion produced no frames: in=4410, errors=5, dropped=0.")));
        QVERIFY(logs.contains(QStringLiteral("Audio converter failed: bad block")));

        // A take without any input says so and raises nothing.
        rig->failingConverter = false;
        engine->startBlocking();
        QTRY_VERIFY(!engine->lastRecordingHadConversionFailures());
        logs.clear();
        engine->stop();
        QVERIFY(logs.contains(QStringLiteral("Stop called but no frames were captured.")));
        QTest::qWait(1);
        QVERIFY(!engine->lastRecordingHadConversionFailures());
    }

    void stopWithoutStart()
    {
        LogCapture logs;
        QSignalSpy spy(engine.get(), &AudioEngine::audioLevelChanged);
        engine->stop();
        QVERIFY(logs.contains(QStringLiteral("Stop called but no frames were captured.")));
        QTRY_COMPARE(spy.count(), 1);
        QVERIFY(!engine->isRecording());
    }

    void rebuildOnDeviceChange_data()
    {
        QTest::addColumn<QList<double>>("rates"); // the input rate each attempt reads; 0 = no format
        QTest::addColumn<int>("failedStarts"); // attempts whose start raises, from the first
        QTest::addColumn<bool>("routeChanged");
        QTest::addColumn<bool>("stillRecording");
        QTest::addColumn<QList<int>>("sleeps");
        QTest::addColumn<QString>("logLine");
        QTest::addRow("same format: banner suppressed")
            << QList<double>{44100} << 0 << false << true << QList<int>{} << "input format is unchanged";
        QTest::addRow("44.1 kHz to 48 kHz")
            << QList<double>{48000} << 0 << true << true << QList<int>{} << "New input: 48000.000000 Hz";
        QTest::addRow("fails then 48 kHz") << QList<double>{48000, 48000} << 1 << true << true << QList<int>{150}
                                           << "attempt 1/4 failed: engine.start() raised: start raised.";
        QTest::addRow("fails then same format")
            << QList<double>{44100, 44100} << 1 << false << true << QList<int>{150} << "input format is unchanged";
        QTest::addRow("no input format: gives up")
            << QList<double>{0, 0, 0, 0} << 0 << true << false << QList<int>{150, 400, 900}
            << "New input format invalid (sampleRate=-1.0, channels=0)";
    }
    void rebuildOnDeviceChange()
    {
        QFETCH(QList<double>, rates);
        QFETCH(int, failedStarts);
        QFETCH(bool, routeChanged);
        QFETCH(bool, stillRecording);
        QFETCH(QList<int>, sleeps);
        QFETCH(QString, logLine);

        engine->startBlocking();
        QTRY_VERIFY(engine->isRecording());
        FakeCaptureBackend &backend = rig->current();
        backend.push(sine(44100, 2, 0.5, 440, 0.3f));
        const auto spoolBefore = engine->spool();

        // Each attempt reads the next rate; the start of the first `failedStarts` attempts raises.
        int attempt = 0;
        backend.onStart = [&] { backend.raiseOnStart = attempt <= failedStarts; };
        rig->onSleep = [&] {};
        auto nextFormat = [&] {
            const double rate = rates.value(std::min(attempt, int(rates.size()) - 1));
            backend.format = rate > 0 ? std::optional<CaptureFormat>(CaptureFormat{rate, 2, true}) : std::nullopt;
        };
        // The format changes before each attempt reads it.
        attempt = 1;
        nextFormat();
        rig->onSleep = [&] {
            ++attempt;
            nextFormat();
        };
        LogCapture logs;
        QSignalSpy routeSpy(engine.get(), &AudioEngine::inputRouteChangedChanged);
        backend.fireConfigurationChange();

        QVERIFY2(logs.contains(logLine), qPrintable(logs.lines().join(u'\n')));
        QCOMPARE(QList<int>(rig->sleeps.begin(), rig->sleeps.end()), sleeps);
        QCOMPARE(int(rig->backends.made.size()), 1); // the same platform engine throughout
        QTest::qWait(1);
        QCOMPARE(engine->inputRouteChanged(), routeChanged);
        QCOMPARE(routeSpy.count(), routeChanged ? 1 : 0);
        QCOMPARE(engine->isRecording(), stillRecording);
        QCOMPARE(engine->spool(), spoolBefore);
        if (!stillRecording) {
            QVERIFY(logs.contains(QStringLiteral("Engine config rebuild gave up after 4 attempts")));
            QVERIFY(spoolBefore->isSealed());
            return;
        }
        // Later blocks are converted from the new rate into the same spool.
        const double rate = backend.tapFormat.sampleRate;
        const qint64 before = engine->spoolFrameCount();
        backend.push(sine(rate, 2, 1.0, 440, 0.3f));
        QVERIFY(std::abs(engine->spoolFrameCount() - before - 16000) < 600); // less the new filter's latency
        engine->stop();
    }

    void deviceChangeWithoutTapDoesNothing()
    {
        engine->startBlocking();
        FakeCaptureBackend &backend = rig->current();
        auto handler = backend.configHandler;
        QVERIFY(handler);
        engine->stop();
        QVERIFY(!backend.configHandler);
        LogCapture logs;
        handler(); // a late notification after the stop
        QVERIFY(logs.lines().isEmpty());
        QCOMPARE(backend.resets, 0);
    }

    // Each real route change of a take is told, also when the flag is already set: the second one
    // may be the change that ends the take.
    void everyRouteChangeOfATakeIsSignalled()
    {
        engine->startBlocking();
        FakeCaptureBackend &backend = rig->current();
        QSignalSpy routeSpy(engine.get(), &AudioEngine::inputRouteChangedChanged);
        for (double rate : {48000.0, 32000.0}) {
            backend.format = CaptureFormat{rate, 2, true};
            backend.fireConfigurationChange();
        }
        QTRY_COMPARE(routeSpy.count(), 2);
        QVERIFY(engine->inputRouteChanged());
        QCOMPARE(routeSpy.at(1).at(0).toBool(), true);
        engine->stop();
    }

    void stopDuringRebuildBackoffAbandonsIt()
    {
        engine->startBlocking();
        FakeCaptureBackend &backend = rig->current();
        backend.raiseOnStart = false;
        backend.onStart = [&] { backend.raiseOnStart = true; };
        rig->onSleep = [&] { engine->stop(); };
        LogCapture logs;
        backend.fireConfigurationChange();
        QCOMPARE(rig->sleeps, std::vector<int>{150});
        QVERIFY(logs.contains(QStringLiteral("Engine config rebuild abandoned")));
        QCOMPARE(logs.count(QStringLiteral("failed:")), 1);
        QTest::qWait(1);
        QVERIFY(!engine->inputRouteChanged());
        QVERIFY(!engine->isRecording());
    }

    void spoolServicesWithoutATake()
    {
        QCOMPARE(engine->spoolFrameCount(), 0);
        QCOMPARE(engine->framesWrittenToDisk(), 0);
        QCOMPARE(engine->segmentBaseFrame(), 0);
        QCOMPARE(engine->totalCapturedFrames(), 0);
        QVERIFY(runTask(engine->readAllSamples()).empty());
        QVERIFY(runTask(engine->readSealedSamples({0, 100})).empty());
        runTask(engine->adoptSealedSegments(QStringLiteral("/nonexistent")));
        engine->discardSpool();
        engine->relinquishSpool();
        try {
            engine->sealCurrentSegment();
            QFAIL("sealing without a take");
        } catch (const AudioEngineException &e) {
            QCOMPARE(e.description(), QStringLiteral("Couldn't start the microphone: No active recording to seal."));
        }
        try {
            engine->transitionSpool(QStringLiteral("/tmp"));
            QFAIL("transition without a take");
        } catch (const AudioEngineException &e) {
            QCOMPARE(e.description(),
                     QStringLiteral("Couldn't start the microphone: No active recording to transition."));
        }
    }

    void segmentsTransitionAdoptAndRelinquish()
    {
        identity16k();
        makeEngine();
        engine->startBlocking();
        std::vector<float> ramp(80000);
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = float(i) / 80000.0f;
        rig->current().push(std::vector<float>(ramp.begin(), ramp.begin() + 48000), 4000);
        QCOMPARE(engine->sealCurrentSegment(), qint64(48000));
        rig->current().push(std::vector<float>(ramp.begin() + 48000, ramp.end()), 4000);
        QCOMPARE(engine->segmentBaseFrame(), qint64(48000));
        QCOMPARE(engine->totalCapturedFrames(), qint64(80000));

        // A normal take turns into a long session: later audio goes to the session folder.
        QTemporaryDir session;
        QCOMPARE(engine->transitionSpool(session.path()), qint64(80000));
        runTask(engine->adoptSealedSegments(session.path()));
        engine->setSpoolDirectoryOverride(session.path());
        QCOMPARE(cafFiles(session.path()).size(), 3);
        QVERIFY(cafFiles(AudioEngine::defaultSpoolDirectory()).isEmpty());
        const std::vector<float> sealed = runTask(engine->readSealedSamples({40000, 50000}));
        QVERIFY(sealed == std::vector<float>(ramp.begin() + 40000, ramp.begin() + 50000));

        engine->stop();
        engine->relinquishSpool();
        QVERIFY(!engine->spool());
        QCOMPARE(engine->spoolFrameCount(), 0);
        QVERIFY_THROWS_EXCEPTION(AudioEngineException, engine->sealCurrentSegment());
        QCOMPARE(cafFiles(session.path()).size(), 3);

        // The next take starts in the override folder; the relinquished files stay.
        engine->startBlocking();
        QCOMPARE(cafFiles(session.path()).size(), 4);
        engine->stop();
        engine->discardSpool();
        QCOMPARE(cafFiles(session.path()).size(), 3);
        QVERIFY(runTask(engine->readAllSamples()).empty());
    }

    void segmentsSealedWhileCapturingLoseAndRepeatNothing()
    {
        identity16k();
        makeEngine();
        engine->startBlocking();
        constexpr qint64 blocks = 400, blockFrames = 160;
        std::vector<float> ramp(size_t(blocks * blockFrames));
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = float(i);
        std::atomic<bool> done = false;
        std::atomic<int> seals = 0;
        std::thread capture([&] { // the capture thread, while the main thread seals
            for (qint64 b = 0; b < blocks; ++b) {
                rig->current().push(
                    std::vector<float>(ramp.begin() + b * blockFrames, ramp.begin() + (b + 1) * blockFrames),
                    blockFrames);
                std::this_thread::sleep_for(100us);
                while (b % 20 == 19 && seals < (b + 1) / 20) // at least one seal per 20 blocks
                    std::this_thread::yield();
            }
            done = true;
        });
        QTemporaryDir session;
        for (int k = 0; !done; ++k, ++seals) {
            if (k == 5)
                engine->transitionSpool(session.path());
            else
                engine->sealCurrentSegment();
        }
        capture.join();
        const qint64 sealedEnd = engine->sealCurrentSegment();
        engine->stop();
        QCOMPARE(sealedEnd, qint64(ramp.size()));
        QVERIFY(engine->spool()->segments().size() > size_t(blocks / 20));
        QVERIFY(runTask(engine->readSealedSamples({0, sealedEnd})) == ramp);
    }

    void launchSweepSparesTheTakeRecordingNow()
    {
        const QString folder = AudioEngine::defaultSpoolDirectory();
        QDir().mkpath(folder);
        auto touch = [&](const QString &name) {
            QFile f(folder + u'/' + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
        };
        touch(QStringLiteral("spool-OLD.caf"));
        touch(QStringLiteral("spool-OLD-seg-001.caf"));
        touch(QStringLiteral("UPPER.CAF"));
        touch(QStringLiteral("partial.caf.tmp"));
        QTemporaryDir overrideFolder;
        QFile other(overrideFolder.filePath(QStringLiteral("session.caf")));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();

        engine->startBlocking(); // recording while the launch housekeeping runs
        rig->current().push(sine(44100, 2, 0.5, 440, 0.3f));
        const QString current = QFileInfo(engine->spool()->fileUrl()).fileName();

        AudioEngine::sweepOrphanedSpoolFiles();
        QCOMPARE(cafFiles(folder), QStringList{current});
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/UPPER.CAF")));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/partial.caf.tmp")));
        QVERIFY(other.exists());

        // The take is intact; a second sweep in this process does nothing.
        engine->stop();
        QVERIFY(!runTask(engine->readAllSamples()).empty());
        engine->discardSpool();
        touch(QStringLiteral("spool-NEW.caf"));
        AudioEngine::sweepOrphanedSpoolFiles();
        QCOMPARE(cafFiles(folder), QStringList{QStringLiteral("spool-NEW.caf")});
        QCOMPARE(AudioEngine::sweepSpoolFolder(folder), 1);
    }

    // A leftover take nobody got the words of goes to the keeper; a delivered take is deleted with
    // its mark, a mark without its take goes, and without a keeper (or when it declines) the
    // sweep deletes as before.
    void launchSweepHandsUndeliveredTakesToTheKeeper()
    {
        QTemporaryDir folder;
        auto touch = [&](const QString &name) {
            QFile f(folder.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        };
        touch(QStringLiteral("undelivered.caf"));
        touch(QStringLiteral("declined.caf"));
        touch(QStringLiteral("delivered.caf"));
        touch(QStringLiteral("delivered.caf") + AudioSpoolFile::deliveredMarkerSuffix());
        touch(QStringLiteral("gone.caf") + AudioSpoolFile::deliveredMarkerSuffix());
        QStringList handed;
        AudioEngine::setLeftoverTakeKeeper([&](const QString &file) {
            handed << QFileInfo(file).fileName();
            return !file.endsWith(u"declined.caf"_qs);
        });
        const int removed = AudioEngine::sweepSpoolFolder(folder.path());
        AudioEngine::setLeftoverTakeKeeper({});
        handed.sort();
        QCOMPARE(handed, (QStringList{u"declined.caf"_qs, u"undelivered.caf"_qs}));
        QCOMPARE(removed, 2);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"undelivered.caf"_qs});
        QCOMPARE(AudioEngine::sweepSpoolFolder(folder.path()), 1);

        // A take's mark goes with the take's own file.
        engine->startBlocking();
        rig->current().push(sine(44100, 2, 0.5, 440, 0.3f));
        engine->stop();
        const QString file = engine->spool()->fileUrl();
        engine->spool()->markDelivered();
        QVERIFY(QFileInfo::exists(AudioSpoolFile::deliveredMarkerFor(file)));
        engine->discardSpool();
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY(!QFileInfo::exists(AudioSpoolFile::deliveredMarkerFor(file)));
    }

    void defaultSpoolFolderIsInTheCache()
    {
        QCOMPARE(AudioEngine::defaultSpoolDirectory(),
                 QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                     QStringLiteral("/Quorvel/AudioSpool"));
    }
};

QTEST_GUILESS_MAIN(TestAudioEngine)
#include "tst_audioengine.moc"
