#include "AppGroupSupport/VostrimaneAppGroup.h"
#include "SharedCore/settings/SettingsKeys.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "platform/defaults/UserDefaults.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace quorvel;
namespace keys = quorvel::settingskeys;
using Disable = VostrimaneSettings::GemmaGenerationCrashDisable;

namespace {
/// One launch of the application as the shell runs it: the launch check, then a model load that
/// either dies (SIGKILL, no chance to clean up) or finishes and quits normally.
int childLaunch(const QString &standardPath, const QString &vocabularyPath, bool dieDuringLoad)
{
    UserDefaults standard(standardPath);
    UserDefaults vocabulary(vocabularyPath);
    VostrimaneSettings settings(standard, &vocabulary, 16.0);
    settings.applyLaunchCrashLoopGuards();
    settings.markGemmaLoadStarted();
    if (dieDuringLoad)
        ::kill(::getpid(), SIGKILL);
    settings.markGemmaLoadFinished();
    return 0;
}
} // namespace

class TestCrashLoopGuards : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;

    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

    QProcess::ExitStatus launch(const QString &standard, bool dieDuringLoad)
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--launch"), standard, path("vocabulary.json"),
                     dieDuringLoad ? QStringLiteral("die") : QStringLiteral("finish")});
        if (!child.waitForFinished(20000))
            qFatal("child launch did not finish");
        return child.exitStatus();
    }

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void killedLoadsTurnRefinementOff()
    {
        const QString standardPath = path("killed.json");
        VostrimaneAppGroup::setGemmaDisabledReason(std::nullopt);

        QCOMPARE(launch(standardPath, true), QProcess::CrashExit); // dies while loading
        UserDefaults afterFirst(standardPath);
        QCOMPARE(afterFirst.boolValue(keys::gemmaLoadInProgress), true);
        QCOMPARE(afterFirst.integer(keys::gemmaLoadCrashStreak).value_or(0), 0);

        QCOMPARE(launch(standardPath, true), QProcess::CrashExit); // relaunch: streak 1, dies again
        UserDefaults afterSecond(standardPath);
        QCOMPARE(afterSecond.integer(keys::gemmaLoadCrashStreak), qint64(1));
        QCOMPARE(afterSecond.boolValue(keys::gemmaEnabled).value_or(true), true);

        QCOMPARE(launch(standardPath, true), QProcess::CrashExit); // relaunch: streak 2, refinement off
        UserDefaults afterThird(standardPath);
        QCOMPARE(afterThird.integer(keys::gemmaLoadCrashStreak), qint64(2));
        QCOMPARE(afterThird.boolValue(keys::gemmaEnabled), false);
        VostrimaneAppGroup::defaults()->reload();
        QCOMPARE(VostrimaneAppGroup::gemmaDisabledReason(), std::optional(VostrimaneSettings::gemmaLoadDisabledReason));
        QVERIFY(!afterThird.contains(VostrimaneAppGroup::gemmaDisabledReasonKey));

        // An ordinary finish clears the mark and the streak; the reason stays until changed.
        QCOMPARE(launch(standardPath, false), QProcess::NormalExit);
        UserDefaults afterFinish(standardPath);
        QVERIFY(!afterFinish.contains(keys::gemmaLoadInProgress));
        QCOMPARE(afterFinish.integer(keys::gemmaLoadCrashStreak), qint64(0));
        QCOMPARE(afterFinish.boolValue(keys::gemmaEnabled), false);
        VostrimaneAppGroup::defaults()->reload();
        QCOMPARE(VostrimaneAppGroup::gemmaDisabledReason(), std::optional(VostrimaneSettings::gemmaLoadDisabledReason));
    }

    void loadCheck_data()
    {
        QTest::addColumn<bool>("marker");
        QTest::addColumn<qint64>("streak");
        QTest::addColumn<bool>("tripped");
        QTest::addColumn<qint64>("stored");
        QTest::addRow("no marker") << false << qint64(0) << false << qint64(0);
        QTest::addRow("no marker keeps the streak") << false << qint64(1) << false << qint64(1);
        QTest::addRow("first crash") << true << qint64(0) << false << qint64(1);
        QTest::addRow("second crash") << true << qint64(1) << true << qint64(2);
        QTest::addRow("long streak") << true << qint64(5) << true << qint64(6);
        QTest::addRow("saturates") << true << std::numeric_limits<qint64>::max() << true
                                   << std::numeric_limits<qint64>::max();
    }
    void loadCheck()
    {
        QFETCH(bool, marker);
        QFETCH(qint64, streak);
        QFETCH(bool, tripped);
        QFETCH(qint64, stored);
        QTemporaryDir dir;
        UserDefaults standard(dir.filePath(QStringLiteral("s.json")));
        UserDefaults vocabulary(dir.filePath(QStringLiteral("v.json")));
        if (marker)
            standard.setBool(keys::gemmaLoadInProgress, true);
        if (streak)
            standard.setInteger(keys::gemmaLoadCrashStreak, streak);
        VostrimaneSettings settings(standard, &vocabulary, 16.0);
        QCOMPARE(settings.consumeUnfinishedGemmaLoadAttempt(2), tripped);
        QCOMPARE(standard.integer(keys::gemmaLoadCrashStreak), stored);
        QVERIFY(!standard.contains(keys::gemmaLoadInProgress));
    }

    void generationCheck_data()
    {
        QTest::addColumn<bool>("marker");
        QTest::addColumn<bool>("watchMarker");
        QTest::addColumn<qint64>("generationStreak");
        QTest::addColumn<qint64>("watchStreak");
        QTest::addColumn<Disable>("result");
        QTest::addColumn<qint64>("newGenerationStreak");
        QTest::addColumn<qint64>("newWatchStreak");
        QTest::addRow("nothing") << false << false << qint64(0) << qint64(0) << Disable::none << qint64(0) << qint64(0);
        QTest::addRow("first foreground")
            << true << false << qint64(0) << qint64(0) << Disable::none << qint64(1) << qint64(0);
        QTest::addRow("second foreground")
            << true << false << qint64(1) << qint64(0) << Disable::foreground << qint64(2) << qint64(0);
        QTest::addRow("watch relay trips")
            << true << true << qint64(0) << qint64(1) << Disable::watchRelay << qint64(1) << qint64(2);
        QTest::addRow("foreground trips first")
            << true << true << qint64(1) << qint64(0) << Disable::foreground << qint64(2) << qint64(1);
        QTest::addRow("both trip: watch relay wins")
            << true << true << qint64(1) << qint64(1) << Disable::watchRelay << qint64(2) << qint64(2);
        QTest::addRow("watch marker alone")
            << false << true << qint64(1) << qint64(1) << Disable::none << qint64(1) << qint64(1);
    }
    void generationCheck()
    {
        QFETCH(bool, marker);
        QFETCH(bool, watchMarker);
        QFETCH(qint64, generationStreak);
        QFETCH(qint64, watchStreak);
        QFETCH(Disable, result);
        QFETCH(qint64, newGenerationStreak);
        QFETCH(qint64, newWatchStreak);
        QTemporaryDir dir;
        UserDefaults standard(dir.filePath(QStringLiteral("s.json")));
        UserDefaults vocabulary(dir.filePath(QStringLiteral("v.json")));
        if (marker)
            standard.setBool(keys::gemmaGenerationInProgress, true);
        if (watchMarker)
            standard.setBool(keys::gemmaGenerationWasWatchRelay, true);
        standard.setInteger(keys::gemmaGenerationCrashStreak, generationStreak);
        standard.setInteger(keys::watchRelayGemmaAbortStreak, watchStreak);
        VostrimaneSettings settings(standard, &vocabulary, 16.0);
        QCOMPARE(settings.consumeUnfinishedGemmaGenerationAttempt(2), result);
        QCOMPARE(standard.integer(keys::gemmaGenerationCrashStreak), newGenerationStreak);
        QCOMPARE(standard.integer(keys::watchRelayGemmaAbortStreak), newWatchStreak);
        QVERIFY(!standard.contains(keys::gemmaGenerationInProgress));
        QVERIFY(!standard.contains(keys::gemmaGenerationWasWatchRelay));
    }

    void marksAndResets()
    {
        QTemporaryDir dir;
        UserDefaults standard(dir.filePath(QStringLiteral("s.json")));
        UserDefaults vocabulary(dir.filePath(QStringLiteral("v.json")));
        VostrimaneSettings settings(standard, &vocabulary, 16.0);

        settings.markGemmaGenerationStarted(true);
        QCOMPARE(standard.boolValue(keys::gemmaGenerationWasWatchRelay), true);
        standard.setInteger(keys::watchRelayGemmaAbortStreak, 1);
        settings.markGemmaGenerationFinished(false);
        QVERIFY(!standard.contains(keys::gemmaGenerationInProgress) &&
                !standard.contains(keys::gemmaGenerationWasWatchRelay));
        QCOMPARE(standard.integer(keys::gemmaGenerationCrashStreak), qint64(0));
        QCOMPARE(standard.integer(keys::watchRelayGemmaAbortStreak), qint64(1));
        settings.markGemmaGenerationFinished(true);
        QCOMPARE(standard.integer(keys::watchRelayGemmaAbortStreak), qint64(0));

        // Both checks trip at one launch: the generation sentence is the one that stays.
        standard.setBool(keys::gemmaLoadInProgress, true);
        standard.setInteger(keys::gemmaLoadCrashStreak, 1);
        standard.setBool(keys::gemmaGenerationInProgress, true);
        standard.setInteger(keys::gemmaGenerationCrashStreak, 1);
        settings.applyLaunchCrashLoopGuards();
        QVERIFY(!settings.gemmaEnabled());
        QCOMPARE(settings.gemmaDisabledReason(), std::optional(VostrimaneSettings::gemmaGenerationDisabledReason));
        QCOMPARE(VostrimaneAppGroup::gemmaDisabledReason(),
                 std::optional(VostrimaneSettings::gemmaGenerationDisabledReason));

        // Switching refinement back on resets all three streaks, and only from off to on.
        standard.setInteger(keys::watchRelayGemmaAbortStreak, 3);
        settings.setGemmaEnabled(true);
        for (const auto &key :
             {keys::watchRelayGemmaAbortStreak, keys::gemmaGenerationCrashStreak, keys::gemmaLoadCrashStreak})
            QCOMPARE(standard.integer(key), qint64(0));
        standard.setInteger(keys::gemmaLoadCrashStreak, 1);
        settings.setGemmaEnabled(true);
        QCOMPARE(standard.integer(keys::gemmaLoadCrashStreak), qint64(1));
        QCOMPARE(settings.gemmaDisabledReason(), std::optional(VostrimaneSettings::gemmaGenerationDisabledReason));

        QCOMPARE(VostrimaneSettings::gemmaGenerationCrashDecision(true, 1, 2), std::pair(qint64(2), true));
        QCOMPARE(VostrimaneSettings::gemmaGenerationCrashDecision(false, 7, 2), std::pair(qint64(7), false));
    }
};

int main(int argc, char *argv[])
{
    QStandardPaths::setTestModeEnabled(true);
    if (argc == 5 && qstrcmp(argv[1], "--launch") == 0) {
        QCoreApplication app(argc, argv);
        return childLaunch(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                           qstrcmp(argv[4], "die") == 0);
    }
    QCoreApplication app(argc, argv);
    TestCrashLoopGuards test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_crashloopguards.moc"
