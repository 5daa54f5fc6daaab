#include "SharedCore/history/TranscriptEntry.h"
#include "SharedCore/history/TranscriptRewrite.h"
#include "SharedCore/history/VocabularyDocument.h"
#include "support/Json.h"
#include "tests/shared/TestData.h"

#include <QTest>

using namespace quorvel;

namespace {
QJsonObject fixture(const char *name)
{
    return json::decodeObject(testdata::read("history", QLatin1String(name)));
}

using testdata::at;
using testdata::uuid;

VocabularyTerm userTerm(const QString &text, VocabularyTerm::Category category, double added, bool builtIn = false)
{
    return VocabularyTerm(QUuid::createUuid(), text, {}, std::nullopt, category, at(added), std::nullopt, builtIn);
}

QJsonObject without(QJsonObject object, const QString &key)
{
    object.remove(key);
    return object;
}

QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}
} // namespace

class TestHistoryRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void transcriptEntryFixtures()
    {
        const TranscriptEntry full = TranscriptEntry::fromJson(fixture("transcript-entry-full.json"));
        TranscriptEntry expected{uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                                 at(757382400.5),
                                 QStringLiteral("so um the launch is friday"),
                                 QStringLiteral("The launch is Friday."),
                                 RefinementStyle::polished,
                                 true,
                                 {QStringLiteral("work"), QStringLiteral("launch")},
                                 TranscriptOrigin::macOS,
                                 42,
                                 QStringLiteral("req-17"),
                                 2,
                                 QStringLiteral("Speaker 1: so um the launch is friday")};
        QCOMPARE(full, expected);
        QCOMPARE(TranscriptEntry::fromJson(full.toJson()), full);
        QVERIFY(!full.toJson().contains(QStringLiteral("wordCount")));
        QCOMPARE(full.toJson().value(QStringLiteral("origin")).toString(), QStringLiteral("mac"));
        QCOMPARE(full.toJson().value(QStringLiteral("id")).toString(),
                 QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));

        const TranscriptEntry minimal = TranscriptEntry::fromJson(fixture("transcript-entry-minimal.json"));
        QCOMPARE(minimal.isFavorite, false);
        QVERIFY(minimal.tags.isEmpty());
        QVERIFY(!minimal.origin && !minimal.durationSeconds && !minimal.sourceRequestID && !minimal.speakerCount &&
                !minimal.labeledRawText);
        QCOMPARE(minimal.id, uuid("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"));
        const QJsonObject encoded = minimal.toJson();
        QStringList keys = encoded.keys();
        keys.sort();
        QCOMPARE(keys, QStringList({QStringLiteral("date"), QStringLiteral("id"), QStringLiteral("isFavorite"),
                                    QStringLiteral("rawTranscript"), QStringLiteral("refinedText"),
                                    QStringLiteral("style"), QStringLiteral("tags")}));
        QCOMPARE(encoded.value(QStringLiteral("tags")), QJsonValue(QJsonArray()));
        QCOMPARE(encoded.value(QStringLiteral("isFavorite")), QJsonValue(false));
        QCOMPARE(TranscriptEntry::fromJson(encoded), minimal);

        // The user's correction of a raw transcript is marked, and the mark survives a round trip.
        TranscriptEntry corrected = minimal;
        corrected.refinedText = QStringLiteral("Corrected.");
        corrected.refinedByUser = true;
        QCOMPARE(corrected.toJson().value(QStringLiteral("refinedByUser")), QJsonValue(true));
        QCOMPARE(TranscriptEntry::fromJson(corrected.toJson()), corrected);
        QVERIFY(
            !(corrected == TranscriptEntry::fromJson(without(corrected.toJson(), QStringLiteral("refinedByUser")))));
    }

    // One rule says whether a text was rewritten: what producers store, what an edit stores, and
    // the tag every view shows.
    void rewriteRule_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("delivered");
        QTest::addColumn<bool>("modelRewrote");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("tag");
        const QString raw = QStringLiteral("meet at the whorf");
        QTest::addRow("rewritten") << raw << QStringLiteral("Meet at the wharf.") << true
                                   << QStringLiteral("Meet at the wharf.") << QStringLiteral("Email");
        QTest::addRow("no model ran") << raw << QStringLiteral("Meet at the whorf") << false << QString()
                                      << QStringLiteral("Not rewritten");
        QTest::addRow("the model handed back the transcript")
            << raw << QStringLiteral("  meet at the whorf\n") << true << QString() << QStringLiteral("Not rewritten");
        QTest::addRow("a blank rewrite") << raw << QStringLiteral(" \n") << true << QString()
                                         << QStringLiteral("Not rewritten");
    }
    void rewriteRule()
    {
        QFETCH(QString, raw);
        QFETCH(QString, delivered);
        QFETCH(bool, modelRewrote);
        QFETCH(QString, stored);
        QFETCH(QString, tag);
        TranscriptEntry entry;
        entry.rawTranscript = raw;
        entry.style = RefinementStyle::email;
        entry.refinedText = TranscriptRewrite::storedRefinedText(raw, delivered, modelRewrote);
        QCOMPARE(entry.refinedText, stored);
        QCOMPARE(TranscriptRewrite::isRewritten(entry), !stored.isEmpty());
        QCOMPARE(TranscriptRewrite::styleTag(entry), tag);

        // An edit keeps the engine's transcript; it is the user's, unless a style rewrote the text.
        const TranscriptEntry edited =
            TranscriptRewrite::withUserEdit(entry, QStringLiteral("Meet at the wharf at noon."));
        QCOMPARE(edited.rawTranscript, raw);
        QCOMPARE(edited.refinedText, QStringLiteral("Meet at the wharf at noon."));
        QCOMPARE(edited.refinedByUser, stored.isEmpty());
        QCOMPARE(TranscriptRewrite::isRewritten(edited), !stored.isEmpty());
        QCOMPARE(TranscriptRewrite::styleTag(edited), stored.isEmpty() ? QStringLiteral("Edited") : tag);
        // Edited back to the engine's words, a correction leaves nothing; a rewrite keeps the edit.
        const TranscriptEntry back = TranscriptRewrite::withUserEdit(edited, raw);
        QCOMPARE(back.refinedText, stored.isEmpty() ? QString() : raw);
        QVERIFY(!back.refinedByUser);
    }

    void transcriptEntryDecodingErrors_data()
    {
        QTest::addColumn<QJsonObject>("object");
        const QJsonObject base = fixture("transcript-entry-full.json");
        QTest::addRow("origin ipad") << with(base, QStringLiteral("origin"), QStringLiteral("ipad"));
        QTest::addRow("origin Mac") << with(base, QStringLiteral("origin"), QStringLiteral("Mac"));
        QTest::addRow("unknown style") << with(base, QStringLiteral("style"), QStringLiteral("haiku"));
        QTest::addRow("no refinedText") << without(base, QStringLiteral("refinedText"));
        QTest::addRow("null refinedText") << with(base, QStringLiteral("refinedText"), QJsonValue::Null);
        QTest::addRow("tags as string") << with(base, QStringLiteral("tags"), QStringLiteral("work"));
        QTest::addRow("id not a uuid") << with(base, QStringLiteral("id"), QStringLiteral("17"));
        QTest::addRow("date as text") << with(base, QStringLiteral("date"), QStringLiteral("today"));
        QTest::addRow("fractional duration") << with(base, QStringLiteral("durationSeconds"), 1.5);
    }
    void transcriptEntryDecodingErrors()
    {
        QFETCH(QJsonObject, object);
        QVERIFY_THROWS_EXCEPTION(json::DecodingError, TranscriptEntry::fromJson(object));
    }

    void transcriptEntryEquality()
    {
        TranscriptEntry a = TranscriptEntry::fromJson(fixture("transcript-entry-full.json"));
        TranscriptEntry b = a;
        std::swap(b.tags[0], b.tags[1]);
        QVERIFY(!(a == b));
        b = a;
        b.isFavorite = false;
        QVERIFY(!(a == b));
        b = a;
        b.refinedByUser = true;
        QVERIFY(!(a == b));
        // Canonically equivalent texts (composed and decomposed é) are equal.
        a.refinedText = QStringLiteral("Caf\u00e9");
        b = a;
        b.refinedText = QStringLiteral("Cafe\u0301");
        QVERIFY(a == b);
    }

    void vocabularyTermFixture()
    {
        const VocabularyTerm term = VocabularyTerm::fromJson(fixture("vocabulary-term.json"));
        const VocabularyTerm expected(uuid("3F2504E0-4F89-11D3-9A0C-0305E82C3301"), QStringLiteral("Kubernetes"),
                                      {QStringLiteral("cooper netties"), QStringLiteral(" kuber nets ")},
                                      QStringLiteral("Container orchestrator"), VocabularyTerm::Category::technical,
                                      at(757000000.25), at(757100000.75), false);
        QCOMPARE(term, expected); // "isBuiltIn" in the file is ignored
        QCOMPARE(VocabularyTerm::fromJson(term.toJson()), term);
        VocabularyTerm composed = term;
        composed.term = QStringLiteral("Caf\u00e9");
        VocabularyTerm decomposed = term;
        decomposed.term = QStringLiteral("Cafe\u0301");
        QCOMPARE(composed, decomposed);
        QCOMPARE(qHash(composed, 3), qHash(decomposed, 3));
        QVERIFY(!(composed == term));

        VocabularyTerm builtIn = term;
        builtIn.isBuiltIn = true;
        builtIn.definition.reset();
        builtIn.aliases.clear();
        const QJsonObject encoded = builtIn.toJson();
        QVERIFY(!encoded.contains(QStringLiteral("isBuiltIn")));
        QVERIFY(!encoded.contains(QStringLiteral("definition")));
        QCOMPARE(encoded.value(QStringLiteral("aliases")), QJsonValue(QJsonArray()));
        const VocabularyTerm decoded = VocabularyTerm::fromJson(encoded);
        QVERIFY(!decoded.isBuiltIn);
        QVERIFY(!(decoded == builtIn));
    }

    void vocabularyTermMinimalAndErrors()
    {
        const QJsonObject minimal{{QStringLiteral("id"), QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301")},
                                  {QStringLiteral("term"), QStringLiteral("API")},
                                  {QStringLiteral("dateAdded"), 10.5}};
        const VocabularyTerm term = VocabularyTerm::fromJson(minimal);
        QVERIFY(term.aliases.isEmpty());
        QVERIFY(!term.definition);
        QCOMPARE(term.category, VocabularyTerm::Category::other);
        QCOMPARE(term.updatedAt, term.dateAdded);
        QVERIFY(!term.isBuiltIn);
        QCOMPARE(VocabularyTerm::fromJson(with(minimal, QStringLiteral("category"), QJsonValue::Null)).category,
                 VocabularyTerm::Category::other);
        QVERIFY_THROWS_EXCEPTION(json::DecodingError, VocabularyTerm::fromJson(with(minimal, QStringLiteral("category"),
                                                                                    QStringLiteral("Name"))));
        QVERIFY_THROWS_EXCEPTION(json::DecodingError,
                                 VocabularyTerm::fromJson(without(minimal, QStringLiteral("term"))));
        QVERIFY_THROWS_EXCEPTION(json::DecodingError,
                                 VocabularyTerm::fromJson(with(minimal, QStringLiteral("id"), QStringLiteral("x"))));
        // One bad element fails the whole list.
        QVERIFY_THROWS_EXCEPTION(json::DecodingError, VocabularyTerm::listFromJson(QJsonArray{
                                                          minimal, without(minimal, QStringLiteral("dateAdded"))}));
        QCOMPARE(VocabularyTerm::listFromJson(QJsonArray{minimal, minimal}).size(), 2);
    }

    void promptOrderAndLimits()
    {
        using C = VocabularyTerm::Category;
        QList<VocabularyTerm> acronyms;
        for (int i = 0; i < 13; ++i)
            acronyms.append(userTerm(QStringLiteral("A%1").arg(i), C::acronym, 1000 + i));
        const QString block = VocabularyTerm::gemmaContextBlock(12, acronyms);
        QVERIFY(block.startsWith(QStringLiteral("Preserve the spelling of these terms: A12, A11, ")));
        QVERIFY(block.endsWith(QStringLiteral("A2, A1.")));
        QVERIFY(!block.contains(QStringLiteral("A0")));

        const QList<VocabularyTerm> mixed{userTerm(QStringLiteral("BuiltinNew"), C::acronym, 9999, true),
                                          userTerm(QStringLiteral("OldOther"), C::other, 1)};
        QCOMPARE(VocabularyTerm::gemmaContextBlock(12, mixed),
                 QStringLiteral("Preserve the spelling of these terms: OldOther, BuiltinNew."));
        QCOMPARE(VocabularyTerm::gemmaContextBlock(0, mixed), QString());
        QCOMPARE(VocabularyTerm::gemmaContextBlock(12, {userTerm(QStringLiteral("  \n"), C::name, 1)}), QString());
        QCOMPARE(VocabularyTerm::gemmaContextBlock(12, {userTerm(QStringLiteral(" Quorvel \n"), C::name, 1)}),
                 QStringLiteral("Preserve the spelling of these terms: Quorvel."));

        const QList<VocabularyTerm> budgeted{userTerm(QStringLiteral("sixsix"), C::name, 30),
                                             userTerm(QStringLiteral("tententent"), C::name, 20),
                                             userTerm(QStringLiteral("tw"), C::name, 10)};
        QCOMPARE(VocabularyTerm::whisperPromptString(10, budgeted), QStringLiteral("sixsix, tw"));
        QCOMPARE(VocabularyTerm::whisperPromptString(10, {}), QString());
        // Grapheme clusters count as one character each.
        QCOMPARE(
            VocabularyTerm::whisperPromptString(3, {userTerm(QStringLiteral("e\u0301e\u0301e\u0301"), C::name, 1)}),
            QStringLiteral("e\u0301e\u0301e\u0301"));

        // Equal keys keep their input order; the caller's list is left alone.
        QList<VocabularyTerm> ties{userTerm(QStringLiteral("first"), C::name, 5),
                                   userTerm(QStringLiteral("second"), C::name, 5)};
        const auto before = ties;
        QCOMPARE(VocabularyTerm::whisperPromptString(700, ties), QStringLiteral("first, second"));
        QCOMPARE(ties, before);
        VocabularyTerm::sortForPrompt(ties);
        QCOMPARE(ties.first().term, QStringLiteral("first"));
    }

    void aliasMappings()
    {
        VocabularyTerm term = userTerm(QStringLiteral(" Kubernetes"), VocabularyTerm::Category::technical, 1);
        term.aliases = {QStringLiteral("  kuber nets "), QString(), QStringLiteral("cooper netties")};
        const auto pairs = VocabularyTerm::aliasMappings({term});
        QCOMPARE(pairs.size(), 2);
        QCOMPARE(pairs.at(0), std::make_pair(QStringLiteral("kuber nets"), QStringLiteral(" Kubernetes")));
        QCOMPARE(pairs.at(1), std::make_pair(QStringLiteral("cooper netties"), QStringLiteral(" Kubernetes")));
    }

    void vocabularyDocumentFixture()
    {
        const VocabularyDocument document = VocabularyDocument::fromJson(fixture("vocabulary-document.json"));
        QCOMPARE(document.terms.size(), 3);
        // Oldest first; equal dates by identifier text (either case read as upper case).
        QCOMPARE(document.terms.at(0).term, QStringLiteral("Quorvel"));
        QCOMPARE(document.terms.at(1).term, QStringLiteral("SLO"));
        QCOMPARE(document.terms.at(2).term, QStringLiteral("Zed"));
        QCOMPARE(document.tombstones.at(0).id, uuid("11111111-0000-4000-8000-000000000009"));
        QCOMPARE(document.builtIns,
                 QStringList({QStringLiteral("engineering"), QStringLiteral("legal"), QStringLiteral("medical")}));
        QCOMPARE(document.builtInsModifiedAt, at(757000400.5));
        QCOMPARE(VocabularyDocument::decode(document.encoded()), document);

        VocabularyDocument shuffled = document;
        std::reverse(shuffled.terms.begin(), shuffled.terms.end());
        std::reverse(shuffled.tombstones.begin(), shuffled.tombstones.end());
        std::reverse(shuffled.builtIns.begin(), shuffled.builtIns.end());
        QVERIFY(!(shuffled == document));
        QCOMPARE(shuffled.normalized(), document);
    }

    void vocabularyDocumentKeepsOddContent()
    {
        const auto id = QUuid::createUuid();
        VocabularyDocument document{
            {VocabularyTerm(id, QStringLiteral("x"), {}, std::nullopt, VocabularyTerm::Category::other, at(5))},
            {{id, at(6)}, {id, at(6)}},
            {QStringLiteral("not-a-dictionary")},
            at(1)};
        document = document.normalized();
        QCOMPARE(VocabularyDocument::decode(document.encoded()), document);
        QCOMPARE(document.tombstones.size(), 2);
    }

    void vocabularyDocumentErrors_data()
    {
        QTest::addColumn<QJsonObject>("object");
        const QJsonObject base = fixture("vocabulary-document.json");
        QTest::addRow("no builtInsModifiedAt") << without(base, QStringLiteral("builtInsModifiedAt"));
        QTest::addRow("null tombstones") << with(base, QStringLiteral("tombstones"), QJsonValue::Null);
        QTest::addRow("no terms") << without(base, QStringLiteral("terms"));
        QTest::addRow("builtIns not strings") << with(base, QStringLiteral("builtIns"), QJsonArray{1});
        QTest::addRow("tombstone without date") << with(
            base, QStringLiteral("tombstones"),
            QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("11111111-0000-4000-8000-000000000009")}}});
        QTest::addRow("bad term") << with(base, QStringLiteral("terms"),
                                          QJsonArray{QJsonObject{{QStringLiteral("term"), QStringLiteral("x")}}});
    }
    void vocabularyDocumentErrors()
    {
        QFETCH(QJsonObject, object);
        QVERIFY_THROWS_EXCEPTION(json::DecodingError, VocabularyDocument::fromJson(object));
    }

    void emptyDocument()
    {
        const QJsonObject encoded = VocabularyDocument::empty().toJson();
        QCOMPARE(encoded.value(QStringLiteral("builtInsModifiedAt")).toDouble(), 0.0);
        QCOMPARE(encoded.value(QStringLiteral("terms")), QJsonValue(QJsonArray()));
        QCOMPARE(encoded.value(QStringLiteral("tombstones")), QJsonValue(QJsonArray()));
        QCOMPARE(encoded.value(QStringLiteral("builtIns")), QJsonValue(QJsonArray()));
        QCOMPARE(VocabularyDocument::fromJson(encoded), VocabularyDocument::empty());
    }
};

QTEST_GUILESS_MAIN(TestHistoryRecords)
#include "tst_historyrecords.moc"
