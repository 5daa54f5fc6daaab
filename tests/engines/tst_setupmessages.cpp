/*
 * Builds the failures that setting up a speech model can end in and checks the two texts derived
 * from each: the long message from describeError and the short line from setupStatusLine. Small
 * lambdas in the data function wrap a low-level cause the way the pipeline would report it, and
 * each row pairs the result with its expected texts. The test function only fetches and compares,
 * so a new cause needs just a row. The failures are constructed directly, with no server or model.
 * The cache folder is put in the environment before the rows run, because the out-of-reach
 * messages quote it.
 */
#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/PinnedModelDownloader.h"
#include "platform/inference/InferenceError.h"

#include <QNetworkReply>
#include <QTest>

// Lets an exception pointer be a data column. The macro specialises a Qt template, so it has to
// stand at global scope and before the first addColumn or QFETCH of the type.
Q_DECLARE_METATYPE(std::exception_ptr)

using namespace quorvel;

namespace {
using Downloader = PinnedModelDownloader;
// Goes both into the environment and into the expected texts, so the two stay in step when it
// changes.
const QString cache = QStringLiteral("/srv/hub-cache");
const QString prefix = QStringLiteral("Couldn't set up speech recognition — ");
// Shared by the causes that have no short line of their own; among these rows only an unreachable
// hub and an interrupted download have one.
const QString setupLine = QStringLiteral("Setup didn't finish — click Retry.");

// Used for both the first model and Whisper, to show that one cause gives the same status line but
// a different long message.
std::exception_ptr refused()
{
    return std::make_exception_ptr(Downloader::NetworkError(QNetworkReply::ConnectionRefusedError,
                                                            QStringLiteral("Connection refused"),
                                                            QStringLiteral("127.0.0.1"), true));
}
} // namespace

/// The sentences a user reads when a speech model cannot be set up: one row for each cause, as
/// the main window, the first-run window and Settings show it, with the status line beside it.
class TestSetupMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before the first row. Without it the two out-of-reach messages would name
    // whatever cache folder the machine running the test uses.
    void initTestCase() { qputenv("HF_HUB_CACHE", cache.toUtf8()); }

    void eachCauseIsNamed_data()
    {
        QTest::addColumn<std::exception_ptr>("failure");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("statusLine");
        // The outer code is the same in each row that uses this, so the differences between their
        // messages can come only from the nested cause.
        const auto parakeet = [](std::exception_ptr cause) {
            return std::make_exception_ptr(
                DictationPipelineFailure(DictationPipelineError::parakeetModelDownloadFailed, std::move(cause)));
        };
        // The list and the attempt text are the same in each Whisper row and appear in none of the
        // expected messages; only the size and the cause do.
        const auto whisper = [](const QString &size, std::exception_ptr cause) {
            return std::make_exception_ptr(DictationPipelineFailure::whisperModelUnavailable(
                size, {QStringLiteral("openai_whisper-tiny")}, QStringLiteral("openai_whisper-tiny: failed"), cause));
        };
        // The code and the flag are set separately because neither decides alone: the rows below
        // pair a false flag with both an unreachable hub and an interrupted download.
        const auto network = [](int code, bool noAnswer) {
            return std::make_exception_ptr(
                Downloader::NetworkError(code, QStringLiteral("network"), QStringLiteral("hub.example"), noAnswer));
        };
        const QString unreachable =
            prefix +
            "no speech model is on this computer and the model hub can't be reached. Check your connection "
            "and click Retry. Without a network, put the model (≈2.5 GB) in the model hub's cache, " +
            cache + ", as the README says.";

        QTest::addRow("no model, hub refused the connection")
            << parakeet(refused()) << unreachable << "Couldn't reach the model hub — click Retry.";
        QTest::addRow("no model, hub's host not found") << parakeet(network(QNetworkReply::HostNotFoundError, true))
                                                        << unreachable << "Couldn't reach the model hub — click Retry.";
        // The flag is false here, yet the hub counts as out of reach: this error code is enough
        // without it.
        QTest::addRow("no model, no network at all")
            << parakeet(network(QNetworkReply::NetworkSessionFailedError, false)) << unreachable
            << "Couldn't reach the model hub — click Retry.";
        // With the flag false, a closed connection counts as a download that had begun, so the
        // text promises that Retry continues it instead of starting over.
        QTest::addRow("download cut off midway")
            << parakeet(network(QNetworkReply::RemoteHostClosedError, false))
            << prefix + "the speech model download was interrupted. Check your connection and click Retry; it goes on "
                        "where it stopped."
            << "Download interrupted — click Retry.";
        QTest::addRow("download timed out")
            << parakeet(network(QNetworkReply::TimeoutError, false))
            << prefix + "the speech model download was interrupted. Check your connection and click Retry; it goes on "
                        "where it stopped."
            << "Download interrupted — click Retry.";
        // The inference error code supplies the sentence before the colon and its detail the part
        // after it; both end up inside the parentheses.
        QTest::addRow("model on disk is damaged")
            << parakeet(std::make_exception_ptr(inference::InferenceError(
                   inference::InferenceErrorCode::malformedFile, QStringLiteral("model.safetensors is cut short"))))
            << prefix + "the speech model on this computer could not be loaded (The model file is damaged: "
                        "model.safetensors is cut short). Click Retry to set it up again."
            << setupLine;
        // The detail ends in a full stop here and the expected text has none inside the
        // parentheses: "the model 8193." becomes "the model 8193)." so that the sentence is not
        // closed twice.
        QTest::addRow("model on disk has the wrong vocabulary")
            << parakeet(std::make_exception_ptr(
                   inference::InferenceError(inference::InferenceErrorCode::invalidConfig,
                                             QStringLiteral("the vocabulary has 3 pieces, the model 8193."))))
            << prefix +
                   "the speech model on this computer could not be loaded (The model configuration is invalid: the "
                   "vocabulary has 3 pieces, the model 8193). Click Retry to set it up again."
            << setupLine;
        QTest::addRow("downloaded file failed its check")
            << parakeet(std::make_exception_ptr(Downloader::DownloadError::hashMismatch("model.safetensors")))
            << prefix + "the downloaded model was damaged (model.safetensors) and has been removed. Click Retry to "
                        "download it again."
            << setupLine;
        // Sizes are shown in decimal units: 2,500,000,000 bytes read as 2.5 GB and 100,000,000 as
        // 100 MB. Binary units would give about 2.3 and 95.
        QTest::addRow("disk too small")
            << parakeet(std::make_exception_ptr(
                   Downloader::DownloadError::insufficientSpace("model.safetensors", 2'500'000'000, 100'000'000)))
            << prefix + "there isn't enough disk space: the download needs 2.5 GB and 100 MB is free. Free some "
                        "space, then click Retry."
            << setupLine;
        // The flag is true, as for the refused connection, but the handshake code has to win over
        // it; otherwise the user would be told to check the network. The long message offers no
        // Retry, while the status line still does.
        QTest::addRow("certificate not trusted")
            << parakeet(std::make_exception_ptr(
                   Downloader::NetworkError(QNetworkReply::SslHandshakeFailedError, "handshake", "hub.example", true)))
            << prefix + "the secure connection to hub.example was refused: its certificate is not trusted."
            << setupLine;
        // The exception's own text, "something odd", must not reach the user; a type that is not
        // recognised gets a general sentence.
        QTest::addRow("a failure of unknown kind")
            << parakeet(std::make_exception_ptr(std::runtime_error("something odd")))
            << "Couldn't set up speech recognition — check your connection and try again." << setupLine;

        // Same cause as the first row, but the sentence names the size and offers another way out:
        // choosing a size that is already there.
        QTest::addRow("Whisper size not here, hub out of reach")
            << whisper(QStringLiteral("Tiny"), refused())
            << prefix +
                   "Whisper Tiny isn't on this computer and the model hub can't be reached. Check your connection "
                   "and try again, or choose a size that is on this computer. Without a network, put it in the "
                   "model hub's cache, " +
                   cache + ", as the README says."
            << "Couldn't reach the model hub — click Retry.";
        // A load error inside a Whisper failure must be told apart from a missing model, although
        // both arrive through the same wrapper.
        QTest::addRow("Whisper size on disk does not load")
            << whisper(QStringLiteral("Base"), std::make_exception_ptr(inference::InferenceError(
                                                   inference::InferenceErrorCode::missingTensor, "decoder.proj")))
            << prefix + "the Whisper Base on this computer could not be loaded (The model is missing a weight: "
                        "decoder.proj). Click Retry to set it up again."
            << setupLine;
        QTest::addRow("Whisper download cut off")
            << whisper(QStringLiteral("Small"), network(QNetworkReply::RemoteHostClosedError, false))
            << prefix + "the Whisper Small download was interrupted. Check your connection and click Retry; it goes on "
                        "where it stopped."
            << "Download interrupted — click Retry.";
    }
    void eachCauseIsNamed()
    {
        // The column type has to match the one declared in the data function exactly, since QFETCH
        // looks the value up by name and checks its type.
        QFETCH(std::exception_ptr, failure);
        QFETCH(QString, message);
        QFETCH(QString, statusLine);
        // Both texts come from the same pointer, so a cause that the two functions classify
        // differently shows up as one failing comparison.
        QCOMPARE(describeError(failure), message);
        QCOMPARE(setupStatusLine(failure), statusLine);
    }
};

// Runs under a QCoreApplication, so no display is needed. The moc file is included below because
// the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestSetupMessages)
#include "tst_setupmessages.moc"
