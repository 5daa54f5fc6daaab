/*
 * Runs the history view model and the edit sheet model against a real TranscriptHistory and
 * compares the texts, rows and stored entries that come out. Most tests build a Fixture, put
 * entries in through the history, change a filter or call an action on the view, then read the
 * result from the view or from the history behind it. The edit sheet tests share one history
 * between the sheet and the test, so a change made behind an open sheet can be checked after a
 * save. The default locale, the clipboard and SessionStore::shared() are process-wide, so a test
 * that changes the shared store has to put it back.
 */
#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/historyui/EditEntrySheetModel.h"
#include "SharedCore/historyui/HistoryViewModel.h"
#include "SharedCore/longsession/SessionStore.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvel;

namespace {

// Noon UTC falls on the same calendar day in zones from UTC-12 up to just under UTC+12, so an
// entry's date reads the same there whether it is shown in UTC or in local time.
QDateTime at(int day, int hour = 12)
{
    return QDateTime(QDate(2026, 6, day), QTime(hour, 0), Qt::UTC);
}

// Each call makes a new id, so two entries with equal text stay distinct. A test that needs an id
// must keep the entry or read it back from the history. The style is set even when the refined
// text is empty, which is how a row with a style but no rewrite is built.
TranscriptEntry makeEntry(const QString &raw, const QString &refined, const QDateTime &date,
                          RefinementStyle style = RefinementStyle::polished)
{
    TranscriptEntry e;
    e.id = QUuid::createUuid();
    e.date = date;
    e.rawTranscript = raw;
    e.refinedText = refined;
    e.style = style;
    return e;
}

// A history over its own defaults file, filled newest first.
struct Fixture {
    // Member order matters: the defaults file lies in this directory, the history uses the
    // defaults and the view uses the history. Destruction runs the other way, so the directory
    // goes last.
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(u"defaults.json"_qs)};
    // Both callbacks return constants, so whatever the history takes from them is the same on each
    // run.
    TranscriptHistory history{defaults, [] { return qint64(0); }, [] { return at(20); }};
    // The view's lambda reads this member at the time of the call, so a test may change it after
    // construction. The lambda captures the fixture's address, so a Fixture must stay where it was
    // built.
    QDateTime now = QDateTime(QDate(2026, 6, 20), QTime(9, 30), Qt::UTC);
    HistoryViewModel view{history, [this] { return now; }};

    // Replaces the whole list and keeps the order given. countingTexts relies on this when it goes
    // from one entry to three without clearing in between.
    void fill(QList<TranscriptEntry> newestFirst)
    {
        history.setEntries(newestFirst);
    }
};

} // namespace

// QtTest runs the private slots in the order they are declared and feeds scopes() with the rows of
// scopes_data(). A failed QVERIFY or QCOMPARE returns from the slot at once, so the statements
// after it are skipped.
class TestHistoryView : public QObject
{
    Q_OBJECT

    QList<TranscriptEntry> sample()
    {
        // The three entries differ in what a search can hit: this one has a tag and a real
        // rewrite, the next has no refined text, and the last has refined words that its raw
        // transcript lacks. They run from newest to oldest, and their ids are new on each call.
        TranscriptEntry tagged = makeEntry(u"lunch with sam"_qs, u"Lunch with Sam."_qs, at(3), RefinementStyle::email);
        tagged.tags = {u"errand"_qs};
        TranscriptEntry rawOnly = makeEntry(u"buy milk"_qs, QString(), at(2), RefinementStyle::concise);
        TranscriptEntry refinedOnly = makeEntry(u"the meeting"_qs, u"The quarterly review"_qs, at(1));
        // The single favourite in the sample: the caption test counts on exactly one, and the
        // export test filters by it.
        refinedOnly.isFavorite = true;
        return {tagged, rawOnly, refinedOnly};
    }
    // A raw transcript the user corrected: the correction is no style's rewrite.
    static TranscriptEntry userCorrected()
    {
        // Eight in the morning on day 1 is older than the noon entries of sample(), so appending
        // this one keeps the list newest first.
        TranscriptEntry e =
            makeEntry(u"call the vet"_qs, u"Call the vet at noon."_qs, at(1, 8), RefinementStyle::bullets);
        // This flag alone changes how the row is tagged: the style is still bullets and the
        // refined text is not empty, yet the row reads "Edited" and counts as not rewritten.
        e.refinedByUser = true;
        return e;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Test mode redirects the writable QStandardPaths locations to test directories, away from
        // the user's own data. It has to be on before a test asks for such a path.
        QStandardPaths::setTestModeEnabled(true);
        // Expected texts such as "Jun 2, 2026" are in US English form, so the default locale is
        // pinned instead of taken from the machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // Each row searches the same four entries, sample() followed by userCorrected(). The expected
    // list is in history order, because comparing string lists is sensitive to order.
    void scopes_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("found"); // raw transcripts of the found entries
        const QStringList all{u"lunch with sam"_qs, u"buy milk"_qs, u"the meeting"_qs, u"call the vet"_qs};
        QTest::newRow("tag only under all") << u"all"_qs << u"errand"_qs << QStringList{u"lunch with sam"_qs};
        // The tag is stored in lower case, so this row also shows that matching ignores case.
        QTest::newRow("tag under metadata") << u"metadata"_qs << u"ERRAND"_qs << QStringList{u"lunch with sam"_qs};
        QTest::newRow("tag not in raw") << u"raw"_qs << u"errand"_qs << QStringList{};
        QTest::newRow("tag not in refined") << u"refined"_qs << u"errand"_qs << QStringList{};
        // The query is just a part of the style's name. One entry has this style together with a
        // refined text of its own, so one is found.
        QTest::newRow("style name, any case") << u"all"_qs << u"POLISH"_qs << QStringList{u"the meeting"_qs};
        QTest::newRow("style under metadata") << u"metadata"_qs << u"email"_qs << QStringList{u"lunch with sam"_qs};
        // The search matches the tag the row shows: a style that rewrote nothing is not named.
        QTest::newRow("style of a raw row") << u"metadata"_qs << u"concise"_qs << QStringList{};
        // The corrected entry does carry the bullets style, but its row shows "Edited", so a
        // search for the style must miss it.
        QTest::newRow("style of a corrected row") << u"all"_qs << u"bullet"_qs << QStringList{};
        QTest::newRow("raw row's tag") << u"metadata"_qs << u"not rewritten"_qs << QStringList{u"buy milk"_qs};
        QTest::newRow("corrected row's tag") << u"metadata"_qs << u"Edited"_qs << QStringList{u"call the vet"_qs};
        // The date is matched in the abbreviated form of the US locale, not as a stored timestamp.
        QTest::newRow("date abbreviation") << u"metadata"_qs << u"Jun 2, 2026"_qs << QStringList{u"buy milk"_qs};
        QTest::newRow("date not in raw") << u"raw"_qs << u"Jun 2"_qs << QStringList{};
        QTest::newRow("refined only") << u"refined"_qs << u"quarterly"_qs << QStringList{u"the meeting"_qs};
        QTest::newRow("refined under all") << u"all"_qs << u"quarterly"_qs << QStringList{u"the meeting"_qs};
        QTest::newRow("refined not in raw") << u"raw"_qs << u"quarterly"_qs << QStringList{};
        // "buy milk" holds both words but not the run "milk buy", so splitting the query into
        // words would wrongly find it.
        QTest::newRow("whole query, not words") << u"all"_qs << u"milk buy"_qs << QStringList{};
        // No transcript contains three spaces in a row, so a literal match would find nothing. The
        // full list shows that a blank query switches the filter off.
        QTest::newRow("spaces filter nothing") << u"raw"_qs << u"   "_qs << all;
        // The tag is found under neither raw nor refined, so a hit here rules out a fallback to
        // one of those scopes.
        QTest::newRow("unknown scope is all") << u"bogus"_qs << u"errand"_qs << QStringList{u"lunch with sam"_qs};
    }
    void scopes()
    {
        QFETCH(QString, scope);
        QFETCH(QString, query);
        QFETCH(QStringList, found);
        Fixture f;
        f.fill(sample() << userCorrected());
        f.view.setSearchScopeName(scope);
        f.view.setSearchText(query);
        QStringList raws;
        for (const TranscriptEntry &e : f.view.filteredEntries())
            raws << e.rawTranscript;
        // The four raw transcripts differ, so they identify the entries without the random ids.
        QCOMPARE(raws, found);
    }

    // Takes one view through an empty, a one-entry and a several-entry history, to cover the
    // plural forms and the three content states: empty, noMatch and list.
    void countingTexts()
    {
        Fixture f;
        // Zero takes the plural form, as do the counts above one.
        QCOMPARE(f.view.summaryTitle(), u"0 saved sessions"_qs);
        QCOMPARE(f.view.resultSummary(), u"0 results"_qs);
        QCOMPARE(f.view.content(), u"empty"_qs);
        // Without a favourite the caption is a general hint instead of a count.
        QCOMPARE(f.view.favoritesCaption(), u"Search, edit, export, or copy any previous transcript."_qs);

        f.fill({makeEntry(u"one"_qs, QString(), at(1))});
        QCOMPARE(f.view.summaryTitle(), u"1 saved session"_qs);
        QCOMPARE(f.view.resultSummary(), u"1 result"_qs);

        f.fill(sample());
        QCOMPARE(f.view.summaryTitle(), u"3 saved sessions"_qs);
        QCOMPARE(f.view.favoritesCaption(), u"1 favorite pinned for quick access."_qs);
        // Spaces: the match form with the text as typed, yet nothing is filtered.
        f.view.setSearchText(u"  "_qs);
        QCOMPARE(f.view.resultSummary(), u"3 matches for \u201C  \u201D"_qs);
        QVERIFY(!f.view.isFiltering());
        QCOMPARE(f.view.exportHelp(), u"Export history"_qs);
        // Just "buy milk" contains this, so the singular form is used, and with a real filter
        // active the export help changes too.
        f.view.setSearchText(u"milk"_qs);
        QCOMPARE(f.view.resultSummary(), u"1 match for \u201Cmilk\u201D"_qs);
        QCOMPARE(f.view.exportHelp(), u"Export filtered results"_qs);
        f.view.setSearchText(u"nothing like this"_qs);
        // noMatch differs from empty: the history still has entries but the filter leaves none.
        // canExport() follows the filtered list, while hasEntries() follows the history.
        QCOMPARE(f.view.content(), u"noMatch"_qs);
        QVERIFY(!f.view.canExport());
        QVERIFY(f.view.hasEntries()); // Clear All stays available

        // The text filter is still set from the step above, so with these two calls all three
        // filters are active and clearFilters() has to reset each of them.
        f.view.setSearchScopeName(u"raw"_qs);
        f.view.setShowingFavoritesOnly(true);
        f.view.clearFilters();
        QCOMPARE(f.view.searchText(), QString());
        QCOMPARE(f.view.searchScope(), HistorySearchScope::all);
        QVERIFY(!f.view.showingFavoritesOnly());
        QCOMPARE(f.view.content(), u"list"_qs);

        // The first sample entry is not a favourite until it is marked here; together with the
        // last one that makes two.
        TranscriptEntry second = sample().first();
        second.isFavorite = true;
        f.fill({second, sample().last()});
        QCOMPARE(f.view.favoritesCaption(), u"2 favorites pinned for quick access."_qs);
    }

    // The export of a filtered view, compared with a golden file.
    void markdownExport()
    {
        // Five entries go in and three are favourites: the refined meeting, one with blank text
        // and one with Markdown characters. The favourites filter keeps those three, so the golden
        // file covers both odd cases.
        Fixture f;
        QList<TranscriptEntry> entries = sample();
        TranscriptEntry spaces = makeEntry(QString(), u"   "_qs, at(1, 8));
        spaces.isFavorite = true;
        entries << spaces;
        TranscriptEntry markdown = makeEntry(u"# not a heading *raw*"_qs, QString(), at(1, 7));
        markdown.isFavorite = true;
        entries << markdown;
        f.fill(entries);
        f.view.setShowingFavoritesOnly(true);

        // QUORVEL_TEST_DATA_DIR must expand to a string literal, because it is joined with the
        // rest of the path at compile time.
        QFile golden(QStringLiteral(QUORVEL_TEST_DATA_DIR "/historyui/export-favorites.md"));
        QVERIFY(golden.open(QIODevice::ReadOnly));
        const QString expected = QString::fromUtf8(golden.readAll());
        // The golden file was read before it is rewritten here, so a run that changes it still
        // compares with the old text and fails; the next run compares with the new one. The file
        // must already exist, since opening it for reading is checked first.
        if (qEnvironmentVariableIsSet("QUORVEL_WRITE_GOLDEN")) {
            QFile out(golden.fileName());
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(f.view.exportMarkdown().toUtf8());
        }
        QCOMPARE(f.view.exportMarkdown(), expected);
        // The cached export must equal the fresh one for the same filter.
        QCOMPARE(f.view.cachedExportMarkdown(), expected);

        // Changing the filter and then emptying the history must each reach the cached export. The
        // title has a single #, so a count of zero for ## means no deeper heading is left.
        f.view.setShowingFavoritesOnly(false);
        QVERIFY(f.view.cachedExportMarkdown().startsWith(u"# Quorvel History\n\nExported: "_qs));
        f.fill({});
        QCOMPARE(f.view.cachedExportMarkdown().count(u"##"_qs), 0);
    }

    // A delete in a searched list removes what was shown at that row, even with a twin elsewhere.
    void deleteBySearchedRow()
    {
        // Both twins have the same raw text and just the older one has the tag, so the search
        // leaves twinB at row 0 while index 0 of the history is twinA. Deleting by history index
        // or by text would take the wrong entry.
        Fixture f;
        const TranscriptEntry twinA = makeEntry(u"same words"_qs, QString(), at(5));
        TranscriptEntry twinB = makeEntry(u"same words"_qs, QString(), at(4));
        twinB.tags = {u"pick"_qs};
        const TranscriptEntry other = makeEntry(u"different"_qs, QString(), at(3));
        f.fill({twinA, other, twinB});
        f.view.setSearchText(u"pick"_qs);
        // Row 0 is a row of the filtered list. Row 7 lies outside it and must be ignored without
        // stopping the valid deletion.
        f.view.deleteEntries({0, 7});
        QCOMPARE(f.history.entries().size(), 2);
        QCOMPARE(f.history.entries().at(0).id, twinA.id);
        QCOMPARE(f.history.entries().at(1).id, other.id);
    }

    void bannersAndCopy()
    {
        Fixture f;
        QCOMPARE(HistoryCorruptionBanner::detailText(HistoryCorruptionBanner::Kind::load, std::nullopt),
                 u"No backup copy could be saved."_qs);
        // The space and the non-ASCII letters must appear as they are, without percent encoding.
        QCOMPARE(HistoryCorruptionBanner::detailText(HistoryCorruptionBanner::Kind::load, u"/tmp/a b/Ünï.json"_qs),
                 u"A backup copy has been saved at /tmp/a b/Ünï.json."_qs);
        QVERIFY(HistoryCorruptionBanner::detailText(HistoryCorruptionBanner::Kind::save, u"/x"_qs)
                    .startsWith(u"Your latest dictation is still in this list"_qs));

        // The two failures are separate flags, so both banners can show at once, and dismissing
        // the load banner must leave the save banner in place.
        f.history.setHistoryLoadFailed(true);
        f.history.setHistorySaveFailed(true);
        f.history.setLastCorruptSidecarURL(QUrl::fromLocalFile(u"/tmp/a b/history.json"_qs));
        QVERIFY(f.view.showsLoadBanner() && f.view.showsSaveBanner());
        QCOMPARE(f.view.loadBannerDetail(), u"A backup copy has been saved at /tmp/a b/history.json."_qs);
        f.view.dismissLoadBanner();
        QVERIFY(!f.view.showsLoadBanner());
        QVERIFY(f.view.showsSaveBanner());
        QCOMPARE(f.view.sidecarPath(), u"/tmp/a b/history.json"_qs); // the URL stays published

        // Copy puts the shown text there, refined before raw.
        f.fill(sample());
        f.view.copyEntry(sample().at(1).id.toString()); // ids differ per call: nothing happens
        // Entry 1 has no refined text, so its raw transcript is copied; entry 0 has one, so the
        // refined text is copied.
        f.view.copyEntry(f.history.entries().at(1).id.toString());
        QCOMPARE(QGuiApplication::clipboard()->text(), u"buy milk"_qs);
        f.view.copyEntry(f.history.entries().at(0).id.toString());
        QCOMPARE(QGuiApplication::clipboard()->text(), u"Lunch with Sam."_qs);

        // A raw entry shows its transcript and names no style: nothing was rewritten in one.
        const QVariantList rows = f.view.filteredEntriesForView();
        // Rows are variant maps read by key. A key that is missing gives an invalid QVariant,
        // which differs from the expected values below and makes the comparison fail.
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.at(0).toMap().value(u"styleName"_qs), QVariant(u"Email"_qs));
        QCOMPARE(rows.at(1).toMap().value(u"isRefined"_qs), QVariant(false));
        QCOMPARE(rows.at(1).toMap().value(u"shownText"_qs), QVariant(u"buy milk"_qs));
        QCOMPARE(rows.at(1).toMap().value(u"styleName"_qs), QVariant(u"Not rewritten"_qs));
        QCOMPARE(rows.at(1).toMap().value(u"isRewritten"_qs), QVariant(false));
        QCOMPARE(rows.at(0).toMap().value(u"isRewritten"_qs), QVariant(true));
        // The user's correction is shown, tagged as theirs rather than by the style.
        f.fill({userCorrected()});
        // value(0) on an empty list gives an invalid variant and so an empty map, which makes the
        // comparisons fail where at(0) would abort.
        const QVariantMap corrected = f.view.filteredEntriesForView().value(0).toMap();
        QCOMPARE(corrected.value(u"shownText"_qs), QVariant(u"Call the vet at noon."_qs));
        QCOMPARE(corrected.value(u"styleName"_qs), QVariant(u"Edited"_qs));
        QCOMPARE(corrected.value(u"isRewritten"_qs), QVariant(false));
    }

    // Clearing removes recovery sessions but spares the one being recorded, and the
    // confirmation says so.
    void clearAllSparesTheLiveSession()
    {
        Fixture f;
        f.fill(sample());
        // A session is represented here by a directory under this root named with its id without
        // braces; no files are needed inside.
        const QString root = SessionStore::defaultRoot();
        const QUuid live = QUuid::createUuid();
        const QUuid old = QUuid::createUuid();
        QVERIFY(QDir().mkpath(root + u'/' + live.toString(QUuid::WithoutBraces)));
        QVERIFY(QDir().mkpath(root + u'/' + old.toString(QUuid::WithoutBraces)));
        // clearAll() takes no argument, so the session to spare is named through the shared store.
        SessionStore::shared().setActiveSessionID(live);
        f.view.clearAll();
        // Reset before the checks: the store outlives this test, and a failing QVERIFY would
        // return with the id still set.
        SessionStore::shared().setActiveSessionID(std::nullopt);
        QVERIFY(f.history.entries().isEmpty());
        QVERIFY(QFileInfo::exists(root + u'/' + live.toString(QUuid::WithoutBraces)));
        QVERIFY(!QFileInfo::exists(root + u'/' + old.toString(QUuid::WithoutBraces)));
        QVERIFY(HistoryViewModel::clearConfirmMessage().contains(u"recovery"_qs));
    }

    // Save writes the edit into the entry as it is now: what changed while the sheet was open stays.
    void editSheetSave()
    {
        Fixture f;
        VostrimaneSettings settings(f.defaults);
        TranscriptEntry e = makeEntry(u"raw text"_qs, u"Refined text."_qs, at(1));
        // The duration belongs to the raw recording: an edit of the refined text keeps it and an
        // edit of the raw text drops it, as the two saves below show.
        e.durationSeconds = 125;
        f.fill({e});

        EditEntrySheetModel sheet(f.history, settings);
        // open() edits the refined text when there is one and the raw transcript otherwise.
        sheet.open(e);
        QVERIFY(!sheet.isEditingRaw());
        QCOMPARE(sheet.header(), u"Editing refined text"_qs);
        QCOMPARE(sheet.editedText(), u"Refined text."_qs);
        // A speaker backfill and a favourite arrive while the sheet is open.
        TranscriptEntry backfilled = f.history.entries().first();
        // The sheet was opened with a copy that lacks these values. Writing that copy back whole
        // would lose the speaker count, the labelled text and the favourite mark.
        backfilled.speakerCount = 2;
        backfilled.labeledRawText = u"A: raw text"_qs;
        f.history.update(backfilled);
        f.history.toggleFavorite(e.id);
        // An empty refined text is a valid edit, and the entry then falls back to its raw
        // transcript.
        sheet.setEditedText(QString());
        QVERIFY(sheet.save());
        const TranscriptEntry saved = f.history.entries().first();
        QCOMPARE(saved.refinedText, QString());
        QCOMPARE(saved.speakerCount, std::optional<qint64>(2));
        QCOMPARE(saved.labeledRawText, std::optional<QString>(u"A: raw text"_qs));
        QCOMPARE(saved.durationSeconds, std::optional<qint64>(125));
        QVERIFY(saved.isFavorite);

        // Emptied refined text: the next edit is of the raw transcript, which drops the facts of
        // the old raw text.
        sheet.open(saved);
        QVERIFY(sheet.isEditingRaw());
        QCOMPARE(sheet.editedText(), u"raw text"_qs);
        sheet.setEditedText(u"new raw"_qs);
        QVERIFY(sheet.save());
        const TranscriptEntry raw = f.history.entries().first();
        QCOMPARE(raw.rawTranscript, u"new raw"_qs);
        QVERIFY(!raw.durationSeconds && !raw.speakerCount && !raw.labeledRawText && !raw.sourceRequestID);
        // The favourite mark describes the entry rather than its words, so it survives a new raw
        // text.
        QVERIFY(raw.isFavorite);

        // The entry left the history: the sheet stays open with a message and the text is kept.
        sheet.open(raw);
        sheet.setEditedText(u"keep me"_qs);
        // save() finds no entry to write to and returns false. It must not put the entry back, so
        // the history is still empty afterwards.
        f.history.setEntries({});
        QVERIFY(!sheet.save());
        QVERIFY(!sheet.saveError().isEmpty());
        QCOMPARE(sheet.editedText(), u"keep me"_qs);
        QVERIFY(f.history.entries().isEmpty());
    }

    // Suggestions come at once on opening, then once per pause in typing; added aliases stay
    // accepted only while they are still suggested.
    void editSheetSuggestions()
    {
        Fixture f;
        VostrimaneSettings settings(f.defaults);
        const TranscriptEntry e = makeEntry(u"the colonel panicked"_qs, QString(), at(1));
        f.fill({e});
        EditEntrySheetModel sheet(f.history, settings);
        // The pause is far shorter than the five seconds that QSignalSpy::wait() allows by
        // default.
        sheet.setDebounceMs(60);
        QSignalSpy settled(&sheet, &EditEntrySheetModel::suggestionsSettled);
        sheet.open(e);
        // wait() counts a signal that arrives while it runs, so the suggestions for opening must
        // settle from the event loop and not inside open().
        QVERIFY(settled.wait());
        QVERIFY(sheet.suggestions().isEmpty()); // unchanged raw text

        // A count taken before typing lets the test tell one search from three.
        const int before = sheet.searchesStarted();
        // The three edits follow each other without returning to the event loop, so the pause
        // timer cannot fire between them, and just the last text is searched.
        for (const QString &text : {u"the k"_qs, u"the kern"_qs, u"the kernel panicked"_qs})
            sheet.setEditedText(text);
        QVERIFY(settled.wait());
        QCOMPARE(sheet.searchesStarted(), before + 1);
        QVERIFY2(!sheet.suggestions().isEmpty(), "a misheard word is suggested");
        // Copied first, so the later checks do not depend on what adding does to the list.
        const VocabularyAliasSuggestion first = sheet.suggestions().first();
        sheet.addSuggestion(0);
        QVERIFY(sheet.isAccepted(first));
        QVERIFY(!settings.customVocabulary().isEmpty());

        // With the original raw text back there is nothing to suggest, so the accepted mark goes
        // as well.
        sheet.setEditedText(e.rawTranscript);
        QVERIFY(settled.wait());
        QVERIFY(sheet.suggestions().isEmpty());
        QVERIFY(!sheet.isAccepted(first));
        sheet.close();
    }
};

// QTEST_MAIN creates a GUI application when Qt Gui is linked, which the clipboard checks need. The
// moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestHistoryView)
#include "tst_historyview.moc"
