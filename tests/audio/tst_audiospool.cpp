/*
 * Exercises an on-disk audio spool from creation to release, then the loader that turns audio
 * files into samples. Most tests append frames whose values are their own frame numbers, rotate to
 * seal a segment, and compare what is read back with the same ramp, so lost, repeated or shifted
 * frames show up as a mismatch. Real CAF files in a temporary folder serve the plain cases. A fake
 * file layer stands in where the disk has to stall, refuse an open, fail a write or count syncs.
 * Appending only queues frames, so tests that depend on the disk must poll or rotate first.
 */
#include "FakeCapture.h"
#include "LogCapture.h"
#include "tests/shared/TestTasks.h"

#include "SharedCore/audio/AudioFileLoader.h"
#include "SharedCore/audio/AudioSpoolFile.h"

#include <QCoroTask>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <thread>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

using Outcome = AudioSpoolFile::AppendOutcome;

/// Frame n holds the value n, so that any slice names where it came from.
std::vector<float> ramp(qint64 from, qint64 to)
{
    // The range must not be inverted: a negative difference would turn into an enormous size.
    // Equal bounds give an empty vector. The values stay exact because a float holds every integer
    // up to 16777216, and they run far beyond 1.0, so the comparisons also need samples to come
    // back unclipped and unscaled.
    std::vector<float> v(size_t(to - from));
    for (qint64 i = from; i < to; ++i)
        v[size_t(i - from)] = float(i);
    return v;
}

// Polls while events run, because frames reach the disk some time after append has returned.
// Unlike reading everything back, this leaves the spool open for more appends.
void waitForDisk(AudioSpoolFile &spool, qint64 frames)
{
    QTRY_COMPARE(spool.framesWrittenToDisk(), frames);
}

QStringList cafFiles(const QString &folder)
{
    // Entries whose names start with a dot are not listed, since QDir::Hidden is not given.
    // Sorting by name puts "x-seg-001.caf" before "x.caf", because '-' sorts before '.'.
    return QDir(folder).entryList({QStringLiteral("*.caf")}, QDir::Files | QDir::CaseSensitive, QDir::Name);
}

void writeCaf(const QString &path, const std::vector<float> &samples)
{
    // With one channel the sample count is also the frame count, so the vector's size can be
    // passed to write as it is.
    auto writer = SndfileAudioFileIO().createCaf(path, 16000, 1);
    writer->write(samples.data(), qint64(samples.size()));
}

} // namespace

// addColumn and QFETCH pass table values through Qt's meta-type system, which has to know these
// vector types. Outcomes travel as int, so the enum needs no declaration of its own.
Q_DECLARE_METATYPE(std::vector<qint64>)
Q_DECLARE_METATYPE(std::vector<int>)

class TestAudioSpool : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;

    /// A spool with two sealed segments: frames 0..<48000 and 48000..<80000, values = frame numbers.
    std::shared_ptr<AudioSpoolFile> twoSegments(std::shared_ptr<AudioFileIO> io = SndfileAudioFileIO::shared())
    {
        // The ceiling is far above 80000, so it never cuts these appends. The second rotation
        // leaves a third, empty segment open at frame 80000, which is why tests using this helper
        // find three files in the folder.
        auto spool = std::make_shared<AudioSpoolFile>(dir->path(), 1000000, io);
        spool->append(ramp(0, 48000));
        spool->rotateSegment();
        spool->append(ramp(48000, 80000));
        spool->rotateSegment();
        return spool;
    }

private Q_SLOTS:
    // Points QStandardPaths' writable locations at test folders, away from the user's own.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    // Runs before each test function and each data row, so no row sees another's files. Replacing
    // the pointer destroys the previous QTemporaryDir, which deletes its folder.
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    void appendsAgainstTheCeiling_data()
    {
        QTest::addColumn<qint64>("ceiling");
        QTest::addColumn<std::vector<qint64>>("batches");
        QTest::addColumn<std::vector<int>>("outcomes");
        QTest::addColumn<qint64>("stored");
        // The second batch is cut, not refused: 4 of its 6 frames still fit, giving frames 0..<10.
        // The third finds no room and adds nothing.
        QTest::addRow("6 + 6 against 10")
            << qint64(10) << std::vector<qint64>{6, 6, 6}
            << std::vector<int>{int(Outcome::accepted), int(Outcome::reachedCap), int(Outcome::reachedCap)}
            << qint64(10);
        // The batch that exactly fills the spool already reports reachedCap, so that outcome does
        // not by itself mean that frames were dropped.
        QTest::addRow("exactly the ceiling")
            << qint64(10) << std::vector<qint64>{10, 1}
            << std::vector<int>{int(Outcome::reachedCap), int(Outcome::reachedCap)} << qint64(10);
        QTest::addRow("ceiling of 0") << qint64(0) << std::vector<qint64>{5}
                                      << std::vector<int>{int(Outcome::reachedCap)} << qint64(0);
        // An append of no frames is accepted and does not disturb the next one.
        QTest::addRow("empty append") << qint64(10) << std::vector<qint64>{0, 3}
                                      << std::vector<int>{int(Outcome::accepted), int(Outcome::accepted)} << qint64(3);
    }
    void appendsAgainstTheCeiling()
    {
        QFETCH(qint64, ceiling);
        QFETCH(std::vector<qint64>, batches);
        QFETCH(std::vector<int>, outcomes);
        QFETCH(qint64, stored);
        auto spool = std::make_shared<AudioSpoolFile>(dir->path(), ceiling);
        qint64 at = 0;
        for (size_t i = 0; i < batches.size(); ++i) {
            QCOMPARE(int(spool->append(ramp(at, at + batches[i]))), outcomes[i]);
            // Moves on by the full batch even when part of it was cut. In the first row the second
            // batch holds values 6..<12, of which 6..<10 are kept, so the stored frames remain one
            // unbroken ramp.
            at += batches[i];
        }
        QCOMPARE(spool->frameCount(), stored);
        const std::vector<float> back = runTask(spool->readAllSamples());
        QVERIFY(back == ramp(0, stored));
        QVERIFY(QRegularExpression(QStringLiteral("^spool-[0-9A-F-]{36}\\.caf$"))
                    .match(QFileInfo(spool->fileUrl()).fileName())
                    .hasMatch());
    }

    // Ranges are half-open and count frames across the whole session, while frameCount starts
    // again with each segment. After 48000 and 32000 frames the open segment therefore has base
    // 80000 and count 0. Segment 0 has the bare stem as its name; later ones carry a three-digit
    // index.
    void rotationsRecordContiguousSegments()
    {
        auto spool = twoSegments();
        const QString stem = spool->sessionStem();
        const std::vector<SegmentRecord> records = spool->segments();
        QCOMPARE(records.size(), size_t(2));
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // between macro arguments.
        QCOMPARE(records[0], (SegmentRecord{0, dir->filePath(stem + QStringLiteral(".caf")), {0, 48000}, 48000}));
        QCOMPARE(records[1],
                 (SegmentRecord{1, dir->filePath(stem + QStringLiteral("-seg-001.caf")), {48000, 80000}, 32000}));
        QCOMPARE(spool->fileUrl(), dir->filePath(stem + QStringLiteral("-seg-002.caf")));
        QCOMPARE(spool->segmentBaseFrame(), qint64(80000));
        QCOMPARE(spool->frameCount(), qint64(0));
        QVERIFY(!spool->isSealed());
        QCOMPARE(spool->append(ramp(80000, 80010)), Outcome::accepted);
    }

    void sealedRangeReads_data()
    {
        QTest::addColumn<qint64>("lower");
        QTest::addColumn<qint64>("upper");
        QTest::addColumn<bool>("sealed");
        // Needs 8000 frames from the end of segment 0 and 2000 from the start of segment 1, joined
        // in order.
        QTest::addRow("across the seam") << qint64(40000) << qint64(50000) << true;
        QTest::addRow("everything") << qint64(0) << qint64(80000) << true;
        QTest::addRow("inside segment 1") << qint64(50000) << qint64(50001) << true;
        // An empty range asks for no audio, so it succeeds even though frame 90000 lies past the
        // sealed end at 80000.
        QTest::addRow("empty range") << qint64(90000) << qint64(90000) << true;
        // The first 10000 frames are sealed and the rest are not. The whole read is refused
        // instead of returning the part that is available.
        QTest::addRow("reaches the open segment") << qint64(70000) << qint64(90000) << false;
        QTest::addRow("beyond everything") << qint64(100000) << qint64(100100) << false;
        // Both bounds lie in sealed audio, yet the range is refused and not treated as empty.
        QTest::addRow("inverted, inside segment 0") << qint64(30000) << qint64(20000) << false;
    }
    // One body serves both kinds of row: a read that returns must belong to a row marked sealed,
    // and one that throws must belong to a row that is not. The error has to carry the requested
    // range unchanged.
    void sealedRangeReads()
    {
        QFETCH(qint64, lower);
        QFETCH(qint64, upper);
        QFETCH(bool, sealed);
        auto spool = twoSegments();
        spool->append(ramp(80000, 90000)); // the open segment holds more, unsealed
        try {
            const std::vector<float> got = runTask(spool->readSealedFrames({lower, upper}));
            // Has to come before the ramp comparison: if the inverted row ever returned here,
            // building its ramp would ask for a vector of negative length.
            QVERIFY(sealed);
            QVERIFY(got == ramp(lower, upper));
            QVERIFY(spool->readSealedFramesSync({lower, upper}) == got);
        } catch (const AudioSpoolException &e) {
            QVERIFY2(!sealed, e.what());
            QCOMPARE(e.code(), AudioSpoolError::rangeNotSealed);
            QCOMPARE(e.range, (FrameRange{lower, upper}));
            QCOMPARE(e.description(), QStringLiteral("Requested audio frame range %1..<%2 is not fully sealed on disk.")
                                          .arg(lower)
                                          .arg(upper));
        }
    }

    // Rotating with nothing appended still records a segment, here 100..<100. Reading 50..<150 has
    // to step over it, taking 50 frames from segment 0 and 50 from segment 2.
    void emptySegmentsLeaveNoGapAndNothingSealedIsNotSealed()
    {
        auto spool = std::make_shared<AudioSpoolFile>(dir->path(), 1000000);
        QVERIFY(runTask(spool->readSealedFrames({0, 0})).empty());
        QVERIFY_THROWS_EXCEPTION(AudioSpoolException, spool->readSealedFramesSync({0, 1}));
        spool->append(ramp(0, 100));
        spool->rotateSegment();
        spool->rotateSegment(); // a segment with no frames
        spool->append(ramp(100, 200));
        spool->rotateSegment();
        QCOMPARE(spool->segments()[1].frameRange, (FrameRange{100, 100}));
        QVERIFY(spool->readSealedFramesSync({50, 150}) == ramp(50, 150));
    }

    void shortSegmentFileIsReported()
    {
        auto spool = twoSegments();
        // Replaces the sealed file with one that lacks just the last frame, while the record still
        // says 48000.
        writeCaf(spool->segments()[0].url, ramp(0, 47999));
        try {
            // The file does hold frames 0..<10, but the length is checked for the segment as a
            // whole, so a loss at the far end fails this read too.
            runTask(spool->readSealedFrames({0, 10}));
            QFAIL("a short segment must not read");
        } catch (const AudioSpoolException &e) {
            QCOMPARE(e.code(), AudioSpoolError::segmentShortRead);
            QCOMPARE(e.index, 0);
            QCOMPARE(e.expected, 48000);
            QCOMPARE(e.decoded, 47999);
            QCOMPARE(e.description(), QStringLiteral("Audio segment 0 decoded 47999 samples but should hold 48000."));
        }
        // A missing segment file is a read-back failure naming the loader's error.
        QFile::remove(spool->segments()[1].url);
        try {
            // This range lies wholly in segment 1, so the short file left in segment 0 cannot be
            // the cause of the error.
            spool->readSealedFramesSync({48000, 48010});
            QFAIL("a missing segment must not read");
        } catch (const AudioSpoolException &e) {
            QCOMPARE(e.code(), AudioSpoolError::readBackFailed);
            QVERIFY(e.description().startsWith(
                QStringLiteral("Couldn't read the captured audio back from disk: Could not open audio file at ")));
        }
    }

    // With the gate held, the rotation cannot finish sealing the first 1000 frames. Appends made
    // meanwhile are held back and then written at the head of the next segment, in the order they
    // came.
    void appendsDuringRotationGoFirstIntoTheNextSegment()
    {
        auto io = std::make_shared<FakeAudioFileIO>();
        auto spool = std::make_shared<AudioSpoolFile>(dir->path(), 1000, io);
        LogCapture logs;
        std::unique_lock gate(io->gate); // the disk stalls
        QCOMPARE(spool->append(ramp(0, 1000)), Outcome::reachedCap);
        // Rotation blocks until the stalled write is through, so it needs its own thread; this one
        // must stay free to append and then open the gate.
        std::thread rotation([&] { spool->rotateSegment(); });
        // Without this wait the next append could reach the full segment before the rotation
        // starts and get reachedCap.
        QTRY_VERIFY(spool->isRotating());
        // Buffered whole, beyond the ceiling.
        QCOMPARE(spool->append(ramp(1000, 1700)), Outcome::accepted);
        QCOMPARE(spool->append(ramp(1700, 2500)), Outcome::accepted);
        // The gate must open before the join, or both threads would wait for each other.
        gate.unlock();
        rotation.join();
        QCOMPARE(spool->segments().front().frameRange, (FrameRange{0, 1000}));
        // 700 + 800 buffered frames exceed the ceiling of 1000 and are kept nonetheless.
        QCOMPARE(spool->frameCount(), qint64(1500));
        QVERIFY(logs.contains(QStringLiteral("-seg-001.caf, flushed 1500 rotation-buffered frames.")));
        QVERIFY(runTask(spool->readAllSamples()) == ramp(1000, 2500));
    }

    void failedRotationKeepsTheRecordAndStaysSealed()
    {
        auto io = std::make_shared<FakeAudioFileIO>();
        bool refuse = true;
        // Captures the flag by reference, so clearing it later lets the same name open. The first
        // file has no such suffix and is unaffected.
        io->refuseOpen = [&](const QString &path) { return refuse && path.endsWith(QStringLiteral("-seg-001.caf")); };
        auto spool = std::make_shared<AudioSpoolFile>(dir->path(), 1000000, io);
        spool->append(ramp(0, 500));
        try {
            spool->rotateSegment();
            QFAIL("the next file cannot open");
        } catch (const AudioSpoolException &e) {
            QCOMPARE(e.code(), AudioSpoolError::openFailed);
            QCOMPARE(e.description(),
                     QStringLiteral("Couldn't open the capture file on disk: No such file or directory"));
        }
        // Sealing is complete before the next file is opened, so the failure loses no audio. The
        // record exists and the base has moved to 500, while the index stays at 0 because no new
        // segment began.
        QCOMPARE(spool->segments().size(), size_t(1));
        QCOMPARE(spool->segmentIndex(), 0);
        QCOMPARE(spool->segmentBaseFrame(), qint64(500));
        // The ceiling is far off; reachedCap is also the answer of a spool that is sealed and has
        // no open file.
        QCOMPARE(spool->append(ramp(500, 600)), Outcome::reachedCap);
        QVERIFY(spool->readSealedFramesSync({0, 500}) == ramp(0, 500));

        refuse = false; // a retry opens the same next name
        spool->rotateSegment();
        QVERIFY(spool->fileUrl().endsWith(spool->sessionStem() + QStringLiteral("-seg-001.caf")));
        QCOMPARE(spool->append(ramp(500, 600)), Outcome::accepted);
    }

    void writeFailureFailsAppendsUntilARotation()
    {
        auto io = std::make_shared<FakeAudioFileIO>();
        auto spool = std::make_shared<AudioSpoolFile>(dir->path(), 1000000, io);
        LogCapture logs;
        io->failWrites = true;
        // Accepted because append only queues the frames. The failure arises later in the writer,
        // hence the polling on the next line.
        QCOMPARE(spool->append(ramp(0, 100)), Outcome::accepted);
        QTRY_VERIFY(spool->error().has_value());
        QCOMPARE(spool->error()->description(),
                 QStringLiteral("Couldn't write captured audio to disk: No space left on device"));
        QVERIFY(logs.contains(QStringLiteral("Spool write failed for ")));
        QCOMPARE(spool->append(ramp(100, 200)), Outcome::failed);
        io->failWrites = false;
        // The disk works again, but the recorded error persists: only the rotation below clears it
        // and gives appends a new file.
        QCOMPARE(spool->append(ramp(100, 200)), Outcome::failed);
        spool->rotateSegment();
        QVERIFY(!spool->error());
        QCOMPARE(spool->append(ramp(0, 100)), Outcome::accepted);
        waitForDisk(*spool, 100);
    }

    // The writer pushes the spool to the disk about once a second while a take goes on, and once
    // more when a segment is sealed, so a power cut loses at most about a second.
    void spoolIsSyncedAtABoundedInterval()
    {
        auto io = std::make_shared<FakeAudioFileIO>();
        auto spool = std::make_shared<AudioSpoolFile>(dir->path(), 1000000, io);
        QCOMPARE(spool->append(ramp(0, 100)), Outcome::accepted);
        waitForDisk(*spool, 100);
        QCOMPARE(io->syncs.load(), 0); // not every write
        // The extra 100 ms puts the next write clearly past the interval.
        QTest::qWait(int(AudioSpoolFile::syncIntervalMs) + 100);
        QCOMPARE(spool->append(ramp(100, 200)), Outcome::accepted);
        QCOMPARE(spool->append(ramp(200, 300)), Outcome::accepted);
        waitForDisk(*spool, 300);
        // One sync answers for the elapsed interval. The third batch follows the second at once,
        // too soon to cause another.
        QCOMPARE(io->syncs.load(), 1);
        spool->rotateSegment();
        // No polling here: the sync made on sealing has happened by the time the rotation returns.
        QCOMPARE(io->syncs.load(), 2);
    }

    // The backlog is measured in bytes: 1 + 2097151 frames of 4 bytes make exactly 8388608, which
    // is still allowed, and one more frame is too many. The frame the stalled writer is busy with
    // counts as well. The ceiling is set far higher so that it cannot interfere.
    void backlogBeyondTheWatermarkFails()
    {
        auto io = std::make_shared<FakeAudioFileIO>();
        auto spool = std::make_shared<AudioSpoolFile>(dir->path(), 100000000, io);
        std::unique_lock gate(io->gate);
        QCOMPARE(spool->append(std::vector<float>(1, 0.f)), Outcome::accepted); // stalls the writer
        QCOMPARE(spool->append(std::vector<float>(2097151, 0.f)), Outcome::accepted); // exactly 8 MiB queued
        QCOMPARE(spool->append(std::vector<float>(1, 0.f)), Outcome::failed);
        // The refused frame is left out of the count. The error is there at once, without polling,
        // since append itself detects the overflow.
        QCOMPARE(spool->frameCount(), qint64(2097152));
        QCOMPARE(spool->error()->description(),
                 QStringLiteral("Couldn't write captured audio to disk: Write queue backlog exceeded watermark"));
        gate.unlock();
        waitForDisk(*spool, 2097152); // what was accepted is still written
    }

    void readAllIsMemoisedUntilARotationOrDiscard()
    {
        auto spool = std::make_shared<AudioSpoolFile>(dir->path(), 1000000);
        QVERIFY(runTask(spool->readAllSamples()).empty()); // nothing written
        auto fresh = std::make_shared<AudioSpoolFile>(dir->path(), 1000000);
        fresh->append(ramp(0, 20000));
        const std::vector<float> first = runTask(fresh->readAllSamples());
        QVERIFY(first == ramp(0, 20000));
        // Reading everything back seals the spool, so a take cannot go on afterwards without a
        // rotation.
        QVERIFY(fresh->isSealed());
        QCOMPARE(fresh->append(ramp(0, 1)), Outcome::reachedCap);
        QFile::remove(fresh->fileUrl()); // the memo answers without the disk
        QVERIFY(runTask(fresh->readAllSamples()) == first);

        fresh->rotateSegment();
        // These values differ from the earlier ramp, so a memo that outlived the rotation would be
        // noticed.
        fresh->append(ramp(7, 9));
        QVERIFY(runTask(fresh->readAllSamples()) == ramp(7, 9));
        fresh->discard();
        QVERIFY(runTask(fresh->readAllSamples()).empty());
        QCOMPARE(fresh->frameCount(), 0);
    }

    void anUnclosedFileReadsBackAfterACrash()
    {
        auto spool = std::make_shared<AudioSpoolFile>(dir->path(), 1000000);
        spool->append(ramp(0, 20000));
        // Waits for the disk and does not call readAllSamples, which would seal the file and so
        // defeat the test.
        waitForDisk(*spool, 20000);
        // The writer is still open, as after a crash: the header already counts every frame.
        QVERIFY(AudioFileLoader::loadSamplesSync(spool->fileUrl(), 16000) == ramp(0, 20000));
    }

    // After adoption the segment records point to the new folder, which is why the sealed range
    // still reads in full. The open segment stays where it is being written.
    void adoptionMovesSealedSegmentsOnly()
    {
        auto spool = twoSegments();
        QTemporaryDir session;
        const QString stem = spool->sessionStem();
        // A file of the same name already in the session folder is replaced.
        writeCaf(session.filePath(stem + QStringLiteral(".caf")), ramp(0, 3));
        LogCapture logs;
        // The odd spelling names the same folder as the plain path used in the second call, which
        // must recognise it and do nothing.
        spool->adoptSealedSegments(session.path() + QStringLiteral("/./"));
        QCOMPARE(cafFiles(session.path()),
                 (QStringList{stem + QStringLiteral("-seg-001.caf"), stem + QStringLiteral(".caf")}));
        QCOMPARE(cafFiles(dir->path()), QStringList{stem + QStringLiteral("-seg-002.caf")});
        QCOMPARE(logs.count(QStringLiteral("Adopted sealed segment")), 2);
        QVERIFY(spool->readSealedFramesSync({0, 80000}) == ramp(0, 80000));
        logs.clear();
        spool->adoptSealedSegments(session.path()); // already there: nothing moves, nothing logged
        QVERIFY(logs.lines().isEmpty());
    }

    // Adoption may replace a file of the same name, but must not give it up before the move has
    // succeeded. Here the source is gone, so the file in the session folder survives, the record
    // keeps its old path, and the failure is logged without an exception.
    void failedAdoptionKeepsTheFileAlreadyThere()
    {
        auto spool = twoSegments();
        QTemporaryDir session;
        const QString name = spool->sessionStem() + QStringLiteral("-seg-001.caf");
        QVERIFY(QFile::remove(dir->filePath(name))); // the segment cannot be moved
        writeCaf(session.filePath(name), ramp(48000, 80000));
        LogCapture logs;
        spool->adoptSealedSegments(session.path());
        QCOMPARE(logs.count(QStringLiteral("Couldn't adopt sealed segment ") + name), 1);
        QCOMPARE(spool->segments()[1].url, dir->filePath(name));
        QVERIFY(AudioFileLoader::loadSamplesSync(session.filePath(name), 16000) == ramp(48000, 80000));
    }

    void adoptionMovesAcrossFileSystems()
    {
        struct stat shm {
        }, here{};
        // Differing device numbers mean two file systems, between which a plain rename cannot work
        // and the data has to be copied. Without such a pair there is nothing to test.
        if (::stat("/dev/shm", &shm) != 0 || ::stat(QFile::encodeName(dir->path()).constData(), &here) != 0 ||
            shm.st_dev == here.st_dev)
            QSKIP("no second file system to move across");
        // Declared before the spool, so the folder outlives it.
        QTemporaryDir tmpfs(QStringLiteral("/dev/shm/quorvel-spool-XXXXXX"));
        QVERIFY(tmpfs.isValid());
        auto spool = std::make_shared<AudioSpoolFile>(tmpfs.path(), 1000000);
        spool->append(ramp(0, 48000));
        spool->rotateSegment();
        spool->adoptSealedSegments(dir->path());
        QCOMPARE(QFileInfo(spool->segments()[0].url).absolutePath(), dir->path());
        QCOMPARE(cafFiles(tmpfs.path()).size(), 1); // only the open segment stays
        // QDir::Hidden is needed because a partial copy has a name starting with a dot, which
        // cafFiles would not show.
        QCOMPARE(QDir(dir->path()).entryList(QDir::Hidden | QDir::Files).size(), 1); // no partial copy left
        QVERIFY(spool->readSealedFramesSync({0, 48000}) == ramp(0, 48000));
    }

    // The file being recorded moves to another folder and the take goes on there: later frames land
    // in it, the read-back finds them, and moving back returns it. Across file systems the file
    // stays and a complete copy of what was written so far is put there instead.
    void movingTheCurrentFile_data()
    {
        QTest::addColumn<bool>("otherFileSystem");
        QTest::addRow("same file system") << false;
        QTest::addRow("another file system") << true;
    }
    void movingTheCurrentFile()
    {
        QFETCH(bool, otherFileSystem);
        std::unique_ptr<QTemporaryDir> tmpfs;
        QString home = dir->path();
        if (otherFileSystem) {
            struct stat shm {
            }, here{};
            if (::stat("/dev/shm", &shm) != 0 || ::stat(QFile::encodeName(dir->path()).constData(), &here) != 0 ||
                shm.st_dev == here.st_dev)
                QSKIP("no second file system to move across");
            tmpfs = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/quorvel-spool-XXXXXX"));
            QVERIFY(tmpfs->isValid());
            home = tmpfs->path();
        }
        auto spool = std::make_shared<AudioSpoolFile>(home, 1000000);
        const QString name = QFileInfo(spool->fileUrl()).fileName();
        spool->append(ramp(0, 20000));
        QTemporaryDir session;
        const QString kept = session.filePath(name);
        // The result tells whether the file itself now lives in the folder: true after a move,
        // false when only a copy was put there.
        QCOMPARE(spool->moveCurrentFile(session.path()), !otherFileSystem);
        // Complete up to now, as a kill right after would leave it.
        QVERIFY(AudioFileLoader::loadSamplesSync(kept, 16000) == ramp(0, 20000));
        QVERIFY(!QFileInfo::exists(session.filePath(u'.' + name + QStringLiteral(".partial"))));
        spool->append(ramp(20000, 30000));
        waitForDisk(*spool, 30000);
        if (otherFileSystem) {
            // The spool goes on recording in its old place, so the copy stays at 20000 frames
            // while the read-back finds 30000. Reading everything back seals the spool and
            // therefore comes last.
            QCOMPARE(spool->fileUrl(), QDir(home).filePath(name));
            QVERIFY(AudioFileLoader::loadSamplesSync(kept, 16000) == ramp(0, 20000));
            QVERIFY(runTask(spool->readAllSamples()) == ramp(0, 30000));
            return;
        }
        QCOMPARE(spool->fileUrl(), kept);
        QVERIFY(!QFileInfo::exists(QDir(home).filePath(name)));
        // Frames appended after the move are in the same file under its new path, readable
        // although the writer still has it open.
        QVERIFY(AudioFileLoader::loadSamplesSync(kept, 16000) == ramp(0, 30000));
        QVERIFY(spool->moveCurrentFile(session.path())); // already there: nothing to do
        // Delivered while kept in the session: the mark goes back with the file.
        spool->markDelivered();
        QVERIFY(QFileInfo::exists(AudioSpoolFile::deliveredMarkerFor(kept)));
        QVERIFY(spool->moveCurrentFile(home));
        QCOMPARE(spool->fileUrl(), QDir(home).filePath(name));
        QVERIFY(QFileInfo::exists(AudioSpoolFile::deliveredMarkerFor(QDir(home).filePath(name))));
        QVERIFY(!QFileInfo::exists(AudioSpoolFile::deliveredMarkerFor(kept)));
        QVERIFY(runTask(spool->readAllSamples()) == ramp(0, 30000));
        // A folder that cannot be made leaves the file where it is.
        QFile blocker(session.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // A regular file stands where the parent folder would have to be, so the subfolder cannot
        // be created.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, spool->moveCurrentFile(blocker.fileName() + QStringLiteral("/sub")));
        QCOMPARE(spool->fileUrl(), QDir(home).filePath(name));
    }

    // The three ways a spool ends: discard deletes its files, relinquish gives them up so that
    // neither a later discard nor the destructor touches them, and plain destruction deletes them.
    // The count of 3 is two sealed segments and the open one.
    void discardRelinquishAndRelease()
    {
        {
            auto spool = twoSegments();
            spool->discard();
            QVERIFY(cafFiles(dir->path()).isEmpty());
            spool->discard(); // twice is harmless
        }
        {
            auto spool = twoSegments();
            spool->relinquish();
            QCOMPARE(spool->append(ramp(0, 1)), Outcome::reachedCap);
            QVERIFY(spool->segments().empty());
            spool->discard();
            QCOMPARE(cafFiles(dir->path()).size(), 3);
            spool.reset(); // and releasing it keeps them too
            QCOMPARE(cafFiles(dir->path()).size(), 3);
        }
        // Clears out the files relinquished above, so that the next count of 3 covers the new
        // spool alone.
        QDir(dir->path()).removeRecursively();
        QDir().mkpath(dir->path());
        {
            auto spool = twoSegments();
            QCOMPARE(cafFiles(dir->path()).size(), 3);
        } // released without a discard: every file goes
        QVERIFY(cafFiles(dir->path()).isEmpty());
    }

    void creationFailures()
    {
        QFile blocker(dir->filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 AudioSpoolFile(dir->filePath(QStringLiteral("file/AudioSpool")), 10));
        auto io = std::make_shared<FakeAudioFileIO>();
        io->refuseOpen = [](const QString &) { return true; };
        try {
            AudioSpoolFile spool(dir->path(), 10, io);
            QFAIL("the first file cannot open");
        } catch (const AudioSpoolException &e) {
            QCOMPARE(e.code(), AudioSpoolError::openFailed);
        }
        // A refused first open must leave nothing behind in the folder.
        QVERIFY(cafFiles(dir->path()).isEmpty());
    }

    void loader_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("expected");
        QTest::addRow("16 kHz mono, 20000 frames") << 16000 << 1 << 20000 << 20000;
        QTest::addRow("empty file") << 16000 << 1 << 0 << 0;
        // 44100 frames at 44.1 kHz last one second, which is 16000 samples at 16 kHz.
        QTest::addRow("44.1 kHz stereo is mixed and resampled") << 44100 << 2 << 44100 << 16000;
    }
    void loader()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, frames);
        QFETCH(int, expected);
        const QString path = dir->filePath(QStringLiteral("in.caf"));
        {
            auto writer = SndfileAudioFileIO().createCaf(path, rate, channels);
            const std::vector<float> data = sine(rate, channels, double(frames) / rate, 300, 0.5f);
            // The length is given in frames, not samples: the stereo row passes 44100 although
            // each frame holds two values. The enclosing block releases the writer before the file
            // is loaded.
            writer->write(data.data(), frames);
        }
        const std::vector<float> samples = AudioFileLoader::loadSamplesSync(path, 16000);
        // Resampling may round the length by one sample either way.
        QVERIFY(std::abs(int(samples.size()) - expected) <= 1);
        // At 16 kHz mono there is nothing to mix or resample, so the samples must match exactly.
        if (rate == 16000)
            QVERIFY(samples == sine(16000, 1, double(frames) / 16000, 300, 0.5f));
        // A URL that is not a file URL but holds a path reads the same file.
        QUrl plain;
        // Setting just the path leaves the URL without a scheme, so isLocalFile is false.
        plain.setPath(path);
        QVERIFY(!plain.isLocalFile());
        QVERIFY(runTask(AudioFileLoader::loadSamples(plain, 16000)) == samples);
    }

    void loaderErrors()
    {
        try {
            AudioFileLoader::loadSamplesSync(dir->filePath(QStringLiteral("nothere.caf")), 16000);
            QFAIL("a missing file must not load");
        } catch (const AudioFileLoadException &e) {
            QCOMPARE(e.code(), AudioFileLoadError::unreadableFile);
            QVERIFY(e.status != 0);
            // The message gives the file name without its folder. The status varies, so the test
            // requires it to be non-zero and to appear in the text.
            QCOMPARE(e.description(),
                     QStringLiteral("Could not open audio file at nothere.caf (OSStatus %1).").arg(e.status));
        }
        QFile junk(dir->filePath(QStringLiteral("junk.caf")));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("not audio at all");
        junk.close();
        QVERIFY_THROWS_EXCEPTION(AudioFileLoadException, AudioFileLoader::loadSamplesSync(junk.fileName(), 16000));
        QCOMPARE(errorDescription(AudioFileLoadError::readFailed, QStringLiteral("-39")),
                 QStringLiteral("Audio file read failed (OSStatus -39)."));
    }
};

// Runs the tests under a QCoreApplication, so they have an event loop for the polling macros but
// need no display.
QTEST_GUILESS_MAIN(TestAudioSpool)
#include "tst_audiospool.moc"
