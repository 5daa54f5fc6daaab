#include "AppGroupSupport/keyboard/PhoneticNeighbors.h"

#include <QTest>
#include <QtConcurrent>

namespace PN = quorvel::PhoneticNeighbors;

class TestPhoneticNeighbors : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void alternatives_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("expected");
        const auto l = [](std::initializer_list<const char *> items) {
            QStringList out;
            for (auto i : items)
                out << QString::fromUtf8(i);
            return out;
        };
        QTest::addRow("lower") << u"their"_qs << 5 << l({"there", "they're"});
        QTest::addRow("limit 1") << u"their"_qs << 1 << l({"there"});
        QTest::addRow("limit 0") << u"their"_qs << 0 << QStringList{};
        QTest::addRow("capitalized") << u"Their"_qs << 5 << l({"There", "They're"});
        QTest::addRow("all caps") << u"THEIR"_qs << 5 << l({"THERE", "THEY'RE"});
        QTest::addRow("mixed lower") << u"tHEIR"_qs << 5 << l({"there", "they're"});
        QTest::addRow("padded") << u"  their,\n"_qs << 5 << l({"there", "they're"});
        QTest::addRow("typographic apostrophe") << QStringLiteral("they\u2019re") << 5 << l({"their", "there"});
        QTest::addRow("capital apostrophe") << u"They're"_qs << 5 << l({"Their", "There"});
        QTest::addRow("who's") << u"who's"_qs << 5 << l({"whose"});
        QTest::addRow("it's") << u"it's"_qs << 5 << l({"it's"});
        QTest::addRow("To") << u"To"_qs << 5 << l({"Too", "Two"});
        QTest::addRow("TO") << u"TO"_qs << 5 << l({"TOO", "TWO"});
        QTest::addRow("single capital letter word") << u"By"_qs << 2 << l({"Buy", "Bye"});
        QTest::addRow("asymmetric key") << u"branch"_qs << 5 << l({"brunch"});
        QTest::addRow("neighbour only") << u"brunch"_qs << 5 << QStringList{};
        QTest::addRow("unknown") << u"hello"_qs << 5 << QStringList{};
        QTest::addRow("empty") << QString() << 5 << QStringList{};
        QTest::addRow("punctuation only") << u"?!"_qs << 5 << QStringList{};
        QTest::addRow("blank inside the punctuation") << u"( their )"_qs << 5 << QStringList{};
        QTest::addRow("quoted") << QStringLiteral("\u201cweather\u201d") << 5 << l({"whether"});
    }
    void alternatives()
    {
        QFETCH(QString, word);
        QFETCH(int, limit);
        QFETCH(QStringList, expected);
        QCOMPARE(PN::alternatives(word, limit), expected);
    }

    void casePatterns()
    {
        QCOMPARE(PN::casePattern(u"Their"_qs), PN::CasePattern::capitalized);
        QCOMPARE(PN::casePattern(u"THEIR"_qs), PN::CasePattern::allCaps);
        QCOMPARE(PN::casePattern(u"I"_qs), PN::CasePattern::capitalized);
        QCOMPARE(PN::casePattern(u"tHEIR"_qs), PN::CasePattern::lowercase);
        QCOMPARE(PN::casePattern(u"123"_qs), PN::CasePattern::lowercase);
    }

    void firstUseFromManyThreadsAgrees()
    {
        QList<int> seeds(64);
        std::iota(seeds.begin(), seeds.end(), 0);
        const QList<QStringList> results =
            QtConcurrent::blockingMapped(seeds, [](int) { return PN::alternatives(u"road"_qs, 5); });
        for (const QStringList &r : results)
            QCOMPARE(r, (QStringList{u"rode"_qs, u"rowed"_qs}));
    }
};

QTEST_GUILESS_MAIN(TestPhoneticNeighbors)
#include "tst_phoneticneighbors.moc"
