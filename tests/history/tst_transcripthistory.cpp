#include "SharedCore/history/TranscriptHistory.h"

#include "AppGroupSupport/VostrimaneAppGroup.h"
#include "AppGroupSupport/VostrimaneAppGroupCaches.h"
#include "SharedCore/longsession/SessionStore.h"
#include "platform/defaults/UserDefaults.h"

#include "HistoryFixtures.h"
#include "tests/shared/FullDisk.h"

#include <QDir>
#include <QJsonArray>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;
using namespace fixtures;
namespace AG = quorvel::VostrimaneAppGroup;

class TestTranscriptHistory : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_defaults;
    QDateTime m_now = base();

    std::unique_ptr<TranscriptHistory> open(qint64 expiryDays = 0)
    {
        return std::make_unique<TranscriptHistory>(
            *m_defaults, [=] { return expiryDays; }, [this] { return m_now; });
    }
    QJsonArray stored() const { return json::decodeArray(*m_defaults->data(TranscriptHistory::storageKey)); }
    static QString sidecarFolder()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/Vostrimane"_qs;
    }
    void storeEntries(int count)
    {
        QJsonArray array;
        for (int i = 0; i < count; ++i)
            array.append(entry(u"stored %1"_qs.arg(i), base().addSecs(-i * 600)).toJson());
        m_defaults->setData(TranscriptHistory::storageKey, json::encode(array));
    }

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init()
    {
        m_defaults =
            std::make_unique<UserDefaults>(m_dir.filePath(u"defaults-%1.json"_qs.arg(QUuid::createUuid().toString())));
        QDir(sidecarFolder()).removeRecursively();
        QFile::remove(sidecarFolder());
        QDir(SessionStore::defaultRoot()).removeRecursively();
        for (const QString &key : AG::defaults()->keys())
            AG::defaults()->remove(key);
        m_now = base();
    }

    void fiftyOneAddsKeepFifty()
    {
        auto history = open();
        for (int i = 0; i < 51; ++i)
            history->add(entry(u"take %1"_qs.arg(i), base().addSecs(i * 1000)));
        QCOMPARE(history->entries().size(), 50);
        QCOMPARE(history->entries().front().rawTranscript, u"take 50"_qs);
        QCOMPARE(history->entries().back().rawTranscript, u"take 1"_qs);
        QCOMPARE(stored().size(), 50);
        QCOMPARE(stored().first().toObject().value(u"rawTranscript"_qs).toString(), u"take 50"_qs);
    }

    void sixtyStoredLoadInFullUntilTheNextInsertion()
    {
        storeEntries(60);
        auto history = open();
        QCOMPARE(history->entries().size(), 60);
        history->add(entry(u"stored 0"_qs, base().addSecs(30)));
        QCOMPARE(history->entries().size(), 60);
        history->add(entry(u"new"_qs, base().addSecs(4000)));
        QCOMPARE(history->entries().size(), 50);
    }

    void sameTextMerge_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<qint64>("msLater");
        QTest::addColumn<bool>("merges");
        QTest::addRow("exactly 120 s") << u"hello there"_qs << qint64(120000) << true;
        QTest::addRow("120 s earlier") << u"hello there"_qs << qint64(-120000) << true;
        QTest::addRow("120.001 s") << u"hello there"_qs << qint64(120001) << false;
        QTest::addRow("other text") << u"hello there!"_qs << qint64(1000) << false;
        QTest::addRow("canonically equal") << u"cafe\u0301"_qs << qint64(1000) << true;
    }
    void sameTextMerge()
    {
        QFETCH(QString, raw);
        QFETCH(qint64, msLater);
        QFETCH(bool, merges);
        auto history = open();
        const bool decomposed = raw == u"cafe\u0301"_qs;
        TranscriptEntry first = entry(decomposed ? u"caf\u00e9"_qs : u"hello there"_qs, base());
        first.isFavorite = true;
        first.tags = {u"work"_qs};
        first.refinedByUser = true;
        QCOMPARE(history->add(first), first.id);
        TranscriptEntry second = entry(raw, base().addMSecs(msLater));
        second.refinedText = u"second"_qs;
        second.speakerCount = 2;
        // The row that holds the result is named, merged or not.
        QCOMPARE(history->add(second), merges ? first.id : second.id);
        QCOMPARE(history->entries().size(), merges ? 1 : 2);
        if (merges) {
            const TranscriptEntry &row = history->entries().front();
            QCOMPARE(row.id, first.id);
            QCOMPARE(row.date, second.date);
            QCOMPARE(row.refinedText, u"second"_qs);
            // The new result's text replaces the user's correction, and says whose it is.
            QVERIFY(!row.refinedByUser);
            QVERIFY(row.isFavorite);
            QCOMPARE(row.tags, QStringList{u"work"_qs});
            QCOMPARE(row.speakerCount, std::optional<qint64>(2));
        }
    }

    void textMergeLooksAtTheFrontOnly()
    {
        auto history = open();
        history->add(entry(u"older"_qs, base()));
        history->add(entry(u"newer"_qs, base().addSecs(1)));
        history->add(entry(u"older"_qs, base().addSecs(2)));
        QCOMPARE(history->entries().size(), 3);
    }

    void sameRequestMergesInPlace()
    {
        auto history = open();
        TranscriptEntry third = entry(u"a"_qs, base(), u"req-1"_qs);
        third.isFavorite = true;
        third.tags = {u"t"_qs};
        third.origin = TranscriptOrigin::watch;
        third.durationSeconds = 42;
        third.speakerCount = 3;
        history->add(third);
        history->add(entry(u"b"_qs, base().addSecs(500)));
        history->add(entry(u"c"_qs, base().addSecs(1000)));
        TranscriptEntry later = entry(u"a refined later"_qs, base().addSecs(2000), u"req-1"_qs);
        later.origin = TranscriptOrigin::macOS;
        later.durationSeconds = 1;
        later.labeledRawText = u"Speaker 1: a"_qs;
        QCOMPARE(history->add(later), third.id);
        QCOMPARE(history->entries().size(), 3);
        const TranscriptEntry &row = history->entries()[2];
        QCOMPARE(row.id, third.id);
        QCOMPARE(row.rawTranscript, u"a refined later"_qs);
        QVERIFY(row.isFavorite);
        QCOMPARE(row.tags, QStringList{u"t"_qs});
        QCOMPARE(row.origin, std::optional(TranscriptOrigin::watch));
        QCOMPARE(row.durationSeconds, std::optional<qint64>(42));
        QCOMPARE(row.speakerCount, std::optional<qint64>(3));
        QCOMPARE(row.labeledRawText, std::optional<QString>(u"Speaker 1: a"_qs));
        QCOMPARE(row.sourceRequestID, std::optional<QString>(u"req-1"_qs));
    }

    void unknownIdChangesNothingAndWritesNothing()
    {
        auto history = open();
        history->add(entry(u"a"_qs, base()));
        QSignalSpy writes(m_defaults.get(), &UserDefaults::changed);
        history->update(entry(u"x"_qs, base()));
        history->toggleFavorite(QUuid::createUuid());
        QCOMPARE(writes.count(), 0);
        history->toggleFavorite(history->entries().front().id);
        QVERIFY(history->entries().front().isFavorite);
        QCOMPARE(writes.count(), 1);
    }

    // The purge saves exactly when it removed something.
    void purgeExpired_data()
    {
        QTest::addColumn<qint64>("days");
        QTest::addColumn<bool>("withExpired");
        QTest::addColumn<int>("kept");
        QTest::addRow("0 keeps all") << qint64(0) << true << 3;
        QTest::addRow("-3 keeps all") << qint64(-3) << true << 3;
        QTest::addRow("7 days") << qint64(7) << true << 2;
        QTest::addRow("7 days, none expired") << qint64(7) << false << 2;
    }
    void purgeExpired()
    {
        QFETCH(qint64, days);
        QFETCH(bool, withExpired);
        QFETCH(int, kept);
        auto history = open();
        const QDateTime cutoff = m_now.toLocalTime().addDays(-7);
        QList<TranscriptEntry> entries{entry(u"now"_qs, m_now), entry(u"at cutoff"_qs, cutoff)};
        if (withExpired)
            entries << entry(u"just before"_qs, cutoff.addSecs(-1));
        history->setEntries(entries);
        QSignalSpy writes(m_defaults.get(), &UserDefaults::changed);
        history->purgeExpired(days);
        QCOMPARE(history->entries().size(), kept);
        const bool removed = kept < entries.size();
        QCOMPARE(writes.count(), removed ? 1 : 0);
        if (removed)
            QCOMPARE(stored().size(), kept);
    }

    void loadAppliesExpiry()
    {
        storeEntries(3); // 0, 10 and 20 minutes before the base time
        m_now = base().addDays(1).addSecs(-300);
        auto history = open(1);
        QCOMPARE(history->entries().size(), 1);
        QCOMPARE(stored().size(), 1);
    }

    void damagedHistoryIsCopiedAside_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addRow("not json") << QByteArray("\x00\xff{not json", 11);
        QTest::addRow("unknown style") << QByteArray(R"([{"id":"6F3B4E0A-0000-4000-8000-000000000001","date":1,)"
                                                     R"("rawTranscript":"a","refinedText":"b","style":"fancy"}])");
    }
    void damagedHistoryIsCopiedAside()
    {
        QFETCH(QByteArray, bytes);
        m_defaults->setData(TranscriptHistory::storageKey, bytes);
        auto history = open();
        QVERIFY(history->entries().isEmpty());
        QVERIFY(history->historyLoadFailed());
        const auto sidecar = history->lastCorruptSidecarURL();
        QVERIFY(sidecar);
        const QFileInfo info(sidecar->toLocalFile());
        QCOMPARE(info.absolutePath(), QDir(sidecarFolder()).absolutePath());
        QVERIFY(QRegularExpression(u"^transcript-history-corrupt-\\d+-[0-9A-F]{8}\\.bin$"_qs)
                    .match(info.fileName())
                    .hasMatch());
        QFile file(info.absoluteFilePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
        QCOMPARE(m_defaults->data(TranscriptHistory::storageKey), std::optional(bytes));
        QVERIFY(!m_defaults->contains(TranscriptHistory::damagedBackupKey));
        history->add(entry(u"a"_qs, base()));
        QCOMPARE(stored().size(), 1);
        QCOMPARE(HistoryPresentation::sections(false, history->historyLoadFailed(), false),
                 (QList{HistoryPresentation::Section::corruptionBanner, HistoryPresentation::Section::list}));
        history->acknowledgeLoadFailure();
        QVERIFY(!history->historyLoadFailed());
    }

    // While no sidecar can be written, every damaged history stays in the suite, and each is
    // copied out once copies can be written again.
    void damagedBytesSurviveWhenNoCopyCanBeWritten()
    {
        // A file where the sidecar folder should be makes every copy fail.
        QDir().mkpath(QFileInfo(sidecarFolder()).absolutePath());
        QFile blocker(sidecarFolder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QByteArray first("[{broken");
        m_defaults->setData(TranscriptHistory::storageKey, first);
        auto history = open();
        QVERIFY(history->historyLoadFailed());
        QVERIFY(!history->lastCorruptSidecarURL());
        history->add(entry(u"new take"_qs, base()));
        QCOMPARE(stored().size(), 1);
        QCOMPARE(m_defaults->array(TranscriptHistory::damagedBackupKey), std::optional(QVariantList{first}));

        // Damaged again on a later launch, the same damage once more, then the second one again.
        const QByteArray second("[{also broken");
        for (const QByteArray &bytes : {second, second}) {
            m_defaults->setData(TranscriptHistory::storageKey, bytes);
            history = open();
            QVERIFY(history->historyLoadFailed());
        }
        QCOMPARE(m_defaults->array(TranscriptHistory::damagedBackupKey), std::optional(QVariantList{first, second}));

        QVERIFY(QFile::remove(sidecarFolder()));
        history->add(entry(u"another take"_qs, base().addSecs(500)));
        QVERIFY(!m_defaults->contains(TranscriptHistory::damagedBackupKey));
        QVERIFY(history->lastCorruptSidecarURL());
        QStringList copies;
        for (const QFileInfo &info : QDir(sidecarFolder()).entryInfoList(QDir::Files)) {
            QFile copy(info.absoluteFilePath());
            QVERIFY(copy.open(QIODevice::ReadOnly));
            copies << QString::fromLatin1(copy.readAll());
        }
        copies.sort();
        QCOMPARE(copies, (QStringList{QString::fromLatin1(second), QString::fromLatin1(first)}));
    }

    // A stored value that is not data (a hand edit, a damaged tag, invalid base64, a null) is
    // damage too: its JSON text is copied aside exactly as the file holds it. So is a history
    // whose key a flipped bit renamed; anything else under such a key is left alone.
    void nonDataValueIsKeptAside_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("literal");
        QTest::addColumn<QByteArray>("kept"); // the copy aside; empty when nothing is flagged
        const QString key = TranscriptHistory::storageKey;
        for (const QByteArray &literal :
             {QByteArray(R"("[]")"), QByteArray("42"), QByteArray(R"([1,"a"])"), QByteArray(R"({"$dbta":"W10="})"),
              QByteArray(R"({"$data":"W10*"})"), QByteArray("null")})
            QTest::addRow("%s", literal.constData()) << key << literal << literal;
        const QByteArray history = json::encode(QJsonArray{entry(u"kept words"_qs, base()).toJson()});
        QString renamed = key;
        renamed[renamed.size() - 1] = QChar(renamed.back().unicode() ^ 1); // "...Historx"
        QTest::addRow("history under a key renamed by a bit flip")
            << renamed << QByteArray(R"({"$data":")" + history.toBase64() + R"("})") << history;
        QTest::addRow("number under a renamed key") << renamed << QByteArray("42") << QByteArray();
        QTest::addRow("history under a key two characters off")
            << QString(renamed).replace(0, 1, u'W') << QByteArray(R"({"$data":")" + history.toBase64() + R"("})")
            << QByteArray();
    }
    void nonDataValueIsKeptAside()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, literal);
        QFETCH(QByteArray, kept);
        const QString path = m_defaults->filePath();
        m_defaults.reset();
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("{\"" + key.toUtf8() + "\": " + literal + "}");
        }
        m_defaults = std::make_unique<UserDefaults>(path);
        if (!kept.isEmpty())
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Transcript history decode failed"_qs));
        auto history = open();
        QVERIFY(history->entries().isEmpty());
        QCOMPARE(history->historyLoadFailed(), !kept.isEmpty());
        if (kept.isEmpty()) {
            QVERIFY(!history->lastCorruptSidecarURL());
            QVERIFY(m_defaults->contains(key)); // not ours to touch
            return;
        }
        QVERIFY(history->lastCorruptSidecarURL());
        QFile copy(history->lastCorruptSidecarURL()->toLocalFile());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), kept);
        // Once kept, the next launch has nothing more to flag.
        history->add(entry(u"new take"_qs, base()));
        history = open();
        QVERIFY(!history->historyLoadFailed());
        QCOMPARE(history->entries().size(), 1);
    }

    void removeAlsoClearsCompanionCaches()
    {
        auto history = open();
        history->add(entry(u"keep"_qs, base()));
        history->add(entry(u"drop"_qs, base().addSecs(500)));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        AG::appendClipboardHistory(u"drop (refined)"_qs, now);
        AG::appendClipboardHistory(u"keep (refined)"_qs, now);
        AG::appendRecentTranscript(TranscriptCacheEntry{u"x"_qs, u"drop"_qs, {}, now}, now);
        history->remove({5});
        QCOMPARE(history->entries().size(), 2);
        history->remove({0});
        QCOMPARE(history->entries().size(), 1);
        QCOMPARE(history->entries().front().rawTranscript, u"keep"_qs);
        QCOMPARE(AG::clipboardHistory().size(), 1);
        QCOMPARE(AG::clipboardHistory().front().text, u"keep (refined)"_qs);
        QVERIFY(AG::recentTranscripts(now).isEmpty());
    }

    void clearLeavesAMissingSessionStoreAlone()
    {
        auto history = open();
        history->add(entry(u"a"_qs, base()));
        AG::appendClipboardHistory(u"a"_qs, QDateTime::currentDateTimeUtc());
        history->clear();
        QVERIFY(history->entries().isEmpty());
        QVERIFY(!m_defaults->contains(TranscriptHistory::storageKey));
        QVERIFY(!AG::defaults()->contains(AG::clipboardHistoryKey));
        QVERIFY(!QFileInfo::exists(SessionStore::defaultRoot()));
    }

    void clearSparesTheRecordingSession()
    {
        auto history = open();
        const QUuid active = QUuid::createUuid();
        const QString activeDir = SessionStore::defaultRoot() + u'/' + active.toString(QUuid::WithoutBraces).toUpper();
        const QString oldDir =
            SessionStore::defaultRoot() + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        QVERIFY(QDir().mkpath(activeDir));
        QVERIFY(QDir().mkpath(oldDir));
        SessionStore::shared().setActiveSessionID(active);
        history->clear();
        SessionStore::shared().setActiveSessionID(std::nullopt);
        QVERIFY(QFileInfo::exists(activeDir));
        QVERIFY(!QFileInfo::exists(oldDir));
    }

    // A take delivered while the disk is full keeps its entry: the stored file stays as it was
    // (never half-written), the save banner shows, and the entry reaches the disk once writing
    // works again: with the next change, at the retry, at quit. A clear is kept the same way.
    void failedWriteIsKeptUntilWritingWorks_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("retry");
        for (const char *retry : {"next change", "timer", "quit"})
            QTest::addRow("add, then %s", retry) << u"add"_qs << QString::fromLatin1(retry);
        QTest::addRow("clear, then quit") << u"clear"_qs << u"quit"_qs;
    }
    void failedWriteIsKeptUntilWritingWorks()
    {
        QFETCH(QString, change);
        QFETCH(QString, retry);
        const QString path = m_defaults->filePath();
        const auto onDisk = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const auto storedTexts = [&] {
            UserDefaults fresh(path);
            QStringList texts;
            if (const auto data = fresh.data(TranscriptHistory::storageKey))
                for (const QJsonValue &value : json::decodeArray(*data))
                    texts << value[u"rawTranscript"].toString();
            return texts;
        };
        auto history = open();
        history->saveRetryInterval = std::chrono::milliseconds(retry == u"timer" ? 50 : 3'600'000);
        const TranscriptEntry first = entry(u"first take"_qs, base());
        history->add(first);
        const QByteArray before = onDisk();
        QSignalSpy flagged(history.get(), &TranscriptHistory::historySaveFailedChanged);
        {
            quorvel::testing::FullDisk full;
            if (change == u"add")
                history->add(entry(u"written on a full disk"_qs, base().addSecs(500)));
            else
                history->clear();
            QVERIFY(history->historySaveFailed());
            QCOMPARE(onDisk(), before);
            QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QFileInfo(path).fileName()),
                     (QStringList{QFileInfo(path).fileName(), QFileInfo(path).fileName() + u".lock"_qs}));
            // Still full at quit: nothing is lost or damaged by trying.
            history->saveIfPending();
            QCOMPARE(onDisk(), before);
        }
        QCOMPARE(storedTexts(), QStringList{u"first take"_qs});
        if (retry == u"next change")
            history->toggleFavorite(first.id);
        else if (retry == u"quit")
            history->saveIfPending();
        QTRY_COMPARE(storedTexts(),
                     change == u"add" ? (QStringList{u"written on a full disk"_qs, u"first take"_qs}) : QStringList());
        QVERIFY(!history->historySaveFailed());
        QVERIFY(flagged.size() >= 2);
        if (change == u"clear")
            QVERIFY(!UserDefaults(path).contains(TranscriptHistory::storageKey));
    }

    // Still full at quit: the history goes into a copy off that disk, and the next launch stores
    // it. Kept after the stored history was last written, the copy is the history as it was
    // (removals included); when the stored one was written since, nothing of either is dropped.
    // A copy that cannot be read is kept aside, never merged.
    void unsavedHistoryOutlivesTheQuit_data()
    {
        QTest::addColumn<QString>("between");
        QTest::addColumn<QStringList>("texts");
        QTest::addRow("nothing") << "" << QStringList{u"said on a full disk"_qs, u"second"_qs};
        QTest::addRow("the stored history written since")
            << "stored since" << QStringList{u"said on a full disk"_qs, u"second"_qs, u"first"_qs};
        QTest::addRow("the copy damaged") << "damaged" << QStringList{u"second"_qs, u"first"_qs};
        // Anyone could have put a file there: not taken for the user's.
        QTest::addRow("the copy's folder open to others") << "open folder" << QStringList{u"second"_qs, u"first"_qs};
    }
    void unsavedHistoryOutlivesTheQuit()
    {
        QFETCH(QString, between);
        QTemporaryDir copies;
        const QStringList folders{copies.filePath(u"run/Quorvel"_qs), copies.filePath(u"tmp"_qs)};
        // Padding makes the stored file too large for the nearly full disk; the copy still fits.
        m_defaults->setString(u"padding"_qs, QString(300'000, u'p'));
        std::optional<QString> copy;
        {
            auto history = open();
            const TranscriptEntry first = entry(u"first"_qs, base().addSecs(-600));
            history->add(first);
            history->add(entry(u"second"_qs, base().addSecs(-300)));
            quorvel::testing::FullDisk full(64 * 1024);
            history->remove({1}); // "first"
            history->add(entry(u"said on a full disk"_qs, base()));
            QVERIFY(history->historySaveFailed());
            copy = history->saveBeforeQuit(folders);
        }
        QVERIFY(copy);
        QCOMPARE(QFileInfo(*copy).absolutePath(), folders.first());
        QCOMPARE(QFileInfo(folders.first()).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        // The stored history is the one before the full disk.
        QCOMPARE(json::decodeArray(*UserDefaults(m_defaults->filePath()).data(TranscriptHistory::storageKey)).size(), 2);
        m_defaults = std::make_unique<UserDefaults>(m_defaults->filePath());
        QByteArray damaged;
        if (between == u"stored since") {
            m_defaults->setString(u"another"_qs, u"change"_qs);
            QFile file(m_defaults->filePath());
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        } else if (between == u"damaged") {
            QFile file(*copy);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            damaged = "{\"savedAt\": 1, \"entries\": [{\"id\": 7";
            file.write(damaged);
        } else if (between == u"open folder") {
            QVERIFY(QFile::setPermissions(folders.first(), QFile::permissions(folders.first()) | QFile::ReadOther |
                                                               QFile::WriteOther | QFile::ExeOther));
        }

        auto relaunched = open();
        relaunched->restoreUnsavedCopies(folders);
        QStringList texts;
        for (const TranscriptEntry &e : relaunched->entries())
            texts << e.rawTranscript;
        QTEST(texts, "texts");
        QCOMPARE(stored().size(), texts.size());
        QCOMPARE(QFileInfo::exists(*copy), between == u"open folder");
        if (between == u"damaged") {
            const QStringList sidecars = QDir(sidecarFolder()).entryList(QDir::Files);
            QCOMPARE(sidecars.size(), 1);
            QFile kept(sidecarFolder() + u'/' + sidecars.first());
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), damaged);
        }
    }

    // Nowhere to keep it: the quit says what is lost and leaves the stored history as it was.
    void unsavedHistoryWithNowhereToGo()
    {
        QTemporaryDir copies;
        QFile blocker(copies.filePath(u"file"_qs)); // a file where the folder should be
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        auto history = open();
        history->add(entry(u"first"_qs, base()));
        const QByteArray before = m_defaults->jsonText(TranscriptHistory::storageKey).value_or(QByteArray());
        {
            quorvel::testing::FullDisk full;
            history->add(entry(u"lost"_qs, base().addSecs(300)));
            QCOMPARE(history->saveBeforeQuit({copies.filePath(u"file"_qs)}), std::nullopt);
        }
        QCOMPARE(UserDefaults(m_defaults->filePath()).jsonText(TranscriptHistory::storageKey).value_or(QByteArray()),
                 before);
        // Nothing pending: the quit keeps no copy.
        QCOMPARE(open()->saveBeforeQuit({copies.path()}), std::nullopt);
        QVERIFY(QDir(copies.path()).entryList({u"unsaved-history-*"_qs}).isEmpty());
    }

    void tagsAndSections()
    {
        auto history = open();
        auto a = entry(u"a"_qs, base());
        a.tags = {u"work"_qs, u"b"_qs};
        auto b = entry(u"b"_qs, base().addSecs(500));
        b.tags = {u"b"_qs, u"Alpha"_qs};
        history->add(a);
        history->add(b);
        QCOMPARE(history->allTags(), (QStringList{u"Alpha"_qs, u"b"_qs, u"work"_qs}));
        using S = HistoryPresentation::Section;
        QCOMPARE(HistoryPresentation::sections(true, false, true), (QList{S::corruptionBanner, S::empty}));
        QCOMPARE(HistoryPresentation::sections(false, false, false), QList{S::list});
    }
};

QTEST_GUILESS_MAIN(TestTranscriptHistory)
#include "tst_transcripthistory.moc"
