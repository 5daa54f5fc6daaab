/*
 * Drives ParakeetTranscriber through loading, recovery from damaged copies, transcription and
 * unloading, with a scripted toolkit in place of the real speech engine. A load fetches the pinned
 * files if the set is incomplete, then goes through the toolkit's download, check and load, loads
 * the recogniser and warms it up. Tests script errors on the shared toolkit before calling
 * loadModels() and read its call counters afterwards. Two tests run the pinned fetch against a
 * loopback TLS server. Toolkit and folder are made anew for every test row, so no counter or file
 * carries over.
 */
#include "LoopbackHubServer.h"
#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/ParakeetTranscriber.h"
#include "SharedCore/model/DownloadProgressFormatter.h"
#include "platform/inference/InferenceError.h"
#include "platform/speech/ScriptedSpeechToolkit.h"
#include "support/Async.h"
#include "tests/shared/TestTasks.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;
using namespace quorvel::speech;
using namespace std::chrono_literals;

// Lets these list types travel as test data columns. The macro has to stand at global scope, which
// is why the names are fully qualified.
Q_DECLARE_METATYPE(QList<quorvel::speech::TokenTiming>)
Q_DECLARE_METATYPE(QList<quorvel::TimedWord>)

namespace {
// Text and times are the parts the word tests vary; the remaining two fields are the same for
// every token.
TokenTiming token(const QString &text, double start, double end)
{
    return {text, 0, start, end, 1.0f};
}

// Collects progress reports in order of arrival. Appending is locked, so a report may come from
// another thread; the tests read the list once the reporting call has finished.
struct Reports {
    QMutex mutex;
    QList<std::pair<QString, std::optional<double>>> calls;
    // The returned function keeps a pointer to this object, so the object must outlive every call
    // to it.
    ParakeetTranscriber::ProgressReporter reporter()
    {
        return [this](const QString &text, std::optional<double> fraction) {
            QMutexLocker lock(&mutex);
            calls.append({text, fraction});
        };
    }
};

std::optional<DictationPipelineFailure> pipelineFailure(const std::exception_ptr &error)
{
    return as<DictationPipelineFailure>(error);
}
} // namespace

class TestParakeetTranscriber : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Shared with the transcriber under test, so a test can change the script or read the counters
    // while the transcriber is using it.
    std::shared_ptr<ScriptedSpeechToolkit> m_toolkit;

    // The completeness answer is fixed and ignores the path: true skips the pinned fetch, false
    // forces it. Tests that really install files replace it with a check on disk.
    std::shared_ptr<ScriptedSpeechToolkit> toolkit(bool complete)
    {
        auto toolkit = std::make_shared<ScriptedSpeechToolkit>();
        toolkit->folder = m_dir->path() + "/Models/parakeet-tdt-0.6b-v3-coreml";
        toolkit->complete = [complete](const QString &) { return complete; };
        return toolkit;
    }

private Q_SLOTS:
    // Moves Qt's standard locations to test folders, so the user's own caches and settings are not
    // touched.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    // Qt Test calls this before each data row as well as each plain test. The folder must be made
    // first, because toolkit() reads its path.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_toolkit = toolkit(true);
    }

    // A token that begins with the word marker or a space opens a new word, and others extend the
    // current one. A word starts with its first token that has text and ends with its last.
    void timedWords_data()
    {
        QTest::addColumn<QList<TokenTiming>>("tokens");
        QTest::addColumn<QList<TimedWord>>("words");

        // U+2581, the block character that sub-word tokenizers put in front of a word.
        const QString marker(QChar(0x2581));
        // "Hel" and "lo" join into Hello from 0.0 to 0.4. The comma has no marker, so it sticks to
        // world and moves that word's end from 0.8 to 0.9.
        QTest::addRow("sub-words and punctuation")
            << QList<TokenTiming>{token(marker + "Hel", 0.0, 0.2), token("lo", 0.2, 0.4),
                                  token(marker + "world", 0.5, 0.8), token(",", 0.8, 0.9)}
            << QList<TimedWord>{{"Hello", 0.0, 0.4}, {"world,", 0.5, 0.9}};
        // The marker alone has no text to time, so the word starts at 0.3 with "ab" and not at
        // 0.0.
        QTest::addRow("lone marker opens an empty word")
            << QList<TokenTiming>{token(marker, 0.0, 0.1), token("ab", 0.3, 0.5), token("c", 0.5, 0.6)}
            << QList<TimedWord>{{"abc", 0.3, 0.6}};
        QTest::addRow("space marker") << QList<TokenTiming>{token("a", 0, 1), token(" b", 1, 2)}
                                      << QList<TimedWord>{{"a", 0, 1}, {"b", 1, 2}};
        // The blank is skipped without closing the word, so "cd" still joins "ab" and the word
        // runs from 0 to 3, across the blank's time.
        QTest::addRow("blank does not split a word")
            << QList<TokenTiming>{token(marker + "ab", 0, 1), token("<blank>", 1, 2), token("cd", 2, 3)}
            << QList<TimedWord>{{"abcd", 0, 3}};
        // Blank, padding and empty tokens produce no word, so the result is an empty list and not
        // a list with an empty word.
        QTest::addRow("only blanks") << QList<TokenTiming>{token("<blank>", 0, 1), token("<pad>", 1, 2),
                                                           token("", 2, 3)}
                                     << QList<TimedWord>{};
        QTest::addRow("tabs trimmed, line breaks kept")
            << QList<TokenTiming>{token(marker + "\tx\n", 0, 1)} << QList<TimedWord>{{"x\n", 0, 1}};
    }
    void timedWords()
    {
        QFETCH(QList<TokenTiming>, tokens);
        QFETCH(QList<TimedWord>, words);
        QCOMPARE(ParakeetTranscriber::timedWords(tokens), words);
    }

    // The phase travels as an int column and is cast back to the enum in the test.
    void progressText_data()
    {
        using Phase = ToolkitDownloadProgress::Phase;
        QTest::addColumn<int>("phase");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("reported"); // -1: none
        // The 0.5 is dropped: while listing, a report carries text but no fraction.
        QTest::addRow("listing") << int(Phase::listing) << 0.5
                                 << "Preparing Parakeet download (≈2.5 GB, first launch only)…" << -1.0;
        // The fraction is limited to 0 to 1 before it is passed on, here 1.3 to 1.0. The text
        // shows no percentage, unlike the one the pinned fetch reports.
        QTest::addRow("downloading above 1")
            << int(Phase::downloading) << 1.3 << "Downloading the speech model… (≈2.5 GB, first launch only)" << 1.0;
        QTest::addRow("downloading below 0")
            << int(Phase::downloading) << -0.1 << "Downloading the speech model… (≈2.5 GB, first launch only)" << 0.0;
        QTest::addRow("compiling") << int(Phase::compiling) << 0.25 << "Optimizing Parakeet for this computer…"
                                   << 0.25;
    }
    void progressText()
    {
        QFETCH(int, phase);
        QFETCH(double, fraction);
        QFETCH(QString, text);
        QFETCH(double, reported);
        Reports reports;
        ToolkitDownloadProgress report;
        report.phase = ToolkitDownloadProgress::Phase(phase);
        report.fractionCompleted = fraction;
        ParakeetTranscriber::progressText(report, reports.reporter());
        // One toolkit report must lead to exactly one call of the reporter.
        QCOMPARE(reports.calls.size(), 1);
        QCOMPARE(reports.calls[0].first, text);
        QCOMPARE(reports.calls[0].second.value_or(-1.0), reported);
    }

    // With a complete copy the pinned fetch is skipped, but the toolkit's own download step is
    // still called once.
    void loadWithCompleteCacheThenNoOp()
    {
        // The layer count must travel from the toolkit to the transcriber and into the decoder
        // state used for the warm-up.
        m_toolkit->decoderLayers = 3;
        ParakeetTranscriber transcriber(m_toolkit);
        Reports reports;
        transcriber.setProgressReporter(reports.reporter());
        runTask(transcriber.loadModels());
        QVERIFY(transcriber.isLoaded());
        QCOMPARE(transcriber.decoderLayers(), 3);
        QVERIFY(!QFileInfo::exists(m_dir->path() + "/Models")); // nothing fetched
        QCOMPARE(m_toolkit->downloadCalls, 1);
        QCOMPARE(m_toolkit->recognizerLoadCalls, 1);
        // Warm-up: one second of silence with a state of the recogniser's layer count.
        QCOMPARE(m_toolkit->recognizeCalls, 1);
        QCOMPARE(m_toolkit->recognizedSamples[0], std::vector<float>(16000, 0.0f));
        QCOMPARE(m_toolkit->decoderStateLayers, QList<int>{3});
        // The warm-up passes no language to the recogniser.
        QVERIFY(!m_toolkit->languages[0]);

        // Loading again must return early: no second download, no second warm-up. The complete set
        // also means neither load has reported any progress.
        runTask(transcriber.loadModels());
        QCOMPARE(m_toolkit->downloadCalls, 1);
        QCOMPARE(m_toolkit->recognizeCalls, 1);
        QVERIFY(reports.calls.isEmpty());
    }

    void failedPrefetchFailsTheLoad()
    {
        // No hub answers: the verified fetch fails and nothing unverified is fetched in its place.
        m_toolkit = toolkit(false);
        ParakeetTranscriber transcriber(m_toolkit);
        const auto error = failureOf(transcriber.loadModels());
        const auto failure = as<DictationPipelineFailure>(error);
        QVERIFY2(failure, qPrintable(describeError(error)));
        QCOMPARE(failure->code(), DictationPipelineError::parakeetModelDownloadFailed);
        QVERIFY(!transcriber.isLoaded());
        // The toolkit's own download would be the unverified way round, so it must not be reached
        // once the pinned fetch has failed.
        QCOMPARE(m_toolkit->downloadCalls, 0);
    }

    // A failed setup says why (for a hub out of reach: that no model is here, and where one can be
    // put), and Retry (a new load) fetches again from the mended hub.
    void failedSetupNamesItsCause_data()
    {
        // The fault picks what is broken before the load. The text is just the start of the
        // message, because some endings depend on the machine, such as the cache location or the
        // free space.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("text");
        const QString prefix = QStringLiteral("Couldn't set up speech recognition — ");
        QTest::addRow("no hub") << "no hub"
                                << prefix + "no speech model is on this computer and the model hub can't be "
                                            "reached. Check your connection and click Retry. Without a network, put "
                                            "the model (≈2.5 GB) in the model hub's cache, ";
        QTest::addRow("damaged download")
            << "digest"
            << prefix + "the downloaded model was damaged (model.bin) and has been removed. Click Retry to download it "
                        "again.";
        QTest::addRow("file missing on the hub")
            << "404" << prefix + "the model hub answered HTTP 404 for model.bin. Try again later.";
        QTest::addRow("certificate not trusted")
            << "certificate"
            << prefix + "the secure connection to 127.0.0.1 was refused: its certificate is not trusted.";
        QTest::addRow("disk too small") << "space" << prefix + "there isn't enough disk space: the download needs ";
    }
    // Publishes a good set, breaks one thing, expects the load to fail with the matching message,
    // then mends the hub and loads again with the same transcriber.
    void failedSetupNamesItsCause()
    {
        QFETCH(QString, fault);
        QFETCH(QString, text);
        QTemporaryDir certificates;
        LoopbackHubServer server;
        QSslConfiguration tls;
        QVERIFY(startWithTestAuthority(server, certificates.path(), tls));
        const QByteArray model = pattern(6000, 5);
        ParakeetTranscriber::PinnedSource source;
        source.manifest.repo = "org/repo";
        source.manifest.revision = kRevision;
        // The manifest gives neither size nor digest, so both come from the hub's listing. That is
        // what lets the faults below work by altering the listing or the content behind it.
        source.manifest.entries = {{"model.bin", std::nullopt, std::nullopt}};
        source.session = PinnedModelDownloader::Session{10s, std::nullopt, tls};
        // Clearing the routes first undoes any fault, so the same call serves for the first setup
        // and for mending the hub.
        const auto publish = [&] {
            server.routes.clear();
            server.publish("org/repo", kRevision, {{"model.bin", model, true}});
        };
        publish();
        // A reference into the routes, usable only until publish() clears them.
        QByteArray &listing = server.routes[LoopbackHubServer::treePathOf("org/repo", kRevision)].body;
        // The digest case flips one bit of the content after the listing was made, so the two no
        // longer agree. The certificate case swaps in the default TLS settings, which do not know
        // the test authority. The space case changes the listed size from 6000 to 10^15 bytes.
        if (fault == u"no hub")
            server.close();
        else if (fault == u"digest")
            server.routes[server.contentPathOf("model.bin")].body[10] ^= 1;
        else if (fault == u"404")
            server.routes.remove(server.contentPathOf("model.bin"));
        else if (fault == u"certificate")
            source.session->tls = QSslConfiguration::defaultConfiguration();
        else if (fault == u"space")
            listing.replace(QByteArray::number(model.size()), "1000000000000000");

        m_toolkit = toolkit(false);
        m_toolkit->baseURL = server.base();
        // Looks at the disk, so the set is incomplete for the first load and becomes complete once
        // model.bin has been installed.
        m_toolkit->complete = [](const QString &path) { return QFileInfo::exists(path + "/model.bin"); };
        // Built after the fault is applied, because the certificate case edits the source.
        ParakeetTranscriber transcriber(m_toolkit, source);
        const auto error = failureOf(transcriber.loadModels());
        const auto failure = as<DictationPipelineFailure>(error);
        QVERIFY2(failure, qPrintable(describeError(error)));
        QCOMPARE(failure->code(), DictationPipelineError::parakeetModelDownloadFailed);
        QVERIFY2(failure->description().startsWith(text), qPrintable(failure->description()));
        // The amount of free space in the middle of the message differs between machines, so its
        // two ends are checked separately.
        if (fault == u"space")
            QVERIFY2(failure->description().endsWith(" is free. Free some space, then click Retry."),
                     qPrintable(failure->description()));
        QVERIFY(!transcriber.isLoaded());

        // Publishing again cannot mend these two: the server is closed, or the transcriber still
        // has TLS settings that refuse it.
        if (fault == u"no hub" || fault == u"certificate")
            return;
        publish(); // the hub mended: Retry installs
        runTask(transcriber.loadModels());
        QVERIFY(transcriber.isLoaded());
        QVERIFY(QFileInfo::exists(m_toolkit->folder + "/model.bin"));
    }

    // A successful pinned fetch from start to end: an incomplete set is downloaded into the
    // toolkit's folder, progress is reported up to 100%, and a later transcriber reuses the files.
    void pinnedPrefetchInstallsTheSet()
    {
        QTemporaryDir certificates;
        LoopbackHubServer server;
        QSslConfiguration tls;
        QVERIFY(startWithTestAuthority(server, certificates.path(), tls));

        const QByteArray vocab = pattern(4000, 7);
        ParakeetTranscriber::PinnedSource source;
        source.manifest.repo = "org/repo";
        source.manifest.revision = kRevision;
        source.manifest.entries = {{"parakeet_vocab.json", std::nullopt, std::nullopt}};
        source.manifest.totalBytes = vocab.size();
        source.session = PinnedModelDownloader::Session{10s, std::nullopt, tls};
        // README.md is on the hub but not in the manifest, so it must not be fetched; the single
        // file request counted below shows that.
        server.publish("org/repo", kRevision, {{"parakeet_vocab.json", vocab}, {"README.md", "# set"}});

        m_toolkit = toolkit(false);
        m_toolkit->baseURL = server.base();
        const QString folder = m_toolkit->folder;
        // Answers from the disk, so the file installed by the first transcriber makes the set
        // complete for the second.
        m_toolkit->complete = [](const QString &path) { return QFileInfo::exists(path + "/parakeet_vocab.json"); };
        ParakeetTranscriber transcriber(m_toolkit, source);
        Reports reports;
        transcriber.setProgressReporter(reports.reporter());
        runTask(transcriber.loadModels());

        QVERIFY(transcriber.isLoaded());
        QVERIFY(QFileInfo::exists(folder + "/parakeet_vocab.json"));
        QCOMPARE(server.fileRequests().size(), 1);
        QVERIFY(!reports.calls.isEmpty());
        // The final report must carry the full fraction in both forms, as "100% " in the text and
        // as the value 1.0.
        QCOMPARE(reports.calls.last(),
                 std::make_pair(DownloadProgressFormatter::speechModelProgressText(1.0), std::optional<double>(1.0)));
        // A second transcriber finds the set complete and asks the hub for nothing.
        ParakeetTranscriber again(m_toolkit, source);
        const auto asked = server.seen.size();
        runTask(again.loadModels());
        QCOMPARE(server.seen.size(), asked);
    }

    // Cancelling has to come out as a cancellation at each of these stages and not be wrapped as a
    // failed download, which would show the user an error.
    void cancellation_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addRow("pinned download") << "prefetch";
        QTest::addRow("toolkit download") << "download";
        QTest::addRow("toolkit load") << "load";
    }
    void cancellation()
    {
        QFETCH(QString, where);
        // Just the first row needs an incomplete set, so that the load enters the pinned fetch;
        // the others skip it and meet the scripted error in the toolkit.
        m_toolkit = toolkit(where != u"prefetch");
        std::stop_source stopper;
        // Stop is requested before the load begins, so the outcome does not depend on timing.
        if (where == u"prefetch")
            stopper.request_stop();
        else if (where == u"download")
            m_toolkit->downloadError = std::make_exception_ptr(CancellationError());
        else
            m_toolkit->loadError = std::make_exception_ptr(CancellationError());
        ParakeetTranscriber transcriber(m_toolkit);
        const auto error = failureOf(transcriber.loadModels(stopper.get_token()));
        QVERIFY2(isCancellationError(error), qPrintable(describeError(error)));
        QVERIFY(!transcriber.isLoaded());
        if (where == u"prefetch")
            QCOMPARE(m_toolkit->downloadCalls, 0);
    }

    // A failure in the toolkit's download or load step is reported as a download failure. Just the
    // recogniser step has a code of its own.
    void loadFailures_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("code");
        QTest::addRow("toolkit download") << "download" << int(DictationPipelineError::parakeetModelDownloadFailed);
        QTest::addRow("toolkit load") << "load" << int(DictationPipelineError::parakeetModelDownloadFailed);
        QTest::addRow("recogniser load") << "recognizer" << int(DictationPipelineError::parakeetModelLoadFailed);
    }
    void loadFailures()
    {
        QFETCH(QString, where);
        QFETCH(int, code);
        const auto cause = std::make_exception_ptr(std::runtime_error("disk on fire"));
        if (where == u"download")
            m_toolkit->downloadError = cause;
        else if (where == u"load")
            m_toolkit->loadError = cause;
        else
            m_toolkit->recognizerLoadError = cause;
        ParakeetTranscriber transcriber(m_toolkit);
        const auto failure = pipelineFailure(failureOf(transcriber.loadModels()));
        QVERIFY(failure);
        QCOMPARE(int(failure->code()), code);
        // The wrapped failure must keep the original error, so its message is still available for
        // diagnosis.
        QCOMPARE(describeError(failure->underlyingError()), QStringLiteral("disk on fire"));
        QVERIFY(!transcriber.isLoaded());
    }

    // A copy that fails its check or loads as damaged is set aside and the set fetched again,
    // at most three times; any other failure of the load is no reason to.
    void damagedCopyIsSetAside_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<int>("loadCalls");
        QTest::addColumn<int>("setAside"); // set aside through the toolkit after a load
        // The check runs before the load, so the copy is rejected without a load call: one load in
        // total, and no set-aside requested after a load.
        QTest::addRow("fails its check once") << "check" << true << 1 << 0;
        QTest::addRow("damaged file, once") << "malformed" << true << 2 << 1;
        QTest::addRow("missing tensor, once") << "tensor" << true << 2 << 1;
        // Three loads are tried and the copy is set aside after each, the last included, before
        // the load gives up.
        QTest::addRow("damaged every time") << "always" << false << 3 << 3;
        // The request is made once and refused. Without a new copy another try would meet the same
        // damage, so the load stops there.
        QTest::addRow("cannot be set aside") << "stuck" << false << 1 << 1;
        // Too little memory says nothing about the file, so the copy is kept and not loaded again.
        QTest::addRow("over the memory limit") << "memory" << false << 1 << 0;
    }
    void damagedCopyIsSetAside()
    {
        QFETCH(QString, fault);
        QFETCH(bool, loads);
        QFETCH(int, loadCalls);
        QFETCH(int, setAside);
        using inference::InferenceError;
        using Code = inference::InferenceErrorCode;
        const auto damaged = std::make_exception_ptr(InferenceError(Code::malformedFile, QStringLiteral("cut short")));
        if (fault == u"check")
            m_toolkit->verifyErrors = {std::make_exception_ptr(DamagedModelError("the stored weights do not match"))};
        else if (fault == u"tensor")
            m_toolkit->loadError = std::make_exception_ptr(InferenceError(Code::missingTensor, QStringLiteral("x")));
        else if (fault == u"memory")
            m_toolkit->loadError = std::make_exception_ptr(InferenceError(Code::memoryLimit, QStringLiteral("x")));
        else
            m_toolkit->loadError = damaged;
        // The whole chain of comparisons is the condition: -1 makes the load error repeat on every
        // call, 1 makes it happen once. The check row sets no load error, so the value does not
        // matter there.
        m_toolkit->loadErrorTimes = fault == u"always" || fault == u"stuck" || fault == u"memory" ? -1 : 1;
        m_toolkit->setsAside = fault != u"stuck";
        ParakeetTranscriber transcriber(m_toolkit);
        const auto error = failureOf(transcriber.loadModels());
        QCOMPARE(transcriber.isLoaded(), loads);
        // Success and an empty error must go together: a load may neither fail silently nor report
        // an error after loading.
        QCOMPARE(!error, loads);
        QCOMPARE(m_toolkit->loadCalls, loadCalls);
        QCOMPARE(m_toolkit->setAsideFolders.size(), setAside);
        if (setAside > 0)
            QCOMPARE(m_toolkit->setAsideFolders.first(), m_toolkit->folder);
        if (fault == u"always") {
            // Says which copy was set aside and why, not the connection.
            const QString text = describeError(error);
            QVERIFY2(text.contains("damaged: cut short") && text.contains("no longer uses that copy") &&
                         !text.contains("connection"),
                     qPrintable(text));
        }
    }

    // A set aside copy (now, or by an earlier launch) is named when fetching another then fails.
    void failureAfterASetAsideNamesIt_data()
    {
        QTest::addColumn<bool>("earlier");
        QTest::addRow("set aside by this load") << false;
        QTest::addRow("set aside by an earlier launch") << true;
    }
    void failureAfterASetAsideNamesIt()
    {
        QFETCH(bool, earlier);
        // An earlier launch leaves its notice on the toolkit. In the other row the notice has to
        // come from the check failing during this load.
        if (earlier)
            m_toolkit->setAsideCopy = QStringLiteral("The hub cache's copy was found damaged.");
        else
            m_toolkit->verifyErrors = {std::make_exception_ptr(DamagedModelError("The stored weights do not match."))};
        // Fetching another copy fails (here: the toolkit's own download, after this load's first pass).
        m_toolkit->downloadError = std::make_exception_ptr(PinnedModelDownloader::NetworkError(
            QNetworkReply::ConnectionRefusedError, QStringLiteral("refused"), QStringLiteral("hub"), true));
        // Counts download calls from 1. For damage found in this load the first call must succeed
        // so that the check is reached, and the second, for the new copy, fails.
        m_toolkit->downloadErrorFrom = earlier ? 1 : 2;
        ParakeetTranscriber transcriber(m_toolkit);
        const auto failure = pipelineFailure(failureOf(transcriber.loadModels()));
        QVERIFY(failure);
        const QString text = QString::fromUtf8(failure->what());
        // The scripted notices begin with a capital but are expected in lower case, since they are
        // placed inside a longer sentence.
        QVERIFY2(text.contains(earlier ? "the hub cache's copy was found damaged" : "the stored weights do not match"),
                 qPrintable(text));
        QVERIFY2(text.contains("check your connection", Qt::CaseInsensitive), qPrintable(text));
        // The damage shows up in the text alone. The underlying error stays the network error, so
        // it can still be recognised as temporary.
        QVERIFY(isTransientNetworkError(failure->underlyingError()));
    }

    void warmUpFailureIsNotFatal()
    {
        // The return type is spelled out because a body that only throws would otherwise be
        // deduced as returning void.
        m_toolkit->recognition = [](const std::vector<float> &) -> RecognitionResult {
            throw std::runtime_error("first inference failed");
        };
        ParakeetTranscriber transcriber(m_toolkit);
        runTask(transcriber.loadModels());
        // The warm-up is a head start and not a test of the model, so the recogniser stays loaded
        // although its first run threw.
        QVERIFY(transcriber.isLoaded());
    }

    // Follows one transcriber through its life: refused before loading, working after it, failing
    // in the recogniser, and refused again after unloading.
    void transcribe()
    {
        ParakeetTranscriber transcriber(m_toolkit);
        // Empty input is refused as well, which shows that readiness is checked before the
        // shortcut for empty samples.
        for (const auto &samples : {std::vector<float>{}, std::vector<float>(10, 0.1f)}) {
            // The lambda turns a task with a result into the plain task passed to failureOf(). It
            // lives to the end of the full expression, so its captured references stay valid while
            // the coroutine runs.
            const auto unavailable =
                pipelineFailure(failureOf([&]() -> QCoro::Task<void> { co_await transcriber.transcribe(samples); }()));
            QVERIFY(unavailable);
            QCOMPARE(unavailable->code(), DictationPipelineError::transcriberUnavailable);
            QCOMPARE(unavailable->description(),
                     "The Parakeet transcription engine is not ready. Re-open Quorvel to retry the model load.");
        }

        runTask(transcriber.loadModels());
        // Loading has already called the recogniser for the warm-up, so later counts are compared
        // with this value and not with zero.
        const int warmUps = m_toolkit->recognizeCalls;
        // With a loaded model, empty samples give empty text without calling the recogniser.
        QCOMPARE(runTask(transcriber.transcribe(std::vector<float>{})), QString());
        QCOMPARE(m_toolkit->recognizeCalls, warmUps);

        // Spaces and line breaks around the recognised text must be removed, whereas the space
        // between the words stays.
        m_toolkit->recognition = [](const std::vector<float> &) { return RecognitionResult{" \n Hello there.\n", {}}; };
        QCOMPARE(runTask(transcriber.transcribe(std::vector<float>(10, 0.1f))), QStringLiteral("Hello there."));
        QCOMPARE(runTask(transcriber.transcribe(std::vector<float>(10, 0.1f))), QStringLiteral("Hello there."));
        QCOMPARE(m_toolkit->decoderStateLayers.size(), warmUps + 2); // a fresh state every time

        // Unlike in loadModels(), a cancellation thrown by the recogniser here is wrapped as a
        // transcription failure.
        m_toolkit->recognition = [](const std::vector<float> &) -> RecognitionResult { throw CancellationError(); };
        const auto failed = pipelineFailure(
            failureOf([&]() -> QCoro::Task<void> { co_await transcriber.transcribe(std::vector<float>(10, 0.1f)); }()));
        QVERIFY(failed);
        QCOMPARE(failed->code(), DictationPipelineError::parakeetTranscriptionFailed);

        // After unloading, even empty samples fail again, as they did before the first load.
        runTask(transcriber.unload());
        QVERIFY(!transcriber.isLoaded());
        QVERIFY(pipelineFailure(
            failureOf([&]() -> QCoro::Task<void> { co_await transcriber.transcribe(std::vector<float>{}); }())));
    }

    // Words can be absent in two ways that callers must tell apart: an empty list means the
    // timings held no words, nullopt means the recogniser gave no timings.
    void transcribeTimed()
    {
        ParakeetTranscriber transcriber(m_toolkit);
        runTask(transcriber.loadModels());
        const QString marker(QChar(0x2581));

        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        QCOMPARE(runTask(transcriber.transcribeTimed(std::vector<float>{})),
                 (TimedTranscript{QString(), QList<TimedWord>{}}));

        // Missing timings pass through as nullopt, while the text is still trimmed to "hi".
        m_toolkit->recognition = [](const std::vector<float> &) { return RecognitionResult{" hi ", std::nullopt}; };
        QCOMPARE(runTask(transcriber.transcribeTimed(std::vector<float>{0.1f})), (TimedTranscript{"hi", std::nullopt}));

        // Timings are present but hold just a blank, so the words are an empty list and not
        // nullopt.
        m_toolkit->recognition = [](const std::vector<float> &) {
            return RecognitionResult{"", QList<TokenTiming>{token("<blank>", 0, 1)}};
        };
        QCOMPARE(runTask(transcriber.transcribeTimed(std::vector<float>{0.1f})),
                 (TimedTranscript{"", QList<TimedWord>{}}));

        // The text is taken from the recogniser and the words are built from the tokens, by the
        // same joining rules as in timedWords().
        m_toolkit->recognition = [marker](const std::vector<float> &) {
            return RecognitionResult{"Hello world",
                                     QList<TokenTiming>{token(marker + "Hel", 0, 0.2), token("lo", 0.2, 0.4),
                                                        token(marker + "world", 0.5, 0.8)}};
        };
        QCOMPARE(runTask(transcriber.transcribeTimed(std::vector<float>{0.1f})),
                 (TimedTranscript{"Hello world", QList<TimedWord>{{"Hello", 0, 0.4}, {"world", 0.5, 0.8}}}));

        m_toolkit->recognition = [](const std::vector<float> &) -> RecognitionResult { throw std::runtime_error("x"); };
        // A named vector, so the samples outlive the coroutine that refers to them.
        const std::vector<float> one(1, 0.1f);
        const auto failed =
            pipelineFailure(failureOf([&]() -> QCoro::Task<void> { co_await transcriber.transcribeTimed(one); }()));
        QVERIFY(failed);
        QCOMPARE(failed->code(), DictationPipelineError::parakeetTranscriptionFailed);
    }
};

// Supplies a main() with a QCoreApplication, whose event loop the asynchronous loads and the
// loopback server rely on, without needing a display.
QTEST_GUILESS_MAIN(TestParakeetTranscriber)
#include "tst_parakeettranscriber.moc"
