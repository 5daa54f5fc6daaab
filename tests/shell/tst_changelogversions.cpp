#include "SharedCore/shell/ChangelogStore.h"

#include <QTest>

using quorvel::ChangelogStore;

class TestChangelogVersions : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void compare_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        QTest::addRow("equal") << u"1.2"_qs << u"1.2"_qs << 0;
        QTest::addRow("missing part is zero") << u"1.2"_qs << u"1.2.0"_qs << 0;
        QTest::addRow("numeric not textual") << u"1.10"_qs << u"1.9"_qs << 1;
        QTest::addRow("older") << u"1.9"_qs << u"1.10"_qs << -1;
        QTest::addRow("suffix reads as zero") << u"1.2beta"_qs << u"1.2"_qs << -1;
        QTest::addRow("leading letter") << u"v2"_qs << u"0"_qs << 0;
        QTest::addRow("empty parts dropped") << u"1..2"_qs << u"1.2"_qs << 0;
        QTest::addRow("signs accepted") << u"+2.-1"_qs << u"2"_qs << -1;
        QTest::addRow("out of range is zero") << u"99999999999999999999"_qs << u"1"_qs << -1;
        QTest::addRow("both empty") << QString() << QString() << 0;
        QTest::addRow("longer newer") << u"1.2.1"_qs << u"1.2"_qs << 1;
    }
    void compare()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QCOMPARE(ChangelogStore::compareVersions(a, b), expected);
        QCOMPARE(ChangelogStore::compareVersions(b, a), -expected);
    }
};

QTEST_GUILESS_MAIN(TestChangelogVersions)
#include "tst_changelogversions.moc"
