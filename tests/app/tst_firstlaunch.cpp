#include "../engines/LoopbackHubServer.h"
#include "TierModels.h"
#include "SharedCore/model/LLMModel.h"
#include "SharedCore/model/ModelPins.h"
#include "SharedCore/model/PinnedDownload.h"
#include "SharedCore/pipeline/DictationPipeline.h"
#include "app/DictationWiring.h"
#include "app/SharedInstances.h"
#include "platform/hub/HubListing.h"
#include "platform/system/SystemInfo.h"
#include "support/Async.h"
#include "support/Errors.h"
#include "tests/shared/TestTasks.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;

// The first launch as the application composes it (its recognisers, downloaders and hub address),
// against a loopback hub that holds the default models: Parakeet on its default branch and every
// language-model tier at its pin, each a tiny random model of its published layout.
class TestFirstLaunch : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    LoopbackHubServer m_server;

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        // Nothing from an earlier run, nothing from another tool's cache.
        const QString support = systeminfo::applicationSupportDirectory();
        QVERIFY2(support.contains(QStringLiteral("test-home")) || support.contains(QStringLiteral(".qttest")),
                 qPrintable(support));
        QDir(support).removeRecursively();
        qputenv("HF_HUB_CACHE", m_dir.filePath(QStringLiteral("hub-cache")).toUtf8());

        QSslConfiguration tls;
        QVERIFY(startWithTestAuthority(m_server, m_dir.path(), tls));
        QSslConfiguration::setDefaultConfiguration(tls);
        qputenv("HF_ENDPOINT", m_server.base().toUtf8());
    }

    void downloadsTheDefaultModelsAndBecomesReady()
    {
        // Parakeet, published on the hub's default branch.
        const QString parakeet = m_dir.filePath(QStringLiteral("parakeet"));
        QProcess python;
        python.start(QStringLiteral(QUORVEL_REFERENCE_PYTHON),
                     {QStringLiteral(QUORVEL_SOURCE_DIR "/tests/parakeet/make_parakeet.py"), QStringLiteral("model"),
                      parakeet, QStringLiteral("--mlx")});
        QVERIFY(python.waitForFinished(120000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QString parakeetRepo(ModelPins::parakeetSafetensors.repo);
        const QString parakeetCommit(40, u'7');
        QList<HubFile> speech{{QStringLiteral("README.md"), "# Parakeet"}};
        for (const char *name : {"config.json", "model.safetensors", "vocab.txt"})
            if (QFileInfo::exists(parakeet + u'/' + QLatin1String(name)))
                speech.append({QLatin1String(name), readFile(parakeet + u'/' + QLatin1String(name)),
                               QByteArray(name).endsWith(".safetensors")});
        m_server.publish(parakeetRepo, parakeetCommit, speech);
        m_server.setBranch(parakeetRepo, parakeetCommit);

        // Every tier, so whichever this machine picks is there.
        for (LLMModel tier : allCases<LLMModel>())
            QVERIFY(pinnedDownload(tier));
        tiny::publishTierModels(m_server, m_dir.path());

        wireSharedInstances();
        installPipelineDependencies();
        DictationPipeline &pipeline = DictationPipeline::shared();
        const auto failure = failureOf(pipeline.initialize(true));
        QVERIFY2(!failure, qPrintable(describeError(failure)));

        QVERIFY(pipeline.isTranscriptionReady());
        QVERIFY(pipeline.isReady());
        QVERIFY(pipeline.isResolvedLLMInstalled());
        // The default branch was resolved once and its commit kept beside the set.
        bool recorded = false;
        const QString models = systeminfo::applicationSupportDirectory();
        QDirIterator records(models, {hub::pinRecordName()}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (records.hasNext()) {
            const auto record = hub::readPinRecord(QFileInfo(records.next()).absolutePath());
            if (record && record->repo == parakeetRepo)
                recorded = record->commit == parakeetCommit;
        }
        QVERIFY(recorded);
        int resolutions = 0;
        for (const auto &request : m_server.apiRequests())
            resolutions += request.path == LoopbackHubServer::revisionPathOf(parakeetRepo);
        QCOMPARE(resolutions, 1);
    }
};

QTEST_MAIN(TestFirstLaunch)
#include "tst_firstlaunch.moc"
