/*
 * Drives SpeakerDiarizer through a scripted toolkit and, where a download has to succeed, a hub
 * served on the loopback interface. Loading looks for the model files in the toolkit's folder,
 * obtains missing ones from a local hub cache or by download, and then has the toolkit make the
 * diarizer; diarize does this itself when needed before it processes samples. Tests script the
 * toolkit beforehand and read its counters and the collected progress reports afterwards. The
 * fixture is rebuilt before each test, so those counts can be compared exactly.
 */
#include "LoopbackHubServer.h"
#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/SpeakerDiarizer.h"
#include "platform/hub/ModelHub.h"
#include "platform/speech/ScriptedDiarizerToolkit.h"
#include "support/Async.h"
#include "tests/shared/TestTasks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;
using namespace quorvel::speech;
using namespace std::chrono_literals;

class TestSpeakerDiarizer : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Shared with the diarizer under test, so a test can still change the script or read the
    // counters while the diarizer holds it.
    std::shared_ptr<ScriptedDiarizerToolkit> m_toolkit;
    // Taken by the reporter for each append. The tests read the list without it, which is sound
    // only once the task has finished.
    QMutex m_mutex;
    // Text and fraction of each report, in order of arrival; a report without a fraction has
    // nullopt.
    QList<std::pair<QString, std::optional<double>>> m_reports;

    QString repoFolder() const { return m_toolkit->cacheFolder + '/' + m_toolkit->repoFolderName; }
    // Creates empty files, which is enough where only presence matters. Names may contain a
    // subfolder, so the parent path is made first. A QVERIFY that fails in here records the
    // failure but returns only from this helper, not from the calling test.
    void installModels(const QStringList &names)
    {
        for (const QString &name : names) {
            QDir().mkpath(QFileInfo(repoFolder() + '/' + name).path());
            QFile file(repoFolder() + '/' + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
    // Without an argument the source keeps its default parts. The reporter captures this fixture,
    // so the diarizer must not outlive it; the tests hold it in a local variable.
    std::unique_ptr<SpeakerDiarizer> diarizer(SpeakerDiarizer::PinnedSource source = {})
    {
        auto result = std::make_unique<SpeakerDiarizer>(m_toolkit, std::move(source));
        result->setProgressReporter([this](const QString &text, std::optional<double> fraction) {
            QMutexLocker lock(&m_mutex);
            m_reports.append({text, fraction});
        });
        return result;
    }
    // For failures of the pipeline's own type. The samples are arbitrary but must not be empty,
    // since an empty recording returns before anything is loaded.
    std::optional<DictationPipelineFailure> failureOfDiarize(SpeakerDiarizer &d, std::stop_token stop = {})
    {
        // The coroutine reads its captures from the lambda object, which lives only to the end of
        // this full expression. failureOf therefore has to run the task to its end before it
        // returns.
        return as<DictationPipelineFailure>(
            failureOf([&]() -> QCoro::Task<void> { co_await d.diarize(std::vector<float>(100, 0.1f), stop); }()));
    }

private Q_SLOTS:
    // Sends the standard locations to test folders, away from the real data of the user running
    // this.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    // Runs before each test function and again before each data row, so no models or counts carry
    // over.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_toolkit = std::make_shared<ScriptedDiarizerToolkit>();
        // Only named here, not created: the test with an empty recording relies on the folder
        // being absent.
        m_toolkit->cacheFolder = m_dir->path() + "/Models";
        m_toolkit->modelNames = {"Segmentation.mlmodelc", "Embedding.mlmodelc", "plda-parameters.json"};
        m_reports.clear();
    }

    void progressText_data()
    {
        QTest::addColumn<double>("fraction"); // -1: none
        QTest::addColumn<QString>("text");
        const QString tail = QStringLiteral("% (≈30 MB, first use only)");
        QTest::addRow("none") << -1.0 << "Downloading speaker-separation models… (≈30 MB, first use only)";
        // The percentage is rounded, not cut off: 0.4 gives 0, 0.6 in the next row gives 1, and
        // 99.6 gives 100. Values outside 0 to 1 are clamped, as the last two rows show.
        QTest::addRow("0.004") << 0.004 << "Downloading speaker-separation models… 0" + tail;
        QTest::addRow("0.006") << 0.006 << "Downloading speaker-separation models… 1" + tail;
        QTest::addRow("0.996") << 0.996 << "Downloading speaker-separation models… 100" + tail;
        QTest::addRow("1.5") << 1.5 << "Downloading speaker-separation models… 100" + tail;
        QTest::addRow("negative") << -0.5 << "Downloading speaker-separation models… 0" + tail;
    }
    void progressText()
    {
        QFETCH(double, fraction);
        QFETCH(QString, text);
        std::optional<double> value;
        // Exactly -1 is the mark for no value; -0.5 has to get through as a real, out-of-range
        // fraction.
        if (fraction != -1.0)
            value = fraction;
        QCOMPARE(SpeakerDiarizer::progressText(value), text);
    }

    void emptyRecordingTouchesNothing()
    {
        auto d = diarizer();
        // Neither of the checks that follow may see a trace of loading: no diarizer made and no
        // folder created.
        QVERIFY(runTask(d->diarize({})).isEmpty());
        QCOMPARE(m_toolkit->diarizersMade, 0);
        QVERIFY(!QFileInfo::exists(m_toolkit->cacheFolder));
    }

    void presentModelsLoadWithoutDownload()
    {
        installModels(m_toolkit->modelNames);
        auto d = diarizer();
        runTask(d->ensureLoaded());
        QVERIFY(d->isLoaded());
        // The toolkit is given the cache folder, not the repository folder inside it where the
        // files lie.
        QCOMPARE(m_toolkit->preparedFrom, QStringList{m_toolkit->cacheFolder});
        QVERIFY(m_reports.isEmpty());
        // A second call finds the diarizer loaded and must not make another; the count stays at 1.
        runTask(d->ensureLoaded());
        QCOMPARE(m_toolkit->diarizersMade, 1);
    }

    void missingModelFetchesTheWholeManifest_data()
    {
        QTest::addColumn<bool>("subfolders");
        QTest::addRow("one repository into the folder") << false;
        QTest::addRow("two repositories into subfolders") << true;
    }

    // Every part is fetched into its place, and one fraction runs from 0 to 1 over all of them.
    void missingModelFetchesTheWholeManifest()
    {
        QFETCH(bool, subfolders);
        QTemporaryDir certificates;
        LoopbackHubServer server;
        QSslConfiguration tls;
        QVERIFY(startWithTestAuthority(server, certificates.path(), tls));
        if (subfolders)
            m_toolkit->modelNames = {"segmentation/model.safetensors", "embedding/config.yaml", "embedding/pytorch_model.bin"};
        SpeakerDiarizer::PinnedSource source;
        source.parts.clear();
        QList<HubFile> published;
        for (const QString &name : m_toolkit->modelNames) {
            const QString subfolder = subfolders ? name.section('/', 0, 0) : QString();
            const QString file = subfolders ? name.section('/', 1) : name;
            // A new part starts when the subfolder changes, so names of one folder must follow
            // each other. With subfolders, three names make two parts with one and two entries;
            // without, the subfolder is the same empty string throughout and one part holds all
            // three.
            if (source.parts.isEmpty() || source.parts.last().subfolder != subfolder) {
                ModelManifest manifest;
                manifest.repo = "org/repo"; // the loopback hub serves one repository
                manifest.revision = kRevision;
                source.parts.append({subfolder, manifest});
            }
            // Each file has 700 bytes. The total is added up per part, giving 2100 for the single
            // repository, or 700 and 1400 for the two.
            const QByteArray bytes = pattern(700, char(name.size()));
            source.parts.last().manifest.entries.append({file, std::nullopt, std::nullopt});
            source.parts.last().manifest.totalBytes += bytes.size();
            published.append({file, bytes, file.endsWith(".safetensors")});
        }
        server.publish("org/repo", kRevision, published);
        source.session = PinnedModelDownloader::Session{10s, std::nullopt, tls};
        m_toolkit->baseURL = server.base();
        // These two files exist but are empty, so the size check further down also shows that they
        // are replaced.
        installModels(m_toolkit->modelNames.mid(0, 2)); // one missing

        auto d = diarizer(source);
        runTask(d->ensureLoaded());
        QVERIFY(d->isLoaded());
        const auto answered = server.fileRequests();
        // Redirects are left out so that a file reached through one counts once. Three answers
        // mean that the whole manifest was fetched, not just the missing file.
        QCOMPARE(std::count_if(answered.cbegin(), answered.cend(), [](const auto &r) { return r.status != 302; }), 3);
        for (const QString &name : m_toolkit->modelNames)
            QCOMPARE(QFileInfo(repoFolder() + '/' + name).size(), 700);
        QVERIFY(!m_reports.isEmpty());
        double previous = 0;
        // The previous value carries over from one part to the next, so a fraction that started
        // again at 0 for the second repository would fail. The small tolerance allows for rounding
        // when sizes are divided.
        for (const auto &[text, fraction] : m_reports)
            if (fraction) {
                QVERIFY2(*fraction >= previous - 1e-9, qPrintable(text));
                previous = *fraction;
            }
        QCOMPARE(m_reports.last().second, std::optional<double>(1.0));
    }

    // Checkpoints the hub's own tools put in their cache at the pins are used without a download,
    // each part where its snapshot is; a snapshot at another revision is not.
    void hubCacheSnapshotsAtThePinAreUsed()
    {
        // One file from each of the two default parts, so loading succeeds only when both folders
        // are in place.
        m_toolkit->modelNames = {"segmentation/model.safetensors", "embedding/pytorch_model.bin"};
        const SpeakerDiarizer::PinnedSource source;
        const QString cache = m_dir->path() + "/hf-hub";
        qputenv("HF_HUB_CACHE", cache.toUtf8());
        // Also runs when a QVERIFY returns early; otherwise later tests would look for models in
        // this cache.
        const auto unset = qScopeGuard([] { qunsetenv("HF_HUB_CACHE"); });
        // Lays out a snapshot the way the hub's tools do. As in installModels, a failed QVERIFY in
        // here leaves only the lambda.
        auto place = [&](const ModelManifest &manifest, QString revision) {
            if (revision == QString(40, u'0')) { // on its default branch: refs/main names the commit
                revision = QString(40, u'5');
                const QString refs = cache + '/' + hub::repoFolderName(manifest.repo) + "/refs";
                QVERIFY(QDir().mkpath(refs));
                QFile ref(refs + "/main");
                QVERIFY(ref.open(QIODevice::WriteOnly));
                // The file holds the commit as plain text, which leads from the branch name to the
                // snapshot folder.
                ref.write(revision.toLatin1());
            }
            const QString snapshot = hub::snapshotDirectory(cache, manifest.repo, revision);
            for (const auto &entry : manifest.entries) {
                QVERIFY(QDir().mkpath(QFileInfo(snapshot + '/' + entry.path).path()));
                QFile file(snapshot + '/' + entry.path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write("weights");
            }
        };
        place(source.parts[0].manifest, QString(40, u'9')); // another revision
        auto d = diarizer(source);
        QVERIFY(failureOfDiarize(*d)); // nothing at the pins, no hub: the download fails
        QCOMPARE(m_toolkit->diarizersMade, 0);

        // The same diarizer object is used again on purpose: a failed load must not keep a later
        // one from succeeding.
        for (const auto &part : source.parts)
            place(part.manifest, part.manifest.revision);
        runTask(d->ensureLoaded());
        QVERIFY(d->isLoaded());
        // "weights" is 7 bytes long, so this size shows that the content comes from the snapshots.
        for (const QString &name : m_toolkit->modelNames)
            QCOMPARE(QFileInfo(repoFolder() + '/' + name).size(), 7);
        // The part's folder is a link to its snapshot, so the weights are not stored twice.
        QVERIFY(QFileInfo(repoFolder() + "/segmentation").isSymLink());
    }

    void failedDownloadFailsCleanly()
    {
        // A download that fails (here: no hub answers) leaves the diarizer unloaded with a clear error.
        auto d = diarizer();
        // No models were installed, so diarize has to try the download before it can process
        // anything.
        const auto failure = failureOfDiarize(*d);
        QVERIFY(failure);
        QCOMPARE(failure->code(), DictationPipelineError::diarizerModelDownloadFailed);
        QVERIFY(failure->underlyingError());
        QVERIFY(!d->isLoaded());
        QCOMPARE(m_toolkit->diarizersMade, 0);
    }

    // Each row names the stage that goes wrong and the code expected from it. The enum travels as
    // an int so that -1 can stand for cancellation.
    void failures_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("code"); // -1: cancellation
        QTest::addRow("prepare fails") << "prepare" << int(DictationPipelineError::diarizerModelLoadFailed);
        QTest::addRow("prepare cancelled") << "prepare-cancel" << -1;
        QTest::addRow("process fails") << "process" << int(DictationPipelineError::diarizationFailed);
        QTest::addRow("process cancelled") << "process-cancel" << -1;
        QTest::addRow("task cancelled during download") << "download-cancel" << -1;
    }
    void failures()
    {
        QFETCH(QString, where);
        QFETCH(int, code);
        // Stopped before the call begins, and only for the download row; in the others the
        // cancellation is thrown by the toolkit.
        std::stop_source stopper;
        // The other rows need their models present to get past the download and reach the stage
        // they test.
        if (where != u"download-cancel")
            installModels(m_toolkit->modelNames);
        if (where == u"prepare")
            m_toolkit->prepareError = std::make_exception_ptr(std::runtime_error("bad model"));
        else if (where == u"prepare-cancel")
            m_toolkit->prepareError = std::make_exception_ptr(CancellationError());
        else if (where == u"process")
            m_toolkit->processing = [](const std::vector<float> &) -> DiarizationResult {
                throw std::runtime_error("x");
            };
        else if (where == u"process-cancel")
            m_toolkit->processing = [](const std::vector<float> &) -> DiarizationResult { throw CancellationError(); };
        else
            stopper.request_stop();

        auto d = diarizer();
        // The raw exception is kept here instead of using failureOfDiarize, because a cancellation
        // is not a DictationPipelineFailure and could not be examined through it.
        const std::exception_ptr error = failureOf(
            [&]() -> QCoro::Task<void> { co_await d->diarize(std::vector<float>(100, 0.1f), stopper.get_token()); }());
        if (code < 0) {
            // Cancellation must come through as itself, whichever stage raised it, and not wrapped
            // as a failure to load or process.
            QVERIFY2(isCancellationError(error), qPrintable(describeError(error)));
        } else {
            const auto failure = as<DictationPipelineFailure>(error);
            QVERIFY(failure);
            QCOMPARE(int(failure->code()), code);
            // The user reads the same sentence for both codes; only the code tells a failed load
            // from failed processing.
            QCOMPARE(failure->description(), "Refined without speaker labels — speaker separation was unavailable. "
                                             "Your transcript stayed on your device.");
        }
        // Processing starts after loading, so an error there leaves the models loaded for the next
        // recording. The prefix matches "process" and "process-cancel"; the prepare and download
        // rows must end unloaded.
        QCOMPARE(d->isLoaded(), where.startsWith(u"process"));
    }

    void segmentsComeBackAsGiven()
    {
        installModels(m_toolkit->modelNames);
        // The segments are out of time order and overlap, and S1 has one inside another, so any
        // sorting or merging on the way would change the result.
        m_toolkit->processing = [](const std::vector<float> &) {
            return DiarizationResult{{{"S2", 3.5f, 6.25f}, {"S1", 0.0f, 4.0f}, {"S1", 2.0f, 3.0f}}};
        };
        auto d = diarizer();
        const auto segments = runTask(d->diarize(std::vector<float>(100, 0.1f)));
        // The script gives floats and the result is compared with doubles. These values are exact
        // in binary, so plain equality works.
        QCOMPARE(segments, (QList<SpeakerSegment>{{"S2", 3.5, 6.25}, {"S1", 0.0, 4.0}, {"S1", 2.0, 3.0}}));

        d->unload();
        QVERIFY(!d->isLoaded());
        d->unload(); // also when nothing is loaded
    }
};

// Needs no display, since the application object is a QCoreApplication; the moc output follows
// because the class is defined here and not in a header.
QTEST_GUILESS_MAIN(TestSpeakerDiarizer)
#include "tst_speakerdiarizer.moc"
