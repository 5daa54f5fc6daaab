#include "SharedCore/engines/SpeakerMerge.h"

#include <QTest>

using namespace quorvel;
using namespace quorvel::SpeakerMerge;

Q_DECLARE_METATYPE(QList<quorvel::TimedWord>)
Q_DECLARE_METATYPE(QList<quorvel::SpeakerSegment>)
Q_DECLARE_METATYPE(QList<quorvel::SpeakerMerge::SpeakerTurn>)

namespace {
// Words of one second each, back to back, labelled w0, w1, ...
QList<TimedWord> words(int count, double from = 0)
{
    QList<TimedWord> list;
    for (int i = 0; i < count; ++i)
        list.append({QStringLiteral("w%1").arg(i), from + i, from + i + 1});
    return list;
}
SpeakerTurn turn(int speaker, double start, double end)
{
    return {speaker, QStringLiteral("x"), start, end};
}
} // namespace

class TestSpeakerMerge : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void speakerAt_data()
    {
        QTest::addColumn<QList<SpeakerSegment>>("segments");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        QTest::addColumn<QString>("expected"); // empty: none

        const QList<SpeakerSegment> adjacent{{"A", 0, 2}, {"B", 2, 4}};
        QTest::addRow("no segments") << QList<SpeakerSegment>{} << 0.0 << 1.0 << QString();
        QTest::addRow("inside") << adjacent << 0.5 << 1.0 << "A";
        QTest::addRow("midpoint on boundary goes to later") << adjacent << 1.5 << 2.5 << "B";
        QTest::addRow("first containing wins when overlapping")
            << QList<SpeakerSegment>{{"B", 0, 5}, {"A", 1, 3}} << 1.5 << 2.5 << "B";
        QTest::addRow("equal distance goes to earlier in list")
            << QList<SpeakerSegment>{{"B", 4, 5}, {"A", 0, 1}} << 2.0 << 3.0 << "B";
        QTest::addRow("nearest after gap") << QList<SpeakerSegment>{{"A", 0, 1}, {"B", 3, 4}} << 2.4 << 2.8 << "B";
        QTest::addRow("past the end") << adjacent << 9.0 << 10.0 << "B";
    }
    void speakerAt()
    {
        QFETCH(QList<SpeakerSegment>, segments);
        QFETCH(double, start);
        QFETCH(double, end);
        QFETCH(QString, expected);
        const auto result = SpeakerMerge::speakerAt(segments, start, end);
        if (expected.isEmpty())
            QVERIFY(!result);
        else
            QCOMPARE(result.value_or(QString()), expected);
    }

    void singleSpeaker_data()
    {
        QTest::addColumn<QList<SpeakerTurn>>("turns");
        QTest::addColumn<bool>("single");

        QTest::addRow("empty") << QList<SpeakerTurn>{} << true;
        QTest::addRow("one speaker") << QList<SpeakerTurn>{turn(1, 0, 5), turn(1, 6, 9)} << true;
        // 100 s in all; speaker 2 speaks 2.0 s in two turns: under 3 s and under 10 %.
        QTest::addRow("2 s of 100 s is not a speaker")
            << QList<SpeakerTurn>{turn(1, 0, 49), turn(2, 49, 50), turn(1, 50, 99), turn(2, 99, 100)} << true;
        QTest::addRow("3 s of 100 s is a speaker")
            << QList<SpeakerTurn>{turn(1, 0, 48.5), turn(2, 48.5, 50), turn(1, 50, 98.5), turn(2, 98.5, 100)} << false;
        QTest::addRow("10 percent counts below 3 s")
            << QList<SpeakerTurn>{turn(1, 0, 4), turn(2, 4, 4.5), turn(1, 4.5, 9), turn(2, 9, 9.5)} << false;
        QTest::addRow("one long turn never counts")
            << QList<SpeakerTurn>{turn(1, 0, 50), turn(2, 50, 51), turn(1, 51, 101)} << true;
        QTest::addRow("no speech time") << QList<SpeakerTurn>{turn(1, 0, 0), turn(2, 1, 1), turn(1, 2, 1),
                                                              turn(2, 3, 3)}
                                        << true;
        QTest::addRow("NaN length counts zero")
            << QList<SpeakerTurn>{turn(1, 0, qQNaN()), turn(2, 0, 5), turn(1, 5, 10), turn(2, 10, 15)} << false;
    }
    void singleSpeaker()
    {
        QFETCH(QList<SpeakerTurn>, turns);
        QFETCH(bool, single);
        QCOMPARE(isEffectivelySingleSpeaker(turns), single);
    }

    void mergeWithoutWordsOrSegments()
    {
        const auto empty = merge({}, {{"A", 0, 1}});
        QVERIFY(empty.units.isEmpty());
        QCOMPARE(empty.speakerCount, 0);
        QCOMPARE(renderLabeledText(empty.units, empty.speakerCount), QString());

        const auto noSegments = merge(words(3), {});
        QCOMPARE(noSegments.speakerCount, 1);
        QCOMPARE(noSegments.units, (QList<Unit>{{1, "w0 w1 w2"}}));
        QCOMPARE(renderLabeledText(noSegments.units, 1), QStringLiteral("w0 w1 w2"));
        QVERIFY(speakerLabels(noSegments.units, 1).isEmpty());
    }

    void speakerNumbersFollowFirstWord()
    {
        // The first word falls into the diarizer's "B": B becomes speaker 1.
        const QList<SpeakerSegment> segments{{"A", 2, 4}, {"B", 0, 2}, {"B", 4, 6}, {"A", 6, 8}};
        const auto result = turns(words(8), segments);
        QCOMPARE(result.size(), 4);
        QCOMPARE(result[0], (SpeakerTurn{1, "w0 w1", 0, 2}));
        QCOMPARE(result[1], (SpeakerTurn{2, "w2 w3", 2, 4}));
        QCOMPARE(result[2], (SpeakerTurn{1, "w4 w5", 4, 6}));
        QCOMPARE(result[3].speaker, 2);
    }

    void mergeTwoSpeakersRendersLabels()
    {
        const QList<SpeakerSegment> segments{{"A", 0, 4}, {"B", 4, 8}, {"A", 8, 12}, {"B", 12, 16}};
        const auto result = merge(words(16), segments);
        QCOMPARE(result.speakerCount, 2);
        QCOMPARE(result.units.size(), 4);
        QCOMPARE(renderLabeledText(result.units, result.speakerCount),
                 QStringLiteral("Speaker 1: w0 w1 w2 w3\n\nSpeaker 2: w4 w5 w6 w7\n\n"
                                "Speaker 1: w8 w9 w10 w11\n\nSpeaker 2: w12 w13 w14 w15"));
        QCOMPARE(speakerLabels(result.units, result.speakerCount), (QSet<QString>{"speaker 1", "speaker 2"}));
    }

    void mergeCountsEveryNumberedSpeaker()
    {
        // Speakers A and B count; C (one short turn) does not, yet it keeps its turn and number.
        const QList<SpeakerSegment> segments{{"A", 0, 4}, {"B", 4, 8}, {"C", 8, 9}, {"A", 9, 13}, {"B", 13, 17}};
        const auto result = merge(words(17), segments);
        QCOMPARE(result.speakerCount, 3);
        QCOMPARE(result.units.size(), 5);
        QCOMPARE(result.units[2], (Unit{3, "w8"}));
    }

    void makeTurnTrims()
    {
        QCOMPARE(makeTurn(2, {{" a", 1, 2}, {"b\n", 2, 3}}), (SpeakerTurn{2, "a b", 1, 3}));
        QCOMPARE(makeTurn(1, {}), (SpeakerTurn{1, "", 0, 0}));
    }
};

QTEST_GUILESS_MAIN(TestSpeakerMerge)
#include "tst_speakermerge.moc"
