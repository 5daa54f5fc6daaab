/*
 * Checks the text functions that carry speaker labels through a transcript. Text is split into
 * paragraphs, a leading label sets the speaker, and long paragraphs are cut into units of limited
 * length; relabel goes the other way, joining units into labelled paragraphs and using a name in
 * place of a number when a speaker introduces themselves. A name counts only if its normalised
 * form is among the words of a source text, which is what ties the normalisation tests to the
 * naming ones. The tests share no state, so rows can be added or reordered freely.
 */
#include "SharedCore/engines/SpeakerAttribution.h"

#include <QTest>

using namespace quorvel;
using namespace quorvel::SpeakerAttribution;

Q_DECLARE_METATYPE(QList<quorvel::SpeakerAttribution::Unit>)

class TestSpeakerAttribution : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The fallback speaker passed in is 7, which occurs in no label here. A row expecting 7
    // therefore means that no label was accepted, and the paragraph must then come back whole.
    void parsePrefix_data()
    {
        QTest::addColumn<QString>("paragraph");
        QTest::addColumn<int>("speaker");
        QTest::addColumn<QString>("remainder");

        // The space after the colon stays in the remainder; trimming is left to the caller.
        QTest::addRow("label") << "Speaker 2: hello" << 2 << " hello";
        QTest::addRow("lower case, tabs around") << "\tspeaker 3 : x" << 3 << " x";
        QTest::addRow("signed number") << "SPEAKER +4:x" << 4 << "x";
        QTest::addRow("no colon") << "hello there" << 7 << "hello there";
        QTest::addRow("one word before colon") << "Note: hello" << 7 << "Note: hello";
        QTest::addRow("number in letters") << "Speaker two: hi" << 7 << "Speaker two: hi";
        // Before the colon there must be exactly two pieces, the word and the number; "Speaker 2
        // x" has three.
        QTest::addRow("three pieces") << "Speaker 2 x: hi" << 7 << "Speaker 2 x: hi";
        // The first colon leaves "Time 10" in front, which has two pieces but the wrong word. The
        // later, well-formed label is not looked for.
        QTest::addRow("only first colon counts") << "Time 10:30 Speaker 2: x" << 7 << "Time 10:30 Speaker 2: x";
    }
    void parsePrefix()
    {
        QFETCH(QString, paragraph);
        QFETCH(int, speaker);
        QFETCH(QString, remainder);
        const auto parsed = parseSpeakerPrefix(paragraph, 7);
        QCOMPARE(parsed.speaker, speaker);
        QCOMPARE(parsed.remainder, remainder);
    }

    void chunking()
    {
        // 100 words at 45 a chunk make 45 + 45 + 10, hence three chunks with 10 words in the last.
        // The newlines between the words come out as single spaces.
        QStringList hundred;
        for (int i = 0; i < 100; ++i)
            hundred.append(QString::number(i));
        const auto chunks = chunkWords(hundred.join(u"\n"), 45);
        QCOMPARE(chunks.size(), 3);
        QCOMPARE(chunks[2].split(u' ').size(), 10);
        // The em space counts as white space too, and runs of it shrink to one ordinary space.
        QCOMPARE(chunkWords(u" a \u2003 b "_qs, 5), QStringList{"a b"});
        QVERIFY(chunkWords(u"  \n "_qs, 5).isEmpty());
    }

    void units_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maxWords");
        QTest::addColumn<QList<Unit>>("expected");

        QTest::addRow("unlabelled is speaker 1") << "a b" << 45 << QList<Unit>{{1, "a b"}};
        QTest::addRow("label carries to next paragraph")
            << "Speaker 1: a\n\nSpeaker 2: b c\n\nd" << 45 << QList<Unit>{{1, "a"}, {2, "b c"}, {2, "d"}};
        // A paragraph that is only a label yields no unit, but its number still applies to what
        // follows: "b" belongs to speaker 3.
        QTest::addRow("bare label switches speaker without a unit")
            << "a\n\nspeaker 3:\n\nb" << 45 << QList<Unit>{{1, "a"}, {3, "b"}};
        // A limit of 0 acts like 1, since a chunk without words could never use up the paragraph.
        QTest::addRow("max 0 gives one-word units") << "Speaker 2: a b" << 0 << QList<Unit>{{2, "a"}, {2, "b"}};
        QTest::addRow("max 1 gives one-word units") << "a b" << 1 << QList<Unit>{{1, "a"}, {1, "b"}};
        QTest::addRow("blank paragraphs skipped") << "\n\n \n\na" << 45 << QList<Unit>{{1, "a"}};
    }
    void units()
    {
        QFETCH(QString, text);
        QFETCH(int, maxWords);
        QFETCH(QList<Unit>, expected);
        // Written with its namespace because the test method of the same name hides the function
        // inside this class. The same holds for introducedName and relabel below.
        QCOMPARE(SpeakerAttribution::units(text, maxWords), expected);
    }

    void normalisation()
    {
        // A hyphen separates words while accents are folded away and other punctuation goes, so
        // both sides of a name comparison take the same form.
        QCOMPARE(normalized(u"  Jean-Ren\u00e9!  "_qs), QStringLiteral("jean rene"));
        // The first word carries its accent as a separate combining mark and still folds to
        // "maria". Four words give three entries because it then equals the second.
        QCOMPARE(normalizedWordSet(u"Ma\u0301ria, MARIA and  Kim."_qs), (QSet<QString>{"maria", "and", "kim"}));
    }

    void introducedName_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("expected"); // empty: none

        // Holds "okay", "then" and "jo" on purpose: rows that refuse those words do so because of
        // another rule, not because the source lacks them.
        const QString src = QStringLiteral("maria park okay then jo ann");
        // The name comes back as it is spelled in the text, although the lookup ignores case.
        QTest::addRow("i'm any case") << "Hi, I'M Maria and more" << src << "Maria";
        QTest::addRow("name absent from source") << "I'm Maria"
                                                 << "nothing here"
                                                 << "";
        QTest::addRow("curly apostrophe lead-in does not match") << u"I\u2019m Maria"_qs << src << "";
        QTest::addRow("name here after full stop") << "Hello there. Maria here, go." << src << "Maria";
        QTest::addRow("name here at start") << "Maria here." << src << "Maria";
        // Only the word right before "speaking" is taken, and it need not open the sentence.
        QTest::addRow("no word boundary before lead-in") << "Kim Park speaking" << src << "Park";
        QTest::addRow("stop word after lead-in") << "I am Okay now" << src << "";
        QTest::addRow("stop word before here") << "Then here we go" << src << "";
        QTest::addRow("two-letter name") << "I am Jo" << src << "";
        // The source has the same word and it normalises to "maria", so the refusal comes from the
        // accented letter in the text itself.
        QTest::addRow("non-ASCII letter") << u"I am Mar\u00eda"_qs << u"mar\u00eda"_qs << "";
        // The normalised source holds "jo" and "ann" as separate words, so a name with a hyphen
        // cannot be found in it.
        QTest::addRow("hyphenated name never passes") << "I am Jo-ann" << src << "";
        // A refused candidate does not end the search: "Okay" is passed over and the next lead-in
        // is tried.
        QTest::addRow("later match passes") << "I am Okay. I am Maria" << src << "Maria";
        QTest::addRow("empty allowed set") << "I am Maria"
                                           << ""
                                           << "";
    }
    void introducedName()
    {
        QFETCH(QString, text);
        QFETCH(QString, source);
        QFETCH(QString, expected);
        const auto name = SpeakerAttribution::introducedName(text, normalizedWordSet(source));
        // No name and an empty name compare alike here, which lets the rows write an empty string
        // for none.
        QCOMPARE(name.value_or(QString()), expected);
    }

    void relabel_data()
    {
        QTest::addColumn<QList<Unit>>("units");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("expected");

        QTest::addRow("numbers without names") << QList<Unit>{{1, "a"}, {2, "b"}, {1, "c"}} << ""
                                               << "Speaker 1: a\n\nSpeaker 2: b\n\nSpeaker 1: c";
        QTest::addRow("same speaker joined") << QList<Unit>{{1, "a"}, {1, " b "}} << ""
                                             << "Speaker 1: a b";
        // A name found in one unit applies to each unit of that speaker, so the later "bye" is
        // labelled Maria as well.
        QTest::addRow("name given") << QList<Unit>{{1, "I'm Maria."}, {2, "hi"}, {1, "bye"}} << "maria"
                                    << "Maria: I'm Maria.\n\nSpeaker 2: hi\n\nMaria: bye";
        // Speaker 2 claims Maria after speaker 1 has her, so that claim is passed over and a later
        // unit supplies Lena. Both of speaker 2's units then merge under the one label.
        QTest::addRow("first claim keeps a name")
            << QList<Unit>{{1, "I'm Maria."}, {2, "I am Maria too"}, {2, "Call me. Lena here"}} << "maria lena"
            << "Maria: I'm Maria.\n\nLena: I am Maria too Call me. Lena here";
        QTest::addRow("second speaker keeps number") << QList<Unit>{{1, "I'm Maria."}, {2, "I am Maria too"}} << "maria"
                                                     << "Maria: I'm Maria.\n\nSpeaker 2: I am Maria too";
        // The label inside the text is removed first; otherwise the result would read "Speaker 1:
        // Speaker 1: a". Speaker 4 has nothing left after that and disappears.
        QTest::addRow("leading label stripped, label-only unit dropped")
            << QList<Unit>{{1, "Speaker 1: a"}, {4, "speaker 4:"}, {2, "b"}} << ""
            << "Speaker 1: a\n\nSpeaker 2: b";
        QTest::addRow("no units") << QList<Unit>{} << "x"
                                  << "";
    }
    void relabel()
    {
        QFETCH(QList<Unit>, units);
        QFETCH(QString, source);
        QFETCH(QString, expected);
        QCOMPARE(SpeakerAttribution::relabel(units, source), expected);
    }

    void counting()
    {
        // The result is the number of distinct speakers, not of labels: 1, 2, 1 gives 2.
        QCOMPARE(speakerIDs("Speaker 1: a\n\nSpeaker 2: b\n\nSpeaker 1: c"), 2);
        QCOMPARE(speakerIDs("a\n\nb"), 0);
        // Zero and negative numbers do not count as speakers.
        QCOMPARE(speakerIDs("Speaker 0: a\n\nSpeaker -1: b"), 0);
    }
};

QTEST_GUILESS_MAIN(TestSpeakerAttribution)
#include "tst_speakerattribution.moc"
