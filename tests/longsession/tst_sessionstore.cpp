#include "SharedCore/longsession/SessionStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace quorvel;

namespace {

const QDateTime kNow = QDateTime::currentDateTimeUtc().addSecs(-60);

void setModified(const QString &path, const QDateTime &date)
{
    const qint64 ms = date.toMSecsSinceEpoch();
    timeval times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_usec = times[1].tv_usec = (ms % 1000) * 1000;
    QVERIFY(::utimes(QFile::encodeName(path).constData(), times) == 0);
}

void touch(const QString &path, const QByteArray &bytes = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

enum class JournalKind { none, unfinished, finalized, garbage, truncated };

// What a hostile or careless hand leaves in the store.
enum class Oddity {
    none,
    folderIsLink, ///< the session folder is a link to a folder outside the store
    segmentIsLink, ///< one more segment, a link to audio outside the store
    segmentIsFifo, ///< one more segment, a FIFO
    lowerCaseName, ///< the folder is named with the lower-case form of the UUID
};

// A session folder as a crashed or finished session leaves it.
struct Fixture {
    QUuid id = QUuid::createUuid();
    JournalKind journal = JournalKind::unfinished;
    qint64 startedAgo = 0; ///< seconds before kNow
    std::optional<qint64> autosavedAgo; ///< seconds before kNow
    QList<qint64> segmentAges; ///< seconds before kNow, one "caf" file each
    qint64 folderAgo = 0;
    bool offered = true; ///< the user was shown it (only such sessions make way for new ones)
    Oddity oddity = Oddity::none;

    QString folder(const QString &root) const
    {
        const QString name = id.toString(QUuid::WithoutBraces);
        return root + u'/' + (oddity == Oddity::lowerCaseName ? name.toLower() : name.toUpper());
    }
    /// Where the files outside the store live (beside the root).
    QString outside(const QString &root) const { return root + u"-outside/"_qs + id.toString(QUuid::WithoutBraces); }
    /// Every file outside the store that the fixture made.
    QStringList outsideFiles(const QString &root) const
    {
        QStringList files;
        for (const QFileInfo &info : QDir(outside(root)).entryInfoList(QDir::Files))
            files.append(info.fileName());
        return files;
    }

    void make(const QString &root) const
    {
        const QString dir = oddity == Oddity::folderIsLink ? outside(root) : folder(root);
        QDir().mkpath(dir);
        if (journal == JournalKind::garbage) {
            touch(dir + u"/journal.json"_qs, "{ not json");
        } else if (journal == JournalKind::truncated) {
            SessionJournal j;
            j.sessionID = id;
            j.startedAt = kNow.addSecs(-startedAgo);
            j.chunks.append(ChunkRecord{.endFrame = 16000, .rawText = u"first words"_qs});
            const QByteArray whole = j.encode();
            touch(dir + u"/journal.json"_qs, whole.left(whole.size() / 2));
        } else if (journal != JournalKind::none) {
            SessionJournal j;
            j.sessionID = id;
            j.startedAt = kNow.addSecs(-startedAgo);
            j.style = u"polished"_qs;
            j.finalized = journal == JournalKind::finalized;
            if (autosavedAgo)
                j.lastAutosaveAt = kNow.addSecs(-*autosavedAgo);
            j.write(dir + u"/journal.json"_qs);
        }
        for (qsizetype i = 0; i < segmentAges.size(); ++i) {
            const QString segment = dir + QStringLiteral("/spool-A-seg-%1.caf").arg(i + 1, 3, 10, QLatin1Char('0'));
            touch(segment);
            setModified(segment, kNow.addSecs(-segmentAges[i]));
        }
        const QString extra = dir + u"/spool-A-seg-009.caf"_qs;
        if (oddity == Oddity::segmentIsLink) {
            const QString precious = outside(root) + u"/precious.caf"_qs;
            touch(precious);
            setModified(precious, kNow.addSecs(-30 * 3600));
            QVERIFY(QFile::link(precious, extra));
        } else if (oddity == Oddity::segmentIsFifo) {
            QVERIFY(::mkfifo(QFile::encodeName(extra).constData(), 0600) == 0);
        }
        if (offered)
            touch(dir + u'/' + SessionStore::offeredMarkerName(), "");
        if (oddity == Oddity::folderIsLink) {
            QDir().mkpath(root);
            QVERIFY(QFile::link(dir, folder(root)));
        }
        setModified(dir, kNow.addSecs(-folderAgo));
    }
};

QStringList sessionFolders(const QString &root)
{
    return QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

QString name(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

Q_DECLARE_METATYPE(Fixture)

class TestSessionStore : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_root;

    SessionStore makeStore()
    {
        return SessionStore(
            m_root, [] { return kNow; }, 3, 259200, 21600);
    }

private Q_SLOTS:
    void init() { m_root = m_dir.filePath(QUuid::createUuid().toString(QUuid::WithoutBraces)); }

    void createWritesTheFirstJournal()
    {
        SessionStore store = makeStore();
        const QDateTime started = kNow.addSecs(-5);
        const SessionHandle handle = store.createSession(u"meetingNotes"_qs, started);
        QCOMPARE(handle.directoryURL, m_root + u'/' + name(handle.id));
        const SessionJournal journal = SessionJournal::read(handle.journalURL());
        QCOMPARE(journal.sessionID, handle.id);
        QCOMPARE(journal.startedAt, started);
        QCOMPARE(journal.style, u"meetingNotes"_qs);
        QVERIFY(journal.chunks.isEmpty() && !journal.finalized && !journal.lastAutosaveAt);

        store.discardSession(handle);
        QVERIFY(!QFileInfo::exists(handle.directoryURL));
        store.finalizeSession(handle.id); // already gone: nothing happens
    }

    void createFailsWhenTheFolderCannotBeMade()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(u"Sessions"_qs);
        touch(root); // a file where the root folder belongs
        SessionStore store(
            root, [] { return kNow; }, 3, 259200, 21600);
        try {
            store.createSession(u"polished"_qs, kNow);
            QFAIL("created a session under a file");
        } catch (const SessionStoreException &error) {
            QCOMPARE(error.code(), SessionStoreError::createFailed);
            QVERIFY(error.description().startsWith(u"Couldn't create the recovery session directory: "_qs));
        }
    }

    void countCapRemovesTheLeastRecentlyActive_data()
    {
        QTest::addColumn<QList<Fixture>>("sessions");
        QTest::addColumn<int>("removed"); // index into sessions, or -1 for none
        QTest::addColumn<int>("active"); // index into sessions, or -1

        Fixture recent{.startedAgo = 7200, .autosavedAgo = 600};
        Fixture neverSaved{.startedAgo = 3 * 3600};
        Fixture older{.startedAgo = 9000, .autosavedAgo = 2 * 3600};
        Fixture finished{.journal = JournalKind::finalized, .startedAgo = 20 * 3600};
        QTest::addRow("start time stands in for a missing autosave")
            << QList<Fixture>{recent, neverSaved, older, finished} << 1 << -1;
        Fixture undecodable{.journal = JournalKind::garbage, .folderAgo = 4 * 3600};
        QTest::addRow("undecodable journal counts, aged by its folder")
            << QList<Fixture>{recent, undecodable, older} << 1 << -1;
        QTest::addRow("the recording session is never pushed out")
            << QList<Fixture>{recent, neverSaved, older} << 2 << 1;
        // Three sessions killed before anyone saw them: starting a fourth deletes none of them.
        Fixture unseen{.startedAgo = 5 * 3600, .segmentAges = {60}, .offered = false};
        Fixture unseenAudioOnly{
            .journal = JournalKind::none, .segmentAges = {60}, .folderAgo = 4 * 3600, .offered = false};
        QTest::addRow("sessions never offered are kept")
            << QList<Fixture>{unseen, unseenAudioOnly, Fixture{.startedAgo = 600, .offered = false}} << -1 << -1;
        QTest::addRow("a session never offered neither counts nor goes")
            << QList<Fixture>{unseen, recent, neverSaved, older} << 2 << -1;
        QTest::addRow("junk never offered still counts")
            << QList<Fixture>{recent, Fixture{.journal = JournalKind::garbage, .folderAgo = 4 * 3600, .offered = false},
                              older}
            << 1 << -1;
    }

    void countCapRemovesTheLeastRecentlyActive()
    {
        QFETCH(QList<Fixture>, sessions);
        QFETCH(int, removed);
        QFETCH(int, active);
        SessionStore store = makeStore();
        for (const Fixture &session : sessions)
            session.make(m_root);
        if (active >= 0)
            store.setActiveSessionID(sessions[active].id);
        const SessionHandle created = store.createSession(u"polished"_qs, kNow);

        QStringList expected{name(created.id)};
        for (qsizetype i = 0; i < sessions.size(); ++i) {
            if (i != removed)
                expected.append(name(sessions[i].id));
        }
        expected.sort();
        QCOMPARE(sessionFolders(m_root), expected);
    }

    void sweep_data()
    {
        QTest::addColumn<Fixture>("session");
        QTest::addColumn<bool>("activeByArgument");
        QTest::addColumn<bool>("activeInStore");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<int>("segmentsLeft");

        QTest::addRow("text exactly 72 h old stays") << Fixture{.startedAgo = 259200} << false << false << true << 0;
        QTest::addRow("text a second older goes") << Fixture{.startedAgo = 259201} << false << false << false << 0;
        QTest::addRow("autosave keeps an old start alive")
            << Fixture{.startedAgo = 400000, .autosavedAgo = 3600} << false << false << true << 0;
        QTest::addRow("junk: no journal, no audio")
            << Fixture{.journal = JournalKind::none} << false << false << false << 0;
        QTest::addRow("audio without journal stays, aged by folder")
            << Fixture{.journal = JournalKind::none, .segmentAges = {60}, .folderAgo = 3600} << false << false << true
            << 1;
        QTest::addRow("audio without journal, folder past 72 h")
            << Fixture{.journal = JournalKind::none, .segmentAges = {60}, .folderAgo = 259300} << false << false
            << false << 0;
        QTest::addRow("finalized leftover goes")
            << Fixture{.journal = JournalKind::finalized} << false << false << false << 0;
        QTest::addRow("audio older than 6 h is trimmed")
            << Fixture{.startedAgo = 8 * 3600, .autosavedAgo = 3600, .segmentAges = {21601, 21600, 60}} << false
            << false << true << 2;
        QTest::addRow("active session named by the caller is spared")
            << Fixture{.journal = JournalKind::none} << true << false << true << 0;
        QTest::addRow("session recording in this process is spared")
            << Fixture{.journal = JournalKind::none} << false << true << true << 0;
        QTest::addRow("recording session keeps its old audio")
            << Fixture{.startedAgo = 300000, .segmentAges = {30000}} << false << true << true << 1;
        // The link is left alone, and so is what it leads to: old audio, an old journal.
        QTest::addRow("session folder that is a link to another folder")
            << Fixture{.startedAgo = 3600, .segmentAges = {30000}, .oddity = Oddity::folderIsLink} << false << false
            << true << 1;
        QTest::addRow("segment that is a link to old audio outside")
            << Fixture{.startedAgo = 3600, .segmentAges = {60}, .oddity = Oddity::segmentIsLink} << false << false
            << true << 2;
        QTest::addRow("FIFO named like a segment")
            << Fixture{.startedAgo = 3600, .segmentAges = {30000}, .oddity = Oddity::segmentIsFifo} << false << false
            << true << 1;
    }

    void sweep()
    {
        QFETCH(Fixture, session);
        QFETCH(bool, activeByArgument);
        QFETCH(bool, activeInStore);
        QFETCH(bool, kept);
        QFETCH(int, segmentsLeft);
        SessionStore store = makeStore();
        session.make(m_root);
        const QStringList outside = session.outsideFiles(m_root);
        if (activeInStore)
            store.setActiveSessionID(session.id);
        store.reconcile(activeByArgument ? std::optional<QUuid>(session.id) : std::nullopt);
        QCOMPARE(QFileInfo::exists(session.folder(m_root)), kept);
        if (kept)
            QCOMPARE(QDir(session.folder(m_root)).entryList({u"*.caf"_qs}, QDir::Files | QDir::System).size(),
                     segmentsLeft);
        QCOMPARE(session.outsideFiles(m_root), outside); // nothing outside the store is touched
    }

    void sweepIgnoresWhatIsNotASession()
    {
        SessionStore store = makeStore();
        touch(m_root + u"/not-a-uuid/journal.json"_qs);
        touch(m_root + u"/stray.txt"_qs);
        store.reconcile();
        QVERIFY(QFileInfo::exists(m_root + u"/not-a-uuid/journal.json"_qs));
        QVERIFY(QFileInfo::exists(m_root + u"/stray.txt"_qs));
        QVERIFY(store.discoverSessions().isEmpty());
    }

    void recoverableSessionsNewestFirst()
    {
        SessionStore store = makeStore();
        QVERIFY(store.recoverableSessions().isEmpty());

        Fixture old{.startedAgo = 7200};
        Fixture fresh{.startedAgo = 60, .segmentAges = {30, 20}};
        Fixture finished{.journal = JournalKind::finalized};
        for (const Fixture &session : {old, fresh, finished})
            session.make(m_root);
        touch(fresh.folder(m_root) + u"/upper.CAF"_qs);
        touch(fresh.folder(m_root) + u"/segments.json"_qs);

        const QList<RecoveredSession> sessions = store.recoverableSessions();
        QCOMPARE(sessions.size(), 2);
        QCOMPARE(sessions[0].id, fresh.id);
        QCOMPARE(sessions[1].id, old.id);
        QCOMPARE(sessions[0].journal.sessionID, fresh.id);
        QCOMPARE(sessions[0].existingSegmentURLs, (QStringList{fresh.folder(m_root) + u"/spool-A-seg-001.caf"_qs,
                                                               fresh.folder(m_root) + u"/spool-A-seg-002.caf"_qs}));
    }

    // What a launch offers for recovery, and that finishing it removes it for good: a session
    // offered again at every launch would deliver its text again each time.
    void whatIsOffered_data()
    {
        QTest::addColumn<Fixture>("session");
        QTest::addColumn<QStringList>("segments"); // offered with these; not offered when empty

        const QStringList two{u"spool-A-seg-001.caf"_qs, u"spool-A-seg-002.caf"_qs};
        QTest::addRow("journal and audio") << Fixture{.segmentAges = {30, 20}} << two;
        QTest::addRow("finalized") << Fixture{.journal = JournalKind::finalized, .segmentAges = {30}} << QStringList();
        QTest::addRow("no journal, no audio") << Fixture{.journal = JournalKind::none} << QStringList();
        QTest::addRow("no journal, audio intact")
            << Fixture{.journal = JournalKind::none, .segmentAges = {30, 20}} << two;
        QTest::addRow("journal truncated mid-file, audio intact")
            << Fixture{.journal = JournalKind::truncated, .segmentAges = {30, 20}} << two;
        QTest::addRow("undecodable journal, audio intact")
            << Fixture{.journal = JournalKind::garbage, .segmentAges = {30}} << QStringList{two[0]};
        QTest::addRow("folder that is a link to another folder")
            << Fixture{.segmentAges = {30}, .oddity = Oddity::folderIsLink} << QStringList();
        QTest::addRow("segment that is a link to audio outside")
            << Fixture{.segmentAges = {30, 20}, .oddity = Oddity::segmentIsLink} << two;
        QTest::addRow("FIFO named like a segment")
            << Fixture{.segmentAges = {30, 20}, .oddity = Oddity::segmentIsFifo} << two;
        QTest::addRow("folder named in lower case")
            << Fixture{.segmentAges = {30}, .oddity = Oddity::lowerCaseName} << QStringList{two[0]};
    }

    void whatIsOffered()
    {
        QFETCH(Fixture, session);
        QFETCH(QStringList, segments);
        SessionStore store = makeStore();
        session.make(m_root);
        const QStringList outside = session.outsideFiles(m_root);
        const QList<RecoveredSession> offered = store.recoverableSessions();
        QCOMPARE(offered.size(), segments.isEmpty() ? 0 : 1);
        if (offered.isEmpty()) {
            store.reconcile();
            QCOMPARE(session.outsideFiles(m_root), outside);
            return;
        }
        QStringList names;
        for (const QString &url : offered[0].existingSegmentURLs)
            names.append(QFileInfo(url).fileName());
        QCOMPARE(names, segments);
        QCOMPARE(offered[0].id, session.id);
        QCOMPARE(offered[0].journal.sessionID, session.id);
        QVERIFY(!offered[0].journal.finalized);
        QVERIFY(offered[0].journal.startedAt.isValid());
        QCOMPARE(QFileInfo(offered[0].directoryURL).fileName(), QFileInfo(session.folder(m_root)).fileName());

        store.finalizeSession(session.id);
        QVERIFY(!QFileInfo::exists(session.folder(m_root)));
        QVERIFY(store.recoverableSessions().isEmpty());
        QCOMPARE(session.outsideFiles(m_root), outside);
    }

    // Being shown for recovery is recorded once, and does not make a session look younger.
    void markOfferedKeepsTheFolderDate()
    {
        SessionStore store = makeStore();
        const Fixture session{.journal = JournalKind::none, .segmentAges = {30}, .folderAgo = 7200, .offered = false};
        session.make(m_root);
        QVERIFY(!store.discoverSessions().value(0).offered);
        store.markOffered(session.id);
        store.markOffered(session.id);
        const SessionStore::DiscoveredSession found = store.discoverSessions().value(0);
        QVERIFY(found.offered);
        QCOMPARE(found.directoryModDate.toSecsSinceEpoch(), kNow.addSecs(-7200).toSecsSinceEpoch());
        store.markOffered(QUuid::createUuid()); // no such session: nothing is created
        QCOMPARE(sessionFolders(m_root).size(), 1);
    }

    void missingRootListsNothing()
    {
        SessionStore store = makeStore();
        QVERIFY(QDir(m_root).removeRecursively());
        QVERIFY(store.recoverableSessions().isEmpty());
        store.reconcile();
    }
};

QTEST_GUILESS_MAIN(TestSessionStore)
#include "tst_sessionstore.moc"
