#include "SharedCore/history/VocabularyMerge.h"

#include "VocabularyFixtures.h"

#include <QTest>

using namespace quorvel;
using namespace fixtures;

Q_DECLARE_METATYPE(quorvel::VocabularyDocument)

class TestVocabularyMerge : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void merge_data()
    {
        QTest::addColumn<VocabularyDocument>("first");
        QTest::addColumn<VocabularyDocument>("second");
        QTest::addColumn<VocabularyDocument>("expected");
        const auto alpha = term(1, u"alpha"_qs, 10);
        const auto beta = term(1, u"beta"_qs, 10);
        QTest::addRow("later version wins") << document({term(1, u"old"_qs, 5)}) << document({term(1, u"new"_qs, 6)})
                                            << document({term(1, u"new"_qs, 6)});
        QTest::addRow("earlier version discarded")
            << document({term(1, u"new"_qs, 6)}) << document({term(1, u"old"_qs, 5)})
            << document({term(1, u"new"_qs, 6)});
        QTest::addRow("tie: greater key wins (first)") << document({beta}) << document({alpha}) << document({beta});
        QTest::addRow("tie: greater key wins (second)") << document({alpha}) << document({beta}) << document({beta});
        {
            auto a = term(1, u"same"_qs, 10, {}, std::nullopt, VocabularyTerm::Category::name);
            auto b = term(1, u"same"_qs, 10, {}, std::nullopt, VocabularyTerm::Category::acronym);
            QTest::addRow("full tie keeps first") << document({a}) << document({b}) << document({a});
            auto empty = term(1, u"same"_qs, 10, {}, QString(), VocabularyTerm::Category::acronym);
            QTest::addRow("absent and empty definition tie") << document({a}) << document({empty}) << document({a});
        }
        {
            auto ab = term(1, u"t"_qs, 10, {u"a"_qs, u"b"_qs});
            auto ba = term(1, u"t"_qs, 10, {u"b"_qs, u"a"_qs});
            QTest::addRow("alias order is part of the key") << document({ab}) << document({ba}) << document({ba});
        }
        QTest::addRow("deletion at the same time removes")
            << document({term(1, u"x"_qs, 10)}) << document({}, {tombstone(1, 10)}) << document({}, {tombstone(1, 10)});
        QTest::addRow("edit after deletion survives and clears tombstone")
            << document({term(1, u"x"_qs, 11)}) << document({}, {tombstone(1, 10)}) << document({term(1, u"x"_qs, 11)});
        QTest::addRow("later tombstone kept")
            << document({}, {tombstone(2, 5)}) << document({}, {tombstone(2, 9)}) << document({}, {tombstone(2, 9)});
        QTest::addRow("orphan tombstone stays") << document({term(1, u"x"_qs, 1)}) << document({}, {tombstone(7, 3)})
                                                << document({term(1, u"x"_qs, 1)}, {tombstone(7, 3)});
        QTest::addRow("empty document adds nothing")
            << document({term(1, u"x"_qs, 1)}, {tombstone(3, 2)}, {u"legal"_qs}, 50) << VocabularyDocument::empty()
            << document({term(1, u"x"_qs, 1)}, {tombstone(3, 2)}, {u"legal"_qs}, 50);
        QTest::addRow("later selection wins whole")
            << document({}, {}, {u"legal"_qs, u"medical"_qs}, 5) << document({}, {}, {u"programming"_qs}, 6)
            << document({}, {}, {u"programming"_qs}, 6);
        QTest::addRow("tie: non-empty selection beats empty (second)")
            << document({}, {}, {}, 5) << document({}, {}, {u"legal"_qs}, 5) << document({}, {}, {u"legal"_qs}, 5);
        QTest::addRow("tie: non-empty selection beats empty (first)")
            << document({}, {}, {u"legal"_qs}, 5) << document({}, {}, {}, 5) << document({}, {}, {u"legal"_qs}, 5);
        QTest::addRow("tie: same ids keep first") << VocabularyDocument{{}, {}, {u"medical"_qs, u"legal"_qs}, at(5)}
                                                  << VocabularyDocument{{}, {}, {u"legal"_qs, u"medical"_qs}, at(5)}
                                                  << document({}, {}, {u"legal"_qs, u"medical"_qs}, 5);
    }
    void merge()
    {
        QFETCH(VocabularyDocument, first);
        QFETCH(VocabularyDocument, second);
        QFETCH(VocabularyDocument, expected);
        QCOMPARE(VocabularyMerge::merge(first, second), expected);
    }

    void mergeResultIsCanonicalAndIndependentOfInputOrder()
    {
        const auto a = VocabularyDocument{{term(3, u"c"_qs, 1, {}, {}, {}, 30), term(1, u"a"_qs, 1, {}, {}, {}, 10)},
                                          {tombstone(9, 1), tombstone(8, 1)},
                                          {u"legal"_qs},
                                          at(1)};
        const auto b = VocabularyDocument{{term(2, u"b"_qs, 1, {}, {}, {}, 20)}, {}, {}, at(0)};
        const auto merged = VocabularyMerge::merge(a, b);
        QCOMPARE(merged, merged.normalized());
        QCOMPARE(merged.terms.size(), 3);
        QCOMPARE(merged.terms[0].term, u"a"_qs);
        QCOMPARE(merged.tombstones[0].id, uuid(8));
        QCOMPARE(VocabularyMerge::merge(a.normalized(), b), merged);
    }

    void prune_data()
    {
        QTest::addColumn<double>("deletedAt");
        QTest::addColumn<bool>("kept");
        const double now = 10'000'000;
        QTest::addRow("exactly 90 days") << now - 7776000 << true;
        QTest::addRow("a second older") << now - 7776001 << false;
        QTest::addRow("young") << now - 5 << true;
        QTest::addRow("in the future") << now + 100 << true;
    }
    void prune()
    {
        QFETCH(double, deletedAt);
        QFETCH(bool, kept);
        const auto doc = document({term(1, u"x"_qs, 1)}, {tombstone(2, deletedAt)}, {u"legal"_qs}, 3);
        const auto pruned = VocabularyMerge::prune(doc, at(10'000'000), VocabularyMerge::defaultTombstoneTTL);
        QCOMPARE(pruned.tombstones.size(), kept ? 1 : 0);
        QCOMPARE(pruned.terms, doc.terms);
        QCOMPARE(pruned.builtIns, doc.builtIns);
        QCOMPARE(pruned.builtInsModifiedAt, doc.builtInsModifiedAt);
    }
};

QTEST_GUILESS_MAIN(TestVocabularyMerge)
#include "tst_vocabularymerge.moc"
