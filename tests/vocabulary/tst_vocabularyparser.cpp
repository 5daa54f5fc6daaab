#include "SharedCore/history/BuiltInDictionary.h"
#include "SharedCore/history/VocabularyParser.h"

#include "VocabularyFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QtConcurrent>

using namespace quorvel;
using Category = VocabularyTerm::Category;

Q_DECLARE_METATYPE(quorvel::VocabularyTerm::Category)

namespace {

using fixtures::termTexts;

QList<Category> categories(const QList<VocabularyTerm> &terms)
{
    QList<Category> out;
    for (const auto &t : terms)
        out << t.category;
    return out;
}

} // namespace

class TestVocabularyParser : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs first: nothing of "medical" is cached yet.
    void missingDictionaryGivesNothingAndIsRetried()
    {
        QTemporaryDir dir;
        BuiltInDictionary::setResourceDirectory(dir.path());
        const auto medical = BuiltInDictionary::find(u"medical"_qs);
        QVERIFY(medical);
        QTest::ignoreMessage(QtCriticalMsg, "Bundled dictionary missing: medical.txt");
        QVERIFY(medical->load().isEmpty());
        QTest::ignoreMessage(QtCriticalMsg, "Bundled dictionary missing: medical.txt");
        QCOMPARE(medical->termCount(), 0);
        BuiltInDictionary::setResourceDirectory({});
        QVERIFY(medical->termCount() > 100);
    }

    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("terms");
        QTest::addColumn<QList<Category>>("categories");
        QTest::addRow("blank and headers only") << u"\n  \n# People\n#\n\t\n"_qs << QStringList{} << QList<Category>{};
        for (const auto &[name, sep] : {std::pair{"LF", u"\n"_qs},
                                        {"CRLF", u"\r\n"_qs},
                                        {"CR", u"\r"_qs},
                                        {"LS", u"\u2028"_qs},
                                        {"VT", u"\x0b"_qs}}) {
            QTest::addRow("separator %s", name)
                << (u"Kubernetes"_qs + sep + u"ZTNA"_qs + sep + u"gRPC"_qs)
                << QStringList{u"Kubernetes"_qs, u"ZTNA"_qs, u"gRPC"_qs}
                << QList<Category>{Category::technical, Category::acronym, Category::technical};
        }
        QTest::addRow("first spelling wins across sections")
            << u"Kubernetes\n# Acronyms\nkubernetes\nKUBERNETES"_qs << QStringList{u"Kubernetes"_qs}
            << QList<Category>{Category::technical};
        QTest::addRow("section beats inference")
            << u"# PEOPLE\nZTNA"_qs << QStringList{u"ZTNA"_qs} << QList<Category>{Category::name};
        QTest::addRow("empty headers keep the category")
            << u"# Acronyms\nfoo\n#\nbar\n# ===\nbaz"_qs << QStringList{u"foo"_qs, u"bar"_qs, u"baz"_qs}
            << QList<Category>{Category::acronym, Category::acronym, Category::acronym};
        QTest::addRow("markers kept, symbols skipped")
            << u"- Kubernetes\n---\n…\n  force majeure \t"_qs << QStringList{u"- Kubernetes"_qs, u"force majeure"_qs}
            << QList<Category>{Category::technical, Category::technical};
        QTest::addRow("lines before header inferred")
            << u"API\nmTLS\n# exec team\nDana"_qs << QStringList{u"API"_qs, u"mTLS"_qs, u"Dana"_qs}
            << QList<Category>{Category::acronym, Category::technical, Category::name};
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, terms);
        QFETCH(QList<Category>, categories);
        const auto parsed = VocabularyParser::parse(text, false);
        QCOMPARE(termTexts(parsed), terms);
        QCOMPARE(::categories(parsed), categories);
        for (const auto &t : parsed) {
            QVERIFY(!t.isBuiltIn);
            QVERIFY(t.aliases.isEmpty());
            QVERIFY(!t.definition);
            QCOMPARE(t.updatedAt, t.dateAdded);
        }
    }

    void headerCategory_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<std::optional<Category>>("expected");
        QTest::addRow("People") << u"# People"_qs << std::optional(Category::name);
        QTest::addRow("NAME banner") << u"## === NAME ==="_qs << std::optional(Category::name);
        QTest::addRow("exec team") << u"# exec team"_qs << std::optional(Category::name);
        QTest::addRow("Acronyms") << u"# Acronyms"_qs << std::optional(Category::acronym);
        QTest::addRow("Names") << u"# Names"_qs << std::optional(Category::technical);
        QTest::addRow("Executives") << u"# Executives"_qs << std::optional(Category::technical);
        QTest::addRow("Tools") << u"# Tools"_qs << std::optional(Category::technical);
        QTest::addRow("dashes") << u"# --"_qs << std::optional(Category::technical);
        QTest::addRow("bare") << u"#"_qs << std::optional<Category>();
        QTest::addRow("equals only") << u"# ==="_qs << std::optional<Category>();
    }
    void headerCategory()
    {
        QFETCH(QString, header);
        QFETCH(std::optional<Category>, expected);
        QCOMPARE(VocabularyParser::headerCategory(header), expected);
    }

    void inferCategory_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Category>("expected");
        for (auto acronym : {u"ZTNA"_qs, u"A/B"_qs, u"2FA"_qs, u"FORCE MAJEURE"_qs})
            QTest::addRow("%s", qPrintable(acronym)) << acronym << Category::acronym;
        for (auto technical : {u"A"_qs, u"HbA1c"_qs, u"mTLS"_qs, u"123"_qs, u"Kubernetes"_qs})
            QTest::addRow("%s", qPrintable(technical)) << technical << Category::technical;
    }
    void inferCategory()
    {
        QFETCH(QString, text);
        QFETCH(Category, expected);
        QCOMPARE(VocabularyParser::inferCategory(text), expected);
    }

    void parsingTwiceGivesFreshIdentities()
    {
        const auto a = VocabularyParser::parse(u"Kubernetes\nAPI"_qs, true);
        const auto b = VocabularyParser::parse(u"Kubernetes\nAPI"_qs, true);
        QCOMPARE(termTexts(a), termTexts(b));
        QCOMPARE(categories(a), categories(b));
        QVERIFY(a[0].id != b[0].id);
        QVERIFY(a[0].isBuiltIn);
    }

    void parseFileRejectsNonUtf8()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath(u"terms.txt"_qs));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("caf\xe9\n");
        file.close();
        QVERIFY_THROWS_EXCEPTION(VocabularyParser::ReadError,
                                 VocabularyParser::parse(QUrl::fromLocalFile(file.fileName()), false));
        QVERIFY_THROWS_EXCEPTION(VocabularyParser::ReadError,
                                 VocabularyParser::parse(QUrl::fromLocalFile(dir.filePath(u"none.txt"_qs)), false));
    }

    void catalogue()
    {
        QStringList ids;
        for (const auto &d : BuiltInDictionary::all()) {
            ids << d.id;
            QCOMPARE(d.resourceName, d.id);
        }
        QCOMPARE(ids,
                 (QStringList{u"programming"_qs, u"security-exec"_qs, u"engineering"_qs, u"medical"_qs, u"legal"_qs}));
        QVERIFY(!BuiltInDictionary::find(u"Programming"_qs));
        QCOMPARE(BuiltInDictionary::find(u"programming"_qs)->displayName, u"Programming"_qs);
    }

    // The shipped files parse into useful lists that hold the terms their summaries promise.
    void shippedDictionaries_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("promised");
        QTest::addRow("programming") << u"programming"_qs
                                     << QStringList{u"Kubernetes"_qs, u"TypeScript"_qs, u"gRPC"_qs, u"JWT"_qs,
                                                    u"Postgres"_qs};
        QTest::addRow("security-exec") << u"security-exec"_qs
                                       << QStringList{u"IAM"_qs,  u"ZTNA"_qs,   u"mTLS"_qs, u"EDR"_qs,
                                                      u"RBAC"_qs, u"GitOps"_qs, u"SLO"_qs,  u"OKR"_qs};
        QTest::addRow("engineering") << u"engineering"_qs
                                     << QStringList{u"API"_qs,    u"Kubernetes"_qs, u"protobuf"_qs, u"rollout"_qs,
                                                    u"canary"_qs, u"SLO"_qs,        u"tracing"_qs};
        QTest::addRow("medical") << u"medical"_qs
                                 << QStringList{u"CBC"_qs, u"HbA1c"_qs, u"tachycardia"_qs, u"discharge"_qs,
                                                u"telemetry"_qs};
        QTest::addRow("legal") << u"legal"_qs
                               << QStringList{u"indemnity"_qs, u"redline"_qs, u"force majeure"_qs, u"plaintiff"_qs,
                                              u"exhibit"_qs};
    }
    void shippedDictionaries()
    {
        QFETCH(QString, id);
        QFETCH(QStringList, promised);
        const auto terms = BuiltInDictionary::find(id)->load();
        QVERIFY(terms.size() >= 100);
        const QStringList all = termTexts(terms);
        for (const QString &p : promised)
            QVERIFY2(all.contains(p), qPrintable(p));
        for (const auto &t : terms)
            QVERIFY(t.isBuiltIn);
        QCOMPARE(BuiltInDictionary::find(id)->load().first().id, terms.first().id); // served from the cache
    }

    void loadFromManyThreads()
    {
        QList<int> n(32);
        const auto sizes =
            QtConcurrent::blockingMapped(n, [](int) { return BuiltInDictionary::find(u"legal"_qs)->termCount(); });
        for (auto s : sizes)
            QCOMPARE(s, sizes.first());
    }
};

QTEST_GUILESS_MAIN(TestVocabularyParser)
#include "tst_vocabularyparser.moc"
