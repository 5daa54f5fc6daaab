#include "SharedCore/longsession/chunking/RecoveryChunkPass.h"
#include "SharedCore/longsession/chunking/RecoverySegmentReader.h"
#include "SharedCore/longsession/chunking/SegmentManifest.h"

#include "tests/shared/TestTasks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <future>
#include <numeric>

#include <sys/stat.h>

using namespace quorvel;


namespace {

// Counts the files opened for reading, so a test can tell what was decoded.
class CountingIO : public AudioFileIO
{
public:
    std::atomic<int> opens{0};
    std::unique_ptr<AudioFileWriter> createCaf(const QString &path, double rate, int channels) override
    {
        return SndfileAudioFileIO::shared()->createCaf(path, rate, channels);
    }
    std::unique_ptr<AudioFileReader> open(const QString &path) override
    {
        ++opens;
        return SndfileAudioFileIO::shared()->open(path);
    }
};

// A file that never answers (a mount that stopped responding): opening it waits until released.
class StalledIO : public AudioFileIO
{
public:
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::unique_ptr<AudioFileWriter> createCaf(const QString &path, double rate, int channels) override
    {
        return SndfileAudioFileIO::shared()->createCaf(path, rate, channels);
    }
    std::unique_ptr<AudioFileReader> open(const QString &path) override
    {
        released.wait();
        return SndfileAudioFileIO::shared()->open(path);
    }
};

// A segment whose samples are their own absolute frame numbers (scaled), so every slice shows
// where it came from.
QString writeSegment(const QString &dir, const QString &name, qint64 firstFrame, qint64 frames)
{
    const QString path = dir + u'/' + name;
    auto writer = SndfileAudioFileIO::shared()->createCaf(path, 16000, 1);
    std::vector<float> samples(static_cast<size_t>(frames), 0.0f);
    for (qint64 i = 0; i < frames; ++i)
        samples[size_t(i)] = float(firstFrame + i) / 65536.0f;
    writer->write(samples.data(), frames);
    return path;
}

std::vector<float> framesFrom(qint64 lower, qint64 upper)
{
    std::vector<float> samples;
    for (qint64 f = lower; f < upper; ++f)
        samples.push_back(float(f) / 65536.0f);
    return samples;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::optional<std::vector<float>> read(RecoverySegmentReader &reader, qint64 lower, qint64 upper)
{
    return runTask(reader.readSamples(lower, upper));
}

class ScriptedRefiner : public RecoverySegmentRefining
{
public:
    QList<qsizetype> transcribedSizes;
    QCoro::Task<QString> transcribeSegment(std::vector<float> samples) override
    {
        transcribedSizes.append(qsizetype(samples.size()));
        co_return QStringLiteral("heard %1").arg(samples.size());
    }
    QCoro::Task<QString> refineSegment(QString text, RefinementStyle) override { co_return text.toUpper(); }
};

} // namespace

class TestRecoverySegmentReader : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Three segments of 100, 200 and 300 frames, numbered as capture names them.
    QStringList threeSegments(const QString &dir)
    {
        return {writeSegment(dir, u"spool-S.caf"_qs, 0, 100), writeSegment(dir, u"spool-S-seg-001.caf"_qs, 100, 200),
                writeSegment(dir, u"spool-S-seg-002.caf"_qs, 300, 300)};
    }

    QString freshDir()
    {
        const QString dir = m_dir.filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
        QDir().mkpath(dir);
        return dir;
    }

private Q_SLOTS:
    void ordersByCaptureNumber()
    {
        const QStringList given{u"/s/spool-X-seg-002.caf"_qs, u"/s/spool-X-seg-010.caf"_qs,
                                u"/s/spool-X-seg-abc.caf"_qs, u"/s/spool-X.caf"_qs, u"/s/spool-X-seg-001.caf"_qs};
        RecoverySegmentReader reader(given);
        QStringList order;
        for (const auto &seg : reader.segments())
            order.append(QFileInfo(seg.url).fileName());
        QCOMPARE(order, (QStringList{u"spool-X.caf"_qs, u"spool-X-seg-001.caf"_qs, u"spool-X-seg-002.caf"_qs,
                                     u"spool-X-seg-010.caf"_qs, u"spool-X-seg-abc.caf"_qs}));
    }

    void servesRangesAcrossSegments_data()
    {
        QTest::addColumn<qint64>("lower");
        QTest::addColumn<qint64>("upper");
        QTest::addColumn<bool>("served");
        QTest::addRow("spans all three") << qint64(50) << qint64(350) << true;
        QTest::addRow("inside one") << qint64(120) << qint64(130) << true;
        QTest::addRow("whole session") << qint64(0) << qint64(600) << true;
        QTest::addRow("past the end") << qint64(550) << qint64(700) << false;
        QTest::addRow("backwards") << qint64(20) << qint64(10) << false;
    }

    void servesRangesAcrossSegments()
    {
        QFETCH(qint64, lower);
        QFETCH(qint64, upper);
        QFETCH(bool, served);
        RecoverySegmentReader reader(threeSegments(freshDir()));
        const auto samples = read(reader, lower, upper);
        QCOMPARE(samples.has_value(), served);
        if (served)
            QVERIFY(*samples == framesFrom(lower, upper));
    }

    void emptyRequestsDecodeNothing()
    {
        auto io = std::make_shared<CountingIO>();
        RecoverySegmentReader reader(threeSegments(freshDir()), io);
        QVERIFY(read(reader, 40, 40)->empty());
        QCOMPARE(io->opens.load(), 0);

        RecoverySegmentReader none(QStringList{});
        QVERIFY(!read(none, 0, 10));
    }

    void repeatedReadsGiveTheSameSamples()
    {
        auto io = std::make_shared<CountingIO>();
        RecoverySegmentReader reader(threeSegments(freshDir()), io);
        const auto first = read(reader, 250, 450);
        const int opensAfterFirst = io->opens.load();
        QVERIFY(first && *first == framesFrom(250, 450));
        QVERIFY(read(reader, 250, 450) == first);
        QVERIFY(read(reader, 0, 10) == framesFrom(0, 10)); // going back reopens
        QVERIFY(io->opens.load() > opensAfterFirst);
    }

    // A damaged segment leaves a gap: the audio after it keeps its place in the session. A FIFO or
    // a link to audio elsewhere in its place is never read (the FIFO would block for good).
    void damagedSegmentKeepsLaterFramesInPlace_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("withManifest");
        for (const char *damage : {"not audio", "FIFO", "link to audio outside"}) {
            QTest::addRow("%s, segment layout recorded", damage) << QString::fromLatin1(damage) << true;
            QTest::addRow("%s, no layout recorded", damage) << QString::fromLatin1(damage) << false;
        }
    }

    void damagedSegmentKeepsLaterFramesInPlace()
    {
        QFETCH(QString, damage);
        QFETCH(bool, withManifest);
        const QString dir = freshDir();
        const QStringList urls = threeSegments(dir);
        QVERIFY(QFile::remove(urls[1]));
        if (damage == u"FIFO"_qs) {
            QVERIFY(::mkfifo(QFile::encodeName(urls[1]).constData(), 0600) == 0);
        } else if (damage == u"link to audio outside"_qs) {
            // Audio that would fit the gap exactly, so only refusing the link keeps it out.
            const QString elsewhere = freshDir();
            QVERIFY(QFile::link(writeSegment(elsewhere, u"other.caf"_qs, 100, 200), urls[1]));
        } else {
            QFile damaged(urls[1]);
            QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
            damaged.write("not audio at all");
        }
        if (withManifest) {
            SegmentManifest manifest;
            manifest.entries = {{u"spool-S.caf"_qs, 0, 100},
                                {u"spool-S-seg-001.caf"_qs, 100, 300},
                                {u"spool-S-seg-002.caf"_qs, 300, std::nullopt}};
            QVERIFY(manifest.write(dir));
        }
        RecoverySegmentReader reader(urls);
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(u"^Recovery couldn't read segment spool-S-seg-001.caf: "_qs));
        if (!withManifest)
            QTest::ignoreMessage(QtCriticalMsg,
                                 QRegularExpression(u"^Recovery couldn't place segment spool-S-seg-002"_qs));
        QVERIFY(read(reader, 0, 100) == framesFrom(0, 100));
        QVERIFY(!read(reader, 50, 150)); // never the first file followed by the third
        const auto later = read(reader, 300, 400);
        QCOMPARE(later.has_value(), withManifest);
        if (later)
            QVERIFY(*later == framesFrom(300, 400));
        const QList<FrameRange> covered = runTask(reader.coveredRanges());
        QCOMPARE(covered.size(), withManifest ? 2 : 1);
    }

    // A segment file missing from the numbering (swept, deleted) leaves a gap the same way.
    void missingSegmentLeavesAGap()
    {
        const QString dir = freshDir();
        const QStringList urls = threeSegments(dir);
        SegmentManifest manifest;
        manifest.entries = {{u"spool-S.caf"_qs, 0, 100},
                            {u"spool-S-seg-001.caf"_qs, 100, 300},
                            {u"spool-S-seg-002.caf"_qs, 300, std::nullopt}};
        QVERIFY(manifest.write(dir));
        RecoverySegmentReader reader({urls[0], urls[2]});
        QVERIFY(!read(reader, 90, 110));
        QVERIFY(read(reader, 300, 600) == framesFrom(300, 600));
        QCOMPARE(runTask(reader.coveredRanges()), (QList<FrameRange>{{0, 100}, {300, 600}}));
    }

    // What a crash leaves on disk beyond the journal is transcribed too, gaps excepted.
    void unjournaledAudioIsAddedForRecovery()
    {
        QList<ChunkRecord> journal{{0, 0, 100, 0, 0, 2, ChunkStatus::refined, u"a b"_qs, u"A b."_qs}};
        const QList<ChunkRecord> all = withUnjournaledAudio(journal, {{0, 250}, {400, 500}}, 60, 100);
        QCOMPARE(all.size(), 1 + 3 + 2);
        QList<std::pair<qint64, qint64>> ranges;
        for (const ChunkRecord &r : all.mid(1)) {
            ranges.append({r.startFrame, r.endFrame});
            QVERIFY(!r.rawText && !r.refinedText);
        }
        QCOMPARE(ranges,
                 (QList<std::pair<qint64, qint64>>{{100, 160}, {160, 220}, {220, 250}, {400, 460}, {460, 500}}));
        QCOMPARE(all[1].index, 1);
        QCOMPARE(all[1].startTime, 1.0);
        QCOMPARE(withUnjournaledAudio(journal, {{0, 100}}, 60).size(), 1);
    }

    void chunkPassTranscribesOnlyChunksWithoutText()
    {
        RecoverySegmentReader reader(threeSegments(freshDir()));
        ScriptedRefiner refiner;
        const QList<ChunkRecord> records{
            {0, 0, 100, 0, 0, 3, ChunkStatus::refined, u"x"_qs, u"Done."_qs},
            {1, 100, 200, 0, 0, 0, ChunkStatus::failed, u"kept raw"_qs, std::nullopt},
            {2, 200, 450, 0, 0, 0, ChunkStatus::failed, std::nullopt, std::nullopt},
            {3, 450, 450, 0, 0, 0, ChunkStatus::pending, std::nullopt, std::nullopt},
            {4, 600, 700, 0, 0, 0, ChunkStatus::failed, std::nullopt, std::nullopt},
        };
        const RecoveryChunkPassOutcome outcome =
            runTask(runRecoveryChunkPass(records, reader, refiner, RefinementStyle::polished, true));
        QCOMPARE(refiner.transcribedSizes, QList<qsizetype>{250});
        QCOMPARE(outcome.chunks[0], records[0]);
        QCOMPARE(outcome.chunks[1].refinedText, std::optional<QString>(u"KEPT RAW"_qs));
        QCOMPARE(outcome.chunks[2].rawText, std::optional<QString>(u"heard 250"_qs));
        QCOMPARE(outcome.chunks[2].status, ChunkStatus::refined);
        QCOMPARE(outcome.chunks[3], records[3]);
        QCOMPARE(outcome.chunks[4], records[4]);
        QVERIFY(outcome.audioMissing);
        QVERIFY(!outcome.retryNeeded);
    }

    // A file that never answers stops holding up recovery at the deadline, and the session is
    // kept for another try instead of being taken for cleared audio.
    void stalledReadsGiveUpAtTheDeadline()
    {
        auto io = std::make_shared<StalledIO>();
        RecoverySegmentReader reader(threeSegments(freshDir()), io, std::chrono::milliseconds(200));
        ScriptedRefiner refiner;
        const QList<ChunkRecord> records{{0, 0, 100, 0, 0, 0, ChunkStatus::failed, std::nullopt, std::nullopt},
                                         {1, 100, 300, 0, 0, 0, ChunkStatus::failed, std::nullopt, std::nullopt}};
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(u"^Recovery stopped waiting for the session's audio"_qs));
        const RecoveryChunkPassOutcome outcome =
            runTask(runRecoveryChunkPass(records, reader, refiner, RefinementStyle::polished, true));
        QVERIFY(reader.gaveUp());
        QVERIFY(outcome.retryNeeded);
        QVERIFY(!outcome.audioMissing);
        QVERIFY(refiner.transcribedSizes.isEmpty());
        QVERIFY(runTask(reader.coveredRanges()).isEmpty());
        io->release.set_value();
        QThreadPool::globalInstance()->waitForDone();
    }
};

QTEST_GUILESS_MAIN(TestRecoverySegmentReader)
#include "tst_recoverysegmentreader.moc"
