#include "SharedCore/history/VocabularyRewriteCache.h"

#include <QTest>
#include <QtConcurrent>

using quorvel::VocabularyRewriteCache;

class TestVocabularyRewriteCache : public QObject
{
    Q_OBJECT

    static QString rewrite(const QString &text, const QString &term, const QString &replacement)
    {
        const auto expression = VocabularyRewriteCache::shared().regex(term);
        return expression ? VocabularyRewriteCache::replaceLiterally(text, *expression, replacement) : text;
    }

private Q_SLOTS:
    void init() { VocabularyRewriteCache::shared().removeAll(); }

    void wholeWordMatching_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("term");
        QTest::addColumn<QString>("replacement");
        QTest::addColumn<QString>("expected");
        QTest::addRow("inside a word") << u"concatenate"_qs << u"cat"_qs << u"CAT"_qs << u"concatenate"_qs;
        QTest::addRow("underscore") << u"cat_1"_qs << u"cat"_qs << u"CAT"_qs << u"cat_1"_qs;
        QTest::addRow("digit") << u"cat2"_qs << u"cat"_qs << u"CAT"_qs << u"cat2"_qs;
        QTest::addRow("hyphen") << u"cat-like"_qs << u"cat"_qs << u"CAT"_qs << u"CAT-like"_qs;
        QTest::addRow("parentheses") << u"(cat)"_qs << u"cat"_qs << u"CAT"_qs << u"(CAT)"_qs;
        QTest::addRow("case insensitive")
            << u"I like JS."_qs << u"js"_qs << u"JavaScript"_qs << u"I like JavaScript."_qs;
        QTest::addRow("cyrillic word") << u"котлета кот"_qs << u"кот"_qs << u"Кот"_qs << u"котлета Кот"_qs;
        QTest::addRow("greek word") << u"Λόγος λόγοςx"_qs << u"λόγος"_qs << u"ΛΌΓΟΣ"_qs << u"ΛΌΓΟΣ λόγοςx"_qs;
        QTest::addRow("metacharacters literal")
            << u"use c++ or cxx"_qs << u"c++"_qs << u"C++"_qs << u"use C++ or cxx"_qs;
        QTest::addRow("dot literal") << u"a.b and axb"_qs << u"a.b"_qs << u"A.B"_qs << u"A.B and axb"_qs;
        QTest::addRow("backreference is text")
            << u"pay the fee"_qs << u"fee"_qs << u"\\1 \\0"_qs << u"pay the \\1 \\0"_qs;
        QTest::addRow("dollar is text") << u"price tag"_qs << u"price"_qs << u"$1 $0 $&"_qs << u"$1 $0 $& tag"_qs;
        QTest::addRow("every occurrence")
            << u"k8s and K8S"_qs << u"k8s"_qs << u"Kubernetes"_qs << u"Kubernetes and Kubernetes"_qs;
        QTest::addRow("no match") << u"nothing here"_qs << u"term"_qs << u"X"_qs << u"nothing here"_qs;
    }
    void wholeWordMatching()
    {
        QFETCH(QString, text);
        QFETCH(QString, term);
        QFETCH(QString, replacement);
        QFETCH(QString, expected);
        QCOMPARE(rewrite(text, term, replacement), expected);
    }

    void cachesUntilRemoveAll()
    {
        auto &cache = VocabularyRewriteCache::shared();
        QCOMPARE(cache.count(), 0);
        QVERIFY(cache.regex(u"alpha"_qs));
        QVERIFY(cache.regex(u"alpha"_qs));
        QVERIFY(cache.regex(u"beta"_qs));
        QCOMPARE(cache.count(), 2);
        cache.removeAll();
        QCOMPARE(cache.count(), 0);
    }

    void manyThreadsShareTheCache()
    {
        QList<int> indices(200);
        std::iota(indices.begin(), indices.end(), 0);
        QtConcurrent::blockingMap(indices, [](int i) {
            auto &cache = VocabularyRewriteCache::shared();
            const QString term = u"term%1"_qs.arg(i % 20);
            QVERIFY(cache.regex(term).has_value());
            if (i % 50 == 0)
                cache.removeAll();
        });
        QVERIFY(VocabularyRewriteCache::shared().count() <= 20);
    }
};

QTEST_GUILESS_MAIN(TestVocabularyRewriteCache)
#include "tst_vocabularyrewritecache.moc"
