#include "AppGroupSupport/keyboard/DeleteKey.h"
#include "AppGroupSupport/keyboard/EditingGates.h"
#include "AppGroupSupport/keyboard/KeyboardHitGeometry.h"
#include "AppGroupSupport/keyboard/TypingDecisions.h"

#include <QTest>

using namespace quorvel;

namespace {
std::optional<QString> opt(const char *text)
{
    return text ? std::optional<QString>(QString::fromUtf8(text)) : std::nullopt;
}

// A host text field: the text before the insertion point, or none when the host hides it.
class Proxy : public TextDocumentProxyLike
{
public:
    std::optional<QString> before;
    int deletions = 0;
    std::optional<QString> textBeforeCursor() const override { return before; }
    std::optional<QString> textAfterCursor() const override { return std::nullopt; }
    std::optional<QString> selectedText() const override { return std::nullopt; }
    QUuid documentIdentifier() const override { return {}; }
    void insert(const QString &text) override { before = before.value_or(QString()) + text; }
    void deleteCharacterBeforeCursor() override
    {
        ++deletions;
        if (before && !before->isEmpty())
            before->chop(1);
    }
    void adjustTextPosition(int) override { }
};
} // namespace

Q_DECLARE_METATYPE(AutoCapDecision::Kind)
Q_DECLARE_METATYPE(WordBoundaryDecision::SkipReason)
Q_DECLARE_METATYPE(TokenShapeClassifier::Shape)

class TestKeyboardEditing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shiftArming_data()
    {
        QTest::addColumn<AutoCapDecision::Kind>("kind");
        QTest::addColumn<QVariant>("context");
        QTest::addColumn<bool>("armed");
        using K = AutoCapDecision::Kind;
        const QVariant none;
        QTest::addRow("none, absent") << K::none << none << false;
        QTest::addRow("all, any") << K::allCharacters << QVariant("abc") << true;
        QTest::addRow("words, absent") << K::words << none << true;
        QTest::addRow("words, empty") << K::words << QVariant("") << true;
        QTest::addRow("words, after space") << K::words << QVariant("Hello ") << true;
        QTest::addRow("words, after line feed") << K::words << QVariant("Hello\n") << true;
        QTest::addRow("words, in word") << K::words << QVariant("Hello") << false;
        QTest::addRow("sentences, absent") << K::sentences << none << true;
        QTest::addRow("sentences, spaces only") << K::sentences << QVariant("  ") << true;
        QTest::addRow("after full stop") << K::sentences << QVariant("Hi. ") << true;
        QTest::addRow("after bang") << K::sentences << QVariant("Hi! ") << true;
        QTest::addRow("after question, two spaces") << K::sentences << QVariant("Hi?  ") << true;
        QTest::addRow("full stop, line feed") << K::sentences << QVariant("Hi.\n") << true;
        QTest::addRow("full stop, no space") << K::sentences << QVariant("Hi.") << false;
        QTest::addRow("word and space") << K::sentences << QVariant("Hi ") << false;
        QTest::addRow("ellipsis of periods") << K::sentences << QVariant("Hi... ") << false;
        QTest::addRow("two periods") << K::sentences << QVariant("Hi.. ") << false;
        QTest::addRow("ellipsis character") << K::sentences << QVariant("Hi… ") << false;
        QTest::addRow("lone period") << K::sentences << QVariant(". ") << true;
        QTest::addRow("comma") << K::sentences << QVariant("Hi, ") << false;
        QTest::addRow("line feed after word") << K::sentences << QVariant("Hi\n") << true;
        QTest::addRow("lone carriage return after word") << K::sentences << QVariant("Hi\r") << true;
        QTest::addRow("CRLF after word") << K::sentences << QVariant("Hi\r\n") << false;
        QTest::addRow("CRLF after full stop") << K::sentences << QVariant("Hi.\r\n") << true;
    }
    void shiftArming()
    {
        QFETCH(AutoCapDecision::Kind, kind);
        QFETCH(QVariant, context);
        const auto text = context.isValid() ? std::optional<QString>(context.toString()) : std::nullopt;
        QTEST(AutoCapDecision::isShiftArmed(text, kind), "armed");
    }

    void smartSpacing()
    {
        using namespace SmartSpacingGate;
        QVERIFY(doubleSpaceConvertsToPeriod(QStringLiteral("word "), 0.3, ownSpaceWindow));
        QVERIFY(doubleSpaceConvertsToPeriod(QStringLiteral("word "), 0.5, ownSpaceWindow));
        QVERIFY(!doubleSpaceConvertsToPeriod(QStringLiteral("word "), 0.6, ownSpaceWindow));
        QVERIFY(!doubleSpaceConvertsToPeriod(QStringLiteral("word "), std::nullopt, ownSpaceWindow));
        QVERIFY(!doubleSpaceConvertsToPeriod(QStringLiteral("word "), -0.1, ownSpaceWindow));
        QVERIFY(!doubleSpaceConvertsToPeriod(QStringLiteral("word "), std::nan(""), ownSpaceWindow));
        QVERIFY(!doubleSpaceConvertsToPeriod(QStringLiteral("word. "), 0.1, ownSpaceWindow));
        QVERIFY(!doubleSpaceConvertsToPeriod(QStringLiteral("12 "), 0.1, ownSpaceWindow));
        QVERIFY(!doubleSpaceConvertsToPeriod(QStringLiteral(" "), 0.1, ownSpaceWindow));
        QVERIFY(punctuationHugsPrecedingSpace(QStringLiteral("word "), true));
        QVERIFY(!punctuationHugsPrecedingSpace(QStringLiteral("word "), false));
        QVERIFY(!punctuationHugsPrecedingSpace(QStringLiteral("word"), true));
        QVERIFY(!observedChangeClearsOwnership(true));
        QVERIFY(observedChangeClearsOwnership(false));
    }

    void deleteKeyGestures_data()
    {
        using E = DeleteKeyEvent;
        using O = DeleteKeyOutput;
        using K = DeleteKeyEvent::Kind;
        QTest::addColumn<QList<E>>("events");
        QTest::addColumn<QList<O>>("outputs");
        QTest::addRow("tap") << QList<E>{E::of(K::touchDown), E::of(K::buttonActionFired), E::of(K::touchEnded)}
                             << QList<O>{O::startRepeat(), O::performDelete(DeleteKind::tap), O::stopRepeat()};
        QTest::addRow("held with two ticks")
            << QList<E>{E::of(K::touchDown), E::of(K::repeatTick), E::of(K::repeatTick), E::of(K::touchEnded),
                        E::of(K::buttonActionFired)}
            << QList<O>{O::startRepeat(), O::performDelete(DeleteKind::repeatTick),
                        O::performDelete(DeleteKind::repeatTick), O::stopRepeat()};
        QTest::addRow("long press, no tick") << QList<E>{E::of(K::touchDown), E::of(K::longPressRecognized), E::of(K::buttonActionFired)}
                                             << QList<O>{O::startRepeat()};
        QTest::addRow("drag of exactly 30") << QList<E>{E::of(K::touchDown), E::dragEnded(-30)} << QList<O>{O::startRepeat()};
        QTest::addRow("word drag once per touch")
            << QList<E>{E::of(K::touchDown), E::dragEnded(-30.5), E::dragEnded(-80), E::of(K::repeatTick)}
            << QList<O>{O::startRepeat(), O::stopRepeat(), O::performDelete(DeleteKind::word)};
        QTest::addRow("action without touch")
            << QList<E>{E::of(K::buttonActionFired), E::of(K::buttonActionFired)}
            << QList<O>{O::performDelete(DeleteKind::tap), O::performDelete(DeleteKind::tap)};
        QTest::addRow("tick without touch") << QList<E>{E::of(K::repeatTick)} << QList<O>{};
        QTest::addRow("cancel resets")
            << QList<E>{E::of(K::touchDown), E::of(K::repeatTick), E::of(K::touchCancelled), E::of(K::buttonActionFired)}
            << QList<O>{O::startRepeat(), O::performDelete(DeleteKind::repeatTick), O::stopRepeat(),
                        O::performDelete(DeleteKind::tap)};
    }
    void deleteKeyGestures()
    {
        QFETCH(QList<DeleteKeyEvent>, events);
        DeleteKeyPressMachine machine;
        QList<DeleteKeyOutput> outputs;
        for (const DeleteKeyEvent &event : events)
            outputs += machine.handle(event);
        QTEST(outputs, "outputs");
    }

    void deletionPlans()
    {
        const DeletionPlan plan(QStringLiteral("hello world"), QStringLiteral("say hello world"));
        QCOMPARE(plan.maxDeletions, 11);
        QVERIFY(plan.shouldContinueDeleting(QStringLiteral("say hello world"), 0));
        QVERIFY(plan.shouldContinueDeleting(QStringLiteral("say hello wo"), 3));
        QVERIFY(!plan.shouldContinueDeleting(QStringLiteral("say hello world"), 3));
        QVERIFY(!plan.shouldContinueDeleting(QStringLiteral("say "), 11));
        QVERIFY(!plan.shouldContinueDeleting(std::nullopt, 11));
        QVERIFY(!plan.shouldContinueDeleting(std::nullopt, -1));
        for (int i = 0; i < 11; ++i)
            QVERIFY(plan.shouldContinueDeleting(std::nullopt, i));
        // A family emoji is one character to the user.
        QCOMPARE(DeletionPlan(QStringLiteral("a👨‍👩‍👧"), std::nullopt).maxDeletions, 2);
    }

    void trailingRegionDeletion()
    {
        Proxy blind;
        QCOMPARE(TrailingRegionDeletion::execute(QStringLiteral("abc"), blind), 3);
        QCOMPARE(blind.deletions, 3);
        Proxy other;
        other.before = QStringLiteral("something else");
        QCOMPARE(TrailingRegionDeletion::execute(QStringLiteral("abc"), other), 0);
        Proxy half;
        half.before = QStringLiteral("say hello");
        QCOMPARE(TrailingRegionDeletion::execute(QStringLiteral("hello world"), half), 0);
        QVERIFY(!TrailingRegionDeletion::replace(QStringLiteral("hello world"), QStringLiteral("x"), half));
        QCOMPARE(half.before, std::optional<QString>(QStringLiteral("say hello")));
        Proxy whole;
        whole.before = QStringLiteral("I saw teh");
        QVERIFY(TrailingRegionDeletion::replace(QStringLiteral("teh"), QStringLiteral("the"), whole));
        QCOMPARE(whole.before, std::optional<QString>(QStringLiteral("I saw the")));
    }

    void wordBoundary_data()
    {
        using R = WordBoundaryDecision::SkipReason;
        QTest::addColumn<QString>("word");
        QTest::addColumn<QVariant>("candidate");
        QTest::addColumn<QVariant>("before");
        QTest::addColumn<QVariant>("after");
        QTest::addColumn<int>("generation");
        QTest::addColumn<bool>("engineReady");
        QTest::addColumn<bool>("submit");
        QTest::addColumn<bool>("apply");
        QTest::addColumn<R>("reason");
        QTest::addRow("applies") << "teh" << QVariant("the") << QVariant("I saw teh ") << QVariant() << 0 << true << false << true << R::noChange;
        QTest::addRow("two spaces") << "teh" << QVariant("the") << QVariant("I saw teh  ") << QVariant() << 0 << true << false << true << R::noChange;
        QTest::addRow("word changed") << "teh" << QVariant("the") << QVariant("I saw tehx ") << QVariant() << 0 << true << false << false << R::contextChanged;
        QTest::addRow("engine first") << "teh" << QVariant("the") << QVariant("I saw teh ") << QVariant() << 0 << false << true << false << R::engineNotReady;
        QTest::addRow("submit return") << "teh" << QVariant("the") << QVariant("I saw teh ") << QVariant() << 0 << true << true << false << R::submitReturn;
        QTest::addRow("same candidate") << "teh" << QVariant("teh") << QVariant("other") << QVariant() << 0 << true << false << false << R::noChange;
        QTest::addRow("empty candidate") << "teh" << QVariant("") << QVariant("other") << QVariant() << 0 << true << false << false << R::noChange;
        QTest::addRow("blank capture") << "  " << QVariant() << QVariant() << QVariant() << 0 << true << false << false << R::emptyCapture;
        QTest::addRow("edited since") << "teh" << QVariant("the") << QVariant("I saw teh ") << QVariant() << 1 << true << false << false << R::editGenerationAdvanced;
        QTest::addRow("cursor moved") << "teh" << QVariant("the") << QVariant("I saw teh ") << QVariant(" more") << 0 << true << false << false << R::cursorMoved;
        QTest::addRow("blank after") << "teh" << QVariant("the") << QVariant("I saw teh ") << QVariant(" \n") << 0 << true << false << true << R::noChange;
        QTest::addRow("no context") << "teh" << QVariant("the") << QVariant() << QVariant() << 0 << true << false << false << R::contextChanged;
    }
    void wordBoundary()
    {
        QFETCH(QString, word);
        QFETCH(QVariant, candidate);
        QFETCH(QVariant, before);
        QFETCH(QVariant, after);
        QFETCH(int, generation);
        QFETCH(bool, engineReady);
        QFETCH(bool, submit);
        QFETCH(bool, apply);
        QFETCH(WordBoundaryDecision::SkipReason, reason);
        const auto o = [](const QVariant &v) { return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt; };
        WordBoundaryDecision::Input in;
        in.capturedWord = word;
        in.terminator = QStringLiteral(" ");
        in.candidateReplacement = o(candidate);
        in.contextBeforeNow = o(before);
        in.contextAfterNow = o(after);
        in.editGenerationNow = generation;
        in.engineReady = engineReady;
        in.isSubmitReturn = submit;
        const auto outcome = WordBoundaryDecision::decide(in);
        QCOMPARE(outcome.apply, apply);
        if (apply)
            QCOMPARE(outcome.replacement, candidate.toString());
        else
            QCOMPARE(outcome.reason, reason);
    }

    void exemptWordsAreLowerCased()
    {
        WordBoundaryDecision::Input in;
        in.capturedWord = QStringLiteral("Teh");
        in.terminator = QStringLiteral(" ");
        in.candidateReplacement = QStringLiteral("The");
        in.contextBeforeNow = QStringLiteral("Teh ");
        in.exemptions = {QStringLiteral("teh")};
        QCOMPARE(WordBoundaryDecision::decide(in), WordBoundaryDecision::Outcome::skip(WordBoundaryDecision::SkipReason::rejectedOrExempt));
    }

    void tokenShapes_data()
    {
        using S = TokenShapeClassifier::Shape;
        QTest::addColumn<QVariant>("context");
        QTest::addColumn<S>("shape");
        QTest::addRow("absent") << QVariant() << S::normal;
        QTest::addRow("mail") << QVariant("write to anna@example.de") << S::emailLike;
        QTest::addRow("mail unfinished") << QVariant("anna@example.") << S::normal;
        QTest::addRow("host") << QVariant("see example.com") << S::urlLike;
        QTest::addRow("scheme") << QVariant("https://x") << S::urlLike;
        QTest::addRow("www") << QVariant("WWW.x") << S::urlLike;
        QTest::addRow("letter and digit") << QVariant("a1.5") << S::codeLike;
        QTest::addRow("decimal") << QVariant("1.25") << S::numeric;
        QTest::addRow("time") << QVariant("at 12:30") << S::numeric;
        QTest::addRow("snake") << QVariant("my_var") << S::codeLike;
        QTest::addRow("camel") << QVariant("fooBar") << S::codeLike;
        QTest::addRow("plain") << QVariant("Hello") << S::normal;
        QTest::addRow("trailing space") << QVariant("example.com ") << S::normal;
        QTest::addRow("digits and dots") << QVariant("1.2.3") << S::numeric;
    }
    void tokenShapes()
    {
        QFETCH(QVariant, context);
        const auto text = context.isValid() ? std::optional<QString>(context.toString()) : std::nullopt;
        QTEST(TokenShapeClassifier::classify(text), "shape");
    }

    void dictationInsertVerdicts()
    {
        using namespace DictationInsertConfirm;
        const Probe empty;
        const Probe withText{true, QStringLiteral("a"), {}, {}};
        QCOMPARE(immediateVerdict(empty, withText, QStringLiteral("x")), Verdict::confirmed);
        QCOMPARE(immediateVerdict(withText, empty, QStringLiteral("x")), Verdict::unbound);
        const Probe before{true, QStringLiteral("Note: "), {}, {}};
        const Probe same{true, QStringLiteral("Note: "), {}, {}};
        QCOMPARE(immediateVerdict(before, same, QStringLiteral("hello")), Verdict::deferred);
        const Probe after{true, QStringLiteral("Note: hello"), {}, {}};
        QCOMPARE(immediateVerdict(before, after, QStringLiteral("hello")), Verdict::confirmed);
        const Probe partial{true, QStringLiteral("llo world"), {}, {}};
        QCOMPARE(immediateVerdict(before, partial, QStringLiteral("hello world")), Verdict::confirmed);
        QCOMPARE(immediateVerdict(before, after, QString()), Verdict::deferred);
        QVERIFY(delayedVerdictConfirms(before, after, QStringLiteral("hello")));
        QVERIFY(!delayedVerdictConfirms(before, same, QStringLiteral("hello")));
    }

    void metricsColumns_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<int>("idiom");
        QTest::addColumn<double>("keyRowHeight");
        QTest::addColumn<bool>("isPad");
        QTest::addRow("pad below 600") << 599.0 << int(KeyboardIdiom::pad) << 58.0 << false;
        QTest::addRow("wide phone") << 700.0 << int(KeyboardIdiom::phone) << 44.0 << false;
        QTest::addRow("compact") << 379.5 << int(KeyboardIdiom::unspecified) << 48.0 << false;
        QTest::addRow("380") << 380.0 << int(KeyboardIdiom::phone) << 52.0 << false;
        QTest::addRow("428") << 428.0 << int(KeyboardIdiom::phone) << 58.0 << false;
        QTest::addRow("600 pad") << 600.0 << int(KeyboardIdiom::pad) << 60.0 << true;
    }
    void metricsColumns()
    {
        QFETCH(double, width);
        QFETCH(int, idiom);
        const KeyboardMetrics m = KeyboardMetrics::forWidth(width, KeyboardIdiom(idiom));
        QTEST(m.keyRowHeight, "keyRowHeight");
        QTEST(m.isPad, "isPad");
        QCOMPARE(m.containerWidth, width);
    }

    void standardMetricsAndHitMap()
    {
        const KeyboardMetrics m = KeyboardMetrics::standard();
        QVERIFY(qFuzzyCompare(m.letterFaceWidth(), 33.7));
        QCOMPARE(m.shiftKeyWidth(), 45.0);
        QVERIFY(qFuzzyCompare(m.row3LetterGap(), 7.0125));
        QVERIFY(qFuzzyCompare(m.row2SidePadding(), 23.35));
        QCOMPARE(m.keyboardAreaHeight(), 198.0);
        QCOMPARE(m.idleKeyboardHeight(true, true), 330.0);
        const KeyboardHitMap map = KeyboardHitGeometry::lettersPage(m, 390, false, false);
        const auto q = map.region(KeyID::letter(QStringLiteral("q")));
        QVERIFY(qFuzzyCompare(q->face.width(), 33.7));
        QCOMPARE(q->face.topLeft(), QPointF(4, 2));
        QCOMPARE(q->face.height(), 44.0);
        QCOMPARE(q->hit.topLeft(), QPointF(0, 1.25));
        QVERIFY(qFuzzyCompare(q->hit.width(), 40.2));
        QCOMPARE(q->hit.height(), 48.5);
        QCOMPARE(map.region(KeyID::letter(QStringLiteral("a")))->face.y(), 52.0);
        QCOMPARE(map.region(KeyID::letter(QStringLiteral("z")))->face.y(), 102.0);
        QCOMPARE(map.region(KeyID::of(KeyID::Kind::space))->face.y(), 148.0);
        QCOMPARE(map.region(KeyID::of(KeyID::Kind::space))->face.width(), 140.0);
        const KeyboardHitMap globe = KeyboardHitGeometry::lettersPage(m, 390, true, true);
        QCOMPARE(globe.region(KeyID::of(KeyID::Kind::space))->face.width(), 81.0);
        QVERIFY(globe.region(KeyID::digit(QStringLiteral("0"))));
    }

    // Half-open rectangles: a point on a shared edge belongs to the key on its right or below.
    void hitResolution()
    {
        const KeyboardMetrics m = KeyboardMetrics::standard();
        const KeyboardHitMap map = KeyboardHitGeometry::lettersPage(m, 390, false, false);
        const auto q = *map.region(KeyID::letter(QStringLiteral("q")));
        const double edge = q.hit.x() + q.hit.width();
        QCOMPARE(map.resolve(QPointF(edge - 0.001, 20)), std::optional<KeyID>(KeyID::letter(QStringLiteral("q"))));
        QCOMPARE(map.resolve(QPointF(edge, 20)), std::optional<KeyID>(KeyID::letter(QStringLiteral("w"))));
        const auto a = *map.region(KeyID::letter(QStringLiteral("a")));
        QCOMPARE(map.resolve(QPointF(a.face.center().x(), a.hit.y())), std::optional<KeyID>(KeyID::letter(QStringLiteral("a"))));
        // Between the lower letter row's hit area and the bottom row: nothing.
        const auto z = *map.region(KeyID::letter(QStringLiteral("z")));
        QCOMPARE(map.resolve(QPointF(z.face.center().x(), z.hit.bottom() + 0.3)), std::nullopt);
        QCOMPARE(map.resolve(QPointF(0.4, 160)), std::nullopt);
        QCOMPARE(map.resolve(QPointF(0.5, 160)), std::optional<KeyID>(KeyID::of(KeyID::Kind::paste)));
    }

    void flickGate()
    {
        using namespace FlickGlideGate;
        QVERIFY(!flickQualifies(0, 21.9));
        QVERIFY(flickQualifies(34, 34));
        QVERIFY(!flickQualifies(35, 60));
        QVERIFY(flickQualifies(-10, 81));
        QVERIFY(!shouldCommitFlick(-10, 81, 0));
        QVERIFY(shouldCommitFlick(-10, 60, 34));
        QVERIFY(!shouldCommitFlick(-10, 60, 35));
        QVERIFY(!flickQualifies(std::nan(""), 40));
        QCOMPARE(pathHorizontalExtent({}), 0.0);
        QCOMPARE(pathHorizontalExtent({QPointF(3, 0), QPointF(-2, 9), QPointF(1, 1)}), 5.0);
    }
};

QTEST_MAIN(TestKeyboardEditing)
#include "tst_keyboardediting.moc"
