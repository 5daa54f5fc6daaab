#include "AppGroupSupport/AppGroupNotifications.h"
#include "AppGroupSupport/VostrimaneAppGroup.h"
#include "platform/defaults/UserDefaults.h"

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using namespace quorvel;
namespace AG = quorvel::VostrimaneAppGroup;

class TestAppGroupStore : public QObject
{
    Q_OBJECT
    const QDateTime m_now = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);

    UserDefaults &suite() { return *AG::defaults(); }
    QDateTime ago(double seconds) const { return m_now.addMSecs(qint64(-seconds * 1000)); }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(AG::defaults());
        QCOMPARE(AG::defaults(), AG::defaults());
    }

    void init()
    {
        for (const auto &key : suite().keys())
            suite().remove(key);
    }

    void autoStartFreshness_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<bool>("fresh");
        QTest::addRow("just armed") << 0.0 << true;
        QTest::addRow("exactly the limit") << 90.0 << true;
        QTest::addRow("a moment past") << 90.001 << false;
        QTest::addRow("in the future") << -5.0 << false;
    }
    void autoStartFreshness()
    {
        QFETCH(double, age);
        QFETCH(bool, fresh);
        AG::setPendingAutoStart(ago(age));
        QCOMPARE(suite().doubleValue(AG::pendingAutoStartKey),
                 std::optional(double(ago(age).toMSecsSinceEpoch()) / 1000));
        QCOMPARE(AG::isPendingAutoStartFresh(m_now, AG::pendingAutoStartMaxAgeSeconds), fresh);
        QCOMPARE(suite().contains(AG::pendingAutoStartKey), fresh); // a stale flag is removed
    }

    void consumeRemovesWhatever()
    {
        QSignalSpy armed(&AppGroupNotifications::shared(), &AppGroupNotifications::pendingAutoStartDidArm);
        AG::setPendingAutoStart(ago(10));
        QCOMPARE(armed.count(), 1);
        QVERIFY(AG::consumePendingAutoStart(m_now, 90));
        QVERIFY(!suite().contains(AG::pendingAutoStartKey));
        QVERIFY(!AG::consumePendingAutoStart(m_now, 90));

        suite().setString(AG::pendingAutoStartKey, QStringLiteral("soon"));
        QVERIFY(!AG::isPendingAutoStartFresh(m_now, 90));
        QVERIFY(suite().contains(AG::pendingAutoStartKey)); // a non-number is left alone by the test
        QVERIFY(!AG::consumePendingAutoStart(m_now, 90));
        QVERIFY(!suite().contains(AG::pendingAutoStartKey));

        AG::clearPendingAutoStart();
        QVERIFY(!AG::isPendingAutoStartFresh(m_now, 90));
    }

    void inFlightMarker()
    {
        AG::setDictationInFlight(ago(1500));
        QVERIFY(AG::isDictationInFlight(m_now, AG::dictationInFlightMaxAgeSeconds));
        QVERIFY(!AG::isDictationInFlight(m_now.addSecs(1), AG::dictationInFlightMaxAgeSeconds));
        QVERIFY(!suite().contains(AG::dictationInFlightAtKey));
        AG::setDictationInFlight(m_now);
        AG::clearDictationInFlight();
        QVERIFY(!AG::isDictationInFlight(m_now, 1500));
    }

    void expiredMarkerIsReportedOnce()
    {
        AG::markDictationResultExpired(ago(100));
        QVERIFY(AG::consumeDictationResultExpired(m_now, 1800));
        QVERIFY(!AG::consumeDictationResultExpired(m_now, 1800));

        AG::markDictationResultExpired(ago(2000));
        QVERIFY(!AG::consumeDictationResultExpired(m_now, 1800));
        QVERIFY(!suite().contains(AG::dictationResultExpiredAtKey));
        QVERIFY(!AG::consumeDictationResultExpired(m_now, 1800));

        suite().setBool(AG::dictationResultExpiredAtKey, true);
        QVERIFY(!AG::consumeDictationResultExpired(m_now, 1800));
        QVERIFY(suite().contains(AG::dictationResultExpiredAtKey));
    }

    void disabledReason()
    {
        QCOMPARE(AG::gemmaDisabledReason(), std::nullopt);
        AG::setGemmaDisabledReason(QStringLiteral("Because."));
        QCOMPARE(AG::gemmaDisabledReason(), std::optional(QStringLiteral("Because.")));
        QCOMPARE(suite().string(QStringLiteral("Quorvel.gemmaDisabledReason")),
                 std::optional(QStringLiteral("Because.")));
        AG::setGemmaDisabledReason(std::nullopt);
        QVERIFY(!suite().contains(AG::gemmaDisabledReasonKey));
        QCOMPARE(AG::gemmaDisabledReason(), std::nullopt);
    }

    void container()
    {
        const auto folder = AG::containerURL();
        QVERIFY(folder);
        QVERIFY(folder->endsWith(QStringLiteral("group.com.quorvel")));
    }
};

QTEST_GUILESS_MAIN(TestAppGroupStore)
#include "tst_appgroupstore.moc"
