#include "AppGroupSupport/VostrimaneAppGroupCaches.h"
#include "AppGroupSupport/VostrimaneAppGroupExchange.h"
#include "platform/defaults/UserDefaults.h"
#include "support/Errors.h"
#include "support/Json.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;
namespace AG = quorvel::VostrimaneAppGroup;

class TestAppGroupExchange : public QObject
{
    Q_OBJECT
    const QDateTime m_now = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);

    UserDefaults &suite() { return *AG::defaults(); }
    QDateTime ago(double seconds) const { return m_now.addMSecs(qint64(-seconds * 1000)); }
    QString audioFolder() const { return *AG::pendingWatchAudioDirectory(); }
    QString payloadFolder() const { return *AG::containerURL() + QStringLiteral("/ExternalRefinementPayloads"); }

    QString makeSource(const QString &name)
    {
        const QString path = m_sources.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("audio");
        return path;
    }

    QTemporaryDir m_sources;

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        for (const auto &key : suite().keys())
            suite().remove(key);
        QDir(*AG::containerURL()).removeRecursively();
        QDir().mkpath(*AG::containerURL());
    }

    // ---- pending dictation result ----

    void writingTrimsAndBlankClears()
    {
        AG::writePendingDictationResult(QStringLiteral("  hello there \n"), ago(10), true, QUuid::createUuid());
        QCOMPARE(AG::peekPendingDictationResultPayload(m_now, 600)->text, QStringLiteral("hello there"));
        suite().setString(AG::pendingDictationResultKey, QStringLiteral("legacy"));
        AG::writePendingDictationResult(QStringLiteral("   "), m_now, true, std::nullopt);
        QVERIFY(!suite().data(AG::pendingDictationResultV2Key));
        QVERIFY(!suite().string(AG::pendingDictationResultKey));
    }

    void rewritingNeverExtendsLife()
    {
        const QUuid nonce = QUuid::createUuid();
        AG::writePendingDictationResult(QStringLiteral("note"), ago(550), false, nonce);
        AG::writePendingDictationResult(QStringLiteral("note"), ago(450), false, nonce);
        QVERIFY(AG::readPendingDictationResult(m_now, 600));
        QVERIFY(!AG::readPendingDictationResult(m_now.addSecs(100), 600));
    }

    void consumedResultIsNewAgainWhenRewritten()
    {
        const QUuid nonce = QUuid::createUuid();
        AG::writePendingDictationResult(QStringLiteral("note"), ago(20), true, nonce);
        const auto first = AG::readPendingDictationResultPayload(m_now, 600);
        AG::markDictationConsumed(*first);
        QCOMPARE(AG::decideHandoff(first, std::nullopt, AG::lastConsumedDictationAt(), false).kind,
                 AG::HandoffDecision::Kind::alreadyConsumed);
        AG::writePendingDictationResult(QStringLiteral("note"), ago(5), true, nonce);
        const auto second = AG::readPendingDictationResultPayload(m_now, 600);
        QCOMPARE(second->createdAt, ago(5));
        QCOMPARE(AG::decideHandoff(second, std::nullopt, AG::lastConsumedDictationAt(), false).kind,
                 AG::HandoffDecision::Kind::autoInsert);
    }

    void nonceDecidesClipboardHistory()
    {
        AG::writePendingDictationResult(QStringLiteral("without nonce"), m_now, false, std::nullopt);
        QVERIFY(AG::clipboardHistoryEntries(m_now).isEmpty());
        AG::writePendingDictationResult(QStringLiteral("with nonce"), m_now, false, QUuid::createUuid());
        QCOMPARE(AG::clipboardHistoryEntries(m_now).size(), 1);
    }

    void undecodableCurrentFormIsDiscardedOnce()
    {
        suite().setData(AG::pendingDictationResultV2Key, QByteArray("\x01garbage"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Pending dictation v2 payload undecodable")));
        QVERIFY(!AG::readPendingDictationResult(m_now, 600));
        QVERIFY(!suite().data(AG::pendingDictationResultV2Key));
        QVERIFY(!AG::readPendingDictationResult(m_now, 600)); // no second log line
    }

    void legacyPairMigrates()
    {
        suite().setString(AG::pendingDictationResultKey, QStringLiteral(" old text "));
        suite().setDouble(AG::pendingDictationResultCreatedAtKey, json::dateToUnixSeconds(ago(10)));
        const auto result = AG::readPendingDictationResultPayload(m_now, 600);
        QCOMPARE(result->text, QStringLiteral("old text"));
        QVERIFY(!result->autoInsertAllowed);
        QVERIFY(!result->recordingNonce);
        QVERIFY(suite().data(AG::pendingDictationResultV2Key));
        QVERIFY(!suite().string(AG::pendingDictationResultKey));
        QVERIFY(!suite().contains(AG::pendingDictationResultCreatedAtKey));

        suite().setString(AG::pendingDictationResultKey, QStringLiteral("no time"));
        AG::clearPendingDictationResult();
        suite().setString(AG::pendingDictationResultKey, QStringLiteral("no time"));
        QVERIFY(!AG::readPendingDictationResult(m_now, 600));
        QVERIFY(!suite().string(AG::pendingDictationResultKey));
    }

    void ageLimitAndExpiredMarker_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<bool>("fresh");
        QTest::addRow("exactly the limit") << 600.0 << true;
        QTest::addRow("a second past") << 601.0 << false;
        QTest::addRow("in the future") << -30.0 << true;
    }
    void ageLimitAndExpiredMarker()
    {
        QFETCH(double, age);
        QFETCH(bool, fresh);
        AG::writePendingDictationResult(QStringLiteral("text"), ago(age), true, std::nullopt);
        if (!fresh)
            QTest::ignoreMessage(QtCriticalMsg, "Discarding pending dictation result aged 601.0s (max 600.0s)");
        QCOMPARE(AG::readPendingDictationResult(m_now, 600).has_value(), fresh);
        QCOMPARE(suite().contains(AG::dictationResultExpiredAtKey), !fresh);
        QCOMPARE(suite().contains(AG::pendingDictationResultV2Key), fresh);
    }

    void peekChangesNothing()
    {
        AG::writePendingDictationResult(QStringLiteral("stale"), ago(700), false, std::nullopt);
        QVERIFY(!AG::peekPendingDictationResultPayload(m_now, 600));
        QVERIFY(suite().contains(AG::pendingDictationResultV2Key));
    }

    void handoffDecisions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("consumedOffset"); // NaN: no marker
        QTest::addColumn<bool>("secure");
        QTest::addColumn<bool>("autoInsert");
        QTest::addColumn<int>("kind");
        const double none = std::nan("");
        // Dates hold whole milliseconds, so "within half a millisecond" means "the same millisecond":
        // 0.3 ms later reads back as the same date, 1 ms later as another.
        QTest::addRow("0.3 ms later: the same millisecond") << "t" << 0.0003 << false << true << int(AG::HandoffDecision::Kind::alreadyConsumed);
        QTest::addRow("a millisecond away") << "t" << 0.001 << false << true << int(AG::HandoffDecision::Kind::autoInsert);
        QTest::addRow("secure field") << "t" << none << true << true << int(AG::HandoffDecision::Kind::divertToManualChip);
        QTest::addRow("manual result") << "t" << none << false << false << int(AG::HandoffDecision::Kind::divertToManualChip);
        QTest::addRow("whitespace only") << "   " << none << false << true << int(AG::HandoffDecision::Kind::alreadyConsumed);
    }
    void handoffDecisions()
    {
        QFETCH(QString, text);
        QFETCH(double, consumedOffset);
        QFETCH(bool, secure);
        QFETCH(bool, autoInsert);
        const PendingDictationResult pending{text, m_now, autoInsert, std::nullopt};
        const auto marker = std::isnan(consumedOffset) ? std::nullopt
                                                      : std::optional<QDateTime>(json::dateFromUnixSeconds(
                                                            json::dateToUnixSeconds(m_now) + consumedOffset));
        QTEST(int(AG::decideHandoff(pending, std::nullopt, marker, secure).kind), "kind");
        QCOMPARE(AG::decideHandoff(std::nullopt, std::nullopt, marker, secure).kind, AG::HandoffDecision::Kind::idle);
    }

    // ---- refinement payloads ----

    void payloadWriteReadClear()
    {
        QVERIFY(AG::writePendingRefinement(QStringLiteral("first"), QStringLiteral("email")));
        const auto token = AG::writePendingRefinement(QStringLiteral(" second "), QStringLiteral("concise"), QUuid::createUuid());
        QVERIFY(token);
        const QStringList files = QDir(payloadFolder()).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        QCOMPARE(suite().string(AG::pendingRefinementFileKey), std::optional<QString>(files.first()));
        const auto read = AG::readPendingRefinement(QDateTime::currentDateTimeUtc(), 600);
        QCOMPARE(read->text, QStringLiteral(" second "));
        QCOMPARE(read->style, std::optional<QString>(QStringLiteral("concise")));
        QCOMPARE(AG::readPendingRefinement(QDateTime::currentDateTimeUtc(), 600), read);
        AG::clearPendingRefinement(QUuid::createUuid()); // an earlier request's token: left alone
        QVERIFY(AG::readPendingRefinement(QDateTime::currentDateTimeUtc(), 600));
        AG::clearPendingRefinement(*token);
        QVERIFY(!AG::readPendingRefinement(QDateTime::currentDateTimeUtc(), 600));
        QVERIFY(QDir(payloadFolder()).entryList(QDir::Files).isEmpty());
    }

    void stalePayload()
    {
        QVERIFY(AG::writePendingRefinement(QStringLiteral("text"), QStringLiteral("email")));
        const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(601);
        QCOMPARE(AG::pendingRefinementState(later, 600), AG::PendingRefinementState::expired);
        QCOMPARE(QDir(payloadFolder()).entryList(QDir::Files).size(), 1);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Discarding pending external refinement payload aged 60")));
        QVERIFY(!AG::readPendingRefinement(later, 600));
        QCOMPARE(AG::pendingRefinementState(later, 600), AG::PendingRefinementState::none);
        QVERIFY(QDir(payloadFolder()).entryList(QDir::Files).isEmpty());
    }

    void legacyRefinementReadsOnce()
    {
        suite().setString(AG::pendingRefinementKey, QStringLiteral("old"));
        suite().setString(AG::pendingRefinementStyleKey, QStringLiteral("email"));
        const auto read = AG::readPendingRefinement(m_now, 600);
        QCOMPARE(read, (AG::PendingRefinementRead{QStringLiteral("old"), QStringLiteral("email"), std::nullopt}));
        QVERIFY(!AG::readPendingRefinement(m_now, 600));
    }

    // A pointer from the shared suite that leads out of the payload folder is never followed or
    // deleted.
    void hostilePayloadPointer_data()
    {
        QTest::addColumn<QString>("pointer");
        QTest::addRow("parent folder") << QStringLiteral("../victim.json");
        QTest::addRow("absolute") << QStringLiteral("/tmp/victim.json");
        QTest::addRow("dot dot") << QStringLiteral("..");
    }
    void hostilePayloadPointer()
    {
        QFETCH(QString, pointer);
        const QString victim = *AG::containerURL() + QStringLiteral("/victim.json");
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"text":"stolen","style":"email","createdAt":0})");
        file.close();
        suite().setString(AG::pendingRefinementFileKey, pointer == u"/tmp/victim.json" ? victim : pointer);
        QCOMPARE(AG::pendingRefinementState(m_now, 1e12), AG::PendingRefinementState::none);
        QVERIFY(!AG::readPendingRefinement(m_now, 1e12));
        AG::clearPendingRefinement();
        QVERIFY(QFile::exists(victim));
        QVERIFY(!suite().contains(AG::pendingRefinementFileKey));
    }

    // ---- watch queues ----

    void refinementQueueBoundAndOrder()
    {
        for (int i = 0; i < 33; ++i)
            AG::enqueuePendingWatchRefinement({QString::number(i), QStringLiteral("raw"), std::nullopt, m_now});
        auto queue = AG::readPendingWatchRefinements(m_now, 1800);
        QCOMPARE(queue.size(), 32);
        QCOMPARE(queue.first().requestID, QStringLiteral("1"));
        AG::enqueuePendingWatchRefinement({QStringLiteral("5"), QStringLiteral("new"), std::nullopt, m_now});
        queue = AG::readPendingWatchRefinements(m_now, 1800);
        QCOMPARE(queue.size(), 32);
        QCOMPARE(queue.last().raw, QStringLiteral("new"));
        AG::enqueuePendingWatchRefinement({QStringLiteral("old"), QStringLiteral("r"), std::nullopt, ago(1801)});
        QCOMPARE(AG::readPendingWatchRefinements(m_now, 1800).size(), 31);
    }

    void transcriptionQueueKeepsAudioWithEntries()
    {
        const QString a = AG::stagePendingWatchAudio(makeSource(QStringLiteral("a")), QStringLiteral("A"));
        QCOMPARE(a, QStringLiteral("A.m4a"));
        const QString caf = AG::stagePendingWatchAudio(makeSource(QStringLiteral("a.caf")), QStringLiteral("A"));
        QCOMPARE(caf, QStringLiteral("A.caf"));
        const QString b = AG::stagePendingWatchAudio(makeSource(QStringLiteral("b.wav")), QStringLiteral("B"));
        const QString c = AG::stagePendingWatchAudio(makeSource(QStringLiteral("c.wav")), QStringLiteral("C"));
        AG::enqueuePendingWatchTranscription({QStringLiteral("A"), a, m_now, false});
        AG::enqueuePendingWatchTranscription({QStringLiteral("A"), caf, m_now, false}); // replaces; A.m4a goes
        QVERIFY(!QFile::exists(*AG::pendingWatchAudioURL(a)));
        QVERIFY(QFile::exists(*AG::pendingWatchAudioURL(caf)));
        AG::enqueuePendingWatchTranscription({QStringLiteral("B"), b, ago(1801), false});
        AG::enqueuePendingWatchTranscription({QStringLiteral("C"), c, m_now, true});
        QCOMPARE(AG::readPendingWatchTranscriptions(m_now, 1800).size(), 2);
        QVERIFY(!QFile::exists(*AG::pendingWatchAudioURL(b)));
        const QByteArray before = *suite().data(AG::pendingWatchTranscriptionsKey);
        AG::removePendingWatchTranscription(QStringLiteral("nobody"));
        QCOMPARE(*suite().data(AG::pendingWatchTranscriptionsKey), before);
        AG::clearPendingWatchTranscriptions();
        QVERIFY(!suite().contains(AG::pendingWatchTranscriptionsKey));
        QVERIFY(!QDir(audioFolder()).exists());
    }

    void oldestTranscriptionLeavesWithItsAudio()
    {
        QStringList names;
        for (int i = 0; i < 33; ++i) {
            const QString id = QStringLiteral("R%1").arg(i);
            names << AG::stagePendingWatchAudio(makeSource(id + QStringLiteral(".wav")), id);
            AG::enqueuePendingWatchTranscription({id, names.last(), m_now, false});
        }
        QVERIFY(!QFile::exists(*AG::pendingWatchAudioURL(names.first())));
        QVERIFY(QFile::exists(*AG::pendingWatchAudioURL(names.last())));
        QCOMPARE(AG::readPendingWatchTranscriptions(m_now, 1800).size(), 32);
    }

    // Identifiers and file names from another device never reach outside the audio folder.
    void hostileWatchNames()
    {
        const QString outside = *AG::containerURL() + QStringLiteral("/keep.txt");
        QFile keep(outside);
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.close();
        try {
            AG::stagePendingWatchAudio(makeSource(QStringLiteral("x.wav")), QStringLiteral("../keep"));
            QFAIL("a path as request identifier was staged");
        } catch (const Error<AG::PendingWatchAudioError> &error) {
            QCOMPARE(error.code(), AG::PendingWatchAudioError::copyFailed);
        }
        AG::enqueuePendingWatchTranscription({QStringLiteral("X"), QStringLiteral("../keep.txt"), ago(4000), false});
        QVERIFY(AG::readPendingWatchTranscriptions(m_now, 1800).isEmpty());
        AG::removePendingWatchTranscription(QStringLiteral("X"));
        QVERIFY(QFile::exists(outside));
        QVERIFY(!AG::pendingWatchAudioURL(QStringLiteral("../keep.txt")));
    }

    void stagingWithoutContainerOrSource()
    {
        try {
            AG::stagePendingWatchAudio(m_sources.filePath(QStringLiteral("missing.wav")), QStringLiteral("R"));
            QFAIL("a missing source was staged");
        } catch (const Error<AG::PendingWatchAudioError> &error) {
            QVERIFY(error.description().startsWith(QStringLiteral("Could not save the watch recording: ")));
        }
        QCOMPARE(errorDescription(AG::PendingWatchAudioError::noContainer, {}),
                 QStringLiteral("No App Group container is available to save the watch recording."));
    }
};

QTEST_MAIN(TestAppGroupExchange)
#include "tst_appgroupexchange.moc"
