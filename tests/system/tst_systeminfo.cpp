#include "platform/system/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;

namespace {
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
} // namespace

class TestSystemInfo : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void cleanup() { systeminfo::setSysfsRootForTesting(QStringLiteral("/sys")); }

    void memoryAndCapacity()
    {
        QVERIFY(systeminfo::physicalMemory() > 256ull * 1024 * 1024);
        QVERIFY(systeminfo::availableCapacity(QDir::tempPath()) > 0);
        QVERIFY_THROWS_EXCEPTION(systeminfo::CapacityError,
                                 systeminfo::availableCapacity(QStringLiteral("/no/such/folder/here")));
    }

    void buildString()
    {
        QVERIFY(
            QRegularExpression(QStringLiteral(R"(^\d+\.\d+ \(\d+\)$)")).match(systeminfo::buildString()).hasMatch());
    }

    void powerAndThermal_data()
    {
        QTest::addColumn<QByteArray>("profile");
        QTest::addColumn<QByteArray>("temp");
        QTest::addColumn<QByteArray>("tripType");
        QTest::addColumn<bool>("lowPower");
        QTest::addColumn<bool>("hot");
        QTest::addRow("balanced and cool")
            << QByteArray("balanced\n") << QByteArray("45000\n") << QByteArray("critical\n") << false << false;
        QTest::addRow("saver") << QByteArray("low-power\n") << QByteArray("45000\n") << QByteArray("critical\n") << true
                               << false;
        QTest::addRow("at critical") << QByteArray("balanced") << QByteArray("105000") << QByteArray("critical")
                                     << false << true;
        QTest::addRow("passive trip only")
            << QByteArray("balanced") << QByteArray("105000") << QByteArray("passive") << false << false;
    }
    void powerAndThermal()
    {
        QFETCH(QByteArray, profile);
        QFETCH(QByteArray, temp);
        QFETCH(QByteArray, tripType);
        QFETCH(bool, lowPower);
        QFETCH(bool, hot);
        QTemporaryDir root;
        writeFile(root.filePath(QStringLiteral("firmware/acpi/platform_profile")), profile);
        writeFile(root.filePath(QStringLiteral("class/thermal/thermal_zone0/temp")), temp);
        writeFile(root.filePath(QStringLiteral("class/thermal/thermal_zone0/trip_point_0_type")), tripType);
        writeFile(root.filePath(QStringLiteral("class/thermal/thermal_zone0/trip_point_0_temp")), "100000");
        systeminfo::setSysfsRootForTesting(root.path());
        QCOMPARE(systeminfo::isLowPowerModeEnabled(), lowPower);
        QCOMPARE(systeminfo::isThermalStateSeriousOrCritical(), hot);
    }

    void folders()
    {
        const QString container = systeminfo::appGroupContainer();
        QVERIFY(container.endsWith(QStringLiteral("/group.com.quorvel")));
        QVERIFY(QDir(container).exists());
        QVERIFY(container.startsWith(systeminfo::applicationSupportDirectory()));
    }
};

QTEST_GUILESS_MAIN(TestSystemInfo)
#include "tst_systeminfo.moc"
