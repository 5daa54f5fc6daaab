// A model hub for the application's end-to-end tests: the loopback HTTPS hub of the engine tests,
// serving a Parakeet folder on its repository's default branch and a tiny model of each
// language-model tier at its pin, until it is terminated.
//   app_e2e_hub DIR PARAKEET_FOLDER [GATE]
// writes DIR/ca.pem (the authority to trust) and then DIR/port. With GATE, connections wait until
// a file of that name exists (a download held while the test does something meanwhile).
// With E2E_HUB_FAULT=damaged the Parakeet weights arrive damaged until DIR/mended appears
// (acknowledged by DIR/mended.ack). With E2E_HUB_HOLD=NAME the Parakeet file NAME is answered only
// once DIR/release exists (DIR/release.held appears when it is asked for).

#include "../../engines/LoopbackHubServer.h"
#include "../TierModels.h"
#include "SharedCore/model/LLMModel.h"
#include "SharedCore/model/ModelPins.h"
#include "SharedCore/model/PinnedDownload.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>

using namespace quorvel;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Holds every connection until the gate file exists.
class GatedHub : public LoopbackHubServer
{
public:
    QString gate;
    void incomingConnection(qintptr descriptor) override
    {
        if (gate.isEmpty() || QFileInfo::exists(gate)) {
            LoopbackHubServer::incomingConnection(descriptor);
            return;
        }
        QTimer::singleShot(50, this, [this, descriptor] { incomingConnection(descriptor); });
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3 && arguments.size() != 4) {
        qCritical("usage: app_e2e_hub DIR PARAKEET_FOLDER [GATE]");
        return 2;
    }
    const QDir dir(arguments[1]);
    const QString parakeet = arguments[2];

    GatedHub server;
    server.gate = arguments.value(3);
    QSslConfiguration tls;
    if (!startWithTestAuthority(server, dir.path(), tls)) {
        qCritical("the loopback hub could not start");
        return 1;
    }

    const QString parakeetRepo(ModelPins::parakeetSafetensors.repo);
    const QString parakeetCommit(40, u'7');
    QList<HubFile> speech{{QStringLiteral("README.md"), "# Parakeet"}};
    for (const QString &name : QDir(parakeet).entryList(QDir::Files))
        speech.append({name, readFile(parakeet + u'/' + name), name.endsWith(QStringLiteral(".safetensors"))});
    server.publish(parakeetRepo, parakeetCommit, speech);
    server.setBranch(parakeetRepo, parakeetCommit);
    // E2E_HUB_FAULT=damaged: the weights are served with one byte changed until DIR/mended exists.
    QTimer mend;
    if (qEnvironmentVariable("E2E_HUB_FAULT") == u"damaged") {
        const QString weights = server.contentPathOf(parakeetRepo, parakeetCommit, QStringLiteral("model.safetensors"));
        server.routes[weights].body[100] ^= 1;
        QObject::connect(&mend, &QTimer::timeout, &app,
                         [&server, &mend, &dir, weights, parakeetRepo, parakeetCommit, speech] {
                             if (!QFileInfo::exists(dir.filePath(QStringLiteral("mended"))))
                                 return;
                             server.publish(parakeetRepo, parakeetCommit, speech);
                             mend.stop();
                             QSaveFile done(dir.filePath(QStringLiteral("mended.ack")));
                             if (done.open(QIODevice::WriteOnly))
                                 done.commit();
                         });
        mend.start(100);
    }

    if (const QString held = qEnvironmentVariable("E2E_HUB_HOLD"); !held.isEmpty())
        server.routes[server.contentPathOf(parakeetRepo, parakeetCommit, held)].holdUntil =
            dir.filePath(QStringLiteral("release"));

    tiny::publishTierModels(server, dir.path());

    QSaveFile port(dir.filePath(QStringLiteral("port")));
    if (!port.open(QIODevice::WriteOnly) || port.write(QByteArray::number(server.serverPort())) < 0 || !port.commit())
        return 1;
    return app.exec();
}
