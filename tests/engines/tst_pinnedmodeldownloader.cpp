/*
 * Runs the downloader against a hub server on the loopback interface, over TLS with a certificate
 * authority made for the run, and checks what is left on disk, what the server was asked and which
 * error came back. A typical test changes the server's routes or plants files in the staging or
 * destination folder, calls a download, then looks at the returned failure, the folders and the
 * recorded requests. The server and its certificates last for the whole run, while the work
 * folder, routes and request log are made anew before each test. Two attempts within one test
 * share nothing but the disk and the server, which is how resuming and recovery are tested. The
 * quitting test must stay last because it stops downloads for the rest of the process.
 */
#include "LoopbackHubServer.h"
#include "SharedCore/engines/PinnedModelDownloader.h"
#include "SharedCore/engines/WhisperCheckpoints.h"
#include "SharedCore/model/ModelManifest.h"
#include "SharedCore/model/ModelPins.h"
#include "support/Async.h"
#include "support/Errors.h"
#include "tests/shared/TestData.h"
#include "tests/shared/TestTasks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QUuid>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>

using namespace quorvel;
using namespace std::chrono_literals;
using Downloader = PinnedModelDownloader;
using Kind = PinnedModelDownloader::ErrorKind;

namespace {

// One small repository seen from two sides: files() and names() say what a caller asks for,
// published() what the hub holds. All three keep the same order, and tests pick files by position
// (index 0 is config.json, index 1 the weights, mid(0, 1) the config alone), so a new file belongs
// at the end.
struct Fixture {
    QByteArray config = pattern(300, 1);
    QByteArray weights = pattern(20000, 2);
    QByteArray spaced = pattern(1500, 3);
    QString spacedPath = QStringLiteral("dir with space/a+b.txt");

    /// The files with the digests a compiled table would give them.
    QList<Downloader::RemoteFile> files() const
    {
        return {{"config.json", config.size(), sha256(config)},
                {"weights/model.bin", weights.size(), sha256(weights)},
                {spacedPath, spaced.size(), sha256(spaced)}};
    }
    /// The same files by name only: the hub's list alone vouches for them.
    QList<Downloader::RemoteFile> names() const
    {
        // With neither size nor digest given, the downloader has to take both from the hub's list,
        // so tests that falsify the list or the served bytes start from these.
        return {{"config.json", std::nullopt, std::nullopt},
                {"weights/model.bin", std::nullopt, std::nullopt},
                {spacedPath, std::nullopt, std::nullopt}};
    }
    /// The repository as the hub keeps it: the weights in large-file storage.
    QList<HubFile> published() const
    {
        // The third value marks a file as large: its bytes are then served at contentPathOf(),
        // behind a redirect from pathOf(), and it is recorded by SHA-256 instead of a git blob id.
        // Tests that tamper with the weights' bytes therefore change the contentPathOf() route.
        return {{"config.json", config}, {"weights/model.bin", weights, true}, {spacedPath, spaced}};
    }
};

// Gives the paths relative to the root, sorted, for comparison with a literal list. Only a pin
// record directly in the root is left out; one in a subfolder would be listed and fail the
// comparison.
QStringList filesBelow(const QString &root)
{
    QStringList result;
    // Hidden files are included so that a leftover dot file in an installed folder shows up as a
    // difference.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = QDir(root).relativeFilePath(it.next());
        if (file != hub::pinRecordName())
            result.append(file);
    }
    // QDirIterator promises no order, so without sorting the comparisons would depend on the file
    // system.
    result.sort();
    return result;
}

// Sets access and modification time through the path and not an open file, so it works on folders
// too, which the reaper tests need. Returns false when the system call fails.
bool setModified(const QString &path, const QDateTime &when)
{
    struct timespec times[2];
    // Only whole seconds are kept. A caller that compares times afterwards has to compare seconds,
    // or start from a time that has no milliseconds.
    times[0].tv_sec = times[1].tv_sec = when.toSecsSinceEpoch();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

using testdata::readAll;

// The files each pinned repository holds on the hub, by their real names.
QStringList repositoryFiles(const QString &repo)
{
    // These two are added to every known repository although a manifest need not ask for them, so
    // the hub usually holds more than is wanted.
    const QStringList common{".gitattributes", "README.md"};
    const QStringList mlxLanguageModel{"added_tokens.json", "config.json", "merges.txt", "model.safetensors",
                                       "model.safetensors.index.json", "special_tokens_map.json", "tokenizer.json",
                                       "tokenizer_config.json", "vocab.json"};
    // A prefix match lets one list serve each size and quantisation of a family. The prefixes and
    // full names tested here exclude one another, so the order of the checks does not matter.
    if (repo.startsWith(u"mlx-community/gemma-4-"))
        return common + QStringList{"chat_template.jinja", "config.json", "generation_config.json", "model.safetensors",
                                    "model.safetensors.index.json", "processor_config.json", "tokenizer.json",
                                    "tokenizer_config.json"};
    if (repo.startsWith(u"mlx-community/Qwen"))
        return common + mlxLanguageModel;
    if (repo == u"mlx-community/SmolLM-135M-Instruct-4bit")
        return common + QStringList{"config.json", "merges.txt", "model.safetensors", "model.safetensors.index.json",
                                    "special_tokens_map.json", "tokenizer.json", "tokenizer_config.json",
                                    "vocab.json"};
    if (repo == u"FluidInference/parakeet-tdt-0.6b-v3-coreml") {
        QStringList files = common + QStringList{"config.json", "parakeet_vocab.json"};
        // Four models with five files each give 20 paths, such as
        // Decoder.mlmodelc/weights/weight.bin. With the four names above the repository has 24
        // files, several of them in nested folders.
        for (const char *model : {"Decoder", "Encoder", "JointDecisionv3", "Preprocessor"})
            for (const char *name :
                 {"analytics/coremldata.bin", "coremldata.bin", "metadata.json", "model.mil", "weights/weight.bin"})
                files << QStringLiteral("%1.mlmodelc/%2").arg(QLatin1String(model), QLatin1String(name));
        return files;
    }
    if (repo.startsWith(u"openai/whisper-") || repo == u"distil-whisper/distil-large-v3")
        return common + QStringList{"added_tokens.json",   "config.json",
                                    "generation_config.json", "merges.txt",
                                    "model.safetensors",   "normalizer.json",
                                    "preprocessor_config.json", "special_tokens_map.json",
                                    "tokenizer.json",      "tokenizer_config.json",
                                    "vocab.json"};
    if (repo == u"mlx-community/parakeet-tdt-0.6b-v3")
        return common + QStringList{"config.json", "model.safetensors"};
    if (repo == u"diarizers-community/speaker-segmentation-fine-tuned-callhome-eng")
        return common + QStringList{"config.json", "model.safetensors", "training_args.bin"};
    if (repo == u"pyannote/wespeaker-voxceleb-resnet34-LM")
        return common + QStringList{"config.yaml", "pytorch_model.bin"};
    // An unknown repository gives an empty list, on which everyPinDownloads fails with the
    // repository's name. A newly pinned repository therefore needs an entry above.
    return {};
}

// What the application asks of a pinned repository: its manifest, or its Whisper checkpoint.
QList<RemoteFile> wantedFiles(const QString &repo)
{
    // Manifests are searched before checkpoints, so a repository found in both would be tested
    // with its manifest's entries.
    for (const ModelManifest *manifest : ModelManifest::all())
        if (manifest->repo == repo)
            return manifest->entries;
    for (const auto &checkpoint : linuxWhisperToolkitSettings().checkpoints) {
        if (checkpoint.repository != repo)
            continue;
        QList<RemoteFile> files;
        // A checkpoint marks an unknown size with a negative number and an unknown digest with an
        // empty string. Both become nullopt here; passed on as they are, they would be compared
        // with the hub's list as real values.
        for (const auto &file : checkpoint.files)
            files.append({file.path, file.size >= 0 ? std::optional<qint64>(file.size) : std::nullopt,
                          file.sha256.isEmpty() ? std::nullopt : std::optional<QString>(file.sha256)});
        return files;
    }
    // Empty when nothing asks for the repository, which everyPinDownloads treats as a failure and
    // not as a download of nothing.
    return {};
}

} // namespace

// Qt Test runs the private slots in the order they are declared, with init() before each test and
// again before each data row. A slot ending in _data only fills the table for the test of the same
// name. Helpers among the slots that take arguments or return a value are not run as tests.
class TestPinnedModelDownloader : public QObject
{
    Q_OBJECT

    QTemporaryDir m_certificates;
    // One server for the whole run. Its routes map a path to the answer given there, and tests
    // bend single answers by changing that entry; seen logs the requests, from which
    // apiRequests(), fileRequests() and requestsFor() pick.
    LoopbackHubServer m_server;
    // Filled once by startWithTestAuthority() and handed to each session, so that the downloader
    // accepts the server's certificate.
    QSslConfiguration m_tls;
    Fixture m_fixture;
    // Replaced in init(). Destroying the old QTemporaryDir removes its folder with everything
    // installed or staged by the previous test.
    std::unique_ptr<QTemporaryDir> m_work;

    // Repository and revision must be those serveFixture() publishes. Tests about other pins take
    // this spec and overwrite its revision.
    Downloader::Spec spec(QList<Downloader::RemoteFile> files) const
    {
        return {m_server.base(), QStringLiteral("org/repo"), kRevision, std::move(files)};
    }
    Downloader::Session session() const
    {
        // The 10 s limit is well above the 5 s that the timing tests allow. When one of those
        // passes, it was the shorter limit under test that ended the download and not this one.
        // Tests needing other limits change a copy.
        Downloader::Session s;
        s.requestTimeout = 10s;
        s.tls = m_tls;
        return s;
    }
    // The models folder does not exist at the start of a test; staged and moved-aside folders are
    // its other children, next to the destination.
    QString destination() const { return m_work->path() + QStringLiteral("/models/repo"); }
    // The folder name ends in the revision asked for and not the commit it resolves to. A spec
    // with another pin therefore stages elsewhere, which is why recordOfACommitTheHubLacksGivesWay
    // builds its own path ending in forty zeros.
    QString staging() const
    {
        return m_work->path() + QStringLiteral("/models/.quorvel-staging-parakeet-") + kRevision;
    }

    // Clearing the routes first also drops each change a test made to them, so calling this again
    // in the middle of a test mends the hub. The request log is left alone; a test that counts
    // requests clears it itself or compares with an earlier count. Extra files are listed after
    // the fixture's own.
    void serveFixture(const QList<HubFile> &extra = {})
    {
        m_server.routes.clear();
        m_server.publish(QStringLiteral("org/repo"), kRevision, m_fixture.published() + extra);
    }

    // Waits for the download and returns its failure, or null on success. Each call makes its own
    // Downloader, so a second call knows of the first only through what lies on disk. Given a
    // stopper, it asks for the stop as soon as some progress has been made.
    std::exception_ptr download(const Downloader::Spec &s, QList<std::optional<double>> *reports = nullptr,
                                std::stop_source *stopper = nullptr)
    {
        Downloader downloader(session(), 1024);
        // The callback must be copyable and a QMutex is not, hence the shared pointer. The lock
        // keeps the list whole if reports come from another thread. The reports and stopper
        // pointers are plain, so both must outlive the download, which holds because this function
        // waits for its end.
        auto mutex = std::make_shared<QMutex>();
        auto progress = [reports, mutex, stopper](std::optional<double> fraction) {
            QMutexLocker lock(mutex.get());
            if (reports)
                reports->append(fraction);
            // Waiting for a fraction above zero lets the download get past the list and the first
            // report, so the stop arrives in the middle of a body. Later reports ask again, which
            // has no further effect on a stop source.
            if (stopper && fraction && *fraction > 0.0)
                stopper->request_stop();
        };
        // A default stop_token has no stop state, so without a stopper the download cannot be
        // cancelled from here.
        return failureOf(
            downloader.download(s, destination(), progress, stopper ? stopper->get_token() : std::stop_token()));
    }

    // Empty when the failure is not a DownloadError. Tests check it before reading kind, status or
    // path, and print the original error when it is empty.
    static std::optional<Downloader::DownloadError> downloadError(const std::exception_ptr &error)
    {
        return as<Downloader::DownloadError>(error);
    }

private Q_SLOTS:
    // A failed check here makes Qt Test skip the tests, so a missing TLS backend shows up once
    // with its reason and not as a failure of each download.
    void initTestCase()
    {
        // Moves QStandardPaths to test locations before any downloader exists, so that nothing
        // that asks it for a folder touches the user's own data.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_certificates.isValid());
        QVERIFY2(QSslSocket::supportsSsl(), "Qt's TLS backend plugin (libqopensslbackend) is missing");

        // Besides starting the server and filling m_tls, this leaves the authority's certificate
        // as ca.pem in the folder, where authorityOfSslCertFileIsTrusted picks it up.
        QVERIFY(startWithTestAuthority(m_server, m_certificates.path(), m_tls));
    }

    // Gives each test and each data row an empty folder, an empty request log and the unaltered
    // fixture, so tests can damage routes and files without putting them back.
    void init()
    {
        m_work = std::make_unique<QTemporaryDir>();
        QVERIFY(m_work->isValid());
        m_server.seen.clear();
        serveFixture();
    }

    // A good set verified by the hub's list alone: the large file by its SHA-256 behind a redirect to
    // the storage host, the small ones by their git blob ids.
    void freshDownloadInstallsExactlyTheManifest()
    {
        // An earlier install is replaced whole.
        QVERIFY(QDir().mkpath(destination()));
        // The file's name is in no manifest, so a promotion that merged the new set into the old
        // folder would leave it there and the list comparison below would fail.
        QFile stale(destination() + "/stale.bin");
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();

        QList<std::optional<double>> reports;
        const auto error = download(spec(m_fixture.names()), &reports);
        QVERIFY2(!error, qPrintable(describeError(error)));

        QCOMPARE(filesBelow(destination()), (QStringList{"config.json", m_fixture.spacedPath, "weights/model.bin"}));
        QCOMPARE(readAll(destination() + "/weights/model.bin"), m_fixture.weights);
        QCOMPARE(readAll(destination() + u'/' + m_fixture.spacedPath), m_fixture.spaced);
        QVERIFY(!QFileInfo::exists(staging()));
        QCOMPARE(m_server.apiRequests().size(), 1); // the list at the pinned commit, no revision asked
        QCOMPARE(m_server.apiRequests()[0].path, LoopbackHubServer::treePathOf("org/repo", kRevision));
        const auto weights = m_server.requestsFor("weights/model.bin");
        QCOMPARE(weights.size(), 1);
        // The storage host is played by the same server under the name localhost, so the Host
        // header proves that the bytes came from behind the redirect.
        QVERIFY(weights[0].host.startsWith("localhost:"));
        for (const auto &request : m_server.fileRequests())
            QVERIFY(request.range.isEmpty());

        // The record sits in the installed folder and keeps the order of the files asked for.
        // Index 0 is a small file known by its blob id, index 1 the large one known by its
        // SHA-256.
        const auto record = hub::readPinRecord(destination());
        QVERIFY(record);
        QCOMPARE(record->commit, kRevision);
        QCOMPARE(record->files.size(), 3);
        QCOMPARE(record->files[0].gitBlobId, gitBlobId(m_fixture.config));
        QCOMPARE(record->files[1].sha256, sha256(m_fixture.weights));

        // Indeterminate while the list is fetched, then fractions that never go back and end complete.
        while (!reports.isEmpty() && !reports.first())
            reports.removeFirst();
        QVERIFY(reports.size() >= 2);
        // Starting below zero lets a first report of 0.0 pass the comparison. Equal neighbours are
        // accepted too; only a step back fails.
        double last = -1;
        for (const auto &report : std::as_const(reports)) {
            QVERIFY(report);
            QVERIFY(*report >= last);
            last = *report;
        }
        QCOMPARE(last, 1.0);
    }

    void fileLargerThanTheReadAheadArrivesWhole()
    {
        // The length is 5,242,880 + 17 = 5,242,897 bytes. The odd 17 leave a last piece that fills
        // no buffer of a round size, so a lost tail would show in the comparison.
        const QByteArray large = pattern(5 * 1024 * 1024 + 17, 4);
        // The hub now lists four files and the spec asks for one, so the download also has to
        // ignore the list's other entries.
        serveFixture({{"large.bin", large, true}});
        const auto error = download(spec({{"large.bin", large.size(), sha256(large)}}));
        QVERIFY2(!error, qPrintable(describeError(error)));
        QCOMPARE(readAll(destination() + "/large.bin"), large);
    }

    void interruptedDownloadResumesWithRange()
    {
        // The storage host breaks off after 5,000 of the 20,000 bytes. The route must be the
        // content path, since the hub's own path for the weights only redirects.
        m_server.routes[m_server.contentPathOf("weights/model.bin")].cutAfter = 5000;
        const auto first = download(spec(m_fixture.files()));
        QVERIFY(first);
        QVERIFY2(as<Downloader::NetworkError>(first), qPrintable(describeError(first)));
        const qint64 partial = Downloader::fileSize(staging() + "/weights/model.bin");
        // How many of the 5,000 bytes reached the disk before the break is not fixed, so the test
        // takes the length found there and later expects exactly that number in the Range header.
        QVERIFY(partial > 0 && partial < m_fixture.weights.size());
        QVERIFY(!QFileInfo::exists(destination()));

        // Emptied so that the counts below speak of the second attempt alone.
        m_server.seen.clear();
        m_server.routes[m_server.contentPathOf("weights/model.bin")].cutAfter = -1;
        const auto second = download(spec(m_fixture.files()));
        QVERIFY2(!second, qPrintable(describeError(second)));

        QVERIFY(m_server.apiRequests().isEmpty()); // the list recorded by the first attempt is used
        QVERIFY(m_server.requestsFor("config.json").isEmpty()); // verified on disk, not asked again
        const auto resumed = m_server.requestsFor("weights/model.bin");
        QCOMPARE(resumed.size(), 1);
        // If 5,000 bytes were staged, the header must read bytes=5000-, with an open end. The 206
        // below shows that the server sent only the rest, so the comparison after it proves that
        // the two parts were joined at the right place.
        QCOMPARE(resumed[0].range, "bytes=" + QByteArray::number(partial) + "-");
        QCOMPARE(resumed[0].status, 206);
        QCOMPARE(readAll(destination() + "/weights/model.bin"), m_fixture.weights);
    }

    void verifiedStagedFileIsSkippedAndCounted()
    {
        // No pin record is written next to the file, so it can be accepted only because its bytes
        // match the digest, not because an earlier attempt noted it.
        QVERIFY(QDir().mkpath(staging()));
        QFile staged(staging() + "/config.json");
        QVERIFY(staged.open(QIODevice::WriteOnly));
        staged.write(m_fixture.config);
        staged.close();

        QList<std::optional<double>> reports;
        // The first two files make a total of 300 + 20,000 = 20,300 bytes, and the staged 300 are
        // worth a first jump to about 0.0148.
        const auto error = download(spec(m_fixture.files().mid(0, 2)), &reports);
        QVERIFY2(!error, qPrintable(describeError(error)));
        QVERIFY(m_server.requestsFor("config.json").isEmpty());
        // The jump is shown before the next file is asked for, however soon after the start it comes.
        const double jump =
            double(m_fixture.config.size()) / double(m_fixture.config.size() + m_fixture.weights.size());
        // The search compares doubles exactly, so the downloader has to reach the fraction by the
        // same division of bytes held by the total.
        QVERIFY(reports.contains(std::optional<double>(jump)));
    }

    void rangeAnsweredWholeRestartsTheFile()
    {
        // With 3,000 of 20,000 bytes the planted file looks like the start of an interrupted
        // download. Nothing shows that it is junk until the whole file is hashed.
        QVERIFY(QDir().mkpath(staging() + "/weights"));
        QFile junk(staging() + "/weights/model.bin");
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(3000, 'Z')); // appending to this would never verify
        junk.close();
        // The server answers 200 with the whole body in spite of the Range header. The staged
        // bytes then have to be dropped before writing, or the file would end up as 23,000 bytes.
        m_server.routes[m_server.contentPathOf("weights/model.bin")].ignoreRange = true;

        const auto error = download(spec(m_fixture.files()));
        QVERIFY2(!error, qPrintable(describeError(error)));
        const auto requests = m_server.requestsFor("weights/model.bin");
        // One request is enough: the full answer already under way is used from its start and the
        // file is not asked for again.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].range, QByteArray("bytes=3000-"));
        QCOMPARE(requests[0].status, 200);
        QCOMPARE(readAll(destination() + "/weights/model.bin"), m_fixture.weights);
    }

    void stagedFilesOfWrongLengthStartOver_data()
    {
        QTest::addColumn<QByteArray>("staged");
        // config.json has 300 bytes, so the rows plant 0, 400 and 300 bytes. The first has nothing
        // to continue, the second is already too long, and the third has the right length and is
        // caught only by its digest.
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("longer than expected") << QByteArray(400, 'L');
        QTest::addRow("right length, wrong bytes") << QByteArray(300, 'W');
    }
    void stagedFilesOfWrongLengthStartOver()
    {
        QFETCH(QByteArray, staged);
        QVERIFY(QDir().mkpath(staging()));
        QFile file(staging() + "/config.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(staged);
        file.close();
        const auto error = download(spec(m_fixture.files().mid(0, 1)));
        QVERIFY2(!error, qPrintable(describeError(error)));
        const auto requests = m_server.requestsFor("config.json");
        QCOMPARE(requests.size(), 1);
        // No Range header means that the planted file was given up before the request was made.
        QVERIFY(requests[0].range.isEmpty());
        QCOMPARE(readAll(destination() + "/config.json"), m_fixture.config);
    }

    // Bad answers: each fails with a clear error and installs nothing.
    void failures_data()
    {
        // The setup word selects a branch in failures(), so a new row needs a branch of the same
        // name there. An empty file skips the check of the path, and status 0 stands for a failure
        // that is not an HTTP answer. Kinds travel as int to fit the column's type.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("file"); // the file the error names
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("status");

        const QString config = QStringLiteral("config.json");
        const QString weights = QStringLiteral("weights/model.bin");
        QTest::addRow("wrong byte in a large file") << "large byte" << weights << int(Kind::hashMismatch) << 0;
        QTest::addRow("wrong byte in a small file") << "small byte" << config << int(Kind::hashMismatch) << 0;
        QTest::addRow("listing lies about a size") << "listed size" << weights << int(Kind::sizeMismatch) << 0;
        QTest::addRow("listing lacks a file") << "unlisted" << weights << int(Kind::unlistedFile) << 0;
        QTest::addRow("compiled digest disagrees") << "table digest" << weights << int(Kind::digestConflict) << 0;
        QTest::addRow("compiled size disagrees") << "table size" << config << int(Kind::digestConflict) << 0;
        QTest::addRow("not found") << "404" << weights << int(Kind::fileDownloadFailed) << 404;
        QTest::addRow("range not satisfiable") << "416" << weights << int(Kind::fileDownloadFailed) << 416;
        QTest::addRow("redirect to http") << "http" << weights << int(Kind::insecureTransport) << 0;
        QTest::addRow("oversized body") << "oversized" << weights << int(Kind::sizeMismatch) << 0;
        QTest::addRow("path leaving the folder") << "traversal" << "" << int(Kind::invalidURL) << 0;
        QTest::addRow("hub address without https") << "http base" << "" << int(Kind::insecureEndpoint) << 0;
    }
    void failures()
    {
        QFETCH(QString, setup);
        QFETCH(QString, file);
        QFETCH(int, kind);
        QFETCH(int, status);

        // The default asks by name only, which leaves the hub's list as the sole judge. The two
        // table setups switch to files(), whose own sizes and digests can then disagree with the
        // list.
        auto files = m_fixture.names();
        const QString weights = QStringLiteral("weights/model.bin");
        auto published = m_fixture.published();
        // Listens only in the setups that need it and never takes a connection, so any attempt to
        // reach it would still be pending at the end of the test.
        QTcpServer plain; // the http server a redirect points at; it must never be asked
        if (setup == u"large byte") {
            // Flipping one bit keeps the length, so only the digest can tell: SHA-256 for this
            // large file, the git blob id for the small one in the next branch.
            m_server.routes[m_server.contentPathOf(weights)].body[7] ^= 1;
        } else if (setup == u"small byte") {
            m_server.routes[m_server.pathOf("config.json")].body[3] ^= 1;
        } else if (setup == u"listed size") {
            // The list keeps saying 20,000 bytes while 19,990 are served. These are the expected
            // and got values checked further down.
            m_server.routes[m_server.contentPathOf(weights)].body.chop(10);
        } else if (setup == u"unlisted") {
            // Index 1 is the weights. The repository is published again without them because the
            // list is made by publish(); removing the route alone would give a 404 and not an
            // unlisted file.
            published.removeAt(1);
            m_server.routes.clear();
            m_server.publish("org/repo", kRevision, published);
        } else if (setup == u"table digest") {
            files = m_fixture.files();
            // The hub's list and bytes stay right here; it is the caller's own digest that
            // differs. The conflict can be seen from the list alone, so no file request may
            // follow.
            files[1].sha256 = sha256("something else");
        } else if (setup == u"table size") {
            files = m_fixture.files();
            files[0].size = *files[0].size + 1;
        } else if (setup == u"404") {
            // List and redirect stay in place, so the 404 comes from the storage host after the
            // file was found listed.
            m_server.routes.remove(m_server.contentPathOf(weights));
        } else if (setup == u"416") {
            // The range status concerns requests with a Range header, and the downloader sends one
            // only when it has something to continue. Hence the 100 genuine bytes staged first.
            QVERIFY(QDir().mkpath(staging() + "/weights"));
            QFile partial(staging() + '/' + weights);
            QVERIFY(partial.open(QIODevice::WriteOnly));
            partial.write(m_fixture.weights.left(100));
            partial.close();
            m_server.routes[m_server.contentPathOf(weights)].rangeStatus = 416;
        } else if (setup == u"http") {
            QVERIFY(plain.listen(QHostAddress::LocalHost));
            // Replaces the redirect the hub gives for the weights. The target really listens, so
            // the check for pending connections can tell refusing the address from trying it.
            m_server.routes[m_server.pathOf(weights)].location =
                "http://127.0.0.1:" + QByteArray::number(plain.serverPort()) + "/model.bin";
        } else if (setup == u"oversized") {
            // The list says 20,000 bytes and the server offers 256 MiB. The downloader has to stop
            // reading once the body is too long, which the count of bytes sent shows below.
            m_server.routes[m_server.contentPathOf(weights)].generatedSize = 256 * 1024 * 1024;
        } else if (setup == u"traversal") {
            // The first .. cancels weights and the second climbs out of the folder, so the file
            // would land as escape.bin next to the staging or destination folder.
            files[1].path = QStringLiteral("weights/../../escape.bin");
        }

        Downloader::Spec wanted = spec(files);
        if (setup == u"http base") {
            QVERIFY(plain.listen(QHostAddress::LocalHost));
            wanted.baseURL = QStringLiteral("http://127.0.0.1:%1").arg(plain.serverPort());
        }
        const auto error = download(wanted);
        const auto failure = downloadError(error);
        QVERIFY2(failure, qPrintable(describeError(error)));
        QCOMPARE(int(failure->kind()), kind);
        QCOMPARE(failure->status(), status);
        if (!file.isEmpty())
            QCOMPARE(failure->path(), file);
        QVERIFY(!QFileInfo::exists(destination()));

        if (kind == int(Kind::hashMismatch) || kind == int(Kind::sizeMismatch)) {
            QVERIFY(!QFileInfo::exists(staging() + '/' + file)); // deleted, so the next try starts fresh
            // config.json stands before the weights, so it is already verified when they fail.
            // Keeping it spares the next attempt that request.
            if (file == weights)
                QVERIFY(QFileInfo::exists(staging() + "/config.json")); // verified files stay
        }
        if (setup == u"listed size") {
            QCOMPARE(failure->expected(), qint64(m_fixture.weights.size()));
            QCOMPARE(failure->got(), qint64(m_fixture.weights.size() - 10));
        }
        if (setup == u"oversized") // what the kernel's socket buffers take in stays well below this
            QVERIFY(m_server.lastBodyBytesSent < 64 * 1024 * 1024);
        if (setup == u"http" || setup == u"http base")
            QVERIFY(!plain.hasPendingConnections());
        if (setup == u"http base") {
            QCOMPARE(failure->path(), wanted.baseURL);
            QVERIFY2(QString::fromUtf8(failure->what()).contains("HF_ENDPOINT"), failure->what());
        }
        if (kind == int(Kind::unlistedFile) || kind == int(Kind::digestConflict))
            QVERIFY(m_server.fileRequests().isEmpty()); // refused before any file is asked for
        // The path is judged before anything else happens: no request, not even for the list, and
        // no staging folder.
        if (setup == u"traversal") {
            QVERIFY(m_server.seen.isEmpty());
            QVERIFY(!QFileInfo::exists(staging()));
        }
    }

    // Answers of the hub's API that cannot be used end the download before any file is asked for.
    void badHubAnswers_data()
    {
        // The setup words match the branches in badHubAnswers(), as in failures().
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("kind");
        QTest::addRow("pin that is not a commit") << "branch pin" << int(Kind::badHubAnswer);
        QTest::addRow("branch resolves to no commit") << "bad sha" << int(Kind::badHubAnswer);
        QTest::addRow("listing over 10 MB") << "huge listing" << int(Kind::badHubAnswer);
        QTest::addRow("listing not a list") << "garbled listing" << int(Kind::badHubAnswer);
        QTest::addRow("listing redirected off https") << "http listing" << int(Kind::insecureTransport);
        QTest::addRow("next page off https") << "http page" << int(Kind::insecureTransport);
    }
    void badHubAnswers()
    {
        QFETCH(QString, setup);
        QFETCH(int, kind);
        // Each setup either changes this pin or bends the answer at the tree path. Apart from the
        // two pin setups the request itself is an ordinary one.
        QString revision = kRevision;
        const QString tree = LoopbackHubServer::treePathOf("org/repo", kRevision);
        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        const QByteArray plainBase = "http://127.0.0.1:" + QByteArray::number(plain.serverPort());
        if (setup == u"branch pin") {
            revision = QStringLiteral("main");
        } else if (setup == u"bad sha") {
            // A pin of zeros makes the downloader ask for the branch. The answer has 39 digits
            // where a commit id has 40, so it must be rejected before it becomes part of a path.
            revision = QString(40, u'0');
            m_server.setBranch("org/repo", QStringLiteral("0123456789ABCDEF0123456789abcdef0123456"));
        } else if (setup == u"huge listing") {
            // One byte over the limit, so the row tests the bound itself and not merely a very
            // large answer.
            m_server.routes[tree].generatedSize = hub::maxListingBytes + 1;
        } else if (setup == u"garbled listing") {
            // This is valid JSON, but an object where the list must be an array, so checking only
            // that it parses would let it through.
            m_server.routes[tree].body = "{\"error\": \"nope\"}";
        } else if (setup == u"http listing") {
            m_server.routes[tree].location = plainBase + "/tree";
        } else if (setup == u"http page") {
            // The page itself is good and its Link header names the next one on plain http. The
            // address of a later page has to pass the same HTTPS check as the first.
            m_server.routes[tree].headers = "Link: <" + plainBase + "/tree?cursor=2>; rel=\"next\"\r\n";
        }
        Downloader::Spec s = spec(m_fixture.names());
        s.revision = revision;
        const auto error = download(s);
        const auto failure = downloadError(error);
        QVERIFY2(failure, qPrintable(describeError(error)));
        QCOMPARE(int(failure->kind()), kind);
        QVERIFY(!QString::fromUtf8(failure->what()).isEmpty());
        QVERIFY(m_server.fileRequests().isEmpty());
        QVERIFY(!plain.hasPendingConnections());
        QVERIFY(!QFileInfo::exists(destination()));
    }

    void listingPagesAreFollowed()
    {
        m_server.routes.clear();
        // The last argument makes the hub split its list, so three files need at least two
        // requests. The file read back is the last one published, which a downloader stopping
        // after the first page would report as unlisted.
        m_server.publish("org/repo", kRevision, m_fixture.published(), 2);
        const auto error = download(spec(m_fixture.names()));
        QVERIFY2(!error, qPrintable(describeError(error)));
        QVERIFY(m_server.apiRequests().size() >= 2);
        QCOMPARE(readAll(destination() + u'/' + m_fixture.spacedPath), m_fixture.spaced);
    }

    // Every pin the application has downloads from a hub that holds its repository under the real
    // file names (random bytes in them), whether pinned to a commit or to the default branch.
    void everyPinDownloads_data()
    {
        QTest::addColumn<QString>("repo");
        QTest::addColumn<QString>("revision");
        // One row per pin, taken from the table itself, so a new pin is tested without a change
        // here.
        for (const auto &pin : ModelPins::all())
            QTest::addRow("%s", pin.repo.data()) << QString(pin.repo) << QString(pin.revision);
    }
    void everyPinDownloads()
    {
        QFETCH(QString, repo);
        QFETCH(QString, revision);
        const QStringList names = repositoryFiles(repo);
        const QList<RemoteFile> wanted = wantedFiles(repo);
        QVERIFY2(!names.isEmpty() && !wanted.isEmpty(), qPrintable(repo));
        QList<HubFile> published;
        for (const QString &name : names) {
            // Sizes run from 64 to 2,063 bytes, so no file is empty. The array starts
            // uninitialised because the loop below fills each byte.
            QByteArray bytes(64 + QRandomGenerator::global()->bounded(2000), Qt::Uninitialized);
            for (char &c : bytes)
                c = char(QRandomGenerator::global()->bounded(256));
            // Gives weights and tokenizers large-file storage and the rest plain blobs, so that
            // most repositories use both the SHA-256 and the blob id check.
            const bool large = name.endsWith(u".safetensors") || name.endsWith(u".bin") || name == u"tokenizer.json";
            published.append({name, bytes, large});
        }
        // An unresolved pin names no commit, so the files are published under one made of forty
        // c's and the branch points there. A real pin is published under itself and needs no
        // lookup.
        const QString commit = hub::isUnresolvedPin(revision) ? QString(40, u'c') : revision;
        m_server.routes.clear();
        m_server.publish(repo, commit, published);
        m_server.setBranch(repo, commit);

        const auto error = download({m_server.base(), repo, revision, wanted});
        QVERIFY2(!error, qPrintable(describeError(error)));
        for (const RemoteFile &file : wanted) {
            const auto held = std::find_if(published.cbegin(), published.cend(),
                                           [&](const HubFile &f) { return f.path == file.path; });
            // A wanted file that the repository does not hold is acceptable only if it is marked
            // optional. Otherwise the name list above and the manifest disagree.
            QVERIFY2(held != published.cend() || file.optional, qPrintable(file.path));
            if (held != published.cend())
                QCOMPARE(readAll(destination() + u'/' + file.path), held->bytes);
        }
        QCOMPARE(hub::readPinRecord(destination())->commit, commit);
    }

    // A pin of zeros is resolved once; the commit it stood for stays this installation's pin even
    // after the hub's branch moves on.
    void allZeroPinIsResolvedOnceAndKept()
    {
        // Forty zeros mean no commit chosen yet. The two commits below are told apart by their
        // digit, so a failure message shows at once which one was used.
        const QString zeros(40, u'0');
        const QString first = QStringLiteral("1111111111111111111111111111111111111111");
        const QString moved = QStringLiteral("2222222222222222222222222222222222222222");
        m_server.routes.clear();
        m_server.publish("org/repo", first, m_fixture.published());
        m_server.setBranch("org/repo", first);
        Downloader::Spec s = spec(m_fixture.names());
        s.revision = zeros;
        auto error = download(s);
        QVERIFY2(!error, qPrintable(describeError(error)));
        QCOMPARE(hub::readPinRecord(destination())->commit, first);
        // The record keeps both what was asked for and what it resolved to. The pin ties it to the
        // same request later, the commit is what that request then uses.
        QCOMPARE(hub::readPinRecord(destination())->pin, zeros);
        QCOMPARE(m_server.apiRequests().size(), 2); // the branch, then the list at its commit

        // The branch moves to new bytes; the installed set is damaged and fetched again.
        QList<HubFile> newer = m_fixture.published();
        newer[0].bytes = "{\"newer\": true}";
        // The routes are not cleared, so the hub now serves both commits. Asking for the wrong one
        // would succeed, and only the paths and bytes checked below would betray it.
        m_server.publish("org/repo", moved, newer);
        m_server.setBranch("org/repo", moved);
        // With a file missing the installed set is no longer complete, so the next call has to
        // fetch again and choose between the recorded commit and the moved branch.
        QVERIFY(QFile::remove(destination() + "/config.json"));
        m_server.seen.clear();
        error = download(s);
        QVERIFY2(!error, qPrintable(describeError(error)));
        // The list is asked anew, at the commit the installation keeps; the branch is not.
        QCOMPARE(m_server.apiRequests().size(), 1);
        QCOMPARE(m_server.apiRequests()[0].path, LoopbackHubServer::treePathOf("org/repo", first));
        QCOMPARE(readAll(destination() + "/config.json"), m_fixture.config);
        QCOMPARE(hub::readPinRecord(destination())->commit, first);
        for (const auto &request : m_server.fileRequests())
            QVERIFY2(!request.path.contains(moved), qPrintable(request.path));
    }

    // A record naming a commit the hub no longer has (the branch moved, the repository was
    // rewritten) gives way: it goes with what was staged for it, the hub is asked anew, and the set
    // installs at the branch's commit in the same attempt.
    void recordOfACommitTheHubLacksGivesWay_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<int>("status");
        QTest::addRow("staged, file resumed, 404") << "staged" << 404;
        QTest::addRow("staged, file resumed, 410") << "staged" << 410;
        QTest::addRow("installed, file missing, 404") << "installed" << 404;
        QTest::addRow("installed, file missing, 410") << "installed" << 410;
    }
    void recordOfACommitTheHubLacksGivesWay()
    {
        QFETCH(QString, record);
        QFETCH(int, status);
        const QString zeros(40, u'0');
        const QString stale = QStringLiteral("5555555555555555555555555555555555555555");
        const QString current = QStringLiteral("6666666666666666666666666666666666666666");
        m_server.routes.clear();
        m_server.publish("org/repo", current, m_fixture.published());
        m_server.setBranch("org/repo", current);
        // Only the current commit is published, so the stale one already answers 404. For 410 the
        // list and each file of the stale commit need a route carrying that status.
        if (status != 404) {
            m_server.routes[LoopbackHubServer::treePathOf("org/repo", stale)].status = status;
            for (const HubFile &file : m_fixture.published())
                m_server.routes[LoopbackHubServer::pathOf("org/repo", stale, file.path)].status = status;
        }
        // In order: repository, pin, commit, then the files as path, size, SHA-256 and blob id.
        // Each file carries just one of the two digests. Apart from the commit the record is
        // correct, so nothing but the hub's answer can reveal that it is stale.
        const hub::PinRecord old{"org/repo",
                                 zeros,
                                 stale,
                                 {{"config.json", m_fixture.config.size(), {}, gitBlobId(m_fixture.config)},
                                  {"weights/model.bin", m_fixture.weights.size(), sha256(m_fixture.weights), {}},
                                  {m_fixture.spacedPath, m_fixture.spaced.size(), {}, gitBlobId(m_fixture.spaced)}}};
        const QString stagedZeros = m_work->path() + QStringLiteral("/models/.quorvel-staging-parakeet-") + zeros;
        if (record == u"staged") {
            QVERIFY(QDir().mkpath(stagedZeros + "/weights"));
            hub::writePinRecord(stagedZeros, old);
            QFile partial(stagedZeros + "/weights/model.bin");
            QVERIFY(partial.open(QIODevice::WriteOnly));
            // These 23 bytes are shorter than the weights and so look like a partial file worth
            // resuming. They must go together with the record, or the new commit's bytes would be
            // appended to them.
            partial.write("bytes of another commit");
            partial.close();
        } else {
            // The folder holds a record and none of the files it names, so the set counts as
            // incomplete and its commit is what the downloader tries first.
            QVERIFY(QDir().mkpath(destination()));
            hub::writePinRecord(destination(), old);
        }
        Downloader::Spec s = spec(m_fixture.names());
        s.revision = zeros;
        const auto error = download(s);
        QVERIFY2(!error, qPrintable(describeError(error)));
        QCOMPARE(hub::readPinRecord(destination())->commit, current);
        QCOMPARE(readAll(destination() + "/weights/model.bin"), m_fixture.weights);
        QVERIFY(!QFileInfo::exists(stagedZeros));
        // Collected for the message as much as for the check. The stale commit's paths may be
        // among them, so the test looks for the two needed requests and does not compare the whole
        // list.
        const QStringList asked = [this] {
            QStringList paths;
            for (const auto &request : m_server.apiRequests())
                paths.append(request.path);
            return paths;
        }();
        QVERIFY2(asked.contains(LoopbackHubServer::revisionPathOf("org/repo")), qPrintable(asked.join(' ')));
        QVERIFY2(asked.contains(LoopbackHubServer::treePathOf("org/repo", current)), qPrintable(asked.join(' ')));

        // The next attempt keeps to the commit the hub gave.
        QVERIFY(QFile::remove(destination() + "/config.json"));
        // After this the log covers only the repair. One request, for the current commit's list,
        // shows that the branch was not looked up again.
        m_server.seen.clear();
        const auto again = download(s);
        QVERIFY2(!again, qPrintable(describeError(again)));
        QCOMPARE(m_server.apiRequests().size(), 1);
        QCOMPARE(m_server.apiRequests()[0].path, LoopbackHubServer::treePathOf("org/repo", current));
    }

    // Chains of redirects are followed hop by hop, each on HTTPS, up to a bound.
    void redirectChains_data()
    {
        QTest::addColumn<int>("hops");
        QTest::addColumn<bool>("relative");
        QTest::addColumn<int>("status"); // 0: the download succeeds
        QTest::addRow("one hop") << 1 << false << 0;
        QTest::addRow("two hops") << 2 << false << 0;
        QTest::addRow("three hops, relative") << 3 << true << 0;
        QTest::addRow("ten hops") << Downloader::maxRedirects << false << 0;
        // The last row follows as many redirects as allowed and then meets one more, so the error
        // carries the 302 of the answer that was not followed.
        QTest::addRow("eleven hops") << Downloader::maxRedirects + 1 << false << 302;
    }
    void redirectChains()
    {
        QFETCH(int, hops);
        QFETCH(bool, relative);
        QFETCH(int, status);
        auto files = m_fixture.files().mid(0, 1);
        // An empty route removes the file's own body, so its bytes can come only from the end of
        // the chain.
        m_server.routes[m_server.pathOf("config.json")] = {};
        // With three hops the chain is config.json, hop1.json, hop2.json, final.json: three
        // redirects and four requests, hence hops + 1 below. The last pass is the one where hop +
        // 1 equals hops.
        for (int hop = 0; hop < hops; ++hop) {
            const QString from = hop == 0 ? QStringLiteral("config.json") : QStringLiteral("hop%1.json").arg(hop);
            const QString to =
                hop + 1 == hops ? QStringLiteral("final.json") : QStringLiteral("hop%1.json").arg(hop + 1);
            // The relative form is a bare file name, which has to be resolved against the address
            // that sent it and not against the server's root.
            m_server.routes[m_server.pathOf(from)].location =
                relative ? to.toLatin1() : (m_server.base() + m_server.pathOf(to)).toLatin1();
        }
        m_server.routes[m_server.pathOf("final.json")].body = m_fixture.config;
        const auto error = download(spec(files));
        if (status == 0) {
            QVERIFY2(!error, qPrintable(describeError(error)));
            QCOMPARE(readAll(destination() + "/config.json"), m_fixture.config);
            QCOMPARE(m_server.fileRequests().size(), hops + 1);
            return;
        }
        const auto failure = downloadError(error);
        QVERIFY2(failure, qPrintable(describeError(error)));
        QCOMPARE(int(failure->kind()), int(Kind::fileDownloadFailed));
        QCOMPARE(failure->status(), status);
        // The first request and ten followed redirects make eleven requests. The eleventh answer
        // is again a redirect and ends the download.
        QCOMPARE(m_server.fileRequests().size(), Downloader::maxRedirects + 1);
    }

    // A later hop to plain http is refused before that address is asked.
    void secondHopToHttpIsRefused()
    {
        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        m_server.routes[m_server.pathOf("config.json")] = {};
        // The first hop stays on HTTPS, so a check made only on the first redirect would miss the
        // second one.
        m_server.routes[m_server.pathOf("config.json")].location =
            (m_server.base() + m_server.pathOf("hop.json")).toLatin1();
        m_server.routes[m_server.pathOf("hop.json")].location =
            "http://127.0.0.1:" + QByteArray::number(plain.serverPort()) + "/config.json";
        const auto failure = downloadError(download(spec(m_fixture.files().mid(0, 1))));
        QVERIFY(failure);
        QCOMPARE(int(failure->kind()), int(Kind::insecureTransport));
        QVERIFY(!plain.hasPendingConnections());
    }

    // An answer head that never ends is given up after the head time-out instead of growing memory.
    void endlessAnswerHeadIsCutOff()
    {
        m_server.routes[m_server.pathOf("config.json")].endlessHead = true;
        // Only the limit for the answer's head is shortened, so a failure within 5 s shows that
        // this limit applied and not the 10 s request time-out.
        Downloader::Session quick = session();
        quick.headerTimeout = 300ms;
        Downloader downloader(quick, 1024);
        QElapsedTimer clock;
        clock.start();
        const auto error = failureOf(downloader.download(spec(m_fixture.files().mid(0, 1)), destination(), {}));
        const auto failure = as<Downloader::NetworkError>(error);
        QVERIFY2(failure, qPrintable(describeError(error)));
        QCOMPARE(failure->code(), int(QNetworkReply::TimeoutError));
        QVERIFY(clock.elapsed() < 5000);
    }

    // A set left moved aside by a failed promotion is put back when nothing is installed, and
    // removed when a set is installed.
    void replacedInstallIsRecovered()
    {
        // A set moved aside is named with the prefix, the destination's folder name and a UUID.
        // The second folder below has another model's name in it and must be left alone.
        const QString parent = QFileInfo(destination()).absolutePath();
        const QString aside = parent + u'/' + Downloader::replacedPrefix + QStringLiteral("repo-") +
                              QUuid::createUuid().toString(QUuid::WithoutBraces);
        QVERIFY(QDir().mkpath(aside));
        QFile old(aside + QStringLiteral("/old.bin"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("earlier set");
        old.close();
        const QString otherModel = parent + u'/' + Downloader::replacedPrefix + QStringLiteral("other-") +
                                   QUuid::createUuid().toString(QUuid::WithoutBraces);
        QVERIFY(QDir().mkpath(otherModel));

        m_server.routes.remove(m_server.pathOf("config.json")); // this download fails
        QVERIFY(downloadError(download(spec(m_fixture.files()))));
        // The earlier set returns to the destination even though the download itself failed, so a
        // user is not left without a working set.
        QCOMPARE(readAll(destination() + QStringLiteral("/old.bin")), QByteArray("earlier set"));
        QVERIFY(!QFileInfo::exists(aside));
        QVERIFY(QFileInfo::exists(otherModel)); // another destination's leftover is not ours

        // Now a set is installed and a leftover lies beside it, the second case. A successful
        // download must remove the leftover and also replace the set put back above, old.bin
        // included.
        QVERIFY(QDir().mkpath(aside));
        serveFixture();
        const auto error = download(spec(m_fixture.files()));
        QVERIFY2(!error, qPrintable(describeError(error)));
        QVERIFY(!QFileInfo::exists(aside));
        QVERIFY(!QFileInfo::exists(destination() + QStringLiteral("/old.bin")));
    }

    void writeFailureNamesAFullDisk_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<qint64>("available");
        QTest::addColumn<bool>("full");
        // Each row gives an errno, the bytes available and whether the message should speak of a
        // full disk; -1 means the space is unknown. ENOSPC and EDQUOT decide by themselves.
        // Otherwise very little room left decides: 1 and 4,096 bytes count as full, 1 GiB does
        // not, and unknown space keeps the original reason.
        QTest::addRow("no space") << ENOSPC << qint64(-1) << true;
        QTest::addRow("over quota") << EDQUOT << qint64(1) << true;
        QTest::addRow("errno lost, no space left") << 0 << qint64(4096) << true;
        QTest::addRow("input/output error, disk nearly full") << EIO << qint64(1) << true;
        QTest::addRow("other failure, room left") << EIO << qint64(1LL << 30) << false;
        QTest::addRow("unknown space") << 0 << qint64(-1) << false;
    }
    void writeFailureNamesAFullDisk()
    {
        QFETCH(int, error);
        QFETCH(qint64, available);
        QFETCH(bool, full);
        const QString reason = Downloader::writeFailureReason(QStringLiteral("Unknown error"), error, available);
        QCOMPARE(reason, full ? QStringLiteral("The disk is full. Free some space and try again.")
                              : QStringLiteral("Unknown error"));
    }

    void untrustedServerIsRefused()
    {
        Downloader::Session strict = session();
        // These settings lack the run's own authority, so the TLS handshake fails. No HTTP request
        // is sent, which is why the server's log must stay empty.
        strict.tls = QSslConfiguration::defaultConfiguration(); // the system's authorities only
        Downloader downloader(strict, 1024);
        const auto error = failureOf(downloader.download(spec(m_fixture.files()), destination(), {}));
        QVERIFY(as<Downloader::NetworkError>(error));
        QVERIFY(m_server.seen.isEmpty());
    }

    // Without a configured authority the system's are trusted, plus those SSL_CERT_FILE names.
    void authorityOfSslCertFileIsTrusted()
    {
        Downloader::Session plain = session();
        // An empty setting differs from a default configuration: it leaves the choice of
        // authorities to the downloader, which then has to look at SSL_CERT_FILE.
        plain.tls.reset();
        qputenv("SSL_CERT_FILE", QFile::encodeName(m_certificates.filePath("ca.pem")));
        Downloader downloader(plain, 1024);
        const auto error = failureOf(downloader.download(spec(m_fixture.names()), destination(), {}));
        // Unset before the check, because a failing QVERIFY2 returns at once and would leave the
        // variable set for the tests that follow.
        qunsetenv("SSL_CERT_FILE");
        QVERIFY2(!error, qPrintable(describeError(error)));
        QCOMPARE(readAll(destination() + "/config.json"), m_fixture.config);
    }

    // A request the caller cancelled is a cancellation like a cancelled task; other network
    // failures are not.
    void cancelledRequestIsACancellation_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("cancelled");
        QTest::addRow("cancelled by the caller") << int(QNetworkReply::OperationCanceledError) << true;
        QTest::addRow("timed out") << int(QNetworkReply::TimeoutError) << false;
        QTest::addRow("refused") << int(QNetworkReply::ConnectionRefusedError) << false;
    }
    void cancelledRequestIsACancellation()
    {
        QFETCH(int, code);
        QFETCH(bool, cancelled);
        // The text is the same in each row, so the code alone has to decide. Both forms are
        // checked, the exception itself and one wrapped in an exception_ptr.
        const Downloader::NetworkError error(code, QStringLiteral("Operation canceled"));
        QCOMPARE(isCancellationError(error), cancelled);
        QCOMPARE(isCancellationError(std::make_exception_ptr(error)), cancelled);
    }

    void cancellationKeepsThePartialFile()
    {
        std::stop_source stopper;
        auto files = m_fixture.files();
        // Only the weights are asked for, so the progress that triggers the stop comes from their
        // body. Cancelling keeps the staging folder and installs nothing.
        const auto error = download(spec({files[1]}), nullptr, &stopper);
        QVERIFY2(isCancellationError(error), qPrintable(describeError(error)));
        QVERIFY(QFileInfo::exists(staging()));
        QVERIFY(!QFileInfo::exists(destination()));
    }

    // Changes what the hub's file list says of one file (the list stays valid).
    void patchListing(const QString &file, const std::function<void(QJsonObject &)> &change)
    {
        // A reference into the routes, so they must not be changed until the new body is stored.
        // Array elements are read as copies, which is why an altered entry is written back. A name
        // that is not listed changes nothing.
        QByteArray &body = m_server.routes[LoopbackHubServer::treePathOf("org/repo", kRevision)].body;
        QJsonArray entries = QJsonDocument::fromJson(body).array();
        for (int i = 0; i < entries.size(); ++i) {
            QJsonObject entry = entries[i].toObject();
            if (entry.value("path").toString() == file) {
                change(entry);
                entries[i] = entry;
            }
        }
        body = QJsonDocument(entries).toJson(QJsonDocument::Compact);
    }
    int treeRequests() const
    {
        // Counts requests for file lists and leaves out branch lookups, since only the former have
        // /tree/ in their path.
        int count = 0;
        for (const auto &request : m_server.apiRequests())
            count += request.path.contains(u"/tree/");
        return count;
    }

    // A list that proved wrong is not kept: once the hub is mended, the next attempt asks it
    // again and installs, whether the list lied about a digest or claimed a file longer than it is.
    void wrongListIsDiscardedAndRetryInstalls_data()
    {
        QTest::addColumn<QString>("lie");
        QTest::addRow("wrong digest") << "digest";
        QTest::addRow("longer than the file, resumed past its end") << "size";
    }
    void wrongListIsDiscardedAndRetryInstalls()
    {
        QFETCH(QString, lie);
        const QString weights = QStringLiteral("weights/model.bin");
        // 25,000 bytes claimed for a file of 20,000, so a complete staged copy still looks like a
        // partial one.
        const qint64 claimed = m_fixture.weights.size() + 5000;
        if (lie == u"digest") {
            patchListing(weights, [](QJsonObject &entry) {
                QJsonObject lfs = entry.value("lfs").toObject();
                // Only the digest in the list is changed. The bytes served and their length stay
                // right, so the failure comes after the whole file has arrived.
                lfs["oid"] = sha256("other bytes");
                entry["lfs"] = lfs;
            });
        } else {
            patchListing(weights, [claimed](QJsonObject &entry) {
                QJsonObject lfs = entry.value("lfs").toObject();
                // The size stands in two places of an entry, and both are changed so that the list
                // agrees with itself.
                lfs["size"] = double(claimed);
                entry["lfs"] = lfs;
                entry["size"] = double(claimed);
            });
            // An earlier attempt on that list left the whole real file staged as a partial one.
            const auto listed = download(spec(m_fixture.names()));
            QVERIFY(downloadError(listed));
            QVERIFY(QDir().mkpath(staging() + "/weights"));
            QFile partial(staging() + '/' + weights);
            QVERIFY(partial.open(QIODevice::WriteOnly));
            partial.write(m_fixture.weights);
            partial.close();
            // The attempt above threw its list away, so the record is written by hand to start
            // again from a staged list with the wrong size. The next request then asks for
            // bytes=20000- and gets the 416 set below.
            hub::writePinRecord(staging(),
                                {"org/repo",
                                 kRevision,
                                 kRevision,
                                 {{"config.json", m_fixture.config.size(), {}, gitBlobId(m_fixture.config)},
                                  {weights, claimed, sha256(m_fixture.weights), {}},
                                  {m_fixture.spacedPath, m_fixture.spaced.size(), {}, gitBlobId(m_fixture.spaced)}}});
            m_server.routes[m_server.contentPathOf(weights)].rangeStatus = 416;
        }
        const auto first = downloadError(download(spec(m_fixture.names())));
        QVERIFY(first);
        QVERIFY(!QFileInfo::exists(destination()));
        // Record and file both have to go. A kept record would repeat the same failure on each
        // attempt, and a kept file would be resumed past its end again.
        QVERIFY(!QFileInfo::exists(staging() + '/' + hub::pinRecordName()));
        QVERIFY(!QFileInfo::exists(staging() + '/' + weights));
        if (lie == u"size")
            QCOMPARE(first->status(), 416);

        serveFixture(); // the hub mended
        const int listsBefore = treeRequests();
        const auto error = download(spec(m_fixture.names()));
        QVERIFY2(!error, qPrintable(describeError(error)));
        // The log was not cleared, so the count is compared with the one before. Exactly one more
        // list shows that the hub was asked afresh.
        QCOMPARE(treeRequests(), listsBefore + 1);
        QCOMPARE(readAll(destination() + '/' + weights), m_fixture.weights);
    }

    // An installed set whose record is wrong is downloaded again from the hub's list, not the record's.
    void wrongInstalledRecordGivesWayToTheHub()
    {
        // The installed folder holds a correct config.json and a record with a false digest for
        // the weights, which are missing. Fetching them by that record could not succeed, so the
        // hub's list has to replace it.
        QVERIFY(QDir().mkpath(destination()));
        QFile kept(destination() + "/config.json");
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write(m_fixture.config);
        kept.close();
        hub::writePinRecord(destination(),
                            {"org/repo",
                             kRevision,
                             kRevision,
                             {{"config.json", m_fixture.config.size(), {}, gitBlobId(m_fixture.config)},
                              {"weights/model.bin", m_fixture.weights.size(), sha256("not the weights"), {}},
                              {m_fixture.spacedPath, m_fixture.spaced.size(), {}, gitBlobId(m_fixture.spaced)}}});
        const auto error = download(spec(m_fixture.names()));
        QVERIFY2(!error, qPrintable(describeError(error)));
        QCOMPARE(treeRequests(), 1);
        QCOMPARE(readAll(destination() + "/weights/model.bin"), m_fixture.weights);
        QCOMPARE(hub::readPinRecord(destination())->files.value(1).sha256, sha256(m_fixture.weights));
    }

    // A list claiming more than the disk holds is refused before the first byte, saying how much is
    // needed, and leaves nothing behind; a later list that fits installs. Bytes already staged count
    // as fetched: a set that only fits with them is not refused.
    void freeSpaceIsCheckedUpFront_data()
    {
        QTest::addColumn<bool>("staged");
        QTest::addRow("whole set larger than the free space") << false;
        QTest::addRow("what is left to fetch fits") << true;
    }
    void freeSpaceIsCheckedUpFront()
    {
        QFETCH(bool, staged);
        // Read from the test's own folder, because the downloader writes to that file system. The
        // staged case is built around this figure.
        const qint64 free = QStorageInfo(m_work->path()).bytesAvailable();
        QVERIFY(free > 0);
        // Staged: the file claims 32 MB more than is free, all but 1 MB of it already on disk (sparse).
        const qint64 claimed = staged ? free + 32'000'000 : 1'000'000'000'000'000;
        // Changes the claimed size alone. Unstaged it is 10^15 bytes, more than a disk here would
        // hold. A double stores it exactly, being below 2^53.
        patchListing("weights/model.bin", [claimed](QJsonObject &entry) {
            QJsonObject lfs = entry.value("lfs").toObject();
            lfs["size"] = double(claimed);
            entry["lfs"] = lfs;
            entry["size"] = double(claimed);
        });
        if (staged) {
            QVERIFY(QDir().mkpath(staging() + "/weights"));
            QFile part(staging() + "/weights/model.bin");
            QVERIFY(part.open(QIODevice::WriteOnly));
            // Resizing gives the file its length without using disk space. About 1 MB is then left
            // to fetch, while the whole claimed size is larger than the free space, so the check
            // passes only if staged bytes are deducted.
            QVERIFY(part.resize(claimed - 1'000'000));
            part.close();
        }
        const auto error = download(spec(m_fixture.names()));
        const auto failure = downloadError(error);
        QVERIFY2(failure, qPrintable(describeError(error)));
        if (staged) {
            // Past the check: the hub was asked for the rest of the file (which it does not have).
            QVERIFY2(failure->kind() != Kind::insufficientSpace, failure->what());
            QVERIFY(!m_server.fileRequests().isEmpty());
            return;
        }
        QCOMPARE(int(failure->kind()), int(Kind::insufficientSpace));
        // The sum covers the whole set: 10^15 + 300 + 1,500 bytes. The margin comes on top, and
        // the 1020000.1 GB in the message below shows it to be about 20,000 GB, or two percent, at
        // this size.
        const qint64 needed = claimed + m_fixture.config.size() + m_fixture.spaced.size();
        QCOMPARE(failure->expected(), needed + Downloader::spaceMargin(needed));
        QVERIFY(failure->got() < failure->expected());
        QVERIFY2(QString::fromUtf8(failure->what())
                     .startsWith("Not enough disk space: the download needs 1020000.1 GB and "),
                 failure->what());
        QVERIFY(m_server.fileRequests().isEmpty());
        // Not even the list remains staged. A kept one would make the retry below fail on the same
        // false size.
        QVERIFY(!QFileInfo::exists(staging()));
        QVERIFY(!QFileInfo::exists(destination()));

        serveFixture();
        const auto retried = download(spec(m_fixture.names()));
        QVERIFY2(!retried, qPrintable(describeError(retried)));
    }

    // A disk that fills after the check, while a small file sits in the file's own buffer (written
    // only at the flush), is named a full disk like any other write, and the partial file and the
    // staged list go.
    void diskFillingAtTheFlushIsAFullDisk()
    {
        // Staging and destination both lie in this folder, so a small file system mounted on it
        // can be filled without touching the real disk.
        const QString models = m_work->path() + "/models";
        QVERIFY(QDir().mkpath(models));
        // Room for the check's margin (64 MiB and a little), then filled before the first byte.
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=66m", "tmpfs", models}) != 0)
            QSKIP("no tmpfs can be mounted here");
        // Runs on each way out, including the early return of a failed check. The lazy option
        // detaches the mount even if a file on it is still open, so that the work folder can be
        // removed afterwards.
        const auto unmount = qScopeGuard([models] { QProcess::execute("umount", {"-l", models}); });
        const QString filler = models + "/filler";
        // The callback may run on another thread than the checks below. The exchange also makes
        // sure that the disk is filled just once.
        std::atomic<bool> filled = false;
        auto fill = [&filler, &filled](std::optional<double> fraction) {
            // Reports without a fraction belong to the time when the list is fetched. Filling the
            // disk then would trip the check up front and not the write this test is about.
            if (!fraction || filled.exchange(true))
                return;
            QFile out(filler);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
                return;
            const QByteArray block(64 * 1024, 'x');
            // Goes on until a write is cut short. The file is unbuffered, so that happens when the
            // disk is full and not later at a flush.
            while (out.write(block) == block.size()) { }
        };
        Downloader downloader(session(), 1024);
        const auto error = failureOf(downloader.download(spec(m_fixture.files().mid(0, 1)), destination(), fill));
        QVERIFY(filled);
        const auto failure = downloadError(error);
        QVERIFY2(failure, qPrintable(describeError(error)));
        QCOMPARE(int(failure->kind()), int(Kind::insufficientSpace));
        QVERIFY(!QFileInfo::exists(staging() + "/config.json"));
        QVERIFY(!QFileInfo::exists(staging() + '/' + hub::pinRecordName()));
        QVERIFY(!QFileInfo::exists(destination()));
    }

    // A body that trickles slower than the minimum rate fails as timed out within the window, and
    // what arrived stays staged for the next attempt to continue.
    void tricklingBodyFailsWithinTheWindow()
    {
        // One piece every 50 ms leaves room for about twelve in the 600 ms window. The whole file
        // has 300 bytes, far under the 64 KiB minimum, so the attempt must fail when the window
        // closes with the body unfinished.
        m_server.routes[m_server.pathOf("config.json")].dripEveryMs = 50;
        Downloader::Session slow = session();
        slow.rateWindow = 600ms;
        slow.minimumBytes = 64 * 1024;
        Downloader downloader(slow, 1024);
        QElapsedTimer clock;
        clock.start();
        const auto error = failureOf(downloader.download(spec(m_fixture.files().mid(0, 1)), destination(), {}));
        const auto failure = as<Downloader::NetworkError>(error);
        QVERIFY2(failure, qPrintable(describeError(error)));
        QCOMPARE(failure->code(), int(QNetworkReply::TimeoutError));
        QVERIFY2(QString::fromUtf8(failure->what()).contains("too slow"), failure->what());
        QVERIFY(clock.elapsed() < 5000);
        // Between 1 and 299 bytes must have been kept. The exact number depends on timing and is
        // used below as the start of the resumed range.
        const qint64 kept = QFileInfo(staging() + "/config.json").size();
        QVERIFY2(kept > 0 && kept < m_fixture.config.size(), qPrintable(QString::number(kept)));

        m_server.routes[m_server.pathOf("config.json")].dripEveryMs = 0;
        m_server.seen.clear();
        const auto resumed = download(spec(m_fixture.files().mid(0, 1)));
        QVERIFY2(!resumed, qPrintable(describeError(resumed)));
        // value(0) gives an empty entry when nothing was asked, so a missing request fails the
        // comparison and does not read past the end of the list.
        QCOMPARE(m_server.requestsFor("config.json").value(0).range, "bytes=" + QByteArray::number(kept) + "-");
    }

    // A failed attempt does not touch the record it resumed from, so an abandoned folder ages; a
    // pinned commit's file that the hub answers 404 for is no reason to ask the hub anew.
    void failedAttemptLeavesTheStagedRecordUntouched()
    {
        // The hub's list still names the weights but the storage host answers 404. This fails the
        // attempt without proving the list wrong, so the record stays.
        m_server.routes.remove(m_server.contentPathOf("weights/model.bin"));
        QVERIFY(downloadError(download(spec(m_fixture.names()))));
        const QString record = staging() + '/' + hub::pinRecordName();
        QVERIFY(QFileInfo::exists(record));
        // Twenty days is older than the 14 that the reaper tests use as the limit. If failing
        // attempts renewed this time, a folder that keeps failing would never grow old.
        const QDateTime old = QDateTime::currentDateTime().addDays(-20);
        QVERIFY(setModified(record, old));
        QVERIFY(downloadError(download(spec(m_fixture.names()))));
        QCOMPARE(QFileInfo(record).lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch());
    }

    void emptyFileListInstallsEmptyFolder()
    {
        // With no files the total is zero bytes and there is nothing to divide by, so each report
        // stays indeterminate. At least one must still come.
        QList<std::optional<double>> reports;
        const auto error = download(spec({}), &reports);
        QVERIFY2(!error, qPrintable(describeError(error)));
        QVERIFY(QFileInfo(destination()).isDir());
        QVERIFY(filesBelow(destination()).isEmpty());
        QVERIFY(!reports.isEmpty());
        for (const auto &report : reports)
            QVERIFY(!report);
    }

    void emptyFileAddsNothingToTheTotal()
    {
        serveFixture({{"empty.txt", QByteArray()}});
        QList<std::optional<double>> reports;
        // Size 0 and the digest of no bytes are real values here, unlike nullopt. The file must be
        // created although it adds nothing to the total, which again leaves the reports without a
        // fraction.
        const auto error = download(spec({{"empty.txt", 0, sha256(QByteArray())}}), &reports);
        QVERIFY2(!error, qPrintable(describeError(error)));
        QVERIFY(QFileInfo(destination() + "/empty.txt").isFile());
        for (const auto &report : reports)
            QVERIFY(!report);
    }

    void fileURLEncodesThePath()
    {
        const auto url = Downloader::fileURL(spec({}), QStringLiteral("Decoder.mlmodelc/model.mil"));
        QCOMPARE(url.toString(), m_server.base() + "/org/repo/resolve/" + kRevision + "/Decoder.mlmodelc/model.mil");
        const auto spaced = Downloader::fileURL(spec({}), m_fixture.spacedPath);
        // The space becomes %20 and the plus sign stays, since in a path it stands for itself. The
        // slash between folder and file must not be encoded.
        QVERIFY(spaced.toString(QUrl::FullyEncoded).endsWith("/dir%20with%20space/a+b.txt"));
        // A base that is no address has to throw and not yield a relative URL. The check for HTTPS
        // below throws the same type.
        QVERIFY_THROWS_EXCEPTION(Downloader::DownloadError,
                                 Downloader::fileURL({"not a url", "r", kRevision, {}}, "x"));
        QVERIFY_THROWS_EXCEPTION(Downloader::DownloadError, Downloader::requireHTTPS(QUrl("http://x/y"), "y"));
        Downloader::requireHTTPS(QUrl("HTTPS://x/y"), "y"); // scheme case does not matter
    }

    void reaper_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("active"); // comma-separated revisions
        QTest::addColumn<int>("ageDays"); // of the newest file inside
        QTest::addColumn<int>("extraMs"); // added to that age
        QTest::addColumn<bool>("removed");

        const QString prefix = Downloader::stagingPrefix;
        QTest::addRow("inactive revision, new") << prefix + "aaa"
                                                << "bbb" << 0 << 0 << true;
        QTest::addRow("no active revisions at all") << prefix + "aaa"
                                                    << "" << 0 << 0 << true;
        // For an active revision the age decides. The rows around 14 days fix the edge: exactly 14
        // days is kept and half a second more is removed, so the comparison is strict and must not
        // round to seconds.
        QTest::addRow("active revision, young") << prefix + "aaa"
                                                << "aaa" << 3 << 0 << false;
        QTest::addRow("active revision, 15 days") << prefix + "aaa"
                                                  << "aaa" << 15 << 0 << true;
        QTest::addRow("active revision, exactly 14 days") << prefix + "aaa"
                                                          << "aaa" << 14 << 0 << false;
        QTest::addRow("active revision, 14 days and half a second") << prefix + "aaa"
                                                                    << "aaa" << 14 << 500 << true;
        // Names the reaper must leave alone at any age: the bare prefix, which names no revision,
        // a cache folder of another kind, and a staging folder that is not this downloader's.
        QTest::addRow("prefix alone") << prefix << "" << 30 << 0 << false;
        QTest::addRow("other name") << "models--org--repo"
                                    << "" << 30 << 0 << false;
        QTest::addRow("other staging-like name") << ".quorvel-staging-other-aaa"
                                                 << "" << 30 << 0 << false;
    }
    void reaper()
    {
        QFETCH(QString, name);
        QFETCH(QString, active);
        QFETCH(int, ageDays);
        QFETCH(int, extraMs);
        QFETCH(bool, removed);

        // Whole seconds, as the files' times are set below.
        const QDateTime then =
            QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC).addDays(-ageDays);
        // Computed from the files' time and not read from the clock, so the age is exact to the
        // millisecond and the 14 day rows do not depend on how fast the test runs.
        const QDateTime now = then.addDays(ageDays).addMSecs(extraMs);
        const QString root = m_work->path();
        const QString folder = root + '/' + name;
        QVERIFY(QDir().mkpath(folder + "/sub"));
        for (const QString &file : {folder + "/sub/model.bin", folder + "/a.json"}) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
            f.close();
            QVERIFY(setModified(file, then));
        }
        // Done after the files, because creating a file updates the time of its folder. Left new,
        // a folder's own time could hide the age of its content.
        for (const QString &dir : {folder + "/sub", folder})
            QVERIFY(setModified(dir, then));
        QSet<QString> revisions;
        // Skipping empty parts turns an empty string into an empty set and not into a set holding
        // an empty revision.
        for (const QString &r : active.split(',', Qt::SkipEmptyParts))
            revisions.insert(r);

        // The limit is given in seconds: 14 * 86,400 = 1,209,600. The return value counts the
        // folders removed.
        const int count = Downloader::reapStagingDirectories(root, revisions, now, 14 * 86400);
        QCOMPARE(count, removed ? 1 : 0);
        QCOMPARE(QFileInfo::exists(folder), !removed);
    }

    void reaperUsesTheNewestFileInside()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QString folder = m_work->path() + '/' + Downloader::stagingPrefix + "aaa";
        QVERIFY(QDir().mkpath(folder));
        QFile fresh(folder + "/fresh.bin");
        QVERIFY(fresh.open(QIODevice::WriteOnly));
        fresh.close();
        // The folder itself is made 30 days old after the file was created, since creating it
        // would have renewed the folder's time. Only the new file inside can now save the folder.
        QVERIFY(setModified(folder, now.addDays(-30)));
        QCOMPARE(Downloader::reapStagingDirectories(m_work->path(), {"aaa"}, now, 14 * 86400), 0);
        // A root that does not exist is nothing to clean and gives 0, as on a machine that has not
        // downloaded anything yet.
        QCOMPARE(Downloader::reapStagingDirectories(m_work->path() + "/missing", {}, now, 0), 0);
    }

    // Quitting ends a download that waits on the hub, so its thread does not outlive the process's
    // libraries, and a download asked for afterwards does not start. Last: quitting is for good.
    void quittingEndsDownloadsUnderWay()
    {
        m_server.routes[m_server.pathOf("config.json")].endlessHead = true;
        // Stays empty if the timer never fires, which the comparison below tells apart from a stop
        // that did not finish in time.
        std::optional<bool> stopped;
        QElapsedTimer clock;
        clock.start();
        // A timer needs this thread's event loop, which runs while download() waits. After 300 ms
        // the download hangs in the endless answer head, and the stop must end it within 5 s to
        // return true.
        QTimer::singleShot(300ms, [&stopped] { stopped = Downloader::stopAllAndWait(5s); });
        const auto error = download(spec(m_fixture.files().mid(0, 1)));
        QCOMPARE(stopped, std::optional<bool>(true));
        QVERIFY2(isCancellationError(error), qPrintable(describeError(error)));
        QVERIFY(clock.elapsed() < 5000); // well before the 10 s request time-out

        // The endless route is still in place, so a download that did start would hang until a
        // time-out. A cancellation shows that it was turned away.
        QVERIFY(isCancellationError(download(spec(m_fixture.files().mid(0, 1)))));
        QVERIFY(!QFileInfo::exists(destination()));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The generated moc file is
// included below because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestPinnedModelDownloader)
#include "tst_pinnedmodeldownloader.moc"
