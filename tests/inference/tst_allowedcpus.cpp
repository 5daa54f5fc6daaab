/*
 * Checks how many processors the inference code may use, from the text of control group files up
 * to the thread pool's budget. The parsers are fed literal file contents, good and bad, and are
 * expected to return no value when there is no limit or the text cannot be used. The last test
 * narrows the real affinity mask of the running thread and has to put it back before it judges the
 * result.
 */
#include "platform/inference/AllowedCpus.h"
#include "platform/inference/ThreadPool.h"

#include <QTest>

#include <sched.h>

using namespace quorvel::inference;

class TestAllowedCpus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cgroupLimits_data()
    {
        QTest::addColumn<QString>("cpuMax");
        QTest::addColumn<int>("cpus"); // 0: no limit
        QTest::addRow("no limit") << "max 100000\n" << 0;
        QTest::addRow("two whole processors") << "200000 100000\n" << 2;
        // 150000 of every 100000 microseconds is one and a half processors, which must give 2;
        // 10000 of 100000 is a tenth and must still give 1.
        QTest::addRow("a fraction rounds up") << "150000 100000" << 2;
        QTest::addRow("less than one is one") << "10000 100000" << 1;
        QTest::addRow("empty") << "" << 0;
        QTest::addRow("garbage") << "lots of cpus" << 0;
        // A period of zero has no meaningful quotient and counts as no limit.
        QTest::addRow("zero period") << "100000 0" << 0;
    }
    void cgroupLimits()
    {
        QFETCH(QString, cpuMax);
        QFETCH(int, cpus);
        const std::string text = cpuMax.toStdString();
        // A missing value becomes 0, which cannot be mistaken for a limit because a real one is at
        // least 1.
        QCOMPARE(cpusFromCgroupMax(text).value_or(0), cpus);
    }

    void cfsQuota_data()
    {
        QTest::addColumn<QString>("quota");
        QTest::addColumn<QString>("period");
        QTest::addColumn<int>("cpus");
        QTest::addRow("unlimited") << "-1\n"
                                   << "100000\n"
                                   << 0;
        QTest::addRow("four") << "400000\n"
                              << "100000\n"
                              << 4;
        QTest::addRow("missing files") << ""
                                       << "" << 0;
    }
    void cfsQuota()
    {
        QFETCH(QString, quota);
        QFETCH(QString, period);
        QFETCH(int, cpus);
        QCOMPARE(cpusFromCfsQuota(quota.toStdString(), period.toStdString()).value_or(0), cpus);
    }

    void unifiedPath_data()
    {
        QTest::addColumn<QString>("procSelfCgroup");
        QTest::addColumn<QString>("path"); // "-": none
        QTest::addRow("v2 slice") << "0::/user.slice/user-1000.slice/session-2.scope\n"
                                  << "/user.slice/user-1000.slice/session-2.scope";
        // The root group gives an empty path, which is a different answer from no path at all;
        // hence the "-" marker.
        QTest::addRow("v2 root") << "0::/\n"
                                 << "";
        QTest::addRow("hybrid, v2 line last") << "12:cpu,cpuacct:/x\n0::/app.slice\n"
                                              << "/app.slice";
        QTest::addRow("v1 only") << "4:cpu,cpuacct:/docker/abc\n"
                                 << "-";
        QTest::addRow("empty") << ""
                               << "-";
    }
    void unifiedPath()
    {
        QFETCH(QString, procSelfCgroup);
        QFETCH(QString, path);
        // The named string keeps the text alive while the result is read.
        const std::string text = procSelfCgroup.toStdString();
        const auto found = unifiedCgroupPath(text);
        QCOMPARE(found ? QString::fromUtf8(found->data(), qsizetype(found->size())) : u"-"_qs, path);
    }

    // The pool's default budget follows the affinity mask, as under `taskset -c 0-3`.
    void budgetFollowsAffinity()
    {
        // Process id 0 means the calling thread, so the mask of other threads is left alone.
        cpu_set_t original;
        QCOMPARE(sched_getaffinity(0, sizeof(original), &original), 0);
        if (CPU_COUNT(&original) < 4)
            QSKIP("needs four processors to narrow the mask");
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        // Takes the first four processors that are allowed, not numbers 0 to 3, since the mask may
        // begin elsewhere.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu)
            if (CPU_ISSET(cpu, &original)) {
                CPU_SET(cpu, &narrow);
                ++taken;
            }
        QCOMPARE(sched_setaffinity(0, sizeof(narrow), &narrow), 0);
        // Both values are read under the narrow mask, and the mask is restored before the checks,
        // because a failing check returns at once and would leave the thread restricted.
        const int allowed = allowedCpuCount();
        const int budget = ThreadPool::threadBudget();
        sched_setaffinity(0, sizeof(original), &original);
        // Not an exact four: a control group may allow fewer than the mask does.
        QVERIFY(allowed <= 4);
        // Two processors are left free but one thread always remains: 4 allowed give 2, and 2
        // allowed give 1 instead of 0.
        QCOMPARE(budget, std::max(1, allowed - 2));
    }
};

QTEST_GUILESS_MAIN(TestAllowedCpus)
#include "tst_allowedcpus.moc"
